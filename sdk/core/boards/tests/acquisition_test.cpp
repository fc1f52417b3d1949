// One acquisition through each board's own acquisition module after the chip mode was set the way
// the C interface sets it, compared with the emulated chip's ground truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "support.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/sdk/modules/triggers.hpp"
#include "velk/testing/wait.hpp"

namespace boardstest {
namespace {

namespace chips = velk::emu::firmware::chips;
namespace sg = velk::streamgen::tpx3;
using velk::sdk::BackendPipelineBitDepth;
using velk::sdk::FrontendPipelineBitDepth;
using velk::sdk::IBackend;
using velk::sdk::IFrontend;
using velk::sdk::ITimepixChip;
using velk::sdk::acquisition::AcquisitionDataView;
using velk::sdk::acquisition::Flags;
using velk::sdk::acquisition::IAcquisition;
using velk::sdk::acquisition::PixelDepth;
using velk::sdk::acquisition::ToaTotData;
using velk::sdk::acquisition::Tpx2Frames;
using OpMode = ITimepixChip::OpMode;

// The shared wait bound converted to seconds as a double, the form in which it is passed to
// AwaitReadoutEnd.
constexpr std::chrono::duration<double> kLong{velk::testing::kWaitBound};

// The chip mode as the C interface sets it: the pipeline bit depth on the back end's and the front
// end's pipeline where they have one, the operation mode of every chip, the pixel depth of every
// acquisition module.
void SetChipMode(SdkDevice& board, OpMode mode, PixelDepth depth, std::uint8_t pipeline_depth) {
    // The && stops at a null back end, so Pipeline() is called only on an existing one. A back end
    // without a pipeline is skipped, not counted as a failure.
    if (IBackend* backend = board.FirstModule<IBackend>(); backend && backend->Pipeline()) {
        // An error code converts to true when it holds an error, so ASSERT_FALSE means success
        // throughout these tests. The same number is cast to the back end's enum here and to the
        // front end's below.
        ASSERT_FALSE(backend->Pipeline()->SetBitDepth(static_cast<BackendPipelineBitDepth>(pipeline_depth)));
    }
    if (IFrontend* frontend = board.FirstModule<IFrontend>(); frontend && frontend->Pipeline()) {
        ASSERT_FALSE(frontend->Pipeline()->SetBitDepth(static_cast<FrontendPipelineBitDepth>(pipeline_depth)));
    }
    for (ITimepixChip* chip : board.ModulesOfType<ITimepixChip>())
        ASSERT_FALSE(chip->SetOpMode(mode));
    // Every acquisition module gets the depth, including those the test never reads: on HalvexTpx3
    // that is seven modules. The name is printed to show which one refused.
    for (IAcquisition* acquisition : board.ModulesOfType<IAcquisition>())
        ASSERT_FALSE(acquisition->SetPixelDepth(depth)) << acquisition->Name();
}

// Fires one shutter of the front end's internal trigger.
void FireShutter(SdkDevice& board, double seconds) {
    IFrontend* frontend = board.FirstModule<IFrontend>();
    ASSERT_NE(frontend, nullptr);
    // Configuring must come first: it decides which kind of trigger GetTrigger hands out below.
    ASSERT_FALSE(frontend->ConfigTrigger(velk::sdk::trigger::Type::InternalStartShutterDuration,
                                         std::chrono::duration<double>(seconds)));
    // get_if needs the address of a variant, so the result is kept in a local. It gives null if
    // the variant holds another trigger type. Otherwise it points to the stored pointer, hence the
    // double dereference at Fire.
    const velk::sdk::TriggerRef configured = frontend->GetTrigger();
    auto* trigger = std::get_if<velk::sdk::trigger::InternalTrigger*>(&configured);
    ASSERT_NE(trigger, nullptr);
    ASSERT_FALSE((*trigger)->Fire());
}

class Tpx2BoardAcquisition : public BoardTest, public ::testing::WithParamInterface<BoardKind> {};

// Follows one frame from the emulated chip to the callback: power up, set the mode, start the
// readout, fire one shutter, wait for the end, then compare the received pixels with those the
// chip recorded.
TEST_P(Tpx2BoardAcquisition, OneFrameEqualsTheChipsFrame) {
    Plug(GetParam());
    ASSERT_FALSE(Open());
    // Unit 0 is the back end and unit 1 the front end, in the order in which LoadItems registered
    // them. The second power-up is what adds the chip and acquisition modules used below.
    ASSERT_FALSE(Board().ModulesOfType<IPowerControl>()[0]->PowerUp());
    ASSERT_FALSE(Board().ModulesOfType<IPowerControl>()[1]->PowerUp());
    std::shared_ptr<chips::Timepix2Chip> chip = readout_->tpx2;
    ASSERT_NE(chip, nullptr);
    // An occupancy of 300 per mille is 30 percent.
    chip->SetStreamSettings({.seed = 5, .occupancy_permille = 300});

    SetChipMode(Board(), OpMode::EvCount8Bit, PixelDepth::Bit8Depth, 1);
    // Reads the mode back from the emulated chip, which shows that SetOpMode reached it and did
    // not merely return success.
    EXPECT_EQ(chip->OpModeByte(), std::optional<std::uint8_t>(6));

    IAcquisition* acquisition = Board().ModulesOfType<IAcquisition>().at(0);
    const std::optional<ITimepixChip::ChipInfo> info = Board().FirstModule<ITimepixChip>()->Info();
    ASSERT_TRUE(info);
    // Guards `frames`, which the callback fills while this thread waits; the comparison at the end
    // takes the same lock.
    std::mutex mutex;
    std::vector<std::vector<std::uint16_t>> frames;
    // One frame is announced before the start, to match the single shutter fired below.
    ASSERT_FALSE(acquisition->ExpectFrames(1));
    // The number of stream units before the shutter. Exactly one more is expected afterwards: if
    // it is 0 here, the list must hold 1 unit at the end.
    const std::size_t first = chip->StreamUnits().size();
    ASSERT_FALSE(acquisition->StartReadout(*info, Flags::Processed, std::monostate{}, [&](IAcquisition& acq) {
        const AcquisitionDataView view = acq.Data();
        std::lock_guard lock(mutex);
        // The pixels are copied into a vector of their own, so the later comparison does not
        // depend on the module's buffer after the callback has returned.
        for (const auto& frame : *std::get<const Tpx2Frames*>(view))
            frames.emplace_back(frame.pixels, frame.pixels + frame.count);
    }));
    // The shutter is fired only once the readout runs, so that its frame has a receiver.
    FireShutter(Board(), 0.001);
    // The comparisons must wait for this, since until then the frame may still be on its way.
    EXPECT_FALSE(acquisition->AwaitReadoutEnd(kLong));

    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.size(), first + 1);
    ASSERT_TRUE(units.back().error.empty()) << units.back().error;
    // The stream carries 8 bits per pixel, while the received pixels are stored as 16-bit values.
    EXPECT_EQ(units.back().bits, 8u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], units.back().frame.pixels);
    EXPECT_FALSE(Close());
    // The consumer thread has to be gone after the close; the check waits for the count to reach
    // 0.
    EXPECT_TRUE(velk::testing::ThreadCountReaches("Consumer", 0));
}

