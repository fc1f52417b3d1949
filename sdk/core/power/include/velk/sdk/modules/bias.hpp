#pragma once

// Bias control: the high voltage on the detector's sensor. The set point is a named device state
// in whole volts, the measured voltage a named monitor in volts.

#include <string>
#include <system_error>

#include "velk/range.hpp"
#include "velk/sdk/device_module.hpp"

namespace velk::sdk {

class IBiasControl : public DeviceModule {
public:
    using DeviceModule::DeviceModule;
    virtual std::error_code GetVoltage(float& volts) = 0;
    virtual std::error_code SetVoltage(float volts) = 0;
    virtual std::error_code MeasureVoltage(float& volts) = 0;
    virtual std::error_code Range(velk::range::Range<float>& range) = 0;
};

struct BiasCtrlElInfo {
    std::string state;    // holds the set point
    std::string monitor;  // measures the voltage
};

class BiasCtrl : public IBiasControl {
public:
    BiasCtrl(States& states, Monitors& monitors, const BiasCtrlElInfo& info);

    const char* Name() const override { return "Bias control"; }
    std::error_code GetVoltage(float& volts) override;
    // Rounds to whole volts (halves away from zero); a value outside the limits is refused with
    // EDOM.
    std::error_code SetVoltage(float volts) override;
    std::error_code MeasureVoltage(float& volts) override;
    std::error_code Range(velk::range::Range<float>& range) override;

private:
    BiasCtrlElInfo info_;
};

}  // namespace velk::sdk
