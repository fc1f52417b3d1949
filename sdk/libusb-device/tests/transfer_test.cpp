// Single control, bulk and interrupt transfers against the emulated board.
#include <gtest/gtest.h>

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

constexpr std::uint8_t kReqIn = 0x10;    // IN: replies with Pattern()
constexpr std::uint8_t kReqOut = 0x11;   // OUT: takes the data
constexpr std::uint8_t kReqHeld = 0x20;  // answered only once released

// Byte i of the test data, modulo 256: Pattern(0) is 1, Pattern(1) is 8 and Pattern(37) is 260 -
// 256 = 4. As 7 is odd, the values repeat after 256 bytes and not sooner.
std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 1); }

// Plays the device side of the vendor requests. Bulk and interrupt data does not pass through here
// but comes from the sources and the sink that the fixture attaches.
class VendorModel : public emu::Model {
public:
    using emu::Model::Model;
    // Cleared by the test thread while a kReqHeld request is pending, hence atomic. It starts
    // true, so such a request stays unanswered until a test clears it and calls Wake.
    std::atomic<bool> hold{true};

    emu::Reply OnVendorRequest(const emu::Setup& setup, std::span<std::uint8_t> data) override {
        switch (setup.bRequest) {
            case kReqIn:
                for (std::size_t i = 0; i < data.size(); ++i)
                    data[i] = Pattern(i);
                return emu::Reply::Ack(data.size());
            case kReqOut: return emu::Reply::Ack(data.size());
            // A NAK means "not ready yet" in USB, so the transfer stays pending; a stall would end
            // it with an error.
            case kReqHeld: return hold ? emu::Reply::Nak() : emu::Reply::Ack(data.size());
            default: return emu::Reply::Stall();
        }
    }
};

// Leaves wLength at 0. TransferIn and TransferOut set the length from their span and adjust the
// direction bit, so the one type 0x40 serves both ways; a caller of the plain Transfer must fill
// in wLength itself.
libusb_control_setup Vendor(std::uint8_t request, std::uint16_t value = 0, std::uint16_t index = 0) {
    libusb_control_setup s{};
    s.bmRequestType = 0x40;  // vendor request to the device
    s.bRequest = request;
    s.wValue = value;
    s.wIndex = index;
    return s;
}

// Fixture with one emulated board. Tests push into in_ and irq_ to give the IN endpoints something
// to read, look in sink_ for what was written, and use the journal of board_ to see which requests
// reached the device.
class UsbTransferTest : public UsbEmuTest {
protected:
    void SetUp() override {
        UsbEmuTest::SetUp();
        model_ = std::make_shared<VendorModel>(emu::DeviceSpec::Default());
        board_ = PlugModel(model_);
        in_ = std::make_shared<emu::QueueSource>();
        irq_ = std::make_shared<emu::QueueSource>();
        sink_ = std::make_shared<emu::RecordingSink>();
        // Bit 7 of an endpoint address marks IN, so 0x81 and 0x82 get sources to read from and
        // 0x01 gets a sink.
        model_->SetInSource(0x81, in_);
        model_->SetInSource(0x82, irq_);
        model_->SetOutSink(0x01, sink_);
    }
    // The type check keeps standard and class requests out, since their numbers are separate
    // spaces and may coincide with a vendor number.
    std::vector<emu::JournalEntry> VendorControls(std::uint8_t request) {
        return board_->GetJournal().Entries([request](const emu::JournalEntry& e) {
            return e.kind == emu::EventKind::Control && e.setup.RequestType() == emu::Setup::Type::Vendor &&
                   e.setup.bRequest == request;
        });
    }

    // Kept here as well as on the board, so that a test can change hold and call Wake while the
    // device is in use.
    std::shared_ptr<VendorModel> model_;
    std::shared_ptr<emu::Device> board_;
    std::shared_ptr<emu::QueueSource> in_, irq_;
    std::shared_ptr<emu::RecordingSink> sink_;
};

