// Perpetual IN transfers against the emulated board: streaming, ends, failures and lifetimes.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <future>

#include "emu_support.hpp"
#include "velk/testing/wait.hpp"

namespace {

using namespace usbtest;
namespace emu = velk::emu;
using velk::log::kDebug;
using velk::log::kError;
using velk::log::kWarning;
using velk::usb::error::TransferErrCode;

constexpr std::uint32_t kKiB = 1024;
// The unit is seconds: 10.0 appears as 10000ms in the log line that the first test expects.
const dev::Timeout kTimeout(10.0);

// Turns a refused start into an exception, so a test stops there instead of using a missing
// handle. The state is moved out because the handle controls the stream: dropping it aborts the
// transfer.
dev::AsyncState Started(std::variant<std::error_code, dev::AsyncState>&& started) {
    if (auto* ec = std::get_if<std::error_code>(&started)) throw std::system_error(*ec, "TransferInAsync");
    return std::move(std::get<dev::AsyncState>(started));
}

// Bounds the wait, so a stream that never ends fails the test instead of blocking it. The future
// is consumed, so callers holding a named one must move it in.
dev::UsbResult Wait(std::future<dev::UsbResult> future) {
    if (future.wait_for(velk::testing::kWaitBound) != std::future_status::ready)
        throw std::runtime_error("perpetual transfer did not end");
    return future.get();
}

class UsbPerpetualTest : public UsbEmuTest {
protected:
    // The board is plugged before any test calls OpenFirst, because enumeration finds just what is
    // on the bus at that moment.
    void SetUp() override {
        UsbEmuTest::SetUp();
        board_ = PlugBoard();
    }
    // Counts over the board's journal, so the figure adds up all cancellations on that endpoint,
    // not those of one stream.
    std::size_t Cancelled(std::uint8_t endpoint) {
        return board_->GetJournal().Count([endpoint](const emu::JournalEntry& e) {
            return e.endpoint == endpoint && e.cancelled;
        });
    }
    std::shared_ptr<emu::Device> board_;
};

TEST_F(UsbPerpetualTest, ProducerWithoutBuffersEndsTheStreamWithSuccess) {
    auto source = std::make_shared<emu::QueueSource>();
    board_->GetModel()->SetInSource(0x81, source);
    source->Push(std::vector<std::uint8_t>(512, 1));
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    // With a limit of 1 the sole transfer gets the only buffer. Once its 512 bytes are delivered,
    // the request for a replacement returns an empty buffer, which ends the stream as a success
    // rather than an error.
    auto producer = std::make_shared<LedgerProducer>(512, 1);
    LogCapture log;
    dev::AsyncState state = Started(ep.TransferInAsync(1, 512, producer, kTimeout));
    const dev::UsbResult result = Wait(state.Future());
    EXPECT_EQ(result.error, std::error_code());
    EXPECT_EQ(result.bytes, 512u);
    EXPECT_EQ(result.id, state.Id());
    EXPECT_EQ(producer->Ready(), 1u);
    EXPECT_TRUE(producer->Balanced());
    EXPECT_TRUE(log.Has(kDebug, "no buffers available."));
    EXPECT_TRUE(log.Has(kDebug, "Created perpetual ingress bulk transfer n." + std::to_string(state.Id()) +
                                    " on endpoint 0x81 - queue size: 1, transfer size: 512 bytes, timeout per "
                                    "transfer: 10000ms."));
    EXPECT_TRUE(log.Has(kDebug, "Perpetual transfer n." + std::to_string(state.Id()) + " - "));
    EXPECT_TRUE(log.Has(kDebug, ", received: 512 bytes."));
    // The endpoint is idle as soon as the result is there.
    dev::AsyncState next = Started(ep.TransferInAsync(1, 512, std::make_shared<LedgerProducer>(512), dev::Timeout(0)));
    // This stream has no data queued, so the abort is what ends it, and an abort on request also
    // counts as success.
    EXPECT_EQ(next.AbortTransfer(), std::error_code());
    EXPECT_EQ(Wait(next.Future()).error, std::error_code());
}

TEST_F(UsbPerpetualTest, SixteenInFlightStreamInOrderUntilAborted) {
    auto source = std::make_shared<emu::PatternSource>(0);  // nothing until extended
    board_->GetModel()->SetInSource(0x81, source);
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(64 * kKiB, 0, true);
    dev::AsyncState state = Started(ep.TransferInAsync(16, 64 * kKiB, producer, kTimeout));
    // The source is still empty, so no transfer can complete and be re-armed. That makes the count
    // of exactly 16 allocations below reliable.
    ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 16; }));
    EXPECT_EQ(producer->Allocated(), 16u);

    // This releases 4 MiB, which is 64 buffers of 64 KiB. Waiting for 64 deliveries therefore
    // means the full amount has arrived before the abort is sent.
    source->Extend(4 * 1024 * kKiB);
    ASSERT_TRUE(producer->WaitReady(64));
    EXPECT_EQ(state.AbortTransfer(), std::error_code());
    const dev::UsbResult result = Wait(state.Future());
    EXPECT_EQ(result.error, std::error_code());
    // The result must count the same bytes as the producer, so nothing that completes around the
    // abort may be dropped from either total.
    EXPECT_EQ(result.bytes, producer->ReadyBytes());
    EXPECT_GE(result.bytes, 64u * 64 * kKiB);
    EXPECT_TRUE(producer->Balanced());
    // Completed buffers arrive in stream order and each was re-armed with a fresh one.
    const std::vector<std::uint8_t> data = producer->Data();
    EXPECT_TRUE(emu::PatternSource::Verify(data, 0));
    // Each completed buffer was replaced by a fresh one until the abort.
    EXPECT_LE(producer->Allocated(), producer->Ready() + 16);
}

