/*
 * Splits EEPROM reads and writes into I2C transfers of at most 128 bytes. Read, Write and Erase
 * first check the range against the region table, then share Transfer, which moves done forward
 * chunk by chunk. Erase is a write of 0xFF bytes. The security area uses the same code with its
 * own region table. Callers set done to 0 for a new transfer, since nothing here resets it.
 */
#include "velk/sdk/modules/eeprom.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "request_timeout.hpp"
#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"

namespace velk::sdk {

namespace {

namespace i2c = velk::usb::vendor_cmd::i2c;

constexpr std::size_t kChunk = 128;
constexpr std::chrono::milliseconds kPause{5};

bool Holds(const IEepromControl::Region& region, std::uint16_t address, std::size_t size) {
    // No region spans more than 32 bits of addresses; larger sizes must not wrap the sum below.
    if (size > 0xFFFFFFFFu) return false;
    const std::int64_t first = address;
    // Inclusive end, in signed 64 bits so it cannot wrap: 16 bytes at 0xFFF0 end at 0xFFFF and
    // fit, 17 do not. Size 0 gives first - 1, so an empty range at a region's first address is
    // refused.
    const std::int64_t end = first + static_cast<std::int64_t>(size) - 1;
    const auto lo = static_cast<std::int64_t>(region.first);
    const auto hi = static_cast<std::int64_t>(region.last);
    return lo <= first && first <= hi && lo <= end && end <= hi;
}

}  // namespace

Eeprom24CS512::Eeprom24CS512(UsbDevice& device, i2c::DeviceAddress address, std::string_view name)
    : device_(device), address_(address), info_{std::string(name), "24CS512", {{1, 512, 128, 0x0000, 0xFFFF}}} {}

// The range must fit inside one region; crossing from one into its neighbour gives null. The
// pointer refers into info_.regions and dangles once SetRegions replaces them.
const IEepromControl::Region* Eeprom24CS512::FindRegion(std::uint16_t address, std::size_t size) const {
    for (const Region& region : info_.regions)
        if (Holds(region, address, size)) return &region;
    return nullptr;
}

std::error_code Eeprom24CS512::Read(RegisterAddress address, std::span<std::uint8_t> data, std::size_t& done) {
    if (FindRegion(address.get(), data.size()) == nullptr) {
        VELK_LOG_ERROR("Read exceeds EEPROM address range.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    return Transfer(true, address.get(), data, done, kChunk);
}

std::error_code Eeprom24CS512::CheckWrite(std::uint16_t address, std::size_t size, std::size_t& page_size) const {
    if (FindRegion(address, size) == nullptr) {
        VELK_LOG_ERROR("Write exceeds the valid EEPROM address range.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    page_size = kChunk;
    // Checks each region holding the range, not just the first: if regions overlap, one read-only
    // match refuses the write and the smallest page size applies.
    for (const Region& r : info_.regions) {
        if (!Holds(r, address, size)) continue;
        if (r.writable == 0) {
            VELK_LOG_ERROR("The region containing the address range is read-only.");
            return std::make_error_code(std::errc::invalid_argument);
        }
        // A page size of 0 keeps the 128-byte default, which also keeps the modulo in Transfer
        // from dividing by zero.
        if (r.page_size != 0) page_size = std::min<std::size_t>(page_size, r.page_size);
    }
    return {};
}

std::error_code Eeprom24CS512::Write(RegisterAddress address, std::span<std::uint8_t> data, std::size_t& done) {
    std::size_t page_size = kChunk;
    if (const std::error_code ec = CheckWrite(address.get(), data.size(), page_size)) return ec;
    return Transfer(false, address.get(), data, done, page_size);
}

std::error_code Eeprom24CS512::Erase(RegisterAddress address, std::size_t length, std::size_t& done) {
    // The range is checked before the blank data is built: it holds at most the 64-KiB array.
    std::size_t page_size = kChunk;
    if (const std::error_code ec = CheckWrite(address.get(), length, page_size)) return ec;
    std::vector<std::uint8_t> blank(length, 0xFF);
    return Transfer(false, address.get(), blank, done, page_size);
}

std::error_code Eeprom24CS512::Info(EepromInfo& info) {
    info = info_;
    return {};
}

std::error_code Eeprom24CS512::Transfer(bool read, std::uint16_t address, std::span<std::uint8_t> data,
                                        std::size_t& done, std::size_t page_size) {
    // The 7-bit address moves up one bit and the lowest bit selects the direction: 0x50 becomes
    // 0xA0 for a write, 0xA1 for a read.
    const auto device_address =
        i2c::DeviceAddress(static_cast<std::uint16_t>(((address_.get() << 1) & 0xFF) | (read ? 1 : 0)));
    while (done < data.size()) {
        const auto reg = static_cast<std::uint16_t>(address + done);
        // Writing 200 bytes at 0x0070 with 128-byte pages gives chunks of 16, 128 and 56; reading
        // them gives 128 and 72.
        std::size_t chunk = std::min(data.size() - done, kChunk);
        // A page write wraps inside its page on the chip: end every write chunk at the page end.
        if (!read) chunk = std::min(chunk, page_size - reg % page_size);
        if (const std::error_code ec = i2c::Transfer(device_, device_address, i2c::RegisterAddress16(reg),
                                                     data.subspan(done, chunk), kTimeout)) {
            // The failed chunk is not counted, so repeating the call with the same arguments
            // resumes at it.
            VELK_LOG_ERROR("I2C transfer failed - %s: %s.", ec.category().name(), ec.message().c_str());
            return ec;
        }
        // The chip's write cycle (sleep_for resumes after a signal).
        std::this_thread::sleep_for(kPause);
        done += chunk;
    }
    return {};
}

Eeprom24CS512Secure::Eeprom24CS512Secure(UsbDevice& device, i2c::DeviceAddress address, std::string_view name)
    : Eeprom24CS512(device, address, name) {
    // Replaces the main array's table set by the base constructor. A range such as 32 bytes at
    // 0x0870 spans both pages and is refused, even for reading.
    SetRegions({{0, 1, 128, 0x0800, 0x087F}, {1, 1, 128, 0x0880, 0x08FF}});
}

}  // namespace velk::sdk
