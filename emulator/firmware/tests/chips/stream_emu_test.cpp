// The Timepix3 chip's data stream on bulk IN 0x81, received with perpetual transfers of the SDK's
// transport: shutters, modes, transfer cuts and the stream's faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "stream_recorder.hpp"
#include "velk/emu/bus.hpp"
#include "velk/emu/firmware/chips/hit_map.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/device.hpp"
#include "velk/usb/error.hpp"
#include "velk/usb/vendor_cmd/items.hpp"

namespace {

namespace chips = velk::emu::firmware::chips;
namespace sg = velk::streamgen::tpx3;
namespace vc = velk::usb::vendor_cmd;
namespace dev = velk::usb::device;
using velk::usb::error::TransferErrCode;

constexpr std::chrono::duration<double> kCommandTimeout{
    velk::testing::kWaitBound};  // a command that is expected to succeed
using velk::emu::firmware::chips::streamtest::kDdTransfer;
using velk::emu::firmware::chips::streamtest::kFbTransfer;

using velk::emu::firmware::chips::streamtest::Bytes;
using velk::emu::firmware::chips::streamtest::Join;
using velk::emu::firmware::chips::streamtest::Recorder;
using velk::emu::firmware::chips::streamtest::Sizes;
using velk::emu::firmware::chips::streamtest::ToBytes;

// Fixture for both chips' streams. Receive keeps perpetual bulk IN transfers running into a
// recorder while commands open shutters; a test then compares what the host got with the units the
// chip model kept as its own record of what it generated and sent.
template <typename Chip>
class StreamEmu : public velk::emu::BusTest {
protected:
    // The chip already exists through its member initialiser. The handle from PlugModel is kept so
    // that a test can count the transfers waiting on the device.
    void SetUp() override {
        velk::emu::BusTest::SetUp();
        board = std::make_shared<chips::ChipBoard>(chip);
        plugged = PlugModel(board);
        context = velk::testing::MakeUsbContext();
        device = velk::testing::OpenOnlyBoard(*context);
    }
    // Perpetual transfers do not end by themselves. They are aborted and waited for before the
    // device closes, so none is still running when the device, context and bus go away.
    void TearDown() override {
        if (state) {
            (void)state->AbortTransfer();
            (void)state->Future().get();
            state.reset();
        }
        if (device) (void)device->Close();
        device.reset();
        context.reset();
        velk::emu::BusTest::TearDown();
    }

    vc::command::CmdId Cmd(const char* name) { return vc::command::CmdId(*board->items->CommandId(name)); }
    // For commands without data; as with Out, a true result means the command failed.
    std::error_code Invoke(const char* name) { return vc::command::Invoke(*device, Cmd(name), kCommandTimeout); }
    std::error_code Out(const char* name, std::vector<std::uint8_t> data) {
        return vc::command::InvokeDataOut(*device, Cmd(name), data, kCommandTimeout);
    }
    // A tick is 25 ns, so 400000 ticks are 10 ms. The state is a signed integer, and durations
    // from 2^31 up travel as negative values: 0xFFFFFFFF goes out as -1.
    std::error_code SetDuration(std::uint32_t ticks) {
        return vc::state::SetValue(*device, vc::state::StateId(*board->items->StateId("TPX_SHUT_DUR")),
                                   static_cast<int>(ticks), kCommandTimeout);
    }
    // Both chips send their stream on this one endpoint. The search throws instead of returning
    // null, so callers can use the reference directly.
    dev::BulkEndpoint& Bulk() {
        for (auto& e : device->GetEndpoints())
            if (auto* b = std::get_if<dev::BulkEndpoint>(&e); b && b->GetAddress() == 0x81) return *b;
        throw std::runtime_error("no endpoint 0x81");
    }
    // Perpetual transfers of `size` bytes, four in flight, no time-out.
    void Receive(std::uint32_t size) {
        // Every call makes a new recorder, so transfer indices start again at 0 and whatever the
        // previous recorder holds must be fetched first.
        recorder = std::make_shared<Recorder>(size);
        auto started = Bulk().TransferInAsync(4, size, recorder, dev::Timeout(0));
        ASSERT_TRUE(std::holds_alternative<dev::AsyncState>(started));
        // Kept in the fixture so that Result or TearDown can end the transfers; a second Receive
        // in a test comes after Result has emptied it.
        state.emplace(std::move(std::get<dev::AsyncState>(started)));
    }
    // Waits for the perpetual transfers to end, by an abort or a fault, and returns how they
    // ended. Clearing state tells TearDown that nothing is left to abort and lets Receive be
    // called again.
    dev::UsbResult Result() {
        auto future = state->Future();
        EXPECT_EQ(future.wait_for(velk::testing::kWaitBound), std::future_status::ready);
        dev::UsbResult result = future.get();
        state.reset();
        return result;
    }

