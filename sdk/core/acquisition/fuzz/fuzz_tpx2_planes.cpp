// libFuzzer target of the Timepix2 frame acquisition's assembly of frames from the provider's
// buffers. The input picks the depth, the flags and the expected frame count (first byte), the
// pixel count (second byte), then the provider's buffers, each a length code (0: the 10-bit plane,
// 1: the 4-bit plane, 2: one byte per pixel, 3: empty, otherwise code - 4 bytes) and its bytes
// (zero when the input has ended); after the last one the stream ends by itself.
// A model of the read-out says what must be handed over:
//  - processed: a frame is its planes in order (the 10-bit and the 4-bit plane at 14 bits, one
//    buffer otherwise); a buffer that is not the next plane drops what was collected, and is
//    dropped itself unless it begins a frame. Each unit holds one frame decoded as the packed
//    format says, and its raw buffers;
//  - raw only: buffers gather until they hold a frame's bytes, and each unit has no frames;
//  - the readout ends after the expected number of units, or when the stream ends: then with
//    ECONNABORTED; a drop before the end gives EINVAL; otherwise success. Every byte read is
//    counted as delivered or dropped.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/fuzz/tpx2_frames.hpp"
#include "velk/log.hpp"
#include "velk/sdk/acquisition/tpx2_acquisition.hpp"