TEST_F(UsbTransferTest, ControlRequestsCarryTheirDataBothWays) {
    dev::UsbDevice& d = OpenFirst();
    dev::ControlEndpoint& ep0 = d.ControlEndpoint();
    const dev::Timeout t(5.0);

    // IN of 1024 bytes: the whole data stage arrives (control buffer of 1032 bytes).
    std::vector<std::uint8_t> reply(1024, 0xEE);
    std::size_t got = 0;
    ASSERT_EQ(ep0.TransferIn(Vendor(kReqIn, 0x1234, 0x5678), reply, t, &got), std::error_code());
    EXPECT_EQ(got, 1024u);
    for (std::size_t i = 0; i < reply.size(); ++i)
        ASSERT_EQ(reply[i], Pattern(i)) << i;

    // OUT: TransferOut clears the direction bit and sends the span as the data stage.
    libusb_control_setup in_flag = Vendor(kReqOut, 7, 9);
    // This direction is wrong for OUT; outs[0] below still has to show 0x40, not 0xC0.
    in_flag.bmRequestType |= LIBUSB_ENDPOINT_IN;
    const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ep0.TransferOut(in_flag, payload, t, &got), std::error_code());
    EXPECT_EQ(got, 8u);

    // The common body takes the setup as given: a span longer than wLength sends wLength bytes,
    // a shorter one is padded with zeros.
    libusb_control_setup four = Vendor(kReqOut);
    four.wLength = 4;
    std::vector<std::uint8_t> longer = payload;
    ASSERT_EQ(ep0.Transfer(four, longer, t), std::error_code());
    libusb_control_setup eight = Vendor(kReqOut);
    eight.wLength = 8;
    std::vector<std::uint8_t> shorter = {9, 8, 7};
    ASSERT_EQ(ep0.Transfer(eight, shorter, t), std::error_code());

    const auto outs = VendorControls(kReqOut);
    ASSERT_EQ(outs.size(), 3u);
    // wLength is 8 although Vendor left it at 0: TransferOut took it from the size of the payload.
    EXPECT_EQ(outs[0].setup, (emu::Setup{0x40, kReqOut, 7, 9, 8}));
    EXPECT_EQ(outs[0].data, payload);
    EXPECT_EQ(outs[1].data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(outs[2].data, (std::vector<std::uint8_t>{9, 8, 7, 0, 0, 0, 0, 0}));
    const auto ins = VendorControls(kReqIn);
    ASSERT_EQ(ins.size(), 1u);
    // 0xC0 is the 0x40 from Vendor plus the IN bit 0x80 added by TransferIn, and 1024 is the size
    // of the reply span.
    EXPECT_EQ(ins[0].setup, (emu::Setup{0xC0, kReqIn, 0x1234, 0x5678, 1024}));

    // A data stage beyond 16 bits is refused before anything is sent.
    std::vector<std::uint8_t> huge(0x10000);
    // wLength has 16 bits, so 65535 is the longest data stage. 0x10000 is 65536, which would wrap
    // to 0 if it were cut down to fit.
    EXPECT_EQ(ep0.TransferIn(Vendor(kReqIn), huge, t), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(ep0.TransferOut(Vendor(kReqOut), huge, t), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(VendorControls(kReqIn).size(), 1u);
    EXPECT_EQ(VendorControls(kReqOut).size(), 3u);
}

// Injects one fault per case into a kReqIn request, checks code, condition, byte count and buffer,
// then sends a normal request to show that the endpoint recovered. Stall and Error share the
// condition io_error, so the exact code is what tells them apart.
TEST_F(UsbTransferTest, ControlFailuresCarryTransferErrors) {
    struct Case {
        emu::Fault fault;
        double timeout;
        TransferErrCode want;
        std::errc condition;
        std::size_t bytes;
    };
    const Case cases[] = {
        {emu::Fault::Stall(), 5.0, TransferErrCode::Stall, std::errc::io_error, 0},
        {emu::Fault::ErrorStatus(-EPROTO), 5.0, TransferErrCode::Error, std::errc::io_error, 0},
        {emu::Fault::Timeout(10), 0.05, TransferErrCode::TimedOut, std::errc::timed_out, 10},
    };
    dev::UsbDevice& d = OpenFirst();
    for (const Case& c : cases) {
        board_->ClearFaults();
        emu::Fault f = c.fault;
        emu::RequestMatch match;
        match.bRequest = kReqIn;
        board_->AddFault(f.OnRequest(match).Once());
        std::vector<std::uint8_t> reply(64, 0xEE);
        // 99 matches no expected count, so a failing call that leaves the count unwritten is
        // noticed.
        std::size_t got = 99;
        const std::error_code ec = d.ControlEndpoint().TransferIn(Vendor(kReqIn), reply, dev::Timeout(c.timeout), &got);
        EXPECT_EQ(ec, TransferError(c.want)) << ec.message();
        EXPECT_EQ(ec, c.condition);
        EXPECT_EQ(got, c.bytes);
        // What arrived before a time-out is still delivered; the rest of the buffer is untouched.
        for (std::size_t i = 0; i < c.bytes; ++i)
            ASSERT_EQ(reply[i], Pattern(i)) << i;
        // Pattern first yields 0xEE at index 107 (107 * 7 + 1 = 750, and 750 - 512 = 238), beyond
        // these 64 bytes, so 0xEE here is filler and not received data.
        for (std::size_t i = c.bytes; i < reply.size(); ++i)
            ASSERT_EQ(reply[i], 0xEE) << i;
        // The endpoint is free again at once.
        std::vector<std::uint8_t> ok(4);
        // The request number is the one the fault matched; it succeeds because Once limited the
        // fault to a single request.
        EXPECT_EQ(d.ControlEndpoint().TransferIn(Vendor(kReqIn), ok, dev::Timeout(0)), std::error_code());
    }
    // Unknown vendor requests stall.
    std::vector<std::uint8_t> reply(4);
    EXPECT_EQ(d.ControlEndpoint().TransferIn(Vendor(0x77), reply, dev::Timeout(5.0)),
              TransferError(TransferErrCode::Stall));
}

TEST_F(UsbTransferTest, BulkAndInterruptSingleTransfers) {
    dev::UsbDevice& d = OpenFirst();
    auto& bulk_in = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto& bulk_out = Endpoint<dev::BulkEndpoint>(d, 0x01);
    auto& irq = Endpoint<dev::InterruptEndpoint>(d, 0x82);
    const dev::Timeout t(5.0);

    std::vector<std::uint8_t> out(3000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = Pattern(i);
    std::size_t got = 0;
    ASSERT_EQ(bulk_out.TransferOut(out, t, &got), std::error_code());
    EXPECT_EQ(got, out.size());
    EXPECT_EQ(sink_->Data(), out);

    // A short packet ends the IN transfer early.
    in_->Push(std::vector<std::uint8_t>(out.begin(), out.begin() + 700));
    std::vector<std::uint8_t> buf(2048, 0);
    // The buffer has room for 2048 bytes, but the transfer completes without an error after the
    // 700 that were pushed.
    ASSERT_EQ(bulk_in.TransferIn(buf, t, &got), std::error_code());
    EXPECT_EQ(got, 700u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 700, buf.begin()));

    irq_->Push({0xA1, 0xA2, 0xA3});
    std::vector<std::uint8_t> frame(64);
    ASSERT_EQ(irq.TransferIn(frame, t, &got), std::error_code());
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(frame[2], 0xA3);

    // Nothing to read: the libusb time-out ends the transfer.
    EXPECT_EQ(irq.TransferIn(frame, dev::Timeout(0.02), &got), TransferError(TransferErrCode::TimedOut));
    EXPECT_EQ(got, 0u);
    // A time-out after part of the data still reports the bytes that came.
    board_->AddFault(emu::Fault::Timeout(512).OnEndpoint(0x81).Once());
    in_->Push(std::vector<std::uint8_t>(512, 9));
    EXPECT_EQ(bulk_in.TransferIn(buf, dev::Timeout(0.05), &got), TransferError(TransferErrCode::TimedOut));
    EXPECT_EQ(got, 512u);

    // A stall halts the endpoint until it is reset.
    in_->PushReply(emu::Reply::Stall());
    const std::error_code stall = bulk_in.TransferIn(buf, t);
    EXPECT_EQ(stall, TransferError(TransferErrCode::Stall));
    EXPECT_EQ(stall, std::errc::io_error);
    EXPECT_TRUE(board_->IsHalted(0x81));
    // Has to come before the next transfer: while the halt stands, the two bytes pushed below
    // could not be read.
    EXPECT_EQ(bulk_in.Reset(), std::error_code());
    EXPECT_FALSE(board_->IsHalted(0x81));
    in_->Push({5, 6});
    EXPECT_EQ(bulk_in.TransferIn(buf, t, &got), std::error_code());
    EXPECT_EQ(got, 2u);
}

// The first call holds endpoint 0 with a request that the model keeps NAKing. One caller gives up
// waiting for it, another outlasts it, and the journal then shows that the two completed transfers
// did not overlap.
TEST_F(UsbTransferTest, OneTransferAtATimeOnEndpointZero) {
    dev::UsbDevice& d = OpenFirst();
    dev::ControlEndpoint& ep0 = d.ControlEndpoint();

    auto first = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> r(8);
        return ep0.TransferIn(Vendor(kReqHeld), r, dev::Timeout(30.0));
    });
    // Waits until the held request is in the journal but unfinished. Without this, the short call
    // below could win the endpoint and succeed instead of getting EBUSY.
    ASSERT_TRUE(board_->GetJournal().WaitUntil(
        [](const std::vector<emu::JournalEntry>& es) {
            return std::any_of(es.begin(), es.end(), [](const emu::JournalEntry& e) {
                return e.kind == emu::EventKind::Control && e.setup.bRequest == kReqHeld && !e.completed;
            });
        },
        velk::testing::kWaitBound));

    // A caller whose time-out ends first gets EBUSY without reaching the device.
    std::vector<std::uint8_t> r(8);
    LogCapture log;
    EXPECT_EQ(ep0.TransferIn(Vendor(kReqIn), r, dev::Timeout(0.02)),
              std::make_error_code(std::errc::device_or_resource_busy));
    EXPECT_TRUE(log.Has(kDebug, "Transfer creation failed - wait for inactivity of endpoint 0x00 timed-out."));
    EXPECT_TRUE(VendorControls(kReqIn).empty());

    // A patient caller goes after the first.
    auto second = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> r2(8);
        // Whether this call is already waiting when the hold ends does not matter: the first has
        // owned the endpoint since the journal check, so this one comes later either way.
        return ep0.TransferIn(Vendor(kReqIn), r2, dev::Timeout(30.0));
    });
    // hold goes first: a request woken while it is still true would be NAKed again, with no second
    // Wake to follow.
    model_->hold = false;
    model_->Wake(0);
    EXPECT_EQ(first.get(), std::error_code());
    EXPECT_EQ(second.get(), std::error_code());
    const auto held = VendorControls(kReqHeld);
    const auto after = VendorControls(kReqIn);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0].seq, held[0].seq);
    // seq gives the order of the two requests; this adds that the second was submitted no earlier
    // than the end of the first. Equal times are accepted.
    EXPECT_GE(after[0].submitted, held[0].finished);
}