    std::shared_ptr<Chip> chip = std::make_shared<Chip>();
    std::shared_ptr<chips::ChipBoard> board;
    std::shared_ptr<velk::emu::Device> plugged;
    std::unique_ptr<dev::UsbContext> context;
    std::shared_ptr<dev::UsbDevice> device;
    std::shared_ptr<Recorder> recorder;
    std::optional<dev::AsyncState> state;
};

using Tpx3StreamEmu = StreamEmu<chips::Timepix3Chip>;
using Tpx2StreamEmu = StreamEmu<chips::Timepix2Chip>;

// Three shutters with clock syncs before the first and the third: each must carry exactly the
// generator's bytes, and its start must follow the chip's clock.
TEST_F(Tpx3StreamEmu, DataDrivenShuttersCarryTheGeneratorsStreamFromTheSyncedClock) {
    chip->SetStreamSettings({.seed = 5, .hit_rate = 4e6, .tdc_rate = 2e4, .max_disorder = 3200, .dead_time_ticks = 80});
    ASSERT_FALSE(Out("TPX_OPMODE", {1}));
    ASSERT_FALSE(SetDuration(400000));  // 10 ms: 40,000 hits, 200 TDCs
    Receive(kDdTransfer);
    ASSERT_FALSE(Invoke("TPX_T0_SYNC"));
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    ASSERT_FALSE(Invoke("TPX_T0_SYNC"));
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));

    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.size(), 3u);
    std::size_t first = 0;
    // The second shutter starts after the first one's 400000 ticks and 80 ticks of dead time; the
    // sync before the third puts the clock back to 0.
    const std::uint64_t starts[] = {0, 400080, 0};
    for (std::size_t i = 0; i < units.size(); ++i) {
        const chips::Tpx3StreamUnit& unit = units[i];
        ASSERT_TRUE(unit.error.empty()) << unit.error;
        EXPECT_EQ(unit.kind, chips::Tpx3StreamKind::DataDriven);
        EXPECT_EQ(unit.start_ticks, starts[i]);
        ASSERT_EQ(unit.dd.shutters.size(), 1u);
        // The generator counts shutter starts in sixteenths of a tick: 400080 ticks become
        // 6401280.
        EXPECT_EQ(unit.dd.shutters[0].start, starts[i] * 16);
        // 4e6 hits per second over 10 ms.
        EXPECT_EQ(unit.dd.hits.size(), 40000u);
        // 200 TDC events, each in one to three of the lists.
        EXPECT_GE(unit.dd.shutters[0].tdc[0].size() + unit.dd.shutters[0].tdc[1].size() +
                      unit.dd.shutters[0].tdc[2].size(),
                  200u);
        // The shutter opens with its timestamp packet.
        EXPECT_EQ(sg::TypeOf(sg::Load(unit.dd.bytes.data())), sg::PacketType::kControl);
        // Nothing padded and nothing dropped: the unit's bytes are the generator's own.
        EXPECT_EQ(unit.bytes, ToBytes(unit.dd.bytes));

        // first is the index of this shutter's first transfer. It moves on by the number of
        // transfers each shutter took, which depends on the stream's length.
        const auto transfers = recorder->Unit(first);
        first += transfers.size();
        EXPECT_EQ(Join(transfers), unit.bytes) << "shutter " << i;
        // Full transfers, then the short one that ends the shutter.
        for (std::size_t t = 0; t + 1 < transfers.size(); ++t)
            EXPECT_EQ(transfers[t].size(), kDdTransfer);
    }
    // Only the shutter since the last sync counts: 400000 ticks and 80 of dead time.
    EXPECT_EQ(chip->ClockTicks(), 400080u);
    EXPECT_EQ(chip->StreamBytesSent(), units[0].bytes.size() + units[1].bytes.size() + units[2].bytes.size());
}

