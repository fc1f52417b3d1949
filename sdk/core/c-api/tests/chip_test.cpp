// The Timepix chips of the emulated read-out boards: information, settings, modes, polarity,
// masks, configuration, DACs and thresholds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/testing/files.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"
#include "velksdk/chip.h"
#include "velksdk/internal/devices.h"

namespace capitest {
namespace {

using velk::testing::LogCapture;

// The efuses of the signatures of the configuration fixtures.
constexpr uint32_t kTpx2Efuses = 3 | 7 << 4 | 123 << 8;  // C07-W0123
// The low four bits give the letter (8 + 64 is 'H'), the next four the 07 and the bits from 8 up
// the 0012, which makes 0xC78.
constexpr uint32_t kTpx3Efuses = 8 | 7 << 4 | 12 << 8;   // H07-W0012

// Adds a powered chip with a known signature to the board fixture. The signature matters because
// it is the chip's reported name and the base name of its configuration file, so the file names
// and log texts expected below depend on it.
class ChipTest : public BoardCapiTest {
protected:
    // The board open, its chip given the signature of the fixtures, every unit powered.
    velksdk_dev_ctx* Powered(boards::BoardKind kind) {
        // Opening alone is not enough for the chip calls: the chip count stays 0 until the
        // frontend has power.
        velksdk_dev_ctx* handle = OpenBoard(kind);
        // The efuses are set before the power-up so that the signature is in place when the chip
        // appears. Every kind other than HalvexTpx3 gets the Timepix2 signature, so a new Timepix3
        // board kind needs its own case here.
        board_->chip->SetChipId(kind == boards::BoardKind::HalvexTpx3 ? kTpx3Efuses : kTpx2Efuses);
        // An ASSERT cannot be used in a function that returns a value. A failed power-up is
        // recorded, but the handle is still returned and the test goes on.
        EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
        return handle;
    }
};

// Runs the test in a temporary working directory (restored afterwards).
class WorkingDirectory {
public:
    // The old directory is taken in the initializer list, before the body changes it; the
    // destructor needs it to go back.
    WorkingDirectory() : previous_(std::filesystem::current_path()) {
        // Process id and test name together keep test processes that run side by side out of each
        // other's directories.
        dir_ =
            std::filesystem::temp_directory_path() / ("capi-chip-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an earlier run with the same process id may have left; a directory that
        // does not exist is no error here. Leftover configuration files would change which file
        // the search finds.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    ~WorkingDirectory() {
        // The process leaves the directory before it is deleted, otherwise later relative paths
        // would resolve against a directory that is gone.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }
    // Places a fixture under the name the search is to find, which may carry another extension
    // than the fixture has. copy_file throws when the target already exists, so each name can be
    // used once per directory.
    void Copy(const std::string& fixture, const std::string& name) {
        std::filesystem::copy_file(velk::testing::ChipConfigFixture(fixture), dir_ / name);
    }
    void Write(const std::string& name, const std::string& text) {
        std::FILE* f = std::fopen((dir_ / name).c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

private:
    std::filesystem::path previous_, dir_;
};

TEST_F(ChipTest, NoChipBeforeTheFrontendIsPowered) {
    velksdk_dev_ctx* handle = OpenBoard(boards::BoardKind::HalvexTpx3);
    // Starts at a value other than 0, so that the 0 expected below must have been written by the
    // call.
    uint8_t count = 9;
    ASSERT_EQ(velksdk_chip_get_count(handle, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0);
    velksdk_chip_info info;
    // The pattern shows whether the call writes the entry: with no chip it must succeed and leave
    // rows at 0x5a5a5a5a.
    std::memset(&info, 0x5a, sizeof info);
    count = 4;
    EXPECT_EQ(velksdk_chip_get_info(handle, &info, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(info.rows, 0x5a5a5a5au);
    LogCapture log;
    // The device is there but has no chip module, which gives EINVAL; without a device the same
    // call gives ENODEV.
    EXPECT_EQ(velksdk_chip_set_mode(handle, VELKSDK_TOA_TOT_FBZS), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to set chip mode, chip module is missing."));
    // Id 0 is the first chip's id, and even that is invalid while the count is 0.
    EXPECT_EQ(velksdk_chip_set_polarity(handle, 0, VELKSDK_POL_HOLES_COLLECT), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Value '0' is not a valid Timepix chip ID."));
    EXPECT_EQ(velksdk_chip_configure(handle, 0), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_chip_get_count(handle, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Count pointer is not valid."));
}

TEST_F(ChipTest, Timepix3InformationAndSettings) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::HalvexTpx3);
    uint8_t count = 0;
    ASSERT_EQ(velksdk_chip_get_count(handle, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 1);
    // One entry more than there are chips: the second keeps its pattern and shows that only one
    // was written.
    velksdk_chip_info infos[2];
    std::memset(infos, 0x5a, sizeof infos);
    count = 2;
    ASSERT_EQ(velksdk_chip_get_info(handle, infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 2);  // the capacity stays
    EXPECT_STREQ(infos[0].name, "H07-W0012");
    // The order is part of the expectation (13 comes before 12, 11 and 10), and the unused places
    // up to 13 must be 0.
    const int modes[13] = {7, 8, 9, 13, 12, 11, 10, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(infos[0].modes[i], modes[i]) << i;
    EXPECT_EQ(infos[0].polarities[0], VELKSDK_POL_HOLES_COLLECT);
    EXPECT_EQ(infos[0].polarities[1], VELKSDK_POL_ELECTRONS_COLLECT);
    EXPECT_EQ(infos[0].rows, 256u);
    EXPECT_EQ(infos[0].columns, 256u);
    EXPECT_EQ(infos[1].rows, 0x5a5a5a5au);

    LogCapture log;
    // No room at all is not an error: the call succeeds and only warns that one element did not
    // fit.
    count = 0;
    ASSERT_EQ(velksdk_chip_get_info(handle, infos, &count), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "provided array of size 0, got 1 elements"));

    // Polarity: set and read back; 3 refused before the chip is asked.
    ASSERT_EQ(velksdk_chip_set_polarity(handle, 0, VELKSDK_POL_HOLES_COLLECT), VELKSDK_SUCCESS);
    velksdk_chip_settings settings{};
    count = 1;
    ASSERT_EQ(velksdk_chip_get_settings(handle, &settings, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(settings.polarity, VELKSDK_POL_HOLES_COLLECT);
    // No mode has been selected since the power-up, and the settings report that as 0.
    EXPECT_EQ(settings.mode, 0);
    ASSERT_EQ(velksdk_chip_set_polarity(handle, 0, VELKSDK_POL_ELECTRONS_COLLECT), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_chip_set_polarity(handle, 0, static_cast<velksdk_chip_polarity>(3)), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Value '3' is not a valid Timepix polarity."));
    // Chip ids count from 0, so with one chip 1 is the first invalid id.
    EXPECT_EQ(velksdk_chip_set_polarity(handle, 1, VELKSDK_POL_HOLES_COLLECT), VELKSDK_ERR_EINVAL);
    ASSERT_EQ(velksdk_chip_get_settings(handle, &settings, &count), VELKSDK_SUCCESS);
    // Neither of the two refused calls has changed the polarity set before them.
    EXPECT_EQ(settings.polarity, VELKSDK_POL_ELECTRONS_COLLECT);

    // Modes: the chip's own and the processing modes; a Timepix2 mode is refused by the chip.
    for (const velksdk_chip_mode mode : {VELKSDK_TOA_TOT_FBZS, VELKSDK_ITOT_EVCOUNT_FBZS, VELKSDK_TOA_TOT_DD}) {
        ASSERT_EQ(velksdk_chip_set_mode(handle, mode), VELKSDK_SUCCESS) << mode;
        ASSERT_EQ(velksdk_chip_get_settings(handle, &settings, &count), VELKSDK_SUCCESS);
        EXPECT_EQ(settings.mode, mode);
    }
    EXPECT_EQ(velksdk_chip_set_mode(handle, VELKSDK_EVCOUNT_10_BIT), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to configure chip operational mode - "));
    // Neither 0 nor 14 is in a chip's mode list (2 to 6 for Timepix2, 7 to 13 for Timepix3). They
    // give EFAULT, unlike a mode of the other chip type, which gives EINVAL.
    for (const int mode : {0, 14}) {
        EXPECT_EQ(velksdk_chip_set_mode(handle, static_cast<velksdk_chip_mode>(mode)), VELKSDK_ERR_EFAULT) << mode;
        EXPECT_TRUE(log.Has(velk::log::kError, "BUG: Acquisition pixel depth '4' is unhandled."));
    }
    ASSERT_EQ(velksdk_chip_get_settings(handle, &settings, &count), VELKSDK_SUCCESS);
    // The last mode accepted by the loop above survives the three refusals.
    EXPECT_EQ(settings.mode, VELKSDK_TOA_TOT_DD);
}

TEST_F(ChipTest, Timepix2ModesAndPolarity) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::Vorn);
    velksdk_chip_info info{};
    uint8_t count = 1;
    ASSERT_EQ(velksdk_chip_get_info(handle, &info, &count), VELKSDK_SUCCESS);
    EXPECT_STREQ(info.name, "C07-W0123");
    // Timepix2 offers 2 to 6 and Timepix3 7 to 13, so no mode is common to the two chips.
    const int modes[13] = {2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(info.modes[i], modes[i]) << i;
    // The order is the reverse of the Timepix3's, where collecting holes comes first.
    EXPECT_EQ(info.polarities[0], VELKSDK_POL_ELECTRONS_COLLECT);
    EXPECT_EQ(info.polarities[1], VELKSDK_POL_HOLES_COLLECT);

    for (const velksdk_chip_mode mode : {VELKSDK_EVCOUNT_10_BIT, VELKSDK_ITOT_14_BIT, VELKSDK_EVCOUNT_8_BIT}) {
        ASSERT_EQ(velksdk_chip_set_mode(handle, mode), VELKSDK_SUCCESS) << mode;
        velksdk_chip_settings settings{};
        ASSERT_EQ(velksdk_chip_get_settings(handle, &settings, &count), VELKSDK_SUCCESS);
        EXPECT_EQ(settings.mode, mode);
    }
    LogCapture log;
    EXPECT_EQ(velksdk_chip_set_mode(handle, VELKSDK_TOA_TOT_FBZS), VELKSDK_ERR_EINVAL);
    // The information lists this polarity, yet selecting it fails in the chip with EFAULT, and the
    // settings read below still report electrons.
    EXPECT_EQ(velksdk_chip_set_polarity(handle, 0, VELKSDK_POL_HOLES_COLLECT), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to configure chip polarity - "));
    velksdk_chip_settings settings{};
    ASSERT_EQ(velksdk_chip_get_settings(handle, &settings, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(settings.polarity, VELKSDK_POL_ELECTRONS_COLLECT);
}

// While an acquisition runs nothing of a mode selection or a configuration is applied.
TEST_F(ChipTest, ModeAndConfigurationRefusedWhileAnAcquisitionRuns) {
    namespace acq = velk::sdk::acquisition;
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::Vorn);
    // Gives the chip a known mode, which must still be set after the refused change below.
    ASSERT_EQ(velksdk_chip_set_mode(handle, VELKSDK_EVCOUNT_10_BIT), VELKSDK_SUCCESS);
    // The test goes below the C interface to the device's own modules, to start a readout directly
    // and to read the chip's mode without the calls under test.
    velk::sdk::SdkDevice& device = *ContextOf(handle).Device();
    auto* chip = device.FirstModule<velk::sdk::ITimepixChip>();
    auto* acquisition = device.FirstModule<acq::IAcquisition>();
    ASSERT_NE(acquisition, nullptr);
    const auto info = chip->Info();
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(acquisition->ExpectFrames(-1), std::error_code());
    ASSERT_EQ(acquisition->StartReadout(*info, acq::Flags::Processed, {}, [](acq::IAcquisition&) {}),
              std::error_code());
    // The refusals below prove something only if the readout is really under way at this point.
    ASSERT_TRUE(acquisition->IsRunning());

    LogCapture log;
    EXPECT_EQ(velksdk_chip_set_mode(handle, VELKSDK_EVCOUNT_14_BIT), VELKSDK_ERR_EBUSY);
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot set the chip mode while an acquisition is running."));
    // Asked from the chip module itself: the refused call has not reached the operation mode.
    EXPECT_EQ(chip->GetOpMode(), velk::sdk::TimepixOpMode::EvCount10Bit);
    // The emulated chip counts its resets. An equal count after the refused configuration shows
    // that it was turned down before the chip was reset, not halfway through.
    const uint64_t resets = board_->chip->Resets();
    EXPECT_EQ(velksdk_chip_configure_from_string(handle, 0, "chip:"), VELKSDK_ERR_EBUSY);
    EXPECT_EQ(board_->chip->Resets(), resets);

    // An abort alone does not mean the readout is over, so its end is awaited, with a time bound,
    // before the mode is set again.
    ASSERT_EQ(acquisition->AbortReadout(acq::AbortType::Immediate), std::error_code());
    (void)acquisition->AwaitReadoutEnd(velk::testing::kWaitBound);
    // The same call that gave EBUSY now succeeds, so the running acquisition was the only
    // obstacle.
    EXPECT_EQ(velksdk_chip_set_mode(handle, VELKSDK_EVCOUNT_14_BIT), VELKSDK_SUCCESS);
}

TEST_F(ChipTest, UserPixelMask) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::HalvexTpx3);
    {
        // The mask is merged into the pixel configuration written last.
        WorkingDirectory dir;
        // The directory is empty, so the chip is configured with its defaults, whatever files lie
        // where the tests were started.
        ASSERT_EQ(velksdk_chip_configure(handle, 0), VELKSDK_SUCCESS);
    }
    // One byte per pixel: 256 rows of 256 columns make 65536.
    std::vector<uint8_t> mask(65536, 0);
    mask[3] = 1;
    // The last pixel, with a value other than 0 and 1: the full comparison below expects the 7
    // back, not a 1.
    mask[65535] = 7;
    velksdk_chip_pixel_mask in{mask.data(), mask.size()};
    ASSERT_EQ(velksdk_chip_set_pixel_mask(handle, 0, &in), VELKSDK_SUCCESS);

    // Longer than the mask and filled with a marker, so that a write past the permitted length
    // shows.
    std::vector<uint8_t> out(70000, 0xAB);
    // With room for 100 bytes the read succeeds and fills the indices 0 to 99; index 100 must keep
    // the marker.
    velksdk_chip_pixel_mask read{out.data(), 100};
    ASSERT_EQ(velksdk_chip_get_pixel_mask(handle, 0, &read), VELKSDK_SUCCESS);
    EXPECT_EQ(read.data_len, 100u);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[100], 0xAB);
    // Now there is more room than needed: 65536 of the 70000 bytes are written, and index 65536
    // keeps the marker.
    read.data_len = out.size();
    ASSERT_EQ(velksdk_chip_get_pixel_mask(handle, 0, &read), VELKSDK_SUCCESS);
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), out.begin()));
    EXPECT_EQ(out[65536], 0xAB);

    LogCapture log;
    // One byte short of a full mask. The length must match exactly; a shorter mask is refused, not
    // padded.
    std::vector<uint8_t> short_mask(65535, 1);
    velksdk_chip_pixel_mask bad{short_mask.data(), short_mask.size()};
    EXPECT_EQ(velksdk_chip_set_pixel_mask(handle, 0, &bad), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to configure user pixel mask - "));
    ASSERT_EQ(velksdk_chip_get_pixel_mask(handle, 0, &read), VELKSDK_SUCCESS);
    // The refused mask was all ones, so even a partial write of it would show up where the old
    // mask has zeros.
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), out.begin()));

    read.data = nullptr;
    EXPECT_EQ(velksdk_chip_get_pixel_mask(handle, 0, &read), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'mask->data' is invalid."));
    EXPECT_EQ(velksdk_chip_set_pixel_mask(handle, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_chip_get_pixel_mask(handle, 1, &in), VELKSDK_ERR_EINVAL);
}

TEST_F(ChipTest, ConfigurationFileFoundByTheSignature) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::Vorn);
    WorkingDirectory dir;
    // A .yaml that no loader accepts is passed over; the .yml comes before the .xml.
    dir.Write("C07-W0123.yaml", "chip: [unclosed\n");
    // The file is named after the signature. All three extensions are present at once, so the
    // search order decides which one is used.
    dir.Copy("tpx2_complete.yaml", "C07-W0123.yml");
    dir.Copy("tpx2_complete.xml", "C07-W0123.xml");
    LogCapture log;
    ASSERT_EQ(velksdk_chip_configure(handle, 0), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Chip C07-W0123 configured with configuration data."));
    uint16_t value = 0;
    // DAC ids belong to the chip type: THLFine is 8 on Timepix2 but 6 on Timepix3.
    ASSERT_EQ(velksdk_chip_get_dac(handle, 0, 8, &value), VELKSDK_SUCCESS);  // THLFine
    EXPECT_EQ(value, 815);
    ASSERT_EQ(velksdk_chip_get_dac(handle, 0, 1, &value), VELKSDK_SUCCESS);  // PreampOn
    EXPECT_EQ(value, 100);
    velksdk_chip_thld_info thld{};
    uint8_t count = 1;
    ASSERT_EQ(velksdk_chip_get_thld_info(handle, &thld, &count), VELKSDK_SUCCESS);
    // Without a configuration file this flag is false; the calibration comes with the file.
    EXPECT_TRUE(thld.calibrated);
    // An exact comparison is fine here, since 235 has an exact representation as a float.
    EXPECT_EQ(thld.min_threshold, 235.0f);
}

TEST_F(ChipTest, NoConfigurationFileKeepsTheDefaults) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::HalvexTpx3);
    WorkingDirectory dir;
    LogCapture log;
    // A missing file is not a failure: the call succeeds, and only the warning and the calibration
    // flag tell that defaults are in use.
    ASSERT_EQ(velksdk_chip_configure(handle, 0), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "No configuration available for chip H07-W0012, defaults will be used."));
    velksdk_chip_thld_info thld{};
    uint8_t count = 1;
    ASSERT_EQ(velksdk_chip_get_thld_info(handle, &thld, &count), VELKSDK_SUCCESS);
    EXPECT_FALSE(thld.calibrated);
}

TEST_F(ChipTest, ConfigurationFromText) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::HalvexTpx3);
    const std::string text = velk::testing::ReadFile(velk::testing::ChipConfigFixture("tpx3_complete.xml"));
    LogCapture log;
    ASSERT_EQ(velksdk_chip_configure_from_string(handle, 0, text.c_str()), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Chip H07-W0012 configured with configuration data."));
    velksdk_chip_thld_info thld{};
    uint8_t count = 1;
    ASSERT_EQ(velksdk_chip_get_thld_info(handle, &thld, &count), VELKSDK_SUCCESS);
    EXPECT_TRUE(thld.calibrated);

    // Text that cannot be read as a configuration gives EINVAL; text that can be read but does not
    // fit the chip gives EFAULT further down.
    EXPECT_EQ(velksdk_chip_configure_from_string(handle, 0, "not: [a configuration"), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Provided configuration for chip H07-W0012 is not valid."));
    EXPECT_EQ(velksdk_chip_configure_from_string(handle, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'contents' is invalid."));

    // The Timepix2 fixture names another chip: every DAC is missing, then the matrix is.
    const std::string other = velk::testing::ReadFile(velk::testing::ChipConfigFixture("tpx2_complete.yaml"));
    EXPECT_EQ(velksdk_chip_configure_from_string(handle, 0, other.c_str()), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Configuration value for DAC THLFine is missing"));
}

TEST_F(ChipTest, DacValueOutsideItsRangeIsNotWritten) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::HalvexTpx3);
    std::string text = velk::testing::ReadFile(velk::testing::ChipConfigFixture("tpx3_complete.xml"));
    const std::string from = "<PreampOn>128</PreampOn>", to = "<PreampOn>99999</PreampOn>";
    // Stops the test if the fixture's text changes; otherwise replace would be called with npos
    // and throw.
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), to);
    ASSERT_EQ(velksdk_chip_set_dac(handle, 0, 1, 42), VELKSDK_SUCCESS);
    LogCapture log;
    // A value out of range costs only that one DAC: the call warns, goes on with the others and
    // reports success.
    ASSERT_EQ(velksdk_chip_configure_from_string(handle, 0, text.c_str()), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Configuration value 99999 for DAC PreampOn is outside its range"));
    uint16_t value = 0;
    ASSERT_EQ(velksdk_chip_get_dac(handle, 0, 1, &value), VELKSDK_SUCCESS);
    // Cut to 16 bits, 99999 would become 34463 (99999 - 65536), which the register must not hold.
    EXPECT_NE(value, 99999 & 0xFFFF);
    ASSERT_EQ(velksdk_chip_get_dac(handle, 0, 6, &value), VELKSDK_SUCCESS);  // THLFine, in range
    EXPECT_EQ(value, 352);
}

// A signature that is no plain file name does not lead the search to other files.
TEST_F(ChipTest, SignatureWithASlashSearchesNoOtherFile) {
    // Opened without the Powered helper, which would put the fixture signature in place and power
    // up with it.
    velksdk_dev_ctx* handle = OpenBoard(boards::BoardKind::HalvexTpx3);
    // Letter 0xEF + 64 wraps to '/': the signature "/07-W0012".
    board_->chip->SetChipId(1u << 20 | 0xEFu << 22 | 7 << 4 | 12 << 8);
    ASSERT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
    WorkingDirectory dir;
    // This is the file a careless join would reach: "./" plus "/07-W0012" plus ".xml" resolves to
    // it in the working directory.
    dir.Copy("tpx3_complete.xml", "07-W0012.xml");
    LogCapture log;
    // The odd signature is handled like a missing file: success with the defaults.
    ASSERT_EQ(velksdk_chip_configure(handle, 0), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "No configuration available for chip /07-W0012"));
}

TEST_F(ChipTest, ConfigurationFromMatrixCutsTheFailedPixelsToTheRoomGiven) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::HalvexTpx3);
    // These four pixels fail the digital test, which makes the list of failed indices predictable.
    board_->tpx3->CorruptPixels({5, 17, 300, 40000}, 0x01);
    // 49152 bytes for 65536 pixels, six bits for each.
    std::vector<uint8_t> matrix(49152, 0);
    velksdk_chip_matrix m{matrix.data(), matrix.size()};
    std::vector<uint32_t> indices(4, 0xFFFFFFFFu);
    // The vector has four places but only two are declared, so a write beyond the declared room
    // lands on a marker instead of outside the vector.
    velksdk_chip_pix_indices room{indices.data(), 2};
    size_t count = 0;
    LogCapture log;
    ASSERT_EQ(velksdk_chip_configure_from_matrix(handle, 0, &m, &room, &count), VELKSDK_SUCCESS);
    // The count is the number of pixels that failed, not of indices stored: 4, although only 2
    // were written. A caller must not use it as the length of its list without comparing it with
    // the capacity.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(indices[0], 5u);
    EXPECT_EQ(indices[1], 17u);
    EXPECT_EQ(indices[2], 0xFFFFFFFFu);  // past the room given: untouched
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Cannot fit all failed pixel indices"));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Chip H07-W0012 configured with provided data."));

    // A matrix of no accepted size fails after the digital test.
    m.data_len = 1000;
    room.capacity = indices.size();
    count = 0;
    EXPECT_EQ(velksdk_chip_configure_from_matrix(handle, 0, &m, &room, &count), VELKSDK_ERR_EFAULT);
    // The count is filled in even though the call fails.
    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to write chip per-pixel configuration - "));
    EXPECT_EQ(velksdk_chip_configure_from_matrix(handle, 0, nullptr, &room, &count), VELKSDK_ERR_EINVAL);
}

// What differs between the chip types in the DAC test. Ids start at 1, which leaves 0 free to mean
// that every DAC can be measured.
struct DacCase {
    boards::BoardKind kind;
    uint8_t dacs;
    int not_measurable;  // id, 0 for none
};

// Keeps the Powered helper of ChipTest and adds the parameter, so that one test body runs once per
// chip type.
class DacTest : public ChipTest, public ::testing::WithParamInterface<DacCase> {};

TEST_P(DacTest, ListSetReadAndMeasure) {
    const DacCase c = GetParam();
    {
        velksdk_dev_ctx* handle = Powered(c.kind);
        uint8_t count = 0;
        ASSERT_EQ(velksdk_chip_get_dac_count(handle, 0, &count), VELKSDK_SUCCESS);
        ASSERT_EQ(count, c.dacs);
        // Sized by the reported count, so the first listing has room for all DACs.
        std::vector<velksdk_chip_dac_info> infos(count);
        ASSERT_EQ(velksdk_chip_get_dac_info(handle, 0, infos.data(), &count), VELKSDK_SUCCESS);
        for (uint8_t i = 0; i < count; ++i) {
            // Ids run from 1 without gaps in list order, so the entry at index i has id i + 1.
            EXPECT_EQ(infos[i].id, i + 1);
            EXPECT_EQ(infos[i].sense, 0);
            EXPECT_EQ(infos[i].measurable, infos[i].id == c.not_measurable ? 0 : 1) << infos[i].name;
            EXPECT_LT(infos[i].min, infos[i].max);
        }
        LogCapture log;
        // Room for fewer DACs than there are: the call succeeds, count stays at the capacity, and
        // the warning names both numbers.
        count = 5;
        ASSERT_EQ(velksdk_chip_get_dac_info(handle, 0, infos.data(), &count), VELKSDK_SUCCESS);
        EXPECT_EQ(count, 5);
        EXPECT_TRUE(log.Has(velk::log::kWarning, "provided array of size 5, got " + std::to_string(c.dacs)));

        // Index 2 is the DAC with id 3, the one set below. Counting from its minimum keeps the
        // value valid for either chip type.
        const uint16_t value = static_cast<uint16_t>(infos[2].min + 3);
        ASSERT_EQ(velksdk_chip_set_dac(handle, 0, 3, value), VELKSDK_SUCCESS);
        uint16_t back = 0;
        ASSERT_EQ(velksdk_chip_get_dac(handle, 0, 3, &back), VELKSDK_SUCCESS);
        EXPECT_EQ(back, value);
        EXPECT_EQ(velksdk_chip_set_dac(handle, 0, 0, value), VELKSDK_ERR_EFAULT);
        EXPECT_EQ(velksdk_chip_get_dac(handle, 0, 3, nullptr), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_chip_get_dac(handle, 1, 3, &back), VELKSDK_ERR_EINVAL);

        float volts = -1;
        EXPECT_EQ(velksdk_chip_measure_dac(handle, 0, 1, &volts), VELKSDK_SUCCESS);
        // A measurement has to select the DAC in the chip first; the emulated chip tells which one
        // was chosen.
        EXPECT_EQ(board_->chip->SelectedDac(), 1);
        // One past the last id, 20 for Timepix2 and 19 for Timepix3, gives EINVAL; id 0 below
        // gives EFAULT.
        EXPECT_EQ(velksdk_chip_measure_dac(handle, 0, static_cast<uint8_t>(c.dacs + 1), &volts), VELKSDK_ERR_EINVAL);
        EXPECT_TRUE(log.Has(velk::log::kError, "is not a valid DAC identifier."));
        EXPECT_EQ(velksdk_chip_measure_dac(handle, 0, 0, &volts), VELKSDK_ERR_EFAULT);
        if (c.not_measurable != 0) {
            EXPECT_EQ(velksdk_chip_measure_dac(handle, 0, static_cast<uint8_t>(c.not_measurable), &volts),
                      VELKSDK_ERR_EFAULT);
        }
    }
}

// The names must differ within the suite. They are told apart by the DAC count alone, so a further
// case needs a change in the naming function too.
INSTANTIATE_TEST_SUITE_P(Chips, DacTest,
                         ::testing::Values(DacCase{boards::BoardKind::Vorn, 19, 19},
                                           DacCase{boards::BoardKind::HalvexTpx3, 18, 0}),
                         [](const auto& info) { return info.param.dacs == 19 ? "Timepix2" : "Timepix3"; });

TEST_F(ChipTest, ThresholdsInKevAndRaw) {
    velksdk_dev_ctx* handle = Powered(boards::BoardKind::HalvexTpx3);
    velksdk_chip_thld_info info{};
    uint8_t count = 1;
    ASSERT_EQ(velksdk_chip_get_thld_info(handle, &info, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 1);
    ASSERT_LT(info.kev_min, info.kev_max);
    ASSERT_LT(info.raw_min, info.raw_max);

    // The middle of the range is valid whatever limits the chip reports.
    const float kev = (info.kev_min + info.kev_max) / 2;
    ASSERT_EQ(velksdk_chip_set_thld(handle, 0, kev), VELKSDK_SUCCESS);
    float back = 0;
    ASSERT_EQ(velksdk_chip_get_thld(handle, 0, &back), VELKSDK_SUCCESS);
    // Closeness is enough in keV; the raw value further down must come back exactly.
    EXPECT_NEAR(back, kev, 1.0f);
    uint32_t raw = 0;
    ASSERT_EQ(velksdk_chip_get_raw_thld(handle, 0, &raw), VELKSDK_SUCCESS);

    LogCapture log;
    // A value above the maximum is refused, not clamped: the raw threshold read afterwards is the
    // one from before.
    EXPECT_EQ(velksdk_chip_set_thld(handle, 0, info.kev_max + 1), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to set threshold value: - "));
    uint32_t unchanged = 0;
    ASSERT_EQ(velksdk_chip_get_raw_thld(handle, 0, &unchanged), VELKSDK_SUCCESS);
    EXPECT_EQ(unchanged, raw);

    // A third of the way up stays inside the range, since the integer division rounds down. With
    // limits of 0 and 300 it would be 100.
    const uint32_t next = info.raw_min + (info.raw_max - info.raw_min) / 3;
    ASSERT_EQ(velksdk_chip_set_raw_thld(handle, 0, next), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_chip_get_raw_thld(handle, 0, &raw), VELKSDK_SUCCESS);
    EXPECT_EQ(raw, next);
    EXPECT_EQ(velksdk_chip_set_raw_thld(handle, 0, info.raw_max + 1), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to set threshold raw value: - "));

    EXPECT_EQ(velksdk_chip_get_thld(handle, 1, &back), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Value '1' is not a valid chip ID."));
    EXPECT_EQ(velksdk_chip_get_raw_thld(handle, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'raw_value' is invalid."));
    count = 0;
    ASSERT_EQ(velksdk_chip_get_thld_info(handle, &info, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0);
    // The array pointer is checked even when the capacity is 0.
    EXPECT_EQ(velksdk_chip_get_thld_info(handle, nullptr, &count), VELKSDK_ERR_EINVAL);
}

TEST_F(ChipTest, WithoutDevice) {
    // The context is created but never opened, so there is no device behind it.
    velksdk_dev_ctx* handle = NewContext();
    uint8_t count = 1;
    float kev = 0;
    velksdk_chip_info info{};
    EXPECT_EQ(velksdk_chip_get_count(handle, &count), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_chip_get_info(handle, &info, &count), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_chip_set_mode(handle, VELKSDK_EVCOUNT_8_BIT), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_chip_configure(handle, 0), VELKSDK_ERR_ENODEV);
    // The missing device is reported before the null text; with a device the same null gives
    // EINVAL.
    EXPECT_EQ(velksdk_chip_configure_from_string(handle, 0, nullptr), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_chip_get_thld(handle, 0, &kev), VELKSDK_ERR_ENODEV);
    // Here the order is the other way round: the null pointer is reported although there is no
    // device either.
    EXPECT_EQ(velksdk_chip_get_dac_count(handle, 0, nullptr), VELKSDK_ERR_EINVAL);
}

}  // namespace
}  // namespace capitest
