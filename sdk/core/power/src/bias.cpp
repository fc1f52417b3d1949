/*
 * Maps a bias voltage in volts to an integer device state and reads the actual voltage from a
 * monitor. The constructor names that one state and one monitor to the base class, and the methods
 * reach them through GetStates() and GetMonitors(). SetVoltage calls Range each time, so it checks
 * against freshly fetched limits and sends nothing if fetching them fails.
 */
#include "velk/sdk/modules/bias.hpp"

#include <cmath>

#include "velk/log.hpp"

namespace velk::sdk {

namespace {

DeviceModule::ItemSets Requirements(States& states, Monitors& monitors, const BiasCtrlElInfo& info) {
    DeviceModule::ItemSets sets;
    sets.states.emplace(std::ref(states), std::vector<std::string>{info.state});
    sets.monitors.emplace(std::ref(monitors), std::vector<std::string>{info.monitor});
    return sets;
}

}  // namespace

BiasCtrl::BiasCtrl(States& states, Monitors& monitors, const BiasCtrlElInfo& info)
    : IBiasControl(Requirements(states, monitors, info), false), info_(info) {}

std::error_code BiasCtrl::GetVoltage(float& volts) {
    int state = 0;
    const std::error_code ec = GetStates()->GetValue(info_.state, state);
    // Written even when the read fails, so check the returned code before using volts.
    volts = static_cast<float>(state);
    return ec;
}

std::error_code BiasCtrl::SetVoltage(float volts) {
    velk::range::Range<float> range;
    if (const std::error_code ec = Range(range)) {
        VELK_LOG_ERROR("Bias cannot be set - bias range retrieval failed.");
        return ec;
    }
    // NaN fails the comparison; the limits are whole volts, so the rounded value stays inside.
    if (range.Min() <= volts && volts <= range.Max())
        return GetStates()->SetValue(info_.state, static_cast<int>(std::roundf(volts)));
    // NaN also ends here. The check precedes rounding: with limits 0 to 200, 199.5 is stored as
    // 200, but 200.4 is refused.
    VELK_LOG_ERROR("Provided bias voltage (%.2fV) is not within valid range [%.2fV, %.2fV].",
                   static_cast<double>(volts), static_cast<double>(range.Min()), static_cast<double>(range.Max()));
    return std::make_error_code(std::errc::argument_out_of_domain);
}

std::error_code BiasCtrl::MeasureVoltage(float& volts) { return GetMonitors()->GetValue(info_.monitor, volts); }

std::error_code BiasCtrl::Range(velk::range::Range<float>& range) {
    velk::range::Range<int> limits(0, 0);
    if (const std::error_code ec = GetStates()->GetLimits(info_.state, limits)) {
        VELK_LOG_ERROR("Failed to get limits for state %s: %s", info_.state.c_str(), ec.message().c_str());
        return ec;
    }
    // Assigned only on success; a failed limits query leaves the caller's range untouched.
    range = velk::range::Range<float>(static_cast<float>(limits.Min()), static_cast<float>(limits.Max()));
    return {};
}

}  // namespace velk::sdk