// Runs both frame-based modes through one set of perpetual transfers, so the second frame must
// begin in a fresh transfer after the first frame's short one.
TEST_F(Tpx3StreamEmu, FrameOfAFullMatrixSpansTransfersAndEndsWithAShortOne) {
    struct Case {
        std::uint8_t opmode;
        chips::Tpx3StreamKind kind;
    };
    ASSERT_FALSE(SetDuration(40000));  // 1 ms at 1e9 hits/s: capped at a full matrix
    // Started once, outside the loop: first has to keep counting across both frames.
    Receive(kFbTransfer);
    std::size_t first = 0;
    for (const Case c : {Case{0, chips::Tpx3StreamKind::FrameToaTot}, Case{2, chips::Tpx3StreamKind::FrameItotEvent}}) {
        SCOPED_TRACE(int{c.opmode});
        chip->SetStreamSettings({.seed = 9, .hit_rate = 1e9, .frame_control_packets = 300});
        ASSERT_FALSE(Out("TPX_OPMODE", {c.opmode}));
        ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
        const chips::Tpx3StreamUnit unit = chip->StreamUnits().back();
        ASSERT_TRUE(unit.error.empty()) << unit.error;
        EXPECT_EQ(unit.kind, c.kind);
        ASSERT_EQ(unit.fb.frames.size(), 1u);
        // Each mode has its own record type, so the mode decides which view of the frame is
        // counted.
        const std::size_t records = c.opmode == 0 ? unit.fb.FrameToaTot(0).size() : unit.fb.FrameItotEvent(0).size();
        EXPECT_EQ(records, 65536u);
        // One 6-byte packet for each pixel and for each control packet: (65536 + 300) * 6 = 395016
        // bytes.
        ASSERT_EQ(unit.bytes.size(), (65536u + 300u) * 6);

        const auto transfers = recorder->Unit(first);
        first += transfers.size();
        // The frame is longer than one transfer and shorter than two, so it is cut into a full one
        // and the remainder.
        EXPECT_EQ(Sizes(transfers), (std::vector<std::size_t>{kFbTransfer, unit.bytes.size() - kFbTransfer}));
        EXPECT_EQ(Join(transfers), ToBytes(unit.fb.bytes));
    }
}

// Padding makes the stream end exactly on a transfer boundary. No short transfer would then mark
// the end of the shutter, so an empty one has to.
TEST_F(Tpx3StreamEmu, AShutterEndingAtAnArenasEndIsClosedByAZeroLengthTransfer) {
    chip->SetStreamSettings({.hit_rate = 1e6, .pad_to = 2 * kDdTransfer});
    ASSERT_FALSE(Out("TPX_OPMODE", {1}));
    ASSERT_FALSE(SetDuration(40000));
    Receive(kDdTransfer);
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.size(), 2u);
    const auto first = recorder->Unit(0);
    // Two full transfers hold all the data; the 0 is the end mark and adds no bytes to the join
    // below.
    EXPECT_EQ(Sizes(first), (std::vector<std::size_t>{kDdTransfer, kDdTransfer, 0}));
    EXPECT_EQ(Join(first), units[0].bytes);
    // The generator's bytes come first, then no-op words.
    const Bytes stream = ToBytes(units[0].dd.bytes);
    // Only unit.bytes is padded; dd.bytes keeps the generator's output, so the two are compared
    // over the shorter length.
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), units[0].bytes.begin()));
    for (std::size_t at = stream.size(); at < units[0].bytes.size(); ++at)
        ASSERT_EQ(units[0].bytes[at], 0xFF);
    // The next shutter starts in a transfer of its own.
    EXPECT_EQ(Join(recorder->Unit(3)), units[1].bytes);
}

// A trigger is ignored until TPX_SHUT_EXT has been sent, and it can bring a duration of its own.
TEST_F(Tpx3StreamEmu, ExternalTriggerOpensTheShutterOnlyWhenSelected) {
    chip->SetStreamSettings({.hit_rate = 1e6});
    ASSERT_FALSE(Out("TPX_OPMODE", {0}));
    ASSERT_FALSE(SetDuration(40000));
    // Mode and duration are set, but the external trigger is not selected yet: refused, and no
    // unit is recorded.
    EXPECT_FALSE(chip->FireExternalTrigger());
    ASSERT_FALSE(Invoke("TPX_SHUT_EXT"));
    Receive(kFbTransfer);
    // The 80000 ticks given here win over the 40000 programmed above, as the unit's duration and
    // hit count show.
    EXPECT_TRUE(chip->FireExternalTrigger(80000));  // 2 ms: 2000 hits
    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0].external);
    EXPECT_EQ(units[0].duration_ticks, 80000u);
    EXPECT_EQ(units[0].fb.toa_tot.size(), 2000u);
    EXPECT_EQ(Join(recorder->Unit(0)), units[0].bytes);
}

