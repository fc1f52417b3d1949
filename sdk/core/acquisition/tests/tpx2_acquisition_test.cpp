// The Timepix2 frame acquisition against the emulated Timepix2 chip behind the real libusb: frames
// at each depth equal to the generator's, how readouts end (by count, abort, time-out, unplug) and
// what a start leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip_board_test.hpp"
#include "helpers.hpp"
#include "velk/sdk/acquisition/tpx2_acquisition.hpp"
#include "velk/sdk/acquisition/usb_vector_provider.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/vendor_cmd/items.hpp"

namespace {

namespace chips = velk::emu::firmware::chips;
namespace vc = velk::usb::vendor_cmd;
using namespace velk::sdk::acquisition;
using velk::log::kError;
using velk::log::kWarning;
using velk::testing::LogCapture;
using velk::testing::ThreadCountReaches;
using velk::testing::WaitFor;

constexpr std::chrono::duration<double> kCmdTimeout{
    velk::testing::kWaitBound};  // a command that is expected to succeed
using acqtest::kLong;

// What one call of the data callback saw.
struct Unit {
    // Index of the alternative that the data view held. The tests expect 1, the frames of a
    // Timepix2 readout.
    std::size_t kind = 0;
    // Deep copies of the pixels, since the module's records are empty again once the callback has
    // returned.
    std::vector<std::vector<std::uint16_t>> frames;
    // Size in bytes of each raw buffer of the unit, in order. A 14-bit frame gives two entries,
    // 81920 and 32768.
    std::vector<std::size_t> raw_sizes;
};

// Records what a readout hands to its data callback, for the test to compare afterwards. The
// callback runs while the test body goes on, so `units_` is touched under `mutex_` alone. The
// callback keeps a pointer to this object, which must therefore outlive the last call.
class Units {
public:
    // The callback; `inside` runs in it after the unit has been recorded.
    IAcquisition::DataCallback Callback(std::function<void(IAcquisition&)> inside = {}) {
        // `inside` is captured by copy, so a temporary passed by the test stays usable for as long
        // as the module keeps the callback.
        return [this, inside](IAcquisition& acq) {
            Unit unit;
            const AcquisitionDataView view = acq.Data();
            unit.kind = view.index();
            // With another alternative in the view, `frames` stays empty and `kind` alone tells
            // the test what came.
            if (const auto* frames = std::get_if<const Tpx2Frames*>(&view))
                for (const Tpx2Frame& f : **frames)
                    unit.frames.emplace_back(f.pixels, f.pixels + f.count);
            for (const auto& raw : acq.RawData())
                unit.raw_sizes.push_back(raw.size());
            {
                // The lock covers the push alone. `inside` may block for long or throw, and
                // holding the mutex through it would block Wait() and Get() in the test body.
                std::lock_guard lock(mutex_);
                units_.push_back(std::move(unit));
            }
            // Comes after the push, so a unit whose `inside` throws is still found in Get(),
            // although the module counts it as dropped.
            if (inside) inside(acq);
        };
    }
    // Waits for at least `n` units, not exactly `n`; a test that needs the exact number checks
    // Get().size() after the readout has ended.
    bool Wait(std::size_t n) {
        return WaitFor([&] {
            std::lock_guard lock(mutex_);
            return units_.size() >= n;
        });
    }
    // Returns a copy taken under the lock, so the caller can walk it while further units arrive.
    std::vector<Unit> Get() {
        std::lock_guard lock(mutex_);
        return units_;
    }

private:
    std::mutex mutex_;
    std::vector<Unit> units_;
};

// Fixture with one module on one provider over the emulated board. It bears the same name as the
// module's class and hides it here, which is why the module is written with its full namespace.
class Tpx2Acquisition : public acqtest::ChipBoardTest<chips::Timepix2Chip> {
protected:
    void SetUp() override {
        // Runs first because it brings up the board and the `device` that the provider is built
        // on.
        ChipBoardTest::SetUp();
        provider = std::make_shared<UsbVectorProvider>(*device);
        acq = std::make_unique<velk::sdk::acquisition::Tpx2Acquisition>(provider);
        // 256 x 256 = 65536 pixels, which gives the buffer sizes used below: 65536 bytes at 8
        // bits, 81920 at 10 bits (65536 * 10 / 8), and a further 32768 (65536 * 4 / 8) at 14 bits.
        info.npixels = 65536;
        info.rows = info.columns = 256;
        // An error code converts to true when it holds an error, so ASSERT_FALSE on a command
        // means that it must succeed.
        ASSERT_FALSE(Out("TPX_SHUT_EXT", {0}));
        ASSERT_FALSE(SetDuration(8000));
    }
    void TearDown() override {
        // Module first, then the provider it was given, then the board: each goes before what it
        // works on. The thread check sits between them, so a consumer thread left behind by the
        // module fails the test that left it.
        acq.reset();
        provider.reset();
        EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
        CloseBoard();
        velk::emu::BusTest::TearDown();
    }

