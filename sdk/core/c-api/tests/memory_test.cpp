// The EEPROMs and flash memories of the emulated read-out boards.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "velk/emu/firmware/flash/command_flash.hpp"
#include "velk/emu/firmware/power/eeprom.hpp"
#include "velk/testing/log_capture.hpp"
#include "velksdk/eeprom.h"
#include "velksdk/flash.h"
#include "velksdk/internal/devices.h"

namespace capitest {
namespace {

using velk::testing::LogCapture;

namespace fw = velk::emu::firmware;

// The boards with their memory chips: the EEPROM on the I2C bus, the back end's flash behind its
// device commands.
class MemoryTest : public BoardCapiTest {
protected:
    // Opens the board first, because the chips are attached to the bus and the command items of
    // board_. Attaching them after the open is enough, as they are reached by later transfers.
    velksdk_dev_ctx* OpenWithMemories(boards::BoardKind kind) {
        velksdk_dev_ctx* handle = OpenBoard(kind);
        eeprom_->AttachTo(*board_->i2c);
        flash_->Install(*board_->items);
        return handle;
    }
    std::shared_ptr<fw::power::Eeprom24cs512> eeprom_ =
        std::make_shared<fw::power::Eeprom24cs512>(std::chrono::microseconds(0));
    // Kept as a member so that a test can look at the blocks requested from the chip.
    std::shared_ptr<fw::flash::CommandFlash> flash_ = std::make_shared<fw::flash::CommandFlash>();
};

TEST_F(MemoryTest, EepromsAndTheirRegions) {
    // Uses OpenBoard without the fixture's chips: the count, names and regions are answered
    // without the memories that OpenWithMemories attaches.
    velksdk_dev_ctx* handle = OpenBoard(boards::BoardKind::HalvexTpx3);
    uint8_t count = 0;
    ASSERT_EQ(velksdk_eeprom_get_count(handle, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 2);

    velksdk_eeprom_info info;
    std::memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(velksdk_eeprom_get_info(handle, 0, &info), VELKSDK_SUCCESS);
    EXPECT_STREQ(info.name, "i2c0-eeprom");
    EXPECT_STREQ(info.part, "24CS512");
    EXPECT_EQ(info.name[63], 0);
    EXPECT_EQ(info.part[63], 0);
    EXPECT_EQ(info.region_count, 1);
    ASSERT_EQ(velksdk_eeprom_get_info(handle, 1, &info), VELKSDK_SUCCESS);
    EXPECT_STREQ(info.name, "i2c0-eeprom-security");
    EXPECT_EQ(info.region_count, 2);

    // The last address is inclusive. 512 pages of 128 bytes are 65536 bytes, 0x0000 to 0xFFFF. The
    // security EEPROM has two neighbouring regions of one page, 0x80 bytes each: 0x800 to 0x87F is
    // read-only, 0x880 to 0x8FF can be written.
    struct Expected {
        uint8_t id, region, writable;
        uint16_t pages, page_size, first, last;
    } expected[] = {{0, 0, 1, 512, 128, 0x0000, 0xFFFF},
                    {1, 0, 0, 1, 128, 0x800, 0x87F},
                    {1, 1, 1, 1, 128, 0x880, 0x8FF}};
    for (const Expected& e : expected) {
        velksdk_eeprom_region region{};
        ASSERT_EQ(velksdk_eeprom_get_region_info(handle, e.id, e.region, &region), VELKSDK_SUCCESS);
        EXPECT_EQ(region.writable, e.writable);
        EXPECT_EQ(region.page_count, e.pages);
        EXPECT_EQ(region.page_size, e.page_size);
        EXPECT_EQ(region.first_address, e.first);
        EXPECT_EQ(region.last_address, e.last);
    }
    LogCapture log;
    velksdk_eeprom_region region{};
    // EEPROM 0 has one region, so index 1 is the first one past the end; in the same way ID 2
    // below is the first past the two EEPROMs.
    EXPECT_EQ(velksdk_eeprom_get_region_info(handle, 0, 1, &region), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Region 1 is not a valid region index."));
    EXPECT_EQ(velksdk_eeprom_get_info(handle, 2, &info), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Value '2' is not a valid EEPROM ID."));
    EXPECT_EQ(velksdk_eeprom_get_info(handle, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'out_info' is invalid."));
    EXPECT_EQ(velksdk_eeprom_get_region_info(handle, 0, 0, nullptr), VELKSDK_ERR_EINVAL);

    // Starts outside the valid range, so the index must have been written by the call.
    int idx = -1;
    ASSERT_EQ(velksdk_eeprom_convert_legacy_id_to_idx(handle, "i2c0-eeprom-security", &idx), VELKSDK_SUCCESS);
    EXPECT_EQ(idx, 1);
    // This name is also the beginning of the security EEPROM's name. The answer 0, and the refusal
    // of "i2c0" below, show that the whole name has to match.
    ASSERT_EQ(velksdk_eeprom_convert_legacy_id_to_idx(handle, "i2c0-eeprom", &idx), VELKSDK_SUCCESS);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(velksdk_eeprom_convert_legacy_id_to_idx(handle, "i2c0", &idx), VELKSDK_ERR_EINVAL);
    // An unknown name is logged as information and not as an error, although the call returns
    // EINVAL.
    EXPECT_TRUE(log.Has(velk::log::kInfo, "'i2c0'"));
    EXPECT_EQ(velksdk_eeprom_convert_legacy_id_to_idx(handle, nullptr, &idx), VELKSDK_ERR_EINVAL);
}

TEST_F(MemoryTest, EepromWriteReadBackEraseAndRefusals) {
    velksdk_dev_ctx* handle = OpenWithMemories(boards::BoardKind::HalvexTavin);
    // Across a page boundary.
    std::vector<uint8_t> data(300);
    // Byte i is (7 + i) modulo 256. The pattern repeats after 256 bytes and a page has 128, so
    // data that landed one page off would not compare equal.
    std::iota(data.begin(), data.end(), uint8_t{7});
    // The length goes in as the number of bytes wanted and comes back as the number handled.
    size_t length = data.size();
    // 300 bytes from 0x1F40 end at 0x206B, which touches three pages and crosses the boundaries at
    // 0x1F80 and 0x2000.
    ASSERT_EQ(velksdk_eeprom_write(handle, 0, 0x1F40, data.data(), &length), VELKSDK_SUCCESS);
    EXPECT_EQ(length, data.size());
    std::vector<uint8_t> back(data.size(), 0);
    length = back.size();
    ASSERT_EQ(velksdk_eeprom_read(handle, 0, 0x1F40, back.data(), &length), VELKSDK_SUCCESS);
    EXPECT_EQ(length, back.size());
    EXPECT_EQ(back, data);

    length = 100;
    // Erasing works on bytes here, not on whole pages: 0x1F50 to 0x1FB3 starts and ends inside a
    // page, and the bytes around it must survive.
    ASSERT_EQ(velksdk_eeprom_erase(handle, 0, 0x1F50, &length), VELKSDK_SUCCESS);
    EXPECT_EQ(length, 100u);
    length = back.size();
    ASSERT_EQ(velksdk_eeprom_read(handle, 0, 0x1F40, back.data(), &length), VELKSDK_SUCCESS);
    // The erase began 0x10 bytes after the start of the buffer, so the bytes 16 to 115 read as
    // 0xFF and the others keep the pattern.
    for (size_t i = 0; i < back.size(); ++i)
        ASSERT_EQ(back[i], i >= 0x10 && i < 0x10 + 100 ? 0xFF : data[i]) << i;

    LogCapture log;
    // Past the end of the address range: refused, the length kept.
    length = 16;
    // 16 bytes from 0xFFF8 would end 8 bytes past 0xFFFF. The request is refused as a whole
    // instead of being cut to the 8 bytes that exist. The log gives the address in decimal, 65528.
    EXPECT_EQ(velksdk_eeprom_read(handle, 0, 0xFFF8, back.data(), &length), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(length, 16u);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to read from memory at address 65528. - "));
    length = 16;
    EXPECT_EQ(velksdk_eeprom_write(handle, 0, 0xFFF8, data.data(), &length), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(length, 16u);
    // Into the read-only region of the security EEPROM.
    length = 4;
    EXPECT_EQ(velksdk_eeprom_write(handle, 1, 0x800, data.data(), &length), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to write to memory at address 2048. - "));
    length = 4;
    // The range 0x87E to 0x881 starts in the read-only region and ends in the writable one; two
    // protected bytes are enough to refuse it.
    EXPECT_EQ(velksdk_eeprom_erase(handle, 1, 0x87E, &length), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to erase memory at address 2174. - "));
    length = 4;
    // Read-only concerns writing and erasing; reading the same address works.
    EXPECT_EQ(velksdk_eeprom_read(handle, 1, 0x800, back.data(), &length), VELKSDK_SUCCESS);

    // A huge length is refused before anything moves.
    length = SIZE_MAX;
    EXPECT_EQ(velksdk_eeprom_read(handle, 0, 0, back.data(), &length), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(length, SIZE_MAX);

    // The calls run while the array is being filled, so their codes and log lines exist before the
    // loop looks at them. length still holds SIZE_MAX here, and the bad ID or pointer is what gets
    // reported.
    struct Case {
        velksdk_err_code rc, expected;
        const char* line;
    } cases[] = {
        {velksdk_eeprom_read(handle, 2, 0, back.data(), &length), VELKSDK_ERR_EINVAL,
         "Value '2' is not a valid EEPROM ID."},
        {velksdk_eeprom_read(handle, 0, 0, nullptr, &length), VELKSDK_ERR_EINVAL,
         "Parameter pointer 'buffer' is invalid."},
        {velksdk_eeprom_write(handle, 0, 0, data.data(), nullptr), VELKSDK_ERR_EINVAL,
         "Parameter pointer 'data_length' is invalid."},
        {velksdk_eeprom_erase(handle, 0, 0, nullptr), VELKSDK_ERR_EINVAL, "Parameter pointer 'length' is invalid."},
        {velksdk_eeprom_get_count(handle, nullptr), VELKSDK_ERR_EINVAL, "Parameter pointer 'count' is invalid."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, c.expected) << c.line;
        EXPECT_TRUE(log.Has(velk::log::kError, c.line)) << c.line;
    }
}

TEST_F(MemoryTest, WithoutDevice) {
    velksdk_dev_ctx* handle = NewContext();
    uint8_t count = 0;
    size_t length = 1;
    uint8_t byte = 0;
    int idx = 0;
    velksdk_flash_info info{};
    velksdk_flash_read_input input{0, 0, 1};
    velksdk_flash_buffer buffer{&byte, 1};
    velksdk_flash_program_input program{0, 0, &buffer};
    EXPECT_EQ(velksdk_eeprom_get_count(handle, &count), VELKSDK_ERR_ENODEV);
    // With a null pointer and no device the missing device is reported: this function looks for
    // the device before it looks at its argument.
    EXPECT_EQ(velksdk_eeprom_get_count(handle, nullptr), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_eeprom_read(handle, 0, 0, &byte, &length), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_eeprom_convert_legacy_id_to_idx(handle, "i2c0-eeprom", &idx), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_flash_get_count(handle, &count), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_flash_get_info(handle, 0, &info), VELKSDK_ERR_ENODEV);
    // The flash read works the other way round: the null input is found first, and ENODEV appears
    // just when the pointers are valid.
    EXPECT_EQ(velksdk_flash_read(handle, nullptr, &buffer), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_flash_read(handle, &input, &buffer), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_flash_program_sector(handle, &program), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_flash_erase_sector(handle, 0, 0), VELKSDK_ERR_ENODEV);
}

TEST_F(MemoryTest, FlashAppearsWithTheBackendAndProgramsASector) {
    velksdk_dev_ctx* handle = OpenWithMemories(boards::BoardKind::HalvexTpx3);
    // Preset to a value that is not expected, so the 0 has to come from the call.
    uint8_t count = 9;
    ASSERT_EQ(velksdk_flash_get_count(handle, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0);
    LogCapture log;
    velksdk_flash_info info;
    // A bad flash index is EFAULT, while a bad EEPROM ID is EINVAL; a host cannot treat the two
    // groups alike.
    EXPECT_EQ(velksdk_flash_get_info(handle, 0, &info), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Value '0' is not a valid flash controller ID."));

    // The flash sits behind the back end, so it joins the list once this unit has power. Before
    // that a count of 0 is a correct answer and not an error.
    ASSERT_EQ(velksdk_dev_power_up_unit(handle, 0), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_flash_get_count(handle, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 1);
    std::memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(velksdk_flash_get_info(handle, 0, &info), VELKSDK_SUCCESS);
    EXPECT_STREQ(info.id, "flash_fpga_be");
    EXPECT_EQ(info.id[31], 0);
    EXPECT_EQ(info.part[31], 0);
    EXPECT_GT(info.size, 0u);
    ASSERT_GE(info.region_count, 1);
    uint8_t idx = 9;
    ASSERT_EQ(velksdk_flash_legacy_id_to_idx(handle, "flash_fpga_be", &idx), VELKSDK_SUCCESS);
    EXPECT_EQ(idx, 0);
    // The beginning of an ID is not enough for a match. As with the EEPROM names, the log line is
    // information while the code is EINVAL.
    EXPECT_EQ(velksdk_flash_legacy_id_to_idx(handle, "flash_fpga", &idx), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Legacy flash id 'flash_fpga' not found."));

    std::vector<velksdk_flash_region_info> regions(info.region_count);
    uint64_t covered = 0;
    for (uint16_t r = 0; r < info.region_count; ++r) {
        ASSERT_EQ(velksdk_flash_get_region_info(handle, 0, r, &regions[r]), VELKSDK_SUCCESS);
        // Each region has to start where the one before it ended, so the regions cover the memory
        // from 0 without gap or overlap.
        EXPECT_EQ(regions[r].start, covered) << r;
        // Widened before the multiplication, so the product is not computed in 32 bits.
        covered += uint64_t{regions[r].sector_count} * regions[r].sector_size;
    }
    EXPECT_EQ(covered, info.size);
    velksdk_flash_region_info region{};
    // region_count itself is the first index past the end.
    EXPECT_EQ(velksdk_flash_get_region_info(handle, 0, info.region_count, &region), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "does not exist."));

    // The last sector of the memory.
    const velksdk_flash_region_info& last = regions.back();
    // Start of the last sector. With a region at 0x10000 holding 4 sectors of 0x1000 bytes, for
    // example, this gives 0x10000 + 3 * 0x1000 = 0x13000.
    const uint32_t sector = last.start + (last.sector_count - 1u) * last.sector_size;
    std::vector<uint8_t> data(last.sector_size);
    // The bytes run 5, 18, 31 and so on modulo 256, so neighbours differ and a shifted copy would
    // be noticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 5);
    // Programming flash can turn ones into zeros but not back, so the sector is erased before it
    // is programmed.
    ASSERT_EQ(velksdk_flash_erase_sector(handle, 0, sector), VELKSDK_SUCCESS);
    velksdk_flash_buffer buffer{data.data(), static_cast<uint32_t>(data.size())};
    // Holds the address of buffer, so the later changes to buffer.size take effect without
    // building this again.
    velksdk_flash_program_input program{0, sector, &buffer};
    ASSERT_EQ(velksdk_flash_program_sector(handle, &program), VELKSDK_SUCCESS);

    // The 16 extra bytes are a guard: a read that stored more than was asked for would overwrite
    // 0xAB behind the data.
    std::vector<uint8_t> back(data.size() + 16, 0xAB);
    // The size is a pure result here: it goes in as 0 and the read still delivers the full length,
    // which comes from the input struct.
    velksdk_flash_buffer out{back.data(), 0};
    velksdk_flash_read_input input{0, sector, static_cast<uint32_t>(data.size())};
    ASSERT_EQ(velksdk_flash_read(handle, &input, &out), VELKSDK_SUCCESS);
    EXPECT_EQ(out.size, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[data.size()], 0xAB);

    // A range past the end of the memory is refused before anything is read.
    std::fill(back.begin(), back.end(), 0xAB);
    out.size = 0;
    // The first 8 of these 16 bytes lie inside the memory and the other 8 past its end.
    input = {0, info.size - 8, 16};
    EXPECT_EQ(velksdk_flash_read(handle, &input, &out), VELKSDK_ERR_EFAULT);
    // Whole blocks inside the memory, then one past its end: nothing is read at all.
    std::vector<uint8_t> big(2048 + 16, 0xAB);
    velksdk_flash_buffer big_out{big.data(), 0};
    // 2064 bytes starting 2048 before the end, so 16 bytes are too many.
    input = {0, info.size - 2048, static_cast<uint32_t>(big.size())};
    // Empties the record of requested blocks, so a block found afterwards would belong to the next
    // read. An empty record means that the range was checked before the first request went out.
    flash_->ClearBlocks();
    EXPECT_EQ(velksdk_flash_read(handle, &input, &big_out), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(flash_->Blocks().empty());
    EXPECT_EQ(big[0], 0xAB);
    input = {0, info.size - 8, 16};
    // out and back belong to the 16-byte read before the large one: its refusal left both the size
    // and the bytes alone.
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(back[0], 0xAB);
    EXPECT_TRUE(log.Has(velk::log::kError, "Reading 16 bytes from flash memory 0 at address 0x"));
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps round to 0x10, which looks like an end inside the memory.
    // The refusal shows that the range check is not misled by it.
    input = {0, 0xFFFFFFF0u, 0x20};
    EXPECT_EQ(velksdk_flash_read(handle, &input, &out), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(back[0], 0xAB);

    // One byte short of the sector, or not at its start: refused.
    buffer.size = static_cast<uint32_t>(data.size() - 1);
    EXPECT_EQ(velksdk_flash_program_sector(handle, &program), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "bytes to flash memory 0 at address 0x"));
    // Set back to the full sector, so that the address is the one thing wrong in the next call.
    buffer.size = static_cast<uint32_t>(data.size());
    program.address = sector + 1;
    EXPECT_EQ(velksdk_flash_program_sector(handle, &program), VELKSDK_ERR_EFAULT);
    program.flash = 1;
    EXPECT_EQ(velksdk_flash_program_sector(handle, &program), VELKSDK_ERR_EFAULT);
    // There is one flash memory, so index 1 is the first invalid one, here with a correct sector
    // address.
    EXPECT_EQ(velksdk_flash_erase_sector(handle, 1, sector), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(velksdk_flash_erase_sector(handle, 0, sector + 1), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Erasing flash memory block of flash memory 0 at address 0x"));

    // The sector still holds what was programmed.
    input = {0, sector, static_cast<uint32_t>(data.size())};
    ASSERT_EQ(velksdk_flash_read(handle, &input, &out), VELKSDK_SUCCESS);
    // back was refilled with 0xAB after the first read, so equal bytes must come from this one.
    // The refused calls have not changed the sector.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    program.buffer = nullptr;
    // A null pointer inside the struct is EINVAL, like a null argument; the bad addresses and
    // sizes above were EFAULT.
    EXPECT_EQ(velksdk_flash_program_sector(handle, &program), VELKSDK_ERR_EINVAL);
    out.data = nullptr;
    EXPECT_EQ(velksdk_flash_read(handle, &input, &out), VELKSDK_ERR_EINVAL);
}

}  // namespace
}  // namespace capitest