namespace {

using namespace velk::sdk::acquisition;
using velk::sdk::ITimepixChip;
using Buffer = std::vector<std::uint8_t>;

// Hands out the given buffers, then the end of the stream.
class ScriptedProvider final : public IVectorDataProvider {
public:
    explicit ScriptedProvider(const std::vector<Buffer>& buffers) {
        for (const Buffer& b : buffers) {
            auto item = std::make_shared<std::vector<std::byte>>(b.size());
            std::transform(b.begin(), b.end(), item->begin(), [](std::uint8_t v) { return std::byte{v}; });
            queue_.push_back(std::move(item));
        }
    }
    std::error_code Start(std::size_t transfer_size) override {
        std::lock_guard lock(mutex_);
        if (started_) return std::make_error_code(std::errc::device_or_resource_busy);
        started_ = true;
        transfer_size_ = transfer_size;
        return {};
    }
    std::error_code Stop(std::error_code* transfer_result) override {
        std::lock_guard lock(mutex_);
        if (!started_) return std::make_error_code(std::errc::operation_canceled);
        started_ = false;
        stopped_ = true;
        if (transfer_result) *transfer_result = {};
        return {};
    }
    bool IsStarted() const override {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // The script is the whole stream: nothing of an earlier readout is left to discard.
    std::error_code DiscardStaleData(std::uint64_t& discarded) override {
        discarded = 0;
        return {};
    }
    std::error_code Configure(const std::any& settings) override {
        VELK_FUZZ_CHECK(std::any_cast<std::uint16_t>(&settings) != nullptr);
        return {};
    }
    std::error_code ReadData(std::shared_ptr<std::vector<std::byte>>& out) override {
        std::lock_guard lock(mutex_);
        out.reset();
        if (stopped_ || queue_.empty()) return {};
        out = std::move(queue_.front());
        queue_.pop_front();
        ++read_;
        return {};
    }
    std::size_t TransferSize() const { return transfer_size_; }
    std::size_t Read() const { return read_; }

private:
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<std::vector<std::byte>>> queue_;
    bool started_ = false;
    bool stopped_ = false;
    std::size_t transfer_size_ = 0;
    std::size_t read_ = 0;
};

struct Unit {
    std::vector<Buffer> raw;
    std::vector<std::vector<std::uint16_t>> frames;
    bool operator==(const Unit&) const = default;
};

struct Outcome {
    std::vector<Unit> units;
    std::error_code result;
    std::size_t read = 0;  // buffers taken from the provider
};

Outcome Expected(unsigned bpp, bool processed, int expected, std::size_t pixels, const std::vector<Buffer>& buffers) {
    const std::vector<std::size_t> planes = bpp == 14 ? std::vector<std::size_t>{pixels * 10 / 8, pixels * 4 / 8}
                                                      : std::vector<std::size_t>{pixels * bpp / 8};
    const std::size_t frame_bytes = pixels * bpp / 8;
    Outcome out;
    bool dropped = false;
    std::vector<Buffer> collected;
    std::size_t collected_bytes = 0;
    for (const Buffer& b : buffers) {
        ++out.read;
        if (b.empty()) continue;
        if (processed) {
            if (b.size() != planes[collected.size()]) {
                if (!collected.empty()) dropped = true, collected.clear();
                if (b.size() != planes[0]) {
                    dropped = true;
                    continue;
                }
            }
            collected.push_back(b);
            if (collected.size() < planes.size()) continue;
            Unit unit{collected, {std::vector<std::uint16_t>(pixels, 0)}};
            for (const Buffer& plane : collected)
                VELK_FUZZ_CHECK(velk::fuzz::tpx2::Model(bpp, plane, unit.frames[0]));
            out.units.push_back(std::move(unit));
        } else {
            collected.push_back(b);
            collected_bytes += b.size();
            if (collected_bytes < frame_bytes) continue;
            out.units.push_back(Unit{collected, {}});
        }
        collected.clear();
        collected_bytes = 0;
        if (expected != -1 && out.units.size() == static_cast<std::size_t>(expected)) {
            out.result = dropped ? std::make_error_code(std::errc::invalid_argument) : std::error_code();
            return out;
        }
    }
    out.result = std::make_error_code(std::errc::connection_aborted);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr PixelDepth kDepths[] = {PixelDepth::Bit8Depth, PixelDepth::Bit10Depth, PixelDepth::Bit14Depth};
    static constexpr unsigned kBpp[] = {8, 10, 14};
    const unsigned depth = data[0] % 3;
    const bool processed = (data[0] & 0x04) == 0;
    const bool raw = (data[0] & 0x08) != 0;
    const int expected = (data[0] >> 4) == 0 ? -1 : data[0] >> 4;
    const std::size_t pixels = 16u * (1u + data[1] % 16u);
    const unsigned bpp = kBpp[depth];

    std::vector<Buffer> buffers;
    for (std::size_t at = 2; at < size;) {
        const std::uint8_t code = data[at++];
        const std::size_t length = code == 0   ? pixels / 4 * 5
                                   : code == 1 ? pixels / 2
                                   : code == 2 ? pixels
                                   : code == 3 ? 0
                                               : code - 4u;
        Buffer b(length, 0);
        const std::size_t take = std::min(length, size - at);
        std::copy_n(data + at, take, b.begin());
        at += take;
        buffers.push_back(std::move(b));
    }
    const Outcome want = Expected(bpp, processed, expected, pixels, buffers);

    auto provider = std::make_shared<ScriptedProvider>(buffers);
    Tpx2Acquisition acq(provider);
    VELK_FUZZ_CHECK(!acq.SetPixelDepth(kDepths[depth]));
    VELK_FUZZ_CHECK(!acq.ExpectFrames(expected));
    ITimepixChip::ChipInfo info;
    info.npixels = pixels;
    const Flags flags = (processed ? Flags::Processed : Flags::None) | (raw ? Flags::Raw : Flags::None);
    std::vector<Unit> got;
    const std::error_code started = acq.StartReadout(info, flags, {}, [&](IAcquisition& a) {
        Unit unit;
        for (const std::span<std::byte> r : a.RawData()) {
            Buffer b(r.size());
            std::transform(r.begin(), r.end(), b.begin(), [](std::byte v) { return std::to_integer<std::uint8_t>(v); });
            unit.raw.push_back(std::move(b));
        }
        const AcquisitionDataView view = a.Data();
        VELK_FUZZ_CHECK(KindOf(view) == DataKind::Tpx2Frames);
        for (const Tpx2Frame& f : *std::get<const Tpx2Frames*>(view))
            unit.frames.emplace_back(f.pixels, f.pixels + f.count);
        got.push_back(std::move(unit));
    });
    VELK_FUZZ_CHECK(!started);
    VELK_FUZZ_CHECK(provider->TransferSize() == pixels * bpp / 8);
    const std::error_code result = acq.AwaitReadoutEnd(std::chrono::seconds(60));
    VELK_FUZZ_CHECK(!acq.IsRunning() && !provider->IsStarted());
    VELK_FUZZ_CHECK(got == want.units);
    VELK_FUZZ_CHECK(result == want.result);
    VELK_FUZZ_CHECK(provider->Read() == want.read);

    // Every byte read is delivered or dropped; every unit made is delivered.
    std::uint64_t received = 0, delivered = 0, pixels_delivered = 0;
    for (std::size_t i = 0; i < want.read; ++i)
        received += buffers[i].size();
    for (const Unit& unit : want.units) {
        for (const Buffer& b : unit.raw)
            delivered += b.size();
        for (const auto& f : unit.frames)
            pixels_delivered += f.size();
    }
    const AcquisitionCounts counts = acq.Counts();
    VELK_FUZZ_CHECK(counts.bytes_received == received && counts.bytes_delivered == delivered &&
                    counts.bytes_dropped == received - delivered);
    VELK_FUZZ_CHECK(counts.units_received == want.units.size() && counts.units_delivered == want.units.size() &&
                    counts.units_dropped == 0);
    VELK_FUZZ_CHECK(counts.packets_received == pixels_delivered && counts.packets_delivered == pixels_delivered);
    return 0;
}