    // The lookup result is dereferenced unchecked, so `name` must be a command that the board's
    // items know.
    vc::command::CmdId Cmd(const char* name) { return vc::command::CmdId(*board->items->CommandId(name)); }
    std::error_code Invoke(const char* name) { return vc::command::Invoke(*device, Cmd(name), kCmdTimeout); }
    std::error_code Out(const char* name, std::vector<std::uint8_t> data) {
        return vc::command::InvokeDataOut(*device, Cmd(name), data, kCmdTimeout);
    }
    // Chip and module at one depth: PIPELINE_BPP 1, 2, 3 for 8, 10, 14 bits.
    void SetDepth(unsigned bits) {
        // Any value other than 8 and 10 is taken as 14, here and in the choice of `depth` below.
        const std::uint8_t bpp = bits == 8 ? 1 : bits == 10 ? 2 : 3;
        // The chip's depth and the module's are separate settings that have to agree. The test of
        // buffers that are no frame sets them apart on purpose.
        ASSERT_FALSE(Out("PIPELINE_BPP", {bpp}));
        const PixelDepth depth = bits == 8    ? PixelDepth::Bit8Depth
                                 : bits == 10 ? PixelDepth::Bit10Depth
                                              : PixelDepth::Bit14Depth;
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(acq->SetPixelDepth(depth), std::error_code());
    }
    std::error_code Start(Units& units, Flags flags = Flags::Raw | Flags::Processed,
                          std::function<void(IAcquisition&)> inside = {}) {
        // Reads `info` at the time of the call, so a test that changes `info.npixels` affects its
        // next start. The monostate stands for no readout parameters.
        return acq->StartReadout(info, flags, std::monostate{}, units.Callback(std::move(inside)));
    }
    // The chip keeps a record of each frame it has generated during the test. A test notes the
    // record's length before its trigger and passes it as `first`, which leaves out the frames of
    // earlier readouts; when nothing has been added since, the result is empty.
    std::vector<std::vector<std::uint16_t>> TruthFrom(std::size_t first) {
        std::vector<std::vector<std::uint16_t>> out;
        const auto all = chip->StreamUnits();
        for (std::size_t i = first; i < all.size(); ++i)
            out.push_back(all[i].frame.pixels);
        return out;
    }
    // Joins the frames of all units in callback order, so the comparison with TruthFrom() doesn't
    // depend on how frames were grouped into units.
    static std::vector<std::vector<std::uint16_t>> FramesOf(const std::vector<Unit>& units) {
        std::vector<std::vector<std::uint16_t>> out;
        for (const Unit& u : units)
            out.insert(out.end(), u.frames.begin(), u.frames.end());
        return out;
    }