// With an empty source, all sixteen transfers are still pending at the abort. Each must show up as
// cancelled on the board and come back through DiscardBuffer, with no BufferReady call for a
// cancelled transfer that carried no data.
TEST_F(UsbPerpetualTest, AbortWithSixteenInFlightCancelsEveryTransfer) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>(0));
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(16 * kKiB);
    dev::AsyncState state = Started(ep.TransferInAsync(16, 16 * kKiB, producer, kTimeout));
    ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 16; }));
    // Capture begins after the start, so the lines checked below belong to the abort and the
    // wind-down.
    LogCapture log;
    EXPECT_EQ(state.AbortTransfer(), std::error_code());
    const dev::UsbResult result = Wait(state.Future());
    EXPECT_EQ(result.error, std::error_code());
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_EQ(producer->Ready(), 0u);
    EXPECT_EQ(producer->Discarded(), 16u);
    EXPECT_TRUE(producer->Balanced());
    EXPECT_EQ(Cancelled(0x81), 16u);
    EXPECT_TRUE(log.Has(kDebug, "async state requested abort."));
    EXPECT_EQ(log.CountAny("Expected perpetual transfer"), 0u);
}

TEST_F(UsbPerpetualTest, CompletionStatusesDecideWhetherTheStreamGoesOn) {
    struct Case {
        const char* name;
        std::function<void(emu::Device&, emu::QueueSource&)> arrange;
        std::error_code want;
        std::size_t limit;  // buffers the producer gives (0: no limit)
        std::size_t ready;  // BufferReady calls
        const char* line;
        int verbosity;
    };
    const std::vector<std::uint8_t> chunk(4 * kKiB, 7);
    // The two failing cases set no limit, so running out of buffers cannot be what ends them. The
    // other two lend six buffers and expect six deliveries, which proves that the faulty
    // transfer's buffer was delivered too and that the stream then ended normally.
    const Case cases[] = {
        {"stall after four",
         [&](emu::Device&, emu::QueueSource& s) {
             for (int i = 0; i < 4; ++i)
                 s.Push(chunk);
             s.PushReply(emu::Reply::Stall());
         },
         TransferError(TransferErrCode::Stall), 0, 4, "stalled.", kError},
        {"error after two",
         [&](emu::Device&, emu::QueueSource& s) {
             for (int i = 0; i < 2; ++i)
                 s.Push(chunk);
             s.PushReply(emu::Reply::Error(-EPROTO));
         },
         TransferError(TransferErrCode::Error), 0, 2, "failed.", kError},
        {"overflow goes on",
         [&](emu::Device&, emu::QueueSource& s) {
             // One chunk, the overflow and four more chunks make six replies, matching the limit.
             // If the overflow ended the stream, only two or fewer deliveries would be seen.
             s.Push(chunk);
             s.PushReply(emu::Reply::Error(-EOVERFLOW));
             for (int i = 0; i < 4; ++i)
                 s.Push(chunk);
         },
         std::error_code(), 6, 6, "device sent more data than requested to libusb transfer", kError},
        {"time-out with 100 bytes goes on",
         [&](emu::Device& dev, emu::QueueSource& s) {
             // The fault fires once, so a single transfer times out with partial data and the
             // following ones run normally.
             dev.AddFault(emu::Fault::Timeout(100).OnEndpoint(0x81).Once());
             for (int i = 0; i < 5; ++i)
                 s.Push(chunk);
         },
         std::error_code(), 6, 6, "timed-out with 100 bytes.", kWarning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<emu::QueueSource>();
        // The board outlives each round, so leftover faults are cleared and a new source is
        // installed before the case adds its own. Arranging this before the start means the first
        // transfer already meets the scripted replies.
        board_->ClearFaults();
        board_->GetModel()->SetInSource(0x81, source);
        c.arrange(*board_, *source);
        dev::UsbDevice& d = OpenFirst();
        auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
        // Queue 1 keeps the order of events plain.
        auto producer = std::make_shared<LedgerProducer>(4 * kKiB, c.limit);
        LogCapture log;
        dev::AsyncState state = Started(ep.TransferInAsync(1, 4 * kKiB, producer, dev::Timeout(0.1)));
        const dev::UsbResult result = Wait(state.Future());
        EXPECT_EQ(result.error, c.want) << result.error.message();
        EXPECT_EQ(producer->Ready(), c.ready);
        // Holds for the failing cases as well: bytes delivered before the stall or error stay in
        // the result next to the error code.
        EXPECT_EQ(result.bytes, producer->ReadyBytes());
        EXPECT_TRUE(producer->Balanced());
        EXPECT_TRUE(log.Has(c.verbosity, c.line));
        // Ends the use of the device and endpoint references taken in this round; the next
        // OpenFirst builds a new context and device list.
        ReleaseSdk();
        if (board_->IsHalted(0x81)) {
            // The stall halted the endpoint; the next case starts from a clean endpoint.
            dev::UsbDevice& again = OpenFirst();
            EXPECT_EQ(Endpoint<dev::BulkEndpoint>(again, 0x81).Reset(), std::error_code());
            ReleaseSdk();
        }
    }
}

TEST_F(UsbPerpetualTest, StallOfOneTransferCancelsTheOthers) {
    auto source = std::make_shared<emu::QueueSource>();
    board_->GetModel()->SetInSource(0x81, source);
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(4 * kKiB);
    dev::AsyncState state = Started(ep.TransferInAsync(16, 4 * kKiB, producer, kTimeout));
    ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 16; }));
    // The four chunks complete four transfers, and each is re-armed behind the others. Sixteen are
    // thus in flight when the stall takes one, which leaves at least fifteen to cancel, while the
    // result keeps the 4 x 4 KiB = 16 KiB already delivered.
    for (int i = 0; i < 4; ++i)
        source->Push(std::vector<std::uint8_t>(4 * kKiB, 1));
    source->PushReply(emu::Reply::Stall());
    const dev::UsbResult result = Wait(state.Future());
    EXPECT_EQ(result.error, TransferError(TransferErrCode::Stall));
    EXPECT_EQ(result.error, std::errc::io_error);
    EXPECT_EQ(producer->Ready(), 4u);
    EXPECT_EQ(result.bytes, 16u * kKiB);
    EXPECT_TRUE(producer->Balanced());
    EXPECT_GE(Cancelled(0x81), 15u);
}

