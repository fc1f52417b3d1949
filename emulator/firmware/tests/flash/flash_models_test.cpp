// The flash and register models driven directly (no USB): what the module tests do not reach.
#include <gtest/gtest.h>

#include <vector>

#include "velk/emu/firmware/flash/command_flash.hpp"
#include "velk/emu/firmware/flash/registers.hpp"
#include "velk/emu/firmware/flash/spi_nor_flash.hpp"

namespace {

using namespace velk::emu::firmware;
using namespace velk::emu::firmware::flash;
using Bytes = std::vector<std::uint8_t>;

// Sends one frame and returns what the chip shifted out during it. The reply is as long as the
// frame and lines up with it byte by byte, so byte 0 belongs to the opcode and a one-byte
// instruction has its data from index 1.
Bytes Answer(SpiNorFlash& chip, const Bytes& frame) {
    EXPECT_FALSE(chip.Transmit(frame).IsError());
    Bytes miso(frame.size());
    EXPECT_FALSE(chip.Receive(miso).IsError());
    return miso;
}

TEST(SpiNorFlashModel, BusyChipIgnoresInstructions) {
    SpiNorFlash chip;
    // The first argument makes a program keep the chip busy for two status reads. Busy time is
    // counted in reads, not in real time, which keeps the test deterministic.
    chip.SetBusyReads(2, 0);
    Answer(chip, {0x06});
    // 0x12 is the page program with a four-byte address, so the data starts at the sixth byte. It
    // needs the write enable 0x06 in a frame of its own before it.
    Answer(chip, {0x12, 0, 0, 0, 0, 0x0F});
    // Busy: a second program is dropped.
    Answer(chip, {0x06});
    Answer(chip, {0x12, 0, 0, 0, 1, 0x00});
    // The dropped write enable counts as well as the dropped program.
    EXPECT_EQ(chip.IgnoredWhileBusy(), 2u);
    EXPECT_EQ(Answer(chip, {0x05, 0})[1] & SpiNorFlash::kWip, SpiNorFlash::kWip);
    EXPECT_EQ(Answer(chip, {0x05, 0})[1] & SpiNorFlash::kWip, SpiNorFlash::kWip);
    // The whole status is zero, so the write enable sent while busy did not set its latch either.
    EXPECT_EQ(Answer(chip, {0x05, 0})[1], 0);
    EXPECT_EQ(chip.Memory(0, 2), (Bytes{0x0F, 0xFF}));
}

// The program starts at the last byte of a 256-byte page: 0x11 lands at 0xFF and 0x22 returns to
// 0x00 instead of moving on to 0x100.
TEST(SpiNorFlashModel, ProgramWrapsInsideItsPage) {
    SpiNorFlash chip;
    Answer(chip, {0x06});
    Answer(chip, {0x12, 0, 0, 0, 0xFF, 0x11, 0x22});
    EXPECT_EQ(chip.PageWraps(), 1u);
    EXPECT_EQ(chip.Memory(0xFF, 1), Bytes{0x11});
    EXPECT_EQ(chip.Memory(0x00, 1), Bytes{0x22});
    // Without the write-enable latch nothing is programmed.
    Answer(chip, {0x12, 0, 0, 1, 0, 0x00});
    // The first program used up the latch, so this one is ignored. The erased value also shows
    // that the wrapped byte did not spill into the next page.
    EXPECT_EQ(chip.Memory(0x100, 1), Bytes{0xFF});
}

TEST(SpiNorFlashModel, QuadProgramOnOneLaneProgramsWhatTheChipSamples) {
    SpiNorFlash chip;
    // Without the quad bit the instruction is ignored.
    Answer(chip, {0x06});
    Answer(chip, {0x34, 0, 0, 0, 0, 0x00});
    EXPECT_EQ(chip.QuadPrograms(), 0u);
    EXPECT_EQ(chip.Memory(0, 4), Bytes(4, 0xFF));
    // With it every sent bit arrives as a nibble whose three undriven lanes read high.
    chip.SetConfig(SpiNorFlash::kQuad);
    Answer(chip, {0x06});
    Answer(chip, {0x34, 0, 0, 0, 0, 0xA5, 0x00});
    EXPECT_EQ(chip.QuadPrograms(), 1u);
    // A 1 arrives as nibble F and a 0 as E. 0xA5 is 10 10 01 01 and becomes FE FE EF EF, and 0x00
    // becomes four times EE, so two sent bytes program eight.
    EXPECT_EQ(chip.Memory(0, 8), (Bytes{0xFE, 0xFE, 0xEF, 0xEF, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(chip.Status() & SpiNorFlash::kWel, 0);
    // The single-lane program stores the bytes as sent.
    Answer(chip, {0x06});
    // The quad bit is still set here, and it does not change how the single-lane instruction
    // stores data. The address lies in a page that is still erased.
    Answer(chip, {0x12, 0, 0, 1, 0, 0xA5});
    EXPECT_EQ(chip.Memory(0x100, 1), Bytes{0xA5});
}

TEST(SpiNorFlashModel, IdentificationImage) {
    SpiNorFlash chip;
    // One opcode byte and 97 identification bytes: the part name starts at 0x58 and its 9
    // characters end the frame. The 1 added to each offset below skips the opcode byte.
    Bytes frame(98, 0);
    frame[0] = 0x9F;
    const Bytes miso = Answer(chip, frame);
    EXPECT_EQ(miso[1 + 0x10], 'Q');
    EXPECT_EQ(miso[1 + 0x2A], 8);
    EXPECT_EQ(std::string(miso.begin() + 1 + 0x58, miso.end()), "S25FL128S");
}

TEST(ShutterModel, OpensAndClosesInEmulatedTime) {
    Shutter shutter;
    shutter.OpenFor(100);
    // An opening of 100 covers the ticks 0 to 99; the shutter closes when the time reaches 100.
    shutter.Advance(99);
    EXPECT_TRUE(shutter.IsOpen());
    shutter.Advance(1);
    EXPECT_FALSE(shutter.IsOpen());
    shutter.OpenContinuous(10);
    shutter.Advance(35);
    EXPECT_TRUE(shutter.IsOpen());
    // OpenFor and the start of OpenContinuous give two openings, and the period of 10 adds three
    // more at 10, 20 and 30 within the 35 ticks.
    EXPECT_EQ(shutter.Openings(), 2u + 3u);
    shutter.Close();
    // With 0 the shutter has no time limit and stays open until Close.
    shutter.OpenExternal(0);
    shutter.Advance(1000);
    EXPECT_TRUE(shutter.IsOpen());
    shutter.Close();
    EXPECT_FALSE(shutter.IsOpen());
    // Only Advance moves the clock: 99 + 1 + 35 + 1000 = 1135.
    EXPECT_EQ(shutter.Now(), 1135u);
}

TEST(CommandFlashModel, RefusesBadBlocks) {
    NamedItems items;
    CommandFlash flash;
    flash.Install(items);
    const auto id = [&](const char* name) { return *items.CommandId(name); };
    // The data is taken by reference, so a read fills the caller's vector, and its size becomes
    // the length of the request.
    const auto invoke = [&](const char* name, bool in, Bytes& data) {
        const std::uint8_t type = in ? 0xC0 : 0x40;
        return items.Handle(
            velk::emu::Setup{type, kCommandRequest, 2, id(name), static_cast<std::uint16_t>(data.size())}, data);
    };
    Bytes read(4);
    EXPECT_TRUE(invoke("FLASH_READ0", true, read).reply.IsStall());  // no block yet
    Bytes block = {0xF0, 0xFF, 0xFF, 0x00, 0x20, 0x00, 0, 0};        // 0xFFFFF0 + 32 bytes
    // The block is a little-endian address followed by its length. 0xFFFFF0 + 32 is 0x1000010,
    // past the 16 MiB end at 0x1000000.
    EXPECT_TRUE(invoke("FLASH_BLK_CFG0", false, block).reply.IsStall());
    block = {0x00, 0x10, 0x00, 0x00, 0x04, 0x00, 0, 0};
    EXPECT_TRUE(invoke("FLASH_BLK_CFG0", false, block).reply.IsAck());
    Bytes wrong(5);
    // The configured block is 4 bytes at 0x1000, and a write must match that length exactly, so 5
    // bytes are refused.
    EXPECT_TRUE(invoke("FLASH_WRITE0", false, wrong).reply.IsStall());
    Bytes data = {1, 2, 3, 4};
    EXPECT_TRUE(invoke("FLASH_WRITE0", false, data).reply.IsAck());
    EXPECT_TRUE(invoke("FLASH_READ0", true, read).reply.IsAck());
    EXPECT_EQ(read, data);
}

}  // namespace