// Covers both ends of the duration: 0, where the trigger supplies the length, and the largest
// 32-bit value, which must not be taken as negative.
TEST_F(Tpx3StreamEmu, ShutterDurationTakesTheWhole32BitRange) {
    chip->SetStreamSettings({.hit_rate = 1});
    ASSERT_FALSE(Out("TPX_OPMODE", {0}));
    ASSERT_FALSE(SetDuration(0));  // what the external start/stop triggers program
    ASSERT_FALSE(Invoke("TPX_SHUT_EXT"));
    EXPECT_TRUE(chip->FireExternalTrigger(400));
    ASSERT_FALSE(SetDuration(0xFFFFFFFF));  // the longest shutter, 107.37 s
    // An immediate shutter works although the external trigger was selected before, and it uses
    // the programmed duration.
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].duration_ticks, 400u);
    EXPECT_EQ(units[1].duration_ticks, 0xFFFFFFFFu);
    // One hit per second over 107.37 s, rounded down to whole hits.
    EXPECT_EQ(units[1].fb.toa_tot.size(), 107u);
}

TEST_F(Tpx3StreamEmu, WithheldDataWaitsOnTheDeviceUntilReleased) {
    chip->SetStreamSettings({.hit_rate = 1e6});
    ASSERT_FALSE(Out("TPX_OPMODE", {1}));
    ASSERT_FALSE(SetDuration(400000));
    Receive(kDdTransfer);
    // Set before the shutter opens, so that not even its first bytes can leave.
    chip->WithholdStream(true);
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    // Waits until all four host transfers are queued on the device. Only then do zero bytes sent
    // show that the data is held back, not that nobody was reading.
    ASSERT_TRUE(velk::testing::WaitFor([&] { return plugged->PendingTransfers(0x81) == 4; }));
    ASSERT_FALSE(Invoke("TPX_T0_SYNC"));  // a round trip while the data is held
    EXPECT_EQ(chip->StreamBytesSent(), 0u);
    EXPECT_TRUE(recorder->Transfers().empty());
    chip->WithholdStream(false);
    // The held shutter arrives complete after release; withholding delays data and drops none.
    EXPECT_EQ(Join(recorder->Unit(0)), chip->StreamUnits().at(0).bytes);
}

TEST_F(Tpx3StreamEmu, ASlowHostLosesWhatDoesNotFitTheDeviceBuffer) {
    // 600,000 bytes a shutter (100,000 hits and control packets), a buffer of 1,000,000 bytes.
    chip->SetStreamSettings({.hit_rate = 1e7, .device_buffer_bytes = 1000000});
    ASSERT_FALSE(Out("TPX_OPMODE", {1}));
    ASSERT_FALSE(SetDuration(400000));
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));                     // nobody reads yet
    ASSERT_TRUE(chip->AwaitShutters(velk::testing::kWaitBound));  // what is lost is known once the shutters have closed
    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.size(), 3u);
    // The two assertions below pin the case the test relies on: one shutter fits the buffer, two
    // do not.
    const std::size_t whole = units[0].dd.bytes.size();
    ASSERT_LT(whole, 1000000u);
    ASSERT_GT(2 * whole, 1000000u);
    EXPECT_EQ(units[0].dropped_bytes, 0u);
    // The second shutter gets the room left by the first, rounded down to whole 6-byte packets.
    // Were whole 600060, then 399940 bytes would be free and 399936 of them used.
    EXPECT_EQ(units[1].bytes.size(), (1000000 - whole) / 6 * 6);
    // Kept and dropped bytes together account for everything generated.
    EXPECT_EQ(units[1].bytes.size() + units[1].dropped_bytes, units[1].dd.bytes.size());
    // Less than one packet of room is left, so the third shutter loses everything.
    EXPECT_TRUE(units[2].bytes.empty());
    EXPECT_EQ(units[2].dropped_bytes, units[2].dd.bytes.size());

    // Reading starts only now, after the losses are settled; started earlier, it would drain the
    // buffer and change what fits.
    Receive(kDdTransfer);
    std::size_t first = 0;
    // This includes the third unit, which has no bytes: its end must still reach the host, or Unit
    // would have nothing to mark it by.
    for (const auto& unit : units) {
        const auto transfers = recorder->Unit(first);
        first += transfers.size();
        // What was kept is the start of the shutter's stream, and the shutter still ends.
        EXPECT_EQ(Join(transfers), unit.bytes);
        const Bytes stream = ToBytes(unit.dd.bytes);
        EXPECT_TRUE(std::equal(unit.bytes.begin(), unit.bytes.end(), stream.begin()));
    }
    // Read in time, the next shutter is whole again.
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    // The buffer has been read empty, so the whole stream fits again.
    EXPECT_EQ(Join(recorder->Unit(first)), ToBytes(chip->StreamUnits().back().dd.bytes));
}

