#pragma once

// What travels through a data pipeline: the input entries and the outputs of its steps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tpx3_pipeline/arena.hpp"
#include "tpx3_pipeline/packets.hpp"

namespace tpx3_pipeline {

// Room of each pipeline queue, in items.
inline constexpr std::size_t kPipelineQueueCapacity = 5000;

namespace common {

// Kind of every item of a pipeline.
enum class Command : std::uint8_t {
    Data = 1,          // a slice of the stream
    EndOfShutter = 2,  // the last slice of a shutter (scan line)
    Stop = 3,          // end of the input: held data is released, then the run ends
    Terminate = 4,     // abnormal end (treated like a stop)
};

constexpr bool IsData(Command kind) noexcept { return kind == Command::Data || kind == Command::EndOfShutter; }
constexpr bool IsEnd(Command kind) noexcept { return kind == Command::Stop || kind == Command::Terminate; }

using raw_pkt_converter::dd_toa_tot::Packet;
using raw_pkt_converter::dd_toa_tot::PacketArray;
using raw_pkt_converter::dd_toa_tot::PacketView;

// One slice of raw bytes pushed into a pipeline.
struct DataEntry {
    Command kind = Command::Data;
    std::unique_ptr<ArenaSlice> slice;
};

// A converted block; none for the kinds Stop and Terminate.
struct ExtendToasOutput {
    Command kind = Command::Data;
    std::optional<PacketView> block;
};

// The blocks the sorter released for one item, in order.
struct SortToasOutput {
    Command kind = Command::Data;
    std::list<PacketView> blocks;
};

// One released block of the sorted pipeline.
struct SortToasFinalOutput {
    Command kind = Command::Data;
    PacketArray packets;
    std::uint64_t count = 0;
    std::uint64_t shutter_start = 0;
    std::array<std::vector<std::uint64_t>, 3> tdc;
    bool ends_shutter = false;
    // False only for the Stop or Terminate item that ends a run whose sorter held no block.
    bool has_block = false;

    std::span<const Packet> Packets() const noexcept { return {packets.get(), static_cast<std::size_t>(count)}; }
};

// The bins one item closed.
template <typename R>
struct BinnedOutput {
    Command kind = Command::Data;
    R result{};
};

}  // namespace common
}  // namespace tpx3_pipeline
