// The read-out boards' chips driven as the SDK drives them: its chip modules, back ends, front ends
// and triggers work the board's items, and what arrives on bulk IN 0x81 is the chip's truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "../chips/stream_recorder.hpp"
#include "velk/emu/firmware/boards/readout_board.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/streamgen/tpx2.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/usb/device.hpp"

namespace {

namespace boards = velk::emu::firmware::boards;
namespace chips = velk::emu::firmware::chips;
namespace dev = velk::usb::device;
namespace sdk = velk::sdk;
using boards::BoardKind;
using chips::streamtest::Bytes;
using chips::streamtest::Join;
using chips::streamtest::Recorder;
using chips::streamtest::Sizes;
using chips::streamtest::ToBytes;
using OpMode = sdk::TimepixOpMode;
using sdk::trigger::Type;
using namespace std::chrono_literals;

using chips::streamtest::kDdTransfer;
using chips::streamtest::kFbTransfer;

// The switch has no default, so a compiler can warn when a kind is added without a name; the final
// return covers values outside the enumeration.
const char* KindName(BoardKind kind) {
    switch (kind) {
        case BoardKind::Vorn: return "Vorn";
        case BoardKind::HalvexTpx3: return "HalvexTpx3";
        case BoardKind::HalvexTavin: return "HalvexTavin";
        case BoardKind::Unsupported: return "Unsupported";
    }
    return "";
}

std::string ParamName(const ::testing::TestParamInfo<BoardKind>& info) { return KindName(info.param); }

// Plugs a modelled board into the emulated bus and opens it through the USB layer. A test calls
// Open first, then Receive before it fires a shutter, and StopReceiving before it receives with
// another transfer size. Expectations compare two sides: board holds the chip's own record of what
// it produced, recorder holds what the host got.
class BoardChipEmu : public velk::emu::BusTest {
protected:
    void Open(BoardKind kind) {
        board = boards::MakeBoard(kind);
        // The board has to be on the bus before OpenOnlyBoard looks for it.
        plugged = PlugModel(board);
        context = velk::testing::MakeUsbContext();
        device = velk::testing::OpenOnlyBoard(*context);
        commands = std::make_unique<sdk::Commands>(*device);
        states = std::make_unique<sdk::States>(*device);
        monitors = std::make_unique<sdk::Monitors>(*device);
    }
    void TearDown() override {
        // The order matters: transfers still use the device, and the item objects were built on a
        // reference to it, so both go before the device is closed. The context follows the device,
        // and the bus goes last.
        StopReceiving();
        monitors.reset();
        states.reset();
        commands.reset();
        if (device) (void)device->Close();
        device.reset();
        context.reset();
        velk::emu::BusTest::TearDown();
    }

    dev::BulkEndpoint& Bulk() {
        // The returned reference points into the device's endpoint list, so it must not outlive
        // the device.
        for (auto& e : device->GetEndpoints())
            if (auto* b = std::get_if<dev::BulkEndpoint>(&e); b && b->GetAddress() == 0x81) return *b;
        throw std::runtime_error("no endpoint 0x81");
    }
    // Perpetual transfers of `size` bytes on 0x81, four in flight, as the data providers keep them.
    void Receive(std::uint32_t size) {
        // A fresh recorder for each call, so Unit(0) and the transfer counts start from this
        // stream and not from an earlier one.
        recorder = std::make_shared<Recorder>(size);
        auto started = Bulk().TransferInAsync(4, size, recorder, dev::Timeout(0));
        ASSERT_TRUE(std::holds_alternative<dev::AsyncState>(started));
        state.emplace(std::move(std::get<dev::AsyncState>(started)));
    }
    void StopReceiving() {
        // Does nothing when no transfers run, so TearDown can call it after a test has already
        // stopped. Waiting on the future after the abort lets the transfers end before their state
        // is destroyed; the recorder stays readable.
        if (!state) return;
        (void)state->AbortTransfer();
        (void)state->Future().get();
        state.reset();
    }
    int ShutterTicks() {
        int ticks = 0;
        EXPECT_FALSE(states->GetValue("TPX_SHUT_DUR", ticks));
        return ticks;
    }

