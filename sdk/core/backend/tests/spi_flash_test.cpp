// The S25FL128S module against the emulated SPI NOR flash on SPI bus 1.
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "velk/emu/firmware/flash/spi_nor_flash.hpp"
#include "velk/sdk/modules/flash_s25fl128s.hpp"
#include "velk/testing/vendor_fixture.hpp"

namespace {

using namespace velk::sdk;
using vendortest::Bytes;
using Chip = velk::emu::firmware::flash::SpiNorFlash;

// Each test starts with a new emulated chip attached to the board, while the module under test is
// built only at the first Flash() call. A test can therefore set up the chip first and let the
// module find it that way. Tests that change the chip midway reset flash_, so that the next
// Flash() builds a new module.
class SpiFlash : public vendortest::VendorTest {
protected:
    void SetUp() override {
        VendorTest::SetUp();
        chip_ = std::make_shared<Chip>();
        board_->spi->Attach(1, 0, chip_);
    }
    FlashS25FL128S& Flash() {
        if (!flash_) flash_ = std::make_unique<FlashS25FL128S>(&Device(), "flash_fpga_fe");
        return *flash_;
    }
    void TearDown() override {
        // The module was built on the fixture's device, so it goes before the base class tears
        // down.
        flash_.reset();
        VendorTest::TearDown();
    }
    static Bytes Pattern(std::size_t size, unsigned seed) {
        Bytes b(size);
        // i * 7 alone repeats every 256 bytes; the i / 251 term makes neighbouring pages differ.
        // With seed 5, byte 0 is 5 and byte 256 is 6, so swapped pages show up in a comparison.
        for (std::size_t i = 0; i < size; ++i)
            b[i] = static_cast<std::uint8_t>((i * 7 + seed + i / 251) & 0xFF);
        return b;
    }

