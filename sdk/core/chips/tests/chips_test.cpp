/*
 * Runs the Timepix2 and Timepix3 chip classes against an emulated board and checks both what
 * callers get back and what reached the emulated chip. Each fixture supplies the commands, states
 * and monitors from which a test builds its own chip object. Faults are injected through failing
 * commands, request hooks or read-back faults, and the tests then check the error code, the log
 * text and the untouched output arguments. Many tests are sequences, where a later step relies on
 * the cache, configuration or mask left by an earlier one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "support.hpp"
#include "tpx3_pipeline/pixel_config.hpp"
#include "velk/usb/error.hpp"

namespace chiptest {
namespace {

using velk::sdk::ITimepixChip;
using velk::sdk::Timepix2;
using velk::sdk::Timepix3;
using OpMode = ITimepixChip::OpMode;
using Polarity = ITimepixChip::Polarity;
namespace log = velk::log;

// Reads from the low end: 3 is the letter C, 7 the number 07, and 0x7B is wafer 123.
constexpr std::uint32_t kC07W0123 = 0x00007B73;

// Keeps only the bits given, so the values stay within what the chip under test carries per pixel.
// A fixed seed gives the same matrix on every run, which makes a failure repeatable.
std::vector<std::uint8_t> RandomMatrix(std::uint8_t bits, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> m(65536);
    for (auto& b : m)
        b = static_cast<std::uint8_t>(rng() & bits);
    return m;
}

// --- Identity (same algorithm in both chips) ---

TEST(ChipIdText, DecodesEveryPlacement) {
    struct Case {
        std::uint32_t v;
        const char* text;
    };
    // Bits 20 and 21 hold m and the bits above hold e; m chooses which part of the text e
    // replaces. 0x01507B73 has 0x15 from bit 20 up, so m = 1 and e = 5, and the letter C turns
    // into E. A letter field of 0 prints as X, but a value of 0 as a whole is unknown.
    const Case cases[] = {
        {kC07W0123, "C07-W0123"},
        {0x01507B73, "E07-W0123"},                        // m = 1: the letter from e = 5
        {0x00207B73, "C00-W0123"},                        // m = 2 with e = 0: number from e
        {(9u << 22) | (3u << 20) | 0x7B73, "C07-W0009"},  // m = 3: wafer from e
        {0x00007B70, "X07-W0123"},
        {0, "<UNKNOWN>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velk::sdk::chip_detail::DecodeChipId(c.v), c.text) << std::hex << c.v;
}

// --- Timepix2 ---

class Tpx2Test : public ChipBoardTest<emu::Timepix2Chip> {};

// Covers the fixed chip properties, the values that come from the device and the caching of the
// chip id.
TEST_F(Tpx2Test, InfoIdentityAndCache) {
    Timepix2 tpx(*commands, *states, *monitors);
    EXPECT_STREQ(tpx.Name(), "Timepix2 chip");
    chip->SetChipInfo({2, 2, 1000, -300});
    const auto info = tpx.Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->npixels, 65536u);
    EXPECT_EQ(info->rows, 256u);
    EXPECT_EQ(info->thickness, 1000);
    EXPECT_EQ(info->rec_bias, -300);
    EXPECT_EQ(info->material, 2);
    EXPECT_EQ(info->chip_type, 2);
    EXPECT_EQ(info->config_bit_depth, 0);
    EXPECT_EQ(info->modes, (std::vector<OpMode>{OpMode::EvCount10Bit, OpMode::EvCount14Bit, OpMode::IToT8Bit,
                                                OpMode::IToT10Bit, OpMode::IToT14Bit}));
    EXPECT_EQ(info->polarities, (std::vector<Polarity>{Polarity::ElectronsCollect, Polarity::HolesCollect}));

    // 0 reads "<UNKNOWN>" and is read again; a valid text is then kept.
    EXPECT_EQ(tpx.Id(), "<UNKNOWN>");
    EXPECT_TRUE(log.Has(log::kError, "Chip ID decoded from efuses 0x00000000 is not valid."));
    chip->SetChipId(kC07W0123);
    EXPECT_EQ(tpx.Id(), "C07-W0123");
    // This value would decode as E07-W0123; getting the old text again proves that the id came
    // from the cache and not from the chip.
    chip->SetChipId(0x01507B73);
    EXPECT_EQ(tpx.Id(), "C07-W0123");

    // Chip information isn't served from an earlier success: once the command fails, Info returns
    // nothing.
    FailCommand("TPX_CHIP_INFO");
    EXPECT_FALSE(tpx.Info());
    EXPECT_TRUE(log.Has(log::kError, "Failed to obtain chip information from the device - "));
}

TEST_F(Tpx2Test, OpModesAndPolarity) {
    Timepix2 tpx(*commands, *states, *monitors);
    // Modes share a device byte (8 and 10 bit counting both send 6), so the byte alone can't tell
    // them apart. GetOpMode must therefore return the mode that was requested. EvCount8Bit is
    // accepted here although Info doesn't list it.
    const std::pair<OpMode, std::uint8_t> table[] = {
        {OpMode::EvCount8Bit, 6}, {OpMode::EvCount10Bit, 6}, {OpMode::EvCount14Bit, 7},
        {OpMode::IToT8Bit, 10},   {OpMode::IToT10Bit, 10},   {OpMode::IToT14Bit, 11},
    };
    for (const auto& [mode, byte] : table) {
        ASSERT_FALSE(tpx.SetOpMode(mode));
        EXPECT_EQ(chip->OpModeByte(), byte);
        EXPECT_EQ(tpx.GetOpMode(), mode);
    }
    // An unsupported mode is refused and the last accepted mode, the final row of the table, stays
    // in force.
    EXPECT_EQ(tpx.SetOpMode(OpMode::ToAToTDD), std::errc::operation_not_supported);
    EXPECT_TRUE(log.Has(log::kError, "Uknown operational mode: 7"));
    EXPECT_EQ(tpx.GetOpMode(), OpMode::IToT14Bit);
    // A failed command is different from a refused mode: afterwards no mode counts as set, because
    // the object can no longer vouch for what the chip uses.
    FailCommand("TPX_OPMODE");
    EXPECT_TRUE(tpx.SetOpMode(OpMode::IToT8Bit));
    EXPECT_FALSE(tpx.IsOpModeSet());

    // Starts at the opposite value, so the check below passes only if GetPolarity really writes
    // its argument.
    Polarity p = Polarity::HolesCollect;
    EXPECT_FALSE(tpx.GetPolarity(p));
    EXPECT_EQ(p, Polarity::ElectronsCollect);
    EXPECT_EQ(tpx.SetPolarity(Polarity::HolesCollect), std::errc::operation_not_supported);
}

TEST_F(Tpx2Test, ResetLoadsDefaultDacs) {
    Timepix2 tpx(*commands, *states, *monitors);
    // Id 7 is DAC_TH_COARSE. Moving it to 12 first shows that Reset brings back the default of 7
    // instead of finding it already there.
    ASSERT_FALSE(tpx.Dacs().WriteDac(7, 12));
    ASSERT_FALSE(tpx.Reset());
    EXPECT_EQ(chip->Resets(), 1u);
    EXPECT_EQ(chip->Dac("DAC_TH_COARSE"), 7);
    FailCommand("TPX_DEFAULT_DAC");
    EXPECT_TRUE(tpx.Reset());
    EXPECT_TRUE(log.Has(log::kError, "Failed to initialize DACs of Timepix2 chip <UNKNOWN>"));
}

// Compares the matrix at three points: as given, as held by the emulated chip and as read back.
TEST_F(Tpx2Test, MatrixWrittenAndReadBackIdentical) {
    Timepix2 tpx(*commands, *states, *monitors);
    // Seven bits per pixel are used, which is why the mask is 0x7F.
    const auto matrix = RandomMatrix(0x7F, 1);
    ASSERT_FALSE(tpx.WriteConfigMatrix(matrix));
    EXPECT_EQ(chip->Matrix(), matrix);
    EXPECT_FALSE(chip->PrcBypass());
    EXPECT_EQ(board->axi->StreamStarts(), 1u);
    std::vector<std::uint8_t> read;
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    EXPECT_EQ(read, matrix);

    // Bit 7 is not carried.
    auto high = matrix;
    // With bit 7 set on each pixel the write still succeeds, and the read-back equals the matrix
    // without that bit.
    for (auto& b : high)
        b |= 0x80;
    ASSERT_FALSE(tpx.WriteConfigMatrix(high));
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    EXPECT_EQ(read, matrix);

    // One element short of 65536. The unchanged byte count proves that the size is checked before
    // anything is sent.
    const std::vector<std::uint8_t> short_matrix(65535, 0x40);
    const auto sent = chip->BytesReceived();
    EXPECT_EQ(tpx.WriteConfigMatrix(short_matrix), std::errc::invalid_argument);
    EXPECT_EQ(chip->BytesReceived(), sent);
}

// A mask has no meaning without a configuration to merge into, so the first call must fail; the
// same mask size is accepted once a matrix has been written.
TEST_F(Tpx2Test, UserMaskMergesIntoLastConfiguration) {
    Timepix2 tpx(*commands, *states, *monitors);
    std::vector<std::uint8_t> mask(65536, 0);
    EXPECT_EQ(tpx.SetUserPixelMask(mask), std::errc::invalid_argument);  // nothing written yet
    ASSERT_FALSE(tpx.WriteConfigMatrix(tpx.DefaultConfigMatrix()));
    // Picks the first row, the second row and the very last pixel, so an indexing error at either
    // end would show.
    mask[5] = mask[300] = mask[65535] = 1;
    ASSERT_FALSE(tpx.SetUserPixelMask(mask));
    EXPECT_TRUE(log.Has(log::kInfo, "New user mask contains 3 masked pixels."));
    auto expected = tpx.DefaultConfigMatrix();
    // Masked pixels are expected to hold 0x42, while the others keep their default value.
    expected[5] = expected[300] = expected[65535] = 0x42;
    EXPECT_EQ(chip->Matrix(), expected);
    // Masking only adds to the kept configuration: an all-zero mask leaves the three pixels masked
    // on the chip. GetUserPixelMask returns the mask passed last, all zeros, and not the sum of
    // the masks so far.
    ASSERT_FALSE(tpx.SetUserPixelMask(std::vector<std::uint8_t>(65536, 0)));
    EXPECT_EQ(chip->Matrix(), expected);
    std::vector<std::uint8_t> got;
    ASSERT_FALSE(tpx.GetUserPixelMask(got));
    EXPECT_EQ(got, std::vector<std::uint8_t>(65536, 0));
    EXPECT_EQ(tpx.SetUserPixelMask(std::vector<std::uint8_t>(10, 1)), std::errc::invalid_argument);
}

// The result of the test is in the list and the log, not in the error code: the call succeeds even
// when pixels are bad.
TEST_F(Tpx2Test, DigitalTestFindsCorruptedPixels) {
    Timepix2 tpx(*commands, *states, *monitors);
    // Filled beforehand to show that the list is cleared and not appended to.
    std::vector<std::uint32_t> bad{1, 2, 3};
    ASSERT_FALSE(tpx.DigitalTest(&bad));
    EXPECT_TRUE(bad.empty());
    EXPECT_TRUE(log.Has(log::kInfo, "Digital test of '<UNKNOWN>' - good: 65536, bad: 0."));
    // Three of 65536 pixels are altered, which leaves the 65533 good ones in the warning.
    chip->CorruptPixels({0, 77, 65535}, 0x04);
    ASSERT_FALSE(tpx.DigitalTest(&bad));
    EXPECT_EQ(bad, (std::vector<std::uint32_t>{0, 77, 65535}));
    EXPECT_TRUE(log.Has(log::kWarning, "good: 65533, bad: 3."));
}

TEST_F(Tpx2Test, FailedReadBackIsAnErrorOfTheRead) {
    Timepix2 tpx(*commands, *states, *monitors);
    ASSERT_FALSE(tpx.WriteConfigMatrix(tpx.DefaultConfigMatrix()));
    // The 9 is a marker: if it survives, a failed read has not touched the caller's vector.
    std::vector<std::uint8_t> read{9};
    // Only half of each plane arrives, 16384 of 32768. Both error lines are expected, so the TRIM
    // plane is read even though CONF has already failed.
    chip->SetReadBackFault(emu::ReadBackFault::Short);
    EXPECT_EQ(tpx.ReadConfigMatrix(read), std::errc::io_error);
    EXPECT_EQ(read, std::vector<std::uint8_t>{9});
    EXPECT_TRUE(log.Has(log::kError, "Failed to read CONF matrix - got 16384 elements instead of 32768."));
    EXPECT_TRUE(log.Has(log::kError, "Failed to read TRIM matrix - got 16384 elements instead of 32768."));
    chip->SetReadBackFault(emu::ReadBackFault::None);
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    EXPECT_EQ(read, tpx.DefaultConfigMatrix());

    // Here the readout can't even be triggered, which ends the call earlier than a short transfer
    // does.
    FailCommand("TPX_READ_MATRIX");
    EXPECT_TRUE(tpx.ReadConfigMatrix(read));
    EXPECT_TRUE(log.Has(log::kError, "Failed to trigger CONF matrix readout"));
    EXPECT_TRUE(chip->PrcBypass());  // left enabled on this path
}

// Pins the log text of the read-back, for complete and for half-length data.
TEST_F(Tpx2Test, ReadBackLogLines) {
    Timepix2 tpx(*commands, *states, *monitors);
    ASSERT_FALSE(tpx.WriteConfigMatrix(tpx.DefaultConfigMatrix()));
    std::vector<std::uint8_t> read;
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    const auto received = log.Matching(log::kDebug, "Matrix data received: ");
    // The matrix travels as two planes of 32768 bytes, half a byte per pixel each, so a full read
    // logs two lines.
    ASSERT_EQ(received.size(), 2u);  // one line a plane
    for (const auto& line : received)
        EXPECT_TRUE(line.ends_with(", 32768 bytes.")) << line;
    EXPECT_EQ(log.CountAny("Matrix data incomplete."), 0u);
    // The half-length read must still report how much came, next to one error per plane.
    chip->SetReadBackFault(emu::ReadBackFault::Short);
    EXPECT_TRUE(tpx.ReadConfigMatrix(read));
    EXPECT_EQ(log.Count(log::kError, "Matrix data incomplete."), 2u);
    EXPECT_EQ(log.Matching(log::kDebug, ", 16384 bytes.").size(), 2u);
}

TEST_F(Tpx2Test, StalledReadBackReportsTheStall) {
    Timepix2 tpx(*commands, *states, *monitors);
    ASSERT_FALSE(tpx.WriteConfigMatrix(tpx.DefaultConfigMatrix()));
    std::vector<std::uint8_t> read{9};
    chip->SetReadBackFault(emu::ReadBackFault::Stall);
    // The caller gets the transfer's own error, not the io_error that a short read gives, so the
    // two causes can be told apart.
    EXPECT_EQ(tpx.ReadConfigMatrix(read), velk::usb::error::TransferErrCode::Stall);
    EXPECT_EQ(read, std::vector<std::uint8_t>{9});
    EXPECT_TRUE(log.Has(log::kError, "Readout of configuration matrix data failed - transfer: "));
    EXPECT_FALSE(chip->PrcBypass());  // both planes tried, then the bypass is switched off
    // The halt is cleared before the next read-back.
    chip->SetReadBackFault(emu::ReadBackFault::None);
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    EXPECT_EQ(read, tpx.DefaultConfigMatrix());
}

// Walks through all 19 DACs with write, read and measurement, then tries ids and values just
// outside the valid range.
TEST_F(Tpx2Test, EveryDacWrittenReadAndSomeMeasured) {
    Timepix2 tpx(*commands, *states, *monitors);
    auto& dacs = tpx.Dacs();
    const auto info = dacs.Info();
    ASSERT_EQ(info.size(), 19u);
    // The emulator's table is in the same order as the library's, so one index serves both; the id
    // is the index plus 1.
    const auto& table = emu::Timepix2Chip::DefaultDacs();
    for (std::size_t i = 0; i < info.size(); ++i) {
        EXPECT_EQ(info[i].id, i + 1);
        EXPECT_EQ(info[i].limits.Min(), table[i].limits.min);
        EXPECT_EQ(info[i].limits.Max(), table[i].limits.max);
        // Index 18 is id 19, BiasRes, the one DAC that can't be measured.
        EXPECT_EQ(info[i].measurable, i != 18);
        // Just above the middle of the range, and so within the limits: a maximum of 1023 gives
        // 512.
        const int value = table[i].limits.max / 2 + 1;
        ASSERT_FALSE(dacs.WriteDac(info[i].id, value)) << info[i].name;
        int back = -1;
        ASSERT_FALSE(dacs.ReadDac(info[i].id, back));
        EXPECT_EQ(back, value);
        EXPECT_EQ(chip->Dac(table[i].state), value);
        // Measured as routed by the chip (the library's own selection waits 200 ms: below, once).
        chip->SelectDac(info[i].id);
        float volts = -1;
        ASSERT_FALSE(dacs.ReadDacOut(volts));
        // With the DAC that isn't measurable selected directly on the chip, the output reads 0;
        // the start value of -1 shows that the read did write something.
        EXPECT_FLOAT_EQ(volts, info[i].measurable ? emu::DacOutVolts(value, table[i].limits.max) : 0.0f);
    }
    EXPECT_STREQ(info[18].name, "BiasRes");
    EXPECT_STREQ(info[16].name, "BiasSLSVS");
    // Valid ids run from 1 to 19, so 0 and 20 are the nearest invalid ones on either side.
    EXPECT_EQ(dacs.WriteDac(0, 1), std::errc::invalid_argument);
    EXPECT_EQ(dacs.WriteDac(20, 1), std::errc::invalid_argument);
    EXPECT_TRUE(dacs.WriteDac(7, 16));  // beyond the device's limits

    EXPECT_EQ(dacs.SelectSense(19), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(log::kError, "DAC 'BiasRes' cannot be measured using DAC_OUT chip pin."));
    // Id 8 is DAC_TH_FINE with a maximum of 1023. This is the full path through the library,
    // including its 200 ms wait.
    ASSERT_FALSE(dacs.WriteDac(8, 600));
    ASSERT_FALSE(dacs.SelectSense(8));
    EXPECT_EQ(chip->SelectedDac(), 8);
    float volts = 0;
    ASSERT_FALSE(dacs.ReadDacOut(volts));
    EXPECT_FLOAT_EQ(volts, emu::DacOutVolts(600, 1023));
}

// --- Timepix3 ---

class Tpx3Test : public ChipBoardTest<emu::Timepix3Chip> {};

// Goes through information, id, reset, operation modes and polarity on one chip object, so each
// hook or failing command has to be considered by the steps that follow.
TEST_F(Tpx3Test, InfoResetOpModesAndPolarity) {
    Timepix3 tpx(*commands, *states, *monitors);
    EXPECT_STREQ(tpx.Name(), "Timepix3 chip");
    chip->SetChipInfo({3, 1, 300, 150});
    // Decodes as letter 8 (H), number 7 and wafer 0x0C, which is 12: H07-W0012.
    chip->SetChipId(0x00000C78);
    const auto info = tpx.Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chip_type, 3);
    EXPECT_EQ(info->config_bit_depth, 1);
    EXPECT_EQ(info->modes, (std::vector<OpMode>{OpMode::ToAToTDD, OpMode::ToAToTFBZS, OpMode::IToTEvCountZS}));
    EXPECT_EQ(info->polarities, (std::vector<Polarity>{Polarity::HolesCollect, Polarity::ElectronsCollect}));
    // A failed read gives "<UNKNOWN>" and leaves the cache: the next read decodes the efuses.
    const auto chip_id = board->items->StateId("TPX_CHIP_ID");
    // Refuses just the read of the chip id, matched by request, value and index; for other
    // requests the empty result leaves the emulator's normal handling in place.
    board->SetHook([chip_id](const velk::emu::Setup& s,
                             std::span<std::uint8_t>) -> std::optional<velk::emu::firmware::Answer> {
        if (s.bRequest == velk::emu::firmware::kStateRequest && s.wValue == 2 && s.wIndex == *chip_id)
            return velk::emu::firmware::Answer::Refuse(velk::emu::firmware::DeviceError::Timepix(2));
        return std::nullopt;
    });
    EXPECT_EQ(tpx.Id(), "<UNKNOWN>");
    EXPECT_TRUE(log.Has(log::kError, "Failed to read chip efuses: "));
    // With the hook gone the next call must reach the chip again, which shows that the failed text
    // was not cached.
    board->SetHook({});
    EXPECT_EQ(tpx.Id(), "H07-W0012");

    ASSERT_FALSE(tpx.Reset());
    EXPECT_EQ(board->items->State("TPX_CHAN_EN")->value, 255);
    // Counts of exactly 1 show that Reset neither skips nor repeats the clock alignment and the
    // reset sequence.
    EXPECT_EQ(board->items->Command("TPX_ALIGN_CLK")->invocations, 1u);
    EXPECT_EQ(board->items->Command("TPX_RESET_SEQ")->invocations, 1u);
    FailCommand("TPX_ALIGN_CLK");
    EXPECT_TRUE(tpx.Reset());
    EXPECT_TRUE(log.Has(log::kError, "Failed to align chip clock - "));

    // Four of the seven modes besides ToAToTDD's share of the range aren't needed to see the
    // point: byte 1 stands for several modes, so GetOpMode has to remember the requested one. The
    // last four rows are accepted although Info doesn't list them.
    const std::pair<OpMode, std::uint8_t> table[] = {
        {OpMode::ToAToTDD, 1},       {OpMode::ToAToTFBZS, 0}, {OpMode::IToTEvCountZS, 2}, {OpMode::ToAToTS, 1},
        {OpMode::IToTEvCountBin, 1}, {OpMode::EvCountImg, 1}, {OpMode::IToTImg, 1},
    };
    for (const auto& [mode, byte] : table) {
        ASSERT_FALSE(tpx.SetOpMode(mode));
        EXPECT_EQ(chip->OpModeByte(), byte);
        EXPECT_EQ(tpx.GetOpMode(), mode);
    }
    EXPECT_EQ(tpx.SetOpMode(OpMode::EvCount14Bit), std::errc::operation_not_supported);
    EXPECT_TRUE(log.Has(log::kError, "Unsupported operational mode: 3"));
    EXPECT_EQ(tpx.GetOpMode(), OpMode::IToTImg);

    Polarity p{};
    ASSERT_FALSE(tpx.SetPolarity(Polarity::ElectronsCollect));
    EXPECT_EQ(chip->Polarity(), 1);
    ASSERT_FALSE(tpx.GetPolarity(p));
    EXPECT_EQ(p, Polarity::ElectronsCollect);
    ASSERT_FALSE(tpx.SetPolarity(Polarity::HolesCollect));
    ASSERT_FALSE(tpx.GetPolarity(p));
    EXPECT_EQ(p, Polarity::HolesCollect);
    // A value other than the 1 written above is also reported as ElectronsCollect, without an
    // error.
    board->items->SetStateValue("TPX_CHIP_POLARITY", 5);
    ASSERT_FALSE(tpx.GetPolarity(p));
    EXPECT_EQ(p, Polarity::ElectronsCollect);
    // A number outside the enumerators used here must be refused, not passed on to the chip.
    EXPECT_EQ(tpx.SetPolarity(static_cast<Polarity>(9)), std::errc::operation_not_supported);
}

TEST_F(Tpx3Test, MatrixWrittenAndReadBackIdentical) {
    namespace px = peripherals::timepix3::pixel_config;
    Timepix3 tpx(*commands, *states, *monitors);
    // Timepix3 uses six bits per pixel here, against seven for Timepix2.
    const auto matrix = RandomMatrix(0x3F, 2);
    ASSERT_FALSE(tpx.WriteConfigMatrix(matrix));
    EXPECT_EQ(chip->Matrix(), matrix);
    // The matrix goes out in 128 chunks, one per double column, each 512 pixels × 6 bits = 384
    // bytes. The remaining call has a different payload size, as the chunk counter in
    // FailedChunkStopsTheLoad shows by reaching 128 for a full load.
    EXPECT_EQ(board->items->Command("TPX_LOAD_PXCONF")->invocations, 129u);
    std::vector<std::uint8_t> read;
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    // Unlike on Timepix2, ReadConfigMatrix returns the raw read-back, so it must be decoded before
    // it can be compared with the matrix that was written.
    ASSERT_EQ(read.size(), px::kReadBackSize);
    std::vector<std::uint8_t> user;
    ASSERT_FALSE(px::DecodeReadBack(read, user));
    EXPECT_EQ(user, matrix);

    // The device form travels unchanged; the kept configuration is its user form.
    const auto other = RandomMatrix(0x3F, 3);
    ASSERT_FALSE(tpx.WriteConfigMatrix(px::UserToDeviceForm(other)));
    EXPECT_EQ(chip->Matrix(), other);
    std::vector<std::uint8_t> mask(65536, 0);
    // Masking one pixel reloads the matrix. If the kept configuration were still in device form,
    // the merge would hit the wrong bits and the comparison below would fail.
    mask[1234] = 1;
    ASSERT_FALSE(tpx.SetUserPixelMask(mask));
    auto masked = other;
    // The mask bit is bit 0 on this chip.
    masked[1234] |= 0x01;
    EXPECT_EQ(chip->Matrix(), masked);

    EXPECT_EQ(tpx.WriteConfigMatrix(std::vector<std::uint8_t>(65537, 0)), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(log::kError, "Provided configuration matrix has incorrect size (65537)"));
}

// Checks that a load ends at the first refused chunk and that a later load starts again from the
// beginning.
TEST_F(Tpx3Test, FailedChunkStopsTheLoad) {
    Timepix3 tpx(*commands, *states, *monitors);
    int calls = 0;
    board->items->SetCommandHandler("TPX_LOAD_PXCONF", [&calls](const velk::emu::Setup&, std::span<std::uint8_t> d) {
        // Only payloads of 384 bytes are counted, since the size test comes first. The counter
        // passes 6 once, so just the sixth chunk is refused and later loads succeed.
        if (d.size() == 384 && ++calls == 6)
            return velk::emu::firmware::Answer::Refuse(velk::emu::firmware::DeviceError::Timepix(3));
        return velk::emu::firmware::Answer::Done(d.size());
    });
    EXPECT_TRUE(tpx.WriteConfigMatrix(tpx.DefaultConfigMatrix()));
    // No chunk follows the refused one. It is the sixth, index 5, and two columns per chunk give
    // the column 10 named in the log.
    EXPECT_EQ(calls, 6);
    EXPECT_TRUE(log.Has(log::kError, "Failed to write configuration data at double column 10 - "));
    // The kept configuration was replaced all the same: a mask (refused before any configuration)
    // merges into it and is loaded whole.
    std::vector<std::uint8_t> mask(65536, 0);
    mask[42] = 1;
    ASSERT_FALSE(tpx.SetUserPixelMask(mask));
    EXPECT_EQ(calls, 6 + 128);
}

// Contrasts the two callers of the read-back: ReadConfigMatrix reports a failed read as an error,
// DigitalTest turns it into bad pixels.
TEST_F(Tpx3Test, DigitalTestAndFailedReadBack) {
    Timepix3 tpx(*commands, *states, *monitors);
    std::vector<std::uint32_t> bad{7};
    ASSERT_FALSE(tpx.DigitalTest(&bad));
    EXPECT_TRUE(bad.empty());
    chip->CorruptPixels({10, 20000}, 0x20);
    ASSERT_FALSE(tpx.DigitalTest(&bad));
    EXPECT_EQ(bad, (std::vector<std::uint32_t>{10, 20000}));

    // A read-back that never arrives: an error of the read, while the digital test counts every
    // pixel bad and succeeds.
    chip->SetReadBackFault(emu::ReadBackFault::Silent);
    // Nothing arriving gives timed_out, while the half-length read further down gives io_error.
    std::vector<std::uint8_t> read{1};
    EXPECT_EQ(tpx.ReadConfigMatrix(read), std::errc::timed_out);
    EXPECT_EQ(read, std::vector<std::uint8_t>{1});
    EXPECT_TRUE(log.Has(log::kError, "Failed to read configuration matrix - got 0 elements instead of 393216."));
    // Removes the earlier lines, so the warning checked below must come from this run of the
    // digital test.
    log.Clear();
    ASSERT_FALSE(tpx.DigitalTest(&bad));
    EXPECT_EQ(bad.size(), 65536u);
    EXPECT_TRUE(log.Has(log::kWarning, "Digital test of '<UNKNOWN>' - good: 0, bad: 65536."));

    // Half of 393216 is 196608; the full size is six bytes for each of the 65536 pixels.
    chip->SetReadBackFault(emu::ReadBackFault::Short);
    EXPECT_EQ(tpx.ReadConfigMatrix(read), std::errc::io_error);
    EXPECT_TRUE(log.Has(log::kError, "Failed to read configuration matrix - got 196608 elements instead of 393216."));
    chip->SetReadBackFault(emu::ReadBackFault::None);
    // A good read after the faults shows that they leave nothing behind that blocks the next one.
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    EXPECT_EQ(read.size(), 393216u);
}

// Same checks as for Timepix2, but the data arrives as one block, so one line is logged per read
// instead of one per plane.
TEST_F(Tpx3Test, ReadBackLogLines) {
    Timepix3 tpx(*commands, *states, *monitors);
    ASSERT_FALSE(tpx.WriteConfigMatrix(tpx.DefaultConfigMatrix()));
    std::vector<std::uint8_t> read;
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    const auto received = log.Matching(log::kDebug, "Configuration data received: ");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].ends_with(", 393216 bytes.")) << received[0];
    EXPECT_EQ(log.CountAny("Configuration data incomplete."), 0u);
    chip->SetReadBackFault(emu::ReadBackFault::Short);
    EXPECT_TRUE(tpx.ReadConfigMatrix(read));
    EXPECT_EQ(log.Count(log::kError, "Configuration data incomplete."), 1u);
    EXPECT_TRUE(log.Has(log::kDebug, ", 196608 bytes."));
}

// A stall must reach the caller as the transfer's own error and must not prevent later reads once
// the fault is gone.
TEST_F(Tpx3Test, StalledReadBackReportsTheStall) {
    Timepix3 tpx(*commands, *states, *monitors);
    ASSERT_FALSE(tpx.WriteConfigMatrix(tpx.DefaultConfigMatrix()));
    chip->SetReadBackFault(emu::ReadBackFault::Stall);
    std::vector<std::uint8_t> read{1};
    EXPECT_EQ(tpx.ReadConfigMatrix(read), velk::usb::error::TransferErrCode::Stall);
    EXPECT_EQ(read, std::vector<std::uint8_t>{1});
    EXPECT_TRUE(log.Has(log::kError, "Readout of configuration matrix data failed - transfer: "));
    // The digital test still counts what did not arrive as bad pixels.
    std::vector<std::uint32_t> bad;
    ASSERT_FALSE(tpx.DigitalTest(&bad));
    EXPECT_EQ(bad.size(), 65536u);
    chip->SetReadBackFault(emu::ReadBackFault::None);
    ASSERT_FALSE(tpx.ReadConfigMatrix(read));
    EXPECT_EQ(read.size(), 393216u);
}

// All 18 DACs are measurable here, so the loop expects a real voltage for each.
TEST_F(Tpx3Test, EveryDacWrittenReadAndOneMeasured) {
    Timepix3 tpx(*commands, *states, *monitors);
    auto& dacs = tpx.Dacs();
    const auto info = dacs.Info();
    ASSERT_EQ(info.size(), 18u);
    const auto& table = emu::Timepix3Chip::DefaultDacs();
    for (std::size_t i = 0; i < info.size(); ++i) {
        EXPECT_TRUE(info[i].measurable);
        EXPECT_EQ(info[i].limits.Max(), table[i].limits.max);
        // A third of the maximum, rounded down: 511 gives 170, the value that the THLFine
        // measurement below relies on.
        const int value = table[i].limits.max / 3;
        ASSERT_FALSE(dacs.WriteDac(info[i].id, value));
        int back = -1;
        ASSERT_FALSE(dacs.ReadDac(info[i].id, back));
        EXPECT_EQ(back, value);
        // Routes directly on the emulated chip, which avoids the library's 200 ms wait for each
        // DAC.
        chip->SelectDac(info[i].id);
        float volts = -1;
        ASSERT_FALSE(dacs.ReadDacOut(volts));
        EXPECT_FLOAT_EQ(volts, emu::DacOutVolts(value, table[i].limits.max));
    }
    // 19 is valid on Timepix2 but is the first id past the end here.
    EXPECT_EQ(dacs.WriteDac(19, 1), std::errc::invalid_argument);
    EXPECT_EQ(dacs.SelectSense(19), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(log::kError, "DAC ID 19 is invalid."));
    // THLFine is id 6, as the check of the selected DAC confirms. The loop left it at 170, so no
    // new write is needed before measuring.
    ASSERT_FALSE(dacs.SelectSense(velk::sdk::Tpx3Dacs::THLFine));
    float volts = 0;
    ASSERT_FALSE(dacs.ReadDacOut(volts));
    EXPECT_FLOAT_EQ(volts, emu::DacOutVolts(511 / 3, 511));
    EXPECT_EQ(chip->SelectedDac(), 6);

    // A failing DAC_OUT read leaves the value and says why.
    const auto id = board->items->StateId("TPX_DAC_OUT");
    // Lets other requests through and refuses just the read of the measured value, so the routing
    // made before stays valid.
    board->SetHook([id](const velk::emu::Setup& s,
                        std::span<std::uint8_t>) -> std::optional<velk::emu::firmware::Answer> {
        if (s.bRequest == velk::emu::firmware::kStateRequest && s.wValue == 2 && s.wIndex == *id)
            return velk::emu::firmware::Answer::Refuse(velk::emu::firmware::DeviceError::Timepix(1));
        return std::nullopt;
    });
    // A recognisable value that has to survive the failed read. Timepix3 also logs the reason,
    // whereas Timepix2 returns the error without a log line.
    volts = 42.0f;
    EXPECT_TRUE(dacs.ReadDacOut(volts));
    EXPECT_FLOAT_EQ(volts, 42.0f);
    EXPECT_TRUE(log.Has(log::kError, "Unable to read measured value of DAC_OUT - "));
}

}  // namespace
}  // namespace chiptest
