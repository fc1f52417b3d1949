/*
 * Emulates an EEPROM that answers at two I2C addresses, one for the main memory and one for the
 * security area. A small adapter per address forwards bus traffic to one Access method, which
 * applies the write-cycle delay, injected failures, range rules and page wrapping. Both areas
 * share one mutex, one busy period and one write log. The chip must be owned by a shared_ptr
 * before it is attached to a bus.
 */
#include "velk/emu/firmware/power/eeprom.hpp"

#include <algorithm>

namespace velk::emu::firmware::power {

namespace {

// The factory-programmed half of the security area: a fixed serial pattern.
std::vector<std::uint8_t> FactorySecurity() {
    // Both bounds are inclusive, hence the plus one. Bytes that the loop below leaves alone stay
    // 0xFF, the erased state.
    std::vector<std::uint8_t> bytes(kSecurityLast - kSecurityFirst + 1, 0xFF);
    // Covers only the read-only part. The first bytes come out as 0xA5, 0xA2 (0xA5 ^ 7) and 0xAB
    // (0xA5 ^ 14).
    for (std::size_t i = 0; i < kSecurityWritableFirst - kSecurityFirst; ++i)
        bytes[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    return bytes;
}

}  // namespace

// One device address of the chip on the bus.
class Eeprom24cs512::Area : public I2cPeripheral {
public:
    // The bus owns the adapter, so a weak pointer keeps the bus from prolonging the chip's life.
    Area(std::weak_ptr<Eeprom24cs512> chip, bool security) : chip_(std::move(chip)), security_(security) {}
    DeviceError Write(const I2cAccess& access, std::span<const std::uint8_t> data) override {
        const std::shared_ptr<Eeprom24cs512> chip = chip_.lock();
        // Once the chip is destroyed its address behaves as if no device were there.
        if (!chip) return DeviceError::I2c(status::kI2cAddressNack);
        return chip->Access(security_, access, data, {});
    }
    DeviceError Read(const I2cAccess& access, std::span<std::uint8_t> data) override {
        const std::shared_ptr<Eeprom24cs512> chip = chip_.lock();
        if (!chip) return DeviceError::I2c(status::kI2cAddressNack);
        return chip->Access(security_, access, {}, data);
    }

private:
    std::weak_ptr<Eeprom24cs512> chip_;
    bool security_;
};

Eeprom24cs512::Eeprom24cs512(std::chrono::microseconds write_cycle)
    : write_cycle_(write_cycle), main_(kEepromSize, 0xFF), security_(FactorySecurity()) {}

// weak_from_this yields an empty pointer if no shared_ptr owns the chip, and then every access
// would get an address NACK.
void Eeprom24cs512::AttachTo(I2cBus& bus, std::uint16_t main_address, std::uint16_t security_address) {
    bus.Attach(main_address, std::make_shared<Area>(weak_from_this(), false));
    bus.Attach(security_address, std::make_shared<Area>(weak_from_this(), true));
}

// Handles both directions: access.read decides which span is used and the other one is empty.
DeviceError Eeprom24cs512::Access(bool security, const I2cAccess& access, std::span<const std::uint8_t> in,
                                  std::span<std::uint8_t> out) {
    const bool write = !access.read;
    const std::size_t size = write ? in.size() : out.size();
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Comes first, so polling during a write cycle uses up no injected failure. The address NACK
    // is what a host polls on, and a write to either area makes both busy.
    if (now < busy_until_) {
        ++busy_refusals_;
        return DeviceError::I2c(status::kI2cAddressNack);
    }
    // The chip takes two-byte memory addresses only.
    if (access.register_width != 2) return DeviceError::I2c(status::kI2cDataNack);
    if (fail_times_ > 0) {
        // Skipped accesses carry on to the normal checks. With times 2 and skip 1, the first
        // access goes on, the next two fail and the fourth goes on.
        if (fail_skip_ > 0) {
            --fail_skip_;
        } else {
            --fail_times_;
            return DeviceError::I2c(status::kI2cDataNack);
        }
    }
    const std::size_t address = access.reg;
    std::vector<std::uint8_t>& memory = security ? security_ : main_;
    std::size_t base = 0;
    if (security) {
        // The whole security access must lie inside the area, so unlike main memory it cannot wrap
        // at the end.
        if (address < kSecurityFirst || address + size > static_cast<std::size_t>(kSecurityLast) + 1)
            return DeviceError::I2c(status::kI2cDataNack);
        // The part below kSecurityWritableFirst can be read but not written.
        if (write && address < kSecurityWritableFirst) return DeviceError::I2c(status::kI2cDataNack);
        base = kSecurityFirst;
    }
    if (!write) {
        // Sequential reads wrap at the end of main memory: four bytes starting two before the end
        // return the last two and then the first two.
        for (std::size_t i = 0; i < size; ++i)
            out[i] = memory[(address - base + i) % memory.size()];
        return {};
    }
    // A page write: the address counter wraps inside the page.
    const std::size_t page = address & ~(kEepromPageSize - 1);
    bool crossed = false;
    for (std::size_t i = 0; i < size; ++i) {
        // Measured from the page start, so it may pass the page size and is then folded back.
        // Three bytes starting at a page's last byte land on that byte and on the page's first
        // two.
        const std::size_t offset = (address + i) - page;
        if (offset >= kEepromPageSize) crossed = true;
        memory[page - base + offset % kEepromPageSize] = in[i];
    }
    // The log keeps the address and size as requested and notes whether the write wrapped.
    writes_.push_back({security, access.reg, size, crossed, now});
    busy_until_ = now + write_cycle_;
    return {};
}

// Out-of-range requests are cut short, and an offset past the end gives an empty result. Clamping
// the offset first keeps the subtraction from underflowing.
std::vector<std::uint8_t> Eeprom24cs512::Main(std::size_t offset, std::size_t size) const {
    std::lock_guard lock(mutex_);
    offset = std::min(offset, main_.size());
    size = std::min(size, main_.size() - offset);
    return {main_.begin() + static_cast<std::ptrdiff_t>(offset),
            main_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

// The offset counts from the start of the security area, not from device address zero.
std::vector<std::uint8_t> Eeprom24cs512::Security(std::size_t offset, std::size_t size) const {
    std::lock_guard lock(mutex_);
    offset = std::min(offset, security_.size());
    size = std::min(size, security_.size() - offset);
    return {security_.begin() + static_cast<std::ptrdiff_t>(offset),
            security_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

std::vector<Eeprom24cs512::WriteRecord> Eeprom24cs512::Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::uint64_t Eeprom24cs512::BusyRefusals() const {
    std::lock_guard lock(mutex_);
    return busy_refusals_;
}

// Replaces earlier settings; times 0 turns failures off.
void Eeprom24cs512::FailAccesses(unsigned times, unsigned skip) {
    std::lock_guard lock(mutex_);
    fail_times_ = times;
    fail_skip_ = skip;
}

// Takes effect with the next write; a cycle already running keeps its end time.
void Eeprom24cs512::SetWriteCycle(std::chrono::microseconds write_cycle) {
    std::lock_guard lock(mutex_);
    write_cycle_ = write_cycle;
}

void Eeprom24cs512::EndWriteCycle() {
    std::lock_guard lock(mutex_);
    busy_until_ = {};
}

}  // namespace velk::emu::firmware::power