    std::shared_ptr<UsbVectorProvider> provider;
    std::unique_ptr<velk::sdk::acquisition::Tpx2Acquisition> acq;
    velk::sdk::ITimepixChip::ChipInfo info;
};

TEST_F(Tpx2Acquisition, SingleFrameAtEachDepthEqualsTheGeneratorsFrame) {
    struct Case {
        unsigned bits;
        std::vector<std::size_t> raw_sizes;
    };
    // A 14-bit frame travels as two buffers, a 10-bit plane of 81920 bytes and a 4-bit plane of
    // 32768, and both must arrive in one unit.
    for (const Case& c : {Case{8, {65536}}, Case{10, {81920}}, Case{14, {81920, 32768}}}) {
        SCOPED_TRACE(c.bits);
        // The seed differs per depth, so a frame left from the previous case could not pass for
        // the current one.
        chip->SetStreamSettings({.seed = c.bits, .occupancy_permille = 300});
        SetDepth(c.bits);
        ASSERT_EQ(acq->ExpectFrames(1), std::error_code());
        Units units;
        // 0, 1 and 2 in the three cases, as the chip's record grows by one frame per case.
        const std::size_t first = chip->StreamUnits().size();
        ASSERT_EQ(Start(units), std::error_code());
        EXPECT_TRUE(acq->IsRunning());
        // The trigger has to follow the start: a start discards what it finds on the endpoint, and
        // would take an earlier frame with it.
        ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
        // The readout ends by itself after its one frame.
        EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
        EXPECT_FALSE(acq->IsRunning());
        EXPECT_FALSE(provider->IsStarted());
        const std::vector<Unit> got = units.Get();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, 1u);
        EXPECT_EQ(got[0].raw_sizes, c.raw_sizes);
        ASSERT_EQ(got[0].frames.size(), 1u);
        EXPECT_EQ(got[0].frames, TruthFrom(first));
        std::uint64_t bytes = 0;
        for (const std::size_t size : c.raw_sizes)
            bytes += size;
        const AcquisitionCounts counts = acq->Counts();
        // Three triples of received, delivered and dropped, for bytes, packets and units. Packets
        // are pixels here, so they stay at 65536 while the bytes are 65536, 81920 or 114688
        // depending on the depth.
        EXPECT_EQ(counts, (AcquisitionCounts{bytes, bytes, 0, 65536, 65536, 0, 1, 1, 0}));
        // Outside the callback the records are empty again.
        const AcquisitionDataView view = acq->Data();
        // The view keeps its alternative with an empty list behind a valid pointer, so a host may
        // read it between calls.
        ASSERT_EQ(view.index(), 1u);
        EXPECT_TRUE(std::get<const Tpx2Frames*>(view)->empty());
        EXPECT_TRUE(acq->RawData().empty());
    }
}