    std::shared_ptr<boards::ReadoutBoard> board;
    std::shared_ptr<velk::emu::Device> plugged;
    std::unique_ptr<dev::UsbContext> context;
    std::shared_ptr<dev::UsbDevice> device;
    std::unique_ptr<sdk::Commands> commands;
    std::unique_ptr<sdk::States> states;
    std::unique_ptr<sdk::Monitors> monitors;
    std::shared_ptr<Recorder> recorder;
    std::optional<dev::AsyncState> state;
};

// Gives null when the reference holds another trigger type, so a test can assert on it where
// std::get would throw.
template <typename T>
T* Trigger(const sdk::TriggerRef& ref) {
    return std::holds_alternative<T*>(ref) ? std::get<T*>(ref) : nullptr;
}

TEST_F(BoardChipEmu, HalvexTpx3StreamsTheModeItsChipModuleSets) {
    Open(BoardKind::HalvexTpx3);
    ASSERT_TRUE(board->tpx3);
    // The general chip pointer and the typed one must be the same object.
    EXPECT_EQ(board->chip, board->tpx3);
    EXPECT_FALSE(board->tpx2);
    sdk::Timepix3 tpx(*commands, *states, *monitors);
    sdk::Orvid orvid(*commands, *states);
    sdk::HalvexBackend backend(*commands, *states);

    const auto info = tpx.Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chip_type, 3);  // what the board class checks before it adds the chip
    ASSERT_FALSE(tpx.Reset());
    // Starts with a dummy entry, so that an empty list afterwards proves the test really cleared
    // it.
    std::vector<std::uint32_t> bad{1};
    ASSERT_FALSE(tpx.DigitalTest(&bad));  // the read-back on 0x81
    EXPECT_TRUE(bad.empty());

