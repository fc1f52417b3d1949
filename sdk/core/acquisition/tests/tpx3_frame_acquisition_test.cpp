// The Timepix3 frame-based acquisitions against the emulated Timepix3 chip: frames become the
// generator's records, a frame ends at its short transfer, aborts, time-outs, unplugs and restarts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "chip_board_test.hpp"
#include "velk/emu/stream.hpp"
#include "velk/sdk/acquisition/tpx3_frame_acquisition.hpp"
#include "velk/sdk/acquisition/usb_vector_provider.hpp"
#include "velk/sdk/items.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/vendor_cmd/items.hpp"

namespace {

namespace chips = velk::emu::firmware::chips;
namespace sg = velk::streamgen::tpx3;
using namespace velk::sdk::acquisition;
using velk::testing::LogCapture;
using velk::testing::ThreadCountReaches;

using acqtest::kLong;
// A 1 ms shutter at 1e9 hits/s: a full matrix plus 300 control packets, 395,016 bytes, so the frame
// takes one full transfer and a short one, and a packet is split between them.
constexpr chips::Tpx3StreamSettings kFullMatrix{.seed = 9, .hit_rate = 1e9, .frame_control_packets = 300};

// What one readout handed over.
struct Received {
    // Guards every list below: the endless test reads them while callbacks may still be appending.
    // The other tests read them without the lock, after the await has returned.
    std::mutex mutex;
    std::vector<std::size_t> unit_records;
    std::vector<std::size_t> raw_sizes;
    std::vector<sg::FbToaTotRecord> toa_tot;
    std::vector<sg::FbItotEventRecord> itot_event;
    std::size_t bad_kinds = 0;

