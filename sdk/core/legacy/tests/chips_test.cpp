// The legacy chip functions on the emulated read-out boards: chips, modes, polarity,
// configuration, pixel mask, DACs and thresholds by name.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy_context.hpp"
#include "legacy_fixture.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/testing/files.hpp"

namespace legacytest {
namespace {

// Drives the C chip calls against an emulated Timepix3 board and checks three things: the return
// code, what is written to the outputs, and what the context or the emulated chip holds
// afterwards. Powered() plugs the board, opens a context and switches the units on, in that order;
// all tests but the last start from it, and the last stays unpowered to see the calls without a
// chip. Outputs are often preset to a marker value, so that a refused call can be shown to write
// nothing.
constexpr uint32_t kTpx3Efuses = 8 | 7 << 4 | 12 << 8;  // H07-W0012

// Keeps the plugged board in board_, so that a test can reach behind the C interface: it sets the
// chip's ID or spoils pixels there and reads back which DAC was selected.
class LegacyChipTest : public LegacyTest {
protected:
    // A Halvex Timepix3 board open with every unit powered.
    velk_ctx* Powered() {
        board_ = Plug(boards::BoardKind::HalvexTpx3);
        // The ID must be set before the context opens and the units are powered, so that the chip
        // is found under it. The fields give the name: the low four bits 8 are the eighth letter,
        // H, the next four are 07, and 12 from bit 8 on is W0012.
        board_->chip->SetChipId(kTpx3Efuses);
        velk_ctx* ctx = OpenCtx();
        int units = 0;
        EXPECT_EQ(velk_board_count(ctx, &units), 0);
        // Powering the units is what makes the chip appear: without it velk_chip_count gives 0 and
        // the mode and mask calls answer -3, as WithoutAChip shows.
        for (int i = 0; i < units; ++i) {
            const char* name = nullptr;
            EXPECT_EQ(velk_board_id(ctx, i, &name), 0);
            EXPECT_EQ(velk_board_power_on(ctx, std::string(name).c_str()), 0) << name;
        }
        return ctx;
    }

