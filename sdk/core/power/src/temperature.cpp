/*
 * Controls a temperature through an integer device state that holds the set point, and measures it
 * through an optional monitor. The element object names the state and monitor and converts between
 * raw numbers and user values, so the control logic is the same for each kind of element. Setting
 * a value first reads the limits from the device, checks against them in user units, then converts
 * and writes.
 */
#include "velk/sdk/modules/temperature.hpp"

#include <cerrno>
#include <climits>
#include <cmath>

#include "velk/log.hpp"

namespace velk::sdk {

namespace {

DeviceModule::ItemSets Requirements(States& states, Monitors& monitors,
                                    const TemperatureControl::ITempElement& element) {
    DeviceModule::ItemSets sets;
    sets.states.emplace(std::ref(states), std::vector<std::string>{element.GetStateId()});
    std::vector<std::string> monitor_names;
    // Without a monitor id the list stays empty but is still passed on.
    if (element.GetMonitorId()) monitor_names.push_back(*element.GetMonitorId());
    sets.monitors.emplace(std::ref(monitors), std::move(monitor_names));
    return sets;
}

// A float to int conversion that is defined for every input (NaN gives 0, the rest saturates).
int ToInt(float value) {
    if (std::isnan(value)) return 0;
    // As a float, INT_MAX rounds up to 2147483648, which an int cannot hold, hence >=. The next
    // lower float, 2147483520, fits.
    if (value >= static_cast<float>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<float>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

// The base is initialized first, so Requirements reads the element before it is moved into
// element_. The pointer must not be null.
TemperatureControl::TemperatureControl(States& states, Monitors& monitors, std::unique_ptr<ITempElement> element)
    : DeviceModule(Requirements(states, monitors, *element), false), element_(std::move(element)) {}

const char* TemperatureControl::Name() const {
    return element_->GetUnit() == 1 ? "Temperature control (degree Celsius)" : "Temperature control (percentage)";
}

std::error_code TemperatureControl::GetValue(float& value) {
    int state = 0;
    if (const std::error_code ec = GetStates()->GetValue(element_->GetStateId(), state)) {
        VELK_LOG_ERROR("Desired temperature value cannot be retrieved: - %s: %s.", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    value = element_->StateToValue(state);
    return {};
}

std::error_code TemperatureControl::Range(velk::range::Range<float>& range) {
    velk::range::Range<int> limits(0, 0);
    if (const std::error_code ec = GetStates()->GetLimits(element_->GetStateId(), limits)) {
        VELK_LOG_ERROR("Failed to get limits for %s: - %s: %s.", element_->GetStateId().c_str(), ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    // Each limit is converted on its own, so conversions must be increasing to keep Min below Max.
    // With tenths, [-100, 350] becomes [-10, 35].
    range = velk::range::Range<float>(element_->StateToValue(limits.Min()), element_->StateToValue(limits.Max()));
    return {};
}

std::error_code TemperatureControl::SetValue(float value) {
    velk::range::Range<float> range;
    // The limits are read afresh on each call, and if that fails nothing is written.
    if (const std::error_code ec = Range(range)) {
        VELK_LOG_ERROR("Temperature value range cannot be retrieved: - %s: %s.", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    // 0 switches the element off and is always accepted; NaN fails the comparison.
    if (value != 0.0f && !(range.Min() <= value && value <= range.Max())) {
        VELK_LOG_ERROR("Desired temperature value == %f is not within range [%f, %f].", static_cast<double>(value),
                       static_cast<double>(range.Min()), static_cast<double>(range.Max()));
        return std::make_error_code(std::errc::argument_out_of_domain);
    }
    // The range check used the value before conversion; the state gets the converted one, such as
    // 24 for 24.9 with the default element.
    return GetStates()->SetValue(element_->GetStateId(), element_->ValueToState(value));
}

std::uint8_t TemperatureControl::ValueUnit() const { return element_->GetUnit(); }

std::error_code TemperatureControl::MeasureValue(float& value) {
    // With no monitor the set point stands in for a measurement. A monitor that exists but fails
    // gives an error instead.
    if (!element_->GetMonitorId()) return GetValue(value);
    float reading = 0.0f;
    if (const std::error_code ec = GetMonitors()->GetValue(*element_->GetMonitorId(), reading)) {
        VELK_LOG_ERROR("Measured temperature value cannot be retrieved: - %s: %s.", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    value = element_->MonitorToValue(reading);
    return {};
}

float DefaultTempElement::StateToValue(int state) const { return static_cast<float>(state); }
// Drops the fraction toward zero: 24.9 gives 24 and -2.5 gives -2.
int DefaultTempElement::ValueToState(float value) const { return ToInt(value); }

float VornPidTempElement::StateToValue(int state) const {
    return static_cast<float>(static_cast<double>(state) / 10.0);
}
// The state counts tenths, rounded down rather than toward zero: 21.37 gives 213, and -2.55 gives
// -26 where truncation would give -25.
int VornPidTempElement::ValueToState(float value) const { return ToInt(std::floor(value * 10.0f)); }

}  // namespace velk::sdk