TEST_F(UsbPerpetualTest, UnplugEndsTheStreamWithoutHangOrLeak) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>());
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(64 * kKiB);
    dev::AsyncState state = Started(ep.TransferInAsync(16, 64 * kKiB, producer, kTimeout));
    // Thirty-two deliveries are two full rounds of the queue of sixteen, so the unplug hits a
    // stream that is already running on re-armed transfers.
    ASSERT_TRUE(producer->WaitReady(32));
    LogCapture log;
    board_->Unplug();
    const dev::UsbResult result = Wait(state.Future());
    EXPECT_EQ(result.error, TransferError(TransferErrCode::NoDevice));
    EXPECT_EQ(result.error.message(), "device was disconnected");
    EXPECT_EQ(result.bytes, producer->ReadyBytes());
    EXPECT_TRUE(producer->Balanced());
    // Transfers of a vanished device end by themselves, so no cancel requests may reach the board.
    // The buffers must come back all the same, as the balance check above shows.
    EXPECT_EQ(Cancelled(0x81), 0u);
    EXPECT_TRUE(log.Has(kDebug, "Device was disconnected, skipping transfers cancellation."));
    EXPECT_EQ(d.Close(), std::error_code());
    ReleaseSdk();
    // The event thread takes its name from the one given in Context(). The count is polled because
    // the thread may take a moment to disappear from the process after the release.
    EXPECT_TRUE(WaitFor([] { return CountThreads("UsbEvents 1") == 0; }));
}