// Three readouts in a row on one module. The chip's record numbers their frames 0 to 2, 3 to 4,
// and 5, and each comparison begins at its own readout's first frame.
TEST_F(Tpx2Acquisition, StopsAfterTheExpectedFramesAndStartsAgainWithNoStaleData) {
    SetDepth(10);
    ASSERT_EQ(acq->ExpectFrames(3), std::error_code());
    Units units;
    ASSERT_EQ(Start(units), std::error_code());
    // With several frames expected, 32 transfers are kept in flight on IN endpoint 0x81. The
    // stream begins once all of them are queued.
    EXPECT_TRUE(WaitFor([&] { return plugged->PendingTransfers(0x81) == 32; }));
    ASSERT_FALSE(Invoke("TPX_TRIG_CONT"));
    EXPECT_EQ(chip->RunContinuousFrames(3), 3u);
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    // The readout stops by its count, but the chip's continuous trigger is a state of its own and
    // has to be ended separately.
    ASSERT_FALSE(Invoke("TPX_TRIG_ABORT"));
    EXPECT_EQ(FramesOf(units.Get()), TruthFrom(0));
    EXPECT_EQ(units.Get().size(), 3u);

    // A readout aborted while a continuous stream runs, then a single frame: only that frame.
    ASSERT_EQ(acq->ExpectFrames(-1), std::error_code());
    Units aborted;
    ASSERT_EQ(Start(aborted), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_CONT"));
    EXPECT_EQ(chip->RunContinuousFrames(2), 2u);
    // Both frames are with the host before anything is aborted, so the comparison below doesn't
    // depend on what an abort does with pending data.
    ASSERT_TRUE(aborted.Wait(2));
    // The chip is stopped before the readout, so no new frame can begin while the readout ends.
    ASSERT_FALSE(Invoke("TPX_TRIG_ABORT"));
    EXPECT_EQ(acq->AbortReadout(AbortType::WaitForData), std::error_code());
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    EXPECT_EQ(FramesOf(aborted.Get()), TruthFrom(3));

    ASSERT_EQ(acq->ExpectFrames(1), std::error_code());
    Units next;
    const std::size_t first = chip->StreamUnits().size();
    ASSERT_EQ(Start(next), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    EXPECT_EQ(FramesOf(next.Get()), TruthFrom(first));
}

TEST_F(Tpx2Acquisition, APlaneLeftByAFailedReadoutIsNotDecodedIntoTheNextFrame) {
    SetDepth(14);
    ASSERT_EQ(acq->ExpectFrames(1), std::error_code());
    // The transfer fails after the 10-bit plane of the frame: the readout ends with its error.
    chip->SetStreamFault(chips::StreamFault{.kind = chips::StreamFaultKind::Error, .after_bytes = 81920});
    Units failed;
    ASSERT_EQ(Start(failed), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    EXPECT_NE(acq->AwaitReadoutEnd(kLong), std::error_code());
    // Half a frame makes no unit: the 10-bit plane has arrived, but is not handed over without its
    // 4-bit plane.
    EXPECT_TRUE(failed.Get().empty());

    // The device still holds the 4-bit plane of that frame: the start reads it and drops it with
    // a log line before the next frame can begin, and that frame comes out whole.
    chip->SetStreamFault(std::nullopt);
    LogCapture log;
    Units next;
    // Already counts the frame of the failed readout, so the comparison covers the new frame
    // alone.
    const std::size_t first = chip->StreamUnits().size();
    ASSERT_EQ(Start(next), std::error_code());
    // Checked straight after the start, before any trigger: the leftover bytes are read and
    // dropped within StartReadout() itself.
    EXPECT_TRUE(log.Has(kWarning, "Discarded 32768 bytes that an earlier readout left on endpoint 0x81."));
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    EXPECT_FALSE(log.Has(kError, "Buffer of 32768 bytes dropped: it does not begin a 14-bit frame."));
    const std::vector<Unit> got = next.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw_sizes, (std::vector<std::size_t>{81920, 32768}));
    EXPECT_EQ(FramesOf(got), TruthFrom(first));
    const AcquisitionCounts counts = acq->Counts();
    // Discarded leftovers count as received and as dropped, which keeps the sum right: 147456
    // received = 114688 delivered + 32768 dropped.
    EXPECT_EQ(counts.bytes_received, 32768u + 81920u + 32768u);
    EXPECT_EQ(counts.bytes_dropped, 32768u);
    EXPECT_EQ(counts.bytes_delivered, 81920u + 32768u);
}

TEST_F(Tpx2Acquisition, RawOnlyReadoutHandsOverTheBuffersWithoutFrames) {
    SetDepth(14);
    ASSERT_EQ(acq->ExpectFrames(1), std::error_code());
    Units units;
    ASSERT_EQ(Start(units, Flags::Raw), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    const std::vector<Unit> got = units.Get();
    // Without decoding, the two planes are still joined into one unit, and that unit still counts
    // as the one expected frame that ends the readout.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].frames.empty());
    EXPECT_EQ(got[0].raw_sizes, (std::vector<std::size_t>{81920, 32768}));
}

TEST_F(Tpx2Acquisition, BuffersThatAreNoFrameAreReportedNotShownAsFrames) {
    // The chip sends 8-bit frames (65536 bytes) to a module set for 10 bits (81920 bytes a frame).
    ASSERT_FALSE(Out("PIPELINE_BPP", {1}));
    ASSERT_EQ(acq->SetPixelDepth(PixelDepth::Bit10Depth), std::error_code());
    ASSERT_EQ(acq->ExpectFrames(1), std::error_code());
    LogCapture log;
    Units units;
    ASSERT_EQ(Start(units), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    // One frame is expected, yet a second trigger is still answered with a dropped buffer: a
    // buffer that is no frame doesn't count towards the expected number, so this readout has to be
    // aborted.
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    EXPECT_TRUE(WaitFor([&] {
        return log.Count(kError, "Buffer of 65536 bytes dropped: it does not begin a 10-bit frame.") == 2;
    }));
    // The abort reports the error the readout has met so far, and the await below returns the same
    // one.
    EXPECT_EQ(acq->AbortReadout(AbortType::Immediate), Errc(std::errc::invalid_argument));
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), Errc(std::errc::invalid_argument));
    EXPECT_TRUE(units.Get().empty());
    const AcquisitionCounts counts = acq->Counts();
    EXPECT_EQ(counts.bytes_received, 2u * 65536u);
    EXPECT_EQ(counts.bytes_dropped, 2u * 65536u);
    EXPECT_EQ(counts.bytes_delivered, 0u);
}

TEST_F(Tpx2Acquisition, RefusalsLeaveTheModuleIdle) {
    LogCapture log;
    Units units;
    // Neither frame count nor depth is set yet; the missing count is reported first, and the
    // missing depth once the count is there.
    EXPECT_EQ(Start(units), Errc(std::errc::operation_not_supported));
    EXPECT_TRUE(log.Has(kError, "Expected number of frames not configured. Trigger not configured?"));
    ASSERT_EQ(acq->ExpectFrames(1), std::error_code());
    EXPECT_EQ(Start(units), Errc(std::errc::operation_not_supported));
    EXPECT_TRUE(log.Has(kError, "Data descrambler not selected. Chip mode not configured?"));
    EXPECT_EQ(acq->SetPixelDepth(PixelDepth::Bit48Depth), Errc(std::errc::operation_not_supported));
    EXPECT_EQ(acq->SetPixelDepth(PixelDepth::UnknownDepth), Errc(std::errc::operation_not_supported));
    SetDepth(8);
    EXPECT_EQ(acq->SetPixelDepth(PixelDepth::Bit48Depth), Errc(std::errc::operation_not_supported));
    // Zero and negative counts are refused, apart from -1, which other tests use for a readout
    // without an end.
    for (const int count : {0, -2}) {
        EXPECT_EQ(acq->ExpectFrames(count), Errc(std::errc::invalid_argument));
        EXPECT_TRUE(log.Has(kError, "Invalid number of expected frames: " + std::to_string(count) + "."));
    }
    // Both ends of the range: no pixels at all, and 2^40, far more than the chip's 65536.
    for (const std::uint64_t pixels : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        info.npixels = pixels;
        EXPECT_EQ(Start(units), Errc(std::errc::invalid_argument));
        EXPECT_TRUE(log.Has(kError, "Invalid pixel count of the chip: " + std::to_string(pixels) + "."));
    }
    info.npixels = 65536;
    // An empty data callback is refused like any other invalid argument.
    EXPECT_EQ(acq->StartReadout(info, Flags::Processed, std::monostate{}, {}), Errc(std::errc::invalid_argument));
    EXPECT_FALSE(acq->IsRunning());
    EXPECT_FALSE(provider->IsStarted());

    // The descrambler kept through the refusal is the 8-bit one.
    ASSERT_EQ(Start(units), std::error_code());
    // One expected 8-bit frame is one buffer, so a single transfer is queued, against 32 for the
    // five frames further down.
    EXPECT_TRUE(WaitFor([&] { return plugged->PendingTransfers(0x81) == 1; }));
    // A running readout refuses a second start and any change of its settings. The 65536-byte
    // buffer checked below shows that the refused 10-bit depth had no effect.
    EXPECT_EQ(Start(units), Errc(std::errc::operation_in_progress));
    EXPECT_EQ(acq->SetPixelDepth(PixelDepth::Bit10Depth), Errc(std::errc::device_or_resource_busy));
    EXPECT_EQ(acq->ExpectFrames(5), Errc(std::errc::operation_in_progress));
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    ASSERT_EQ(units.Get().size(), 1u);
    EXPECT_EQ(units.Get()[0].raw_sizes, (std::vector<std::size_t>{65536}));

    // More than one frame expected: 32 transfers in flight.
    ASSERT_EQ(acq->ExpectFrames(5), std::error_code());
    ASSERT_EQ(Start(units), std::error_code());
    EXPECT_TRUE(WaitFor([&] { return plugged->PendingTransfers(0x81) == 32; }));
    EXPECT_EQ(acq->AbortReadout(AbortType::Immediate), std::error_code());
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());

    // A start that fails at the provider starts nothing.
    plugged->Unplug();
    // The count of 5 and the 8-bit depth set earlier are still in force, so this start passes the
    // module's own checks and fails at the provider.
    EXPECT_NE(Start(units), std::error_code());
    EXPECT_TRUE(log.Has(kError, "Data provider not started - "));
    EXPECT_FALSE(acq->IsRunning());
    EXPECT_FALSE(provider->IsStarted());
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
}

TEST_F(Tpx2Acquisition, AwaitTimesOutAbortsAndJoins) {
    SetDepth(8);
    ASSERT_EQ(acq->ExpectFrames(-1), std::error_code());
    LogCapture log;
    Units units;
    ASSERT_EQ(Start(units), std::error_code());
    // Nothing has been triggered, so the await runs out. It then stops the provider and joins the
    // consumer itself; no separate abort is needed before the checks below.
    EXPECT_EQ(acq->AwaitReadoutEnd(std::chrono::duration<double>(0.3)), Errc(std::errc::timed_out));
    EXPECT_TRUE(log.Has(kWarning, "Timepix 2 acquisition timed-out after 0.3 seconds."));
    EXPECT_FALSE(acq->IsRunning());
    EXPECT_FALSE(provider->IsStarted());
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
    EXPECT_TRUE(units.Get().empty());
    // The failure stays the readout's result until the next start.
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), Errc(std::errc::timed_out));
    ASSERT_EQ(acq->ExpectFrames(1), std::error_code());
    Units next;
    ASSERT_EQ(Start(next), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    // Index 0 is right although this is the second readout, as the chip sent no frame during the
    // first.
    EXPECT_EQ(FramesOf(next.Get()), TruthFrom(0));
}

