// The S25FS128S module against the emulated command-driven flash.
#include <gtest/gtest.h>

#include <stdexcept>

#include "velk/emu/firmware/flash/command_flash.hpp"
#include "velk/sdk/modules/flash_s25fs128s.hpp"
#include "velk/testing/vendor_fixture.hpp"

namespace {

using namespace velk::sdk;
using vendortest::Bytes;
namespace fw = velk::emu::firmware;
using Emu = fw::flash::CommandFlash;

// Builds a 1024-byte information reply with `rest` directly behind the part text. `rest` has to
// begin with the NUL that ends the text, and the zero fill supplies the record that ends the
// region list.
Bytes Reply(const std::string& part, std::initializer_list<std::uint8_t> rest) {
    Bytes r(1024, 0);
    std::copy(part.begin(), part.end(), r.begin());
    std::copy(rest.begin(), rest.end(), r.begin() + static_cast<std::ptrdiff_t>(part.size()));
    return r;
}

TEST(CommandFlashInfo, DecodesTheReply) {
    using Region = IFlashControl::Region;
    // After the NUL the fields are little-endian: 0,0,0,1 is the capacity 0x01000000, 0,1 the page
    // size 256, 0,0,1,0 the sector size 0x10000 and 0xFF,0,0,0 the sector count 255. The zeros
    // that follow end the list.
    const auto one =
        FlashS25FS128S::DecodeInfo(Reply("S25FS128S", {0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}), "be");
    EXPECT_EQ(one.part, "S25FS128S");
    EXPECT_EQ(one.name, "be");
    EXPECT_EQ(one.capacity, 0x01000000u);
    EXPECT_EQ(one.page_size, 256);
    EXPECT_EQ(one.regions, (std::vector<Region>{{0, 255, 0x10000, 0}}));

    const auto two = FlashS25FS128S::DecodeInfo(
        Reply("P", {0, 0, 0, 1, 0, 1, 0, 0x10, 0, 0, 8, 0, 0, 0, 1, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0}), "be");
    // Start addresses are not part of the reply but add up from the earlier regions: 8 sectors of
    // 0x1000 bytes put the second region at 0x8000.
    EXPECT_EQ(two.regions, (std::vector<Region>{{0, 8, 0x1000, 0}, {0x8000, 254, 0x10000, 0}}));

    // No terminating record before the end, and no NUL after the part text.
    Bytes endless(1024, 0x11);
    // Copying two characters includes the NUL, so the part text is valid and the decoder fails on
    // the region list, which runs to the end of the reply without a zero record.
    std::copy_n("X", 2, endless.begin());
    EXPECT_THROW(FlashS25FS128S::DecodeInfo(endless, "be"), std::invalid_argument);
    EXPECT_THROW(FlashS25FS128S::DecodeInfo(Bytes(1024, 'A'), "be"), std::invalid_argument);
}

// Regions that reach beyond 4 GiB would give later regions start addresses that wrap around onto
// the first ones; such a reply is refused. Regions that end exactly at 4 GiB are kept.
TEST(CommandFlashInfo, RefusesRegionsBeyondTheAddressSpace) {
    using Region = IFlashControl::Region;
    // 0x8000 sectors of 64 KiB (2 GiB), twice, end at 4 GiB exactly.
    const auto full = FlashS25FS128S::DecodeInfo(
        Reply("P", {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0x80, 0, 0, 1, 0, 0, 0x80, 0, 0, 0, 0, 0, 0}), "be");
    // The second region starts at 0x80000000 and ends at 0x100000000. That end no longer fits in
    // 32 bits, but its last sector still does, so the reply is valid.
    EXPECT_EQ(full.regions, (std::vector<Region>{{0, 0x8000, 0x10000, 0}, {0x80000000u, 0x8000, 0x10000, 0}}));

    // One sector more, and the second region's last sector would be at 4 GiB.
    try {
        // The second count is 0x8001. Its sectors take 0x80010000 bytes from 0x80000000 on, which
        // gives the end 0x100010000 named in the message; the region number there counts from
        // zero.
        FlashS25FS128S::DecodeInfo(
            Reply("P", {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0x80, 0, 0, 1, 0, 1, 0x80, 0, 0, 0, 0, 0, 0}), "be");
        ADD_FAILURE() << "a reply with regions beyond 4 GiB was decoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Flash memory region 1 ends at 0x100010000, beyond the 32-bit address space");
    }
    // A third region after the wrap would start at 0, over the first one.
    EXPECT_THROW(FlashS25FS128S::DecodeInfo(Reply("P", {0, 0, 0,    0, 0,    1, 0, 0, 1, 0, 0, 0x80, 0, 0, 1,
                                                        0, 0, 0x80, 0, 0x10, 0, 0, 8, 0, 0, 0, 0,    0, 0, 0}),
                                            "be"),
                 std::invalid_argument);
}

