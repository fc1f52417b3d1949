/*
 * Pins down how libusb return codes and transfer statuses behave as two separate std::error_code
 * categories. Each table pairs a raw number with the generic condition it must equal, and the
 * loops also compare it with the other conditions, so a code that matches too much fails as well.
 * The last test checks the identity of the category objects themselves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "velk/usb/error.hpp"

namespace {

using namespace velk::usb::error;

TEST(LibusbCategory, EquivalencesAndMessages) {
    struct Case {
        int code;
        std::errc want;
    };
    const Case cases[] = {
        {-1, std::errc::io_error},
        {-2, std::errc::invalid_argument},
        {-3, std::errc::permission_denied},
        {-4, std::errc::no_such_device},
        {-5, std::errc::argument_out_of_domain},
        {-6, std::errc::device_or_resource_busy},
        {-7, std::errc::timed_out},
        {-8, std::errc::value_too_large},
        {-9, std::errc::broken_pipe},
        {-10, std::errc::interrupted},
        {-11, std::errc::not_enough_memory},
        {-12, std::errc::operation_not_supported},
    };
    for (const Case c : cases) {
        const std::error_code ec = make_error_code(static_cast<LibusbErrCode>(c.code));
        EXPECT_STREQ(ec.category().name(), "libusb");
        EXPECT_EQ(ec.value(), c.code);
        EXPECT_EQ(ec, c.want) << c.code;
        EXPECT_EQ(ec.message(), libusb_strerror(c.code));
        for (const Case other : cases) {
            // Each code must match its own condition and none of the other eleven; -1 equals
            // io_error but not broken_pipe, for instance.
            if (other.want != c.want) {
                EXPECT_NE(ec, other.want) << c.code;
            }
        }
    }
    // A libusb pipe error stays apart from io_error, whereas the transfer status for a stall,
    // tested below, does map to io_error.
    EXPECT_NE(make_error_code(LibusbErrCode::Pipe), std::errc::io_error);
    // The unsigned overload has to restore the sign: -7 arrives as 4294967289 with a 32-bit
    // unsigned and must still compare equal to Timeout.
    const std::error_code raw = make_error_code(static_cast<unsigned>(LIBUSB_ERROR_TIMEOUT));
    EXPECT_EQ(raw, make_error_code(LibusbErrCode::Timeout));

    // -99, 0 and positive codes are equivalent to nothing.
    for (const int code : {-99, 0, 5}) {
        const std::error_code ec(code, libusb_category());
        for (const Case c : cases)
            EXPECT_NE(ec, c.want) << code;
    }
    EXPECT_EQ(make_error_code(LibusbErrCode::Other).message(), libusb_strerror(LIBUSB_ERROR_OTHER));
    // An error_code converts to false on value 0 whatever its category, so success needs no
    // special category.
    EXPECT_FALSE(std::error_code(0, libusb_category()));
}

TEST(TransferCategory, MessagesAndEquivalences) {
    struct Case {
        int status;
        const char* message;
        std::optional<std::errc> want;
    };
    const Case cases[] = {
        {0, "completed", std::nullopt},
        {1, "failed", std::errc::io_error},
        {2, "timeout", std::errc::timed_out},
        {3, "cancelled", std::errc::operation_canceled},
        {4, "halt condition/unsupported request", std::errc::io_error},
        {5, "device was disconnected", std::errc::no_such_device},
        {6, "device sent more data than requested.", std::errc::value_too_large},
        {9, "unknown error", std::nullopt},
        {-1, "unknown error", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::error_code ec(c.status, transfer_category());
        EXPECT_STREQ(ec.category().name(), "transfer");
        EXPECT_EQ(ec.message(), c.message);
        for (const std::errc e : {std::errc::io_error, std::errc::timed_out, std::errc::operation_canceled,
                                  std::errc::no_such_device, std::errc::value_too_large, std::errc::broken_pipe}) {
            // Both sides are booleans, so a row without a condition demands six mismatches. Status
            // 4 must match io_error alone, not broken_pipe.
            EXPECT_EQ(ec == e, c.want && *c.want == e) << c.status;
        }
    }
    // The unknown text does not depend on what was asked before.
    EXPECT_EQ(make_error_code(TransferErrCode::Stall).message(), "halt condition/unsupported request");
    EXPECT_EQ(std::error_code(9, transfer_category()).message(), "unknown error");
    EXPECT_EQ(make_error_code(LIBUSB_TRANSFER_STALL), make_error_code(TransferErrCode::Stall));
    EXPECT_FALSE(make_error_code(TransferErrCode::Completed));
}

TEST(ErrorCategories, DistinctAndShared) {
    // Both are I/O errors, yet different codes.
    EXPECT_NE(make_error_code(LibusbErrCode::Io), make_error_code(TransferErrCode::Error));
    EXPECT_NE(&libusb_category(), &transfer_category());
    // Error codes compare categories by address, so another thread must get the very same object;
    // a per-thread instance would make equal codes differ. The join makes reading the pointer
    // afterwards race-free.
    const std::error_category* seen = nullptr;
    std::thread([&] { seen = &transfer_category(); }).join();
    EXPECT_EQ(seen, &transfer_category());
    // The generic side never claims equivalence with these categories.
    EXPECT_FALSE(libusb_category().equivalent(std::error_code(5, std::generic_category()), -1));
}

}  // namespace
