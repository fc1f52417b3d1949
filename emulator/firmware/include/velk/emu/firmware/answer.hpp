#pragma once

// The vocabulary of the emulated vendor-command firmware: the device error it records when it
// refuses a request, the answer of a request handler, the interface of a firmware piece (a set of
// vendor requests it serves), and little-endian wire helpers.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "velk/emu/reply.hpp"

namespace velk::emu {
class Device;
}

namespace velk::emu::firmware {

// The firmware's error register: {uint16 code, uint16 source}, source high byte = category.
struct DeviceError {
    std::uint16_t code = 0;
    std::uint16_t source = 0;

    // Category numbers (high byte of the source).
    enum Category : std::uint8_t {
        kFirmware = 0,
        kI2c = 1,
        kAxi = 2,
        kXilinx = 3,
        kFlash = 4,
        kPower = 5,
        kTimepix = 6,
    };

    static constexpr DeviceError Raw(std::uint16_t code, std::uint16_t source) { return {code, source}; }
    static constexpr DeviceError In(std::uint8_t category, std::uint16_t code) {
        return {code, static_cast<std::uint16_t>(category << 8)};
    }
    // A status of the controller's operating system (a signed 8-bit code: -1 is 0xFF).
    static constexpr DeviceError Firmware(int code) {
        return In(kFirmware, static_cast<std::uint16_t>(static_cast<std::uint8_t>(code)));
    }
    static constexpr DeviceError I2c(std::uint8_t code) { return In(kI2c, code); }
    // AXI bus response: 2 slave error, 3 decode error.
    static constexpr DeviceError Axi(std::uint8_t response) { return In(kAxi, response); }
    static constexpr DeviceError Xilinx(std::int16_t code) { return In(kXilinx, static_cast<std::uint16_t>(code)); }
    static constexpr DeviceError Flash(std::uint16_t code) { return In(kFlash, code); }
    // Power status kind 1 (under-voltage) or 2 (current limit); the firmware carries it in bits 1-2.
    static constexpr DeviceError Power(std::uint8_t kind) {
        return In(kPower, static_cast<std::uint16_t>((kind & 3) << 1));
    }
    static constexpr DeviceError Timepix(std::uint8_t code) { return In(kTimepix, code); }

    constexpr bool IsError() const noexcept { return code != 0 || source != 0; }
    constexpr std::uint8_t CategoryNumber() const noexcept { return static_cast<std::uint8_t>(source >> 8); }
    // The 4-byte error reply.
    std::array<std::uint8_t, 4> Bytes() const noexcept {
        return {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                static_cast<std::uint8_t>(source), static_cast<std::uint8_t>(source >> 8)};
    }
    friend constexpr bool operator==(const DeviceError&, const DeviceError&) = default;
};

// Status codes the firmware uses for its own refusals.
namespace status {
inline constexpr int kBadSize = 5;                  // firmware: invalid size value
inline constexpr int kNotIdle = 32;                 // firmware: object not idle or done
inline constexpr int kInvalidParameter = 64;        // firmware: parameters invalid
inline constexpr int kTimeout = 69;                 // firmware: time-out
inline constexpr int kNotSupported = 70;            // firmware: not supported in current mode
inline constexpr int kBadIndex = 75;                // firmware: bad index value
inline constexpr int kOutOfRange = 102;             // firmware: out of range address
inline constexpr std::uint8_t kI2cAddressNack = 0;  // i2c: NACK of the address byte (no device)
inline constexpr std::uint8_t kI2cDataNack = 8;     // i2c: NACK during the data phase
inline constexpr std::uint8_t kAxiSlaveError = 2;
inline constexpr std::uint8_t kAxiDecodeError = 3;
}  // namespace status

// How the firmware answers one vendor request: the USB-level reply and the error it records in its
// error register (none: the register stays clear).
struct Answer {
    // Runs on the emulator thread right after the answer was given, with the device the firmware
    // is plugged in as (e.g. to leave the bus after a reset). Must not block.
    using After = std::function<void(const std::shared_ptr<Device>& device)>;

    Reply reply = Reply::Ack(0);
    DeviceError error;
    After after;

    // Completed with `bytes` of data stage (IN: filled; OUT: taken).
    static Answer Done(std::size_t bytes = 0) { return {Reply::Ack(bytes), {}, {}}; }
    // Refused: the request stalls and the error is recorded.
    static Answer Refuse(DeviceError e) { return {Reply::Stall(), e, {}}; }
    // Any reply with any recorded error (e.g. a usable-looking reply with an error recorded).
    static Answer With(Reply r, DeviceError e = {}) { return {r, e, {}}; }
};

// A part of the firmware that serves some vendor requests. Handle runs on an emulator thread (one
// request at a time per device) and must not block; pieces guard their own state, since tests
// inspect and change it from other threads.
class Piece {
public:
    virtual ~Piece() = default;
    // The bRequest codes this piece serves.
    virtual std::vector<std::uint8_t> Requests() const = 0;
    // `data`: wLength bytes to fill (IN) or the bytes received (OUT).
    virtual Answer Handle(const Setup& setup, std::span<std::uint8_t> data) = 0;
};

// Little-endian wire helpers; writes and reads beyond the span are dropped / read as 0.
namespace wire {
void PutU16(std::span<std::uint8_t> out, std::size_t offset, std::uint16_t value);
void PutU32(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value);
void PutI32(std::span<std::uint8_t> out, std::size_t offset, std::int32_t value);
void PutF32(std::span<std::uint8_t> out, std::size_t offset, float value);
// Copies at most `field` bytes of text and NUL padding into out[offset...]; with `terminate` the
// last byte of the field is always NUL.
void PutText(std::span<std::uint8_t> out, std::size_t offset, std::string_view text, std::size_t field,
             bool terminate = true);
std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t offset);
std::int32_t GetI32(std::span<const std::uint8_t> in, std::size_t offset);
float GetF32(std::span<const std::uint8_t> in, std::size_t offset);
// Bytes of the data stage actually served: min(wLength, size).
inline std::size_t Served(std::span<const std::uint8_t> data, std::size_t size) {
    return data.size() < size ? data.size() : size;
}
}  // namespace wire

}  // namespace velk::emu::firmware
