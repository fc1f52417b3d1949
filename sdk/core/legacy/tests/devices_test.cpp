// The legacy power unit, bias, cooling, memory and component version functions on the emulated
// read-out boards.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "legacy_fixture.hpp"
#include "velk/emu/firmware/flash/command_flash.hpp"
#include "velk/emu/firmware/power/eeprom.hpp"

namespace legacytest {
namespace {

namespace fw = velk::emu::firmware;

using LegacyBoardTest = LegacyTest;

// The refusals follow a pattern: -2 when the unit is already in the requested state, -3 for a name
// or index that matches no unit, and -1 when a unit is asked for after the device was closed.
TEST_F(LegacyBoardTest, UnitsByName) {
    Plug(boards::BoardKind::HalvexTpx3);
    velk_ctx* ctx = OpenCtx();
    // The first board call of the context looks the name up in a table it filled itself.
    int powered = 7;
    ASSERT_EQ(velk_board_is_powered(ctx, "backend", &powered), 0);
    // The variable started at 7, which is neither answer, so a 0 here was written by the call.
    EXPECT_EQ(powered, 0);

    int count = 0;
    ASSERT_EQ(velk_board_count(ctx, &count), 0);
    ASSERT_EQ(count, 2);
    const char* name = nullptr;
    ASSERT_EQ(velk_board_id(ctx, 0, &name), 0);
    EXPECT_STREQ(name, "backend");
    ASSERT_EQ(velk_board_id(ctx, 1, &name), 0);
    EXPECT_STREQ(name, "frontend");
    // Set to a known text so that the two refused indices can be shown to leave the out-pointer
    // alone.
    name = "untouched";
    EXPECT_EQ(velk_board_id(ctx, 2, &name), -3);
    EXPECT_EQ(velk_board_id(ctx, -1, &name), -3);
    EXPECT_STREQ(name, "untouched");

    // Switching is not idempotent: a request for the state the unit already has is an error. The
    // order of these calls therefore matters, and the unit must end up off for the name checks
    // below.
    EXPECT_EQ(velk_board_power_off(ctx, "backend"), -2);  // not powered
    ASSERT_EQ(velk_board_power_on(ctx, "backend"), 0);
    ASSERT_EQ(velk_board_is_powered(ctx, "backend", &powered), 0);
    EXPECT_EQ(powered, 1);
    EXPECT_EQ(velk_board_power_on(ctx, "backend"), -2);  // powered already
    ASSERT_EQ(velk_board_power_off(ctx, "backend"), 0);
    ASSERT_EQ(velk_board_is_powered(ctx, "backend", &powered), 0);
    EXPECT_EQ(powered, 0);

    powered = 7;
    // "back" is the beginning of a real name. A lookup by prefix would find the unit, which is off
    // at this point, and switch it on with 0 instead of -3.
    EXPECT_EQ(velk_board_power_on(ctx, "back"), -3);
    EXPECT_EQ(velk_board_power_off(ctx, "nothing"), -3);
    EXPECT_EQ(velk_board_is_powered(ctx, "nothing", &powered), -3);
    EXPECT_EQ(powered, 7);
    EXPECT_EQ(velk_board_power_on(ctx, nullptr), -3);

    ASSERT_EQ(velk_dev_close(ctx), 0);
    // Closing the device leaves the context itself valid until the fixture deletes it, so it can
    // still be asked. The count answers -3 here, while the call by name answers -1.
    EXPECT_EQ(velk_board_count(ctx, &count), -3);  // no device
    EXPECT_EQ(velk_board_is_powered(ctx, "backend", &powered), -1);
}

TEST_F(LegacyBoardTest, ComponentVersionsByName) {
    Plug(boards::BoardKind::HalvexTpx3);
    velk_ctx* ctx = OpenCtx();
    int count = 0;
    ASSERT_EQ(velk_hw_version_count(ctx, &count), 0);
    ASSERT_EQ(count, 3);
    // The order is checked too, as each index is compared with the entry at the same place.
    const char* expected[] = {"FX3_FW", "Halvex", "ORVID"};
    for (unsigned i = 0; i < 3; ++i) {
        const char* name = nullptr;
        ASSERT_EQ(velk_hw_version_id(ctx, i, &name), 0);
        EXPECT_STREQ(name, expected[i]);
    }
    const char* version = "untouched";
    ASSERT_EQ(velk_hw_version_string(ctx, "Halvex", &version), 0);
    EXPECT_STREQ(version, "0.20.0");
    version = "untouched";
    // "Halvex2" only adds a character to a real name, so this fails if the comparison stops at the
    // end of the shorter text.
    EXPECT_EQ(velk_hw_version_string(ctx, "Halvex2", &version), -3);
    // The version pointer doubles as the out-pointer for the id, so the one text check below
    // covers both refusals.
    EXPECT_EQ(velk_hw_version_id(ctx, 3, &version), -3);
    EXPECT_STREQ(version, "untouched");
}

TEST_F(LegacyBoardTest, BiasByIdentifier) {
    Plug(boards::BoardKind::HalvexTpx3);
    velk_ctx* ctx = OpenCtx();
    int count = 0;
    ASSERT_EQ(velk_bias_supply_count(ctx, &count), 0);
    ASSERT_EQ(count, 1);
    const char* id = nullptr;
    ASSERT_EQ(velk_bias_supply_id(ctx, 0, &id), 0);
    EXPECT_STREQ(id, "BIAS1");
    EXPECT_EQ(velk_bias_supply_id(ctx, 1, &id), -3);

    float min = 0, max = 0;
    ASSERT_EQ(velk_bias_range(ctx, "BIAS1", &min, &max), 0);
    ASSERT_LT(min, max);
    // A whole number of moderate size is held exactly by a float, which lets the value read back
    // be compared with EXPECT_EQ. Limits of 0 and 25, for example, would give 12.5 and so 13.
    const float inside = std::round((min + max) / 2);
    ASSERT_EQ(velk_bias_set(ctx, "BIAS1", inside), 0);
    float volts = -1;
    ASSERT_EQ(velk_bias_get(ctx, "BIAS1", &volts), 0);
    EXPECT_EQ(volts, inside);
    EXPECT_EQ(velk_bias_set(ctx, "BIAS1", max + 10), -2);  // refused by the source
    // Only the prefix and the last character count.
    ASSERT_EQ(velk_bias_get(ctx, "BIASX1", &volts), 0);
    // The match also shows that the refused max + 10 did not replace the setting made before it.
    EXPECT_EQ(volts, inside);

    // With one supply, BIAS2 is a number past the end and gives -3, while the number zero in BIAS0
    // gives -1. The others have no digit at the end, text before the prefix, or the prefix of the
    // cooling controllers.
    const struct {
        const char* id;
        int code;
    } refused[] = {{"BIAS2", -3}, {"BIAS0", -1}, {"BIAS", -3}, {"XBIAS1", -3}, {"BIAS1x", -3}, {"PELT1", -3}};
    for (const auto& r : refused) {
        // Set again in each round, since a value written for one id would otherwise be blamed on
        // the next.
        volts = -7;
        EXPECT_EQ(velk_bias_get(ctx, r.id, &volts), r.code) << r.id;
        EXPECT_EQ(volts, -7) << r.id;
        EXPECT_EQ(velk_bias_set(ctx, r.id, inside), r.code) << r.id;
        // Both limits go to the same variable because only the code is compared here.
        EXPECT_EQ(velk_bias_range(ctx, r.id, &volts, &volts), r.code) << r.id;
    }
}

TEST_F(LegacyBoardTest, CoolingControllersOfTheVorn) {
    // This board has two controllers with different units, one set by temperature and one by
    // percentage, so the loop below takes its values from each controller's own limits instead of
    // fixed numbers.
    Plug(boards::BoardKind::Vorn);
    velk_ctx* ctx = OpenCtx();
    int count = 0;
    ASSERT_EQ(velk_cooling_count(ctx, &count), 0);
    ASSERT_EQ(count, 2);
    const char* ids[2] = {};
    ASSERT_EQ(velk_cooling_id(ctx, 0, &ids[0]), 0);
    ASSERT_EQ(velk_cooling_id(ctx, 1, &ids[1]), 0);
    EXPECT_STREQ(ids[0], "PELT1");
    EXPECT_STREQ(ids[1], "PELT2");
    EXPECT_EQ(velk_cooling_id(ctx, 2, &ids[0]), -3);

    const char* unit = nullptr;
    ASSERT_EQ(velk_cooling_value_unit(ctx, "PELT1", &unit), 0);
    EXPECT_STREQ(unit, "DegreeCelsius");
    ASSERT_EQ(velk_cooling_value_unit(ctx, "PELT2", &unit), 0);
    EXPECT_STREQ(unit, "Percent");
    for (const char* id : {"PELT1", "PELT2"}) {
        float min = 0, max = 0;
        ASSERT_EQ(velk_cooling_limits(ctx, id, &min, &max), 0) << id;
        ASSERT_LT(min, max) << id;
        const float inside = std::round((min + max) / 2);
        ASSERT_EQ(velk_cooling_set_desired(ctx, id, inside), 0) << id;
        float value = -100;
        ASSERT_EQ(velk_cooling_get_desired(ctx, id, &value), 0) << id;
        EXPECT_EQ(value, inside) << id;
        // Only the result code is checked: the actual value is a reading of its own and need not
        // equal the desired one.
        ASSERT_EQ(velk_cooling_get_actual(ctx, id, &value), 0) << id;
        EXPECT_EQ(velk_cooling_set_desired(ctx, id, max + 100), -2) << id;  // refused by the controller
    }
    // One variable serves as the out-pointer of all three refused calls, so the single check at
    // the end covers them together. As with the supplies, number zero gives -1 and a number past
    // the end gives -3.
    float value = -100;
    EXPECT_EQ(velk_cooling_get_actual(ctx, "PELT3", &value), -3);
    EXPECT_EQ(velk_cooling_get_desired(ctx, "PELT0", &value), -1);
    EXPECT_EQ(velk_cooling_limits(ctx, "PELT", &value, &value), -3);
    EXPECT_EQ(value, -100);
}

// The bias supplies and the cooling controllers as one table: the same calls with the same
// refusals, each family on a board that has it.
struct SourceFamily {
    const char* name;
    boards::BoardKind board;
    // The pointers have the exact signatures of the legacy functions, so one test body can drive
    // either family without knowing which it has.
    int (*count)(velk_ctx*, int*);
    int (*id)(velk_ctx*, unsigned, const char**);
    // For the cooling controllers, get and set are the desired value; the actual value has no
    // counterpart among the supplies and stays out of the table.
    int (*get)(velk_ctx*, const char*, float*);
    int (*set)(velk_ctx*, const char*, float);
    int (*range)(velk_ctx*, const char*, float*, float*);
    const char* first;  // the id of the first source
    const char* other;  // a source id of the other family
};

// Each row's other id is the first id of the opposite row, so it is well formed and refused only
// because the family does not match.
const SourceFamily kSourceFamilies[] = {
    {"Bias", boards::BoardKind::HalvexTpx3, velk_bias_supply_count, velk_bias_supply_id, velk_bias_get, velk_bias_set,
     velk_bias_range, "BIAS1", "PELT1"},
    {"Cooling", boards::BoardKind::Vorn, velk_cooling_count, velk_cooling_id, velk_cooling_get_desired,
     velk_cooling_set_desired, velk_cooling_limits, "PELT1", "BIAS1"},
};

// LegacyTest brings the emulated bus and the contexts, and the second base adds GetParam without
// being a test class itself.
class LegacySourceFamilyTest : public LegacyTest, public ::testing::WithParamInterface<SourceFamily> {};

// Null out-pointers, indices past the sources, the other family's ids and a closed device are
// refused alike by both families, and nothing is written.
TEST_P(LegacySourceFamilyTest, RefusalsWriteNothing) {
    const SourceFamily& f = GetParam();
    Plug(f.board);
    velk_ctx* ctx = OpenCtx();
    int count = 0;
    ASSERT_EQ(f.count(ctx, &count), 0);
    ASSERT_GE(count, 1);
    // The lower limit is a setting the source accepts, so when the set calls below are refused,
    // the id or the closed device must be the reason and not the value.
    float min = 0, max = 0;
    ASSERT_EQ(f.range(ctx, f.first, &min, &max), 0);

    // These go through every refused call and are compared once at the end. They differ from each
    // other, so a swap would show as well.
    float value = -7, other = -8;
    const char* text = "untouched";
    EXPECT_EQ(f.count(ctx, nullptr), -3);
    EXPECT_EQ(f.id(ctx, 0, nullptr), -3);
    EXPECT_EQ(f.get(ctx, nullptr, &value), -3);
    EXPECT_EQ(f.get(ctx, f.first, nullptr), -3);
    EXPECT_EQ(f.set(ctx, nullptr, min), -3);
    EXPECT_EQ(f.range(ctx, nullptr, &value, &other), -3);
    EXPECT_EQ(f.range(ctx, f.first, nullptr, &other), -3);
    EXPECT_EQ(f.range(ctx, f.first, &value, nullptr), -3);
    // The count is the first index past the end, 1 for the supplies and 2 for the cooling
    // controllers. 256 would become the valid index 0 if it were cut to 8 bits, and UINT_MAX would
    // wrap to 0 if one were added to it.
    for (const unsigned index : {static_cast<unsigned>(count), 2u, 255u, 256u, UINT_MAX})
        EXPECT_EQ(f.id(ctx, index, &text), -3) << index;
    EXPECT_EQ(f.get(ctx, f.other, &value), -3);
    EXPECT_EQ(f.set(ctx, f.other, min), -3);
    EXPECT_EQ(f.range(ctx, f.other, &value, &other), -3);

    ASSERT_EQ(velk_dev_close(ctx), 0);
    int closed = 42;
    EXPECT_EQ(f.count(ctx, &closed), -3);  // no device
    EXPECT_EQ(f.id(ctx, 0, &text), -1);
    EXPECT_EQ(f.get(ctx, f.first, &value), -1);
    EXPECT_EQ(f.set(ctx, f.first, min), -1);
    EXPECT_EQ(f.range(ctx, f.first, &value, &other), -1);
    EXPECT_EQ(closed, 42);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(value, -7);
    EXPECT_EQ(other, -8);
}

// The row's name becomes the suffix of the test name, so it must be unique and made of letters,
// digits or underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Families, LegacySourceFamilyTest, ::testing::ValuesIn(kSourceFamilies),
                         [](const ::testing::TestParamInfo<SourceFamily>& info) { return info.param.name; });

// Holds one EEPROM and one flash per test. The board gets them by shared pointer, and the fixture
// keeps its own reference for the whole test.
class LegacyMemoryTest : public LegacyTest {
protected:
    // The two memories go onto the board after the device has been opened, so neither is there
    // during the open itself. The returned context belongs to the fixture, which deletes it in
    // TearDown.
    velk_ctx* OpenWithMemories(boards::BoardKind kind) {
        board_ = Plug(kind);
        velk_ctx* ctx = OpenCtx();
        eeprom_->AttachTo(*board_->i2c);
        flash_->Install(*board_->items);
        return ctx;
    }
    // Empty until OpenWithMemories has run.
    std::shared_ptr<boards::ReadoutBoard> board_;
    std::shared_ptr<fw::power::Eeprom24cs512> eeprom_ =
        std::make_shared<fw::power::Eeprom24cs512>(std::chrono::microseconds(0));
    std::shared_ptr<fw::flash::CommandFlash> flash_ = std::make_shared<fw::flash::CommandFlash>();
};

TEST_F(LegacyMemoryTest, EepromsThenTheFlashByTheirIds) {
    velk_ctx* ctx = OpenWithMemories(boards::BoardKind::HalvexTpx3);
    int count = 0;
    // The single EEPROM counts twice, once for its main array and once for its security part,
    // which has an id of its own.
    ASSERT_EQ(velk_flash_count(ctx, &count), 0);
    ASSERT_EQ(count, 2);  // the flash comes with the back end
    ASSERT_EQ(velk_board_power_on(ctx, "backend"), 0);
    ASSERT_EQ(velk_flash_count(ctx, &count), 0);
    ASSERT_EQ(count, 3);

    const char* ids[3] = {};
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_EQ(velk_flash_id(ctx, i, &ids[i]), 0) << i;
    EXPECT_STREQ(ids[0], "i2c0-eeprom");
    EXPECT_STREQ(ids[1], "i2c0-eeprom-security");
    EXPECT_STREQ(ids[2], "flash_fpga_be");
    const char* text = "untouched";
    EXPECT_EQ(velk_flash_id(ctx, 3, &text), -3);
    EXPECT_EQ(velk_flash_part_nr(ctx, "no-memory", &text), -3);
    EXPECT_STREQ(text, "untouched");
    ASSERT_EQ(velk_flash_part_nr(ctx, "i2c0-eeprom", &text), 0);
    EXPECT_STREQ(text, "24CS512");
    ASSERT_EQ(velk_flash_part_nr(ctx, "flash_fpga_be", &text), 0);
    EXPECT_GT(std::strlen(text), 0u);

    // The EEPROMs' regions: their pages and addresses.
    int regions = 0;
    ASSERT_EQ(velk_flash_regions(ctx, "i2c0-eeprom-security", &regions), 0);
    EXPECT_EQ(regions, 2);
    int pages = 0, size = 0;
    ASSERT_EQ(velk_flash_sector_count(ctx, "i2c0-eeprom", 0, &pages), 0);
    ASSERT_EQ(velk_flash_sector_size(ctx, "i2c0-eeprom", 0, &size), 0);
    // 512 pages of 128 bytes make 65536 bytes, exactly what a 16-bit address can reach.
    EXPECT_EQ(pages, 512);
    EXPECT_EQ(size, 128);
    uint32_t first = 0, last = 0;
    ASSERT_EQ(velk_flash_sector_address_range(ctx, "i2c0-eeprom-security", 1, &first, &last), 0);
    // The last address is inclusive: 0x880 to 0x8FF is 128 bytes.
    EXPECT_EQ(first, 0x880u);
    EXPECT_EQ(last, 0x8FFu);
    // A region number that does not fit the EEPROM's region ids is not taken modulo 256.
    first = last = 7;
    // With two regions, the wrapped numbers would both be valid: 257 would turn into region 1 and
    // 256 into region 0.
    EXPECT_EQ(velk_flash_sector_address_range(ctx, "i2c0-eeprom-security", 257, &first, &last), -5);
    EXPECT_EQ(velk_flash_sector_count(ctx, "i2c0-eeprom-security", 256, &pages), -5);
    EXPECT_EQ(first, 7u);
    // Still the answer for the main EEPROM from above, so the refused count wrote nothing.
    EXPECT_EQ(pages, 512);

    // The flash: its sectors numbered across its regions, one after the other.
    ASSERT_EQ(velk_flash_regions(ctx, "flash_fpga_be", &regions), 0);
    ASSERT_GE(regions, 1);
    // Count and size take a region number, but the address range of the flash takes a sector
    // number that runs on through the regions. With regions of 4 and 8 sectors, the second region
    // would start at sector 4, and its first address would be 4 times the first region's sector
    // size.
    uint32_t expected_first = 0;
    unsigned sector = 0;
    for (int r = 0; r < regions; ++r) {
        int sectors = 0, bytes = 0;
        ASSERT_EQ(velk_flash_sector_count(ctx, "flash_fpga_be", r, &sectors), 0);
        ASSERT_EQ(velk_flash_sector_size(ctx, "flash_fpga_be", r, &bytes), 0);
        ASSERT_GT(sectors, 0);
        // The first and last sector pin both ends of the region; in a region of one sector, both
        // are sector 0.
        for (int s : {0, sectors - 1}) {
            ASSERT_EQ(velk_flash_sector_address_range(ctx, "flash_fpga_be", sector + s, &first, &last), 0);
            EXPECT_EQ(first, expected_first + static_cast<uint32_t>(s) * bytes);
            EXPECT_EQ(last, first + bytes - 1);
        }
        sector += sectors;
        expected_first += static_cast<uint32_t>(sectors) * bytes;
    }
    first = 9;
    // After the loop the running number equals the total of sectors, so it is the first one past
    // the end. The flash answers -3 here, where the EEPROM answers -5 for a region it does not
    // have.
    EXPECT_EQ(velk_flash_sector_address_range(ctx, "flash_fpga_be", sector, &first, &last), -3);
    EXPECT_EQ(first, 9u);
}

TEST_F(LegacyMemoryTest, EepromReadWriteAndAddressesThatDoNotFit) {
    velk_ctx* ctx = OpenWithMemories(boards::BoardKind::HalvexTavin);
    // The start 0x1170 lies 0x70 bytes into a 128-byte page, so 300 bytes cover four pages: 16
    // bytes in the first, two full pages and 28 bytes in the last. The values count up from 7 and
    // wrap to 0 after 255.
    std::vector<uint8_t> data(300);
    std::iota(data.begin(), data.end(), uint8_t{7});
    size_t length = data.size();
    ASSERT_EQ(velk_flash_program(ctx, "i2c0-eeprom", 0x1170, data.data(), &length), 0);
    EXPECT_EQ(length, data.size());
    std::vector<uint8_t> back(data.size(), 0);
    length = back.size();
    ASSERT_EQ(velk_flash_read(ctx, "i2c0-eeprom", 0x1170, back.data(), &length), 0);
    EXPECT_EQ(length, back.size());
    EXPECT_EQ(back, data);

    // 70000 is 0x1170 past the 16-bit address space: refused, never sent as 0x1170.
    const std::vector<uint8_t> other(16, 0xEE);
    length = other.size();
    EXPECT_EQ(velk_flash_program(ctx, "i2c0-eeprom", 70000, other.data(), &length), -5);
    length = 16;
    EXPECT_EQ(velk_flash_read(ctx, "i2c0-eeprom", 70000, back.data(), &length), -5);
    EXPECT_EQ(velk_flash_read(ctx, "i2c0-eeprom", -1, back.data(), &length), -5);
    EXPECT_EQ(length, 16u);
    length = back.size();
    // The stored bytes begin with 7, 8, 9, so any 0xEE that had landed at 0x1170 would show up in
    // this comparison.
    ASSERT_EQ(velk_flash_read(ctx, "i2c0-eeprom", 0x1170, back.data(), &length), 0);
    EXPECT_EQ(back, data);

    // Into the read-only region of the security EEPROM.
    length = 4;
    // The address itself fits, so this is -2, a refusal of the write, and not the -5 of a bad
    // address.
    EXPECT_EQ(velk_flash_program(ctx, "i2c0-eeprom-security", 0x800, data.data(), &length), -2);
    EXPECT_EQ(velk_flash_read(ctx, "i2c0-eeprom", 0, nullptr, &length), -3);
    EXPECT_EQ(velk_flash_read(ctx, "i2c0-eeprom", 0, back.data(), nullptr), -3);
    EXPECT_EQ(velk_flash_read(ctx, "no-memory", 0, back.data(), &length), -3);
}

TEST_F(LegacyMemoryTest, FlashProgramsAndReadsASector) {
    velk_ctx* ctx = OpenWithMemories(boards::BoardKind::HalvexTpx3);
    ASSERT_EQ(velk_board_power_on(ctx, "backend"), 0);
    int regions = 0;
    ASSERT_EQ(velk_flash_regions(ctx, "flash_fpga_be", &regions), 0);
    int sectors = 0, bytes = 0;
    ASSERT_EQ(velk_flash_sector_count(ctx, "flash_fpga_be", regions - 1, &sectors), 0);
    ASSERT_EQ(velk_flash_sector_size(ctx, "flash_fpga_be", regions - 1, &bytes), 0);
    // Counts the sectors of all regions before the last one, since the address range wants the
    // running sector number. Regions of 2 and 6 sectors would give 2 + 6 - 1 = 7, the last sector
    // of the flash. With one region the loop does not run and this stays 0.
    unsigned before = 0;
    for (int r = 0; r < regions - 1; ++r) {
        int n = 0;
        ASSERT_EQ(velk_flash_sector_count(ctx, "flash_fpga_be", r, &n), 0);
        before += n;
    }
    uint32_t first = 0, last = 0;
    ASSERT_EQ(velk_flash_sector_address_range(ctx, "flash_fpga_be", before + sectors - 1, &first, &last), 0);

    // A program has to cover exactly one whole sector, so the buffer takes its size from the
    // sector.
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 5);
    size_t length = data.size();
    ASSERT_EQ(velk_flash_program(ctx, "flash_fpga_be", first, data.data(), &length), 0);
    // The 16 extra bytes act as a guard: the first of them must still be 0xAB after the read, or
    // the read went past the length it was given.
    std::vector<uint8_t> back(data.size() + 16, 0xAB);
    length = data.size();
    // The read takes a signed address and the program an unsigned one, hence the cast.
    ASSERT_EQ(velk_flash_read(ctx, "flash_fpga_be", static_cast<int>(first), back.data(), &length), 0);
    EXPECT_EQ(length, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[data.size()], 0xAB);

