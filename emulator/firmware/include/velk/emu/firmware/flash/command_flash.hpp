#pragma once

// The back-end FPGA flash that the board firmware drives itself (an S25FS128S, 16 MiB of 64-KiB
// sectors), reached through named device commands:
//
//   FLASH_INIT0     no data
//   FLASH_INFO0     IN: part text, NUL, then u32 capacity (its low byte shares the NUL), u16 page
//                   size, region records {u32 sector size, u16 count} ended by a zero record
//   FLASH_BLK_CFG0  OUT 8 bytes: u32 address, u16 count (0 for an erase), u16 0
//   FLASH_READ0     IN `count` bytes from the configured address
//   FLASH_WRITE0    OUT `count` bytes programmed at the configured address (AND into the memory)
//   FLASH_ERASE0    no data: erases the sector holding the configured address
//
// Blocks that leave the memory, data stages whose length is not the configured count and a read
// or write without a configured count are refused with the firmware's "out of range address" or
// "invalid size" statuses.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "velk/emu/firmware/items.hpp"

namespace velk::emu::firmware::flash {

class CommandFlash {
public:
    static constexpr std::uint32_t kCapacity = 0x1000000;
    static constexpr std::uint32_t kSectorSize = 0x10000;

    struct Block {
        std::uint32_t address = 0;
        std::uint16_t count = 0;
    };

    CommandFlash();

    // Adds the six commands to the items.
    void Install(NamedItems& items);

    // The FLASH_INFO0 reply (1024 bytes are served; shorter replies are padded with zeros).
    void SetInfoReply(std::vector<std::uint8_t> reply);
    static std::vector<std::uint8_t> DefaultInfoReply();
    // Refuses a command with this error from now on (a zero error: serve it again).
    void SetFailure(const std::string& command, DeviceError error);

    std::vector<std::uint8_t> Memory(std::uint32_t address, std::uint32_t size) const;
    void Fill(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // The blocks configured since the last ClearBlocks, in order.
    std::vector<Block> Blocks() const;
    void ClearBlocks();
    std::uint64_t Inits() const;

private:
    Answer Handle(const std::string& command, const Setup& setup, std::span<std::uint8_t> data);
    void EnsureMemory();

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> memory_;
    std::vector<std::uint8_t> info_;
    std::map<std::string, DeviceError> failures_;
    Block block_;
    bool configured_ = false;
    std::vector<Block> blocks_;
    std::uint64_t inits_ = 0;
};

}  // namespace velk::emu::firmware::flash
