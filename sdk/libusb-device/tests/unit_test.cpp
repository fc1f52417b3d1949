// Tests of the transport that need no device: time-outs, libusb log lines, the completion handler,
// endpoint guards and the one-transfer-at-a-time rule.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "log_line.hpp"
#include "support.hpp"
#include "transfer.hpp"
#include "transfer_endless.hpp"
#include "transfer_handler.hpp"
#include "velk/usb/device.hpp"

namespace {

using namespace velk::usb::device;
using usbtest::LogCapture;

// Endpoint objects only keep the handle; these tests never reach libusb with it.
libusb_device_handle* FakeHandle() {
    // The address of a static gives a non-null handle that stays valid as a pointer for the whole
    // run; it must not be dereferenced as a libusb handle.
    static int dummy;
    return reinterpret_cast<libusb_device_handle*>(&dummy);
}

// Bit 7 of the address gives the direction, and max_packet is the unit that IN buffer sizes are
// checked against.
libusb_endpoint_descriptor Descriptor(std::uint8_t address, std::uint8_t type, std::uint16_t max_packet) {
    libusb_endpoint_descriptor d{};
    d.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    d.bDescriptorType = LIBUSB_DT_ENDPOINT;
    d.bEndpointAddress = address;
    d.bmAttributes = type;
    d.wMaxPacketSize = max_packet;
    return d;
}

TEST(TimeoutToMs, WholeMillisecondsClampedToLibusbRange) {
    struct Case {
        double seconds;
        std::uint32_t want;
    };
    // Fractions of a millisecond are cut off, not rounded: 1.9999 s is 1999.9 ms and gives 1999.
    // 4294967.295 s is 4294967295 ms, the top of 32 bits, and passes unchanged; 1e7 s is
    // 10000000000 ms and is clamped to that top, as is infinity.
    const Case cases[] = {
        {0.0, 0u},
        {0.0015, 1u},
        {0.0004, 1u},  // below 1 ms must not mean "no time-out"
        {10.0, 10000u},
        {1.9999, 1999u},
        {4294967.295, 4294967295u},
        {1e7, 0xFFFFFFFFu},
        {std::numeric_limits<double>::infinity(), 0xFFFFFFFFu},
    };
    for (const Case c : cases)
        EXPECT_EQ(TimeoutToMs(Timeout(c.seconds)), c.want) << c.seconds;

    // Created after the loop, so the warning checked below comes from this one call and not from
    // the clamped cases above.
    LogCapture log;
    EXPECT_EQ(TimeoutToMs(Timeout(1e7)), 0xFFFFFFFFu);
    EXPECT_TRUE(
        log.Has(velk::log::kWarning,
                "Timeout 10000000000 is larger then maximum libusb timeout value, truncating to 4294967295ms."));
}

TEST(LibusbLog, LinesLoseTheirPrefixAndLineFeed) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Text is cut where a "libusb: " prefix is followed by a bracket; the result starts at that
    // bracket, so bracketed fields in front of the prefix go too. A bracket that only precedes the
    // prefix, as in "[early] libusb: debug late", does not count. A trailing line feed is dropped
    // in either case.
    const Case cases[] = {
        {"libusb: warning [op_open] device busy\n", "[op_open] device busy"},
        {"[ 0.001234] [00001a2b] libusb: error [submit_bulk_transfer] submiturb failed\n",
         "[submit_bulk_transfer] submiturb failed"},
        {"no prefix [here]\n", "no prefix [here]"},
        {"libusb without bracket\n", "libusb without bracket"},
        {"[early] libusb: debug late\n", "[early] libusb: debug late"},
        {"", ""},
        {"libusb: info [f] no line feed", "[f] no line feed"},
    };
    for (const Case c : cases)
        EXPECT_EQ(impl::CleanLibusbLine(c.in), c.want) << c.in;

    EXPECT_EQ(impl::LibusbLevelToVerbosity(LIBUSB_LOG_LEVEL_ERROR), velk::log::kError);
    EXPECT_EQ(impl::LibusbLevelToVerbosity(LIBUSB_LOG_LEVEL_WARNING), velk::log::kWarning);
    EXPECT_EQ(impl::LibusbLevelToVerbosity(LIBUSB_LOG_LEVEL_INFO), velk::log::kInfo);
    EXPECT_EQ(impl::LibusbLevelToVerbosity(LIBUSB_LOG_LEVEL_DEBUG), velk::log::kDebug);
    // NONE and the unknown level 17 share -9, a value that no Verbosity constant has.
    EXPECT_EQ(impl::LibusbLevelToVerbosity(LIBUSB_LOG_LEVEL_NONE), -9);
    EXPECT_EQ(impl::LibusbLevelToVerbosity(17), -9);
}

