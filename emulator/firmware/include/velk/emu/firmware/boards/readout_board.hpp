#pragma once

// Emulated read-out boards of each identity the SDK's device inspection knows (Vorn, Halvex with
// a Timepix3 front end, Halvex with a Tavin front end) and an unsupported one, with the named item
// tables the SDK loads when it opens them; each may start in the FX3 boot-loader mode.
//
// Each supported board carries its chip with the chip's items and data streams (chips/
// timepix_chip.hpp), mounted as on the chip test board: Vorn its Timepix2 chip behind the Brask
// front end, HalvexTavin its Timepix2 chip on the Tavin chip board, HalvexTpx3 its Timepix3 chip
// behind the Orvid front end. `chip` is that chip (`tpx2` or `tpx3` the same object by its type):
// its stream settings, truth and knobs are the chip's. The Halvex boards also carry the back
// end's trigger, ready, polarity and clock registers (`backend`).
//
//   auto board = MakeBoard(BoardKind::HalvexTpx3);
//   board->tpx3->SetStreamSettings({.hit_rate = 1e6});
//   ... the SDK sets TPX_OPMODE and fires TPX_SHUT_IMM ...
//   board->tpx3->StreamUnits();  // each shutter with what was sent and its truth
//
// Boot-loader mode (1209:AD0E, the board's USB release and serial, as in application mode): the
// RAM request 0xA0 reads (IN) and writes (OUT) the controller's RAM (512 KiB at 0x40000000 and a
// boot ROM window of 4 KiB at 0), a request of length 0 is the jump to its address; 0xB0 answers
// the boot loader's identification text, 0xC8 its version; everything else stalls. A jump to a
// stand-in application image (velk/firmware/stand_in_image.hpp) that arrived whole and was built
// for this board's product and USB release starts the application: by default in place (same
// address, same open handle: the host goes on at once), or, with JumpMode::Reenumerate, as a real
// FX3 does: the board stops answering, leaves the bus and comes back at a new address running the
// application. Any other jump is refused (the request stalls) and the board stays in boot-loader
// mode.
//
//   auto board = MakeBoard(BoardKind::Vorn, {.serial = "VORN0001", .boot_loader = true});
//   auto dev = bus.Plug(board);
//   ... the SDK downloads the embedded image and jumps ...
//   board->InBootLoader();  // false: the application answers on the same handle

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/firmware/controllers.hpp"
#include "velk/emu/firmware/flash/registers.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/emu/firmware/peripherals.hpp"
#include "velk/emu/firmware/vendor_firmware.hpp"
#include "velk/firmware/stand_in_image.hpp"

namespace velk::emu::firmware::boards {

enum class BoardKind : std::uint8_t {
    Vorn,         // "VORN", USB release 3.00 by default
    HalvexTpx3,   // "HLVX" 3.03
    HalvexTavin,  // "HLVX" 3.83
    Unsupported,  // "TPXQ" 1.00: a product the SDK does not know
};

enum class JumpMode : std::uint8_t {
    InPlace,      // the application takes over the same address and handle
    Reenumerate,  // the board leaves the bus and comes back at a new address
};

struct BoardOptions {
    std::string serial = "EMU00001";
    std::uint16_t bcd_device = 0;  // 0: the kind's USB release
    std::string product_code{};    // FX3 identification text of the application; empty: the kind's
    bool boot_loader = false;      // starts in boot-loader mode
    JumpMode jump = JumpMode::InPlace;
    std::string boot_loader_id{};  // empty: the product code followed by "BTL" (at most 7 characters)
    Fx3Controller::VersionInfo boot_loader_version{1, 4, 0, 2};
    Speed speed = Speed::Super;  // endpoint 0 of 512 bytes, as the FX3 has
    // Items a board of this kind was built without (version components, commands).
    std::vector<std::string> without_versions{};
    std::vector<std::string> without_commands{};
};

// The descriptors of a board (strings, USB release, the endpoints 0x81, 0x82 and 0x01).
DeviceSpec BoardSpec(BoardKind kind, const BoardOptions& options = {});
// The FX3 product code of a kind ("VORN", "HLVX", "TPXQ").
std::string DefaultProductCode(BoardKind kind);
// The USB release as the host formats it ("3.00" for 0x0300).
std::string ReleaseText(std::uint16_t bcd_device);

class ReadoutBoard : public VendorFirmware {
public:
    // What the boot loader saw.
    struct BootLoaderStats {
        std::uint64_t ram_writes = 0;  // RAM write requests (one per piece)
        std::uint64_t ram_reads = 0;   // RAM read requests with data
        std::uint64_t jumps = 0;       // jump requests, refused ones included
        std::uint64_t refused_jumps = 0;
        std::optional<velk::firmware::stand_in::Identity> started;  // the application started
    };