    ASSERT_FALSE(backend.ConfigTrigger(Type::InternalStartShutterDuration));
    ASSERT_FALSE(orvid.ConfigTrigger(Type::InternalStartShutterDuration, 2ms));
    // 2 ms in ticks of 25 ns is 80,000.
    EXPECT_EQ(ShutterTicks(), 80000);
    auto* single = Trigger<sdk::trigger::InternalTrigger>(orvid.GetTrigger());
    ASSERT_NE(single, nullptr);
    struct Case {
        OpMode mode;
        chips::Tpx3StreamKind kind;
        std::uint32_t transfer;
    };
    // Each mode is paired with the stream kind it must produce and the transfer size that goes
    // with that kind. IToTImg has no zero-suppressed frame here: it streams data-driven and takes
    // the data-driven size.
    for (const Case c : {Case{OpMode::ToAToTDD, chips::Tpx3StreamKind::DataDriven, kDdTransfer},
                         Case{OpMode::ToAToTFBZS, chips::Tpx3StreamKind::FrameToaTot, kFbTransfer},
                         Case{OpMode::IToTEvCountZS, chips::Tpx3StreamKind::FrameItotEvent, kFbTransfer},
                         Case{OpMode::IToTImg, chips::Tpx3StreamKind::DataDriven, kDdTransfer}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // 2 ms at 1e8 hits/s (a frame: its full matrix and 300 control packets): more than one
        // transfer in every mode.
        board->tpx3->SetStreamSettings({.seed = 4, .hit_rate = 1e8, .tdc_rate = 1e4, .frame_control_packets = 300});
        ASSERT_FALSE(tpx.SetOpMode(c.mode));
        Receive(c.transfer);
        ASSERT_FALSE(commands->Invoke("TPX_T0_SYNC"));  // as the acquisitions do once they receive
        ASSERT_FALSE(single->Fire());
        // Firing adds one unit to the chip's list, so the last one belongs to this mode.
        const chips::Tpx3StreamUnit unit = board->tpx3->StreamUnits().back();
        ASSERT_TRUE(unit.error.empty()) << unit.error;
        EXPECT_EQ(unit.kind, c.kind);
        // The T0 sync just before the shutter resets the chip's time, so each unit starts at 0
        // however many ran before.
        EXPECT_EQ(unit.start_ticks, 0u);
        EXPECT_EQ(unit.duration_ticks, 80000u);
        const auto transfers = recorder->Unit(0);
        // More than one transfer makes the comparison below cover the seams between transfers as
        // well.
        EXPECT_GT(transfers.size(), 1u);
        EXPECT_EQ(Join(transfers), unit.bytes);
        StopReceiving();
    }

    // The external shutter of the back end's one-pulse input, opened by a test's trigger.
    ASSERT_FALSE(backend.ConfigTrigger(Type::ExternalStartShutterDuration));
    ASSERT_FALSE(orvid.ConfigTrigger(Type::ExternalStartShutterDuration, 1ms));
    EXPECT_EQ(board->backend->TriggerInput(), "TRIG_I_1PULSE");
    ASSERT_FALSE(tpx.SetOpMode(OpMode::ToAToTFBZS));
    Receive(kFbTransfer);
    ASSERT_TRUE(board->tpx3->FireExternalTrigger());
    const chips::Tpx3StreamUnit external = board->tpx3->StreamUnits().back();
    EXPECT_TRUE(external.external);
    // 1 ms in ticks of 25 ns.
    EXPECT_EQ(external.duration_ticks, 40000u);
    EXPECT_EQ(Join(recorder->Unit(0)), external.bytes);
    StopReceiving();

    ASSERT_FALSE(tpx.DigitalTest(&bad));  // the read-back after the streams
    EXPECT_TRUE(bad.empty());
}

// With emulated time held, the test moves it: a data-driven shutter sends its packets as their
// time comes, in full transfers, and ends with the short one only when it closes; a frame waits
// for its shutter's end; a stop closes the shutter early with what went out so far.
TEST_F(BoardChipEmu, ALongShutterStreamsWhileItIsOpen) {
    namespace sg = velk::streamgen::tpx3;
    Open(BoardKind::HalvexTpx3);
    board->tpx3->SetTimeScale(0);
    sdk::Timepix3 tpx(*commands, *states, *monitors);
    sdk::Orvid orvid(*commands, *states);
    // The shutter's 50 ms in ticks of 25 ns, the unit that AdvanceTime takes.
    constexpr std::uint64_t kTicks = 2000000;  // 50 ms: 500,000 hits, about three transfers
    ASSERT_FALSE(orvid.ConfigTrigger(Type::InternalStartShutterDuration, 50ms));
    auto* single = Trigger<sdk::trigger::InternalTrigger>(orvid.GetTrigger());
    ASSERT_NE(single, nullptr);
    // No dead time between shutters: each opens as soon as it is asked for.
    board->tpx3->SetStreamSettings(
        {.seed = 8, .hit_rate = 1e7, .tdc_rate = 1e4, .max_disorder = 3200, .dead_time_ticks = 0});
    ASSERT_FALSE(tpx.SetOpMode(OpMode::ToAToTDD));
    Receive(kDdTransfer);
    ASSERT_FALSE(commands->Invoke("TPX_T0_SYNC"));
    ASSERT_FALSE(single->Fire());
    const chips::Tpx3StreamUnit unit = board->tpx3->StreamUnits().back();  // the truth comes first
    ASSERT_TRUE(unit.error.empty()) << unit.error;
    // With more than two full transfers in the whole unit, at least one is due by half time, which
    // the wait below relies on.
    ASSERT_GT(unit.bytes.size(), 2u * kDdTransfer);
    EXPECT_TRUE(board->tpx3->ShutterOpen());

    // With time held, the shutter cannot close by itself; this moves it exactly halfway.
    board->tpx3->AdvanceTime(kTicks / 2);
    ASSERT_TRUE(recorder->WaitTransfers(1));
    EXPECT_TRUE(board->tpx3->ShutterOpen());
    const auto early = recorder->Transfers();
    // A short transfer would mark the end of the unit, so none may appear while the shutter is
    // open.
    for (const Bytes& t : early)
        EXPECT_EQ(t.size(), kDdTransfer);
    const Bytes sent = Join(early);
    ASSERT_LT(sent.size(), unit.bytes.size());
    // What has arrived must be an exact prefix of the unit recorded when the shutter was fired.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), unit.bytes.begin()));
    // Nothing went out before its time: every pixel sent lies in the first half.
    std::size_t pixels = 0;
    // Walks the bytes packet by packet. The n-th pixel packet is compared with the n-th hit, so
    // only pixel packets may advance the index.
    for (std::size_t at = 0; at < sent.size(); at += sg::kPacketBytes) {
        const auto* packet = reinterpret_cast<const std::byte*>(sent.data() + at);
        if (sg::TypeOf(sg::Load(packet)) == sg::PacketType::kPixel) {
            // Arrival times count sixteenths of a tick, so half of 2,000,000 ticks gives a bound
            // of 16,000,000.
            ASSERT_LE(unit.dd.hits.at(pixels++).toa, kTicks / 2 * 16) << pixels;
        }
    }
    // Keeps the loop from passing because it met no pixel at all.
    EXPECT_GT(pixels, 0u);

    board->tpx3->AdvanceTime(kTicks / 2);
    EXPECT_FALSE(board->tpx3->ShutterOpen());
    const auto all = recorder->Unit(0);
    // The short last transfer is what tells the host that the unit is complete.
    EXPECT_LT(all.back().size(), kDdTransfer);
    EXPECT_EQ(Join(all), unit.bytes);
    StopReceiving();

    // A frame goes out when its shutter closes, every transfer full but the last.
    board->tpx3->SetStreamSettings({.seed = 9, .hit_rate = 1e9, .frame_control_packets = 300, .dead_time_ticks = 0});
    ASSERT_FALSE(tpx.SetOpMode(OpMode::ToAToTFBZS));
    Receive(kFbTransfer);
    // The total so far, used just below and again at the end of the test to show that nothing else
    // went out.
    const std::uint64_t before = board->tpx3->StreamBytesSent();
    ASSERT_FALSE(single->Fire());
    // One tick before the end the frame must still be held back; the single tick that follows
    // closes the shutter and releases it.
    board->tpx3->AdvanceTime(kTicks - 1);
    EXPECT_TRUE(board->tpx3->ShutterOpen());
    EXPECT_EQ(board->tpx3->StreamBytesSent(), before);
    board->tpx3->AdvanceTime(1);
    const chips::Tpx3StreamUnit frame = board->tpx3->StreamUnits().back();
    const auto transfers = recorder->Unit(0);
    // The frame is larger than one transfer and smaller than two, so it arrives as a full one and
    // the remainder.
    EXPECT_EQ(Sizes(transfers), (std::vector<std::size_t>{kFbTransfer, frame.bytes.size() - kFbTransfer}));
    EXPECT_EQ(Join(transfers), frame.bytes);
    StopReceiving();

    // The trigger's stop closes the shutter: what went out is the unit, ended by its short transfer;
    // a shutter asked for behind it never opens.
    ASSERT_FALSE(tpx.SetOpMode(OpMode::ToAToTDD));
    board->tpx3->SetStreamSettings({.seed = 10, .hit_rate = 1e7, .dead_time_ticks = 0});
    Receive(kDdTransfer);
    ASSERT_FALSE(single->Fire());
    // The first shutter is still open, so this second one has to wait behind it.
    ASSERT_FALSE(single->Fire());
    board->tpx3->AdvanceTime(kTicks / 2);
    // Stopping must end both the open shutter and the waiting one.
    ASSERT_FALSE(single->Stop());
    EXPECT_FALSE(board->tpx3->ShutterOpen());
    // A zero wait is enough, because the stop has left no shutter pending.
    EXPECT_TRUE(board->tpx3->AwaitShutters(0s));
    const auto units = board->tpx3->StreamUnits();
    // The unit that ran is second to last; the last is the one that never opened. The reference
    // points into the local copy, so units must stay in scope.
    const chips::Tpx3StreamUnit& stopped = units[units.size() - 2];
    EXPECT_TRUE(stopped.stopped);
    EXPECT_GT(stopped.bytes.size(), kDdTransfer);
    // bytes holds what went out before the stop, dd.bytes what the full shutter would have sent,
    // so the first must be a shorter prefix of the second.
    EXPECT_LT(stopped.bytes.size(), stopped.dd.bytes.size());
    EXPECT_TRUE(std::equal(stopped.bytes.begin(), stopped.bytes.end(), ToBytes(stopped.dd.bytes).begin()));
    EXPECT_EQ(Join(recorder->Unit(0)), stopped.bytes);
    EXPECT_TRUE(units.back().stopped);
    EXPECT_TRUE(units.back().bytes.empty());
    // Time for a whole further shutter passes and the total stays the same, which shows that the
    // waiting one was really dropped.
    board->tpx3->AdvanceTime(kTicks);
    EXPECT_EQ(board->tpx3->StreamBytesSent(), before + frame.bytes.size() + stopped.bytes.size());
}

class Tpx2BoardEmu : public BoardChipEmu, public ::testing::WithParamInterface<BoardKind> {};

TEST_P(Tpx2BoardEmu, FramesAtEachDepthThroughTheFrontEndsTriggers) {
    const bool vorn = GetParam() == BoardKind::Vorn;
    Open(GetParam());
    ASSERT_TRUE(board->tpx2);
    EXPECT_EQ(board->chip, board->tpx2);
    EXPECT_FALSE(board->tpx3);
    sdk::Timepix2 tpx(*commands, *states, *monitors);
    std::unique_ptr<sdk::IFrontend> frontend;
    std::unique_ptr<sdk::VornBackend> backend;
    // Only the Vorn board gets a back end object here, since its pixel depth is set there; backend
    // stays null for the other board.
    if (vorn) {
        frontend = std::make_unique<sdk::Brask>(*commands, *states);
        backend = std::make_unique<sdk::VornBackend>(*commands);
    } else {
        frontend = std::make_unique<sdk::Tavin>(*commands, *states);
    }
    // The Vorn board sets the depth in its back end's pipeline, the Tavin board in its front end's.
    auto set_depth = [&](std::uint8_t depth) {
        // The same number is cast to either enumeration, so the depth values in the cases below
        // must mean the same in both.
        return vorn ? backend->Pipeline()->SetBitDepth(static_cast<sdk::BackendPipelineBitDepth>(depth))
                    : frontend->Pipeline()->SetBitDepth(static_cast<sdk::FrontendPipelineBitDepth>(depth));
    };

    const auto info = tpx.Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chip_type, 2);
    ASSERT_FALSE(tpx.Reset());
    std::vector<std::uint32_t> bad{1};
    ASSERT_FALSE(tpx.DigitalTest(&bad));  // bulk OUT 0x01 after the matrix request, planes on 0x81
    EXPECT_TRUE(bad.empty());
    // One digital test loads the matrix exactly once, and the reset before it adds no load.
    EXPECT_EQ(board->tpx2->MatrixLoads(), 1u);