    std::shared_ptr<Chip> chip_;
    std::unique_ptr<FlashS25FL128S> flash_;
};

TEST_F(SpiFlash, InfoFollowsTheParameterSectorLocation) {
    using Region = IFlashControl::Region;
    struct Case {
        std::uint8_t cr1;
        std::vector<Region> regions;
    };
    // In both layouts the regions cover all 0x1000000 bytes without a gap: 2 * 0x10000 puts the
    // second one at 0x20000, 254 * 0x10000 puts it at 0xFE0000.
    const Case cases[] = {
        {0x00, {{0, 2, 0x10000, 1}, {0x20000, 254, 0x10000, 0}}},
        {Chip::kTbparm, {{0, 254, 0x10000, 0}, {0xFE0000, 2, 0x10000, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cr1));
        // Info is cached per module, so a new module is needed to see the configuration set next.
        flash_.reset();
        chip_->SetConfig(c.cr1);
        IFlashControl::FlashInfo info;
        ASSERT_FALSE(Flash().Info(info));
        EXPECT_EQ(info.name, "flash_fpga_fe");
        EXPECT_EQ(info.part, "S25FL128S");
        EXPECT_EQ(info.capacity, 0x1000000u);
        EXPECT_EQ(info.page_size, 256);
        EXPECT_EQ(info.regions, c.regions);
        // Cached: no further SPI traffic.
        const std::size_t frames = chip_->Frames().size();
        IFlashControl::FlashInfo again;
        ASSERT_FALSE(Flash().Info(again));
        EXPECT_EQ(chip_->Frames().size(), frames);
        EXPECT_EQ(again.regions, c.regions);
    }
    EXPECT_STREQ(Flash().Name(), "S25FL128S flash memory");
}

TEST_F(SpiFlash, EraseProgramReadRoundTrip) {
    // The chip stays busy for a status read after each page program.
    chip_->SetBusyReads(1, 0);
    // The sector is filled first because on blank memory the 0xFF check below would pass without
    // any erase.
    chip_->Fill(0x20000, Pattern(0x10000, 99));
    IFlashControl::FlashInfo info;
    ASSERT_FALSE(Flash().Info(info));
    chip_->ClearFrames();

    ASSERT_FALSE(Flash().EraseSector(Address(0x20000)));
    auto frames = chip_->Frames();
    ASSERT_GE(frames.size(), 3u);
    // Write enable goes first, then a status read, then the erase opcode with the address
    // 0x00020000 as four bytes, high byte first.
    EXPECT_EQ(frames[0], (Bytes{0x06}));
    EXPECT_EQ(frames[1], (Bytes{0x05, 0x00}));
    EXPECT_EQ(frames[2], (Bytes{0xDC, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_EQ(chip_->Memory(0x20000, 0x10000), Bytes(0x10000, 0xFF));

    Bytes data = Pattern(0x10000, 5);
    chip_->ClearFrames();
    ASSERT_FALSE(Flash().ProgramSector(Address(0x20000), data));
    frames = chip_->Frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[0], (Bytes{0x06}));
    // One opcode byte, four address bytes and one full page.
    EXPECT_EQ(frames[2].size(), 5u + 256u);
    EXPECT_EQ(Bytes(frames[2].begin(), frames[2].begin() + 5), (Bytes{0x12, 0x00, 0x02, 0x00, 0x00}));
    // Nothing reached the chip while it was busy, and no program crossed its page.
    EXPECT_EQ(chip_->IgnoredWhileBusy(), 0u);
    EXPECT_EQ(chip_->PageWraps(), 0u);
    EXPECT_EQ(chip_->Memory(0x20000, 0x10000), data);

    Bytes back(0x10000);
    ASSERT_FALSE(Flash().Read(Address(0x20000), back));
    EXPECT_EQ(back, data);
}

TEST_F(SpiFlash, ReadFramesFollowTheLatencyCode) {
    const Bytes stored = Pattern(300, 1);
    chip_->Fill(0x1000, stored);
    for (std::uint8_t lc : {0, 3}) {
        SCOPED_TRACE(int(lc));
        flash_.reset();
        chip_->SetLatencyCode(lc);
        Bytes got(300);
        // Info runs before the frames are cleared, so that only the frames of the read are
        // counted.
        IFlashControl::FlashInfo info;
        ASSERT_FALSE(Flash().Info(info));
        chip_->ClearFrames();
        ASSERT_FALSE(Flash().Read(Address(0x1000), got));
        EXPECT_EQ(got, stored);
        const auto frames = chip_->Frames();
        ASSERT_EQ(frames.size(), 2u);  // 256 + 44 bytes
        // Opcode and address take 5 bytes; latency code 0 adds one more byte before the data, code
        // 3 adds none.
        const std::size_t header = lc == 3 ? 5 : 6;
        EXPECT_EQ(frames[0].size(), header + 256);
        EXPECT_EQ(frames[1].size(), header + 44);
        EXPECT_EQ(frames[1][0], 0x0C);
        EXPECT_EQ(frames[1][3], 0x11);  // 0x1100
    }
}

TEST_F(SpiFlash, RefusalsAndDeviceFaults) {
    IFlashControl::FlashInfo info;
    ASSERT_FALSE(Flash().Info(info));
    chip_->ClearFrames();
    Bytes small(4096), sector(0x10000);
    // In turn: a buffer shorter than the 0x10000-byte sector, an unaligned address and the first
    // address past the capacity.
    EXPECT_EQ(Flash().ProgramSector(Address(0x20000), small), std::errc::argument_out_of_domain);
    EXPECT_EQ(Flash().ProgramSector(Address(0x20100), sector), std::errc::argument_out_of_domain);
    EXPECT_EQ(Flash().ProgramSector(Address(0x1000000), sector), std::errc::argument_out_of_domain);
    EXPECT_EQ(Flash().EraseSector(Address(0x20001)), std::errc::argument_out_of_domain);
    EXPECT_EQ(Flash().EraseSector(Address(0x1000000)), std::errc::argument_out_of_domain);
    Bytes sixteen(16), seventeen(17);
    EXPECT_TRUE(chip_->Frames().empty());
    // 0xFFFFF0 + 16 ends exactly at the capacity 0x1000000 and is accepted; one byte more is
    // refused. Cut to 32 bits, 0xFFFFFFFF + 16 would become 0xF and look like a valid end.
    EXPECT_FALSE(Flash().Read(Address(0xFFFFF0), sixteen));
    EXPECT_EQ(Flash().Read(Address(0xFFFFF0), seventeen), std::errc::invalid_argument);
    EXPECT_EQ(Flash().Read(Address(0xFFFFFFFF), sixteen), std::errc::invalid_argument);  // no 32-bit wrap
    Bytes none;
    EXPECT_FALSE(Flash().Read(Address(0), none));

    vendortest::LogCapture log;
    chip_->SetWriteEnableStuck(true);
    EXPECT_EQ(Flash().ProgramSector(Address(0x20000), sector), std::errc::result_out_of_range);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Write-enable latch is not set to 1 after write-enable command"));
    // Each fault is cleared before the next: with the latch still stuck, programming would stop
    // there and never reach the page error.
    chip_->SetWriteEnableStuck(false);

    chip_->SetProgramFails(true);
    EXPECT_EQ(Flash().ProgramSector(Address(0x20000), sector), std::errc::io_error);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to program page at address 0x20000 on S25FL128S flash memory"));
    chip_->SetProgramFails(false);

    // A chip that never leaves busy: the erase gives up after the longest erase time.
    chip_->SetBusyReads(0, Chip::kBusyForever);
    EXPECT_EQ(Flash().EraseSector(Address(0x30000)), std::errc::timed_out);
    EXPECT_TRUE(log.Has(velk::log::kError, "Erase did not finish in maximum possible time."));
}

// A raised error flag gives io_error, distinct from the timed_out of an erase that never ends.
TEST_F(SpiFlash, EraseErrorFlag) {
    chip_->SetEraseFails(true);
    vendortest::LogCapture log;
    EXPECT_EQ(Flash().EraseSector(Address(0x40000)), std::errc::io_error);
    EXPECT_TRUE(log.Has(velk::log::kError, "Erase error flag has been raised."));
}

// A whole 512-byte page with opcode and address would need 517 bytes, over the 512-byte frame
// limit, so each page has to be split without crossing its end.
TEST_F(SpiFlash, LargePagesStayInsideTheFrameLimit) {
    chip_->SetPageSizeCode(9);  // 512-byte pages
    IFlashControl::FlashInfo info;
    ASSERT_FALSE(Flash().Info(info));
    EXPECT_EQ(info.page_size, 512);
    const Bytes data = Pattern(0x10000, 3);
    ASSERT_FALSE(Flash().EraseSector(Address(0x50000)));
    Bytes copy = data;
    ASSERT_FALSE(Flash().ProgramSector(Address(0x50000), copy));
    EXPECT_EQ(chip_->PageWraps(), 0u);
    Bytes back(0x10000);
    ASSERT_FALSE(Flash().Read(Address(0x50000), back));
    EXPECT_EQ(back, data);
    // Frames are not cleared in this test, so the limit is checked on the info, erase, program and
    // read traffic alike.
    for (const auto& frame : chip_->Frames())
        EXPECT_LE(frame.size(), 512u);
}

TEST_F(SpiFlash, QuadBitSetStillProgramsOnOneLane) {
    // The quad bit is set and no read ran before the program.
    chip_->SetConfig(Chip::kQuad);
    IFlashControl::FlashInfo info;
    ASSERT_FALSE(Flash().Info(info));
    ASSERT_FALSE(Flash().EraseSector(Address(0x60000)));
    chip_->ClearFrames();
    const Bytes data = Pattern(0x10000, 11);
    Bytes copy = data;
    ASSERT_FALSE(Flash().ProgramSector(Address(0x60000), copy));
    EXPECT_EQ(chip_->QuadPrograms(), 0u);
    std::size_t programs = 0;
    for (const auto& frame : chip_->Frames()) {
        EXPECT_NE(frame[0], 0x34);
        programs += frame[0] == 0x12;
    }
    EXPECT_EQ(programs, 0x10000u / 256);
    EXPECT_EQ(chip_->Memory(0x60000, 0x10000), data);
}

TEST_F(SpiFlash, ConstructorThrowsOnSpiFailure) {
    // The hook refuses requests with bRequest 0xD0 and gives no answer of its own to others. The
    // module is built directly here, since the constructor itself has to turn the refusal into an
    // exception.
    board_->SetHook([](const velk::emu::Setup& s,
                       std::span<std::uint8_t>) -> std::optional<velk::emu::firmware::Answer> {
        if (s.bRequest == 0xD0) return velk::emu::firmware::Answer::Refuse(velk::emu::firmware::DeviceError::Xilinx(1));
        return std::nullopt;
    });
    EXPECT_THROW(FlashS25FL128S(&Device(), "x"), std::runtime_error);
    EXPECT_THROW(FlashS25FL128S(nullptr, "x"), std::invalid_argument);
}

}  // namespace
