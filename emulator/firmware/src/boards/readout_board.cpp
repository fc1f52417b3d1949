/*
 * Emulates the USB read-out boards: the constructor gives a board the parts of its kind and wires
 * them to the vendor-request handling of the base class. A board may start in a boot loader, which
 * takes an image into two emulated RAM areas and starts it on a jump. While mode_ is BootLoader,
 * requests go to BootLoaderRequest; while it is Leaving they are NAKed; in Application they reach
 * VendorFirmware. A jump to an image that fits this board changes the mode at once, or through
 * leaving the bus and OnPlug. mutex_ guards the mode, RAM and counters, and is released before the
 * bus is called.
 */
#include "velk/emu/firmware/boards/readout_board.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "velk/emu/bus.hpp"
#include "velk/emu/firmware/chips/chip_mount.hpp"

namespace velk::emu::firmware::boards {

namespace {

namespace stand_in = velk::firmware::stand_in;

constexpr std::uint32_t kBootRomSize = 0x1000;
constexpr std::uint32_t kSystemRamBase = 0x40000000;
constexpr std::uint32_t kSystemRamSize = 512 * 1024;
constexpr std::uint8_t kMonitorEndpoint = 0x82;
// The efuses of the chip a board carries.
constexpr std::uint32_t kBoardChipId = 0x12345678;
// A re-enumerating board leaves the bus this long after it answered the jump.
constexpr std::chrono::milliseconds kLeaveDelay{20};

// Binary-coded decimal, one digit per nibble: ReleaseText turns 0x0383 into "3.83". Jump compares
// that text with the image's hw_version, so a changed default here also changes which images the
// board accepts.
std::uint16_t DefaultRelease(BoardKind kind) {
    switch (kind) {
        case BoardKind::Vorn: return 0x0300;
        case BoardKind::HalvexTpx3: return 0x0303;
        case BoardKind::HalvexTavin: return 0x0383;
        case BoardKind::Unsupported: return 0x0100;
    }
    // Reached only when kind holds a value outside the enumerators.
    return 0x0100;
}

const char* ProductText(BoardKind kind) {
    switch (kind) {
        case BoardKind::Vorn: return "Vorn read-out board";
        case BoardKind::HalvexTpx3: return "Halvex read-out board (Timepix3)";
        case BoardKind::HalvexTavin: return "Halvex read-out board (Tavin)";
        case BoardKind::Unsupported: return "Unknown read-out board";
    }
    return "";
}

// The monitor pusher needs the packet size that the descriptor announces, so it is looked up in
// the finished spec; 64 stands in when no interface has the monitor endpoint.
std::size_t InterruptPacketSize(const DeviceSpec& spec) {
    for (const auto& interface : spec.interfaces)
        for (const auto& endpoint : interface.endpoints)
            if (endpoint.address == kMonitorEndpoint) return MaxPacketSize(spec, endpoint);
    return 64;
}

// An explicit id is returned uncut. A built one is cut to seven characters, one less than the
// 8-byte reply field: "VORN" gives "VORNBTL", while a code "ABCDEF" gives "ABCDEFB".
std::string BootLoaderId(BoardKind kind, const BoardOptions& options) {
    if (!options.boot_loader_id.empty()) return options.boot_loader_id;
    std::string id = options.product_code.empty() ? DefaultProductCode(kind) : options.product_code;
    id += "BTL";
    return id.substr(0, 7);
}

}  // namespace

// Both Halvex kinds share one code, so by default only the release (3.03 or 3.83) tells their
// images apart; that is why Jump has to check both.
std::string DefaultProductCode(BoardKind kind) {
    switch (kind) {
        case BoardKind::Vorn: return "VORN";
        case BoardKind::HalvexTpx3:
        case BoardKind::HalvexTavin: return "HLVX";
        case BoardKind::Unsupported: return "TPXQ";
    }
    return "";
}

// The top two nibbles form the major number and the lower two are printed side by side, so a zero
// in the tens place is kept: 0x0303 gives "3.03" and 0x1205 gives "12.05".
std::string ReleaseText(std::uint16_t bcd) {
    const int major = 10 * ((bcd >> 12) & 0xF) + ((bcd >> 8) & 0xF);
    const int tens = (bcd >> 4) & 0xF;
    const int ones = bcd & 0xF;
    return std::to_string(major) + "." + std::to_string(tens) + std::to_string(ones);
}

// Runs in the constructor's initialiser list, before any member exists, and so works from its
// arguments alone. A bcd_device of 0 means the default release of the kind.
DeviceSpec BoardSpec(BoardKind kind, const BoardOptions& options) {
    DeviceSpec spec = options.speed == Speed::Super ? DeviceSpec::SuperSpeed() : DeviceSpec::Default();
    // Set explicitly, since every speed other than Super starts from the same Default() template.
    spec.speed = options.speed;
    spec.bcd_device = options.bcd_device != 0 ? options.bcd_device : DefaultRelease(kind);
    spec.manufacturer = "Velk";
    spec.product = ProductText(kind);
    spec.serial = options.serial;
    return spec;
}

// ------------------------------------------------------------------------------------------------
// Board

ReadoutBoard::ReadoutBoard(BoardKind kind, BoardOptions options)
    : VendorFirmware(BoardSpec(kind, options)),
      vorn(kind == BoardKind::Vorn ? std::make_shared<VornBackend>() : nullptr),
      monitors(std::make_shared<MonitorPusher>(InterruptPacketSize(Spec()))),
      tpx2(kind == BoardKind::Vorn || kind == BoardKind::HalvexTavin ? std::make_shared<chips::Timepix2Chip>()
                                                                     : nullptr),
      tpx3(kind == BoardKind::HalvexTpx3 ? std::make_shared<chips::Timepix3Chip>() : nullptr),
      chip(tpx2 ? std::shared_ptr<chips::TimepixChip>(tpx2) : std::shared_ptr<chips::TimepixChip>(tpx3)),
      backend(kind == BoardKind::HalvexTpx3 || kind == BoardKind::HalvexTavin
                  ? std::make_shared<flash::BackendRegisters>()
                  : nullptr),
      kind_(kind),
      options_(std::move(options)),
      mode_(options_.boot_loader ? Mode::BootLoader : Mode::Application),
      boot_rom_(kBootRomSize, 0),
      system_ram_(kSystemRamSize, 0) {
    // By now the initialisers have run. Vorn and HalvexTavin carry a Timepix2 chip, HalvexTpx3 a
    // Timepix3, and Unsupported none; chip points to the same object as tpx2 or tpx3. Parts that a
    // kind lacks stay null and are skipped below.
    fx3->SetId(ProductCode());
    // The board's items go in before the chip is mounted: the chip adds a name only when it is not
    // listed yet, and otherwise hooks its handler to the board's command or leaves the board's
    // state alone.
    AddBoardItems(*items, kind_);
    Attach(items);
    Attach(gpio);
    Attach(axi);
    Attach(i2c);
    Attach(spi);
    Attach(fx3);
    if (vorn) Attach(vorn);
    SetInSource(kMonitorEndpoint, monitors);
    if (backend) backend->Install(*items);
    if (chip) {
        // What the board's chip information and efuses report.
        chip->SetChipInfo({.chip_type = static_cast<std::uint8_t>(tpx3 ? 3 : 2)});
        chip->SetChipId(kBoardChipId);
        chips::MountChip(*this, *items, chip, vorn);
    }
    // Names are taken out last, once the board, back-end and chip have added theirs. A name that
    // is not listed throws, so a misspelled option fails at construction.
    for (const std::string& name : options_.without_versions)
        if (!items->RemoveVersion(name)) throw std::invalid_argument("no version component " + name + " to leave out");
    for (const std::string& name : options_.without_commands)
        if (!items->RemoveCommand(name)) throw std::invalid_argument("no command " + name + " to leave out");
}

std::string ReadoutBoard::ProductCode() const {
    return options_.product_code.empty() ? DefaultProductCode(kind_) : options_.product_code;
}

// Leaving counts as the boot loader, because the application does not answer before the board is
// plugged in again.
bool ReadoutBoard::InBootLoader() const {
    std::lock_guard lock(mutex_);
    return mode_ != Mode::Application;
}

ReadoutBoard::BootLoaderStats ReadoutBoard::BootLoader() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

// Returns a copy made under the lock. The result is empty when the range does not lie wholly
// inside one RAM area.
std::vector<std::uint8_t> ReadoutBoard::BootRam(std::uint32_t address, std::size_t size) const {
    std::lock_guard lock(mutex_);
    std::size_t offset = 0;
    const std::vector<std::uint8_t>* ram = RamFor(address, size, offset);
    if (ram == nullptr) return {};
    const auto begin = ram->begin() + static_cast<std::ptrdiff_t>(offset);
    return {begin, begin + static_cast<std::ptrdiff_t>(size)};
}

// Only the bytes handed to the host are altered, so the stored image stays intact for a jump. The
// address stays in force until another call replaces it.
void ReadoutBoard::CorruptReadBack(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    corrupt_at_ = address;
}

// The end is summed in 64 bits, so address 0xFFFFFFFF with size 4 gives 0x100000003 and fits
// nowhere instead of wrapping to a low address. A range must lie in one area: 4 bytes at 0xFFC end
// at 0x1000 and fit the boot ROM, 5 bytes do not. offset is set only on success.
const std::vector<std::uint8_t>* ReadoutBoard::RamFor(std::uint32_t address, std::size_t size,
                                                      std::size_t& offset) const {
    const std::uint64_t end = std::uint64_t{address} + size;
    if (end <= boot_rom_.size()) {
        offset = address;
        return &boot_rom_;
    }
    if (address >= kSystemRamBase && end <= std::uint64_t{kSystemRamBase} + system_ram_.size()) {
        offset = address - kSystemRamBase;
        return &system_ram_;
    }
    return nullptr;
}

// The cast only undoes the const added for the shared lookup; the vectors belong to a board that
// is not const here.
std::vector<std::uint8_t>* ReadoutBoard::RamFor(std::uint32_t address, std::size_t size, std::size_t& offset) {
    return const_cast<std::vector<std::uint8_t>*>(std::as_const(*this).RamFor(address, size, offset));
}

void ReadoutBoard::OnPlug() {
    // A board that left the bus after its jump comes back running the application.
    std::lock_guard lock(mutex_);
    // A board plugged in while still in BootLoader mode stays there.
    if (mode_ == Mode::Leaving) mode_ = Mode::Application;
}

Reply ReadoutBoard::OnVendorRequest(const Setup& setup, std::span<std::uint8_t> data) {
    Reply reply;
    bool leave = false;
    {
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::Leaving) return Reply::Nak();  // gone silent until it leaves the bus
        if (mode_ == Mode::BootLoader) {
            reply = BootLoaderRequest(setup, data);
            // A refused jump leaves the mode at BootLoader and a jump in place sets Application;
            // both are finished here. Only a change to Leaving needs the work outside the lock.
            if (mode_ != Mode::Leaving) return reply;
            leave = true;
        }
    }
    if (leave) {
        // The jump was answered: leave the bus and come back running the application (outside
        // the lock: the emulator takes its own locks).
        if (std::shared_ptr<Device> device = PluggedDevice())
            device->RequestReenumerate(nullptr, std::chrono::duration_cast<std::chrono::microseconds>(kLeaveDelay));
        // If no device was plugged in, the mode is still Leaving, and requests are NAKed until
        // OnPlug runs.
        return reply;
    }
    // Application mode: the mutex has been released, so the handlers of the pieces run without it.
    return VendorFirmware::OnVendorRequest(setup, data);
}

