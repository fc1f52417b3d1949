// The reply paths against the emulated firmware: when the device error is read, which result wins,
// and that a request and its error read form one transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "velk/testing/vendor_fixture.hpp"
#include "velk/usb/vendor_cmd/items.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"
#include "velk/usb/vendor_cmd/transport.hpp"

namespace vendortest {
namespace {

namespace vc = velk::usb::vendor_cmd;
namespace fw = velk::emu::firmware;
using velk::emu::Fault;
using velk::emu::Reply;

// Time-out for the cases that are meant to run into it: a faulted transfer or a held lock then
// costs 50 ms.
constexpr std::chrono::duration<double> kShort{0.05};

// The outcome a call should have. A default `{}` means success, and `value` is compared only when
// a category is given.
struct Expect {
    const char* category = nullptr;  // null: success
    int value = 0;
};

// Compares category and value, since the same number means different things in different
// categories. A failing ASSERT leaves only this helper, so the calling test carries on.
void CheckResult(const std::error_code& ec, const Expect& want) {
    if (want.category == nullptr) {
        EXPECT_FALSE(ec) << ec.category().name() << ": " << ec.message();
        return;
    }
    ASSERT_TRUE(ec);
    EXPECT_STREQ(ec.category().name(), want.category);
    EXPECT_EQ(ec.value(), want.value);
}

// A hook that answers one request (bRequest, wValue) and leaves the others to the pieces.
fw::VendorFirmware::Hook On(std::uint8_t request, std::uint16_t value,
                            std::function<fw::Answer(std::span<std::uint8_t>)> answer) {
    // Captures by copy because the hook stays installed on the board after On has returned. An
    // empty optional passes the request on, so the error read (bRequest 0x00) is still answered by
    // the board while a 0x03 request is overridden.
    return [=](const velk::emu::Setup& s, std::span<std::uint8_t> data) -> std::optional<fw::Answer> {
        if (s.bRequest != request || s.wValue != value) return std::nullopt;
        return answer(data);
    };
}

class VendorTransport : public VendorTest {
protected:
    // The base class creates `board_`, so it has to run first. Ids follow the order of adding: "S"
    // is state 0 and "T" is state 1. The tests count on state 0 reading 7, taking 42 and refusing
    // 1000, and on "GO" being the only command, so that id 9 does not exist.
    void SetUp() override {
        VendorTest::SetUp();
        board_->items->AddState("S", 7, {1, 100});
        board_->items->AddState("T", 3, {1, 100});
        board_->items->AddVersion("FW", "1.2.3");
        board_->items->AddCommand("GO");
    }
    // Separates the cases within one test: drops the hook, the pending faults and the recorded
    // requests. The item values are not put back, so a value written earlier is still there.
    void Reset() {
        board_->SetHook({});
        emu_->ClearFaults();
        ClearJournal();
    }
};

// Reading a value asks for the device error only after a stall. A usable reply wins even over a
// recorded error, and a time-out ends the call at once.
TEST_F(VendorTransport, ValueReadPath) {
    struct Case {
        const char* name;
        std::function<void(VendorTransport&)> arrange;
        std::chrono::duration<double> timeout;
        Expect want;
        int value;  // `out` afterwards (initially -1)
        // `requests` includes the error reads, so 2 and 1 stand for the value request followed by
        // one error read.
        std::size_t requests, error_reads;
    };
    const Case cases[] = {
        {"usable reply", [](VendorTransport&) {}, kTimeout, {}, 7, 1, 0},
        {"stall with a device error",
         [](VendorTransport& t) {
             // Request 0x03 with wValue 2 is the read of state 0. Refuse stalls it and records the
             // error that the following read of request 0x00 returns.
             t.board_->SetHook(On(0x03, 2, [](auto) { return fw::Answer::Refuse(fw::DeviceError::I2c(5)); }));
         },
         kTimeout,
         {"i2c", 5},
         0,
         2,
         1},
        {"stall without a device error is the stall",
         [](VendorTransport& t) {
             t.board_->SetHook(On(0x03, 2, [](auto) { return fw::Answer::With(Reply::Stall()); }));
         },
         kTimeout,
         {"transfer", LIBUSB_TRANSFER_STALL},
         0,
         2,
         1},
        {"short reply leaves the missing bytes 0",
         [](VendorTransport& t) {
             // Two of the four bytes arrive, low byte first: 9 + 1 * 256 = 0x109, with the upper
             // half 0.
             t.board_->SetHook(On(0x03, 2, [](std::span<std::uint8_t> d) {
                 d[0] = 9;
                 d[1] = 1;
                 return fw::Answer::Done(2);
             }));
         },
         kTimeout,
         {},
         0x109,
         1,
         0},
        {"usable reply with an error recorded reads no error",
         [](VendorTransport& t) {
             // Four good bytes are acknowledged although a power error is recorded. The caller
             // gets 5 and success, and the recorded error is never fetched.
             t.board_->SetHook(On(0x03, 2, [](std::span<std::uint8_t> d) {
                 fw::wire::PutI32(d, 0, 5);
                 return fw::Answer::With(Reply::Ack(4), fw::DeviceError::Power(2));
             }));
         },
         kTimeout,
         {},
         5,
         1,
         0},
        {"time-out is returned without an error read",
         [](VendorTransport& t) { t.emu_->AddFault(Fault::Timeout().OnRequest({.bRequest = 0x03})); },
         kShort,
         {"transfer", LIBUSB_TRANSFER_TIMED_OUT},
         -1,
         1,
         0},
        {"failed error read is returned",
         [](VendorTransport& t) {
             t.board_->SetHook(On(0x03, 2, [](auto) { return fw::Answer::Refuse(fw::DeviceError::I2c(5)); }));
             // Now the error read stalls too, so the I2C error 5 cannot reach the caller and the
             // failure of the error read is the result.
             t.emu_->AddFault(Fault::Stall().OnRequest({.bRequest = 0x00}));
         },
         kTimeout,
         {"transfer", LIBUSB_TRANSFER_STALL},
         0,
         2,
         1},
    };
    // Opens the device before any hook or fault is set, so that these meet the requests under test
    // and not those of opening.
    Device();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.arrange(*this);
        LogCapture log(velk::log::kWarning);
        // -1 tells an untouched output (time-out) from one set to 0 (stall).
        int out = -1;
        const std::error_code ec = vc::state::GetValue(Device(), vc::state::StateId(0), out, c.timeout);
        CheckResult(ec, c.want);
        EXPECT_EQ(out, c.value);
        EXPECT_EQ(VendorRequests().size(), c.requests);
        EXPECT_EQ(ErrorReads(), c.error_reads);
        EXPECT_EQ(log.CountAny("Failed to retrieve error code"), 0u);  // only the direct path logs it
    }
}

// Text ends at the first 0 byte. A reply that starts with 0 counts as unusable and triggers an
// error read, which finds no error here and so leaves a successful empty text.
TEST_F(VendorTransport, TextReplies) {
    struct Case {
        Bytes reply;
        std::size_t length;
        std::string want;
        std::size_t error_reads;
    };
    const std::string forty(40, 'y');
    // In the last case 33 bytes arrive without a terminator and 32 characters come out: the final
    // byte is given up.
    const Case cases[] = {
        {Bytes{'A', 'B', 'C', 0}, 4, "ABC", 0},
        {Bytes{0, 'A', 'B'}, 3, "", 1},  // unusable; no device error: success with an empty text
        {Bytes(forty.begin(), forty.end()), 33, std::string(32, 'y'), 0},
    };
    Device();
    for (const Case& c : cases) {
        Reset();
        board_->SetHook(On(0x02, 1, [&](std::span<std::uint8_t> d) {
            // The 40-byte reply can be longer than the transfer's buffer, so the copy is limited
            // to the smaller size.
            std::memcpy(d.data(), c.reply.data(), std::min(d.size(), c.reply.size()));
            return fw::Answer::Done(c.length);
        }));
        // The old text must be replaced even when the reply is empty.
        std::string out = "old";
        EXPECT_FALSE(vc::version::GetName(Device(), vc::version::VersionId(0), out, kTimeout));
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(ErrorReads(), c.error_reads);
    }
    // The FX3 id is an 8-byte text: 7 characters at most.
    Reset();
    // Ten characters are set but the request asks for 8 bytes, the last of which is kept for the
    // terminator.
    board_->fx3->SetId("ABCDEFGHIJ");
    std::string id;
    EXPECT_FALSE(vc::cypress::GetId(Device(), id, kTimeout));
    EXPECT_EQ(id, "ABCDEFG");
    ASSERT_EQ(VendorRequests().size(), 1u);
    EXPECT_EQ(VendorRequests()[0].setup.wLength, 8u);
}

TEST_F(VendorTransport, ValueWritePath) {
    // A successful write costs two transfers: the 4 bytes, then the error read.
    EXPECT_FALSE(vc::state::SetValue(Device(), vc::state::StateId(0), 42, kTimeout));
    auto requests = VendorRequests();
    ASSERT_EQ(requests.size(), 2u);
    // 0x40 is a vendor request to the device and 0xC0 one from it. wValue 3 writes state 0, where
    // 2 reads it, and the 42 travels as four bytes, low byte first.
    EXPECT_EQ(requests[0].setup, (velk::emu::Setup{0x40, 0x03, 3, 0, 4}));
    EXPECT_EQ(requests[0].data, (Bytes{42, 0, 0, 0}));
    EXPECT_EQ(requests[1].setup, (velk::emu::Setup{0xC0, 0x00, 0, 0, 4}));
    EXPECT_EQ(board_->items->State("S")->value, 42);

    // Refused by the device: its error.
    Reset();
    const std::error_code refused = vc::state::SetValue(Device(), vc::state::StateId(0), 1000, kTimeout);
    CheckResult(refused, {"firmware", 64});
    // The code keeps its firmware value 64, and the comparison with std::errc holds through the
    // error category's mapping.
    EXPECT_EQ(refused, std::errc::invalid_argument);
    EXPECT_EQ(refused.message(), "one or more parameters to a function are invalid");

    // A time-out is returned and no error is read.
    Reset();
    emu_->AddFault(Fault::Timeout().OnRequest({.bRequest = 0x03}));
    CheckResult(vc::state::SetValue(Device(), vc::state::StateId(0), 5, kShort),
                {"transfer", LIBUSB_TRANSFER_TIMED_OUT});
    EXPECT_EQ(ErrorReads(), 0u);

    // A stall that the device does not explain is the stall, never success.
    Reset();
    LogCapture log(velk::log::kWarning);
    // The hook stalls the write without recording an error, so the error read succeeds and reports
    // none. Taking that answer as the result would turn a failed write into a success.
    board_->SetHook(On(0x03, 3, [](auto) { return fw::Answer::With(Reply::Stall()); }));
    const std::error_code stall = vc::state::SetValue(Device(), vc::state::StateId(0), 5, kTimeout);
    CheckResult(stall, {"transfer", LIBUSB_TRANSFER_STALL});
    EXPECT_EQ(stall, std::errc::io_error);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Vendor request 0x03 stalled and the device reports no error"));
}

TEST_F(VendorTransport, DirectAndPlainPaths) {
    // Direct: the request, then the error read.
    EXPECT_FALSE(vc::command::Invoke(Device(), vc::command::CmdId(0), kTimeout));
    EXPECT_EQ(VendorRequests().size(), 2u);
    EXPECT_EQ(ErrorReads(), 1u);

    // Direct, refused: the device's error; the error read itself failing: a warning and its failure.
    Reset();
    // Only command 0 exists, so the board refuses id 9 and the error read supplies the reason.
    CheckResult(vc::command::Invoke(Device(), vc::command::CmdId(9), kTimeout), {"firmware", 75});
    Reset();
    // Only the error read is made to time out. The command itself has been sent by then, so this
    // failure does not mean that it was not carried out.
    emu_->AddFault(Fault::Timeout().OnRequest({.bRequest = 0x00}));
    LogCapture log(velk::log::kWarning);
    CheckResult(vc::command::Invoke(Device(), vc::command::CmdId(0), kShort), {"transfer", LIBUSB_TRANSFER_TIMED_OUT});
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Failed to retrieve error code of last operation - transfer: "));

    // Plain: a stall stays the stall and nothing else is sent.
    Reset();
    bool high = true;
    // The board has no pin 200 and stalls. It records the reason, as the last check shows, but the
    // plain path does not fetch it and the caller sees just the stall.
    CheckResult(vc::gpio::GetValue(Device(), 200, high, kTimeout), {"transfer", LIBUSB_TRANSFER_STALL});
    EXPECT_TRUE(high);  // unchanged on failure
    EXPECT_EQ(VendorRequests().size(), 1u);
    EXPECT_EQ(board_->LastError(), fw::DeviceError::Firmware(fw::status::kBadIndex));
}

TEST_F(VendorTransport, CallerInputRefusedBeforeSending) {
    LogCapture log(velk::log::kError);
    // 65536 bytes, one more than the 16-bit wLength of a setup packet can express. Cutting the
    // length to 16 bits would give 0.
    Bytes big(0x10000, 0);
    EXPECT_EQ(vc::command::InvokeDataOut(Device(), vc::command::CmdId(0), big, kTimeout), std::errc::invalid_argument);
    EXPECT_EQ(vc::cypress::ReadRam(Device(), vc::cypress::RamAddr(0x40000000), big, kTimeout),
              std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(velk::log::kError, "Vendor request 0x01 not sent: 65536 data bytes exceed the 65535 bytes"));
    EXPECT_TRUE(log.Has(velk::log::kError, "Vendor request 0xA0 not sent"));
    int value = 0;
    // NaN compares false with every number, so a plain range comparison can let it through. It has
    // to be refused before anything is sent.
    EXPECT_EQ(vc::state::GetValue(Device(), vc::state::StateId(0), value, std::chrono::duration<double>(std::nan(""))),
              std::errc::invalid_argument);
    EXPECT_TRUE(VendorRequests().empty());

    // A closed device is refused, not a crash.
    Device().Close();
    // The fixture keeps the closed device and does not reopen it, so this call really meets a
    // closed one.
    EXPECT_EQ(vc::state::GetValue(Device(), vc::state::StateId(0), value, kTimeout), std::errc::not_connected);
    EXPECT_TRUE(log.Has(velk::log::kError, "refused: the device is not open"));
}

// Three threads on one device: one request always refused with its own error, one refused with
// another, one always succeeding (a write, whose error read would pick up a stranger's error).
TEST_F(VendorTransport, RequestAndErrorReadAreOneTransaction) {
    // Only 0x1000 is mapped, so the read of 0x2000 below fails with the AXI error 3.
    board_->axi->Map(0x1000, 5);
    // Opened before the threads start, because the fixture's opening on first use takes no lock.
    Device();
    constexpr int kIterations = 60;
    std::atomic<int> wrong{0};
    // Repeats one call and counts each result that differs from the expected one. If another
    // thread's request came between a request and its error read, the wrong category or value
    // would show up here.
    auto run = [&](auto call, const Expect& want) {
        for (int i = 0; i < kIterations; ++i) {
            const std::error_code ec = call();
            const bool ok = want.category == nullptr ? !ec
                                                     : (ec && std::strcmp(ec.category().name(), want.category) == 0 &&
                                                        ec.value() == want.value);
            if (!ok) ++wrong;
        }
    };
    std::thread refused_state([&] {
        run([&] { return vc::state::SetValue(Device(), vc::state::StateId(0), 1000, kTimeout); }, {"firmware", 64});
    });
    std::thread refused_axi([&] {
        run(
            [&] {
                std::uint32_t v = 0;
                return vc::axi::ReadAddress(Device(), vc::axi::Address(0x2000), v, kTimeout);
            },
            {"axi", 3});
    });
    std::thread succeeding([&] {
        // Uses state 1 with an accepted value, so any error it returns must come from another
        // thread's request.
        run([&] { return vc::state::SetValue(Device(), vc::state::StateId(1), 9, kTimeout); }, {});
    });
    refused_state.join();
    refused_axi.join();
    succeeding.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(VendorTransport, TransactionLockIsPerDeviceAndBounded) {
    // Held by another thread for the whole time-out: EBUSY, nothing sent.
    auto& device = Device();
    // `held` tells the test that the lock is taken, and `release` lets the holder go once the busy
    // result has been checked.
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        vc::impl::VendorTransaction tx(device, kTimeout);
        ASSERT_TRUE(tx.Acquired());
        held = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    int value = 0;
    // The call waits for the lock no longer than its own time-out of 50 ms, and the holder does
    // not let go before `release` is set.
    EXPECT_EQ(vc::state::GetValue(device, vc::state::StateId(0), value, kShort), std::errc::device_or_resource_busy);
    EXPECT_TRUE(VendorRequests().empty());
    release = true;
    // The holder's transaction ends with its thread, so the lock is free again for `outer`.
    holder.join();
    // Recursive on one thread: an outer transaction around a request and DeviceOrOtherError.
    vc::impl::VendorTransaction outer(device, kTimeout);
    ASSERT_TRUE(outer.Acquired());
    const std::error_code ec = device.ControlEndpoint().TransferOut(vc::impl::MakeSetup(0x01, 2, 0), {}, kTimeout);
    // Enters the transaction again on the thread that already holds it. With a lock that is not
    // recursive this would wait for itself. The transfer succeeded, yet the error is still read
    // once.
    EXPECT_FALSE(vc::impl::DeviceOrOtherError(device, ec, kTimeout));
    EXPECT_EQ(ErrorReads(), 1u);
}

// The return value tells whether the read worked, and the output holds what the device reported.
// The two must not be mixed up.
TEST_F(VendorTransport, ReadDeviceErrorLeavesCodeOnFailure) {
    // The first two bytes of the reply hold the code 8 and the next two the source 0x0100, which
    // maps to "i2c". Cut to two bytes, the reply keeps the 8 but its source becomes 0, hence
    // "firmware" below.
    board_->SetLastError(fw::DeviceError::Raw(8, 0x0100));
    std::error_code device_error;
    EXPECT_FALSE(vc::impl::ReadDeviceError(Device(), device_error, kTimeout));
    CheckResult(device_error, {"i2c", 8});
    EXPECT_EQ(device_error.message(), "slave sent a NACK during the data phase of a transfer");
    // A short reply: the missing bytes are 0 (here the whole source: category "firmware").
    emu_->AddFault(Fault::ShortReply(2).OnRequest({.bRequest = 0x00}));
    EXPECT_FALSE(vc::impl::ReadDeviceError(Device(), device_error, kTimeout));
    CheckResult(device_error, {"firmware", 8});
    // A failed read leaves the code as it was.
    emu_->AddFault(Fault::Stall().OnRequest({.bRequest = 0x00}));
    // A recognisable value that is neither success nor the stall, so that any write to it would
    // show.
    device_error = std::make_error_code(std::errc::io_error);
    CheckResult(vc::impl::ReadDeviceError(Device(), device_error, kTimeout), {"transfer", LIBUSB_TRANSFER_STALL});
    EXPECT_EQ(device_error, std::make_error_code(std::errc::io_error));
}

}  // namespace
}  // namespace vendortest