    // A length beyond 32 bits is refused, not cut.
    length = size_t{1} << 32 | 16;
    // The shift binds before the or, so the length is 2^32 + 16. Its low 32 bits alone would be
    // 16, which looks like a harmless short read. This needs a size_t of 64 bits.
    EXPECT_EQ(velk_flash_read(ctx, "flash_fpga_be", static_cast<int>(first), back.data(), &length), -5);
    EXPECT_EQ(velk_flash_program(ctx, "flash_fpga_be", first, data.data(), &length), -5);
    EXPECT_EQ(length, size_t{1} << 32 | 16);
    EXPECT_EQ(velk_flash_read(ctx, "flash_fpga_be", -4, back.data(), &length), -5);
}

// A program that does not fit the sector exactly (a byte short or long, inside the sector, past
// every region) is refused as a bad argument before the erase: the sector keeps what it held.
TEST_F(LegacyMemoryTest, AProgramThatDoesNotFitTheSectorLeavesItAsItWas) {
    velk_ctx* ctx = OpenWithMemories(boards::BoardKind::HalvexTpx3);
    ASSERT_EQ(velk_board_power_on(ctx, "backend"), 0);
    int bytes = 0;
    ASSERT_EQ(velk_flash_sector_size(ctx, "flash_fpga_be", 0, &bytes), 0);
    uint32_t first = 0, last = 0;
    ASSERT_EQ(velk_flash_sector_address_range(ctx, "flash_fpga_be", 1, &first, &last), 0);
    // The size came from region 0 and the range from sector 1, so this makes sure that the sector
    // lies in a region with that sector size.
    ASSERT_EQ(last - first + 1, static_cast<uint32_t>(bytes));
    std::vector<uint8_t> pattern(bytes);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    size_t length = pattern.size();
    ASSERT_EQ(velk_flash_program(ctx, "flash_fpga_be", first, pattern.data(), &length), 0);

    // One byte longer than the sector, so that the case with a byte too many still reads inside
    // the buffer.
    std::vector<uint8_t> other(pattern.size() + 1, 0x5A);
    struct Case {
        const char* what;
        unsigned address;
        size_t length;
    };
    // All cases give -5, whether the length or the address is wrong. In the last one, a sector of
    // more than 256 bytes would end beyond 2^32, where a 32-bit sum wraps round to a low address.
    const Case cases[] = {
        {"a byte short", first, pattern.size() - 1},
        {"a byte long", first, pattern.size() + 1},
        {"nothing", first, 0},
        {"inside the sector", first + 16, pattern.size()},
        {"past every region", 0xFFFFFF00u, pattern.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call takes the length by pointer, so it gets a copy and the table stays constant.
        size_t n = c.length;
        EXPECT_EQ(velk_flash_program(ctx, "flash_fpga_be", c.address, other.data(), &n), -5);
        std::vector<uint8_t> back(pattern.size(), 0);
        n = back.size();
        ASSERT_EQ(velk_flash_read(ctx, "flash_fpga_be", static_cast<int>(first), back.data(), &n), 0);
        // Compared inside EXPECT_TRUE, so a failure does not print the bytes of a whole sector.
        EXPECT_TRUE(back == pattern);
    }
}

// AXI-Lite registers: the library's own result (100 plus the bus error) is handed over unchanged;
// a refused register gives 100 plus the device's AXI error and leaves the value alone.
TEST_F(LegacyBoardTest, AxiRegistersReadAndWrittenWithTheLibrarysResult) {
    auto board = Plug(boards::BoardKind::HalvexTpx3);
    board->axi->Map(0x40001000, 0xCAFE);
    board->axi->Map(0x40001004, 7, /*writable=*/false);
    velk_ctx* ctx = OpenCtx();
    uint32_t value = 0;
    EXPECT_EQ(velk_axi_read(ctx, 0x40001000, &value), 100);
    EXPECT_EQ(value, 0xCAFEu);
    EXPECT_EQ(velk_axi_write(ctx, 0x40001000, 0xBEEF), 100);
    EXPECT_EQ(velk_axi_read(ctx, 0x40001000, &value), 100);
    EXPECT_EQ(value, 0xBEEFu);

    value = 1;
    // Only "more than 100" is asked for, so the test does not depend on which bus error the device
    // reports.
    EXPECT_GT(velk_axi_read(ctx, 0x40002000, &value), 100);  // no register there
    EXPECT_EQ(value, 1u);
    EXPECT_GT(velk_axi_write(ctx, 0x40001004, 8), 100);  // read-only
    EXPECT_EQ(velk_axi_read(ctx, 0x40001004, &value), 100);
    // The value was 1 before this read, so the 7 comes from the register and shows that the
    // refused write did not change it.
    EXPECT_EQ(value, 7u);

    // A null pointer gives the plain -3, without the 100 that marks a result from the bus.
    EXPECT_EQ(velk_axi_read(ctx, 0x40001000, nullptr), -3);
    EXPECT_EQ(velk_axi_read(nullptr, 0x40001000, &value), -3);
    EXPECT_EQ(velk_axi_write(nullptr, 0x40001000, 0), -3);
    // Without a device: the library's -19.
    ASSERT_EQ(velk_dev_close(ctx), 0);
    EXPECT_EQ(velk_axi_read(ctx, 0x40001000, &value), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velk_axi_write(ctx, 0x40001000, 0), VELKSDK_ERR_ENODEV);
}

}  // namespace
}  // namespace legacytest