INSTANTIATE_TEST_SUITE_P(Boards, Tpx2BoardAcquisition, ::testing::Values(BoardKind::Vorn, BoardKind::HalvexTavin),
                         [](const ::testing::TestParamInfo<BoardKind>& info) {
                             // Two kinds are listed, so one comparison is enough. A third would
                             // also be called HalvexTavin, and GoogleTest does not accept
                             // duplicate names.
                             return std::string(info.param == BoardKind::Vorn ? "Vorn" : "HalvexTavin");
                         });

// Shared by the tests of single HalvexTpx3 modules: PowerTpx3 prepares the board and chip, the
// test sets the mode, and ReadOneShutter then collects the packets together with the chip's own
// record of them.
class Tpx3BoardAcquisition : public BoardTest {
protected:
    // An opened HalvexTpx3 with both units powered; its chip streams with `settings`.
    void PowerTpx3(const chips::Tpx3StreamSettings& settings) {
        // A failed ASSERT returns from this helper only, so the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        Plug(BoardKind::HalvexTpx3);
        ASSERT_FALSE(Open());
        ASSERT_FALSE(Unit("backend").PowerUp());
        ASSERT_FALSE(Unit("frontend").PowerUp());
        chip = readout_->tpx3;
        ASSERT_NE(chip, nullptr);
        chip->SetStreamSettings(settings);
    }
    // One 1 ms shutter read by `acquisition`: the packets in arrival order as records R (address,
    // ToT, ToA) and the chip's stream unit of that shutter.
    template <typename R>
    void ReadOneShutter(IAcquisition& acquisition, std::vector<R>& records, chips::Tpx3StreamUnit& unit) {
        // The chip module exists only after front-end power-up, so PowerTpx3 has to come before
        // this.
        const std::optional<ITimepixChip::ChipInfo> info = Board().FirstModule<ITimepixChip>()->Info();
        ASSERT_TRUE(info);
        std::mutex mutex;
        // Filled by the callback and moved to `records` at the end. Results leave through
        // reference parameters because ASSERT macros need a function that returns void.
        std::vector<R> received;
        ASSERT_FALSE(acquisition.ExpectFrames(1));
        const std::size_t first = chip->StreamUnits().size();
        ASSERT_FALSE(acquisition.StartReadout(*info, Flags::Processed, std::monostate{}, [&](IAcquisition& acq) {
            // get throws if the module delivers another kind of view. The pointer is copied out of
            // the temporary variant and so remains usable in the loop.
            const auto* data = std::get<const ToaTotData*>(acq.Data());
            std::lock_guard lock(mutex);
            for (std::uint64_t i = 0; i < data->packet_count; ++i) {
                const auto& p = data->packets[i];
                // The braces fill R in member order, so a record type used here must declare
                // address, ToT and ToA in that order. Appending keeps the arrival order even if
                // one shutter is delivered over several callbacks.
                received.push_back({p.Address(), p.Tot(), p.Toa()});
            }
        }));
        FireShutter(Board(), 0.001);
        EXPECT_FALSE(acquisition.AwaitReadoutEnd(kLong));

        const auto units = chip->StreamUnits();
        // Exactly one new unit must have appeared, which makes the last one the unit of this
        // shutter.
        ASSERT_EQ(units.size(), first + 1);
        unit = units.back();
        ASSERT_TRUE(unit.error.empty()) << unit.error;
        std::lock_guard lock(mutex);
        records = std::move(received);
    }

