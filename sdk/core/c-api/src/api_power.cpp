// The power units of the opened device.

#include "api_utils.hpp"
#include "velk/sdk/modules/power.hpp"
#include "velksdk/power.h"

namespace velk::sdk {

namespace {

// Counts, describes and switches the power units of the opened device, each an IPowerControl
// module addressed by an 8-bit id. PowerUpOne and PowerDownOne switch a single unit and expect
// PowerChangeAllowed to have been asked before. The unit calls ask it and run one step; the device
// calls go through StepEveryUnit, which asks it once and runs the step for each id as a DeviceStep
// describes. Reading the state needs no such permission. No power state is kept here: it is read
// from the unit each time.
constexpr const char* kBadUnitId = "Value '%d' is not a valid power controller ID.";

// Logs an unknown id itself, so callers only return EFAULT.
IPowerControl* UnitById(const SdkDevice& device, std::uint8_t id) {
    IPowerControl* unit = ModuleById<IPowerControl>(device, id);
    if (unit == nullptr) VELK_LOG_ERROR(kBadUnitId, static_cast<int>(id));
    return unit;
}

velksdk_err_code GetUnitCount(const Context* context, std::uint8_t* count) {
    if (IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    const std::vector<IPowerControl*> units = device->ModulesOfType<IPowerControl>();
    // A device without power units is an error here, not a count of 0.
    if (units.empty()) {
        VELK_LOG_ERROR("BUG: Device does not have a power control module.");
        return VELKSDK_ERR_EFAULT;
    }
    *count = static_cast<std::uint8_t>(std::min<std::size_t>(units.size(), UINT8_MAX));
    return VELKSDK_SUCCESS;
}

// `count` works both ways: on entry the number of records the array can hold, on success the
// number filled.
velksdk_err_code GetUnitInfo(const Context* context, velksdk_dev_unit_info* unit_infos, std::uint8_t* count) {
    if (IsNullParameter(unit_infos, "unit_infos") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    const std::vector<IPowerControl*> units = device->ModulesOfType<IPowerControl>();
    // `n` bounds both the caller's array and the list of units, so it must not exceed either.
    const std::size_t n = FitCount(*count, units.size(),
                                   "Cannot fit all power unit information structs into the array: provided array of "
                                   "size %lu, got %lu elements");
    for (std::size_t id = 0; id < n; ++id) {
        velksdk_dev_unit_info& record = unit_infos[id];
        // Clears the whole record first, so a null unit still gives a defined one: its id and an
        // empty name.
        std::memset(&record, 0, sizeof record);
        // The id is the unit's position in the module list; StepEveryUnit counts its ids from 0 in
        // the same way.
        record.id = static_cast<std::uint8_t>(id);
        if (units[id] != nullptr) CopyCut(record.name, units[id]->Name());
    }
    *count = static_cast<std::uint8_t>(n);
    return VELKSDK_SUCCESS;
}

// The status of a unit; a failure is logged.
std::error_code UnitStatus(IPowerControl& unit, std::uint8_t id, bool& powered) {
    const std::error_code ec = unit.IsPowered(powered);
    if (ec)
        VELK_LOG_ERROR("Failed to read status of unit %d ('%s'): - %s: %s.", static_cast<int>(id), unit.Name(),
                       Category(ec), ec.message().c_str());
    return ec;
}

// Whether the device's power may change now: not inside the acquisition callback (-5001), not
// without a device (-19), not while an acquisition runs (-16: powering adds and removes modules,
// which the acquisition's thread looks up).
velksdk_err_code PowerChangeAllowed(const Context* context, const char* what) {
    // The bare test of rc relies on success being 0; any other value is passed on as the refusal.
    if (const velksdk_err_code rc = RefuseInCallback(context, what)) return rc;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (AcquisitionRunning(*device, what)) return VELKSDK_ERR_EBUSY;
    return VELKSDK_SUCCESS;
}

// Does not ask for permission itself, so that StepEveryUnit can ask once for the whole run. A new
// caller has to go through PowerChangeAllowed first.
velksdk_err_code PowerUpOne(Context* context, std::uint8_t id) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IPowerControl* unit = UnitById(*device, id);
    if (unit == nullptr) return VELKSDK_ERR_EFAULT;
    bool powered = false;
    if (UnitStatus(*unit, id, powered)) return VELKSDK_ERR_EFAULT;
    if (powered) {
        VELK_LOG_WARN("Unit %d ('%s') is already powered.", static_cast<int>(id), unit->Name());
        // EBUSY means "already powered" here, while from PowerChangeAllowed it means a running
        // acquisition. StepEveryUnit can tell them apart because it asks for permission before the
        // first step.
        return VELKSDK_ERR_EBUSY;
    }
    if (const std::error_code ec = unit->PowerUp()) {
        VELK_LOG_ERROR("Failed to power up unit: %d ('%s'): - %s: %s.", static_cast<int>(id), unit->Name(),
                       Category(ec), ec.message().c_str());
        // Must differ from the code for "already powered", or StepEveryUnit would count a failed
        // unit as done and carry on.
        return VELKSDK_ERR_EFAULT;
    }
    VELK_LOG_INFO("Unit %d ('%s') successfully powered up.", static_cast<int>(id), unit->Name());
    return VELKSDK_SUCCESS;
}

// The mirror of PowerUpOne, with BAD_STATE as the code for a unit that is already down.
velksdk_err_code PowerDownOne(Context* context, std::uint8_t id) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IPowerControl* unit = UnitById(*device, id);
    if (unit == nullptr) return VELKSDK_ERR_EFAULT;
    bool powered = false;
    if (UnitStatus(*unit, id, powered)) return VELKSDK_ERR_EFAULT;
    if (!powered) {
        VELK_LOG_WARN("Unit %d ('%s') is already powered down.", static_cast<int>(id), unit->Name());
        return VELKSDK_ERR_BAD_STATE;
    }
    if (const std::error_code ec = unit->PowerDown()) {
        VELK_LOG_ERROR("Failed to power down unit: %d ('%s'): - %s: %s.", static_cast<int>(id), unit->Name(),
                       Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    VELK_LOG_INFO("Unit %d ('%s') successfully powered down.", static_cast<int>(id), unit->Name());
    return VELKSDK_SUCCESS;
}

velksdk_err_code PowerUpUnit(Context* context, std::uint8_t id) {
    // Permission comes before the id is looked at, so a bad id during an acquisition gives EBUSY,
    // not EFAULT.
    if (const velksdk_err_code rc = PowerChangeAllowed(context, "power up a unit")) return rc;
    return PowerUpOne(context, id);
}

velksdk_err_code PowerDownUnit(Context* context, std::uint8_t id) {
    if (const velksdk_err_code rc = PowerChangeAllowed(context, "power down a unit")) return rc;
    return PowerDownOne(context, id);
}

// A failed status read sets the output to false, while a missing device or a bad id leaves it as
// it was.
velksdk_err_code IsUnitPowered(const Context* context, std::uint8_t id, bool* is_powered) {
    if (IsNullParameter(is_powered, "is_powered")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IPowerControl* unit = UnitById(*device, id);
    if (unit == nullptr) return VELKSDK_ERR_EFAULT;
    bool powered = false;
    if (UnitStatus(*unit, id, powered)) {
        *is_powered = false;
        return VELKSDK_ERR_EFAULT;
    }
    *is_powered = powered;
    return VELKSDK_SUCCESS;
}

// Up to 256 units, because ids 0 to 255 fit the 8-bit id. GetUnitCount stops at 255, since there
// the count itself has to fit.
std::size_t UnitCount(const SdkDevice& device) {
    return std::min<std::size_t>(device.ModulesOfType<IPowerControl>().size(), UINT8_MAX + 1);
}

// The same step on every unit of the device: powering up in id order, down in reverse order.
struct DeviceStep {
    // Has the signature of PowerUpOne and PowerDownOne. The callers fill this struct by position,
    // so a change in the order of the fields must be made there too.
    velksdk_err_code (*unit_step)(Context*, std::uint8_t);
    bool reverse;
    velksdk_err_code already;  // what the unit step gives when the unit is in that state already
    const char* already_line;  // logged (warning) when every unit was
    const char* done_line;
    const char* what;  // the step in the refusals' lines
};

velksdk_err_code StepEveryUnit(Context* context, const DeviceStep& step) {
    // Asked once, before any unit is touched, so a refusal leaves the whole device as it was.
    if (const velksdk_err_code rc = PowerChangeAllowed(context, step.what)) return rc;
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    // Powering a unit up may add modules, none of them a unit: the count holds.
    const std::size_t units = UnitCount(*device);
    std::size_t already = 0;
    for (std::size_t i = 0; i < units; ++i) {
        // With 3 units, i = 0, 1, 2 gives ids 2, 1, 0 in reverse. As i stays below `units`, the
        // unsigned subtraction cannot wrap.
        const std::size_t id = step.reverse ? units - 1 - i : i;
        // Passes the id and not a module pointer: the step looks the unit up again, as earlier
        // steps may have changed the device's modules.
        const velksdk_err_code rc = step.unit_step(context, static_cast<std::uint8_t>(id));
        if (rc == step.already) {
            // A unit already in the wanted state does not stop the run, so a partly powered device
            // can be completed.
            ++already;
        } else if (rc != VELKSDK_SUCCESS) {
            // Stops at the first real failure. Units switched before it stay switched, so the
            // caller may be left with a partly powered device.
            return rc;
        }
    }
    // Only a run that changed nothing reports `already`: of 3 units, 2 already on gives success
    // and 3 gives the code. Without the test for 0, a device with no units would count as already
    // done, since 0 equals 0.
    if (units > 0 && already == units) {
        VELK_LOG_WARN("%s", step.already_line);
        return step.already;
    }
    VELK_LOG_INFO("%s", step.done_line);
    return VELKSDK_SUCCESS;
}

// EBUSY from here means either that every unit was on already or that an acquisition is running;
// the log line tells which.
velksdk_err_code PowerUp(Context* context) {
    return StepEveryUnit(context, {PowerUpOne, false, VELKSDK_ERR_EBUSY, "Device is already fully powered up.",
                                   "Device successfully powered up.", "power up the device"});
}

velksdk_err_code PowerDown(Context* context) {
    return StepEveryUnit(context, {PowerDownOne, true, VELKSDK_ERR_BAD_STATE, "Device is already fully powered down.",
                                   "Device successfully powered down.", "power down the device"});
}

// True only if there is at least one unit and each one is powered. The output is set to false
// first, so every early return after that leaves false behind.
velksdk_err_code IsPowered(const Context* context, bool* is_powered) {
    if (IsNullParameter(is_powered, "is_powered")) return VELKSDK_ERR_EINVAL;
    *is_powered = false;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    const std::size_t units = UnitCount(*device);
    for (std::size_t id = 0; id < units; ++id) {
        bool powered = false;
        const velksdk_err_code rc = IsUnitPowered(context, static_cast<std::uint8_t>(id), &powered);
        // A unit whose state cannot be read ends the query with its error code, even if the units
        // before it were on.
        if (rc != VELKSDK_SUCCESS) return rc;
        // One unit that is off settles the answer: the call succeeds with false, and the remaining
        // units are not asked.
        if (!powered) return VELKSDK_SUCCESS;
    }
    *is_powered = units > 0;
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;

extern "C" {

velksdk_err_code velksdk_dev_get_unit_count(velksdk_dev_ctx* handle, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetUnitCount, velk::sdk::SourceLocation::current(), count);
}

// The caller sets `count` to the size of its array before each call, because a successful call
// overwrites it.
velksdk_err_code velksdk_dev_get_unit_info(velksdk_dev_ctx* handle, velksdk_dev_unit_info* unit_infos, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetUnitInfo, velk::sdk::SourceLocation::current(), unit_infos, count);
}

velksdk_err_code velksdk_dev_power_up_unit(velksdk_dev_ctx* handle, uint8_t id) {
    return ApiCall<true>(handle, velk::sdk::PowerUpUnit, velk::sdk::SourceLocation::current(), id);
}

velksdk_err_code velksdk_dev_power_down_unit(velksdk_dev_ctx* handle, uint8_t id) {
    return ApiCall<true>(handle, velk::sdk::PowerDownUnit, velk::sdk::SourceLocation::current(), id);
}

velksdk_err_code velksdk_dev_is_unit_powered(velksdk_dev_ctx* handle, uint8_t id, bool* is_powered) {
    return ApiCall<true>(handle, velk::sdk::IsUnitPowered, velk::sdk::SourceLocation::current(), id, is_powered);
}

velksdk_err_code velksdk_dev_power_up(velksdk_dev_ctx* handle) {
    return ApiCall<true>(handle, velk::sdk::PowerUp, velk::sdk::SourceLocation::current());
}

velksdk_err_code velksdk_dev_power_down(velksdk_dev_ctx* handle) {
    return ApiCall<true>(handle, velk::sdk::PowerDown, velk::sdk::SourceLocation::current());
}

// False with success means that not everything is on; some units may still be powered, which
// velksdk_dev_is_unit_powered can tell.
velksdk_err_code velksdk_dev_is_powered(velksdk_dev_ctx* handle, bool* is_powered) {
    return ApiCall<true>(handle, velk::sdk::IsPowered, velk::sdk::SourceLocation::current(), is_powered);
}

}  // extern "C"
