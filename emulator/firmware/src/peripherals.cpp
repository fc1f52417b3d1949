/*
 * Emulates the GPIO pins, AXI registers, I2C bus and SPI buses behind the firmware's USB requests.
 * Each Handle method decodes wValue and wIndex, checks the request against its own mutex-guarded
 * state and answers with data or with a refusal from the fitting error family. The I2C and SPI
 * buses look up an attached peripheral under their lock, then release it and let the peripheral
 * move the bytes. An SPI bus must be initialised and then started before it accepts data.
 */
#include "velk/emu/firmware/peripherals.hpp"
#include "firmware_refusal.hpp"

#include <algorithm>
#include <cstring>

namespace velk::emu::firmware {
namespace {

Answer Xilinx(std::int16_t status) { return Answer::Refuse(DeviceError::Xilinx(status)); }

// Status values of the Xilinx error family, as returned by the SPI requests below.
constexpr std::int16_t kXilFailure = 1;
constexpr std::int16_t kXilDeviceNotFound = 2;
constexpr std::int16_t kXilAlreadyStarted = 5;
constexpr std::int16_t kXilAlreadyStopped = 6;
constexpr std::int16_t kXilLoopbackFailed = 17;
constexpr std::int16_t kXilNoSlave = 1155;

}  // namespace

// ------------------------------------------------------------------------------------------------
// Gpio

bool Gpio::Get(std::uint8_t pin) const {
    // A pin that was never driven reads as low.
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it != pins_.end() && it->second;
}

Answer Gpio::Handle(const Setup& setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // Checked before the narrowing cast, since wIndex 256 would otherwise turn into pin 0.
    if (setup.wIndex >= count_) return Firmware(status::kBadIndex);
    const auto pin = static_cast<std::uint8_t>(setup.wIndex);
    if (setup.IsIn()) {
        auto it = pins_.find(pin);
        // Uses find so that reading an untouched pin does not create an entry for it.
        wire::PutU32(data, 0, it != pins_.end() && it->second ? 1 : 0);
        return Answer::Done(wire::Served(data, 4));
    }
    // For OUT the level travels in wValue, 0 or 1, and no data bytes are used.
    if (setup.wValue > 1) return Firmware(status::kInvalidParameter);
    pins_[pin] = setup.wValue != 0;
    return Answer::Done();
}

// ------------------------------------------------------------------------------------------------
// AxiRegisters

void AxiRegisters::Map(std::uint32_t address, std::uint32_t value, bool writable) {
    // Mapping an address again replaces both its value and its access right.
    std::lock_guard lock(mutex_);
    registers_[address] = Register{value, writable};
}

std::optional<std::uint32_t> AxiRegisters::Read(std::uint32_t address) const {
    std::lock_guard lock(mutex_);
    auto it = registers_.find(address);
    if (it == registers_.end()) return std::nullopt;
    return it->second.value;
}

std::uint64_t AxiRegisters::StreamStarts() const {
    std::lock_guard lock(mutex_);
    return stream_starts_;
}

Answer AxiRegisters::Handle(const Setup& setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // The start request is handled before any address decoding, so wValue and wIndex play no part
    // in it.
    if (setup.bRequest == kAxiStreamStartRequest) {
        if (setup.IsIn()) return Firmware(status::kInvalidParameter);
        ++stream_starts_;
        return Answer::Done();
    }
    // wIndex holds the upper half of the address and wValue the lower: wIndex 0x43C0 with wValue
    // 0x0010 gives 0x43C00010.
    const std::uint32_t address = static_cast<std::uint32_t>(setup.wIndex) << 16 | setup.wValue;
    auto it = registers_.find(address);
    // Only addresses that were mapped exactly exist; the bytes in between give a decode error.
    if (it == registers_.end()) return Answer::Refuse(DeviceError::Axi(status::kAxiDecodeError));
    if (setup.IsIn()) {
        wire::PutU32(data, 0, it->second.value);
        return Answer::Done(wire::Served(data, 4));
    }
    // Registers are written as whole 32-bit words. The size is tested before the access right, so
    // a short write to a read-only register reports the size.
    if (data.size() != 4) return Firmware(status::kBadSize);
    if (!it->second.writable) return Answer::Refuse(DeviceError::Axi(status::kAxiSlaveError));
    it->second.value = wire::GetU32(data, 0);
    return Answer::Done(4);
}

// ------------------------------------------------------------------------------------------------
// I2C

void I2cRegisterFile::SetWriteProtected(bool on) {
    std::lock_guard lock(mutex_);
    write_protected_ = on;
}

std::vector<std::uint8_t> I2cRegisterFile::Contents() const {
    std::lock_guard lock(mutex_);
    return memory_;
}

// Fills from the emulator's side: it ignores write protection and drops what runs past the end.
// Four bytes at offset 254 of a 256-byte memory store only the first two.
void I2cRegisterFile::Fill(std::size_t offset, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes.size() && offset + i < memory_.size(); ++i)
        memory_[offset + i] = bytes[i];
}

