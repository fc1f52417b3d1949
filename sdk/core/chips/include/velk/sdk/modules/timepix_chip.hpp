/*
 * Defines the chip interface that callers use and the two chips behind it. The shared base keeps
 * the identity text, the operation mode, the last configuration and the user mask, and answers the
 * queries that need no chip-specific access. Each chip adds its own matrix, polarity and mode
 * handling and owns its DAC module together with a threshold controller that works through those
 * DACs. The references and pointers handed out belong to the chip and end with it.
 */
#pragma once

// A Timepix chip of an opened device: chip information and identity, operation mode and polarity,
// the pixel configuration matrix (write, read-back, user mask, digital test), and the chip's DAC
// module and threshold controller.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velk/configuration/config_data.hpp"
#include "velk/sdk/device_module.hpp"
#include "velk/sdk/modules/threshold.hpp"
#include "velk/sdk/modules/timepix_dacs.hpp"
#include "velk/sdk/op_mode.hpp"

namespace velk::sdk {

class ITimepixChip : public DeviceModule {
public:
    using OpMode = TimepixOpMode;
    // Values start at 1, so a zeroed field is not a valid polarity.
    enum class Polarity : std::uint8_t { HolesCollect = 1, ElectronsCollect = 2 };

    struct ChipInfo {
        std::uint64_t npixels = 0;
        std::uint32_t rows = 0;
        std::uint32_t columns = 0;
        std::uint16_t thickness = 0;
        std::int16_t rec_bias = 0;
        std::uint8_t material = 0;
        std::uint8_t chip_type = 0;
        std::uint8_t config_bit_depth = 0;
        std::vector<OpMode> modes;
        std::vector<Polarity> polarities;
    };

    using DeviceModule::DeviceModule;

    virtual std::error_code GetPolarity(Polarity& polarity) = 0;
    // Callers must check the optional before use, as it may hold no record.
    virtual std::optional<ChipInfo> Info() = 0;
    virtual std::error_code Reset() = 0;
    virtual std::vector<std::uint8_t> DefaultConfigMatrix() = 0;
    virtual std::error_code WriteConfigMatrix(std::span<const std::uint8_t> matrix) = 0;
    virtual std::error_code ReadConfigMatrix(std::vector<std::uint8_t>& matrix) = 0;
    virtual std::error_code SetUserPixelMask(std::span<const std::uint8_t> mask) = 0;
    virtual std::error_code GetUserPixelMask(std::vector<std::uint8_t>& mask) = 0;
    virtual std::error_code DigitalTest(std::vector<std::uint32_t>* bad_pixels) = 0;
    // The controllers' constructors keep their built-in calibration when config is empty.
    virtual std::error_code CreateThreshold(std::optional<velk::configuration::ConfigData> config) = 0;
    virtual std::error_code SetPolarity(Polarity polarity) = 0;
    // The chip signature; valid until the next call or the chip's destruction.
    virtual std::string_view Id() = 0;
    virtual ITimepixDacs& Dacs() = 0;
    virtual std::error_code SetOpMode(OpMode mode) = 0;
    virtual OpMode GetOpMode() const = 0;
    virtual bool IsOpModeSet() const = 0;
    // The chip keeps ownership. Fetch the pointer again after CreateThreshold, because a
    // controller held by unique_ptr may have been replaced, and check it for null.
    virtual IThresholdControl* Threshold() = 0;
};

namespace chip_detail {
// The identity text of the efuse value v (cache rules are the chip's).
std::string DecodeChipId(std::uint32_t v);
}  // namespace chip_detail

// What both chips share: identity cache, chip information and user mask storage.
class TimepixChipBase : public ITimepixChip {
public:
    std::string_view Id() override;
    std::optional<ChipInfo> Info() override;
    std::error_code GetUserPixelMask(std::vector<std::uint8_t>& mask) override;
    OpMode GetOpMode() const override { return opmode_; }
    // Derived from opmode_ itself, so it cannot disagree with GetOpMode; Unknown stands for a mode
    // that was not set.
    bool IsOpModeSet() const override { return opmode_ != OpMode::Unknown; }

protected:
    // The bit depth, modes and polarities are what tells the two chips apart for the base; a
    // derived chip passes them in once.
    TimepixChipBase(const ItemSets& items, std::uint8_t bit_depth, std::vector<OpMode> modes,
                    std::vector<Polarity> polarities);

