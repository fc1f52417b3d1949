#pragma once

// Threshold control of a Timepix chip: the global threshold held in the THLCoarse and THLFine
// DACs as one raw value, and in keV through the linear calibration raw = keV * A + B taken from a
// chip configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "velk/configuration/config_data.hpp"
#include "velk/sdk/device_module.hpp"
#include "velk/sdk/modules/timepix_dacs.hpp"

namespace velk::sdk {

class Timepix2;

class IThresholdControl : public DeviceModule {
public:
    struct Info {
        float kev_min = 0.0f;
        float kev_max = 0.0f;
        float min_threshold = 0.0f;
        std::uint32_t raw_min = 0;
        std::uint32_t raw_max = 0;
        bool calibrated = false;
    };

    virtual std::error_code GetValue(float& kev) = 0;
    virtual std::error_code SetValue(float kev) = 0;
    virtual std::error_code GetValueRaw(std::uint32_t& raw) = 0;
    virtual std::error_code SetValueRaw(std::uint32_t raw) = 0;
    virtual std::error_code Info(struct Info& info) = 0;
};

// The record of IThresholdControl::Info (the member function hides the type's plain name).
using ThresholdInfo = struct IThresholdControl::Info;

struct CalibValues {
    double coeff_a = 1.0;
    double coeff_b = 0.0;
    double min_threshold = 0.0;
    std::int32_t coarse_step = 0;
};

class Tpx2ThresholdCtlr final : public IThresholdControl {
public:
    Tpx2ThresholdCtlr(Tpx2Dacs& dacs, std::optional<velk::configuration::ConfigData> config,
                      const std::string& chip_id);

    const char* Name() const override { return "Timepix2 threshold controller"; }
    std::error_code GetValue(float& kev) override;
    std::error_code SetValue(float kev) override;
    std::error_code GetValueRaw(std::uint32_t& raw) override;
    std::error_code SetValueRaw(std::uint32_t raw) override;
    std::error_code Info(struct Info& info) override;

    const CalibValues& Calibration() const noexcept { return calib_; }

private:
    friend class Timepix2;  // replaces the calibration in place when the chip is configured

    long KevToRaw(float kev) const;
    float RawToKev(std::uint32_t raw) const;
    std::pair<int, int> RawToDacs(int raw) const;

    Tpx2Dacs* dacs_;
    CalibValues calib_;
};

class Tpx3ThresholdCtlr final : public IThresholdControl {
public:
    static constexpr CalibValues DEFAULT_CALIB_VALUES{1.0, 0.0, 0.0, 160};

    Tpx3ThresholdCtlr(Tpx3Dacs& dacs, std::optional<velk::configuration::ConfigData> config,
                      const std::string& chip_id);

    const char* Name() const override { return "Timepix3 threshold controller"; }
    std::error_code GetValue(float& kev) override;
    std::error_code SetValue(float kev) override;
    std::error_code GetValueRaw(std::uint32_t& raw) override;
    std::error_code SetValueRaw(std::uint32_t raw) override;
    std::error_code Info(struct Info& info) override;

    const CalibValues& Calibration() const noexcept { return calib_; }

private:
    std::error_code ReadRaw(int& raw);
    std::error_code WriteSplit(float t);

    Tpx3Dacs* dacs_;
    CalibValues calib_;
};

}  // namespace velk::sdk
