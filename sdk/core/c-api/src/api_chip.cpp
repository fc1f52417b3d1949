// The Timepix chips of the opened device: information, settings, mode, polarity, user pixel mask,
// configuration and DACs.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "api_utils.hpp"
#include "velk/configuration/config_data.hpp"
#include "velk/named_type.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/sdk/modules/timepix_dacs.hpp"
#include "velksdk/chip.h"
#include "velksdk/internal/devices.h"

namespace velk::sdk {

namespace {

using acquisition::IAcquisition;
using acquisition::PixelDepth;
using configuration::ConfigData;

// An empty tag that makes ChipIdx a type of its own. Functions such as SetDac take a chip number
// and a DAC number, both bytes, and the separate type keeps the two from being swapped unnoticed.
struct ChipIdxPhantom {};
using ChipIdx = velk::NamedType<std::uint8_t, ChipIdxPhantom>;

constexpr const char* kBadChipId = "Value '%d' is not a valid Timepix chip ID.";

// Acquisition pixel depth and pipeline bit depth of the modes 1 to 13.
constexpr std::array<std::uint8_t, 13> kModePixelDepth = {0, 1, 2, 0, 1, 2, 3, 3, 3, 3, 3, 3, 3};
// Both tables are indexed by mode minus 1 and must stay the same length. Mode 3 reads index 2 and
// gives pixel depth 2 with pipeline depth 3; mode 7 reads index 6 and gives 3 with 0. The numbers
// are cast straight to enumerators, so they depend on the numbering of those enumerations.
constexpr std::array<std::uint8_t, 13> kModePipelineDepth = {1, 2, 3, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0};

// The range test protects the table index. Modes outside 1 to 13 yield UnknownDepth, which
// ConfigurePipelines later refuses.
PixelDepth PixelDepthOf(int mode) {
    if (mode < 1 || mode > 13) return PixelDepth::UnknownDepth;
    return static_cast<PixelDepth>(kModePixelDepth[static_cast<std::size_t>(mode - 1)]);
}

// A number outside 1 to 13 becomes the zero value instead of an error. In a chip record that looks
// the same as an unused mode slot.
velksdk_chip_mode ModeOf(int mode) {
    return mode >= 1 && mode <= 13 ? static_cast<velksdk_chip_mode>(mode) : velksdk_chip_mode{};
}

// Throws instead of returning a code. GetChipInfo and GetChipSettings do not catch it, so one
// unknown polarity ends the whole call, and entries for earlier chips are already in the caller's
// array by then.
velksdk_chip_polarity PolarityOf(ITimepixChip::Polarity polarity) {
    const int value = static_cast<int>(polarity);
    if (value != 1 && value != 2) throw std::out_of_range("chip polarity " + std::to_string(value) + " is unknown");
    return static_cast<velksdk_chip_polarity>(value);
}

// Logs the bad number itself, so callers just return EINVAL on null.
ITimepixChip* ChipById(const SdkDevice& device, ChipIdx id) {
    ITimepixChip* chip = ModuleById<ITimepixChip>(device, id.get());
    if (chip == nullptr) VELK_LOG_ERROR(kBadChipId, static_cast<int>(id.get()));
    return chip;
}

// The text is a format string and needs exactly two %s, the category first and the message second.
// A message with further values, such as a DAC name, has to call VELK_LOG_ERROR directly.
void LogError(const char* text, const std::error_code& ec) { VELK_LOG_ERROR(text, Category(ec), ec.message().c_str()); }

// Tests the pointer before the device, so a null count gives EINVAL even with no device open. The
// number is limited to 255 before it is narrowed to a byte, since 256 would otherwise turn into 0.
velksdk_err_code GetChipCount(const Context* context, std::uint8_t* count) {
    if (count == nullptr) {
        VELK_LOG_ERROR("Count pointer is not valid.");
        return VELKSDK_ERR_EINVAL;
    }
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    *count = static_cast<std::uint8_t>(std::min<std::size_t>(device->ModulesOfType<ITimepixChip>().size(), UINT8_MAX));
    return VELKSDK_SUCCESS;
}

// The smaller of the two numbers, with a warning when chips are left out: room for 2 and 4 chips
// gives 2, room for 4 and 2 chips gives 2 silently. A short array is therefore not an error.
std::size_t FitChips(std::uint8_t capacity, std::size_t chips, const char* what) {
    if (chips <= capacity) return chips;
    VELK_LOG_WARN("Cannot fit all chip %s structs into the array: provided array of size %hhu, got %zu elements", what,
                  capacity, chips);
    return capacity;
}

velksdk_err_code GetChipInfo(const Context* context, velksdk_chip_info* infos, std::uint8_t* count) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(infos, "infos") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const std::vector<ITimepixChip*> chips = device->ModulesOfType<ITimepixChip>();
    const std::size_t n = FitChips(*count, chips.size(), "information");
    // These modes come from the context, not from a chip, so they are read once and appended to
    // the list of each chip.
    const std::vector<TimepixOpMode> processing = context->GetProcessingModes();
    for (std::size_t i = 0; i < n; ++i) {
        ITimepixChip* chip = chips[i];
        // A null module and a chip that cannot give its information both end up as an empty
        // optional and share one error path.
        const std::optional<ITimepixChip::ChipInfo> info = chip != nullptr ? chip->Info() : std::nullopt;
        if (!info) {
            VELK_LOG_ERROR("Unable to read chip information for chip '%zu'.", i);
            return VELKSDK_ERR_EFAULT;
        }
        // The record starts zeroed, so unused mode and polarity slots read as 0, and it is copied
        // out only when complete. A failure at chip 1 leaves entry 0 filled and entry 1 untouched.
        velksdk_chip_info record{};
        CopyCut(record.name, chip->Id());
        std::size_t m = 0;
        // The chip's own modes go first and the context's modes follow, both advancing the same
        // index m. When the array is full the rest are dropped silently, so the context's modes
        // are the first to go.
        for (const TimepixOpMode mode : info->modes)
            if (m < std::size(record.modes)) record.modes[m++] = ModeOf(static_cast<int>(mode));
        for (const TimepixOpMode mode : processing)
            if (m < std::size(record.modes)) record.modes[m++] = ModeOf(static_cast<int>(mode));
        // At most two polarities are copied, however many the chip lists.
        for (std::size_t p = 0; p < info->polarities.size() && p < 2; ++p)
            record.polarities[p] = PolarityOf(info->polarities[p]);
        record.rows = info->rows;
        record.columns = info->columns;
        infos[i] = record;
    }
    return VELKSDK_SUCCESS;
}

// Works like GetChipInfo but reads the current state: the polarity through a call that can fail,
// the mode as a plain return value. A null module gives EINVAL here, where GetChipInfo answers
// EFAULT.
velksdk_err_code GetChipSettings(const Context* context, velksdk_chip_settings* settings, std::uint8_t* count) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(settings, "settings") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const std::vector<ITimepixChip*> chips = device->ModulesOfType<ITimepixChip>();
    const std::size_t n = FitChips(*count, chips.size(), "settings");
    for (std::size_t i = 0; i < n; ++i) {
        ITimepixChip* chip = chips[i];
        if (chip == nullptr) {
            VELK_LOG_ERROR("Value '%zu' is not a valid Timepix chip ID.", i);
            return VELKSDK_ERR_EINVAL;
        }
        // GetPolarity returns an error code that converts to true on failure. The code itself is
        // not logged, only the chip's name.
        ITimepixChip::Polarity polarity{};
        if (chip->GetPolarity(polarity)) {
            VELK_LOG_ERROR("Unable to obtain polarity of chip '%s'.", std::string(chip->Id()).c_str());
            return VELKSDK_ERR_EFAULT;
        }
        settings[i] = velksdk_chip_settings{PolarityOf(polarity), ModeOf(static_cast<int>(chip->GetOpMode()))};
    }
    return VELKSDK_SUCCESS;
}

