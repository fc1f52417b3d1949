/*
 * Checks how the four-byte error reply of the device becomes a std::error_code, and what the error
 * categories say about their values. The first test sends a table of code and source pairs through
 * DecodeDeviceError and compares category, value, text, matching std::errc and log output. The
 * second feeds it replies that are cut short. The last asks the categories directly for messages
 * and equivalences, without any reply. No device or emulator takes part: the replies are plain
 * bytes built in the tests.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/error.hpp"

namespace {

using namespace velk::usb::vendor_cmd::error;

// Collects log messages as pairs of verbosity and text. The log calls Fn with the object passed as
// user, so an instance must stay alive until its callback is removed.
struct Lines {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    static void Fn(void* user, const velk::log::Message& m) {
        auto* l = static_cast<Lines*>(user);
        std::lock_guard lock(l->mutex);
        l->lines.emplace_back(m.verbosity, m.message);
    }
};

// Lays out code and then source, low byte first: code 5 with source 0x0100 gives 05 00 00 01.
std::vector<std::uint8_t> Reply(std::uint16_t code, std::uint16_t source) {
    return {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(source),
            static_cast<std::uint8_t>(source >> 8)};
}

TEST(DeviceErrorReply, Decoding) {
    struct Case {
        std::uint16_t code, source;
        const char* category;  // null: success
        int value;
        const char* message;
        // The only one of the conditions tried below that the code may equal; nullopt means it
        // must equal none of them.
        std::optional<std::errc> equal;
        int log_verbosity;  // 1: none
        const char* log;
    };
    // The high byte of source picks the category: 0x0100 and 0x01FF both give i2c. How much of
    // code survives depends on the category: firmware keeps the low byte, so 0x0110 becomes 0x10
    // and 0x0100 is success, while xilinx keeps 1126 whole.
    const Case cases[] = {
        {0, 0, nullptr, 0, "", std::nullopt, 1, ""},
        {5, 0x0100, "i2c", 5, "slave NACK-ed the fifth byte of the preamble", std::errc::io_error, 1, ""},
        // Code 0 is a failure in "i2c" and "timepix": it keeps a non-zero value with its text.
        {0, 0x0100, "i2c", 0x100, "slave NACK-ed the zeroth byte of the preamble", std::errc::io_error, 1, ""},
        {0x30, 0x01FF, "i2c", 0x100, "slave NACK-ed the zeroth byte of the preamble", std::errc::io_error, 1, ""},
        {0, 0x0600, "timepix", 0x100, "chip not ready", std::errc::io_error, 1, ""},
        {0x0100, 0x0000, nullptr, 0, "", std::nullopt, 1, ""},
        {1, 0x0200, nullptr, 0, "", std::nullopt, 1, ""},
        {3, 0x0201, "axi", 3, "decode error", std::errc::io_error, 1, ""},
        {0xFFFF, 0x0000, "firmware", 255, "the requested feature/operation is not enabled in the current configuration",
         std::errc::operation_not_supported, 1, ""},
        {2, 0x0500, "power", 1,
         " Output voltage has fallen below 0.35-V level during operation or output didn't reach 0.35-V level in 1 ms "
         "from enable.",
         std::errc::io_error, 1, ""},
        {1, 0x0500, nullptr, 0, "", std::nullopt, 1, ""},
        {69, 0x0600, "timepix", 69, "operation timed out", std::nullopt, 1, ""},
        {200, 0x0600, "timepix", 200, "unknown(200)", std::nullopt, 1, ""},
        {2, 0x0600, "timepix", 2, "chip is busy", std::errc::device_or_resource_busy, 1, ""},
        {1126, 0x0300, "xilinx", 1126, "flash is erasing or programming", std::errc::io_error, 1, ""},
        {69, 0x0000, "firmware", 69, "timeout on relevant operation", std::errc::timed_out, 1, ""},
        {0x0110, 0x0000, "firmware", 0x10, "failed to allocate memory", std::nullopt, 1, ""},
        {1, 0x0700, "generic", EPROTO, "", std::errc::protocol_error, velk::log::kError,
         "BUG: Processing of device error category '7' not implemented"},
        {0, 0x0412, "generic", EPROTO, "", std::errc::protocol_error, velk::log::kWarning,
         "Translation of device errors from the flash memory category not implemented yet"},
    };
    for (const Case& c : cases) {
        Lines lines;
        // Registered afresh for each case and removed right after the decode, so lines holds only
        // what this one reply logged.
        velk::log::AddCallback("t", &Lines::Fn, &lines, velk::log::kDebug);
        const std::error_code ec = DecodeDeviceError(Reply(c.code, c.source));
        velk::log::RemoveCallback("t");
        SCOPED_TRACE(testing::Message() << c.code << "/" << c.source);
        // A success has no category, text or condition to compare, so the remaining checks are
        // skipped.
        if (c.category == nullptr) {
            EXPECT_FALSE(ec);
            continue;
        }
        EXPECT_STREQ(ec.category().name(), c.category);
        EXPECT_EQ(ec.value(), c.value);
        // An empty message means the text is not compared. The failing rows that use it expect the
        // generic category, whose wording comes from the C library.
        if (*c.message) {
            EXPECT_EQ(ec.message(), c.message);
        }
        for (const auto e :
             {std::errc::io_error, std::errc::device_or_resource_busy, std::errc::timed_out,
              std::errc::operation_not_supported, std::errc::invalid_argument, std::errc::protocol_error}) {
            // Tests both directions: the expected condition must match and the others must not.
            // timepix 69 says it timed out, yet it has to match none.
            EXPECT_EQ(ec == e, c.equal && *c.equal == e) << static_cast<int>(e);
        }
        if (c.log_verbosity != 1) {
            // Fatal on a wrong count, because the next lines index the first entry.
            ASSERT_EQ(lines.lines.size(), 1u);
            EXPECT_EQ(lines.lines[0].first, c.log_verbosity);
            EXPECT_EQ(lines.lines[0].second, c.log);
        } else {
            EXPECT_TRUE(lines.lines.empty());
        }
    }
}

TEST(DeviceErrorReply, ShortReplyLeavesMissingBytesZero) {
    const std::uint8_t two[] = {5, 0};  // source missing: 0, the firmware category
    EXPECT_EQ(DecodeDeviceError(two), (std::error_code{5, system::category()}));
    const std::uint8_t three[] = {2, 0, 0x00};  // high byte of the source missing
    EXPECT_EQ(DecodeDeviceError(three), (std::error_code{2, system::category()}));
    const std::uint8_t one[] = {0};
    EXPECT_FALSE(DecodeDeviceError(one));
    // An empty reply decodes like four zero bytes, which is firmware code 0 and thus success.
    EXPECT_FALSE(DecodeDeviceError({}));
}

TEST(DeviceErrorCategories, Messages) {
    const auto& fw = system::category();
    EXPECT_EQ(fw.message(254), "re-enumeration not required");
    EXPECT_EQ(fw.message(0), "unknown");
    EXPECT_EQ(fw.message(40), "unknown");
    EXPECT_EQ(fw.message(90), "unknown");
    EXPECT_EQ(fw.message(200), "unknown");
    EXPECT_EQ(fw.message(127), "card not responding to read/write transactions");
    EXPECT_EQ(fw.message(73), "dMA engine failed to completed requested operation");
    EXPECT_EQ(std::error_code(32, fw), std::errc::device_or_resource_busy);
    EXPECT_EQ(std::error_code(121, fw), std::errc::invalid_argument);
    EXPECT_NE(std::error_code(1, fw), std::errc::invalid_argument);

    EXPECT_EQ(i2c::category().message(14), "overflow of buffer during receive operation");
    EXPECT_EQ(i2c::category().message(15), "unknown");
    EXPECT_EQ(axi::category().message(1), "exclusive access success");
    EXPECT_EQ(axi::category().message(4), "unknown");
    // Value 1 is the exclusive access success named above, so it must not count as an I/O error.
    EXPECT_NE(std::error_code(1, axi::category()), std::errc::io_error);
    EXPECT_FALSE(axi::make_error_code(axi::AxiErrCode::ExOkay));
    EXPECT_EQ(xil::category().message(25), "unknown");
    EXPECT_EQ(xil::category().message(1451), "flash is write protected");
    EXPECT_EQ(power::category().message(2), "output current limit is active");
    EXPECT_EQ(power::category().message(3), "unknown");
    EXPECT_EQ(tpx::category().message(7), "unknown(7)");
    EXPECT_NE(std::error_code(69, tpx::category()), std::errc::timed_out);
    for (const auto* cat : {&system::category(), &i2c::category(), &axi::category(), &xil::category(),
                            &power::category(), &tpx::category()}) {
        // Same number, foreign category: a generic error 5 must not be taken for condition 5 of a
        // device category.
        EXPECT_FALSE(cat->equivalent(std::error_code(5, std::generic_category()), 5));
    }
}

}  // namespace
