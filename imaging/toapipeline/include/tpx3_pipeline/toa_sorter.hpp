#pragma once

// Ordering of converted blocks by time of arrival.

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <vector>

#include "tpx3_pipeline/packets.hpp"

namespace tpx3_pipeline {

// Sorts the packets of one block in place by ascending toa (equal times in no fixed order). Each
// calling thread keeps a work buffer for the next block, as large as the largest block it sorted
// (20 bytes per packet), until it ends.
void SortPacketBlock(std::span<raw_pkt_converter::dd_toa_tot::Packet> packets);
inline void SortPacketBlock(raw_pkt_converter::dd_toa_tot::PacketView& view) { SortPacketBlock(view.Packets()); }

// Holds converted blocks (each sorted on its own) in arrival order and releases them in one global
// order of time of arrival once no later data can still precede them.
//
// The order of all held packets after SortUpTo is that of a stable sort of the held packets as one
// sequence (equal times keep their order); packets move between blocks, each block keeps its
// count, shutter start, TDC lists and flag.
class ToaSorter {
public:
    using View = raw_pkt_converter::dd_toa_tot::PacketView;
    using Blocks = std::list<View>;
    using Iterator = Blocks::iterator;

    static constexpr std::uint64_t kSortWindow = 0x7FFF0;  // ToA units (about 819 us)

    // Appends a block (its packets sorted by toa) at the end.
    void PushPacketBlock(View&& view);

    // The oldest position up to which blocks may be released, or the end when none may be: the
    // newest block older than the window before the first time of the newest block. While that
    // first time is below the window, nothing is sortable.
    Iterator FindNearestSortableBlock();

    // Sorts all held packets as one sequence and returns the blocks before stop.
    Blocks SortUpTo(Iterator stop);

    Iterator GetLastBlockEnd() noexcept { return blocks_.end(); }
    std::size_t BlockCount() const noexcept { return block_count_; }
    bool Empty() const noexcept { return block_count_ == 0; }

private:
    void MergeNewBlocks();

    Blocks blocks_;
    std::size_t block_count_ = 0;
    std::size_t merged_ = 0;  // leading blocks already sorted as one sequence
    std::vector<raw_pkt_converter::dd_toa_tot::Packet> scratch_;
};

}  // namespace tpx3_pipeline