    // Null until PowerTpx3 has set it; ReadOneShutter and the tests use it without checking.
    std::shared_ptr<chips::Timepix3Chip> chip;
};

TEST_F(Tpx3BoardAcquisition, OneFrameOfTheFrameBasedToaTotModuleEqualsTheChipsFrame) {
    ASSERT_NO_FATAL_FAILURE(PowerTpx3({.seed = 3, .hit_rate = 1e7}));

    SetChipMode(Board(), OpMode::ToAToTFBZS, PixelDepth::Bit48Depth, 0);
    // Mode ToAToTFBZS reads back as 0. The optional in the comparison tells this apart from a mode
    // that was never set.
    EXPECT_EQ(chip->OpModeByte(), std::optional<std::uint8_t>(0));

    // Id 0: the frame-based ToA/ToT module.
    IAcquisition* acquisition = Board().ModulesOfType<IAcquisition>().at(0);
    std::vector<sg::FbToaTotRecord> records;
    chips::Tpx3StreamUnit unit;
    ASSERT_NO_FATAL_FAILURE(ReadOneShutter(*acquisition, records, unit));
    ASSERT_EQ(unit.kind, chips::Tpx3StreamKind::FrameToaTot);
    ASSERT_EQ(unit.fb.frames.size(), 1u);
    const auto truth = unit.fb.FrameToaTot(0);
    // Without this check, an empty readout would pass if the chip's frame were empty too.
    EXPECT_FALSE(records.empty());
    // Neither side is sorted, so the packets must match in order as well as in content.
    EXPECT_EQ(records, std::vector<sg::FbToaTotRecord>(truth.begin(), truth.end()));
    EXPECT_FALSE(Close());
    EXPECT_TRUE(velk::testing::ThreadCountReaches("Tpx3Consumer", 0));
}

