// libFuzzer target of the device error reply. The first four bytes are the reply as the transport
// reads it (missing bytes 0, further bytes ignored); the next four, when there, are a raw value
// asked of every device category.
//  - The code made from the reply is success exactly when the reply's category gives no failure,
//    else a value of the reply's category whose low byte is the code the category keeps, or
//    EPROTO with the one log line of an untranslated category;
//  - names, messages and generic equivalences are those of the categories' tables;
//  - every category answers message() and equivalent() for any value without throwing.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/error.hpp"

namespace {

namespace err = velk::usb::vendor_cmd::error;

std::vector<std::pair<int, std::string>> g_lines;

void Collect(void*, const velk::log::Message& m) { g_lines.emplace_back(m.verbosity, m.message); }

bool In(int v, std::initializer_list<int> values) {
    for (int x : values)
        if (x == v) return true;
    return false;
}

// The generic condition a category's value is equivalent to (0: none).
int Equivalent(const std::string& name, int value) {
    const int low = value & 0xFF;
    if (name == "firmware") {
        if (In(low, {2,  3,  4,  5,  6,  8,  9,  12,  14,  15,  19,  21,  22,  24, 28,
                     64, 71, 75, 76, 77, 80, 96, 102, 103, 104, 107, 114, 115, 121}))
            return EINVAL;
        if (low == 32 || low == 124) return EBUSY;
        if (low == 69) return ETIMEDOUT;
        if (low == 70 || low == 255) return EOPNOTSUPP;
        return 0;
    }
    if (name == "axi") return value == 2 || value == 3 ? EIO : 0;
    if (name == "timepix") {
        if (In(low, {0, 1, 3, 4, 5})) return EIO;
        return low == 2 ? EBUSY : 0;
    }
    return EIO;  // i2c, xilinx, power
}

// The message a category gives, where its table is small enough to restate; null otherwise.
std::string Message(const std::string& name, int value) {
    const int low = value & 0xFF;
    static const char* const kI2c[] = {
        "slave NACK-ed the zeroth byte of the preamble",
        "slave NACK-ed the first byte of the preamble",
        "slave NACK-ed the second byte of the preamble",
        "slave NACK-ed the third byte of the preamble",
        "slave NACK-ed the fourth byte of the preamble",
        "slave NACK-ed the fifth byte of the preamble",
        "slave NACK-ed the sixth byte of the preamble",
        "slave NACK-ed the seventh byte of the preamble",
        "slave sent a NACK during the data phase of a transfer",
        "poll operation has exited due to the slave returning an ACK or a NACK handshake",
        "poll operation with address repetition timed out",
        "underflow in buffer during transmit/write operation",
        "overflow of buffer during transmit operation",
        "underflow in buffer during receive/read operation",
        "overflow of buffer during receive operation",
    };
    static const char* const kAxi[] = {"normal access success", "exclusive access success", "slave error",
                                       "decode error"};
    if (name == "i2c") return low > 14 ? "unknown" : kI2c[low];
    if (name == "axi") return low < 4 ? kAxi[low] : "unknown";
    if (name == "power") {
        if (low == 1)
            return " Output voltage has fallen below 0.35-V level during operation or output didn't reach 0.35-V "
                   "level in 1 ms from enable.";
        return low == 2 ? "output current limit is active" : "unknown";
    }
    if (name == "timepix") {
        static const char* const kTpx[] = {"chip not ready",   "clock not aligned",    "chip is busy",
                                           "operation failed", "data channel failure", "data overflow"};
        if (low < 6) return kTpx[low];
        return low == 69 ? "operation timed out" : "unknown(" + std::to_string(low) + ")";
    }
    if (name == "firmware") {
        const int s = static_cast<std::int8_t>(low);
        if (s < -2 || s == 0 || (s >= 33 && s <= 63) || (s >= 87 && s <= 95)) return "unknown";
    }
    return {};  // a text of the long tables: only checked to be there
}

void CheckCategoryValue(const std::error_category& category, int value) {
    const std::string name = category.name();
    const std::string message = category.message(value);
    VELK_FUZZ_CHECK(!message.empty());
    const std::string expected = Message(name, value);
    VELK_FUZZ_CHECK(expected.empty() || message == expected);
    for (int e : {EINVAL, EBUSY, ETIMEDOUT, EOPNOTSUPP, EIO}) {
        const bool equivalent = category.equivalent(value, std::error_condition(e, std::generic_category()));
        VELK_FUZZ_CHECK(equivalent == (Equivalent(name, value) == e));
    }
    VELK_FUZZ_CHECK(!category.equivalent(std::error_code(value, category), value));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::log::SetStderrVerbosity(-9);
    velk::log::AddCallback("fuzz", &Collect, nullptr, velk::log::kDebug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t b[4] = {};
    if (size > 0) std::memcpy(b, data, size < 4 ? size : 4);
    const unsigned code = b[0] | b[1] << 8;
    const unsigned source = b[2] | b[3] << 8;
    const unsigned category = source >> 8;

    g_lines.clear();
    const std::error_code ec = err::DecodeDeviceError(std::span<const std::uint8_t>(data, size));

    // The category's name and the code it keeps; an empty name: success. Codes 0 of "i2c" and
    // "timepix" are failures ("zeroth byte", "chip not ready") and keep a non-zero value.
    const char* name = nullptr;
    unsigned kept = 0;
    bool fails = false;
    switch (category) {
        case 0: name = "firmware", kept = code & 0xFF, fails = kept != 0; break;
        case 1: name = "i2c", kept = code & 0xF, fails = true; break;
        case 2: name = "axi", kept = code & 3, fails = kept >= 2; break;
        case 3: name = "xilinx", kept = code, fails = kept != 0; break;
        case 5: name = "power", kept = ((code & 0xFF) >> 1) & 3, fails = kept != 0; break;
        case 6: name = "timepix", kept = code & 0xFF, fails = true; break;
        default: break;
    }
    if (code == 0 && source == 0) fails = false, name = "firmware";

    if (name == nullptr) {
        VELK_FUZZ_CHECK(ec == std::error_code(EPROTO, std::generic_category()));
        const std::vector<std::pair<int, std::string>> lines = {
            category == 4
                ? std::pair<int, std::string>{velk::log::kWarning,
                                              "Translation of device errors from the flash memory category not "
                                              "implemented yet"}
                : std::pair<int, std::string>{velk::log::kError, "BUG: Processing of device error category '" +
                                                                     std::to_string(category) + "' not implemented"}};
        VELK_FUZZ_CHECK(g_lines == lines);
    } else {
        VELK_FUZZ_CHECK(g_lines.empty());
        VELK_FUZZ_CHECK(static_cast<bool>(ec) == fails);
        if (fails) {
            VELK_FUZZ_CHECK(std::string(ec.category().name()) == name);
            VELK_FUZZ_CHECK((static_cast<unsigned>(ec.value()) & (category == 3 ? 0xFFFF : 0xFF)) == kept);
            VELK_FUZZ_CHECK(ec.value() == static_cast<int>(kept) || (kept == 0 && (ec.value() & 0xFF) == 0));
            CheckCategoryValue(ec.category(), ec.value());
        } else {
            VELK_FUZZ_CHECK(ec.value() == 0);
        }
    }

    int raw = 0;
    if (size >= 8) std::memcpy(&raw, data + 4, 4);
    for (const std::error_category* c : {&err::system::category(), &err::i2c::category(), &err::axi::category(),
                                         &err::xil::category(), &err::power::category(), &err::tpx::category()})
        CheckCategoryValue(*c, raw);
    return 0;
}