// Close has to end a read that has no time-out of its own; otherwise waiting.get() would block for
// good.
TEST_F(UsbTransferTest, ClosingCancelsATransferWaitingOnAnotherThread) {
    dev::UsbDevice& d = OpenFirst();
    auto& bulk_in = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(512);
        return bulk_in.TransferIn(buf, dev::Timeout(0));  // no time-out
    });
    // The read must be pending at the device before Close runs, or the test could close before
    // there was a transfer to cancel.
    ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 1; }));
    EXPECT_EQ(d.Close(), std::error_code());
    const std::error_code ec = waiting.get();
    EXPECT_EQ(ec, TransferError(TransferErrCode::Cancelled));
    EXPECT_EQ(ec, std::errc::operation_canceled);
    EXPECT_FALSE(board_->IsClaimed(0));
}

// The pending read ends with NoDevice, and a control request started afterwards fails as well.
// Close must still succeed, so callers need no special path for cleaning up after an unplug.
TEST_F(UsbTransferTest, UnpluggingEndsPendingTransfersAndLaterOnesFail) {
    dev::UsbDevice& d = OpenFirst();
    auto& bulk_in = Endpoint<dev::BulkEndpoint>(d, 0x81);
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(512);
        return bulk_in.TransferIn(buf, dev::Timeout(0));
    });
    ASSERT_TRUE(WaitFor([&] { return board_->PendingTransfers(0x81) == 1; }));
    board_->Unplug();
    const std::error_code ec = waiting.get();
    EXPECT_EQ(ec, TransferError(TransferErrCode::NoDevice));
    EXPECT_EQ(ec, std::errc::no_such_device);
    std::vector<std::uint8_t> r(4);
    EXPECT_EQ(d.ControlEndpoint().TransferIn(Vendor(kReqIn), r, dev::Timeout(1.0)), std::errc::no_such_device);
    EXPECT_EQ(d.Close(), std::error_code());
    EXPECT_FALSE(d.IsOpen());
}

