/*
 * Turns the four-byte error report of a device into a std::error_code that carries a readable
 * message and can be compared with generic errno conditions. DecodeDeviceError splits the reply
 * into two 16-bit words, picks a category by the high byte of the second and cuts the first down
 * to the bits that category uses. The categories share a base class that answers comparisons
 * through one virtual hook, Equivalent. They hold no mutable state, and each exists as a single
 * static object.
 */
#include <cerrno>
#include <string>

#include "device_error_texts.hpp"
#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/error.hpp"

namespace velk::usb::vendor_cmd::error {
namespace {

// Scans linearly and returns the first entry with this code. A null result means the code is
// absent, so callers must substitute a text before building a std::string from it.
const char* Lookup(std::span<const detail::CodeText> table, int code) {
    for (const auto& entry : table)
        if (entry.code == code) return entry.text;
    return nullptr;
}

bool IsGeneric(const std::error_condition& condition, int errno_value) {
    return condition == std::error_condition(errno_value, std::generic_category());
}

// Base of the six categories: the second equivalence overload is always false.
class DeviceCategory : public std::error_category {
public:
    // The standard library asks this overload when the condition side belongs to one of these
    // categories. The inherited version would match a code of the same category and value.
    bool equivalent(const std::error_code&, int) const noexcept override { return false; }
    // Replaces the inherited test against default_error_condition. Firmware value 32, for example,
    // gives EBUSY here, so the code compares equal to std::errc::device_or_resource_busy.
    bool equivalent(int value, const std::error_condition& condition) const noexcept override {
        const int e = Equivalent(value);
        return e != 0 && IsGeneric(condition, e);
    }

protected:
    // Returns the errno value that a device value corresponds to, or 0 when there is none; 0
    // matches no condition at all.
    virtual int Equivalent(int value) const noexcept = 0;
};

class SystemErrCategory final : public DeviceCategory {
public:
    const char* name() const noexcept override { return "firmware"; }
    std::string message(int value) const override {
        // The low byte is read as signed to match the codes of the table: 255 becomes -1 and 128
        // becomes -128.
        const int s = static_cast<std::int8_t>(value & 0xFF);
        // Bytes 0x80 to 0xFD end here without a table search; only 0xFE (-2) and 0xFF (-1) remain
        // on the negative side.
        if (s < -2) return "unknown";
        const char* text = Lookup(detail::kFirmwareTexts, s);
        return text != nullptr ? text : "unknown";
    }

protected:
    int Equivalent(int value) const noexcept override {
        // Works on the unsigned byte, unlike message(): the code looked up there as -1 is case 255
        // here.
        switch (value & 0xFF) {
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
            case 8:
            case 9:
            case 12:
            case 14:
            case 15:
            case 19:
            case 21:
            case 22:
            case 24:
            case 28:
            case 64:
            case 71:
            case 75:
            case 76:
            case 77:
            case 80:
            case 96:
            case 102:
            case 103:
            case 104:
            case 107:
            case 114:
            case 115:
            case 121: return EINVAL;
            case 32:
            case 124: return EBUSY;
            case 69: return ETIMEDOUT;
            case 70:
            case 255: return EOPNOTSUPP;
            // An unlisted code is still an error; it just equals no generic condition.
            default: return 0;
        }
    }
};

class I2cErrCategory final : public DeviceCategory {
public:
    const char* name() const noexcept override { return "i2c"; }
    std::string message(int value) const override {
        static constexpr const char* kTexts[] = {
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
        // The test covers the whole low byte, so the index below stays within the 15 texts, 0 to
        // 14. A value of 0x100 has low byte 0 and gets the first text.
        if ((value & 0xFF) > 14) return "unknown";
        return kTexts[value & 0xF];
    }

protected:
    int Equivalent(int) const noexcept override { return EIO; }
};

class AxiErrCategory final : public DeviceCategory {
public:
    const char* name() const noexcept override { return "axi"; }
    std::string message(int value) const override {
        static constexpr const char* kTexts[] = {"normal access success", "exclusive access success", "slave error",
                                                 "decode error"};
        const int low = value & 0xFF;
        return low < 4 ? kTexts[low] : "unknown";
    }

protected:
    // Looks at the whole value, which make_error_code has already reduced to one byte. Values 0
    // and 1 are successful accesses and have no errno.
    int Equivalent(int value) const noexcept override { return (value == 2 || value == 3) ? EIO : 0; }
};

class XilinxErrCategory final : public DeviceCategory {
public:
    const char* name() const noexcept override { return "xilinx"; }
    std::string message(int value) const override {
        // Sixteen bits are kept and read as signed, so a stored value of 0xFFFF is searched for as
        // -1.
        const char* text = Lookup(detail::kXilinxTexts, static_cast<std::int16_t>(value & 0xFFFF));
        return text != nullptr ? text : "unknown";
    }

protected:
    int Equivalent(int) const noexcept override { return EIO; }
};

class PowerErrCategory final : public DeviceCategory {
public:
    const char* name() const noexcept override { return "power"; }
    std::string message(int value) const override {
        switch (value & 0xFF) {
            case 1:
                return " Output voltage has fallen below 0.35-V level during operation or output didn't reach "
                       "0.35-V level in 1 ms from enable.";
            case 2: return "output current limit is active";
            default: return "unknown";
        }
    }

protected:
    int Equivalent(int) const noexcept override { return EIO; }
};

class TpxErrCategory final : public DeviceCategory {
public:
    const char* name() const noexcept override { return "timepix"; }
    std::string message(int value) const override {
        // Reducing to the low byte lets 0x100, the stored form of a code 0 failure, find the text
        // of case 0.
        const int low = value & 0xFF;
        switch (low) {
            case 0: return "chip not ready";
            case 1: return "clock not aligned";
            case 2: return "chip is busy";
            case 3: return "operation failed";
            case 4: return "data channel failure";
            case 5: return "data overflow";
            case 69: return "operation timed out";
            default: return "unknown(" + std::to_string(low) + ")";
        }
    }

protected:
    int Equivalent(int value) const noexcept override {
        switch (value & 0xFF) {
            case 0:
            case 1:
            case 3:
            case 4:
            case 5: return EIO;
            case 2: return EBUSY;
            default: return 0;
        }
    }
};

// Error codes compare their categories by address, so each category type must have exactly one
// object. The function-local static provides it, and its initialization is thread-safe.
template <typename Category>
const std::error_category& Instance() noexcept {
    static const Category category;
    return category;
}

}  // namespace

namespace system {
const std::error_category& category() noexcept { return Instance<SystemErrCategory>(); }
// The mask stores an unsigned byte: a code of -1 is kept as 255, which message() turns back into
// -1.
std::error_code make_error_code(SystemErrCode code) noexcept { return {static_cast<int>(code) & 0xFF, category()}; }
}  // namespace system

namespace i2c {
const std::error_category& category() noexcept { return Instance<I2cErrCategory>(); }
// Code 0 yields a value of 0, which tests as no error; DecodeDeviceError therefore handles that
// code before calling here.
std::error_code make_error_code(I2CErrCode code) noexcept { return {static_cast<int>(code) & 0xFF, category()}; }
}  // namespace i2c

namespace axi {
const std::error_category& category() noexcept { return Instance<AxiErrCategory>(); }
std::error_code make_error_code(AxiErrCode code) noexcept {
    const int value = static_cast<int>(code) & 0xFF;
    // Both values are successes. Value 1 kept in this category would test as an error, so an empty
    // code is returned instead.
    if (value == 0 || value == 1) return {};
    return {value, category()};
}
}  // namespace axi

namespace xil {
const std::error_category& category() noexcept { return Instance<XilinxErrCategory>(); }
// Keeps 16 bits where the other categories keep 8, because message() searches its table with a
// 16-bit code.
std::error_code make_error_code(XilinxErrCode code) noexcept { return {static_cast<int>(code) & 0xFFFF, category()}; }
}  // namespace xil

namespace power {
const std::error_category& category() noexcept { return Instance<PowerErrCategory>(); }
std::error_code make_error_code(PowerErrCode code) noexcept { return {static_cast<int>(code) & 0xFF, category()}; }
}  // namespace power

namespace tpx {
const std::error_category& category() noexcept { return Instance<TpxErrCategory>(); }
std::error_code make_error_code(Timepix3ErrCode code) noexcept { return {static_cast<int>(code) & 0xFF, category()}; }
}  // namespace tpx

// The value that stands for a failure whose code is 0 in a category where 0 is an error; the
// categories read its message and equivalence from the low byte.
constexpr int kZeroCodeFailure = 0x100;

// Both words are little-endian, code first. Reply 05 00 00 01 gives code 5 and source 0x0100,
// hence category 1 (i2c) with value 5, the NACK of the fifth preamble byte.
std::error_code DecodeDeviceError(std::span<const std::uint8_t> reply) {
    // Bytes missing from a short reply count as 0, so an empty reply decodes as success. Bytes
    // after the fourth are ignored.
    std::uint8_t b[4] = {};
    for (std::size_t i = 0; i < 4 && i < reply.size(); ++i)
        b[i] = reply[i];
    const std::uint16_t code = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    const std::uint16_t source = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
    // Both words must be 0 here, since code 0 with source 0x0600 is the failure "chip not ready".
    if (code == 0 && source == 0) return {};

    const std::uint8_t category_number = static_cast<std::uint8_t>(source >> 8);
    std::error_code ec;
    switch (category_number) {
        case 0: ec = system::make_error_code(static_cast<system::SystemErrCode>(code & 0xFF)); break;
        case 1:
            // Code 0 is a failure too ("slave NACK-ed the zeroth byte of the preamble"): it keeps a
            // non-zero value whose low byte is 0.
            ec = (code & 0xF) == 0 ? std::error_code(kZeroCodeFailure, i2c::category())
                                   : i2c::make_error_code(static_cast<i2c::I2CErrCode>(code & 0xF));
            break;
        // Two bits remain, so the result is one of the four AXI responses; 0 and 1 come back as an
        // empty code.
        case 2: ec = axi::make_error_code(static_cast<axi::AxiErrCode>(code & 3)); break;
        case 3: ec = xil::make_error_code(static_cast<xil::XilinxErrCode>(code)); break;
        case 4:
            VELK_LOG_WARN("Translation of device errors from the flash memory category not implemented yet");
            return std::make_error_code(std::errc::protocol_error);
        // The value sits in bits 1 and 2 of the code: 0x04 shifts to 2, the current limit, and
        // 0x02 shifts to 1, the voltage drop.
        case 5: ec = power::make_error_code(static_cast<power::PowerErrCode>(((code & 0xFF) >> 1) & 3)); break;
        case 6:
            // Code 0 ("chip not ready") is a failure: the same non-zero value with a low byte of 0.
            ec = (code & 0xFF) == 0 ? std::error_code(kZeroCodeFailure, tpx::category())
                                    : tpx::make_error_code(static_cast<tpx::Timepix3ErrCode>(code & 0xFF));
            break;
        default:
            VELK_LOG_ERROR("BUG: Processing of device error category '%hhu' not implemented", category_number);
            // Categories from 7 up still have to reach the caller as a failure, so a generic error
            // stands in for the undecoded one.
            return std::make_error_code(std::errc::protocol_error);
    }
    // A produced value of 0 is success whatever its category.
    if (ec.value() == 0) return {};
    return ec;
}

}  // namespace velk::usb::vendor_cmd::error
