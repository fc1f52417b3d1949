/*
 * Emulates a flash memory that is driven by named firmware commands. Install binds the command
 * names to Handle, which runs under the same mutex as the accessors that preload, inspect or fail
 * the device. FLASH_BLK_CFG0 has to come before a read, write or erase: it stores an address and a
 * length, and the later commands act on that stored block until another one is accepted. The
 * memory is allocated on first need and starts as 0xFF, the erased state.
 */
#include "velk/emu/firmware/flash/command_flash.hpp"

#include <algorithm>

namespace velk::emu::firmware::flash {

namespace {
constexpr std::size_t kInfoSize = 1024;
const char* const kCommands[] = {"FLASH_INIT0", "FLASH_INFO0",  "FLASH_BLK_CFG0",
                                 "FLASH_READ0", "FLASH_ERASE0", "FLASH_WRITE0"};
}  // namespace

CommandFlash::CommandFlash() : info_(DefaultInfoReply()) {}

std::vector<std::uint8_t> CommandFlash::DefaultInfoReply() {
    std::vector<std::uint8_t> reply(kInfoSize, 0);
    const std::string part = "S25FS128S";
    std::copy(part.begin(), part.end(), reply.begin());
    // The text is 9 bytes long, so the fields sit unaligned at offsets 9, 13, 15 and 19 and the
    // zero record starts at 21. A longer or shorter text shifts them all.
    std::size_t at = part.size();
    wire::PutU32(reply, at, kCapacity);  // low byte 0: the text's terminator
    wire::PutU16(reply, at + 4, 256);
    wire::PutU32(reply, at + 6, kSectorSize);
    wire::PutU16(reply, at + 10, static_cast<std::uint16_t>(kCapacity / kSectorSize));
    return reply;  // the zero record follows
}

void CommandFlash::Install(NamedItems& items) {
    for (const char* name : kCommands) {
        const std::string command = name;
        // The handler holds this and its own copy of the name, so the object must outlive the
        // handlers registered in items.
        auto handler = [this, command](const Setup& setup, std::span<std::uint8_t> data) {
            return Handle(command, setup, data);
        };
        if (items.CommandId(command))
            items.SetCommandHandler(command, handler);
        else
            items.AddCommand(command, handler);
    }
}

void CommandFlash::SetInfoReply(std::vector<std::uint8_t> reply) {
    std::lock_guard lock(mutex_);
    info_ = std::move(reply);
}

void CommandFlash::SetFailure(const std::string& command, DeviceError error) {
    std::lock_guard lock(mutex_);
    if (error.IsError())
        failures_[command] = error;
    else
        failures_.erase(command);
}

void CommandFlash::EnsureMemory() {
    if (memory_.empty()) memory_.assign(kCapacity, 0xFF);
}

std::vector<std::uint8_t> CommandFlash::Memory(std::uint32_t address, std::uint32_t size) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out(size, 0xFF);
    // Unallocated memory reads as erased without being created, and positions from kCapacity
    // upward keep the 0xFF filler.
    if (!memory_.empty())
        for (std::uint32_t i = 0; i < size && address + i < kCapacity; ++i)
            out[i] = memory_[address + i];
    return out;
}

void CommandFlash::Fill(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    EnsureMemory();
    for (std::size_t i = 0; i < bytes.size() && address + i < kCapacity; ++i)
        memory_[address + i] = bytes[i];
}

std::vector<CommandFlash::Block> CommandFlash::Blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

void CommandFlash::ClearBlocks() {
    std::lock_guard lock(mutex_);
    blocks_.clear();
}

std::uint64_t CommandFlash::Inits() const {
    std::lock_guard lock(mutex_);
    return inits_;
}

Answer CommandFlash::Handle(const std::string& command, const Setup& setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // An armed failure is answered before any check or state change, and it stays armed until
    // SetFailure clears it.
    if (auto it = failures_.find(command); it != failures_.end()) return Answer::Refuse(it->second);
    const auto bad_size = Answer::Refuse(DeviceError::Firmware(status::kBadSize));
    const auto out_of_range = Answer::Refuse(DeviceError::Firmware(status::kOutOfRange));
    if (command == "FLASH_INIT0") {
        ++inits_;
        return Answer::Done();
    }
    if (command == "FLASH_INFO0") {
        if (!setup.IsIn()) return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter));
        std::fill(data.begin(), data.end(), 0);
        // A buffer longer than the reply keeps zeros at its end and a shorter one gets the reply
        // cut off; both report the full buffer length.
        std::copy_n(info_.begin(), std::min(info_.size(), data.size()), data.begin());
        return Answer::Done(data.size());
    }
    if (command == "FLASH_BLK_CFG0") {
        if (setup.IsIn() || data.size() != 8) return bad_size;
        Block block{wire::GetU32(data, 0), static_cast<std::uint16_t>(data[4] | data[5] << 8)};
        // The sum is taken in 64 bits so that address 0xFFFFFFFF with count 1 cannot wrap to 0 and
        // pass. A zero count is accepted inside the memory because an erase needs only the
        // address; reads and writes refuse it. A rejected block leaves the previous one in force.
        if (std::uint64_t{block.address} + block.count > kCapacity || (block.count == 0 && block.address >= kCapacity))
            return out_of_range;
        block_ = block;
        configured_ = true;
        blocks_.push_back(block);
        return Answer::Done(data.size());
    }
    if (!configured_) return out_of_range;
    if (command == "FLASH_READ0") {
        if (!setup.IsIn() || block_.count == 0 || data.size() != block_.count) return bad_size;
        EnsureMemory();
        std::copy_n(memory_.begin() + block_.address, block_.count, data.begin());
        return Answer::Done(data.size());
    }
    if (command == "FLASH_WRITE0") {
        if (setup.IsIn() || block_.count == 0 || data.size() != block_.count) return bad_size;
        EnsureMemory();
        // Programming can only clear bits: writing 0x0F over 0xF0 leaves 0x00, and only an erase
        // brings ones back.
        for (std::size_t i = 0; i < data.size(); ++i)
            memory_[block_.address + i] &= data[i];
        return Answer::Done(data.size());
    }
    if (command == "FLASH_ERASE0") {
        EnsureMemory();
        // Rounds down to the sector start, so the whole sector around the address is erased
        // whatever the block's count.
        const std::uint32_t base = block_.address - block_.address % kSectorSize;
        std::fill_n(memory_.begin() + base, kSectorSize, 0xFF);
        return Answer::Done(data.size());
    }
    return Answer::Refuse(DeviceError::Firmware(status::kNotSupported));
}

}  // namespace velk::emu::firmware::flash
