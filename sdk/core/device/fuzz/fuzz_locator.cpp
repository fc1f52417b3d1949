// libFuzzer target of the locator string and of the product identification. The whole input is
// a locator; split at its first line feed it is also a product code and a version text.
//  - A locator is of the serial form exactly when it has 15 characters and begins "usb:sn:", else
//    of the index form when it begins "usb:ix:"; its prefix and value give the input back, and its
//    text is the input or (index form with more than two characters or a non-digit) empty. Any
//    other input throws std::invalid_argument with the documented text, which TryFromString logs
//    once instead.
//  - The identification gives exactly the identity of the product table for the pair, or ENODEV
//    with the one error line that names what is unknown, leaving the identity untouched.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/log.hpp"
#include "velk/sdk/locator.hpp"

namespace {

using velk::sdk::UsbLocator;
using velk::sdk::VelkDeviceId;

// The text up to its first NUL: what a C-string conversion or a "%s" sees of it.
std::string CText(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

std::vector<std::pair<int, std::string>> g_lines;

void Collect(void*, const velk::log::Message& m) { g_lines.emplace_back(m.verbosity, m.message); }

struct Row {
    const char* product;
    const char* version;
    VelkDeviceId identity;
};

constexpr Row kProducts[] = {
    {"HLVX", "2.02", 1}, {"HLVX", "2.03", 1}, {"HLVX", "3.00", 2},  {"HLVX", "3.01", 4},
    {"HLVX", "3.02", 5}, {"HLVX", "3.03", 8}, {"HLVX", "3.83", 9},  {"VORN", "2.01", 3},
    {"VORN", "2.10", 6}, {"VORN", "2.11", 7}, {"VORN", "3.00", 10},
};

void CheckLocator(std::string_view input) {
    const bool serial = input.size() == 15 && input.substr(0, 7) == "usb:sn:";
    const bool index = !serial && input.substr(0, 7) == "usb:ix:";
    const std::string what = "string '" + std::string(input) + "' is not a valid USB locator";

    std::optional<UsbLocator> parsed;
    try {
        parsed.emplace(input);
        VELK_FUZZ_CHECK(serial || index);
    } catch (const std::invalid_argument& e) {
        VELK_FUZZ_CHECK(!serial && !index);
        VELK_FUZZ_CHECK(e.what() == CText(what));
    } catch (...) {
        VELK_FUZZ_FAIL("the locator threw something other than std::invalid_argument");
    }

    g_lines.clear();
    const std::optional<UsbLocator> tried = UsbLocator::TryFromString(input);
    VELK_FUZZ_CHECK(tried.has_value() == parsed.has_value());
    if (!parsed) {
        const std::vector<std::pair<int, std::string>> lines = {
            {velk::log::kError, "Locator string parsing failed - " + CText(what) + "."}};
        VELK_FUZZ_CHECK(g_lines == lines);
        return;
    }
    VELK_FUZZ_CHECK(g_lines.empty());

    for (const UsbLocator* l : {&std::as_const(*parsed), &*tried}) {
        VELK_FUZZ_CHECK(l->by_serial == serial);
        const std::string_view prefix = serial ? UsbLocator::kSerialPrefix : UsbLocator::kIndexPrefix;
        VELK_FUZZ_CHECK(std::string(prefix) + l->value == input);
        const std::string_view rest = input.substr(7);
        const bool digits = rest.size() <= 2 && rest.find_first_not_of("0123456789") == std::string_view::npos;
        VELK_FUZZ_CHECK(l->text == (serial || digits ? std::string(input) : std::string()));
        if (serial) VELK_FUZZ_CHECK(l->value.size() == 8);
    }
}

void CheckIdentification(std::string_view input) {
    const std::size_t feed = input.find('\n');
    if (feed == std::string_view::npos) return;
    const std::string_view product = input.substr(0, feed);
    const std::string_view version = input.substr(feed + 1);

    std::optional<VelkDeviceId> expected;
    bool known_product = false;
    for (const Row& row : kProducts) {
        if (product != row.product) continue;
        known_product = true;
        if (version == row.version) expected = row.identity;
    }

    g_lines.clear();
    VelkDeviceId identity = 0xEE;
    const std::error_code ec = velk::sdk::impl::IdentifyDevice(product, version, identity);
    if (expected) {
        VELK_FUZZ_CHECK(!ec && identity == *expected && g_lines.empty());
        return;
    }
    VELK_FUZZ_CHECK(ec == std::error_code(ENODEV, std::generic_category()) && identity == 0xEE);
    std::string line;
    if (!known_product)
        line = "'" + CText(product) + "' device is not supported by this version of SDK.";
    else
        line = std::string(product == "VORN" ? "VoRN" : "Halvex") + " version " + CText(version) +
               " is not supported by this version of SDK.";
    const std::vector<std::pair<int, std::string>> lines = {{velk::log::kError, line}};
    VELK_FUZZ_CHECK(g_lines == lines);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::log::SetStderrVerbosity(-9);
    velk::log::AddCallback("fuzz", &Collect, nullptr, velk::log::kDebug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckLocator(input);
    CheckIdentification(input);
    return 0;
}
