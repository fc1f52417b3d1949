#pragma once

// An S25FL128S serial NOR flash (16 MiB) behind an SPI bus of the emulated firmware. Full duplex:
// every transmitted frame is decoded as one instruction (chip select held for the frame) and the
// bytes the chip drives on MISO during it are kept for the next receive, as the controller does.
//
// Instructions: 0x9F identification and CFI image, 0x05 status register 1, 0x35 configuration
// register 1, 0x06 write enable, 0x04 write disable, 0x30 clear status, 0x0C fast read (4-byte
// address, one dummy byte unless latency code 3), 0x12 page program (4-byte address; a program
// wraps inside its page as on the chip), 0xDC 64-KiB sector erase (4-byte address).
// 0x34 quad page program takes its data on four lanes, which the single-lane controller cannot
// drive: with the quad bit set the chip programs what it samples (every sent bit becomes a nibble
// with the three undriven lines high), without it the instruction is ignored.
// While the chip is busy it ignores everything but the register and identification reads; the
// busy time is counted in status-register reads.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "velk/emu/firmware/peripherals.hpp"

namespace velk::emu::firmware::flash {

class SpiNorFlash : public SpiPeripheral {
public:
    static constexpr std::uint32_t kCapacity = 0x1000000;
    static constexpr std::uint32_t kSectorSize = 0x10000;
    static constexpr std::uint32_t kBusyForever = 0xFFFFFFFF;

    // Status register 1 bits.
    static constexpr std::uint8_t kWip = 0x01;
    static constexpr std::uint8_t kWel = 0x02;
    static constexpr std::uint8_t kEraseError = 0x20;
    static constexpr std::uint8_t kProgramError = 0x40;
    // Configuration register 1 bits.
    static constexpr std::uint8_t kQuad = 0x02;
    static constexpr std::uint8_t kTbparm = 0x04;

    SpiNorFlash();

    // CFI page size code (log2 of bytes; 8 by default: 256-byte pages).
    void SetPageSizeCode(std::uint8_t code);

    std::uint8_t Status() const;
    void SetConfig(std::uint8_t cr1);
    // Latency code (bits 7-6 of configuration register 1).
    void SetLatencyCode(std::uint8_t code);

    // Fault and timing knobs. Busy times count status-register reads that still see WIP.
    void SetBusyReads(std::uint32_t after_program, std::uint32_t after_erase);
    void SetWriteEnableStuck(bool stuck);  // WREN leaves WEL clear
    void SetProgramFails(bool fails);      // a program sets P_ERR
    void SetEraseFails(bool fails);        // an erase sets E_ERR

    std::vector<std::uint8_t> Memory(std::uint32_t address, std::uint32_t size) const;
    void Fill(std::uint32_t address, std::span<const std::uint8_t> bytes);

    // Frames received since the last ClearFrames, and instructions dropped while busy.
    std::vector<std::vector<std::uint8_t>> Frames() const;
    void ClearFrames();
    std::uint64_t IgnoredWhileBusy() const;
    // Program operations whose data ran past the end of their page (and wrapped).
    std::uint64_t PageWraps() const;
    // Quad page programs the chip carried out.
    std::uint64_t QuadPrograms() const;

    DeviceError Transmit(std::span<const std::uint8_t> data) override;
    DeviceError Receive(std::span<std::uint8_t> data) override;

private:
    // The identification image the chip answers to 0x9F (97 bytes).
    std::vector<std::uint8_t> IdentificationLocked() const;
    void EnsureMemory();
    bool Busy() const { return busy_reads_ > 0; }
    void StatusRead();
    // Programs the bytes from `address` on, wrapping inside the page; clears the write latch.
    void Program(std::uint32_t address, std::span<const std::uint8_t> data);

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> memory_;  // allocated on first use, erased state 0xFF
    std::vector<std::uint8_t> miso_;
    std::vector<std::vector<std::uint8_t>> frames_;
    std::uint8_t page_code_ = 8;
    std::uint8_t sr1_ = 0;
    std::uint8_t cr1_ = 0;
    std::uint32_t busy_reads_ = 0;
    std::uint32_t program_busy_ = 0;
    std::uint32_t erase_busy_ = 0;
    bool wel_stuck_ = false;
    bool program_fails_ = false;
    bool erase_fails_ = false;
    std::uint64_t ignored_ = 0;
    std::uint64_t wraps_ = 0;
    std::uint64_t quad_programs_ = 0;
};

}  // namespace velk::emu::firmware::flash