// Gives each test an emulated flash and at most one flash module, which is created on first use.
class CommandFlash : public vendortest::VendorTest {
protected:
    void SetUp() override {
        VendorTest::SetUp();
        emu_flash_.Install(*board_->items);
    }
    void TearDown() override {
        // The flash module sends through the commands object and therefore goes first.
        flash_.reset();
        commands_.reset();
        VendorTest::TearDown();
    }
    // Constructing the module already sends the initialize command, so a test that wants this to
    // succeed has to make its first call before it sets an initialize failure.
    FlashS25FS128S& Flash() {
        if (!flash_) flash_ = std::make_unique<FlashS25FS128S>(Cmds(), "flash_fpga_be");
        return *flash_;
    }
    // Kept apart from Flash() so that a test can construct a second module on the same commands
    // object.
    Commands& Cmds() {
        if (!commands_) commands_ = std::make_unique<Commands>(Device());
        return *commands_;
    }

    Emu emu_flash_;
    std::unique_ptr<Commands> commands_;
    std::unique_ptr<FlashS25FS128S> flash_;
};

TEST_F(CommandFlash, InfoReadProgramErase) {
    IFlashControl::FlashInfo info;
    ASSERT_FALSE(Flash().Info(info));
    EXPECT_EQ(emu_flash_.Inits(), 1u);
    EXPECT_EQ(info.part, "S25FS128S");
    EXPECT_EQ(info.capacity, 0x1000000u);
    EXPECT_EQ(info.page_size, 256);
    EXPECT_EQ(info.regions, (std::vector<IFlashControl::Region>{{0, 256, 0x10000, 0}}));
    EXPECT_STREQ(Flash().Name(), "S25FS128S flash memory");

    // The sector is filled with something other than 0xFF first; otherwise an erase that did
    // nothing could pass.
    Bytes old(0x10000, 0x3C);
    emu_flash_.Fill(0x10000, old);
    ASSERT_FALSE(Flash().EraseSector(Address(0x10000)));
    ASSERT_EQ(emu_flash_.Blocks().size(), 1u);
    // The emulator records an erase as a block with an address and no data.
    EXPECT_EQ(emu_flash_.Blocks()[0].count, 0);
    EXPECT_EQ(emu_flash_.Memory(0x10000, 0x10000), Bytes(0x10000, 0xFF));

    Bytes data(0x10000);
    // The term `i * 13` alone repeats every 256 bytes, which would make all 1024-byte blocks
    // alike. Adding the block number makes the 64 blocks differ, so exchanged or repeated blocks
    // are noticed.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + i / 1024);
    emu_flash_.ClearBlocks();
    ASSERT_FALSE(Flash().ProgramSector(Address(0x10000), data));
    const auto blocks = emu_flash_.Blocks();
    ASSERT_EQ(blocks.size(), 64u);
    // A sector of 64 KiB goes out in 1024-byte blocks, the last of them at 0x1FC00.
    EXPECT_EQ(blocks[63].address, 0x10000u + 63 * 1024);
    EXPECT_EQ(blocks[63].count, 1024);
    EXPECT_EQ(emu_flash_.Memory(0x10000, 0x10000), data);

    emu_flash_.ClearBlocks();
    // 2500 bytes do not divide evenly: the read is split into 1024, 1024 and 452 bytes, and the
    // last request must not ask for more than the rest.
    Bytes back(2500);
    ASSERT_FALSE(Flash().Read(Address(0x11000), back));
    EXPECT_EQ(back, Bytes(data.begin() + 0x1000, data.begin() + 0x1000 + 2500));
    const auto reads = emu_flash_.Blocks();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].address, 0x11000u);
    EXPECT_EQ(reads[1].address, 0x11400u);
    EXPECT_EQ(reads[2].address, 0x11800u);
    EXPECT_EQ(reads[2].count, 452);
}

