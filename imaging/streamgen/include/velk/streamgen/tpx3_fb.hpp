#pragma once

// Frame-based Timepix3 streams (modes 8 and 9) with their ground truth: each frame is a run of
// pixel packets of distinct addresses (zero suppression), optionally mixed with control
// packets, which the frame-based converters skip.
//
//   velk::streamgen::tpx3::FbConfig config;
//   config.mode = velk::streamgen::tpx3::FbMode::kToaTot;
//   config.frames = 2;
//   config.hits_per_frame = 5000;
//   const auto stream = velk::streamgen::tpx3::GenerateFb(config);
//   // stream.FrameBytes(i) -> stream.FrameToaTot(i) (or FrameItotEvent(i) in mode 9)
//
// Or frame by frame, byte for byte the same stream, holding one frame at a time:
//   velk::streamgen::tpx3::FbGenerator generator(config);
//   velk::streamgen::tpx3::FbFrameData frame;
//   while (generator.Next(frame)) {
//       // frame.bytes -> frame.toa_tot (or frame.itot_event in mode 9)
//   }

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "velk/streamgen/slicing.hpp"
#include "velk/streamgen/tpx3_packets.hpp"

namespace velk::streamgen::tpx3 {

enum class FbMode : uint8_t { kToaTot, kItotEvent };

// Both records have the 16-byte layout of the SDK's frame-based records.
struct FbToaTotRecord {
    uint32_t address = 0;  // 16 bits
    uint32_t tot = 0;      // 10 bits
    uint64_t toa = 0;      // 20 bits, as sent
    friend bool operator==(const FbToaTotRecord&, const FbToaTotRecord&) = default;
};
struct FbItotEventRecord {
    uint32_t address = 0;  // 16 bits
    uint32_t itot = 0;     // 14 bits
    uint64_t evcount = 0;  // 10 bits
    friend bool operator==(const FbItotEventRecord&, const FbItotEventRecord&) = default;
};
static_assert(sizeof(FbToaTotRecord) == 16 && sizeof(FbItotEventRecord) == 16);

struct FbConfig {
    uint64_t seed = 1;
    FbMode mode = FbMode::kToaTot;
    uint32_t frames = 1;
    uint32_t hits_per_frame = 1000;          // at most 65536 (distinct addresses)
    uint32_t control_packets_per_frame = 0;  // timestamp words at random positions
    bool noise_in_unused_bits = true;        // mode 9: random bits 19..18 and 3..0, which are not read
};

struct FbFrame {
    std::size_t byte_begin = 0, byte_end = 0;
    std::size_t record_begin = 0, record_end = 0;  // its records in the truth vector of the mode
};

struct FbStream {
    FbMode mode = FbMode::kToaTot;
    std::vector<std::byte> bytes;
    std::vector<FbFrame> frames;
    std::vector<FbToaTotRecord> toa_tot;        // mode kToaTot, stream order
    std::vector<FbItotEventRecord> itot_event;  // mode kItotEvent, stream order

    std::span<const std::byte> FrameBytes(std::size_t i) const noexcept {
        return {bytes.data() + frames[i].byte_begin, frames[i].byte_end - frames[i].byte_begin};
    }
    std::span<const FbToaTotRecord> FrameToaTot(std::size_t i) const noexcept {
        return {toa_tot.data() + frames[i].record_begin, frames[i].record_end - frames[i].record_begin};
    }
    std::span<const FbItotEventRecord> FrameItotEvent(std::size_t i) const noexcept {
        return {itot_event.data() + frames[i].record_begin, frames[i].record_end - frames[i].record_begin};
    }
};

// Throws std::invalid_argument for more than 65536 hits per frame.
FbStream GenerateFb(const FbConfig& config);

// One frame of a generated stream with its records.
struct FbFrameData {
    FbMode mode = FbMode::kToaTot;
    std::vector<std::byte> bytes;               // the frame's bytes
    std::vector<FbToaTotRecord> toa_tot;        // mode kToaTot, stream order
    std::vector<FbItotEventRecord> itot_event;  // mode kItotEvent, stream order
    // Its place in the whole stream: bytes[0] is the stream's byte byte_begin, the first record
    // its record record_begin.
    FbFrame frame;
};

// GenerateFb one frame at a time: the frames it yields, one after the other, are
// GenerateFb(config), bytes and records alike.
class FbGenerator {
public:
    // Throws std::invalid_argument where GenerateFb would.
    explicit FbGenerator(const FbConfig& config);
    ~FbGenerator();
    FbGenerator(FbGenerator&&) noexcept;
    FbGenerator& operator=(FbGenerator&&) noexcept;

    // Frames yielded so far.
    std::size_t Produced() const noexcept;
    // True when every frame has been yielded.
    bool Done() const noexcept;
    // The next frame into `out`, whose buffers are reused; false, leaving `out` as it was, after
    // the last.
    bool Next(FbFrameData& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The stream cut frame by frame. With the default options each frame of at most 65,706 packets
// (0x60400 bytes rounded down to whole packets) is one short transfer.
inline constexpr std::size_t kFbTransferBytes = 0x60400;
std::vector<Slice> SliceFb(const FbStream& stream, const SliceOptions& options = {kFbTransferBytes});

}  // namespace velk::streamgen::tpx3
