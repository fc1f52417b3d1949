/*
 * Emulates a serial NOR flash chip at the level of SPI frames. Transmit logs a frame, decodes its
 * first byte as the instruction and prepares the bytes the chip would return in miso_, which
 * Receive then copies out. Programs and erases need a preceding write enable, which they use up,
 * and leave the chip busy for a number of status reads instead of a time span. Ignored
 * instructions and failed operations still return no transport error, so a host learns of them
 * through the status register or the data.
 */
#include "velk/emu/firmware/flash/spi_nor_flash.hpp"

#include <algorithm>
#include <cstring>

namespace velk::emu::firmware::flash {

namespace {

// The image ends exactly with the part text: offset 0x58 plus 9 characters gives 97. A longer text
// needs a larger size or the copy would run past the end.
constexpr std::size_t kIdentificationSize = 97;
constexpr std::uint8_t kPartText[] = {'S', '2', '5', 'F', 'L', '1', '2', '8', 'S'};

std::uint32_t Address4(std::span<const std::uint8_t> frame) {
    return static_cast<std::uint32_t>(frame[1]) << 24 | static_cast<std::uint32_t>(frame[2]) << 16 |
           static_cast<std::uint32_t>(frame[3]) << 8 | frame[4];
}

}  // namespace

SpiNorFlash::SpiNorFlash() = default;

// Takes no lock itself; the caller must already hold mutex_, as Transmit does.
std::vector<std::uint8_t> SpiNorFlash::IdentificationLocked() const {
    std::vector<std::uint8_t> id(kIdentificationSize, 0);
    // Manufacturer, device id, id length, sector architecture, family.
    id[0] = 0x01;
    id[1] = 0x20;
    id[2] = 0x18;
    id[3] = 0x4D;
    id[4] = 0x01;
    id[5] = 0x80;
    // CFI query identification.
    id[0x10] = 'Q';
    id[0x11] = 'R';
    id[0x12] = 'Y';
    id[0x13] = 0x02;
    id[0x15] = 0x40;
    id[0x19] = 0x51;  // alternate (vendor) table address
    // Device geometry: 16 MiB, x1 interface, page size, 32 x 4 KiB then 254 x 64 KiB.
    id[0x27] = 0x18;
    id[0x28] = 0x02;
    id[0x29] = 0x01;
    // The same code sets the page length in Program, so the advertised and the emulated page sizes
    // change together.
    id[0x2A] = page_code_;
    id[0x2C] = 0x02;
    // Sector counts are stored minus one, 0x1F for 32 and 0xFD for 254, and sector sizes in units
    // of 256 bytes, 0x10 for 4 KiB.
    id[0x2D] = 0x1F;
    id[0x2F] = 0x10;
    id[0x31] = 0xFD;
    id[0x34] = 0x01;
    // Vendor table "ALT20", its length byte, then the part text up to the end of the image.
    const std::uint8_t alt[] = {'A', 'L', 'T', '2', '0', 0x00, 0x0F};
    std::memcpy(&id[0x51], alt, sizeof alt);
    std::memcpy(&id[0x58], kPartText, sizeof kPartText);
    return id;
}

void SpiNorFlash::SetPageSizeCode(std::uint8_t code) {
    std::lock_guard lock(mutex_);
    page_code_ = code;
}

std::uint8_t SpiNorFlash::Status() const {
    std::lock_guard lock(mutex_);
    // Looking at the status here does not use up a busy read, unlike a 0x05 frame.
    return static_cast<std::uint8_t>(sr1_ | (Busy() ? kWip : 0));
}

void SpiNorFlash::SetConfig(std::uint8_t cr1) {
    std::lock_guard lock(mutex_);
    cr1_ = cr1;
}

void SpiNorFlash::SetLatencyCode(std::uint8_t code) {
    std::lock_guard lock(mutex_);
    // Replaces just the top two bits: code 3 turns a cr1_ of 0x02 into 0xC2.
    cr1_ = static_cast<std::uint8_t>((cr1_ & 0x3F) | (code & 3) << 6);
}

void SpiNorFlash::SetBusyReads(std::uint32_t after_program, std::uint32_t after_erase) {
    std::lock_guard lock(mutex_);
    program_busy_ = after_program;
    erase_busy_ = after_erase;
}

void SpiNorFlash::SetWriteEnableStuck(bool stuck) {
    std::lock_guard lock(mutex_);
    wel_stuck_ = stuck;
}

void SpiNorFlash::SetProgramFails(bool fails) {
    std::lock_guard lock(mutex_);
    program_fails_ = fails;
}

void SpiNorFlash::SetEraseFails(bool fails) {
    std::lock_guard lock(mutex_);
    erase_fails_ = fails;
}

void SpiNorFlash::EnsureMemory() {
    if (memory_.empty()) memory_.assign(kCapacity, 0xFF);
}

std::vector<std::uint8_t> SpiNorFlash::Memory(std::uint32_t address, std::uint32_t size) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out(size, 0xFF);
    if (memory_.empty()) return out;
    for (std::uint32_t i = 0; i < size; ++i)
        out[i] = memory_[(address + i) % kCapacity];
    return out;
}

