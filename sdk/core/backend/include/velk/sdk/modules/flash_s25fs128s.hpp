#pragma once

// The S25FS128S flash of the back-end FPGA, which the device firmware drives itself: the module
// configures a block and reads, programs or erases it through named device commands.

#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/flash.hpp"

namespace velk::sdk {

class FlashS25FS128S final : public IFlashControl {
public:
    // Invokes FLASH_INIT0; a failure throws std::runtime_error with the error's message.
    FlashS25FS128S(Commands& commands, std::string name);

    const char* Name() const override { return "S25FS128S flash memory"; }
    // Throws std::invalid_argument when the device's information reply is malformed.
    std::error_code Info(FlashInfo& info) override;
    std::error_code Read(Address address, std::span<std::uint8_t> data) override;
    std::error_code ProgramSector(Address address, std::span<std::uint8_t> data) override;
    std::error_code EraseSector(Address address) override;

    // Decodes a FLASH_INFO0 reply (throws std::invalid_argument "Offset points to data behind the
    // buffer" for a field beyond it, and for regions that end beyond the 32-bit address space).
    static FlashInfo DecodeInfo(std::span<const std::uint8_t> reply, std::string name);

private:
    std::error_code ConfigureBlock(std::uint32_t address, std::uint16_t count);
    std::error_code CheckSector(Address address, std::size_t size, bool check_size, const FlashInfo& info) const;

    Commands& commands_;
    std::string name_;
    std::optional<FlashInfo> info_;
};

}  // namespace velk::sdk