// Runs with the mutex held.
Reply ReadoutBoard::BootLoaderRequest(const Setup& setup, std::span<std::uint8_t> data) {
    switch (setup.bRequest) {
        case kRamRequest: {
            // wIndex holds the upper half and wValue the lower: 0x4000 and 0x0100 address
            // 0x40000100.
            const std::uint32_t address = static_cast<std::uint32_t>(setup.wIndex) << 16 | setup.wValue;
            // A request without data is the jump, so it is split off before the range lookup.
            if (data.empty()) return Jump(address);
            std::size_t offset = 0;
            std::vector<std::uint8_t>* ram = RamFor(address, data.size(), offset);
            if (ram == nullptr) return Reply::Stall();
            const auto at = ram->begin() + static_cast<std::ptrdiff_t>(offset);
            if (setup.IsIn()) {
                ++stats_.ram_reads;
                std::copy_n(at, data.size(), data.begin());
                // The comparison comes first because the unsigned subtraction would wrap for a
                // lower address. For a read of 16 bytes at 0x100 with 0x104 to corrupt, byte 4 of
                // the reply is inverted.
                if (corrupt_at_ && *corrupt_at_ >= address && *corrupt_at_ - address < data.size())
                    data[*corrupt_at_ - address] = static_cast<std::uint8_t>(~data[*corrupt_at_ - address]);
            } else {
                ++stats_.ram_writes;
                std::copy(data.begin(), data.end(), at);
            }
            return Reply::Ack(data.size());
        }
        case kIdRequest: {
            if (!setup.IsIn()) return Reply::Stall();
            wire::PutText(data, 0, BootLoaderId(kind_, options_), 8);
            return Reply::Ack(wire::Served(data, 8));
        }
        case kFx3VersionRequest: {
            if (!setup.IsIn()) return Reply::Stall();
            const auto& v = options_.boot_loader_version;
            const std::uint8_t bytes[8] = {v.major, 0, v.minor, 0, v.patch, 0, v.build, 0};
            const std::size_t n = wire::Served(data, sizeof(bytes));
            std::memcpy(data.data(), bytes, n);
            return Reply::Ack(n);
        }
        default: return Reply::Stall();
    }
}