// A fault injected on the device and the error code the host must then report.
struct FaultCase {
    chips::StreamFaultKind kind;
    TransferErrCode error;
};

// Supplies the readable suffix of each parameterised test's name. The return after the switch is
// for a value that matches none of the cases.
std::string FaultName(const ::testing::TestParamInfo<FaultCase>& info) {
    switch (info.param.kind) {
        case chips::StreamFaultKind::Stall: return "Stall";
        case chips::StreamFaultKind::Error: return "Error";
        case chips::StreamFaultKind::Unplug: return "Unplug";
    }
    return "Unknown";
}

// Adds the fault parameter to the Timepix3 stream fixture; set-up and tear-down stay the same.
class Tpx3StreamFaultEmu : public Tpx3StreamEmu, public ::testing::WithParamInterface<FaultCase> {};

// The fault strikes after two full transfers. The host must keep exactly those, and after a stall
// or an error the rest must follow with no gap and no repeat.
TEST_P(Tpx3StreamFaultEmu, HitsTheTransferAfterTheGivenBytesAndLosesNothing) {
    const FaultCase c = GetParam();
    chip->SetStreamSettings({.hit_rate = 6e7});
    ASSERT_FALSE(Out("TPX_OPMODE", {1}));
    ASSERT_FALSE(SetDuration(400000));  // 600,000 hits: several transfers
    // Set before the transfers start. The position is counted in stream bytes and lies on a
    // transfer boundary, so both transfers before it complete.
    chip->SetStreamFault(chips::StreamFault{c.kind, 2 * kDdTransfer});
    Receive(kDdTransfer);
    // Held back until the shutter command has its answer (the unplug would take that away).
    chip->WithholdStream(true);
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    chip->WithholdStream(false);
    // The whole shutter as the chip has it, taken before the fault is examined, to compare with
    // the two parts received.
    const Bytes truth = chip->StreamUnits().at(0).bytes;
    // More than a transfer must remain after the fault, or the second half of the test would show
    // little.
    ASSERT_GT(truth.size(), 3u * kDdTransfer);
    // The fault ends the perpetual transfers by itself; no abort is needed.
    const dev::UsbResult result = Result();
    EXPECT_EQ(result.error, velk::usb::error::make_error_code(c.error));
    const auto received = recorder->Transfers();
    EXPECT_EQ(Sizes(received), (std::vector<std::size_t>{kDdTransfer, kDdTransfer}));
    // The failed transfer does not count as sent, so its data stays on the device.
    EXPECT_EQ(chip->StreamBytesSent(), 2u * kDdTransfer);
    // An unplugged device cannot resume. The test checks that the board lets go of its device and
    // that no more bytes were sent, then stops.
    if (c.kind == chips::StreamFaultKind::Unplug) {
        EXPECT_TRUE(velk::testing::WaitFor([&] { return !board->PluggedDevice(); }));
        EXPECT_EQ(chip->StreamBytesSent(), 2u * kDdTransfer);
        return;
    }
    // Once the host has cleared the halt, or the error is gone, the rest of the shutter follows.
    if (c.kind == chips::StreamFaultKind::Stall) {
        // A stalled endpoint stays halted until the host resets it.
        ASSERT_FALSE(Bulk().Reset());
    } else {
        // This fault stays in force until the test removes it; the host has nothing to clear.
        chip->SetStreamFault(std::nullopt);
    }
    // Received data is joined first because Receive replaces the recorder, and the rest then
    // starts at index 0 of the new one.
    Bytes all = Join(received);
    Receive(kDdTransfer);
    const Bytes rest = Join(recorder->Unit(0));
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, truth);
}

// One run per fault kind, each with its own transfer error; pulling the device out shows up as
// NoDevice.
INSTANTIATE_TEST_SUITE_P(Faults, Tpx3StreamFaultEmu,
                         ::testing::Values(FaultCase{chips::StreamFaultKind::Stall, TransferErrCode::Stall},
                                           FaultCase{chips::StreamFaultKind::Error, TransferErrCode::Error},
                                           FaultCase{chips::StreamFaultKind::Unplug, TransferErrCode::NoDevice}),
                         FaultName);

