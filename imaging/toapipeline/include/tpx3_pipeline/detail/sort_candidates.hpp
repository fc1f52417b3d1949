#pragma once

// The sorting methods that were measured against each other for the per-block sort and for the
// sorter's main sort. The pipeline uses SortPacketBlock and ToaSorter; these stay available for
// the benchmarks and for the tests that check the methods agree.

#include <cstddef>
#include <list>
#include <span>

#include "tpx3_pipeline/packets.hpp"

namespace tpx3_pipeline::detail {

using raw_pkt_converter::dd_toa_tot::Packet;
using raw_pkt_converter::dd_toa_tot::PacketView;

enum class BlockSortMethod { Std, Pdq, Spin, FlatStable, Spread, Bucket };
void SortBlockWith(BlockSortMethod method, std::span<Packet> packets);

// Stable sort of all packets of all blocks as one sequence by toa with an insertion sort that
// runs across block borders; the first `sorted_blocks` blocks must already form one sorted
// sequence (0 is always right).
void InsertionSortBlocks(std::list<PacketView>& blocks, std::size_t sorted_blocks = 0);

}  // namespace tpx3_pipeline::detail