    // Stores the mask and builds the merged matrix from the last configuration.
    std::error_code PrepareMask(std::span<const std::uint8_t> mask, std::uint8_t bit,
                                std::vector<std::uint8_t>& merged);

    // The same text that an efuse value of 0 decodes to, so an identity not yet read and an empty
    // one look alike.
    std::string id_ = "<UNKNOWN>";
    // The base for merging a user mask; it is empty until a configuration has been stored.
    std::vector<std::uint8_t> last_config_;
    // One byte for each of the 256 x 256 pixels. The parentheses matter: in braces the two numbers
    // would be taken as a list of elements, not as a size and a fill value.
    std::vector<std::uint8_t> user_mask_ = std::vector<std::uint8_t>(65536, 0);
    OpMode opmode_ = OpMode::Unknown;

private:
    std::uint8_t bit_depth_;
    std::vector<OpMode> modes_;
    std::vector<Polarity> polarities_;
};

class Timepix2 final : public TimepixChipBase {
public:
    enum class PrcBypassState : std::uint8_t { Enable = 1, Disable = 2 };
    // Equal to the size of user_mask_ in the base; the two must change together.
    static constexpr std::size_t TPX2_CHIP_NPIXELS = 65536;

    Timepix2(Commands& commands, States& states, Monitors& monitors);

    const char* Name() const override { return "Timepix2 chip"; }
    std::error_code GetPolarity(Polarity& polarity) override;
    std::error_code Reset() override;
    std::vector<std::uint8_t> DefaultConfigMatrix() override;
    std::error_code WriteConfigMatrix(std::span<const std::uint8_t> matrix) override;
    std::error_code ReadConfigMatrix(std::vector<std::uint8_t>& matrix) override;
    std::error_code SetUserPixelMask(std::span<const std::uint8_t> mask) override;
    std::error_code DigitalTest(std::vector<std::uint32_t>* bad_pixels) override;
    std::error_code CreateThreshold(std::optional<velk::configuration::ConfigData> config) override;
    std::error_code SetPolarity(Polarity polarity) override;
    ITimepixDacs& Dacs() override { return dacs_; }
    std::error_code SetOpMode(OpMode mode) override;
    // Points to a member, so on this chip the result is not null and stays the same for the chip's
    // lifetime.
    IThresholdControl* Threshold() override { return &threshold_; }

    std::error_code ControlPrcBypass(PrcBypassState state);

private:
    // Must stay above threshold_: the controller keeps a pointer to these DACs. Members are built
    // in this order and destroyed in reverse, so the DACs exist for as long as the controller
    // does.
    Tpx2Dacs dacs_;
    Tpx2ThresholdCtlr threshold_;
};

class Timepix3 final : public TimepixChipBase {
public:
    Timepix3(Commands& commands, States& states, Monitors& monitors);

    const char* Name() const override { return "Timepix3 chip"; }
    std::error_code GetPolarity(Polarity& polarity) override;
    std::error_code Reset() override;
    std::vector<std::uint8_t> DefaultConfigMatrix() override;
    std::error_code WriteConfigMatrix(std::span<const std::uint8_t> matrix) override;
    std::error_code ReadConfigMatrix(std::vector<std::uint8_t>& matrix) override;
    std::error_code SetUserPixelMask(std::span<const std::uint8_t> mask) override;
    std::error_code DigitalTest(std::vector<std::uint32_t>* bad_pixels) override;
    std::error_code CreateThreshold(std::optional<velk::configuration::ConfigData> config) override;
    std::error_code SetPolarity(Polarity polarity) override;
    ITimepixDacs& Dacs() override { return dacs_; }
    std::error_code SetOpMode(OpMode mode) override;
    // Null while no controller exists.
    IThresholdControl* Threshold() override { return threshold_.get(); }

private:
    Tpx3Dacs dacs_;
    // Declared after dacs_ for the same reason as in Timepix2: the controller goes first on
    // destruction.
    std::unique_ptr<Tpx3ThresholdCtlr> threshold_;
};

}  // namespace velk::sdk