// The pipeline steps of a mode selection.
std::error_code ConfigurePipelines(const SdkDevice& device, PixelDepth depth, std::uint8_t bits) {
    // Refused before any module is looked up, so an unknown mode changes nothing on the device.
    if (depth == PixelDepth::UnknownDepth) {
        VELK_LOG_ERROR("BUG: Acquisition pixel depth '%d' is unhandled.", static_cast<int>(depth));
        return std::make_error_code(std::errc::invalid_argument);
    }
    IBackend* backend = device.FirstModule<IBackend>();
    IFrontend* frontend = device.FirstModule<IFrontend>();
    // One of the two modules is enough; the missing one is skipped below.
    if (backend == nullptr && frontend == nullptr) {
        VELK_LOG_ERROR("Device has neither a backend nor a frontend module.");
        return std::make_error_code(std::errc::operation_not_supported);
    }
    // The back-end is set before the front-end, and nothing is rolled back: if the front-end
    // fails, the back-end keeps its new depth.
    if (backend != nullptr) {
        // A board without a pipeline has nothing to set, which counts as success.
        if (IBackendPipeline* pipeline = backend->Pipeline()) {
            if (const std::error_code ec = pipeline->SetBitDepth(static_cast<BackendPipelineBitDepth>(bits))) {
                LogError("Failed to set the backend pipeline bit depth - %s: %s", ec);
                return ec;
            }
        } else {
            VELK_LOG_DEBUG("Backend %s doesn't have pipeline, skipping.", backend->BoardName().c_str());
        }
    }
    if (frontend != nullptr) {
        // The same number is cast to a different enumeration than for the back-end, so the two
        // enumerations have to agree on the values in the pipeline table.
        if (IFrontendPipeline* pipeline = frontend->Pipeline()) {
            if (const std::error_code ec = pipeline->SetBitDepth(static_cast<FrontendPipelineBitDepth>(bits))) {
                LogError("Failed to set the frontend pipeline bit depth - %s: %s", ec);
                return ec;
            }
        } else {
            VELK_LOG_DEBUG("Frontend %s doesn't have pipeline, skipping.", frontend->BoardName().c_str());
        }
    }
    return {};
}