TEST_F(UsbPerpetualTest, StartFailuresLeaveTheEndpointIdle) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>(0));
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);

    // The fourth submission fails: the three before are cancelled and every buffer comes back.
    board_->AddFault(emu::Fault::IoctlError(ENOMEM).OnIoctl(USBDEVFS_SUBMITURB).Skip(3).Once());
    auto producer = std::make_shared<LedgerProducer>(16 * kKiB);
    LogCapture log;
    auto failed = ep.TransferInAsync(16, 16 * kKiB, producer, kTimeout);
    ASSERT_TRUE(std::holds_alternative<std::error_code>(failed));
    EXPECT_STREQ(std::get<std::error_code>(failed).category().name(), "libusb");
    // A buffer is borrowed before its transfer is submitted, so the failed fourth submission still
    // accounts for one: four lent, but only three transfers on the bus to cancel.
    EXPECT_EQ(producer->Allocated(), 4u);
    EXPECT_TRUE(producer->Balanced());
    EXPECT_EQ(Cancelled(0x81), 3u);
    EXPECT_TRUE(log.Has(kError, "Failed to submit perpetual transfer"));
    EXPECT_EQ(log.CountAny("Expected perpetual transfer"), 0u);

    // No producer: refused, nothing submitted.
    EXPECT_EQ(std::get<std::error_code>(ep.TransferInAsync(4, 16 * kKiB, nullptr, kTimeout)),
              std::make_error_code(std::errc::invalid_argument));

    // A producer that throws while the stream starts: the exception reaches the caller, the
    // transfers already submitted are cancelled and every buffer comes back.
    struct Throwing : LedgerProducer {
        using LedgerProducer::LedgerProducer;
        dev::UsbBuffer AllocateBuffer(std::uint32_t size) override {
            // Five loans succeed and the sixth request throws. Allocated() takes and releases the
            // mutex before the base method locks it again; holding it across both calls would
            // deadlock, as the mutex is not recursive.
            if (Allocated() == 5) throw std::runtime_error("out of buffers");
            return LedgerProducer::AllocateBuffer(size);
        }
    };
    auto throwing = std::make_shared<Throwing>(16 * kKiB);
    EXPECT_THROW((void)ep.TransferInAsync(16, 16 * kKiB, throwing, kTimeout), std::runtime_error);
    EXPECT_EQ(throwing->Allocated(), 5u);
    // The exception must not skip the cleanup: the five buffers already lent have to be discarded
    // before the caller sees it, since the balance is checked without waiting.
    EXPECT_TRUE(throwing->Balanced());

    // Idle again; a second stream while one runs waits for its own time-out and gets EBUSY.
    dev::AsyncState running =
        Started(ep.TransferInAsync(4, 16 * kKiB, std::make_shared<LedgerProducer>(16 * kKiB), dev::Timeout(0)));
    // The running stream has an empty source, so it keeps the endpoint until aborted. This start
    // gives up after 20 ms.
    auto busy = ep.TransferInAsync(4, 16 * kKiB, std::make_shared<LedgerProducer>(16 * kKiB), dev::Timeout(0.02));
    EXPECT_EQ(std::get<std::error_code>(busy), std::make_error_code(std::errc::device_or_resource_busy));
    std::vector<std::uint8_t> buf(512);
    // A plain synchronous read competes for the same endpoint and gets the same answer as a second
    // stream.
    EXPECT_EQ(ep.TransferIn(buf, dev::Timeout(0.02)), std::make_error_code(std::errc::device_or_resource_busy));
    EXPECT_EQ(running.AbortTransfer(), std::error_code());
    EXPECT_EQ(Wait(running.Future()).error, std::error_code());
}