    // The lambda keeps the address of this object, so a Received has to outlive the readout it was
    // started with. It copies each record out, because the module clears its view once the
    // callback returns.
    IAcquisition::DataCallback Callback() {
        return [this](IAcquisition& acq) {
            std::lock_guard lock(mutex);
            const AcquisitionDataView view = acq.Data();
            // The view holds a pointer to the record, and get_if returns a pointer to that
            // alternative, hence the double dereference. It yields null when the view holds the
            // other kind.
            if (const auto* r = std::get_if<const ToaTotData*>(&view)) {
                unit_records.push_back((*r)->packet_count);
                for (std::uint64_t i = 0; i < (*r)->packet_count; ++i) {
                    const auto& p = (*r)->packets[i];
                    toa_tot.push_back({p.Address(), p.Tot(), p.Toa()});
                }
            } else if (const auto* q = std::get_if<const ItotEvCountData*>(&view)) {
                unit_records.push_back((*q)->count);
                for (std::uint64_t i = 0; i < (*q)->count; ++i) {
                    const auto& p = (*q)->packets[i];
                    itot_event.push_back({p.Address(), p.Itot(), p.EvCount()});
                }
            } else {
                ++bad_kinds;
            }
            const auto& raw = acq.RawData();
            // Adds one entry per callback even when there is no raw data: 0 stands for a missing
            // span, so the list's length also counts the callbacks.
            raw_sizes.push_back(raw.size() == 1 && raw[0].data() != nullptr ? raw[0].size() : 0);
        };
    }
};

class Tpx3FrameAcq : public acqtest::ChipBoardTest<chips::Timepix3Chip> {
protected:
    // Commands and provider are built on the open device, so the base class has to set up first. A
    // std::error_code is true when it holds an error, which is why success is asserted with
    // ASSERT_FALSE here and below.
    void SetUp() override {
        ChipBoardTest::SetUp();
        commands = std::make_unique<velk::sdk::Commands>(*device);
        provider = std::make_unique<UsbVectorProvider>(*device);
        ASSERT_FALSE(SetDuration(40000));
    }
    // Takes things down in reverse order of construction: the modules first, since they were built
    // on the provider and the commands, then the board. Only then are the thread counts checked,
    // so a worker that outlived its readout fails the test that left it behind.
    void TearDown() override {
        toa.reset();
        itot.reset();
        provider.reset();
        commands.reset();
        CloseBoard();
        EXPECT_TRUE(ThreadCountReaches("Tpx3Consumer", 0));
        EXPECT_TRUE(ThreadCountReaches("ResultAwait", 0));
        velk::emu::BusTest::TearDown();
    }
    std::error_code SetMode(std::uint8_t opmode) {
        return commands->InvokeOut("TPX_OPMODE", std::array<std::uint8_t, 1>{opmode});
    }
    std::error_code Shutter() { return commands->Invoke("TPX_SHUT_IMM"); }
    // Mode 0 gives the ToA/ToT module, any other value the iToT/event count one. A second call for
    // the same kind destroys the earlier module, so a reference from the first call must no longer
    // be used. The two kinds live in separate pointers but share one provider, so only one of them
    // can read out at a time.
    IAcquisition& Module(std::uint8_t opmode) {
        if (opmode == 0) {
            toa = std::make_unique<Tpx3AcqFBToAToT>(*commands, *provider);
            return *toa;
        }
        itot = std::make_unique<Tpx3AcqFBIToTEvCnt>(*commands, *provider);
        return *itot;
    }
    std::error_code Start(IAcquisition& acq, Received& received, Flags flags = Flags::Processed) {
        return acq.StartReadout({}, flags, {}, received.Callback());
    }
    // The records of the chip's last shutter in the module's record kind.
    static void ExpectTruth(const Received& received, std::uint8_t opmode, const chips::Tpx3StreamUnit& unit) {
        // An ASSERT here leaves only this helper, not the calling test. Call it after the readout
        // has ended, as it reads the lists without their lock.
        ASSERT_TRUE(unit.error.empty()) << unit.error;
        // Only frame 0 is compared below, so a unit with more frames would be checked in part.
        ASSERT_EQ(unit.fb.frames.size(), 1u);
        if (opmode == 0) {
            const auto truth = unit.fb.FrameToaTot(0);
            // Vector equality also covers order and number: a lost, repeated or swapped record
            // fails as much as a wrong value.
            EXPECT_EQ(received.toa_tot, std::vector<sg::FbToaTotRecord>(truth.begin(), truth.end()));
        } else {
            const auto truth = unit.fb.FrameItotEvent(0);
            EXPECT_EQ(received.itot_event, std::vector<sg::FbItotEventRecord>(truth.begin(), truth.end()));
        }
        EXPECT_EQ(received.bad_kinds, 0u);
    }