// Sets a mode in three steps: pipelines, then the chip, then the acquisition modules. Mode 5, for
// example, sets pipeline depth 2, hands 5 to the chip and gives the acquisition modules pixel
// depth 1. Mode 14 has no known depth, fails in the first step and returns EFAULT before the chip
// is touched. A later failure leaves the earlier steps in force.
velksdk_err_code ChipModeSelect(const Context* context, velksdk_chip_mode mode) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    // There is no chip number in this call: the mode goes to the first chip module only.
    ITimepixChip* chip = device->FirstModule<ITimepixChip>();
    if (chip == nullptr) {
        VELK_LOG_ERROR("Failed to set chip mode, chip module is missing.");
        return VELKSDK_ERR_EINVAL;
    }
    // Nothing is changed while an acquisition runs: a refusal half-way would leave the device
    // half configured.
    if (AcquisitionRunning(*device, "set the chip mode")) return VELKSDK_ERR_EBUSY;
    const std::vector<IAcquisition*> acquisitions = device->ModulesOfType<IAcquisition>();
    const int value = static_cast<int>(mode);
    const PixelDepth depth = PixelDepthOf(value);
    // A known depth proves that the value lies in 1 to 13, so the index is in range. The test must
    // stay, because value 0 would give index -1, a huge number after the cast.
    const std::uint8_t bits =
        depth == PixelDepth::UnknownDepth ? 0 : kModePipelineDepth[static_cast<std::size_t>(value - 1)];
    if (const std::error_code ec = ConfigurePipelines(*device, depth, bits)) {
        LogError("Failed to configure the device - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    if (const std::error_code ec = chip->SetOpMode(static_cast<TimepixOpMode>(value))) {
        LogError("Failed to configure chip operational mode - %s: %s.", ec);
        return VELKSDK_ERR_EINVAL;
    }
    // Each acquisition module gets the depth, so whichever one is picked later matches the chip.
    // The first failure stops the loop, and modules before it keep the new depth.
    for (IAcquisition* acquisition : acquisitions) {
        if (acquisition == nullptr) continue;
        if (const std::error_code ec = acquisition->SetPixelDepth(depth)) {
            LogError("Failed to configure acquisition bit depth - %s: %s.", ec);
            return VELKSDK_ERR_EINVAL;
        }
    }
    return VELKSDK_SUCCESS;
}

