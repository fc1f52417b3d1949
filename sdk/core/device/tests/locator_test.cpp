/*
 * Pins down how UsbLocator splits a string into by_serial, value and text, for a serial of eight
 * characters after usb:sn: and for an index after usb:ix:. Accepted inputs are compared field by
 * field. Rejected ones must fail with the same message through the throwing constructor and
 * through TryFromString, which logs it instead. The last test checks that a locator keeps its own
 * copy of the characters. No USB device is involved.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support.hpp"
#include "velk/sdk/locator.hpp"

namespace coretest {
namespace {

using velk::sdk::UsbLocator;

struct LocatorCase {
    std::string input;
    bool by_serial;
    std::string value;
    // Repeats the input for a serial and for an index that is empty or has one or two digits. For
    // other index values it is empty although the value is kept: usb:ix:4a gives value 4a and no
    // text.
    std::string text;
};

TEST(Locator, AcceptedForms) {
    const LocatorCase cases[] = {
        {"usb:sn:ABCD1234", true, "ABCD1234", "usb:sn:ABCD1234"},
        {"usb:sn:a b:c-d!", true, "a b:c-d!", "usb:sn:a b:c-d!"},  // any eight characters
        {"usb:ix:7", false, "7", "usb:ix:7"},
        {"usb:ix:42", false, "42", "usb:ix:42"},
        {"usb:ix:", false, "", "usb:ix:"},
        {"usb:ix:123", false, "123", ""},
        {"usb:ix:x", false, "x", ""},
        {"usb:ix:4a", false, "4a", ""},
    };
    for (const LocatorCase& c : cases) {
        SCOPED_TRACE(c.input);
        const UsbLocator locator(c.input);
        EXPECT_EQ(locator.by_serial, c.by_serial);
        EXPECT_EQ(locator.value, c.value);
        EXPECT_EQ(locator.text, c.text);
    }
}

TEST(Locator, RejectedFormsThrowAndTryFromStringLogsOnce) {
    // One input per way to fail: serial too short, serial too long, upper-case prefix, unknown
    // kind, cut-off prefix, empty string and missing serial.
    const std::string rejected[] = {"usb:sn:ABC", "usb:sn:ABCD12345", "USB:SN:ABCD1234", "usb:xx:1", "usb:s",
                                    "",           "usb:sn:"};
    for (const std::string& input : rejected) {
        SCOPED_TRACE(input);
        try {
            UsbLocator locator(input);
            // Reached only when the constructor did not throw; the failure is recorded and the
            // loop goes on to the next input.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "string '" + input + "' is not a valid USB locator");
        }
        // Created anew for each input and after the constructor check, so the single line counted
        // below can only come from this TryFromString call.
        LogCapture log;
        EXPECT_FALSE(UsbLocator::TryFromString(input).has_value());
        const auto lines = log.Matching(velk::log::kError, "Locator string parsing failed - ");
        // Stops the test on a wrong count, because lines[0] must not be read from an empty list.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Locator string parsing failed - string '" + input + "' is not a valid USB locator.");
    }
}

TEST(Locator, ValueOutlivesTheCallersString) {
    std::optional<UsbLocator> locator;
    {
        auto text = std::make_unique<std::string>("usb:sn:QWERTY12");
        locator = UsbLocator::TryFromString(*text);
        // The source is overwritten and then freed at the end of the block, so a locator that
        // merely pointed into it could not pass the checks below.
        text->assign(text->size(), 'x');
    }
    ASSERT_TRUE(locator.has_value());
    EXPECT_EQ(locator->value, "QWERTY12");
    EXPECT_EQ(locator->text, "usb:sn:QWERTY12");
}

}  // namespace
}  // namespace coretest