// ---- completion handler ----

struct HandlerRecord {
    // Guards calls, which is filled on the handler's thread. The promise is fulfilled by the final
    // completion, so that the test can wait until the queue is worked off.
    std::mutex mutex;
    std::vector<std::pair<libusb_transfer*, std::string>> calls;
    std::promise<void> last;
};
// Completions are plain functions that receive just the transfer, so the record reaches them
// through this global. It must be set before the first Enqueue.
HandlerRecord* g_record = nullptr;

// Stores the transfer with the name of the thread that runs the completion, which is how the test
// learns where it ran. Linux limits thread names to 16 bytes with the terminator; "Endpoint 0x81"
// needs 14.
void Note(libusb_transfer* t) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(g_record->mutex);
    g_record->calls.emplace_back(t, name);
}
void Throws(libusb_transfer* t) {
    // Recorded before the throw, so the call counts even though it fails.
    Note(t);
    throw std::runtime_error("producer gone");
}
void ThrowsOther(libusb_transfer* t) {
    Note(t);
    // An int is not a std::exception, so this takes the path for unknown exceptions and gives the
    // other log line.
    throw 42;
}
void Last(libusb_transfer* t) {
    Note(t);
    // Signals after noting: when the test wakes, the fourth call is already in the record. A
    // promise can be fulfilled once, so Last must be queued once per record.
    g_record->last.set_value();
}

// Two of the four completions throw. The handler's thread has to survive both and go on in order,
// or Last would not run and the wait below would not end.
TEST(TransferHandler, RunsCompletionsInOrderOnTheEndpointThread) {
    HandlerRecord record;
    g_record = &record;
    // Outlives the handler, so the "stopped" line from its shutdown is captured as well.
    LogCapture log;
    libusb_transfer t[4]{};
    {
        impl::TransferHandler handler(0x81, 64);
        EXPECT_EQ(usbtest::CountThreads("Endpoint 0x81"), 1u);
        handler.Enqueue(&t[0], &Note);
        handler.Enqueue(&t[1], &Throws);
        handler.Enqueue(&t[2], &ThrowsOther);
        handler.Enqueue(&t[3], &Last);
        record.last.get_future().wait();
    }
    EXPECT_TRUE(usbtest::ThreadCountReaches("Endpoint 0x81", 0));
    // Read without the mutex: the handler's thread has ended, so nothing writes to the record any
    // more.
    ASSERT_EQ(record.calls.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(record.calls[i].first, &t[i]);
        EXPECT_EQ(record.calls[i].second, "Endpoint 0x81");
    }
    EXPECT_EQ(log.Count(velk::log::kError, "failed with and exception: producer gone."), 1u);
    EXPECT_EQ(log.Count(velk::log::kError, "failed with an unknown exception."), 1u);
    EXPECT_EQ(log.CountAny("BUG: Callback queue"), 0u);
    EXPECT_EQ(log.Count(velk::log::kDebug, "Transfer handler started."), 1u);
    EXPECT_EQ(log.Count(velk::log::kDebug, "Transfer handler stopped."), 1u);
    // record lives in this stack frame, so the pointer must not outlast the test.
    g_record = nullptr;
}

// ---- endpoint guards, before any libusb call ----