// All or nothing: the range is checked before the first byte is copied. In a 256-byte memory a
// write at register 250 may carry 6 bytes, while 7 are refused.
DeviceError I2cRegisterFile::Write(const I2cAccess& access, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (write_protected_ || access.reg + data.size() > memory_.size()) return DeviceError::I2c(status::kI2cDataNack);
    std::copy(data.begin(), data.end(), memory_.begin() + access.reg);
    return {};
}

// A read past the end is refused rather than wrapped. Write protection does not affect reads.
DeviceError I2cRegisterFile::Read(const I2cAccess& access, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (access.reg + data.size() > memory_.size()) return DeviceError::I2c(status::kI2cDataNack);
    std::copy_n(memory_.begin() + access.reg, data.size(), data.begin());
    return {};
}

// The addressing mode is part of the key, so 7-bit 0x50 and 10-bit 0x50 are separate devices.
// Attaching to a taken key replaces the device there.
void I2cBus::Attach(std::uint16_t address, std::shared_ptr<I2cPeripheral> peripheral, bool ten_bit) {
    std::lock_guard lock(mutex_);
    peripherals_[{ten_bit, address}] = std::move(peripheral);
}

// Unpacks wIndex into address, direction and register width, with wValue as the register. In the
// 7-bit form the low byte is the address byte as sent on the wire and bits 8 and 9 give the width.
// So 0x01A1 means a read from address 0x50 with a one-byte register.
std::optional<I2cAccess> I2cBus::Decode(const Setup& setup) {
    const std::uint16_t field = setup.wIndex;
    I2cAccess access;
    access.reg = setup.wValue;
    // The 10-bit form is marked by 11110 in the top five bits. Bits 9 and 10 are the upper address
    // bits and bit 8 is the direction: 0xF3A5 is a read from address 0x1A5.
    if ((field & 0xF800) == 0xF000) {
        access.ten_bit = true;
        access.address = static_cast<std::uint16_t>(((field >> 9) & 3) << 8 | (field & 0xFF));
        access.read = (field & 0x100) != 0;
        access.register_width = 0;
        return access;
    }
    // In the 7-bit form bits 10 to 15 must be clear.
    if ((field & 0xFC00) != 0) return std::nullopt;
    switch (field & 0x300) {
        case 0x000: access.register_width = 0; break;
        case 0x100: access.register_width = 1; break;
        case 0x300: access.register_width = 2; break;
        default: return std::nullopt;
    }
    // A register number sent as one byte cannot exceed 0xFF.
    if (access.register_width == 1 && setup.wValue > 0xFF) return std::nullopt;
    access.address = static_cast<std::uint16_t>((field & 0xFF) >> 1);
    access.read = (field & 1) != 0;
    return access;
}

Answer I2cBus::Handle(const Setup& setup, std::span<std::uint8_t> data) {
    const std::optional<I2cAccess> access = Decode(setup);
    // The direction is given twice, in wIndex and in the USB request, and the two must agree.
    // Peripherals can therefore rely on access.read matching the buffer they get.
    if (!access || access->read != setup.IsIn()) return Firmware(status::kInvalidParameter);
    // This copy keeps the peripheral alive if Attach replaces it during the transfer.
    std::shared_ptr<I2cPeripheral> peripheral;
    {
        std::lock_guard lock(mutex_);
        auto it = peripherals_.find({access->ten_bit, access->address});
        if (it != peripherals_.end()) peripheral = it->second;
    }
    // No device at the address gives an address NACK, which a host can tell from the data NACK of
    // a device that refuses the access.
    if (!peripheral) return Answer::Refuse(DeviceError::I2c(status::kI2cAddressNack));
    const DeviceError e = access->read ? peripheral->Read(*access, data) : peripheral->Write(*access, data);
    if (e.IsError()) return Answer::Refuse(e);
    return Answer::Done(data.size());
}

// ------------------------------------------------------------------------------------------------
// SPI

void SpiRecorder::QueueResponse(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    responses_.insert(responses_.end(), bytes.begin(), bytes.end());
}

std::vector<std::vector<std::uint8_t>> SpiRecorder::Transmitted() const {
    std::lock_guard lock(mutex_);
    return transmitted_;
}

// Each call becomes one entry, so the boundaries between transfers are kept.
DeviceError SpiRecorder::Transmit(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    transmitted_.emplace_back(data.begin(), data.end());
    return {};
}