    // Declared in order of construction, so that implicit destruction, which runs backwards, also
    // removes the modules before the provider and commands they use.
    std::unique_ptr<velk::sdk::Commands> commands;
    std::unique_ptr<UsbVectorProvider> provider;
    std::unique_ptr<Tpx3AcqFBToAToT> toa;
    std::unique_ptr<Tpx3AcqFBIToTEvCnt> itot;
};

constexpr std::array<std::uint8_t, 2> kOpModes{0, 2};  // the device's modes for 8 and 9

TEST_F(Tpx3FrameAcq, AFrameLargerThanATransferArrivesWholeAndEndsTheReadout) {
    // Both passes share the fixture's chip and provider, so the second one also shows that the
    // first left the provider free to be started again.
    for (const std::uint8_t opmode : kOpModes) {
        SCOPED_TRACE(int{opmode});
        IAcquisition& acq = Module(opmode);
        chip->SetStreamSettings(kFullMatrix);
        ASSERT_FALSE(SetMode(opmode));
        ASSERT_FALSE(acq.ExpectFrames(1));
        Received received;
        // The readout has to be running before the shutter opens, and the frame count has to be
        // set before the start.
        ASSERT_EQ(Start(acq, received, Flags::Processed | Flags::Raw), std::error_code());
        EXPECT_TRUE(acq.IsRunning());
        ASSERT_FALSE(Shutter());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        EXPECT_FALSE(acq.IsRunning());
        const chips::Tpx3StreamUnit unit = chip->StreamUnits().back();
        // 65,836 packets of 6 bytes make 395,016 bytes. This pins the size on which the expected
        // transfers and counts below rest.
        ASSERT_EQ(unit.bytes.size(), (65536u + 300u) * 6);
        ExpectTruth(received, opmode, unit);
        // Raw spans are the transfers as they came, not cut to whole packets: a full one, then the
        // remainder, even though a packet straddles the two.
        EXPECT_EQ(received.raw_sizes,
                  (std::vector<std::size_t>{kFrameTransferSize, unit.bytes.size() - kFrameTransferSize}));
        const std::uint64_t bytes = unit.bytes.size();
        // The 300 control packets count towards the 395,016 bytes but not towards the 65,536 pixel
        // records. The two units are the frame's two transfers.
        EXPECT_EQ(acq.Counts(), (AcquisitionCounts{bytes, bytes, 0, 65536, 65536, 0, 2, 2, 0}));
        // Outside the callback the record is cleared.
        if (opmode == 0) {
            // std::get throws when the view holds another alternative, so this also checks that
            // the record kind survives the clearing.
            const auto* r = std::get<const ToaTotData*>(acq.Data());
            EXPECT_EQ(r->packets, nullptr);
            EXPECT_EQ(r->packet_count, 0u);
        } else {
            const auto* r = std::get<const ItotEvCountData*>(acq.Data());
            EXPECT_EQ(r->packets, nullptr);
        }
        // The list keeps its single entry after the readout; only the span in it is emptied.
        EXPECT_EQ(acq.RawData().at(0).data(), nullptr);
        EXPECT_FALSE(provider->IsStarted());
    }
}

TEST_F(Tpx3FrameAcq, SmallFramesGiveOneUnitEachAndNoRawSpanWithoutTheRawFlag) {
    IAcquisition& acq = Module(0);
    // At 2e5 hits/s a 1 ms shutter yields roughly 200 hits, so with 5 control packets the frame is
    // little more than 1,200 bytes.
    chip->SetStreamSettings({.seed = 3, .hit_rate = 2e5, .frame_control_packets = 5});
    ASSERT_FALSE(SetMode(0));
    ASSERT_FALSE(acq.ExpectFrames(1));
    Received received;
    ASSERT_EQ(Start(acq, received), std::error_code());
    ASSERT_FALSE(Shutter());
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    const chips::Tpx3StreamUnit unit = chip->StreamUnits().back();
    // Makes sure the frame fits one short transfer; otherwise the single unit expected below would
    // not follow.
    ASSERT_LT(unit.bytes.size(), kFrameTransferSize);
    ExpectTruth(received, 0, unit);
    EXPECT_EQ(received.unit_records.size(), 1u);
    // One element of value 0, not an empty list: one callback came, and it had no raw span.
    EXPECT_EQ(received.raw_sizes, std::vector<std::size_t>{0});
}

// Both abort kinds end an endless readout; the next readout starts with no stale data.
TEST_F(Tpx3FrameAcq, EndlessReadoutRunsUntilAbortedAndARestartHasNoStaleData) {
    for (const AbortType type : {AbortType::WaitForData, AbortType::Immediate}) {
        SCOPED_TRACE(ToString(type));
        // Each pass builds a new module, so the restart under test is the second Start on this
        // same module further down.
        IAcquisition& acq = Module(2);
        ASSERT_FALSE(SetMode(2));
        // A count of -1 means no frame ends the readout; it runs until it is aborted.
        ASSERT_FALSE(acq.ExpectFrames(-1));
        Received endless;
        ASSERT_EQ(Start(acq, endless), std::error_code());
        chip->SetStreamSettings({.seed = 11, .hit_rate = 1e9, .frame_control_packets = 1});
        ASSERT_FALSE(Shutter());
        // Copied before the next shutter, since back() then refers to the newer unit.
        const chips::Tpx3StreamUnit first = chip->StreamUnits().back();
        ASSERT_FALSE(Shutter());
        const chips::Tpx3StreamUnit second = chip->StreamUnits().back();
        // Waits for both full frames, 131,072 records, before aborting. With nothing left in
        // transit, both abort kinds must give the same result.
        ASSERT_TRUE(velk::testing::WaitFor([&] {
            std::lock_guard lock(endless.mutex);
            return endless.itot_event.size() == 2 * 65536u;
        }));
        // Two frames have ended by now, and neither ended the readout.
        EXPECT_TRUE(acq.IsRunning());
        EXPECT_EQ(acq.AbortReadout(type), std::error_code());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        EXPECT_FALSE(acq.IsRunning());
        // Kept in variables so that begin() and end() below come from the same object.
        auto f = first.fb.FrameItotEvent(0);
        auto s = second.fb.FrameItotEvent(0);
        std::vector<sg::FbItotEventRecord> truth(f.begin(), f.end());
        truth.insert(truth.end(), s.begin(), s.end());
        EXPECT_EQ(endless.itot_event, truth);

        ASSERT_FALSE(acq.ExpectFrames(1));
        // Another seed and a far lower rate than the endless frames had, so any record left over
        // from them would break the comparison.
        chip->SetStreamSettings({.seed = 21, .hit_rate = 2e5});
        Received next;
        ASSERT_EQ(Start(acq, next), std::error_code());
        ASSERT_FALSE(Shutter());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        ExpectTruth(next, 2, chip->StreamUnits().back());
    }
}

TEST_F(Tpx3FrameAcq, AwaitHonoursItsTimeOutWhenNoFrameEnds) {
    IAcquisition& acq = Module(0);
    ASSERT_FALSE(SetMode(0));
    ASSERT_FALSE(acq.ExpectFrames(1));
    Received received;
    LogCapture log;
    // No shutter follows, so no frame can end the readout and only the time-out is left.
    ASSERT_EQ(Start(acq, received), std::error_code());
    EXPECT_EQ(acq.AwaitReadoutEnd(std::chrono::duration<double>(0.2)), std::make_error_code(std::errc::timed_out));
    EXPECT_TRUE(log.Has(velk::log::kError, "Tpx3_fbtoatot timed-out after 0.2 seconds."));
    // The timed-out await has stopped the readout by itself: there is no AbortReadout call in this
    // test.
    EXPECT_FALSE(acq.IsRunning());
    EXPECT_FALSE(provider->IsStarted());
    EXPECT_TRUE(ThreadCountReaches("Tpx3Consumer", 0));
}

// A slow host: the await times out while the data callback still holds the frame's first
// transfer. The second, already on the host, is handed over all the same before the await returns
// ETIMEDOUT: the whole frame arrives and nothing is dropped.
TEST_F(Tpx3FrameAcq, ATimedOutAwaitStillDeliversWhatTheHostReceived) {
    for (const std::uint8_t opmode : kOpModes) {
        SCOPED_TRACE(int{opmode});
        IAcquisition& acq = Module(opmode);
        chip->SetStreamSettings(kFullMatrix);
        ASSERT_FALSE(SetMode(opmode));
        ASSERT_FALSE(acq.ExpectFrames(1));
        Received received;
        LogCapture log;
        // Only the first callback swaps out true, so only the first transfer is held back; the
        // second passes straight through.
        std::atomic<bool> first{true};
        const IAcquisition::DataCallback take = received.Callback();
        ASSERT_EQ(acq.StartReadout({}, Flags::Processed, {},
                                   [&](IAcquisition& a) {
                                       take(a);
                                       if (first.exchange(false)) {
                                           // The callback is released by the await's own log
                                           // message. The await therefore has to log before it
                                           // waits for the data still to be delivered, or the two
                                           // would wait for each other.
                                           EXPECT_TRUE(velk::testing::WaitFor([&] {
                                               return log.CountAny("timed-out") > 0;
                                           }));
                                       }
                                   }),
                  std::error_code());
        constexpr std::size_t kLent = 4;  // the provider's transfers in flight
        ASSERT_TRUE(velk::testing::WaitFor([&] { return plugged->PendingTransfers(0x81) == kLent; }));
        // The counter runs on across both passes, so this frame's bytes are measured from here.
        const std::uint64_t sent = chip->StreamBytesSent();
        ASSERT_FALSE(Shutter());
        const std::uint64_t bytes = (65536u + 300u) * 6;
        // The whole frame is on the host: sent, and each of its transfers given back to the device.
        ASSERT_TRUE(velk::testing::WaitFor([&] {
            // Neither condition is enough alone: four transfers were pending before the shutter
            // too, and sent bytes do not show that the host has taken them and lent the transfers
            // again.
            return chip->StreamBytesSent() == sent + bytes && plugged->PendingTransfers(0x81) == kLent;
        }));
        EXPECT_EQ(acq.AwaitReadoutEnd(std::chrono::duration<double>(0.1)), std::make_error_code(std::errc::timed_out));
        EXPECT_TRUE(log.Has(velk::log::kError, std::string(acq.Name()) + " timed-out after 0.1 seconds."));
        ExpectTruth(received, opmode, chip->StreamUnits().back());
        // The same counts as for a frame that ended in time.
        EXPECT_EQ(acq.Counts(), (AcquisitionCounts{bytes, bytes, 0, 65536, 65536, 0, 2, 2, 0}));
        EXPECT_FALSE(acq.IsRunning());
        EXPECT_FALSE(provider->IsStarted());
    }
}

TEST_F(Tpx3FrameAcq, StopFromInsideTheCallbackNeitherDeadlocksNorCrashes) {
    IAcquisition& acq = Module(0);
    chip->SetStreamSettings(kFullMatrix);
    ASSERT_FALSE(SetMode(0));
    // Endless, so that the abort inside the callback is what ends the readout.
    ASSERT_FALSE(acq.ExpectFrames(-1));
    std::vector<std::error_code> results;
    ASSERT_EQ(acq.StartReadout({}, Flags::Processed, {},
                               [&](IAcquisition& a) {
                                   // The frame's rest has reached the host when the stop comes.
                                   EXPECT_TRUE(velk::testing::WaitFor([&] {
                                       // Without this wait the abort could come before the second
                                       // transfer exists, and there would be no leftover data for
                                       // the restart to discard. The total needs no baseline, as
                                       // this is the test's first shutter.
                                       return chip->StreamBytesSent() == (65536u + 300u) * 6;
                                   }));
                                   results.push_back(a.AbortReadout(AbortType::Immediate));
                                   // Waiting for the end from inside the callback would wait for
                                   // the callback itself, so the call is refused with an error
                                   // instead of blocking.
                                   results.push_back(a.AwaitReadoutEnd(kLong));
                               }),
              std::error_code());
    ASSERT_FALSE(Shutter());
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    // Exactly two results also prove that the callback ran once: the second transfer, though
    // already on the host, was not handed over after the immediate abort.
    EXPECT_EQ(results, (std::vector<std::error_code>{std::error_code(),
                                                     std::make_error_code(std::errc::resource_deadlock_would_occur)}));
    // The first transfer ended inside a packet whose rest was never read: its head is dropped.
    const AcquisitionCounts counts = acq.Counts();
    EXPECT_EQ(counts.bytes_received, kFrameTransferSize);
    EXPECT_EQ(counts.bytes_dropped, kFrameTransferSize % 6);
    // Delivered and dropped bytes add up to those received, and what is delivered is a whole
    // number of 6-byte packets.
    EXPECT_EQ(counts.bytes_delivered, kFrameTransferSize - kFrameTransferSize % 6);
    EXPECT_EQ(counts.units_delivered, 1u);

    // The aborted frame ended inside a split packet and left its rest queued: none of it appears
    // in the next readout.
    ASSERT_FALSE(acq.ExpectFrames(1));
    chip->SetStreamSettings({.seed = 5, .hit_rate = 2e5, .frame_control_packets = 2});
    Received next;
    ASSERT_EQ(Start(acq, next), std::error_code());
    ASSERT_FALSE(Shutter());
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    ExpectTruth(next, 0, chip->StreamUnits().back());
}

TEST_F(Tpx3FrameAcq, UnplugEndsTheReadoutWithAnErrorAndJoinsEveryThread) {
    IAcquisition& acq = Module(0);
    ASSERT_FALSE(SetMode(0));
    ASSERT_FALSE(acq.ExpectFrames(-1));
    Received received;
    ASSERT_EQ(Start(acq, received), std::error_code());
    plugged->Unplug();
    // Accepts any error, so the test does not pin which code an unplug gives. Nothing else could
    // end this endless readout.
    EXPECT_NE(acq.AwaitReadoutEnd(kLong), std::error_code());
    EXPECT_FALSE(acq.IsRunning());
    // Checked while the module still exists: the thread has to go with the readout, not with the
    // module's destruction.
    EXPECT_TRUE(ThreadCountReaches("Tpx3Consumer", 0));
}

// Corrupted data (a packet type the frame-based modes never carry) ends the readout with an error
// instead of ending the process.
TEST_F(Tpx3FrameAcq, AnUnsupportedPacketEndsTheReadoutWithAnError) {
    // Takes the chip's place on the stream endpoint so that the test chooses each byte; hence no
    // mode is set and no shutter opened.
    auto source = std::make_shared<velk::emu::QueueSource>();
    board->SetInSource(0x81, source);
    IAcquisition& acq = Module(0);
    ASSERT_FALSE(acq.ExpectFrames(1));
    Received received;
    LogCapture log;
    ASSERT_EQ(Start(acq, received), std::error_code());
    // A pixel packet (type 11), then one of type 01; 48-bit little-endian words.
    source->Push({0x01, 0x02, 0x03, 0x04, 0x05, 0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x40});
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::make_error_code(std::errc::bad_message));
    EXPECT_TRUE(log.Has(velk::log::kError, "cannot convert the data"));
    // The valid pixel packet ahead of the bad one is not delivered either: the transfer is refused
    // as a whole.
    EXPECT_TRUE(received.unit_records.empty());
    EXPECT_FALSE(acq.IsRunning());
    EXPECT_FALSE(provider->IsStarted());
}

