#pragma once

// Temperature control of one element of the device (a Peltier cooler): the set point lives in a
// named device state, the measurement in a named monitor where the element has one. The element
// decides the names and how device integers map to user values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "velk/range.hpp"
#include "velk/sdk/device_module.hpp"

namespace velk::sdk {

class TemperatureControl : public DeviceModule {
public:
    class ITempElement {
    public:
        virtual ~ITempElement() = default;
        virtual const std::string& GetStateId() const = 0;
        virtual const std::optional<std::string>& GetMonitorId() const = 0;
        // 1 degree Celsius, 2 percentage.
        virtual std::uint8_t GetUnit() const = 0;
        virtual float StateToValue(int state) const = 0;
        virtual int ValueToState(float value) const = 0;
        virtual float MonitorToValue(float reading) const = 0;
    };

    TemperatureControl(States& states, Monitors& monitors, std::unique_ptr<ITempElement> element);

    const char* Name() const override;

    std::error_code GetValue(float& value);
    // Values outside the state's limits are refused with EDOM; 0 (off) is always accepted.
    std::error_code SetValue(float value);
    std::error_code Range(velk::range::Range<float>& range);
    std::uint8_t ValueUnit() const;
    // Without a monitor the set point stands in for the measurement.
    std::error_code MeasureValue(float& value);

private:
    std::unique_ptr<ITempElement> element_;
};

// State and value are the same number; values are truncated toward zero.
class DefaultTempElement : public TemperatureControl::ITempElement {
public:
    DefaultTempElement(std::string state, std::optional<std::string> monitor, std::uint8_t unit)
        : state_(std::move(state)), monitor_(std::move(monitor)), unit_(unit) {}
    const std::string& GetStateId() const override { return state_; }
    const std::optional<std::string>& GetMonitorId() const override { return monitor_; }
    std::uint8_t GetUnit() const override { return unit_; }
    float StateToValue(int state) const override;
    int ValueToState(float value) const override;
    float MonitorToValue(float reading) const override { return reading; }

private:
    std::string state_;
    std::optional<std::string> monitor_;
    std::uint8_t unit_;
};

// The state counts tenths of a degree.
class VornPidTempElement : public DefaultTempElement {
public:
    using DefaultTempElement::DefaultTempElement;
    float StateToValue(int state) const override;
    int ValueToState(float value) const override;
};

}  // namespace velk::sdk
