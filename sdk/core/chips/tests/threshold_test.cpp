/*
 * Runs the threshold controllers of Timepix2 and Timepix3 against an emulated board, checking how
 * a raw or keV threshold becomes a coarse and a fine DAC value and how it is read back. Raw values
 * go straight to the DACs, while keV values first pass through a linear calibration, raw = A * keV
 * + B, taken from a chip configuration or left at defaults. Calls report through an error code
 * that is false on success, so ASSERT_FALSE means the call worked. A configuration is matched by
 * chip id, so tests that need calibration set the id before loading one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "support.hpp"
#include "velk/testing/files.hpp"

namespace chiptest {
namespace {

using velk::configuration::ConfigData;
using velk::sdk::ThresholdInfo;
using velk::sdk::Timepix2;
using velk::sdk::Timepix3;
namespace log = velk::log;

std::string Fixture(const std::string& name) { return velk::testing::ChipConfigFixture(name).string(); }

using velk::testing::ReadFile;

class Tpx2ThresholdTest : public ChipBoardTest<emu::Timepix2Chip> {};
class Tpx3ThresholdTest : public ChipBoardTest<emu::Timepix3Chip> {};

// The expected pairs follow raw = 1050 + (coarse - 7) * 163 + fine. For 2074 the DACs become 12
// and 209: 1050 + 5 * 163 + 209 = 2074.
TEST_F(Tpx2ThresholdTest, RawValuesMapOntoTheDacs) {
    Timepix2 tpx(*commands, *states, *monitors);
    auto* th = tpx.Threshold();
    EXPECT_STREQ(th->Name(), "Timepix2 threshold controller");
    ThresholdInfo info;
    ASSERT_FALSE(th->Info(info));
    EXPECT_EQ(info.raw_min, 0u);
    // Upper bound of accepted input, 3468. The highest value read back in the cases below is 3377,
    // from coarse 15 and fine 1023.
    EXPECT_EQ(info.raw_max, 163u * 15 + 1023);
    EXPECT_FALSE(info.calibrated);
    struct Case {
        std::uint32_t raw;
        int coarse, fine;
        // Raw value read back after the write; it differs from the input where the fine DAC
        // saturates.
        std::uint32_t back;
    };
    // The cases sit on both sides of each coarse switch: 1050 still fits coarse 2 with fine 815,
    // and 1051 moves to coarse 7 with fine 1. Inputs beyond the reachable span are accepted but
    // clamped: 200 ends at fine 0 and reads 235, 3400 ends at fine 1023 and reads 3377.
    const Case cases[] = {
        {200, 2, 0, 235},      {236, 2, 1, 236},      {1050, 2, 815, 1050},   {1051, 7, 1, 1051},
        {2073, 7, 1023, 2073}, {2074, 12, 209, 2074}, {3377, 15, 1023, 3377}, {3400, 15, 1023, 3377},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(th->SetValueRaw(c.raw)) << c.raw;
        EXPECT_EQ(chip->Dac("DAC_TH_COARSE"), c.coarse) << c.raw;
        EXPECT_EQ(chip->Dac("DAC_TH_FINE"), c.fine) << c.raw;
        std::uint32_t back = 0;
        ASSERT_FALSE(th->GetValueRaw(back));
        EXPECT_EQ(back, c.back);
        float kev = 0;
        ASSERT_FALSE(th->GetValue(kev));  // identity calibration
        EXPECT_FLOAT_EQ(kev, static_cast<float>(c.back));
    }
    EXPECT_EQ(th->SetValueRaw(3469), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(log::kError, "Raw threshold input value: 3469 is outside the valid range [0, 3468]."));
    // Coarse 0 with a small fine value wraps.
    board->items->SetStateValue("DAC_TH_COARSE", 0);
    // Both DACs are written through the board's states, because the settings chosen by SetValueRaw
    // above start at coarse 2.
    board->items->SetStateValue("DAC_TH_FINE", 0);
    std::uint32_t raw = 0;
    ASSERT_FALSE(th->GetValueRaw(raw));
    // 1050 - 1141 is -91, which as an unsigned 32-bit value reads 4294967205.
    EXPECT_EQ(raw, static_cast<std::uint32_t>(1050 - 7 * 163));
}

TEST_F(Tpx2ThresholdTest, CalibrationFromEachFixture) {
    // In this id the lowest hex digit 3 gives column C, the next digit 7 gives row 07, and the
    // remaining 0x7B gives wafer 123.
    chip->SetChipId(0x00007B73);  // C07-W0123
    Timepix2 tpx(*commands, *states, *monitors);
    ASSERT_EQ(tpx.Id(), "C07-W0123");
    for (const char* file : {"tpx2_complete.yaml", "tpx2_complete.xml"}) {
        ASSERT_FALSE(tpx.CreateThreshold(ConfigData(std::filesystem::path(Fixture(file))))) << file;
        auto* th = tpx.Threshold();
        ThresholdInfo info;
        ASSERT_FALSE(th->Info(info));
        EXPECT_TRUE(info.calibrated);
        EXPECT_FLOAT_EQ(info.min_threshold, 235.0f);
        // The lower keV limit comes from the configured minimum threshold 235, not from raw 0:
        // 238.75 / 12.5 = 19.1 keV. The upper one comes from the raw maximum, 277.74 keV.
        EXPECT_FLOAT_EQ(info.kev_min, static_cast<float>((235.0 + 3.75) / 12.5));
        EXPECT_FLOAT_EQ(info.kev_max, static_cast<float>((3468.0 + 3.75) / 12.5));
        // 96.3 keV -> 1200.0 raw exactly (rounded); read back in keV.
        ASSERT_FALSE(th->SetValue(96.3f));
        std::uint32_t raw = 0;
        ASSERT_FALSE(th->GetValueRaw(raw));
        EXPECT_EQ(raw, 1200u);
        float kev = 0;
        ASSERT_FALSE(th->GetValue(kev));
        EXPECT_NEAR(kev, 96.3f, 1e-4);
        // 1 keV would be raw 8.75, inside the raw range but below the 19.1 keV minimum.
        EXPECT_EQ(th->SetValue(1.0f), std::errc::invalid_argument);
        // NaN compares false with both limits, so a check that looks just for values below or
        // above them would let it through.
        EXPECT_EQ(th->SetValue(std::nanf("")), std::errc::invalid_argument);
    }
    // The Timepix YAML dialect holds no threshold keys: defaults with a warning per key.
    log.Clear();
    ASSERT_FALSE(tpx.CreateThreshold(ConfigData(std::filesystem::path(Fixture("tpx1_complete.yml")))));
    EXPECT_TRUE(log.Has(log::kWarning,
                        "Threshold calibration value 'ThresholdCalibCoeffA' not available, using default value."));
    EXPECT_TRUE(log.Has(log::kWarning,
                        "Threshold calibration value 'ThresholdCoarseStep' not available, using default value."));
    ThresholdInfo info;
    ASSERT_FALSE(tpx.Threshold()->Info(info));
    // Loading a configuration without threshold keys drops the calibration loaded before; it is
    // not kept as a fallback.
    EXPECT_FALSE(info.calibrated);
}

TEST_F(Tpx2ThresholdTest, CalibrationWithoutSlopeIsRefused) {
    chip->SetChipId(0x00007B73);
    Timepix2 tpx(*commands, *states, *monitors);
    ASSERT_EQ(tpx.Id(), "C07-W0123");
    std::string yaml = ReadFile(Fixture("tpx2_complete.yaml"));
    const std::string from = "ThresholdCalibCoeffA: 12.5";
    // If the fixture lost this key, find would give npos and replace would throw, so the test
    // can't pass with an unmodified slope.
    yaml.replace(yaml.find(from), from.size(), "ThresholdCalibCoeffA: 0.0");
    // A string is taken as the document text itself, whereas the other tests wrap the fixture name
    // in a path to have the file read.
    ConfigData config(yaml);
    ASSERT_TRUE(config.IsValid());
    // A zero slope is accepted here and surfaces later, in the calls that need keV, since raw to
    // keV divides by it.
    ASSERT_FALSE(tpx.CreateThreshold(std::move(config)));
    auto* th = tpx.Threshold();
    ThresholdInfo info;
    EXPECT_EQ(th->Info(info), std::errc::argument_out_of_domain);
    float kev = 5.0f;
    EXPECT_EQ(th->GetValue(kev), std::errc::argument_out_of_domain);
    // A failed read leaves the caller's variable untouched.
    EXPECT_FLOAT_EQ(kev, 5.0f);
    EXPECT_EQ(th->SetValue(10.0f), std::errc::argument_out_of_domain);
    EXPECT_FALSE(th->SetValueRaw(1200));  // raw values need no calibration
}

TEST_F(Tpx3ThresholdTest, RawSplitAndCalibrationFromTheFixture) {
    chip->SetChipId(0x00000C78);  // H07-W0012
    Timepix3 tpx(*commands, *states, *monitors);
    auto* th = tpx.Threshold();
    EXPECT_STREQ(th->Name(), "Timepix3 threshold controller");
    struct Case {
        std::uint32_t raw;
        int coarse, fine;
    };
    // Here raw = coarse * 160 + fine with fine up to 511, and coarse rises just when fine would
    // overflow: 511 stays at coarse 0, 512 becomes 1 * 160 + 352. The maximum is 15 * 160 + 511 =
    // 2911, and each value reads back exactly.
    for (const Case& c : {Case{511, 0, 511}, Case{512, 1, 352}, Case{2911, 15, 511}, Case{0, 0, 0}}) {
        ASSERT_FALSE(th->SetValueRaw(c.raw)) << c.raw;
        EXPECT_EQ(chip->Dac("DAC_THLCoarse_0"), c.coarse);
        EXPECT_EQ(chip->Dac("DAC_THLFine_0"), c.fine);
        std::uint32_t back = 0;
        ASSERT_FALSE(th->GetValueRaw(back));
        EXPECT_EQ(back, c.raw);
    }
    EXPECT_EQ(th->SetValueRaw(2912), std::errc::invalid_argument);

    // CreateThreshold reads the identity itself.
    ASSERT_FALSE(tpx.CreateThreshold(ConfigData(std::filesystem::path(Fixture("tpx3_complete.xml")))));
    th = tpx.Threshold();
    ThresholdInfo info;
    ASSERT_FALSE(th->Info(info));
    EXPECT_TRUE(info.calibrated);
    EXPECT_FLOAT_EQ(info.kev_min, static_cast<float>((420.0 + 100.0) / 20.25));
    EXPECT_FLOAT_EQ(info.kev_max, static_cast<float>((2911.0 + 100.0) / 20.25));
    // 30 keV -> 507.5 raw, truncated to 507.
    ASSERT_FALSE(th->SetValue(30.0f));
    std::uint32_t raw = 0;
    ASSERT_FALSE(th->GetValueRaw(raw));
    EXPECT_EQ(raw, 507u);
    float kev = 0;
    ASSERT_FALSE(th->GetValue(kev));
    // The read-back reflects the truncated DAC setting, 607 / 20.25 = 29.975 keV, not the 30 keV
    // requested.
    EXPECT_FLOAT_EQ(kev, static_cast<float>((507.0 + 100.0) / 20.25));
    // 200 keV would need raw 200 * 20.25 - 100 = 3950, above the maximum of 2911 (about 148.7
    // keV).
    EXPECT_EQ(th->SetValue(200.0f), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(log::kError, "Input threshold: 200.000 keV is outside the valid range"));

    // Without the chip's keys the defaults stay, each with its warning.
    chip->SetChipId(0x00007B73);
    Timepix3 other(*commands, *states, *monitors);
    log.Clear();
    ASSERT_FALSE(other.CreateThreshold(ConfigData(std::filesystem::path(Fixture("tpx3_complete.xml")))));
    EXPECT_TRUE(log.Has(log::kWarning,
                        "Threshold calibration coefficient A not available, using default value of 1.000000."));
    EXPECT_TRUE(log.Has(log::kWarning, "Threshold configuration value 'MinThreshold' is missing"));
}

TEST_F(Tpx3ThresholdTest, UnreadableLimitsRejectEveryRawValue) {
    Timepix3 tpx(*commands, *states, *monitors);
    // The state limits request of THLCoarse fails: the firmware refuses form 4 of that state.
    const auto id = board->items->StateId("DAC_THLCoarse_0");
    // The hook dereferences this id, so a missing state has to stop the test here.
    ASSERT_TRUE(id);
    board->SetHook([id](const velk::emu::Setup& s,
                        std::span<std::uint8_t>) -> std::optional<velk::emu::firmware::Answer> {
        // Matching the request, form and state index together confines the failure to one limits
        // query; the empty result leaves other requests to the board.
        if (s.bRequest == velk::emu::firmware::kStateRequest && s.wValue == 4 && s.wIndex == *id)
            return velk::emu::firmware::Answer::Refuse(velk::emu::firmware::DeviceError::Firmware(64));
        return std::nullopt;
    });
    const auto dacs = tpx.Dacs().Info();
    // With no limits read, the minimum falls back to the lowest 16-bit signed value.
    EXPECT_EQ(dacs[6].limits.Min(), -32768);
    EXPECT_TRUE(log.Has(log::kWarning, "Failed to obtain limits of DAC THLCoarse - "));
    // 100 is a valid raw value on a working chip, so the refusal comes from the missing coarse
    // limits.
    EXPECT_EQ(tpx.Threshold()->SetValueRaw(100), std::errc::invalid_argument);
}

}  // namespace
}  // namespace chiptest