// Separates two silent outcomes: without an operation mode no unit is recorded at all, while a
// refusal by the generator leaves a unit with an error text and no bytes.
TEST_F(Tpx3StreamEmu, NoStreamingModeOrAGeneratorRefusalSendsNothing) {
    ASSERT_FALSE(SetDuration(40000));
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));  // no operation mode yet
    EXPECT_TRUE(chip->StreamUnits().empty());
    // More than 2^32 coarse ticks: the shutter start no longer fits the timestamp.
    chip->SetStreamSettings({.hit_rate = 1e6, .dead_time_ticks = 0xFFFFFFFF});
    ASSERT_FALSE(Out("TPX_OPMODE", {1}));
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    // The first shutter starts at 0 and passes. It moves the clock to 40000 + 4294967295 ticks,
    // beyond 2^32, so this one is refused.
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_TRUE(units[0].error.empty());
    EXPECT_FALSE(units[1].error.empty());
    EXPECT_TRUE(units[1].bytes.empty());
    Receive(kDdTransfer);
    // The refused shutter adds nothing to the stream, not even an end mark that would disturb the
    // first one.
    EXPECT_EQ(Join(recorder->Unit(0)), units[0].bytes);
    EXPECT_EQ(chip->StreamBytesSent(), units[0].bytes.size());
}

// Runs through the pipeline depths that yield frames and checks that each plane travels as a
// transfer of its own.
TEST_F(Tpx2StreamEmu, FramesComeAtThePipelineDepthOnePlaneATransfer) {
    struct Case {
        std::uint8_t depth;
        unsigned bits;
        std::vector<std::size_t> sizes;
    };
    // This chip's command takes a byte: 0 leaves the external trigger off, 1 turns it on.
    ASSERT_FALSE(Out("TPX_SHUT_EXT", {0}));
    ASSERT_FALSE(SetDuration(40000));
    // Sizes are 65536 pixels times the bits of a plane: 10 bits give 81920 bytes. The 14-bit frame
    // comes as a 10-bit and a 4-bit plane, 81920 + 32768 = 114688 bytes.
    for (const Case& c : {Case{1, 8, {65536}}, Case{2, 10, {81920}}, Case{3, 14, {81920, 32768}}}) {
        SCOPED_TRACE(c.bits);
        // A seed per depth gives each frame different content.
        chip->SetStreamSettings({.seed = c.bits, .occupancy_permille = 300});
        ASSERT_FALSE(Out("PIPELINE_BPP", {c.depth}));
        EXPECT_EQ(chip->PipelineDepth(), c.depth);
        const std::uint32_t frame_bytes = static_cast<std::uint32_t>(velk::streamgen::tpx2::FrameBytes(c.bits));
        // The transfer size depends on the depth, so the transfers are aborted at the end of each
        // round and started anew here, with an empty recorder.
        Receive(frame_bytes);
        ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
        const chips::Tpx2StreamUnit unit = chip->StreamUnits().back();
        ASSERT_TRUE(unit.error.empty()) << unit.error;
        EXPECT_EQ(unit.bits, c.bits);
        ASSERT_TRUE(recorder->WaitTransfers(c.sizes.size()));
        const auto transfers = recorder->Transfers();
        EXPECT_EQ(Sizes(transfers), c.sizes);
        ASSERT_EQ(unit.frame.transfers.size(), transfers.size());
        for (std::size_t t = 0; t < transfers.size(); ++t)
            EXPECT_EQ(transfers[t], ToBytes(unit.frame.transfers[t]));
        // The truth covers the whole matrix, pixels without a count included.
        EXPECT_EQ(unit.frame.pixels.size(), 65536u);
        (void)state->AbortTransfer();
        (void)Result();
    }
    // 3 is the highest depth code; 4 is refused by the command itself.
    EXPECT_TRUE(Out("PIPELINE_BPP", {4}));
    ASSERT_FALSE(Out("PIPELINE_BPP", {0}));  // 4 bits: accepted, but no frames
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    // The trigger still succeeds and leaves a unit, but one with an error and no transfers.
    EXPECT_FALSE(chip->StreamUnits().back().error.empty());
    EXPECT_TRUE(chip->StreamUnits().back().transfers.empty());
}