// A slow host: the await times out while the data callback still holds the first of three frames
// the host has received. The other two are handed over all the same before the await returns
// ETIMEDOUT, and the counts show nothing dropped.
TEST_F(Tpx2Acquisition, ATimedOutAwaitStillDeliversWhatTheHostReceived) {
    SetDepth(8);
    ASSERT_EQ(acq->ExpectFrames(-1), std::error_code());
    LogCapture log;
    Units units;
    // Makes the first call alone block; the later two calls have to pass at once.
    std::atomic<bool> first{true};
    ASSERT_EQ(Start(units, Flags::Raw | Flags::Processed,
                    [&](IAcquisition&) {
                        if (first.exchange(false)) {
                            // Holding the callback until the warning is logged makes sure that the
                            // await times out while two frames are still waiting, however fast the
                            // machine is.
                            EXPECT_TRUE(WaitFor([&] { return log.Has(kWarning, "timed-out"); }));
                        }
                    }),
              std::error_code());
    ASSERT_TRUE(WaitFor([&] { return plugged->PendingTransfers(0x81) == 32; }));
    ASSERT_FALSE(Invoke("TPX_TRIG_CONT"));
    ASSERT_EQ(chip->RunContinuousFrames(3), 3u);
    ASSERT_FALSE(Invoke("TPX_TRIG_ABORT"));
    // Every frame is on the host: sent, and each of its transfers given back to the device.
    constexpr std::uint64_t kFrame = 65536;
    ASSERT_TRUE(WaitFor([&] {
        // Both conditions are needed: 32 pending transfers are also there before the first frame,
        // and bytes sent by the chip may still sit in a transfer that has not been given back.
        return chip->StreamBytesSent() == 3 * kFrame && plugged->PendingTransfers(0x81) == 32;
    }));
    EXPECT_EQ(acq->AwaitReadoutEnd(std::chrono::duration<double>(0.1)), Errc(std::errc::timed_out));
    EXPECT_TRUE(log.Has(kWarning, "Timepix 2 acquisition timed-out after 0.1 seconds."));
    EXPECT_EQ(FramesOf(units.Get()), TruthFrom(0));
    // 3 * 65536 = 196608 bytes received and delivered, and as many pixels, since an 8-bit pixel
    // takes one byte.
    EXPECT_EQ(acq->Counts(), (AcquisitionCounts{3 * kFrame, 3 * kFrame, 0, 3 * kFrame, 3 * kFrame, 0, 3, 3, 0}));
    EXPECT_FALSE(acq->IsRunning());
    EXPECT_FALSE(provider->IsStarted());
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
}