    ASSERT_FALSE(tpx.SetOpMode(OpMode::EvCount14Bit));
    ASSERT_FALSE(frontend->ConfigTrigger(Type::InternalStartShutterDuration, 1ms));
    auto* single = Trigger<sdk::trigger::InternalTrigger>(frontend->GetTrigger());
    ASSERT_NE(single, nullptr);
    struct Case {
        std::uint8_t depth;
        unsigned bits;
        std::vector<std::size_t> sizes;
    };
    // A frame has 65,536 pixels: at 8 bits that is 65,536 bytes, at 10 bits 81,920. At 14 bits it
    // is 114,688, which goes out as 81,920 and then 32,768.
    for (const Case& c : {Case{1, 8, {65536}}, Case{2, 10, {81920}}, Case{3, 14, {81920, 32768}}}) {
        SCOPED_TRACE(c.bits);
        // The depth doubles as the seed, so each case gets its own picture and a leftover frame
        // would not match.
        board->tpx2->SetStreamSettings({.seed = c.bits, .occupancy_permille = 200});
        ASSERT_FALSE(set_depth(c.depth));
        EXPECT_EQ(board->tpx2->PipelineDepth(), c.depth);
        Receive(static_cast<std::uint32_t>(velk::streamgen::tpx2::FrameBytes(c.bits)));
        ASSERT_FALSE(single->Fire());
        const chips::Tpx2StreamUnit unit = board->tpx2->StreamUnits().back();
        ASSERT_TRUE(unit.error.empty()) << unit.error;
        EXPECT_EQ(unit.bits, c.bits);
        EXPECT_EQ(unit.duration_ticks, 40000u);
        // Transfers complete asynchronously, so the count is awaited before the list is read.
        ASSERT_TRUE(recorder->WaitTransfers(c.sizes.size()));
        const auto transfers = recorder->Transfers();
        EXPECT_EQ(Sizes(transfers), c.sizes);
        EXPECT_EQ(transfers, unit.transfers);
        StopReceiving();
    }