TEST_F(CommandFlash, RefusalsSendNothing) {
    IFlashControl::FlashInfo info;
    ASSERT_FALSE(Flash().Info(info));
    Bytes small(1024), sector(0x10000), none;
    // The four refusals cover data shorter than a sector, a start inside a sector for programming
    // and for erasing, and 0x1000000, the first address behind the memory.
    EXPECT_EQ(Flash().ProgramSector(Address(0), small), std::errc::argument_out_of_domain);
    EXPECT_EQ(Flash().ProgramSector(Address(0x100), sector), std::errc::argument_out_of_domain);
    EXPECT_EQ(Flash().EraseSector(Address(0x10001)), std::errc::argument_out_of_domain);
    EXPECT_EQ(Flash().EraseSector(Address(0x1000000)), std::errc::argument_out_of_domain);
    // An empty read is no error; it succeeds without sending a block.
    EXPECT_FALSE(Flash().Read(Address(0), none));
    EXPECT_TRUE(emu_flash_.Blocks().empty());
    // No range check of its own: the device refuses a block beyond the memory.
    Bytes beyond(16);
    // 16 bytes from 0xFFFFF8 would end at 0x1000008, 8 bytes beyond the memory.
    const std::error_code ec = Flash().Read(Address(0xFFFFF8), beyond);
    EXPECT_TRUE(ec);
    // An argument check in the module would report a generic error, so another category shows that
    // the answer came from the device.
    EXPECT_STRNE(ec.category().name(), "generic");
}

TEST_F(CommandFlash, DeviceFailures) {
    emu_flash_.SetFailure("FLASH_INFO0", fw::DeviceError::Flash(3));
    IFlashControl::FlashInfo info;
    vendortest::LogCapture log;
    EXPECT_TRUE(Flash().Info(info));
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to retrieve flash memory information from the device."));
    // An empty error lifts the failure again, leaving the write command as the one that fails in
    // the next step.
    emu_flash_.SetFailure("FLASH_INFO0", {});
    emu_flash_.SetFailure("FLASH_WRITE0", fw::DeviceError::Flash(3));
    Bytes sector(0x10000, 0);
    EXPECT_TRUE(Flash().ProgramSector(Address(0), sector));
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to execute flash memory program sector on the device."));
    EXPECT_EQ(emu_flash_.Blocks().size(), 1u);  // stopped at the first failure

    emu_flash_.SetFailure("FLASH_INIT0", fw::DeviceError::Flash(1));
    // A constructor has no error code to return, so a failed initialization is thrown. A new
    // module is needed here because the existing one was initialized before the failure was set.
    EXPECT_THROW(FlashS25FS128S(Cmds(), "again"), std::runtime_error);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to execute flash memory initialize on the device."));
}

TEST_F(CommandFlash, MalformedInfoThrows) {
    emu_flash_.SetInfoReply(Bytes(1024, 'A'));
    IFlashControl::FlashInfo info;
    // Device errors come back as codes, but a reply that arrived and cannot be decoded leaves Info
    // as an exception, so callers have to handle both.
    EXPECT_THROW(Flash().Info(info), std::invalid_argument);
}

}  // namespace