void SpiNorFlash::Fill(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    EnsureMemory();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        memory_[(address + i) % kCapacity] = bytes[i];
}

std::vector<std::vector<std::uint8_t>> SpiNorFlash::Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

void SpiNorFlash::ClearFrames() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

std::uint64_t SpiNorFlash::IgnoredWhileBusy() const {
    std::lock_guard lock(mutex_);
    return ignored_;
}

std::uint64_t SpiNorFlash::PageWraps() const {
    std::lock_guard lock(mutex_);
    return wraps_;
}

void SpiNorFlash::StatusRead() {
    // Busy time passes through status polling alone; kBusyForever is exempt and never runs out.
    if (busy_reads_ > 0 && busy_reads_ != kBusyForever) --busy_reads_;
}

DeviceError SpiNorFlash::Transmit(std::span<const std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    frames_.emplace_back(frame.begin(), frame.end());
    // The reply is as long as the frame, and positions the chip does not drive, such as the one
    // under the instruction byte, stay 0xFF.
    miso_.assign(frame.size(), 0xFF);
    if (frame.empty()) return {};
    const std::uint8_t instruction = frame[0];
    const bool busy = Busy();
    switch (instruction) {
        case 0x9F: {
            const std::vector<std::uint8_t> id = IdentificationLocked();
            for (std::size_t i = 1; i < frame.size() && i - 1 < id.size(); ++i)
                miso_[i] = id[i - 1];
            return {};
        }
        case 0x05: {
            // Continuous read: every byte after the instruction samples the register anew.
            for (std::size_t i = 1; i < frame.size(); ++i) {
                miso_[i] = static_cast<std::uint8_t>(sr1_ | (Busy() ? kWip : 0));
                // Counted after sampling, so the byte just stored shows the state before the step.
                // With busy_reads_ at 2, the second status byte brings it to 0, and one long frame
                // can thus see an operation finish.
                StatusRead();
            }
            return {};
        }
        case 0x35:
            for (std::size_t i = 1; i < frame.size(); ++i)
                miso_[i] = cr1_;
            return {};
        default: break;
    }
    // The identification and register reads above are answered even during an operation. Anything
    // else is dropped and counted, including a write enable, which the host must send again.
    if (busy) {
        ++ignored_;
        return {};
    }
    switch (instruction) {
        case 0x06:
            if (!wel_stuck_) sr1_ |= kWel;
            return {};
        case 0x04: sr1_ &= static_cast<std::uint8_t>(~kWel); return {};
        case 0x30: sr1_ &= static_cast<std::uint8_t>(~(kEraseError | kProgramError)); return {};
        case 0x0C: {
            if (frame.size() < 5) return {};
            // Latency code 3 means no dummy byte and data from position 5; the other codes put one
            // dummy byte first and data starts at 6.
            const std::size_t dummy = (cr1_ >> 6) == 3 ? 0 : 1;
            const std::uint32_t address = Address4(frame);
            EnsureMemory();
            for (std::size_t i = 5 + dummy; i < frame.size(); ++i)
                miso_[i] = memory_[(address + (i - 5 - dummy)) % kCapacity];
            return {};
        }
        case 0x12: {
            // Without the write enable bit the frame is dropped silently: memory, status and busy
            // count stay unchanged.
            if (frame.size() < 5 || (sr1_ & kWel) == 0) return {};
            Program(Address4(frame), frame.subspan(5));
            return {};
        }
        case 0x34: {
            // Quad page program: the chip takes its data four lanes at a time, but the controller
            // drives only IO0. Each clock delivers one nibble: the sent bit on IO0 and the
            // undriven IO1-IO3 read high.
            if (frame.size() < 5 || (sr1_ & kWel) == 0 || (cr1_ & kQuad) == 0) return {};
            ++quad_programs_;
            std::vector<std::uint8_t> received;
            received.reserve((frame.size() - 5) * 4);
            for (std::size_t i = 5; i < frame.size(); ++i) {
                // Two sent bits make one stored byte, so each sent byte becomes four. 0xA5 has the
                // pairs 10, 10, 01, 01 and arrives as FE FE EF EF.
                for (int bit = 7; bit >= 0; bit -= 2) {
                    const auto high = static_cast<std::uint8_t>(0xE | ((frame[i] >> bit) & 1));
                    const auto low = static_cast<std::uint8_t>(0xE | ((frame[i] >> (bit - 1)) & 1));
                    received.push_back(static_cast<std::uint8_t>(high << 4 | low));
                }
            }
            Program(Address4(frame), received);
            return {};
        }
        case 0xDC: {
            if (frame.size() < 5 || (sr1_ & kWel) == 0) return {};
            // The enable is consumed even if the erase then fails, and the busy period follows in
            // both cases.
            sr1_ &= static_cast<std::uint8_t>(~kWel);
            const std::uint32_t address = Address4(frame) % kCapacity;
            if (erase_fails_) {
                sr1_ |= kEraseError;
            } else {
                EnsureMemory();
                const std::uint32_t base = address - address % kSectorSize;
                std::fill_n(memory_.begin() + base, kSectorSize, 0xFF);
            }
            busy_reads_ = erase_busy_;
            return {};
        }
        default: return {};
    }
}