TEST_F(Tpx2Acquisition, AStopFromInsideTheCallbackEndsTheReadoutAfterThatUnit) {
    SetDepth(8);
    ASSERT_EQ(acq->ExpectFrames(-1), std::error_code());
    std::error_code await_inside;
    // Starts as an error, so that the success checked below can come only from the call inside the
    // callback.
    std::error_code abort_inside = Errc(std::errc::io_error);
    Units units;
    ASSERT_EQ(Start(units, Flags::Raw | Flags::Processed,
                    [&](IAcquisition& a) {
                        // Waiting here would make the readout wait for its own callback to return,
                        // so the await gives back an error at once instead of hanging. The abort
                        // after it is allowed.
                        await_inside = a.AwaitReadoutEnd(std::chrono::duration<double>(1.0));
                        abort_inside = a.AbortReadout(AbortType::WaitForData);
                    }),
              std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_CONT"));
    EXPECT_EQ(chip->RunContinuousFrames(3), 3u);
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_ABORT"));
    EXPECT_EQ(await_inside, Errc(std::errc::resource_deadlock_would_occur));
    EXPECT_EQ(abort_inside, std::error_code());
    // The chip has sent three frames, but the two after the stop are not handed over, even with an
    // abort of the WaitForData kind.
    EXPECT_EQ(units.Get().size(), 1u);
    EXPECT_FALSE(acq->IsRunning());
}

// A data callback that throws is caught and logged; the readout ends after that unit, which is
// counted as dropped, and the next readout runs as usual.
TEST_F(Tpx2Acquisition, ADataCallbackThatThrowsEndsTheReadoutNotTheProcess) {
    SetDepth(8);
    ASSERT_EQ(acq->ExpectFrames(-1), std::error_code());
    LogCapture log;
    Units units;
    // Baseline for the callback's wait, which counts just the three frames of this readout.
    const std::uint64_t sent = chip->StreamBytesSent();
    ASSERT_EQ(Start(units, Flags::Raw | Flags::Processed,
                    [&](IAcquisition&) {
                        // No frame of this readout is left on the device for the next one.
                        EXPECT_TRUE(WaitFor([&] { return chip->StreamBytesSent() >= sent + 3 * 65536; }));
                        throw std::runtime_error("host failure");
                    }),
              std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_CONT"));
    EXPECT_EQ(chip->RunContinuousFrames(3), 3u);
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_ABORT"));
    EXPECT_TRUE(log.Has(kError, "Timepix 2 acquisition: the data callback threw, the readout ends: host failure."));
    // The unit was recorded before the throw, so it appears here while the module's own count of
    // delivered units is 0.
    EXPECT_EQ(units.Get().size(), 1u);
    EXPECT_FALSE(acq->IsRunning());
    EXPECT_FALSE(provider->IsStarted());
    // One frame received, none delivered, one dropped, in bytes, pixels and units. The two frames
    // behind it do not enter the counts.
    EXPECT_EQ(acq->Counts(), (AcquisitionCounts{65536, 0, 65536, 65536, 0, 65536, 1, 0, 1}));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Timepix 2 acquisition received 65536 bytes, delivered 0, dropped 65536;"));

    ASSERT_EQ(acq->ExpectFrames(1), std::error_code());
    Units next;
    const std::size_t first = chip->StreamUnits().size();
    ASSERT_EQ(Start(next), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong), std::error_code());
    EXPECT_EQ(FramesOf(next.Get()), TruthFrom(first));
    // The counts belong to one readout: the dropped unit of the previous one is not carried over.
    EXPECT_EQ(acq->Counts().units_delivered, 1u);
}

TEST_F(Tpx2Acquisition, AnUnplugEndsTheReadoutWithTheTransferError) {
    SetDepth(8);
    ASSERT_EQ(acq->ExpectFrames(-1), std::error_code());
    LogCapture log;
    Units units;
    ASSERT_EQ(Start(units), std::error_code());
    ASSERT_FALSE(Invoke("TPX_TRIG_CONT"));
    EXPECT_EQ(chip->RunContinuousFrames(1), 1u);
    // The frame is delivered before the unplug, so the readout is idle and waiting for data when
    // the device goes.
    ASSERT_TRUE(units.Wait(1));
    plugged->Unplug();
    EXPECT_EQ(acq->AwaitReadoutEnd(kLong),
              velk::usb::error::make_error_code(velk::usb::error::TransferErrCode::NoDevice));
    // The await must return because of the transfer error, not because its own time ran out.
    EXPECT_FALSE(log.Has(kWarning, "timed-out"));
    EXPECT_FALSE(acq->IsRunning());
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
    EXPECT_TRUE(ThreadCountReaches("ResultAwait", 0));
}

}  // namespace
