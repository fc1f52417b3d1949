#pragma once

// The board EEPROM on the controller's I2C bus: a 24CS512 with its 64-KiB main array at one
// device address and its 256-byte security area (0x0800-0x08FF; 0x0800-0x087F factory-programmed
// and read-only) at another. Both take 16-bit register addresses.
//
// As the chip does:
// - a write stays inside its 128-byte page: bytes past the page end wrap to the page start;
// - after a write the chip is busy for the write cycle time (5 ms by default) and NACKs its
//   address byte (i2c status 0) until it is done;
// - reads continue across pages (the main array rolls over at its end).
// Accesses outside the security area, and writes to its read-only half, are NACKed in the data
// phase (i2c status 8).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "velk/emu/firmware/peripherals.hpp"

namespace velk::emu::firmware::power {

inline constexpr std::uint16_t kEepromAddress = 0x50;
inline constexpr std::uint16_t kEepromSecurityAddress = 0x58;
inline constexpr std::size_t kEepromPageSize = 128;
inline constexpr std::size_t kEepromSize = 0x10000;
inline constexpr std::uint16_t kSecurityFirst = 0x0800;
inline constexpr std::uint16_t kSecurityLast = 0x08FF;
inline constexpr std::uint16_t kSecurityWritableFirst = 0x0880;

class Eeprom24cs512 : public std::enable_shared_from_this<Eeprom24cs512> {
public:
    // One write as the chip received it.
    struct WriteRecord {
        bool security = false;
        std::uint16_t address = 0;
        std::size_t length = 0;
        bool crossed_page = false;  // the data wrapped inside its page
        std::chrono::steady_clock::time_point at{};
    };

    explicit Eeprom24cs512(std::chrono::microseconds write_cycle = std::chrono::milliseconds(5));

    // Attaches the main array and the security area to the bus.
    void AttachTo(I2cBus& bus, std::uint16_t main_address = kEepromAddress,
                  std::uint16_t security_address = kEepromSecurityAddress);

    std::vector<std::uint8_t> Main(std::size_t offset, std::size_t size) const;
    std::vector<std::uint8_t> Security(std::size_t offset, std::size_t size) const;  // offsets from 0x0800

    std::vector<WriteRecord> Writes() const;
    // Accesses refused because the chip was still busy.
    std::uint64_t BusyRefusals() const;
    // The next `times` accesses after `skip` are NACKed in the data phase.
    void FailAccesses(unsigned times, unsigned skip = 0);
    // Write cycle time of later writes; ends a write cycle in progress at once.
    void SetWriteCycle(std::chrono::microseconds write_cycle);
    void EndWriteCycle();

private:
    class Area;
    // `in` holds the data of a write, `out` receives the data of a read.
    DeviceError Access(bool security, const I2cAccess& access, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out);

    mutable std::mutex mutex_;
    std::chrono::microseconds write_cycle_;
    std::vector<std::uint8_t> main_;
    std::vector<std::uint8_t> security_;
    std::chrono::steady_clock::time_point busy_until_{};
    std::vector<WriteRecord> writes_;
    std::uint64_t busy_refusals_ = 0;
    unsigned fail_times_ = 0;
    unsigned fail_skip_ = 0;
};

}  // namespace velk::emu::firmware::power