// Continuous frames come only between start and abort, and an external one only once selected;
// refused attempts must leave no trace in units or clock.
TEST_F(Tpx2StreamEmu, ContinuousAndExternalTriggersYieldTheirFrames) {
    ASSERT_FALSE(Out("PIPELINE_BPP", {1}));
    ASSERT_FALSE(SetDuration(8000));
    Receive(65536);
    EXPECT_EQ(chip->RunContinuousFrames(2), 0u);  // not started
    ASSERT_FALSE(Invoke("TPX_TRIG_CONT"));
    // The test asks for the frames one batch at a time; the return value is the number actually
    // made.
    EXPECT_EQ(chip->RunContinuousFrames(3), 3u);
    ASSERT_FALSE(Invoke("TPX_TRIG_ABORT"));
    EXPECT_EQ(chip->RunContinuousFrames(1), 0u);
    EXPECT_FALSE(chip->FireExternalTrigger());
    ASSERT_FALSE(Out("TPX_SHUT_EXT", {1}));
    EXPECT_TRUE(chip->FireExternalTrigger());

    const auto units = chip->StreamUnits();
    // Three continuous frames and one external; the three refused attempts recorded nothing.
    ASSERT_EQ(units.size(), 4u);
    ASSERT_TRUE(recorder->WaitTransfers(4));
    const auto transfers = recorder->Transfers();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(units[i].continuous, i < 3);
        EXPECT_EQ(units[i].external, i == 3);
        // Each frame advances the clock by its 8000 ticks and 40 more: 0, 8040, 16080, 24120.
        EXPECT_EQ(units[i].start_ticks, i * 8040u);
        EXPECT_EQ(transfers[i], units[i].transfers.at(0));
    }
}

// A picture for the streams: row 10, columns 0 to 127, at full grey and pixel (5, 200) at a third;
// everything else black.
chips::HitMap TestHitMap() {
    std::vector<std::uint16_t> grey(65536, 0);
    for (std::uint32_t c = 0; c < 128; ++c)
        grey[10 * 256 + c] = 255;
    // Row 200, column 5 is address 51205. With the 128 bright pixels this makes 129 lit ones, a
    // number the frame tests rely on.
    grey[200 * 256 + 5] = 85;
    return chips::HitMap(std::move(grey), 255);
}

// The addresses of the pixel packets of a stream, in stream order.
std::vector<std::uint32_t> PixelAddresses(const Bytes& bytes) {
    std::vector<std::uint32_t> addresses;
    // Steps by whole packets and stops before an incomplete one. Control and other packets are
    // skipped, and the address is taken from bits 30 to 45 of a pixel packet.
    for (std::size_t at = 0; at + sg::kPacketBytes <= bytes.size(); at += sg::kPacketBytes) {
        const std::uint64_t word = sg::Load(reinterpret_cast<const std::byte*>(bytes.data() + at));
        if (sg::TypeOf(word) == sg::PacketType::kPixel)
            addresses.push_back(static_cast<std::uint32_t>((word >> 30) & 0xFFFF));
    }
    return addresses;
}

// With a hit map every data-driven hit, in the truth and in the bytes sent, lands on a lit pixel,
// the bright ones taking nearly all; the shutter keeps its hit count, TDCs and time order.
TEST_F(Tpx3StreamEmu, DataDrivenHitsLandOnThePixelsOfTheHitMap) {
    // The stream settings take this map by address, so it has to live until the last shutter of
    // the test has been generated.
    const chips::HitMap map = TestHitMap();
    chip->SetStreamSettings({.seed = 4, .hit_rate = 4e6, .tdc_rate = 2e4, .max_disorder = 3200, .hit_map = &map});
    ASSERT_FALSE(Out("TPX_OPMODE", {1}));
    ASSERT_FALSE(SetDuration(400000));  // 10 ms: 40,000 hits
    Receive(kDdTransfer);
    ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.size(), 1u);
    const chips::Tpx3StreamUnit& unit = units[0];
    ASSERT_TRUE(unit.error.empty()) << unit.error;
    // The map moves hits to other pixels; it does not thin them out.
    ASSERT_EQ(unit.dd.hits.size(), 40000u);
    EXPECT_GE(unit.dd.shutters[0].tdc[0].size() + unit.dd.shutters[0].tdc[1].size() + unit.dd.shutters[0].tdc[2].size(),
              200u);
    std::size_t dim = 0;
    for (const sg::Hit& hit : unit.dd.hits) {
        ASSERT_GT(map.Grey(hit.address), 0) << hit.address;
        dim += hit.address == 200 * 256 + 5;
    }
    // 85 of 128 * 255 + 85: about 0.26 % of the hits.
    EXPECT_GT(dim, 20u);
    EXPECT_LT(dim, 250u);
    const auto sent = Join(recorder->Unit(0));
    EXPECT_EQ(sent, unit.bytes);
    std::vector<std::uint32_t> truth;
    for (const sg::Hit& hit : unit.dd.hits)
        truth.push_back(hit.address);
    // Compares order as well as content: the packets on the wire follow the truth's hit list one
    // for one.
    EXPECT_EQ(PixelAddresses(sent), truth);
}