    // A ten-second frame in emulated time that runs ten thousand times as fast as real time.
    ASSERT_FALSE(set_depth(1));
    board->tpx2->SetTimeScale(1e4);
    ASSERT_FALSE(frontend->ConfigTrigger(Type::InternalStartShutterDuration, 10s));
    Receive(65536);
    ASSERT_FALSE(single->Fire());
    ASSERT_TRUE(recorder->WaitTransfers(1));
    // The duration still counts emulated ticks, 10 s over 25 ns, although the frame takes only
    // about 1 ms of real time.
    EXPECT_EQ(board->tpx2->StreamUnits().back().duration_ticks, 400000000u);
    EXPECT_EQ(recorder->Transfers().at(0), board->tpx2->StreamUnits().back().transfers.at(0));
    StopReceiving();

    // The continuous trigger runs frames until it is stopped; the external one takes a test's pulse.
    Receive(65536);
    ASSERT_FALSE(frontend->ConfigTrigger(Type::InternalStartContinuous, 200us));
    auto* continuous = Trigger<sdk::trigger::InternalTrigger>(frontend->GetTrigger());
    ASSERT_NE(continuous, nullptr);
    ASSERT_FALSE(continuous->Fire());
    // Returns how many frames really ran: both while the trigger is running, none after the stop.
    EXPECT_EQ(board->tpx2->RunContinuousFrames(2), 2u);
    ASSERT_FALSE(continuous->Stop());
    EXPECT_EQ(board->tpx2->RunContinuousFrames(1), 0u);
    ASSERT_FALSE(frontend->ConfigTrigger(Type::ExternalStartExternalStopEdge, 0s));
    EXPECT_TRUE(board->tpx2->FireExternalTrigger());
    const auto units = board->tpx2->StreamUnits();
    // Three depths, the ten-second frame, two continuous frames and the external one make seven.
    // The continuous frames are therefore units 4 and 5, and the external one is unit 6.
    ASSERT_EQ(units.size(), 7u);
    EXPECT_TRUE(units[4].continuous && units[5].continuous);
    // 200 us in ticks of 25 ns.
    EXPECT_EQ(units[4].duration_ticks, 8000u);
    EXPECT_TRUE(units[6].external);
    ASSERT_TRUE(recorder->WaitTransfers(3));
    const auto transfers = recorder->Transfers();
    // Receiving restarted before the continuous trigger, and an 8-bit frame fills one transfer, so
    // transfer i belongs to unit 4 + i.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(transfers[i], units[4 + i].transfers.at(0)) << i;
    StopReceiving();

