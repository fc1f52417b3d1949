#pragma once

// Peripheral pieces of the emulated firmware: GPIO pins (0x04), the AXI-Lite register file and
// the AXI stream start (0xB1, 0xB3), the I2C bus (0x92) and the SPI buses (0xD0-0xD5), with
// pluggable peripheral models behind the buses.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velk/emu/firmware/answer.hpp"

namespace velk::emu::firmware {

inline constexpr std::uint8_t kGpioRequest = 0x04;
inline constexpr std::uint8_t kAxiRequest = 0xB1;
inline constexpr std::uint8_t kAxiStreamStartRequest = 0xB3;
inline constexpr std::uint8_t kI2cRequest = 0x92;
inline constexpr std::uint8_t kSpiInitRequest = 0xD0;
inline constexpr std::uint8_t kSpiResetRequest = 0xD1;
inline constexpr std::uint8_t kSpiSelfTestRequest = 0xD2;
inline constexpr std::uint8_t kSpiStartStopRequest = 0xD3;
inline constexpr std::uint8_t kSpiStatsRequest = 0xD4;
inline constexpr std::uint8_t kSpiDataRequest = 0xD5;

// GPIO pins 0..count-1: IN 0x04 (wIndex pin) answers a uint32 (1 high), OUT 0x04 sets the pin to
// wValue != 0. Another pin is refused with "bad index".
class Gpio : public Piece {
public:
    explicit Gpio(std::uint8_t count = 32) : count_(count) {}
    bool Get(std::uint8_t pin) const;

    std::vector<std::uint8_t> Requests() const override { return {kGpioRequest}; }
    Answer Handle(const Setup& setup, std::span<std::uint8_t> data) override;

private:
    mutable std::mutex mutex_;
    std::uint8_t count_;
    std::map<std::uint8_t, bool> pins_;
};

// AXI-Lite registers at mapped addresses (wValue = address bits 0-15, wIndex = bits 16-31).
// Unmapped addresses are refused with the AXI decode error, writes to read-only registers with the
// slave error. OUT 0xB3 starts the data stream.
class AxiRegisters : public Piece {
public:
    void Map(std::uint32_t address, std::uint32_t value = 0, bool writable = true);
    std::optional<std::uint32_t> Read(std::uint32_t address) const;
    std::uint64_t StreamStarts() const;

    std::vector<std::uint8_t> Requests() const override { return {kAxiRequest, kAxiStreamStartRequest}; }
    Answer Handle(const Setup& setup, std::span<std::uint8_t> data) override;

private:
    struct Register {
        std::uint32_t value = 0;
        bool writable = true;
    };
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Register> registers_;
    std::uint64_t stream_starts_ = 0;
};

// One I2C access as the bus decoded it from the request.
struct I2cAccess {
    std::uint16_t address = 0;  // 7-bit or 10-bit device address
    bool ten_bit = false;
    bool read = false;
    int register_width = 0;  // bytes of register address: 0 (none), 1 or 2
    std::uint16_t reg = 0;
};

// A device on the I2C bus. A non-zero error refuses the transfer (typically DeviceError::I2c(8),
// a NACK during the data phase).
class I2cPeripheral {
public:
    virtual ~I2cPeripheral() = default;
    virtual DeviceError Write(const I2cAccess& access, std::span<const std::uint8_t> data) = 0;
    virtual DeviceError Read(const I2cAccess& access, std::span<std::uint8_t> data) = 0;
};

// Register-addressed memory of `size` bytes: accesses start at the register and advance; an access
// beyond the end or a write while write-protected is NACK-ed in the data phase.
class I2cRegisterFile : public I2cPeripheral {
public:
    explicit I2cRegisterFile(std::size_t size = 256) : memory_(size, 0) {}
    void SetWriteProtected(bool on);
    std::vector<std::uint8_t> Contents() const;
    void Fill(std::size_t offset, std::span<const std::uint8_t> bytes);