TEST(EndpointGuards, WrongDirectionAndBadSizesAreRefusedBeforeTheEndpointIsTaken) {
    usbtest::RawIoScope raw(1, 0, 4096);  // raw I/O with a 4096-byte limit
    // An empty pointer will do, as the calls below are refused before a producer is needed.
    auto producer = std::shared_ptr<IUsbDataProducer>();
    BulkEndpoint bulk_in(Descriptor(0x81, LIBUSB_TRANSFER_TYPE_BULK, 512), FakeHandle());
    BulkEndpoint bulk_out(Descriptor(0x01, LIBUSB_TRANSFER_TYPE_BULK, 512), FakeHandle());
    InterruptEndpoint int_in(Descriptor(0x82, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64), FakeHandle());
    InterruptEndpoint int_out(Descriptor(0x02, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64), FakeHandle());
    EXPECT_EQ(bulk_in.MaxTransferSize(), 4096);
    EXPECT_EQ(bulk_out.MaxTransferSize(), INT_MAX);  // OUT endpoints are not probed

    std::vector<std::uint8_t> buf(8192);
    const std::span<std::uint8_t> all(buf);
    const auto einval = std::make_error_code(std::errc::invalid_argument);
    const auto enotsup = std::make_error_code(std::errc::operation_not_supported);
    const Timeout t(1.0);

    LogCapture log;
    // 8192 bytes exceed the 4096 limit too, yet the wrong direction decides the result.
    EXPECT_EQ(bulk_in.TransferOut(all, t), enotsup);
    EXPECT_EQ(bulk_out.TransferIn(all.first(512), t), enotsup);
    EXPECT_EQ(int_in.TransferOut(all.first(8), t), enotsup);
    EXPECT_EQ(int_out.TransferIn(all.first(8), t), enotsup);
    // The result is a variant; std::get throws if it holds something other than an error code, so
    // an unexpected success fails the test.
    EXPECT_EQ(std::get<std::error_code>(bulk_out.TransferInAsync(1, 512, producer, t)), enotsup);
    EXPECT_EQ(std::get<std::error_code>(int_out.TransferInAsync(1, 64, producer, t)), enotsup);

    // 8192 is 16 * 512, so it is the 4096 limit that refuses it; 1000 is under the limit but
    // leaves 488 after one packet of 512.
    EXPECT_EQ(bulk_in.TransferIn(all, t), einval);
    EXPECT_TRUE(log.Has(velk::log::kError, "Input data size too large for the transfer: 8192 > 4096."));
    EXPECT_EQ(bulk_in.TransferIn(all.first(1000), t), einval);
    EXPECT_TRUE(log.Has(velk::log::kError, "Buffer size must be multiple of endpoint max packet size (512)."));
    EXPECT_EQ(std::get<std::error_code>(bulk_in.TransferInAsync(16, 8192, producer, t)), einval);
    EXPECT_EQ(std::get<std::error_code>(bulk_in.TransferInAsync(16, 1000, producer, t)), einval);
    EXPECT_EQ(std::get<std::error_code>(bulk_in.TransferInAsync(0, 4096, producer, t)), einval);
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot create bulk endpoint transfer with 0 libusb transfers."));
    EXPECT_EQ(std::get<std::error_code>(int_in.TransferInAsync(0, 64, producer, t)), einval);
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot create interrupt endpoint transfer with 0 libusb transfers."));

    // Time-outs that libusb cannot express are refused.
    EXPECT_EQ(bulk_in.TransferIn(all.first(512), Timeout(-1.0)), einval);
    // NaN compares false with every number, so a plain "less than zero" test would let it through.
    EXPECT_EQ(bulk_in.TransferIn(all.first(512), Timeout(std::nan(""))), einval);

    // Nothing was taken: the endpoint is free for a transfer at once.
    auto taken = bulk_in.CreateTransfer(all, Timeout(0));
    ASSERT_NE(taken, nullptr);
    // CreateTransfer takes the endpoint without submitting anything, so the endpoint has to be
    // given back by hand.
    bulk_in.CompleteTransfer(taken);
    EXPECT_EQ(log.CountAny("Created "), 0u);
}

TEST(EndpointGuards, RawIoProbe) {
    struct Case {
        int supports, set_result, max_size;
        int want;
        int verbosity;
        const char* line;
    };
    // The probe has three steps: ask for support, enable raw I/O, read the size limit. A "no" or
    // an error in a step leaves the limit at INT_MAX. In the last case 1 << 20 = 1048576 becomes
    // the limit.
    const Case cases[] = {
        {0, 0, 4096, INT_MAX, velk::log::kDebug, "RAW_IO not supported for endpoint 0x81."},
        {LIBUSB_ERROR_IO, 0, 4096, INT_MAX, velk::log::kError, "Unable to check RAW_IO support for endpoint 0x81:"},
        {1, LIBUSB_ERROR_ACCESS, 4096, INT_MAX, velk::log::kError, "Failed to enable RAW_IO for endpoint 0x81:"},
        {1, 0, LIBUSB_ERROR_OTHER, INT_MAX, velk::log::kError,
         "Unable to obtain max. transfer size for endpoint 0x81:"},
        {1, 0, 1 << 20, 1 << 20, velk::log::kDebug, "RAW_IO enabled for endpoint 0x81."},
    };
    for (const Case c : cases) {
        // Has to exist before ep is built, since the constructor does the probing. A new scope per
        // case lets set_calls be compared with 0 or 1.
        usbtest::RawIoScope raw(c.supports, c.set_result, c.max_size);
        LogCapture log;
        BulkEndpoint ep(Descriptor(0x81, LIBUSB_TRANSFER_TYPE_BULK, 512), FakeHandle());
        EXPECT_EQ(ep.MaxTransferSize(), c.want) << c.line;
        EXPECT_TRUE(log.Has(c.verbosity, c.line)) << c.line;
        EXPECT_EQ(usbtest::RawIo().set_calls.load(), c.supports > 0 ? 1 : 0) << c.line;
    }
}