    ASSERT_FALSE(tpx.DigitalTest(&bad));
    EXPECT_TRUE(bad.empty());
}

INSTANTIATE_TEST_SUITE_P(Boards, Tpx2BoardEmu, ::testing::Values(BoardKind::Vorn, BoardKind::HalvexTavin), ParamName);

class BoardShutterEmu : public BoardChipEmu, public ::testing::WithParamInterface<BoardKind> {};

// The duration counts 25 ns ticks in 32 bits: the external triggers write 0, the longest shutter
// 0xFFFFFFFF (read back as -1).
TEST_P(BoardShutterEmu, DurationTakesEvery32BitTickCount) {
    Open(GetParam());
    velk::range::Range<int> limits{0, 0};
    ASSERT_FALSE(states->GetLimits("TPX_SHUT_DUR", limits));
    // The state is a signed int that carries an unsigned 32-bit count, so its limits must span the
    // whole signed range or the upper half of the counts would be refused.
    EXPECT_EQ(limits.Min(), INT_MIN);
    EXPECT_EQ(limits.Max(), INT_MAX);
    std::unique_ptr<sdk::IFrontend> frontend;
    // The edge type suits the two Timepix2 front ends; the default branch below swaps it for the
    // level type.
    Type external = Type::ExternalStartExternalStopEdge;
    switch (GetParam()) {
        case BoardKind::Vorn: frontend = std::make_unique<sdk::Brask>(*commands, *states); break;
        case BoardKind::HalvexTavin: frontend = std::make_unique<sdk::Tavin>(*commands, *states); break;
        default:
            frontend = std::make_unique<sdk::Orvid>(*commands, *states);
            external = Type::ExternalStartExternalStopLevel;
            break;
    }
    // 4,294,967,295 ticks of 25 ns, the largest count that fits.
    ASSERT_FALSE(frontend->ConfigTrigger(Type::InternalStartShutterDuration, 107.374182375s));
    EXPECT_EQ(static_cast<std::uint32_t>(ShutterTicks()), 0xFFFFFFFFu);
    // Written after the largest count, so reading 0 proves that the external trigger stored it and
    // that it is not a start value.
    ASSERT_FALSE(frontend->ConfigTrigger(external, 0s));
    EXPECT_EQ(ShutterTicks(), 0);
    ASSERT_FALSE(frontend->ConfigTrigger(Type::InternalStartShutterDuration, 53.6870912s));  // 2^31 ticks
    // As an int this count is negative, hence the cast before the comparison.
    EXPECT_EQ(static_cast<std::uint32_t>(ShutterTicks()), 0x80000000u);
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardShutterEmu,
                         ::testing::Values(BoardKind::Vorn, BoardKind::HalvexTpx3, BoardKind::HalvexTavin), ParamName);

}  // namespace
