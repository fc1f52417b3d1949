/*
 * Drives a flash memory through named device commands. An address and length go out with the block
 * configuration command, and the read, write or erase command after it carries no address of its
 * own, so the two must be issued in that order. Reads and sector writes are split into blocks of
 * at most 1024 bytes. The region layout is decoded from the device's information reply, kept in
 * info_ after the first success, and used by program and erase to check an address before they
 * configure a block.
 */
#include "velk/sdk/modules/flash_s25fs128s.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "velk/log.hpp"
#include "velk/module_errors.hpp"

namespace velk::sdk {

namespace {

constexpr std::size_t kInfoSize = 1024;
// Must stay below 65536, because ConfigureBlock sends the length of a block as 16 bits.
constexpr std::size_t kBlock = 1024;

DeviceModule::ItemSets Requirements(Commands& commands) {
    DeviceModule::ItemSets sets;
    sets.commands.emplace(std::ref(commands), std::vector<std::string>{"FLASH_INIT0", "FLASH_INFO0", "FLASH_BLK_CFG0",
                                                                       "FLASH_READ0", "FLASH_ERASE0", "FLASH_WRITE0"});
    return sets;
}

// Little-endian fields of the information reply, bounds-checked.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint32_t U32(std::size_t at) const {
        Need(at, 4);
        // Each byte is widened before the shift, as a byte promoted to a signed int could reach
        // the sign bit when shifted by 24. The bytes 00 00 01 00 give 65536.
        return static_cast<std::uint32_t>(data_[at]) | static_cast<std::uint32_t>(data_[at + 1]) << 8 |
               static_cast<std::uint32_t>(data_[at + 2]) << 16 | static_cast<std::uint32_t>(data_[at + 3]) << 24;
    }
    std::uint16_t U16(std::size_t at) const {
        Need(at, 2);
        return static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8);
    }
    static void Need(std::size_t at, std::size_t size, std::size_t limit) {
        // The end may equal the limit: in a 1024-byte reply four bytes at 1020 are accepted, and
        // at 1021 they throw.
        if (at + size > limit) throw std::invalid_argument("Offset points to data behind the buffer");
    }
    void Need(std::size_t at, std::size_t size) const { Need(at, size, data_.size()); }

private:
    std::span<const std::uint8_t> data_;
};

}  // namespace

// A failing initialize command throws, so no object exists for a device that did not accept it.
// The exception carries only the message of the error code.
FlashS25FS128S::FlashS25FS128S(Commands& commands, std::string name)
    : IFlashControl(Requirements(commands), false), commands_(commands), name_(std::move(name)) {
    if (std::error_code ec = commands_.Invoke("FLASH_INIT0")) {
        VELK_LOG_ERROR("Failed to execute flash memory initialize on the device.");
        throw std::runtime_error(ec.message());
    }
}

IFlashControl::FlashInfo FlashS25FS128S::DecodeInfo(std::span<const std::uint8_t> reply, std::string name) {
    const Reader reader(reply);
    const void* zero = std::memchr(reply.data(), 0, reply.size());
    // Without a zero byte the part name has no end. Asking for one byte past the reply makes Need
    // throw the same exception as any other short reply.
    if (zero == nullptr) Reader::Need(reply.size(), 1, reply.size());
    const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - reply.data());
    FlashInfo info;
    info.name = std::move(name);
    info.part.assign(reinterpret_cast<const char*>(reply.data()), length);
    info.capacity = reader.U32(length);
    info.page_size = reader.U16(length + 4);
    // Regions follow each other from address 0; all of them lie in the 32-bit address space, or
    // later ones would wrap around onto earlier ones.
    std::uint64_t start = 0;
    // A record is six bytes, a 32-bit sector size and a 16-bit sector count. The first record with
    // either at zero ends the list; if none comes before the reply runs out, the reader throws and
    // so ends the loop.
    for (std::size_t at = length + 6;; at += 6) {
        const std::uint32_t size = reader.U32(at);
        const std::uint16_t count = reader.U16(at + 4);
        if (size == 0 || count == 0) break;
        // Worked out in 64 bits because the product can exceed 32. With 32 sectors of 4096 the
        // first region ends at 131072, and 254 sectors of 65536 after it end at 16777216. An end
        // of exactly 2^32 is still accepted.
        const std::uint64_t end = start + std::uint64_t{count} * size;
        if (end > std::uint64_t{1} << 32)
            throw std::invalid_argument(fmt::format(
                "Flash memory region {} ends at {:#x}, beyond the 32-bit address space", info.regions.size(), end));
        // The cast loses nothing: size and count are nonzero here, so start lies below end and
        // therefore below 2^32.
        info.regions.push_back({static_cast<std::uint32_t>(start), count, size, 0});
        start = end;
    }
    return info;
}

// Asks the device until one reply has been decoded, then copies the kept result. A failed command
// returns its error code, while a malformed reply leaves as an exception from DecodeInfo; both
// leave info_ unset, so the next call asks again.
std::error_code FlashS25FS128S::Info(FlashInfo& info) {
    if (info_) {
        info = *info_;
        return {};
    }
    std::array<std::uint8_t, kInfoSize> reply{};
    if (std::error_code ec = commands_.InvokeIn("FLASH_INFO0", reply)) {
        LogFailure("Failed to retrieve flash memory information from the device.", ec);
        return ec;
    }
    info_ = DecodeInfo(reply, name_);
    info = *info_;
    return {};
}