    DeviceError Write(const I2cAccess& access, std::span<const std::uint8_t> data) override;
    DeviceError Read(const I2cAccess& access, std::span<std::uint8_t> data) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> memory_;
    bool write_protected_ = false;
};

// The I2C bus behind request 0x92 (wValue register, wIndex address OR register-width flags).
// wIndex: a 7-bit address in 8-bit form (address << 1, bit 0 read) with the flags 0x100 (8-bit
// register) or 0x300 (16-bit register) or none; a 10-bit address (top five bits 11110, bits 9-10
// address bits 8-9, bit 8 read, low byte address bits 0-7) carries no flags. The direction of the
// request must match the read bit. A missing device NACKs the address byte (i2c status 0).
class I2cBus : public Piece {
public:
    void Attach(std::uint16_t address, std::shared_ptr<I2cPeripheral> peripheral, bool ten_bit = false);
    // Decodes the request fields (nullopt: malformed).
    static std::optional<I2cAccess> Decode(const Setup& setup);

    std::vector<std::uint8_t> Requests() const override { return {kI2cRequest}; }
    Answer Handle(const Setup& setup, std::span<std::uint8_t> data) override;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<bool, std::uint16_t>, std::shared_ptr<I2cPeripheral>> peripherals_;
};

// A device on an SPI bus, selected by its chip select.
class SpiPeripheral {
public:
    virtual ~SpiPeripheral() = default;
    virtual DeviceError Transmit(std::span<const std::uint8_t> data) = 0;
    virtual DeviceError Receive(std::span<std::uint8_t> data) = 0;
};

// Records what it is sent and answers receives from queued bytes (0xFF once they run out).
class SpiRecorder : public SpiPeripheral {
public:
    void QueueResponse(std::span<const std::uint8_t> bytes);
    std::vector<std::vector<std::uint8_t>> Transmitted() const;

    DeviceError Transmit(std::span<const std::uint8_t> data) override;
    DeviceError Receive(std::span<std::uint8_t> data) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> transmitted_;
    std::vector<std::uint8_t> responses_;
    std::size_t next_ = 0;
};

// SPI controllers 0..count-1 of the FPGA (wIndex the bus; 0xD5 wValue the chip select):
// 0xD0 init, 0xD1 reset, 0xD2 self-test, 0xD3 start (wValue 1) / stop (0), 0xD4 IN statistics
// (six uint32) / OUT clear, 0xD5 OUT transmit / IN receive. Refusals carry the FPGA driver status:
// unknown bus "device not found" (2), start before init "unspecified failure" (1), start when
// started "already started" (5), stop or transfer when stopped "already stopped" (6), a chip select
// without a device "no slave selected" (1155), a failed self-test "loopback test failed" (17).
class SpiBuses : public Piece {
public:
    struct Stats {
        std::uint32_t mode_faults = 0;
        std::uint32_t tx_underruns = 0;
        std::uint32_t rx_overruns = 0;
        std::uint32_t slave_mode_faults = 0;
        std::uint32_t transferred = 0;
        std::uint32_t interrupts = 0;
    };
    struct BusState {
        bool initialised = false;
        bool started = false;
        bool self_test_passes = true;
        Stats stats;
    };

    explicit SpiBuses(std::uint8_t count = 2);
    void Attach(std::uint8_t bus, std::uint8_t chip_select, std::shared_ptr<SpiPeripheral> peripheral);
    void SetStats(std::uint8_t bus, const Stats& stats);
    void SetSelfTestPasses(std::uint8_t bus, bool passes);

    std::vector<std::uint8_t> Requests() const override;
    Answer Handle(const Setup& setup, std::span<std::uint8_t> data) override;

private:
    mutable std::mutex mutex_;
    std::vector<BusState> buses_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::shared_ptr<SpiPeripheral>> peripherals_;
};

}  // namespace velk::emu::firmware