// The chip may send its hits out of time order here, through max_disorder. The test checks first
// that the module's output is in time order, and then that it holds the same hits as the chip's
// record.
TEST_F(Tpx3BoardAcquisition, OneShutterOfTheSortedDataDrivenModuleHasEveryHitInTimeOrder) {
    ASSERT_NO_FATAL_FAILURE(PowerTpx3({.seed = 4, .hit_rate = 1e7, .max_disorder = 3200}));

    SetChipMode(Board(), OpMode::ToAToTS, PixelDepth::Bit48Depth, 0);
    EXPECT_EQ(chip->OpModeByte(), std::optional<std::uint8_t>(1));

    // Id 3: the sorted data-driven ToA/ToT module.
    IAcquisition* acquisition = Board().ModulesOfType<IAcquisition>().at(3);
    // Confirms that id 3 really is a module for this one mode, so a change in the order of the
    // modules shows up here.
    ASSERT_EQ(acquisition->SupportedModes(), std::set<OpMode>{OpMode::ToAToTS});
    std::vector<sg::Hit> hits;
    chips::Tpx3StreamUnit unit;
    ASSERT_NO_FATAL_FAILURE(ReadOneShutter(*acquisition, hits, unit));
    ASSERT_EQ(unit.kind, chips::Tpx3StreamKind::DataDriven);
    // Orders by ToA first, then by address and ToT. With ToA 10 in both, address 5 comes before
    // address 7, so both lists end up in the same order even where hits share a time.
    const auto by_time = [](const sg::Hit& a, const sg::Hit& b) {
        return std::tie(a.toa, a.address, a.tot) < std::tie(b.toa, b.address, b.tot);
    };
    std::vector<sg::Hit> truth(unit.dd.hits.begin(), unit.dd.hits.end());
    std::sort(truth.begin(), truth.end(), by_time);
    EXPECT_FALSE(hits.empty());
    // Looks at ToA alone, so hits with equal times may come in either order. It must run before
    // the sort below, which would make it true for whatever arrived.
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                               [](const sg::Hit& a, const sg::Hit& b) { return a.toa < b.toa; }));
    std::sort(hits.begin(), hits.end(), by_time);
    EXPECT_TRUE(hits == truth);
    EXPECT_FALSE(Close());
}

// Closing a board whose acquisitions still run: the modules (and their threads) go before the
// providers, item sets and USB device they use.
class BoardClosedWhileAcquiring : public BoardTest, public ::testing::WithParamInterface<BoardKind> {};

// No shutter is fired, so the readout is still waiting for data when the board is closed.
TEST_P(BoardClosedWhileAcquiring, ReleasesTheModulesBeforeWhatTheyUse) {
    Plug(GetParam());
    ASSERT_FALSE(Open());
    ASSERT_FALSE(Board().ModulesOfType<IPowerControl>()[0]->PowerUp());
    ASSERT_FALSE(Board().ModulesOfType<IPowerControl>()[1]->PowerUp());
    const std::optional<ITimepixChip::ChipInfo> info = Board().FirstModule<ITimepixChip>()->Info();
    ASSERT_TRUE(info);
    const bool tpx3 = GetParam() == BoardKind::HalvexTpx3;
    // Each board gets a mode that its chip supports: ToA/ToT with 48-bit pixels and pipeline depth
    // 0 for HalvexTpx3, 8-bit event counting with depth 1 for the other two.
    SetChipMode(Board(), tpx3 ? OpMode::ToAToTFBZS : OpMode::EvCount8Bit,
                tpx3 ? PixelDepth::Bit48Depth : PixelDepth::Bit8Depth, tpx3 ? 0 : 1);
    // On HalvexTpx3 this is the frame-based ToA/ToT module, which fits the mode chosen above; the
    // other boards have just one acquisition module.
    IAcquisition* acquisition = Board().ModulesOfType<IAcquisition>().at(0);
    ASSERT_FALSE(acquisition->ExpectFrames(-1));
    ASSERT_FALSE(acquisition->StartReadout(*info, Flags::Processed, std::monostate{}, [](IAcquisition&) {}));
    // Without a running readout the close below would prove nothing.
    ASSERT_TRUE(acquisition->IsRunning());
    Close();
    // Consumer threads get time to disappear, while the monitor thread is counted at once and so
    // must already have ended when Close returns.
    EXPECT_TRUE(velk::testing::ThreadCountReaches(tpx3 ? "Tpx3Consumer" : "Consumer", 0));
    EXPECT_EQ(velk::testing::CountThreads("MonitorReceiver"), 0u);
    EXPECT_FALSE(usb_->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardClosedWhileAcquiring,
                         ::testing::Values(BoardKind::Vorn, BoardKind::HalvexTpx3, BoardKind::HalvexTavin),
                         [](const ::testing::TestParamInfo<BoardKind>& info) {
                             // HalvexTavin falls under default. A further kind would need its own
                             // case, or two tests would share a name.
                             switch (info.param) {
                                 case BoardKind::Vorn: return std::string("Vorn");
                                 case BoardKind::HalvexTpx3: return std::string("HalvexTpx3");
                                 default: return std::string("HalvexTavin");
                             }
                         });

}  // namespace
}  // namespace boardstest