TEST_F(Tpx3FrameAcq, RefusedAndFailedStartsLeaveTheModuleIdle) {
    IAcquisition& acq = Module(0);
    LogCapture log;
    // A readout without a data callback is refused.
    EXPECT_EQ(acq.StartReadout({}, Flags::Processed, {}, nullptr), std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(acq.IsRunning());
    // The provider is busy: the start fails and leaves it as it was.
    ASSERT_EQ(provider->Start(kFrameTransferSize), std::error_code());
    Received received;
    // Fails because the test itself holds the provider, not because of the module's own state.
    EXPECT_EQ(Start(acq, received), std::make_error_code(std::errc::device_or_resource_busy));
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot start provider, aborting acquisition"));
    EXPECT_FALSE(acq.IsRunning());
    // Gives back the test's own start; otherwise the next Start would be refused as busy again.
    ASSERT_EQ(provider->Stop(nullptr), std::error_code());
    // A running readout refuses a second start.
    ASSERT_EQ(Start(acq, received), std::error_code());
    // The refusal must not disturb the readout already running, which the abort below still ends
    // normally.
    EXPECT_EQ(Start(acq, received), std::make_error_code(std::errc::operation_in_progress));
    EXPECT_EQ(acq.AbortReadout(AbortType::Immediate), std::error_code());
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    EXPECT_FALSE(acq.IsRunning());

    EXPECT_EQ(acq.SetPixelDepth(PixelDepth::Bit48Depth), std::error_code());
    EXPECT_EQ(acq.SetPixelDepth(PixelDepth::Bit14Depth), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to set pixel depth"));
    EXPECT_EQ(std::string(acq.Name()), "Tpx3_fbtoatot");
    // Builds the other kind of module, so acq stays valid.
    EXPECT_EQ(Module(2).SupportedModes(),
              std::set<velk::sdk::ITimepixChip::OpMode>{velk::sdk::ITimepixChip::OpMode(9)});
}

}  // namespace