// Runs with the mutex held. Starts the application when the image at the address is a whole
// stand-in image for this board.
Reply ReadoutBoard::Jump(std::uint32_t address) {
    // Counted before any check, so a refused jump appears in both counters.
    ++stats_.jumps;
    std::size_t offset = 0;
    // Fewer than kIdentitySize bytes left in the RAM area means no identity, and the jump is
    // refused.
    const std::vector<std::uint8_t>* ram = RamFor(address, stand_in::kIdentitySize, offset);
    std::optional<stand_in::Identity> identity;
    if (ram != nullptr) identity = stand_in::ParseIdentity(std::span(*ram).subspan(offset, stand_in::kIdentitySize));
    // Lets VerifyPayload read what the host wrote; a word outside both RAM areas yields no value.
    const auto read_word = [this](std::uint32_t at) -> std::optional<std::uint32_t> {
        std::size_t word_offset = 0;
        const std::vector<std::uint8_t>* memory = RamFor(at, 4, word_offset);
        if (memory == nullptr) return std::nullopt;
        return wire::GetU32(*memory, word_offset);
    };
    // The first section has to start at the jump target. The order of the tests matters: identity
    // is dereferenced only once it is known to hold a value.
    const bool whole = identity && identity->sections.front().address == address &&
                       stand_in::VerifyPayload(*identity, read_word);
    const bool ours = whole && identity->product == ProductCode() &&
                      identity->hw_version == ReleaseText(Spec().bcd_device);
    if (!ours) {
        ++stats_.refused_jumps;
        return Reply::Stall();
    }
    stats_.started = *identity;
    // In place, the next request already reaches the application on the same connection; otherwise
    // the board falls silent until it has left the bus and returned.
    if (options_.jump == JumpMode::InPlace) {
        mode_ = Mode::Application;
    } else {
        mode_ = Mode::Leaving;
    }
    return Reply::Ack(0);
}

std::shared_ptr<ReadoutBoard> MakeBoard(BoardKind kind, BoardOptions options) {
    return std::make_shared<ReadoutBoard>(kind, std::move(options));
}

}  // namespace velk::emu::firmware::boards