TEST_F(UsbPerpetualTest, RawIoSizeRulesApplyBeforeTheEndpointIsTaken) {
    RawIoScope raw(1, 0, 64 * kKiB);
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(kKiB);
    // 1000 bytes are not a whole number of bulk packets, whether those are 64, 512 or 1024 bytes
    // long.
    EXPECT_EQ(std::get<std::error_code>(ep.TransferInAsync(4, 1000, producer, kTimeout)),
              std::make_error_code(std::errc::invalid_argument));
    // 128 KiB does divide into packets but is twice the configured maximum, so this checks the
    // upper bound separately.
    EXPECT_EQ(std::get<std::error_code>(ep.TransferInAsync(4, 128 * kKiB, producer, kTimeout)),
              std::make_error_code(std::errc::invalid_argument));
    // Both refusals come before the producer is asked for a buffer and before the board sees a
    // transfer.
    EXPECT_EQ(producer->Allocated(), 0u);
    EXPECT_TRUE(board_->GetJournal().Transfers(0x81).empty());
    // At the limit it streams.
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>());
    auto ok = std::make_shared<LedgerProducer>(64 * kKiB, 8);
    dev::AsyncState state = Started(ep.TransferInAsync(4, 64 * kKiB, ok, kTimeout));
    // Eight buffers of 64 KiB are lent in all, so the stream stops by itself after 524288 bytes.
    EXPECT_EQ(Wait(state.Future()).bytes, 8u * 64 * kKiB);
}

TEST_F(UsbPerpetualTest, InterruptStreamDeliversFrames) {
    auto frames = std::make_shared<emu::QueueSource>();
    board_->GetModel()->SetInSource(0x82, frames);
    for (std::uint8_t i = 1; i <= 3; ++i)
        frames->Push(std::vector<std::uint8_t>(10, i));
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::InterruptEndpoint>(d, 0x82);
    // Each buffer holds one maximum packet. A 10-byte frame is shorter than that and ends its
    // transfer, so three frames give three deliveries instead of being merged into one buffer.
    auto producer = std::make_shared<LedgerProducer>(ep.GetMaxPktSize(), 0, true);
    LogCapture log;
    dev::AsyncState state = Started(ep.TransferInAsync(1, ep.GetMaxPktSize(), producer, dev::Timeout(0)));
    ASSERT_TRUE(producer->WaitReady(3));
    EXPECT_EQ(state.AbortTransfer(), std::error_code());
    const dev::UsbResult result = Wait(state.Future());
    EXPECT_EQ(result.error, std::error_code());
    EXPECT_EQ(result.bytes, 30u);
    EXPECT_EQ(producer->ReadySizes(), (std::vector<std::uint32_t>{10, 10, 10}));
    // Frames lie end to end in the collected data, so offset 25 falls in the third one (20 to 29),
    // which is filled with 3.
    EXPECT_EQ(producer->Data()[25], 3);
    EXPECT_TRUE(producer->Balanced());
    EXPECT_TRUE(log.Has(kDebug, "Created perpetual ingress interrupt transfer"));
}

TEST_F(UsbPerpetualTest, ResultAwaitThreadWaitsForTheEnd) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>(0));
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    dev::AsyncState state =
        Started(ep.TransferInAsync(2, 16 * kKiB, std::make_shared<LedgerProducer>(16 * kKiB), kTimeout));
    std::future<dev::UsbResult> future = state.Future();
    // Asking for the future is what brings up the waiting thread; the empty source keeps the
    // stream, and so that thread, alive until the abort.
    EXPECT_TRUE(WaitFor([] { return CountThreads("ResultAwait") == 1; }));
    // A zero wait only polls: the future must still be pending while the transfers are.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(state.AbortTransfer(), std::error_code());
    EXPECT_EQ(Wait(std::move(future)).error, std::error_code());
    // Asking again gives the same result instead of a second waiter.
    EXPECT_EQ(Wait(state.Future()).id, state.Id());
}

TEST_F(UsbPerpetualTest, DroppedHandleAbortsAndFreesTheEndpoint) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>(0));
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(16 * kKiB);
    {
        dev::AsyncState state = Started(ep.TransferInAsync(16, 16 * kKiB, producer, kTimeout));
        // Moving the handle must not stop the stream. The moved-from handle has no future and
        // refuses an abort, while all sixteen transfers stay pending under the new owner.
        dev::AsyncState moved = std::move(state);
        EXPECT_FALSE(state.Future().valid());
        EXPECT_EQ(state.AbortTransfer(), std::make_error_code(std::errc::invalid_argument));
        ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 16; }));
    }  // never asked for its future
    // Nothing waits here, so leaving the scope must itself block until the cancelled transfers
    // have finished and returned their buffers.
    EXPECT_TRUE(producer->Balanced());
    EXPECT_EQ(board_->PendingTransfers(0x81), 0u);
    // The earlier stream must have given up the endpoint, or this start would be refused as busy.
    dev::AsyncState next =
        Started(ep.TransferInAsync(1, 16 * kKiB, std::make_shared<LedgerProducer>(16 * kKiB), dev::Timeout(0)));
    (void)next.AbortTransfer();
    (void)Wait(next.Future());
}