// ---- one transfer at a time ----

TEST(EndpointIdle, SecondTransferWaitsForTheFirstOrGetsEbusy) {
    LogCapture log;
    BulkEndpoint ep(Descriptor(0x81, LIBUSB_TRANSFER_TYPE_BULK, 512), FakeHandle());
    std::vector<std::uint8_t> buf(512);

    auto first = ep.CreateTransfer(buf, Timeout(1.0));
    ASSERT_NE(first, nullptr);
    // A time-out of 0 means "do not wait" for a busy endpoint, unlike in libusb, where 0 stands
    // for no limit.
    EXPECT_EQ(ep.CreateTransfer(buf, Timeout(0)), nullptr);
    EXPECT_TRUE(log.Has(velk::log::kDebug,
                        "Transfer creation failed - wait for inactivity of endpoint 0x81 timed-out."));
    // Busy endpoints refuse single and perpetual transfers alike, without touching the device.
    EXPECT_EQ(ep.TransferIn(buf, Timeout(0)), std::make_error_code(std::errc::device_or_resource_busy));
    // Empty buffers are enough here, because the busy endpoint refuses the transfer.
    struct NoBuffers : IUsbDataProducer {
        UsbBuffer AllocateBuffer(std::uint32_t) override { return {}; }
        void BufferReady(UsbBuffer) override {}
        void DiscardBuffer(UsbBuffer) override {}
    };
    auto busy = ep.TransferInAsync(1, 512, std::make_shared<NoBuffers>(), Timeout(0));
    EXPECT_EQ(std::get<std::error_code>(busy), std::make_error_code(std::errc::device_or_resource_busy));

    // A caller with a long time-out gets the endpoint as soon as the first transfer completes.
    std::promise<void> waiting;
    auto second = std::async(std::launch::async, [&] {
        waiting.set_value();
        return ep.CreateTransfer(buf, Timeout(60.0));
    });
    // Makes sure the second thread is running. It may not have reached CreateTransfer yet, but
    // then it finds the endpoint free, so the result is non-null either way.
    waiting.get_future().wait();
    ep.CompleteTransfer(first);
    auto got = second.get();
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got->Id(), first->Id());

    // Completing nothing only warns.
    ep.CompleteTransfer(UsbEndpoint::CurrentTransfer{std::shared_ptr<impl::Transfer>()});
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Attempted to complete invalid transfer."));
    ep.CompleteTransfer(got);

    // Transfer ids count up by one per created transfer.
    auto a = ep.CreateTransfer(buf, Timeout(0));
    ep.CompleteTransfer(a);
    auto b = ep.CreateTransfer(buf, Timeout(0));
    ep.CompleteTransfer(b);
    EXPECT_EQ(b->Id(), a->Id() + 1);
}

TEST(EndpointIdleDeathTest, CompletingTwiceIsABug) {
    // The threadsafe style starts the test binary anew for the child instead of only forking, so
    // threads of this process cannot leave locks held there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first CompleteTransfer is legal; the second must end the process. The pattern is matched
    // against the child's stderr, and [0-9]+ stands for the id, which depends on how many
    // transfers came before.
    EXPECT_DEATH(
        {
            BulkEndpoint ep(Descriptor(0x81, LIBUSB_TRANSFER_TYPE_BULK, 512), FakeHandle());
            std::vector<std::uint8_t> buf(512);
            auto t = ep.CreateTransfer(buf, Timeout(0));
            ep.CompleteTransfer(t);
            ep.CompleteTransfer(t);
        },
        "BUG: Attempting to complete transfer n.[0-9]+ which is already completed.");
}

}  // namespace