// Polarity is set for one chip by number, unlike the mode. The C enumeration can carry any
// integer, so it is checked against 1 and 2 before the cast, the same values PolarityOf accepts on
// the way back.
velksdk_err_code SetChipPolarity(const Context* context, ChipIdx id, velksdk_chip_polarity polarity) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    const int value = static_cast<int>(polarity);
    if (value != 1 && value != 2) {
        VELK_LOG_ERROR("Value '%d' is not a valid Timepix polarity.", value);
        return VELKSDK_ERR_EINVAL;
    }
    if (const std::error_code ec = chip->SetPolarity(static_cast<ITimepixChip::Polarity>(value))) {
        LogError("Failed to configure chip polarity - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// The caller provides the buffer and its length in mask. The mask is first read whole into a local
// vector, so a failed read leaves the buffer as it was.
velksdk_err_code GetPixelMask(const Context* context, ChipIdx id, velksdk_chip_pixel_mask* mask) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(mask, "mask") || IsNullParameter(mask->data, "mask->data")) return VELKSDK_ERR_EINVAL;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    std::vector<std::uint8_t> stored;
    if (const std::error_code ec = chip->GetUserPixelMask(stored)) {
        LogError("Failed to obtain user pixel mask - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    // Copies only what both sides can hold. A buffer of 100 bytes gets the first 100 bytes of a
    // longer mask without a warning; in a larger buffer the bytes past the mask keep their old
    // content.
    std::memcpy(mask->data, stored.data(), std::min(mask->data_len, stored.size()));
    return VELKSDK_SUCCESS;
}

velksdk_err_code SetPixelMask(const Context* context, ChipIdx id, const velksdk_chip_pixel_mask* mask) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(mask, "mask") || IsNullParameter(mask->data, "mask->data")) return VELKSDK_ERR_EINVAL;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    // The span only views the caller's memory and copies nothing. Its length is not checked here,
    // so a mask of the wrong size is for SetUserPixelMask to judge.
    if (const std::error_code ec = chip->SetUserPixelMask(std::span<const std::uint8_t>(mask->data, mask->data_len))) {
        LogError("Failed to configure user pixel mask - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// ------------------------------------------------------------------------------------------------
// Configuration

// Prepares the device for writing a pixel matrix: the Vorn back-end's pipeline takes 4 bits.
std::error_code ConfigDeviceForMatrixData(const SdkDevice& device, ITimepixChip& chip) {
    IBackend* backend = device.FirstModule<IBackend>();
    // A missing back-end is an error, while a back-end without a pipeline needs no preparation and
    // counts as success.
    if (backend == nullptr) {
        VELK_LOG_ERROR("Device doesn't have backend");
        return std::make_error_code(std::errc::operation_not_supported);
    }
    IBackendPipeline* pipeline = backend->Pipeline();
    if (pipeline == nullptr) {
        VELK_LOG_DEBUG("No pipeline configuration is necessary.");
        return {};
    }
    const std::optional<ITimepixChip::ChipInfo> info = chip.Info();
    if (!info) {
        VELK_LOG_ERROR("Unable to determine required chip configuration bit depth.");
        return std::make_error_code(std::errc::operation_not_supported);
    }
    // Only depth 0 changes the pipeline. The other depths are logged and return no error, so the
    // caller goes on to write the matrix with the pipeline as it stands.
    switch (info->config_bit_depth) {
        case 0: return pipeline->SetBitDepth(BackendPipelineBitDepth::Bits4);
        case 1:
            VELK_LOG_ERROR("BUG: Backend '%s' should not require pipeline configuration.",
                           backend->BoardName().c_str());
            return {};
        default:
            VELK_LOG_ERROR("BUG: Chip configuration bit depth '%d' is unhandled.",
                           static_cast<int>(info->config_bit_depth));
            return {};
    }
}

// Looks up each DAC of the chip by name under the chip's signature. A missing, out-of-range or
// refused value skips that DAC alone and is only logged, so the function returns nothing and the
// configuration continues with the remaining DACs. Names in the configuration that the chip does
// not know are never visited.
void WriteConfiguredDacs(ITimepixChip& chip, const std::string& signature, const ConfigData& config) {
    ITimepixDacs& dacs = chip.Dacs();
    for (const ITimepixDacs::DacInfo& dac : dacs.Info()) {
        const configuration::ConfigValue& value = config.GetChipValue(signature, dac.name);
        // Only a 32-bit integer is accepted. A value stored as another type gives null here and is
        // reported as missing.
        const auto* integer = std::get_if<std::int32_t>(&value);
        if (integer == nullptr) {
            VELK_LOG_WARN("Configuration value for DAC %s is missing, it will not be configured.", dac.name);
            continue;
        }
        // Both limits are allowed values. A value outside is skipped, not clamped: with limits 0
        // to 511, a value of 600 leaves the DAC as it was.
        if (*integer < dac.limits.Min() || *integer > dac.limits.Max()) {
            VELK_LOG_WARN("Configuration value %d for DAC %s is outside its range [%d, %d], it will not be configured.",
                          *integer, dac.name, dac.limits.Min(), dac.limits.Max());
            continue;
        }
        if (const std::error_code ec = dacs.WriteDac(dac.id, *integer)) {
            VELK_LOG_ERROR("Failed to configure DAC %s - %s: %s", dac.name, Category(ec), ec.message().c_str());
            continue;
        }
        VELK_LOG_DEBUG("DAC '%s' of chip %s set to %d.", dac.name, signature.c_str(), *integer);
    }
}

// The common end of ConfigureChip and ConfigureChipFromString, which have both refused a running
// acquisition and reset the chip by now. The order is pipeline, digital test, DACs, matrix,
// threshold. A failure returns at once without undoing the steps before it.
velksdk_err_code ApplyChipConfig(const Context* context, ChipIdx id, std::optional<ConfigData> config) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    // Has to precede the digital test and the matrix write, as both send pixel data to the chip.
    if (const std::error_code ec = ConfigDeviceForMatrixData(*device, *chip)) {
        LogError("Failed to configure the device - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    // Null because this path has nowhere to report failed pixels; ConfigureChipFromMatrix passes a
    // list instead.
    if (const std::error_code ec = chip->DigitalTest(nullptr)) {
        LogError("Failed to write chip default configuration - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    const std::string signature(chip->Id());
    // Having no configuration is not a failure: the chip keeps what the digital test wrote, no DAC
    // is set, and the threshold is created without calibration data.
    if (!config) {
        VELK_LOG_WARN("No configuration available for chip %s, defaults will be used.", signature.c_str());
        if (const std::error_code ec = chip->CreateThreshold(std::nullopt)) {
            LogError("Failed to create threshold instance - %s: %s", ec);
            return VELKSDK_ERR_EFAULT;
        }
        return VELKSDK_SUCCESS;
    }
    WriteConfiguredDacs(*chip, signature, *config);
    // Anything but a byte array throws std::bad_variant_access (the call frame gives -14).
    const auto& matrix = std::get<std::vector<std::byte>>(config->GetChipValue(signature, "matrix"));
    // The span and the matrix reference point into the storage of config, so config may be moved
    // away only after WriteConfigMatrix has returned.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(matrix.data()), matrix.size());
    if (const std::error_code ec = chip->WriteConfigMatrix(bytes)) {
        LogError("Failed to write chip per-pixel configuration - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    VELK_LOG_INFO("Chip %s configured with configuration data.", signature.c_str());
    // The threshold functions would go on with a controller of another calibration.
    if (const std::error_code ec = chip->CreateThreshold(std::move(config))) {
        LogError("Failed to create threshold instance - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// The signature as a file name: characters other than letters, digits, '_', '-', '<' and '>'
// become '_'.
std::string FileStem(std::string_view signature) {
    // Works byte by byte and keeps the length: "A1/B 2" becomes "A1_B_2". Two signatures that
    // differ only in replaced characters therefore share one file. The ranges are spelled out so
    // that the result does not depend on the locale.
    std::string stem(signature);
    for (char& c : stem) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '<' || c == '>';
        if (!plain) c = '_';
    }
    return stem;
}

// Logs the failure itself, so callers test the returned code and answer EFAULT without a second
// message.
std::error_code ResetChip(ITimepixChip& chip) {
    const std::error_code ec = chip.Reset();
    if (ec) LogError("Failed to reset the chip - %s: %s", ec);
    return ec;
}

// Configures the chip from a file named after its signature. The chip is reset before the files
// are looked for, so a call that finds none still leaves a freshly reset chip with defaults and
// returns success.
velksdk_err_code ConfigureChip(const Context* context, ChipIdx id) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    // Must come before the reset, which would otherwise hit a chip in the middle of an
    // acquisition.
    if (AcquisitionRunning(*device, "configure the chip")) return VELKSDK_ERR_EBUSY;
    if (ResetChip(*chip)) return VELKSDK_ERR_EFAULT;
    const std::string stem = FileStem(chip->Id());
    std::optional<ConfigData> config;
    // The first valid file wins, in this order. A file that exists but does not parse is passed
    // over, so a broken .yaml falls back to .yml and then .xml; if none is valid, config stays
    // empty and the defaults apply.
    for (const char* extension : {".yaml", ".yml", ".xml"}) {
        // Relative to the working directory of the process, not to the library's own location.
        const std::filesystem::path path = "./" + stem + extension;
        // With an error code argument is_regular_file does not throw; a path that cannot be
        // examined counts as absent.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        ConfigData candidate(path);
        if (candidate.IsValid()) {
            config.emplace(std::move(candidate));
            break;
        }
    }
    return ApplyChipConfig(context, id, std::move(config));
}

// Takes the configuration as text. Unlike ConfigureChip there is no fallback to defaults: invalid
// text gives EINVAL, and by then the chip has already been reset.
velksdk_err_code ConfigureChipFromString(const Context* context, ChipIdx id, const char* contents) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(contents, "contents")) return VELKSDK_ERR_EINVAL;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    if (AcquisitionRunning(*device, "configure the chip")) return VELKSDK_ERR_EBUSY;
    if (ResetChip(*chip)) return VELKSDK_ERR_EFAULT;
    // Passed as a std::string to mark it as the configuration text itself, whereas ConfigureChip
    // passes a file path.
    ConfigData config{std::string(contents)};
    if (!config.IsValid()) {
        VELK_LOG_ERROR("Provided configuration for chip %s is not valid.", std::string(chip->Id()).c_str());
        return VELKSDK_ERR_EINVAL;
    }
    // Any failure of the common part is reported as EFAULT, even where ApplyChipConfig returned
    // EINVAL, so past the reset EINVAL means only that the text was invalid.
    return ApplyChipConfig(context, id, std::move(config)) == VELKSDK_SUCCESS ? VELKSDK_SUCCESS : VELKSDK_ERR_EFAULT;
}

// Writes a raw pixel matrix from the caller and reports the pixels that failed the digital test.
// There is no ConfigData on this path, so no DAC is set.
velksdk_err_code ConfigureChipFromMatrix(const Context* context, ChipIdx id, velksdk_chip_matrix* matrix,
                                         velksdk_chip_pix_indices* indices, std::size_t* count) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    // All arguments are checked before the reset, so a bad one leaves the chip as it was.
    if (IsNullParameter(matrix, "matrix") || IsNullParameter(indices, "indices") || IsNullParameter(count, "count"))
        return VELKSDK_ERR_EINVAL;
    // A null list is accepted when its capacity is 0, which lets a caller ask for the number of
    // failed pixels alone. The matrix below follows the same rule for a null pointer with length
    // 0.
    if (indices->capacity > 0 && IsNullParameter(indices->indices, "indices->indices")) return VELKSDK_ERR_EINVAL;
    if (matrix->data_len > 0 && IsNullParameter(matrix->data, "matrix->data")) return VELKSDK_ERR_EINVAL;
    if (AcquisitionRunning(*device, "configure the chip")) return VELKSDK_ERR_EBUSY;
    if (ResetChip(*chip)) return VELKSDK_ERR_EFAULT;
    // As in ApplyChipConfig, the pipeline must be ready before the digital test sends data.
    if (const std::error_code ec = ConfigDeviceForMatrixData(*device, *chip)) {
        LogError("Failed to configure the device - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    std::vector<std::uint32_t> bad;
    // The test fills bad with the indices of the failed pixels. Such pixels are not an error: the
    // call goes on to write the matrix and can still succeed.
    if (const std::error_code ec = chip->DigitalTest(&bad)) {
        LogError("Failed to write chip default configuration - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    // The whole count, the list cut to the room given.
    *count = bad.size();
    // With 10 failed pixels and room for 4, count becomes 10, the first 4 indices are copied and a
    // warning is logged. A caller sees the cut by comparing count with its capacity.
    const std::size_t copied = std::min(bad.size(), indices->capacity);
    // Skipped for zero entries because both pointers may then be null, which memcpy does not
    // allow. The capacity counts 32-bit indices, hence the multiplication to get bytes.
    if (copied > 0) std::memcpy(indices->indices, bad.data(), copied * sizeof(std::uint32_t));
    if (copied < bad.size())
        VELK_LOG_WARN("Cannot fit all failed pixel indices into the array: provided room for %zu, got %zu indices",
                      indices->capacity, bad.size());
    // The failed pixels have been handed over by now, so count and the list are valid even if this
    // write fails.
    if (const std::error_code ec =
            chip->WriteConfigMatrix(std::span<const std::uint8_t>(matrix->data, matrix->data_len))) {
        LogError("Failed to write chip per-pixel configuration - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    VELK_LOG_INFO("Chip %s configured with provided data.", std::string(chip->Id()).c_str());
    return VELKSDK_SUCCESS;
}

// ------------------------------------------------------------------------------------------------
// DACs

velksdk_err_code GetDacCount(const Context* context, ChipIdx id, std::uint8_t* count) {
    // The pointer is tested first, as in GetChipCount, and the number is limited to 255 in the
    // same way.
    if (IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    *count = static_cast<std::uint8_t>(std::min<std::size_t>(chip->Dacs().Info().size(), UINT8_MAX));
    return VELKSDK_SUCCESS;
}

// On entry count is the room in infos, on success it is the number of entries written. With room
// for 10 and 18 DACs, 10 entries are filled, count stays 10 and a warning is logged.
velksdk_err_code GetDacInfo(const Context* context, ChipIdx id, velksdk_chip_dac_info* infos, std::uint8_t* count) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(infos, "infos") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    const std::vector<ITimepixDacs::DacInfo> dacs = chip->Dacs().Info();
    // Cannot exceed 255 once it has been cut to the caller's byte, so the narrowing at the end
    // loses nothing.
    std::size_t n = dacs.size();
    if (n > *count) {
        VELK_LOG_WARN(
            "Cannot fit all DAC information structs into the array: provided array of size %hhu, got %zu "
            "elements",
            *count, dacs.size());
        n = *count;
    }
    for (std::size_t i = 0; i < n; ++i) {
        velksdk_chip_dac_info& record = infos[i];
        // The ID comes from the DAC's description and need not equal its position in the list.
        // SetDac and GetDac pass their number on as the ID, so callers should use this field and
        // not the array index.
        record.id = dacs[i].id;
        CopyCut(record.name, dacs[i].name);
        record.min = dacs[i].limits.Min();
        record.max = dacs[i].limits.Max();
        record.sense = dacs[i].reserved ? 1 : 0;
        record.measurable = dacs[i].measurable ? 1 : 0;
    }
    *count = static_cast<std::uint8_t>(n);
    return VELKSDK_SUCCESS;
}

// The value is not compared with the DAC's limits here, as WriteConfiguredDacs does; it is left to
// WriteDac to refuse it, which gives EFAULT.
velksdk_err_code SetDac(const Context* context, ChipIdx id, std::uint8_t dac, std::uint16_t value) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    if (const std::error_code ec = chip->Dacs().WriteDac(dac, value)) {
        LogError("Failed to set DAC value - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

velksdk_err_code GetDac(const Context* context, ChipIdx id, std::uint8_t dac, std::uint16_t* value) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(value, "value")) return VELKSDK_ERR_EINVAL;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    // ReadDac fills an int, so the value goes through a local before it is narrowed to 16 bits. A
    // failed read leaves the caller's value alone.
    int read = 0;
    if (const std::error_code ec = chip->Dacs().ReadDac(dac, read)) {
        LogError("Failed to get DAC value - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    *value = static_cast<std::uint16_t>(read);
    return VELKSDK_SUCCESS;
}

// Measures the DAC's output as a float, where GetDac returns its setting. It takes two steps on
// the chip, and the sense selection stays on this DAC afterwards, since nothing here restores the
// earlier one.
velksdk_err_code MeasureDac(const Context* context, ChipIdx id, std::uint8_t dac, float* value) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(value, "value")) return VELKSDK_ERR_EINVAL;
    ITimepixChip* chip = ChipById(*device, id);
    if (chip == nullptr) return VELKSDK_ERR_EINVAL;
    ITimepixDacs& dacs = chip->Dacs();
    if (dac > dacs.Info().size()) {
        VELK_LOG_ERROR("Value %d is not a valid DAC identifier.", static_cast<int>(dac));
        return VELKSDK_ERR_EINVAL;
    }
    // ReadDacOut takes no DAC number and measures whatever is selected, so the selection must
    // succeed first; otherwise the result would belong to another DAC.
    if (const std::error_code ec = dacs.SelectSense(dac)) {
        LogError("Failed to select DAC for measurement - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    if (const std::error_code ec = dacs.ReadDacOut(*value)) {
        LogError("Failed to measure sense DAC output - %s: %s", ec);
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;
using velk::sdk::ChipIdx;

extern "C" {

// As in the other exported functions, ApiCall receives the worker, the source location taken here,
// and then the worker's arguments in the order they follow the context.
velksdk_err_code velksdk_chip_get_count(velksdk_dev_ctx* handle, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetChipCount, velk::sdk::SourceLocation::current(), count);
}

velksdk_err_code velksdk_chip_get_info(velksdk_dev_ctx* handle, velksdk_chip_info* infos, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetChipInfo, velk::sdk::SourceLocation::current(), infos, count);
}

velksdk_err_code velksdk_chip_get_settings(velksdk_dev_ctx* handle, velksdk_chip_settings* settings, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetChipSettings, velk::sdk::SourceLocation::current(), settings, count);
}

// Takes no chip number, in contrast to the polarity and mask functions, because the worker sets
// the first chip only.
velksdk_err_code velksdk_chip_set_mode(velksdk_dev_ctx* handle, velksdk_chip_mode mode) {
    return ApiCall<true>(handle, velk::sdk::ChipModeSelect, velk::sdk::SourceLocation::current(), mode);
}

// The plain byte from the C interface is wrapped in ChipIdx at this boundary; from here on the
// chip number cannot be confused with another byte.
velksdk_err_code velksdk_chip_set_polarity(velksdk_dev_ctx* handle, uint8_t chip, velksdk_chip_polarity polarity) {
    return ApiCall<true>(handle, velk::sdk::SetChipPolarity, velk::sdk::SourceLocation::current(), ChipIdx(chip),
                         polarity);
}

velksdk_err_code velksdk_chip_get_pixel_mask(velksdk_dev_ctx* handle, uint8_t chip, velksdk_chip_pixel_mask* mask) {
    return ApiCall<true>(handle, velk::sdk::GetPixelMask, velk::sdk::SourceLocation::current(), ChipIdx(chip), mask);
}

velksdk_err_code velksdk_chip_set_pixel_mask(velksdk_dev_ctx* handle, uint8_t chip,
                                             const velksdk_chip_pixel_mask* mask) {
    return ApiCall<true>(handle, velk::sdk::SetPixelMask, velk::sdk::SourceLocation::current(), ChipIdx(chip), mask);
}

// Depends on files in the working directory; the two variants below take their data from the
// caller instead.
velksdk_err_code velksdk_chip_configure(velksdk_dev_ctx* handle, uint8_t chip) {
    return ApiCall<true>(handle, velk::sdk::ConfigureChip, velk::sdk::SourceLocation::current(), ChipIdx(chip));
}

velksdk_err_code velksdk_chip_configure_from_string(velksdk_dev_ctx* handle, uint8_t chip, const char* contents) {
    return ApiCall<true>(handle, velk::sdk::ConfigureChipFromString, velk::sdk::SourceLocation::current(),
                         ChipIdx(chip), contents);
}

// The matrix, the index list and the count all stay owned by the caller; the worker only reads or
// fills them during the call.
velksdk_err_code velksdk_chip_configure_from_matrix(velksdk_dev_ctx* handle, uint8_t chip, velksdk_chip_matrix* matrix,
                                                    velksdk_chip_pix_indices* indices, size_t* count) {
    return ApiCall<true>(handle, velk::sdk::ConfigureChipFromMatrix, velk::sdk::SourceLocation::current(),
                         ChipIdx(chip), matrix, indices, count);
}

velksdk_err_code velksdk_chip_get_dac_count(velksdk_dev_ctx* handle, uint8_t chip, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetDacCount, velk::sdk::SourceLocation::current(), ChipIdx(chip), count);
}

velksdk_err_code velksdk_chip_get_dac_info(velksdk_dev_ctx* handle, uint8_t chip, velksdk_chip_dac_info* infos,
                                           uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetDacInfo, velk::sdk::SourceLocation::current(), ChipIdx(chip), infos,
                         count);
}

// Of the two neighbouring bytes only the chip number is wrapped, so the compiler rejects a call
// that exchanges them on the way to the worker.
velksdk_err_code velksdk_chip_set_dac(velksdk_dev_ctx* handle, uint8_t chip, uint8_t dac, uint16_t value) {
    return ApiCall<true>(handle, velk::sdk::SetDac, velk::sdk::SourceLocation::current(), ChipIdx(chip), dac, value);
}

velksdk_err_code velksdk_chip_get_dac(velksdk_dev_ctx* handle, uint8_t chip, uint8_t dac, uint16_t* value) {
    return ApiCall<true>(handle, velk::sdk::GetDac, velk::sdk::SourceLocation::current(), ChipIdx(chip), dac, value);
}

velksdk_err_code velksdk_chip_measure_dac(velksdk_dev_ctx* handle, uint8_t chip, uint8_t dac, float* value) {
    return ApiCall<true>(handle, velk::sdk::MeasureDac, velk::sdk::SourceLocation::current(), ChipIdx(chip), dac,
                         value);
}

}  // extern "C"