TEST_F(UsbTransferTest, RawIoLimitsBulkInSizes) {
    RawIoScope raw(1, 0, 4096);
    dev::UsbDevice& d = OpenFirst();
    auto& bulk_in = Endpoint<dev::BulkEndpoint>(d, 0x81);
    EXPECT_EQ(bulk_in.MaxTransferSize(), 4096);
    EXPECT_EQ(Endpoint<dev::BulkEndpoint>(d, 0x01).MaxTransferSize(), INT_MAX);
    std::vector<std::uint8_t> buf(8192);
    // With raw I/O on, a bulk IN size must be within the limit and a multiple of the packet size.
    // 8192 exceeds 4096, 1000 is no multiple, and 4096 meets both rules.
    EXPECT_EQ(bulk_in.TransferIn(buf, dev::Timeout(1.0)), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(bulk_in.TransferIn(std::span(buf).first(1000), dev::Timeout(1.0)),
              std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(board_->GetJournal().Transfers(0x81).empty());
    in_->Push(std::vector<std::uint8_t>(4096, 3));
    std::size_t got = 0;
    EXPECT_EQ(bulk_in.TransferIn(std::span(buf).first(4096), dev::Timeout(5.0), &got), std::error_code());
    EXPECT_EQ(got, 4096u);
}

}  // namespace
