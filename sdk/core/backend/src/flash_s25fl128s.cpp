/*
 * Drives the flash by building raw SPI instruction frames and passing them to the USB controller.
 * Read, ProgramSector and EraseSector first call Info, which identifies the chip once and caches
 * its geometry and read latency for them. Anything that alters the chip then runs in a fixed
 * order: check the address against the regions, enable writing, send the instruction, and watch
 * the status register until the chip is ready. Transport errors are logged and returned as error
 * codes, whereas the constructor and the frame builder throw.
 */
#include "velk/sdk/modules/flash_s25fl128s.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "velk/log.hpp"
#include "velk/module_errors.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"

namespace velk::sdk {

namespace {

namespace spi = velk::usb::vendor_cmd::spi;
using namespace std::chrono_literals;

constexpr std::chrono::duration<double> kTimeout{10.0};
constexpr std::uint8_t kBus = 1;
constexpr std::uint8_t kChipSelect = 0;
// Limits the whole frame, so instruction, address, dummy and data bytes must fit in it together.
constexpr std::size_t kMaxFrame = 512;
// A program never takes more than this many bytes, so it stays inside every page size the chip
// reports (256 or 512 bytes) when it starts on such a boundary.
constexpr std::uint32_t kProgramUnit = 256;
constexpr std::size_t kIdentificationSize = 97;
// Page program: 0.75 ms at most on the chip; polled far beyond that.
constexpr auto kProgramWait = 50ms;

// The names ending in 4 are instructions followed by a four-byte address, so their frames are
// built with Address4.
enum Instruction : std::uint8_t {
    kReadId = 0x9F,
    kReadConfig1 = 0x35,
    kReadStatus1 = 0x05,
    kWriteEnable = 0x06,
    kFastRead4 = 0x0C,
    // Always the single-lane program: the quad page program (0x34) takes its data on four lanes,
    // and the controller drives one, so the chip would program garbage.
    kPageProgram4 = 0x12,
    kSectorErase4 = 0xDC,
};

constexpr std::uint8_t kStatusBusy = 0x01;
constexpr std::uint8_t kStatusWriteLatch = 0x02;
constexpr std::uint8_t kStatusEraseError = 0x20;
constexpr std::uint8_t kStatusProgramError = 0x40;

}  // namespace

// The bytes of one instruction frame and how many leading bytes of the answer belong to the
// instruction and address phase.
struct FlashS25FL128S::Frame {
    // For a reading instruction this includes one zero byte for each byte expected back, because
    // Transceive sizes the answer by the length of the frame.
    std::vector<std::uint8_t> bytes;
    // Stays 0 for frames that go out through Transmit alone, where no answer is fetched.
    std::uint16_t response_offset = 0;
};

namespace {

// Collects one frame through chained calls and keeps it within kMaxFrame. It is good for a single
// frame: after Finalize any further call throws std::runtime_error.
class CommandBuilder {
public:
    CommandBuilder& Append(std::uint8_t byte) { return Append(std::span<const std::uint8_t>(&byte, 1)); }
    CommandBuilder& Append(std::span<const std::uint8_t> bytes) {
        Reserve(bytes.size());
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    CommandBuilder& Zeros(std::size_t count) {
        Reserve(count);
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    // Most significant byte first, as the chip expects: 0x00123456 goes out as 00 12 34 56.
    CommandBuilder& Address4(std::uint32_t address) {
        const std::array<std::uint8_t, 4> be = {static_cast<std::uint8_t>(address >> 24),
                                                static_cast<std::uint8_t>(address >> 16),
                                                static_cast<std::uint8_t>(address >> 8),
                                                static_cast<std::uint8_t>(address)};
        return Append(be);
    }
    std::vector<std::uint8_t> Finalize() {
        Check();
        finalized_ = true;
        // Moves the buffer out instead of copying it, which is why the builder must refuse later
        // use.
        return std::move(bytes_);
    }

private:
    void Check() const {
        if (finalized_)
            throw std::runtime_error(
                "It is not possible to manipulate CommandBuilder object, it has already been finalized.");
    }
    // Runs before each insertion, so a refused append leaves the collected bytes unchanged. With
    // 510 bytes held, four more would make 514 and throw.
    void Reserve(std::size_t more) {
        Check();
        if (bytes_.size() + more > kMaxFrame) {
            const std::string text = fmt::format(
                "Failed to append bytes to command data. Required command size {}B is bigger than maximum SPI "
                "dataload size {}B.",
                bytes_.size() + more, kMaxFrame);
            VELK_LOG_ERROR("%s", text.c_str());
            throw std::runtime_error(text);
        }
    }
    std::vector<std::uint8_t> bytes_;
    bool finalized_ = false;
};

}  // namespace

// Only the bus is set up here and the chip itself is not addressed, so a flash that does not
// answer first shows up in Info. The device is borrowed and must outlive this object.
FlashS25FL128S::FlashS25FL128S(velk::usb::device::UsbDevice* device, std::string name)
    : device_(device), name_(std::move(name)) {
    if (device_ == nullptr) throw std::invalid_argument("BUG: USB device must not be nullptr");
    const spi::SpiBusId bus(kBus);
    if (std::error_code ec = spi::Reset(*device_, bus, kTimeout)) throw std::runtime_error(ec.message());
    if (std::error_code ec = spi::Init(*device_, bus, kTimeout)) throw std::runtime_error(ec.message());
    if (std::error_code ec = spi::Start(*device_, bus, kTimeout)) throw std::runtime_error(ec.message());
}

// Sends a frame without fetching an answer. Used directly for write enable, program and erase;
// Transceive builds on it for reads.
std::error_code FlashS25FL128S::Transmit(const Frame& frame) {
    std::vector<std::uint8_t> bytes = frame.bytes;
    const std::error_code ec = spi::Transmit(*device_, spi::SpiBusId(kBus), spi::SpiCs(kChipSelect), bytes, kTimeout);
    if (ec) LogFailure(fmt::format("Failed to transmit command over bus {} to bus slave {}", kBus, kChipSelect), ec);
    return ec;
}

// Sends the frame, then fetches an answer of the same length and drops its first response_offset
// bytes. A register read has a two-byte frame and an offset of 1, which leaves the single register
// byte.
std::error_code FlashS25FL128S::Transceive(const Frame& frame, std::vector<std::uint8_t>& answer) {
    if (std::error_code ec = Transmit(frame)) return ec;
    answer.assign(frame.bytes.size(), 0);
    const std::error_code ec = spi::Receive(*device_, spi::SpiBusId(kBus), spi::SpiCs(kChipSelect), answer, kTimeout);
    if (ec) {
        LogFailure(fmt::format("Failed to receive command output over bus {} from bus slave {}", kBus, kChipSelect),
                   ec);
        return ec;
    }
    // The offset is capped by the answer's length, so that a short answer becomes empty instead of
    // erasing past its end.
    answer.erase(answer.begin(), answer.begin() + std::min<std::size_t>(frame.response_offset, answer.size()));
    return {};
}

std::error_code FlashS25FL128S::ReadRegister(std::uint8_t instruction, std::uint8_t& value) {
    // Lets only the two register reads through, so a wrong argument cannot send an instruction
    // that alters the chip.
    if (instruction != kReadStatus1 && instruction != kReadConfig1) {
        VELK_LOG_ERROR(
            "%s", fmt::format("Provided instruction {:#x} is not a read-register instruction.", instruction).c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    Frame frame{CommandBuilder().Append(instruction).Zeros(1).Finalize(), 1};
    std::vector<std::uint8_t> answer;
    if (std::error_code ec = Transceive(frame, answer)) {
        LogFailure(fmt::format("Failed to execute read register command {:#x}.", instruction), ec);
        return ec;
    }
    // An empty answer becomes 0xFF, which has the busy bit set, so the code that polls for
    // completion does not take it for a finished chip.
    value = answer.empty() ? 0xFF : answer[0];
    return {};
}

// Needed before each program or erase instruction: the chip ignores them while the write latch is
// clear, and clears the latch itself when such an operation completes.
std::error_code FlashS25FL128S::EnableWrite() {
    if (std::error_code ec = Transmit(Frame{CommandBuilder().Append(kWriteEnable).Finalize(), 0})) {
        LogFailure("Failed to execute write-enable command.", ec);
        return ec;
    }
    std::uint8_t status = 0;
    if (std::error_code ec = ReadRegister(kReadStatus1, status)) {
        LogFailure("Cannot read write-enable latch flag because the command read-status-register-1 has failed.", ec);
        return ec;
    }
    // A successful transfer only shows that the bytes were sent. Reading the latch back shows that
    // the chip accepted the instruction.
    if ((status & kStatusWriteLatch) == 0) {
        VELK_LOG_INFO("Write-enable latch is not set to 1 after write-enable command");
        return Errc(std::errc::result_out_of_range);
    }
    return {};
}

// Success means only that the status could be read. When the time runs out the busy bit is still
// set in status, so the caller must test it.
std::error_code FlashS25FL128S::WaitWhileBusy(std::uint8_t& status) {
    // At least two reads, then until the bound: the chip ignores instructions while it is busy.
    const auto deadline = std::chrono::steady_clock::now() + kProgramWait;
    for (int reads = 0;; ++reads) {
        if (std::error_code ec = ReadRegister(kReadStatus1, status)) {
            LogFailure("Cannot read SR1 flags because the command read-status-register-1 has failed.", ec);
            return ec;
        }
        // The deadline counts only from the second read on, so a thread that was held up before
        // its first read still gets another look at the chip.
        if ((status & kStatusBusy) == 0 || (reads >= 1 && std::chrono::steady_clock::now() > deadline)) return {};
    }
}

// Reads the identification, decodes query, geometry and part text from it, and stores the result
// in info_. As the cache is filled only at the end, a call that failed halfway is followed by a
// full new attempt.
std::error_code FlashS25FL128S::Info(FlashInfo& info) {
    if (info_) {
        info = *info_;
        return {};
    }
    std::vector<std::uint8_t> answer;
    // The frame has 98 bytes, one for the instruction and 97 for the answer. Dropping the first
    // makes index 0 of the answer offset 0 of the chip's table, which the offsets below rely on.
    if (std::error_code ec =
            Transceive(Frame{CommandBuilder().Append(kReadId).Zeros(kIdentificationSize).Finalize(), 1}, answer)) {
        LogFailure("Failed to execute read-identification command.", ec);
        LogFailure("Failed to read identification from S25FL128S flash memory.", ec);
        return ec;
    }
    const std::span<const std::uint8_t> id(answer);
    flashmem::IdString query;
    // The offset is capped so that subspan stays within bounds; a short answer then yields a span
    // that the decoder rejects.
    if (std::error_code ec = flashmem::DeserializeQueryId(id.subspan(std::min<std::size_t>(16, id.size())), query)) {
        LogFailure("Failed to deserialize query id from S25FL128S flash memory", ec);
        return ec;
    }
    std::uint8_t config = 0;
    if (std::error_code ec = ReadRegister(kReadConfig1, config)) {
        LogFailure("Cannot read tbparm flag because the command read-control-register-1 has failed.", ec);
        return ec;
    }
    // Bit 2 of the register tells at which end of the memory the small parameter sectors lie, and
    // so which region comes first.
    const auto location = (config & 0x04) != 0 ? flashmem::ParamSectorsLocation::Top
                                               : flashmem::ParamSectorsLocation::Bottom;
    flashmem::Geometry<2> geometry;
    if (std::error_code ec =
            flashmem::DeserializeGeometry<2>(id.subspan(std::min<std::size_t>(0x27, id.size())), location, geometry)) {
        LogFailure("Failed to deserialize geometry of S25FL128S flash memory.", ec);
        return ec;
    }
    std::array<char, 16> part{};
    // Starts as a failure, so that a table address beyond the answer is reported without taking a
    // subspan that would be out of range.
    std::error_code ec = Errc(std::errc::invalid_argument);
    if (query.alternate_table_address < id.size())
        ec = flashmem::DeserializeExtVendorQuery(id.subspan(query.alternate_table_address), part);
    if (ec) {
        LogFailure("Failed to deserialize external vendor query from S25FL128S flash memory.", ec);
        return ec;
    }

    FlashInfo filled;
    filled.name = name_;
    filled.part = part.data();
    filled.capacity = geometry.capacity;
    filled.page_size = static_cast<std::uint16_t>(geometry.page_size);
    std::uint32_t start = 0;
    for (const auto& region : geometry.regions) {
        // Sixteen 4-KiB sectors are reported as one 64-KiB sector. A region of 32 of them becomes
        // 2 sectors of 0x10000, flagged as parameter sectors.
        const bool parameter = region.sector_size == 4096;
        const std::uint32_t count = parameter ? region.sector_count / 16 : region.sector_count;
        // Both values are narrowed to 16 bits in FlashInfo, so larger ones are refused instead of
        // being cut off.
        if (count > 0xFFFF || geometry.page_size > 0xFFFF) {
            LogFailure("Failed to fill flash memory regions in S25FL128S flash info.",
                       Errc(std::errc::invalid_argument));
            return Errc(std::errc::invalid_argument);
        }
        filled.regions.push_back({start, static_cast<std::uint16_t>(count), parameter ? 0x10000u : region.sector_size,
                                  static_cast<std::uint8_t>(parameter ? 1 : 0)});
        // Advances by the chip's own count and size. For 32 sectors of 4 KiB that is 0x20000, the
        // same span as the two reported sectors, so the next region joins without a gap.
        start += region.sector_count * region.sector_size;
    }
    if (!config_read_) {
        if (std::error_code cec = ReadRegister(kReadConfig1, config)) {
            LogFailure("Cannot fill flash configuration object because the command read-control-register-1 has failed.",
                       cec);
            return cec;
        }
        // Read only asks whether this is 3, which takes both bit 7 and bit 6 of the register.
        latency_code_ = static_cast<std::uint8_t>(((config >> 7) & 1) + 2 * ((config >> 6) & 1));
        config_read_ = 1;
    }
    info_ = std::move(filled);
    info = *info_;
    return {};
}

// Splits the range into chunks, each read by its own fast-read frame. An empty span ends
// successfully once Info has succeeded and the address is within the capacity.
std::error_code FlashS25FL128S::Read(Address address, std::span<std::uint8_t> data) {
    FlashInfo info;
    if (std::error_code ec = Info(info)) {
        LogFailure("Failed to retrieve S25FL128S flash memory information.", ec);
        return ec;
    }
    // Added in 64 bits: 0xFFFFFF00 plus 0x200 would wrap to 0x100 in 32 bits and pass the check.
    if (std::uint64_t{address.get()} + data.size() > info.capacity) return Errc(std::errc::invalid_argument);
    // One instruction byte, four address bytes and, unless the latency code is 3, one dummy byte.
    const std::size_t header = latency_code_ == 3 ? 5 : 6;
    // Chunks of a page at most, and never a frame over the controller's limit.
    std::size_t limit = kMaxFrame - header;
    // With a six-byte header the frame leaves 506 data bytes. A page of 256 lowers the chunk to
    // 256, while a page of 512 leaves it at 506.
    if (info.page_size != 0) limit = std::min<std::size_t>(limit, info.page_size);
    for (std::size_t offset = 0; offset < data.size();) {
        const std::size_t chunk = std::min(limit, data.size() - offset);
        const std::uint32_t at = address.get() + static_cast<std::uint32_t>(offset);
        CommandBuilder builder;
        builder.Append(kFastRead4).Address4(at);
        // Must agree with the header length above; otherwise the data would come out shifted by
        // one byte.
        if (latency_code_ != 3) builder.Zeros(1);
        builder.Zeros(chunk);
        std::vector<std::uint8_t> answer;
        if (std::error_code ec = Transceive(Frame{builder.Finalize(), static_cast<std::uint16_t>(header)}, answer)) {
            LogFailure(fmt::format("Failed to read chunk at address {:#x} on S25FL128S flash memory.", at), ec);
            return ec;
        }
        std::copy_n(answer.begin(), std::min(chunk, answer.size()), data.begin() + static_cast<std::ptrdiff_t>(offset));
        VELK_LOG_INFO("%s",
                      fmt::format("Chunk of size {} successfully read from address {:#x} on S25FL128S flash memory",
                                  chunk, at)
                          .c_str());
        offset += chunk;
    }
    return {};
}

// Writes a sector in units of at most 256 bytes and waits for the chip after each. It does not
// erase: programming NOR flash can only turn ones into zeros, so the sector must have been erased
// with EraseSector before.
std::error_code FlashS25FL128S::ProgramSector(Address address, std::span<std::uint8_t> data) {
    FlashInfo info;
    if (std::error_code ec = Info(info)) {
        LogFailure("Failed to retrieve S25FL128S flash memory information.", ec);
        return ec;
    }
    // Points into the local info, which therefore has to stay in place until the method returns.
    const Region* region = flashmem::AddressToRegion(address, info);
    if (region == nullptr) {
        VELK_LOG_ERROR("%s",
                       fmt::format("Flash address {:#x} does not correspond to any S25FL128S flash memory region.",
                                   address.get())
                           .c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    // Compared with the reported size, so a sector in a parameter region also takes 64 KiB of
    // data.
    if (data.size() != region->sector_size) {
        VELK_LOG_ERROR("%s", fmt::format("Provided buffer size does not match the S25FL128S flash memory sector size "
                                         "({} != {})",
                                         data.size(), region->sector_size)
                                 .c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    if (!flashmem::PointsToSectorStart(address, *region)) {
        VELK_LOG_ERROR("%s",
                       fmt::format("Flash address {:#x} does not point to the start of any S25FL128S flash memory "
                                   "sector",
                                   address.get())
                           .c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    // Program units never cross a page: at most 256 bytes and never past a page boundary.
    std::uint32_t unit = kProgramUnit;
    if (info.page_size != 0) unit = std::min<std::uint32_t>(unit, info.page_size);
    for (std::size_t offset = 0; offset < data.size();) {
        const std::uint32_t at = address.get() + static_cast<std::uint32_t>(offset);
        // The first term is the distance to the next unit boundary. At 0x20000 that is the full
        // 256 bytes, so a 64-KiB sector takes 256 programs.
        const std::size_t chunk = std::min<std::size_t>(unit - at % unit, data.size() - offset);
        // Repeated for each unit, because the chip drops the write latch after every program.
        if (std::error_code ec = EnableWrite()) {
            LogFailure("Failed to execute enable write command before program page command on S25FL128S flash memory.",
                       ec);
            return ec;
        }
        Frame frame{CommandBuilder().Append(kPageProgram4).Address4(at).Append(data.subspan(offset, chunk)).Finalize(),
                    0};
        if (std::error_code ec = Transmit(frame)) {
            LogFailure(fmt::format("Failed to execute program-page command at address {:#x} on S25FL128S flash memory.",
                                   at),
                       ec);
            return ec;
        }
        std::uint8_t status = 0;
        if (std::error_code ec = WaitWhileBusy(status)) return ec;
        // A busy bit still set here means that WaitWhileBusy ran out of time, so it counts as a
        // failure just like the chip's program error.
        if ((status & (kStatusBusy | kStatusProgramError)) != 0) {
            VELK_LOG_ERROR(
                "%s", fmt::format("Failed to program page at address {:#x} on S25FL128S flash memory", at).c_str());
            return Errc(std::errc::io_error);
        }
        VELK_LOG_INFO("%s",
                      fmt::format("Chunk of size {} successfully written at address {:#x} on S25FL128S flash memory",
                                  chunk, at)
                          .c_str());
        offset += chunk;
    }
    return {};
}

// Erases the reported sector that starts at the address, and blocks the calling thread until the
// chip has finished or the maximum time has passed.
std::error_code FlashS25FL128S::EraseSector(Address address) {
    FlashInfo info;
    if (std::error_code ec = Info(info)) {
        LogFailure("Failed to retrieve S25FL128S flash memory information.", ec);
        return ec;
    }
    const Region* region = flashmem::AddressToRegion(address, info);
    if (region == nullptr) {
        VELK_LOG_ERROR(
            "%s",
            fmt::format("Flash address {:#x} does not correspond to any flash memory region.", address.get()).c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    if (!flashmem::PointsToSectorStart(address, *region)) {
        VELK_LOG_ERROR("%s", fmt::format("Flash address {:#x}  does not point to the start of any flash memory sector",
                                         address.get())
                                 .c_str());
        return Errc(std::errc::argument_out_of_domain);
    }
    if (std::error_code ec = EnableWrite()) {
        LogFailure("Failed to execute enable-write command before erase command on S25FL128S flash memory.", ec);
        return ec;
    }
    if (std::error_code ec =
            Transmit(Frame{CommandBuilder().Append(kSectorErase4).Address4(address.get()).Finalize(), 0})) {
        LogFailure(fmt::format("Failed to execute erase command at address {:#x} on S25FL128S flash memory.",
                               address.get()),
                   ec);
        return ec;
    }
    // One reported sector here stands for sixteen 4-KiB ones, so both times are sixteen times
    // longer: 16 x 130 ms is 2080 ms and 16 x 650 ms is 10400 ms.
    const bool parameter = region->parameter_sectors == 1;
    const std::chrono::milliseconds typical = parameter ? 2080ms : 130ms;
    const std::chrono::milliseconds maximum = parameter ? 10400ms : 650ms;
    // Taken before the first sleep, so the maximum covers the whole erase and not just the second
    // wait.
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(typical);
    const char* const kStatusFailure =
        "Cannot read write-enable latch flag because the command read-status-register-1 has failed.";
    std::uint8_t status = 0;
    if (std::error_code ec = ReadRegister(kReadStatus1, status)) {
        LogFailure(kStatusFailure, ec);
        return ec;
    }
    if ((status & kStatusBusy) != 0) {
        VELK_LOG_INFO("Sector erase did not finish in typical time, waiting until maximum time elapses...");
        const auto waited = std::chrono::steady_clock::now() - started;
        // Sleeps only for what remains: if 135 ms have passed in a normal sector, 515 ms are left
        // of the 650 ms. Then the status is read one last time.
        if (waited < maximum) std::this_thread::sleep_for(maximum - waited);
        if (std::error_code ec = ReadRegister(kReadStatus1, status)) {
            LogFailure(kStatusFailure, ec);
            return ec;
        }
        if ((status & kStatusBusy) != 0) {
            VELK_LOG_ERROR("Erase did not finish in maximum possible time.");
            return Errc(std::errc::timed_out);
        }
    }
    // Looked at only once the busy bit is clear, when the operation has ended and its result flag
    // is final.
    if ((status & kStatusEraseError) != 0) {
        VELK_LOG_ERROR("Erase error flag has been raised.");
        return Errc(std::errc::io_error);
    }
    VELK_LOG_INFO(
        "%s",
        fmt::format("Sector at address {:#x} successfully erased from S25FL128S flash memory", address.get()).c_str());
    return {};
}

}  // namespace velk::sdk