TEST_F(UsbPerpetualTest, ClosingWithAStreamRunningDoesNotWaitForEver) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>());
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(64 * kKiB);
    dev::AsyncState state = Started(ep.TransferInAsync(16, 64 * kKiB, producer, kTimeout));
    ASSERT_TRUE(producer->WaitReady(8));
    // The owner still holds the handle and never asked for the future.
    EXPECT_EQ(d.Close(), std::error_code());
    // Checked directly after Close returns, so Close has to wind the stream down before it comes
    // back, not merely request it.
    EXPECT_TRUE(producer->Balanced());
    const dev::UsbResult result = Wait(state.Future());
    EXPECT_EQ(result.error, std::error_code());
    EXPECT_EQ(result.bytes, producer->ReadyBytes());
    // Aborting a stream that has already ended is no error, unlike aborting through a moved-from
    // handle.
    EXPECT_EQ(state.AbortTransfer(), std::error_code());
}

TEST_F(UsbPerpetualTest, ClosingWhileTheFutureIsAwaited) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>());
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(64 * kKiB);
    dev::AsyncState state = Started(ep.TransferInAsync(16, 64 * kKiB, producer, kTimeout));
    // Taking the future before Close means a waiter is already there during the shutdown. The
    // close and the waiter must both finish, with neither blocking the other.
    std::future<dev::UsbResult> future = state.Future();
    ASSERT_TRUE(producer->WaitReady(8));
    EXPECT_EQ(d.Close(), std::error_code());
    EXPECT_EQ(Wait(std::move(future)).error, std::error_code());
    EXPECT_TRUE(producer->Balanced());
}

TEST_F(UsbPerpetualTest, ProducerExceptionEndsTheStream) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>());
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto producer = std::make_shared<LedgerProducer>(16 * kKiB);
    // Atomic because the callback runs on the completion thread, not on the test's own.
    std::atomic<int> seen{0};
    producer->OnReady([&](const dev::UsbBuffer&) {
        // The fifth delivery throws after the ledger has recorded it, so that buffer is still on
        // loan and the stream must discard it along with those in flight.
        if (++seen == 5) throw std::runtime_error("consumer gone");
    });
    LogCapture log;
    dev::AsyncState state = Started(ep.TransferInAsync(4, 16 * kKiB, producer, kTimeout));
    const dev::UsbResult result = Wait(state.Future());
    // Compared with the generic condition, so the check does not depend on which category the code
    // comes from.
    EXPECT_EQ(result.error, std::errc::io_error);
    EXPECT_TRUE(log.Has(kError, "data producer failed: consumer gone."));
    EXPECT_TRUE(producer->Balanced());
}

TEST_F(UsbPerpetualTest, ManyShortStreams) {
    board_->GetModel()->SetInSource(0x81, std::make_shared<emu::PatternSource>());
    dev::UsbDevice& d = OpenFirst();
    auto& ep = Endpoint<dev::BulkEndpoint>(d, 0x81);
    // The three remainders mix the ways a stream can end. Round 0 has a six-buffer limit and is
    // aborted twice, round 9 has the limit and is dropped without an abort, and round 19 has
    // neither limit nor abort, so only dropping the handle stops it. Each round reuses the
    // endpoint, so an unfinished one would make the next start fail.
    for (int i = 0; i < 40; ++i) {
        auto producer = std::make_shared<LedgerProducer>(4 * kKiB, i % 3 == 0 ? 6 : 0);
        dev::AsyncState state = Started(ep.TransferInAsync(4, 4 * kKiB, producer, kTimeout));
        if (i % 2 == 0) (void)state.AbortTransfer();
        if (i % 5 != 4) {
            (void)state.AbortTransfer();
            const dev::UsbResult r = Wait(state.Future());
            // An abort and a producer that runs dry both count as success, so the outcome is the
            // same whichever comes first.
            EXPECT_EQ(r.error, std::error_code()) << i;
        }
        // else: dropped without its future
    }
}

}  // namespace