// Consumes the queued bytes in order across calls; once they run out the rest reads 0xFF. With two
// bytes queued, a four-byte read gets those two and then 0xFF twice.
DeviceError SpiRecorder::Receive(std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    for (auto& b : data)
        b = next_ < responses_.size() ? responses_[next_++] : 0xFF;
    return {};
}

SpiBuses::SpiBuses(std::uint8_t count) : buses_(count) {}

void SpiBuses::Attach(std::uint8_t bus, std::uint8_t chip_select, std::shared_ptr<SpiPeripheral> peripheral) {
    std::lock_guard lock(mutex_);
    peripherals_[{bus, chip_select}] = std::move(peripheral);
}

// A bus number outside the configured count is ignored.
void SpiBuses::SetStats(std::uint8_t bus, const Stats& stats) {
    std::lock_guard lock(mutex_);
    if (bus < buses_.size()) buses_[bus].stats = stats;
}

void SpiBuses::SetSelfTestPasses(std::uint8_t bus, bool passes) {
    std::lock_guard lock(mutex_);
    if (bus < buses_.size()) buses_[bus].self_test_passes = passes;
}

std::vector<std::uint8_t> SpiBuses::Requests() const {
    return {kSpiInitRequest,      kSpiResetRequest, kSpiSelfTestRequest,
            kSpiStartStopRequest, kSpiStatsRequest, kSpiDataRequest};
}

// Runs the state machine of one bus: init, start, data, stop. The lock is a unique_lock so that a
// data transfer can release it early.
Answer SpiBuses::Handle(const Setup& setup, std::span<std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    if (setup.wIndex >= buses_.size()) return Xilinx(kXilDeviceNotFound);
    BusState& bus = buses_[setup.wIndex];
    const bool in = setup.IsIn();
    switch (setup.bRequest) {
        case kSpiInitRequest:
            if (in) return Firmware(status::kInvalidParameter);
            bus.initialised = true;
            // Initialising also stops the bus, so a new start is needed afterwards.
            bus.started = false;
            return Answer::Done();
        case kSpiResetRequest:
            if (in) return Firmware(status::kInvalidParameter);
            // Reset stops the bus but keeps it initialised, so it can be started again at once.
            bus.started = false;
            return Answer::Done();
        case kSpiSelfTestRequest:
            if (in) return Firmware(status::kInvalidParameter);
            if (!bus.self_test_passes) return Xilinx(kXilLoopbackFailed);
            return Answer::Done();
        case kSpiStartStopRequest:
            if (in || setup.wValue > 1) return Firmware(status::kInvalidParameter);
            if (setup.wValue == 1) {
                // Starting twice, or stopping a stopped bus, is an error and not a silent success.
                if (!bus.initialised) return Xilinx(kXilFailure);
                if (bus.started) return Xilinx(kXilAlreadyStarted);
                bus.started = true;
            } else {
                if (!bus.started) return Xilinx(kXilAlreadyStopped);
                bus.started = false;
            }
            return Answer::Done();
        case kSpiStatsRequest:
            // An OUT request clears the counters; an IN request returns them as six 32-bit words,
            // 24 bytes.
            if (!in) {
                bus.stats = Stats{};
                return Answer::Done();
            }
            wire::PutU32(data, 0, bus.stats.mode_faults);
            wire::PutU32(data, 4, bus.stats.tx_underruns);
            wire::PutU32(data, 8, bus.stats.rx_overruns);
            wire::PutU32(data, 12, bus.stats.slave_mode_faults);
            wire::PutU32(data, 16, bus.stats.transferred);
            wire::PutU32(data, 20, bus.stats.interrupts);
            return Answer::Done(wire::Served(data, 24));
        case kSpiDataRequest: {
            // Tested before the device lookup, so a stopped bus reports that it is stopped even
            // when the chip select is empty.
            if (!bus.started) return Xilinx(kXilAlreadyStopped);
            auto it =
                peripherals_.find({static_cast<std::uint8_t>(setup.wIndex), static_cast<std::uint8_t>(setup.wValue)});
            // The lookup used a narrowed chip select, so larger values are ruled out here: 0x0101
            // would otherwise match chip select 1.
            if (setup.wValue > 0xFF || it == peripherals_.end()) return Xilinx(kXilNoSlave);
            std::shared_ptr<SpiPeripheral> peripheral = it->second;
            // Counted before the transfer while the lock is still held, so transfers that the
            // peripheral refuses count as well.
            bus.stats.transferred += static_cast<std::uint32_t>(data.size());
            ++bus.stats.interrupts;
            lock.unlock();
            const DeviceError e = in ? peripheral->Receive(data) : peripheral->Transmit(data);
            if (e.IsError()) return Answer::Refuse(e);
            return Answer::Done(data.size());
        }
        default: return Firmware(status::kNotSupported);
    }
}

}  // namespace velk::emu::firmware