    std::shared_ptr<boards::ReadoutBoard> board_;
};

// The context's own fields are read next to the return codes, because a refused selection has to
// be told from one that failed but still changed the mode.
TEST_F(LegacyChipTest, ChipsAndModesByName) {
    velk_ctx* ctx = Powered();
    int count = 0;
    ASSERT_EQ(velk_chip_count(ctx, &count), 0);
    EXPECT_EQ(count, 1);
    const char* name = "untouched";
    ASSERT_EQ(velk_chip_id(ctx, 0, &name), 0);
    EXPECT_STREQ(name, "H07-W0012");
    // Set back to the marker, since the successful call above has overwritten it; the two refused
    // indexes, one past the end and -1, must leave it alone.
    name = "untouched";
    EXPECT_EQ(velk_chip_id(ctx, 1, &name), -3);
    EXPECT_EQ(velk_chip_id(ctx, -1, &name), -3);
    EXPECT_STREQ(name, "untouched");

    int modes = 0;
    ASSERT_EQ(velk_chip_mode_count(ctx, &modes), 0);
    ASSERT_GT(modes, 0);
    std::vector<std::string> names;
    for (int row = 0; row < modes; ++row) {
        ASSERT_EQ(velk_chip_mode_id(ctx, row, &name), 0);
        // The text is copied at once, so the list does not depend on how long the library keeps a
        // returned name.
        names.emplace_back(name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "tpx3-toa-tot-dd"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "tpx3-toa-tot-dd-s"), names.end());  // processing mode
    EXPECT_EQ(velk_chip_mode_id(ctx, modes, &name), -3);
    EXPECT_EQ(velk_chip_mode_id(ctx, -1, &name), -3);

    ASSERT_EQ(velk_chip_mode_select(ctx, "tpx3-toa-tot-dd"), 0);
    EXPECT_EQ(ctx->chip_mode, 7u);
    // A mode the chip refuses leaves the selected one.
    EXPECT_NE(velk_chip_mode_select(ctx, "tpx2-itot-8bit"), 0);
    EXPECT_EQ(ctx->chip_mode, 7u);
    EXPECT_EQ(velk_chip_mode_select(ctx, "no-such-mode"), -3);
    EXPECT_EQ(ctx->chip_mode, 7u);
    // "unknown" is not handled like a name that does not exist: it fails with -2 and yet resets
    // the mode to 0, where "no-such-mode" gave -3 and kept 7.
    EXPECT_EQ(velk_chip_mode_select(ctx, "unknown"), -2);
    EXPECT_EQ(ctx->chip_mode, 0u);

    velksdk_acq_params params;
    // A byte pattern instead of real settings: the memcmp below then shows that the whole
    // structure reached the context unchanged, whatever its fields are.
    std::memset(&params, 0x3c, sizeof params);
    ASSERT_EQ(velk_chip_mode_select_ex(ctx, "tpx3-itot-img", &params), 0);
    EXPECT_EQ(ctx->chip_mode, 13u);
    EXPECT_EQ(std::memcmp(&ctx->acq_params, &params, sizeof params), 0);
    // The same name gives -1 here and -2 in the call without parameters; callers may tell the two
    // apart, so the codes must not be merged.
    EXPECT_EQ(velk_chip_mode_select_ex(ctx, "unknown", &params), -1);
    EXPECT_EQ(velk_chip_mode_select_ex(ctx, "tpx3-itot-img", nullptr), -3);
}

TEST_F(LegacyChipTest, PolarityOfTheNamedChipOnly) {
    velk_ctx* ctx = Powered();
    struct Case {
        int legacy;
        int read_back;
    };
    // Only 1 reads back as 1; 0, 2 and 7 all read back as 0 and none is an error. A 1 is written
    // before each of them, so that the 0 read back is a real change and not what the case before
    // left.
    for (const Case c : {Case{1, 1}, Case{0, 0}, Case{1, 1}, Case{2, 0}, Case{1, 1}, Case{7, 0}}) {
        ASSERT_EQ(velk_chip_set_polarity(ctx, 0, c.legacy), 0) << c.legacy;
        int polarity = -1;
        ASSERT_EQ(velk_chip_get_polarity(ctx, 0, &polarity), 0);
        EXPECT_EQ(polarity, c.read_back) << c.legacy;
    }
    // Starts from 1 because both bad chip numbers below try to write 0: a write that slipped
    // through to chip 0 would show in the final reading.
    ASSERT_EQ(velk_chip_set_polarity(ctx, 0, 1), 0);
    // Chip 256 is no chip, not chip 0 cut to 8 bits.
    EXPECT_EQ(velk_chip_set_polarity(ctx, 256, 0), -3);
    EXPECT_EQ(velk_chip_set_polarity(ctx, -1, 0), -3);
    int polarity = -1;
    ASSERT_EQ(velk_chip_get_polarity(ctx, 0, &polarity), 0);
    EXPECT_EQ(polarity, 1);
    polarity = 9;
    EXPECT_EQ(velk_chip_get_polarity(ctx, 1, &polarity), -3);
    EXPECT_EQ(polarity, 9);
}

TEST_F(LegacyChipTest, DacsByName) {
    velk_ctx* ctx = Powered();
    int count = 5;
    ASSERT_EQ(velk_chip_dac_count(ctx, &count), 0);
    ASSERT_GT(count, 5);
    // The count takes in five rows at the end that velk_chip_dac_name does not name. With a count
    // of 23, rows 0 to 17 would have names and row 18 would answer -3. The assertion above keeps
    // regular at 1 or more, so regular - 1 is a valid row.
    const int regular = count - 5;
    const char* name = nullptr;
    ASSERT_EQ(velk_chip_dac_name(ctx, 0, &name), 0);
    EXPECT_STREQ(name, "PreampOn");  // no "0:" in front: the product is not "VORN"
    ASSERT_EQ(velk_chip_dac_name(ctx, regular - 1, &name), 0);
    EXPECT_EQ(velk_chip_dac_name(ctx, regular, &name), -3);
    EXPECT_EQ(velk_chip_dac_name(ctx, -1, &name), -3);

    // Every DAC of the chip is a regular one.
    int sense = 0;
    ASSERT_EQ(velk_chip_sense_dac_count(ctx, &sense), 0);
    EXPECT_EQ(sense, 0);
    EXPECT_EQ(velk_chip_sense_dac_name(ctx, 0, &name), -3);
    EXPECT_EQ(velk_chip_sense_dac_sel(ctx, "PreampOn"), -3);

    ASSERT_EQ(velk_chip_dac_value_set(ctx, "PreampOn", 42), 0);
    int value = -1;
    ASSERT_EQ(velk_chip_dac_value_get(ctx, "PreampOn", &value), 0);
    EXPECT_EQ(value, 42);
    // 70000 is not written as its low 16 bits.
    EXPECT_EQ(velk_chip_dac_value_set(ctx, "PreampOn", 70000), -5);
    // Cut to 16 bits, 70000 would be 4464; reading 42 again shows that neither this nor a clamped
    // value was written.
    ASSERT_EQ(velk_chip_dac_value_get(ctx, "PreampOn", &value), 0);
    EXPECT_EQ(value, 42);

    int min = -1, max = -1;
    ASSERT_EQ(velk_chip_dac_limits(ctx, "PreampOn", &min, &max), 0);
    EXPECT_LT(min, max);
    // Either limit may be left out, or both; the DAC's name may not be null, as the last call of
    // this test shows.
    EXPECT_EQ(velk_chip_dac_limits(ctx, "PreampOn", nullptr, &max), 0);
    EXPECT_EQ(velk_chip_dac_limits(ctx, "PreampOn", nullptr, nullptr), 0);
    float volts = -1;
    EXPECT_EQ(velk_chip_dac_measure(ctx, "PreampOn", &volts), 0);
    // Measuring selects the DAC on the chip itself. PreampOn is row 0 in the list of names but
    // number 1 in the chip's own selection.
    EXPECT_EQ(board_->chip->SelectedDac(), 1);

    value = 7;
    EXPECT_EQ(velk_chip_dac_value_get(ctx, "preampon", &value), -3);  // case-sensitive
    EXPECT_EQ(velk_chip_dac_value_get(ctx, "0:PreampOn", &value), -3);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(velk_chip_dac_value_get(ctx, nullptr, &value), -3);
}

// The code for a threshold that does not exist depends on the function: reading "1" gives -5, but
// asking for its range or for the ID in row 1 gives -3.
TEST_F(LegacyChipTest, ThresholdIds) {
    velk_ctx* ctx = Powered();
    int count = 0;
    ASSERT_EQ(velk_chip_threshold_count(ctx, &count), 0);
    EXPECT_EQ(count, 1);
    const char* id = nullptr;
    ASSERT_EQ(velk_chip_threshold_id(ctx, 0, &id), 0);
    EXPECT_STREQ(id, "0");
    EXPECT_EQ(velk_chip_threshold_id(ctx, 1, &id), -3);

    struct Case {
        const char* id;
        int code;
    };
    // An ID counts by its leading digits, so "0x" is threshold 0. A number without a threshold
    // gives -5; text that starts with no digit, empty text and null give -3.
    for (const Case c :
         {Case{"0", 0}, Case{"0x", 0}, Case{"1", -5}, Case{"9", -5}, Case{"", -3}, Case{"a", -3}, Case{nullptr, -3}}) {
        float kev = 0;
        EXPECT_EQ(velk_chip_threshold_get(ctx, c.id, &kev), c.code) << (c.id ? c.id : "null");
        uint32_t raw = 0;
        EXPECT_EQ(velk_chip_threshold_raw_get(ctx, c.id, &raw), c.code) << (c.id ? c.id : "null");
    }

    float min = 0, max = 0, noise = 0;
    ASSERT_EQ(velk_chip_threshold_range(ctx, "0", &min, &max, &noise), 0);
    EXPECT_LT(min, max);
    EXPECT_EQ(velk_chip_threshold_range(ctx, "1", &min, &max, &noise), -3);
    uint32_t raw_min = 0, raw_max = 0;
    ASSERT_EQ(velk_chip_threshold_raw_range(ctx, "0", &raw_min, &raw_max), 0);
    EXPECT_LT(raw_min, raw_max);
    // One above the minimum is still in range, as the minimum is below the maximum, and it differs
    // from the minimum, so the reading below cannot pass on that value.
    ASSERT_EQ(velk_chip_threshold_raw_set(ctx, "0", raw_min + 1), 0);
    uint32_t raw = 0;
    ASSERT_EQ(velk_chip_threshold_raw_get(ctx, "0", &raw), 0);
    EXPECT_EQ(raw, raw_min + 1);
    int calibrated = 7;
    ASSERT_EQ(velk_chip_threshold_is_calibrated(ctx, "0", &calibrated), 0);
    EXPECT_TRUE(calibrated == 0 || calibrated == 1);
    EXPECT_EQ(velk_chip_threshold_set(ctx, "0", (min + max) / 2), 0);
}

TEST_F(LegacyChipTest, ConfigurationFromText) {
    velk_ctx* ctx = Powered();
    const std::string text = velk::testing::ReadFile(velk::testing::ChipConfigFixture("tpx3_complete.xml"));
    // 42 serves as a mark: it must survive the refused format and be gone after the XML is loaded.
    // This needs a fixture file that holds another value for PreampOn.
    ASSERT_EQ(velk_chip_dac_value_set(ctx, "PreampOn", 42), 0);
    EXPECT_EQ(velk_load_configuration(ctx, "json", text.c_str()), -3);
    int value = 0;
    ASSERT_EQ(velk_chip_dac_value_get(ctx, "PreampOn", &value), 0);
    EXPECT_EQ(value, 42);  // untouched
    EXPECT_EQ(velk_load_configuration(ctx, "xml", text.c_str()), 0);
    ASSERT_EQ(velk_chip_dac_value_get(ctx, "PreampOn", &value), 0);
    EXPECT_NE(value, 42);
    EXPECT_EQ(velk_load_configuration(ctx, "xml", nullptr), -3);
    EXPECT_EQ(velk_chip_refresh(ctx), 0);
}

// Receives the failed pixels through the user pointer, as a C callback cannot capture. The indices
// of a later call replace the earlier ones, so calls is what shows a repeated report.
struct Report {
    std::vector<uint32_t> indices;
    int calls = 0;
    static void Fn(const uint32_t* indices, size_t count, void* user) {
        auto* self = static_cast<Report*>(user);
        ++self->calls;
        self->indices.assign(indices, indices + count);
    }
};

TEST_F(LegacyChipTest, ConfigurationFromMatrixReportsTheFailedPixels) {
    velk_ctx* ctx = Powered();
    // Spoiled in the emulated chip, not in the matrix: the digital test has to find these four
    // pixels, and the load still returns 0 with them.
    board_->tpx3->CorruptPixels({5, 17, 300, 40000}, 0x01);
    std::vector<uint8_t> matrix(49152, 0);
    Report report;
    ASSERT_EQ(velk_load_configuration_matrix(ctx, matrix.data(), matrix.size(), &Report::Fn, &report), 0);
    EXPECT_EQ(report.calls, 1);
    EXPECT_EQ(report.indices, (std::vector<uint32_t>{5, 17, 300, 40000}));

    // A matrix of no accepted size fails after the digital test: the report comes all the same.
    Report failed;
    EXPECT_EQ(velk_load_configuration_matrix(ctx, matrix.data(), 1000, &Report::Fn, &failed), -2);
    EXPECT_EQ(failed.calls, 1);
    EXPECT_EQ(failed.indices.size(), 4u);
    // The report is optional, the matrix is not: a null callback still loads, while a null matrix
    // is refused with -3.
    EXPECT_EQ(velk_load_configuration_matrix(ctx, matrix.data(), matrix.size(), nullptr, nullptr), 0);
    EXPECT_EQ(velk_load_configuration_matrix(ctx, nullptr, 0, &Report::Fn, &failed), -3);
}

TEST_F(LegacyChipTest, PixelMask) {
    velk_ctx* ctx = Powered();
    uint64_t size[2] = {};
    ASSERT_EQ(velk_get_pixel_mask_size(ctx, size), 0);
    EXPECT_EQ(size[0], 256u);
    EXPECT_EQ(size[1], 256u);
    ASSERT_EQ(velk_chip_refresh(ctx), 0);  // the mask is merged into a written configuration
    std::vector<uint8_t> data(65536, 0);
    data[3] = 1;
    // 65535 is the last entry of 256 x 256, so a mask cut short or shifted by one does not compare
    // equal.
    data[65535] = 1;
    const velksdk_chip_pixel_mask in{data.data(), data.size()};
    ASSERT_EQ(velk_set_pixel_mask(ctx, &in), 0);
    // Filled with 9, a value the mask does not contain, so that an entry the call leaves unwritten
    // shows in the comparison.
    std::vector<uint8_t> back(65536, 9);
    velksdk_chip_pixel_mask out{back.data(), back.size()};
    uint64_t length = 0;
    ASSERT_EQ(velk_get_pixel_mask(ctx, &out, &length), 0);
    EXPECT_EQ(length, 65536u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(velk_get_pixel_mask(ctx, &out, nullptr), -3);
    EXPECT_EQ(velk_set_pixel_mask(ctx, nullptr), -3);
}

TEST_F(LegacyChipTest, WithoutAChip) {
    Plug(boards::BoardKind::HalvexTpx3);
    velk_ctx* ctx = OpenCtx();  // the front end is not powered
    // Having no chip is a successful answer of 0 here, so the count starts at 7 to show that the 0
    // was written.
    int count = 7;
    ASSERT_EQ(velk_chip_count(ctx, &count), 0);
    EXPECT_EQ(count, 0);
    uint64_t size[2] = {1, 1};
    EXPECT_EQ(velk_get_pixel_mask_size(ctx, size), -3);
    EXPECT_EQ(size[0], 1u);
    EXPECT_EQ(velk_chip_mode_count(ctx, &count), -3);
    Report report;
    std::vector<uint8_t> matrix(49152, 0);
    EXPECT_EQ(velk_load_configuration_matrix(ctx, matrix.data(), matrix.size(), &Report::Fn, &report), -3);
    // Without a chip the load is refused before the digital test, so no report comes, unlike the
    // matrix of wrong size above, which is reported and then fails.
    EXPECT_EQ(report.calls, 0);
}

}  // namespace
}  // namespace legacytest