    ReadoutBoard(BoardKind kind, BoardOptions options);

    std::string ProductCode() const;

    bool InBootLoader() const;
    BootLoaderStats BootLoader() const;
    // The boot loader's RAM (empty outside it).
    std::vector<std::uint8_t> BootRam(std::uint32_t address, std::size_t size) const;
    // Reads of this RAM address answer the byte inverted (a faulty read-back).
    void CorruptReadBack(std::uint32_t address);

    // The application's firmware pieces.
    const std::shared_ptr<NamedItems> items = std::make_shared<NamedItems>();
    const std::shared_ptr<Gpio> gpio = std::make_shared<Gpio>();
    const std::shared_ptr<AxiRegisters> axi = std::make_shared<AxiRegisters>();
    const std::shared_ptr<I2cBus> i2c = std::make_shared<I2cBus>();
    const std::shared_ptr<SpiBuses> spi = std::make_shared<SpiBuses>();
    const std::shared_ptr<Fx3Controller> fx3 = std::make_shared<Fx3Controller>();
    const std::shared_ptr<VornBackend> vorn;                 // the Vorn board only
    const std::shared_ptr<MonitorPusher> monitors;           // interrupt IN 0x82
    const std::shared_ptr<chips::Timepix2Chip> tpx2;         // Vorn and HalvexTavin, else null
    const std::shared_ptr<chips::Timepix3Chip> tpx3;         // HalvexTpx3, else null
    const std::shared_ptr<chips::TimepixChip> chip;          // the one of them the board carries (null: none)
    const std::shared_ptr<flash::BackendRegisters> backend;  // the Halvex boards only

    Reply OnVendorRequest(const Setup& setup, std::span<std::uint8_t> data) override;
    void OnPlug() override;

private:
    enum class Mode : std::uint8_t { BootLoader, Leaving, Application };

    Reply BootLoaderRequest(const Setup& setup, std::span<std::uint8_t> data);
    Reply Jump(std::uint32_t address);
    // Offset of [address, address + size) in the RAM region holding it.
    std::vector<std::uint8_t>* RamFor(std::uint32_t address, std::size_t size, std::size_t& offset);
    const std::vector<std::uint8_t>* RamFor(std::uint32_t address, std::size_t size, std::size_t& offset) const;

    const BoardKind kind_;
    const BoardOptions options_;
    mutable std::mutex mutex_;
    Mode mode_;
    std::vector<std::uint8_t> boot_rom_;
    std::vector<std::uint8_t> system_ram_;
    std::optional<std::uint32_t> corrupt_at_;
    BootLoaderStats stats_;
};

// A board of this kind with its item tables.
std::shared_ptr<ReadoutBoard> MakeBoard(BoardKind kind, BoardOptions options = {});

// Fills the item tables of a kind (called by the board; exposed for boards built otherwise). The
// chip's own items (its DACs, TPX_SHUT_DUR, TPX_CHIP_ID, TPX_DAC_OUT, the shutter and mode
// commands) are not among them: they come with the chip mounted on the board.
void AddBoardItems(NamedItems& items, BoardKind kind);

}  // namespace velk::emu::firmware::boards