std::error_code FlashS25FS128S::ConfigureBlock(std::uint32_t address, std::uint16_t count) {
    // Address and count go out low byte first, followed by two zero bytes. Address 0x12400 with
    // count 1024 becomes 00 24 01 00 00 04 00 00.
    const std::array<std::uint8_t, 8> block = {static_cast<std::uint8_t>(address),
                                               static_cast<std::uint8_t>(address >> 8),
                                               static_cast<std::uint8_t>(address >> 16),
                                               static_cast<std::uint8_t>(address >> 24),
                                               static_cast<std::uint8_t>(count),
                                               static_cast<std::uint8_t>(count >> 8),
                                               0,
                                               0};
    return commands_.InvokeOut("FLASH_BLK_CFG0", block);
}

// Needs no sector alignment and does not consult the region layout. A request for 2500 bytes runs
// as blocks of 1024, 1024 and 452; an empty span succeeds without any command. After an error,
// data may already hold the blocks read before it.
std::error_code FlashS25FS128S::Read(Address address, std::span<std::uint8_t> data) {
    for (std::size_t offset = 0; offset < data.size(); offset += kBlock) {
        const std::size_t chunk = std::min(kBlock, data.size() - offset);
        const std::uint32_t at = address.get() + static_cast<std::uint32_t>(offset);
        if (std::error_code ec = ConfigureBlock(at, static_cast<std::uint16_t>(chunk))) {
            LogFailure(fmt::format("Failed to configure flash memory read with address {:#x} and size {}.", at, chunk),
                       ec);
            return ec;
        }
        if (std::error_code ec = commands_.InvokeIn("FLASH_READ0", data.subspan(offset, chunk))) {
            LogFailure("Failed to execute flash memory read on the device.", ec);
            return ec;
        }
    }
    return {};
}

std::error_code FlashS25FS128S::CheckSector(Address address, std::size_t size, bool check_size,
                                            const FlashInfo& info) const {
    // The region must be found first, since both later checks depend on it: sector size can differ
    // from one region to the next.
    const Region* region = flashmem::AddressToRegion(address, info);
    if (region == nullptr) {
        VELK_LOG_ERROR(
            "%s",
            fmt::format("Flash address {:#x} does not correspond to any flash memory region.", address.get()).c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    if (check_size && size != region->sector_size) {
        VELK_LOG_ERROR("%s", fmt::format("Provided buffer size does not match the flash memory sector size ({} != {})",
                                         size, region->sector_size)
                                 .c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    if (!flashmem::PointsToSectorStart(address, *region)) {
        VELK_LOG_ERROR("%s", fmt::format("Flash address {:#x} does not point to the start of any flash memory sector",
                                         address.get())
                                 .c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    return {};
}

// Takes exactly one whole sector and issues no erase command. Blocks written before a failure stay
// written, so an error can leave the sector partly programmed.
std::error_code FlashS25FS128S::ProgramSector(Address address, std::span<std::uint8_t> data) {
    FlashInfo info;
    if (std::error_code ec = Info(info)) {
        LogFailure("Failed to retrieve flash memory info.", ec);
        return ec;
    }
    if (std::error_code ec = CheckSector(address, data.size(), true, info)) return ec;
    for (std::size_t offset = 0; offset < data.size(); offset += kBlock) {
        // The last block of a sector that is no multiple of the block is configured with its own length.
        const std::size_t chunk = std::min(kBlock, data.size() - offset);
        const std::uint32_t at = address.get() + static_cast<std::uint32_t>(offset);
        if (std::error_code ec = ConfigureBlock(at, static_cast<std::uint16_t>(chunk))) {
            LogFailure(fmt::format("Failed to configure flash memory program sector with address {:#x} and size {}.",
                                   at, chunk),
                       ec);
            return ec;
        }
        if (std::error_code ec = commands_.InvokeOut("FLASH_WRITE0", data.subspan(offset, chunk))) {
            LogFailure("Failed to execute flash memory program sector on the device.", ec);
            return ec;
        }
    }
    return {};
}

std::error_code FlashS25FS128S::EraseSector(Address address) {
    FlashInfo info;
    if (std::error_code ec = Info(info)) {
        LogFailure("", ec);
        return ec;
    }
    if (std::error_code ec = CheckSector(address, 0, false, info)) return ec;
    // The address alone selects the sector, so the count is sent as 0.
    if (std::error_code ec = ConfigureBlock(address.get(), 0)) {
        LogFailure(fmt::format("Failed to configure flash memory erase with address {:#x}.", address.get()), ec);
        return ec;
    }
    if (std::error_code ec = commands_.Invoke("FLASH_ERASE0")) {
        LogFailure("Failed to execute flash memory erase on the device.", ec);
        return ec;
    }
    return {};
}

}  // namespace velk::sdk