// Shared by both program instructions; the caller holds mutex_ and has checked the write enable
// bit, which is cleared here.
void SpiNorFlash::Program(std::uint32_t address, std::span<const std::uint8_t> data) {
    sr1_ &= static_cast<std::uint8_t>(~kWel);
    // The modulo keeps the shift below 32, where it would otherwise be undefined.
    const std::uint32_t page = 1u << (page_code_ % 32);
    address %= kCapacity;
    const std::uint32_t base = address - address % page;
    if (address % page + data.size() > page) ++wraps_;
    EnsureMemory();
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Data running over the page end returns to the start of the same page. With a 256-byte
        // page, four bytes at 0x1FE land at 0x1FE, 0x1FF, 0x100 and 0x101, and wraps_ goes up
        // once.
        const std::uint32_t at = base + static_cast<std::uint32_t>((address % page + i) % page);
        memory_[at] &= data[i];
    }
    // A forced failure only raises the error bit; the data has already been merged into memory.
    if (program_fails_) sr1_ |= kProgramError;
    busy_reads_ = program_busy_;
}

std::uint64_t SpiNorFlash::QuadPrograms() const {
    std::lock_guard lock(mutex_);
    return quad_programs_;
}

DeviceError SpiNorFlash::Receive(std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // Copies from the start of the last reply without consuming it, so a repeated call returns the
    // same bytes; a request beyond its length is padded with 0xFF.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = i < miso_.size() ? miso_[i] : 0xFF;
    return {};
}

}  // namespace velk::emu::firmware::flash