// Frame-based frames with a hit map: distinct lit pixels, as many as there are when the frame
// asks for more; the records follow the packets and the control packets stay.
TEST_F(Tpx3StreamEmu, FrameBasedFramesTakeDistinctPixelsOfTheHitMap) {
    // Shared by all four frames, so it is built before the loops and outlives them.
    const chips::HitMap map = TestHitMap();
    ASSERT_FALSE(SetDuration(40000));
    Receive(kFbTransfer);
    std::size_t first = 0;
    for (const std::uint8_t opmode : {std::uint8_t{0}, std::uint8_t{2}}) {
        for (const double rate : {5e4, 1e9}) {  // 50 hits of 129 lit pixels; then all of them
            SCOPED_TRACE(std::to_string(opmode) + " at " + std::to_string(rate));
            chip->SetStreamSettings({.seed = 2, .hit_rate = rate, .frame_control_packets = 7, .hit_map = &map});
            ASSERT_FALSE(Out("TPX_OPMODE", {opmode}));
            ASSERT_FALSE(Invoke("TPX_SHUT_IMM"));
            const chips::Tpx3StreamUnit unit = chip->StreamUnits().back();
            ASSERT_TRUE(unit.error.empty()) << unit.error;
            std::vector<std::uint32_t> records;
            if (opmode == 0)
                for (const auto& r : unit.fb.FrameToaTot(0))
                    records.push_back(r.address);
            else
                for (const auto& r : unit.fb.FrameItotEvent(0))
                    records.push_back(r.address);
            // At the high rate the frame asks for a million hits and gets the 129 lit pixels.
            EXPECT_EQ(records.size(), rate < 1e8 ? 50u : 129u);
            // A set drops duplicates, so equal sizes mean that no pixel appears twice.
            EXPECT_EQ(std::set<std::uint32_t>(records.begin(), records.end()).size(), records.size());
            for (std::uint32_t a : records)
                ASSERT_GT(map.Grey(a), 0) << a;
            EXPECT_EQ(PixelAddresses(unit.bytes), records);
            // Seven control packets come on top of the pixels: (50 + 7) * 6 = 342 bytes, or (129 +
            // 7) * 6 = 816.
            EXPECT_EQ(unit.bytes.size(), (records.size() + 7) * sg::kPacketBytes);
            const auto transfers = recorder->Unit(first);
            first += transfers.size();
            EXPECT_EQ(Join(transfers), unit.bytes);
        }
    }
}

// A Timepix2 frame with a hit map: black pixels never count, full-grey ones always (at full
// occupancy); the planes sent carry those pixels.
TEST_F(Tpx2StreamEmu, FramePixelsCountWhereTheHitMapIsBright) {
    // The map must outlive the trigger below, since the settings only point to it.
    const chips::HitMap map = TestHitMap();
    chip->SetStreamSettings({.seed = 3, .hit_map = &map});
    ASSERT_FALSE(Out("TPX_SHUT_EXT", {0}));
    ASSERT_FALSE(SetDuration(40000));
    ASSERT_FALSE(Out("PIPELINE_BPP", {1}));
    Receive(65536);
    ASSERT_FALSE(Invoke("TPX_TRIG_SINGLE"));
    const chips::Tpx2StreamUnit unit = chip->StreamUnits().back();
    ASSERT_TRUE(unit.error.empty()) << unit.error;
    ASSERT_EQ(unit.frame.pixels.size(), 65536u);
    for (std::uint32_t a = 0; a < 65536; ++a) {
        // The one pixel of grey 85 matches neither branch: it counts only with some probability,
        // so either outcome is right.
        if (map.Grey(a) == 0) {
            ASSERT_EQ(unit.frame.pixels[a], 0) << a;
        } else if (map.Grey(a) == 255) {
            ASSERT_NE(unit.frame.pixels[a], 0) << a;
        }
    }
    ASSERT_TRUE(recorder->WaitTransfers(1));
    // Packs the truth's pixels again at 8 bits, apart from the chip's own path, and expects the
    // same bytes both on the host and in the unit's record.
    const auto packed = velk::streamgen::tpx2::Pack(8, unit.frame.pixels);
    EXPECT_EQ(recorder->Transfers().at(0), ToBytes(packed.at(0)));
    EXPECT_EQ(unit.transfers.at(0), ToBytes(packed.at(0)));
}

}  // namespace
