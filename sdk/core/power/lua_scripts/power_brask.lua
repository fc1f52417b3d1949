-- Power unit "BRASK" of the Vorn board: the Timepix2 front end.

local function failed(result)
    return result:value() ~= 0
end

local function success()
    return Std.ErrorCode.new()
end

local function first_to_upper(text)
    return (text:gsub("^%l", string.upper))
end

local function step_failed(result, message)
    if failed(result) then
        Log.error(string.format(message, tostring(result)))
        return true
    end
    return false
end

local function log_version(versions, component)
    local version = versions:get_value(component)
    if type(version) == "string" then
        Log.info(string.format("Component '%s': %s", component, version))
        return success()
    end
    Log.error(string.format("Failed to read version of '%s' - %s", component, tostring(version)))
    return version
end

-- Switches a rail on and watches its power-good monitor; a rail that does not come up is logged,
-- not failed.
local function enable_and_pg_check(states, monitors, rail)
    local result = states:set_value(rail.state, 1)
    if failed(result) then
        Log.error(string.format("Failed to enable the %s - %s", rail.name, tostring(result)))
        return result
    end
    local status, log = "UNKNOWN", Log.warn
    for _ = 1, 6 do
        local value = monitors:get_value(rail.monitor)
        if type(value) ~= "number" then
            Log.warn(string.format("Unable to read %s rail power good monitor - %s", rail.name, tostring(value)))
        elseif value < 1 then
            status, log = "FAIL", Log.error
        else
            status, log = "OK", Log.info
            break
        end
        Std.sleep(1)
    end
    log(string.format("%s rail: %s", first_to_upper(rail.name), status))
    return result
end

local function powerup_brask(states, commands, monitors)
    local result = enable_and_pg_check(states, monitors,
        { name = "frontend power", state = "DETECTOR_EN", monitor = "PG_DETECTOR" })
    if failed(result) then return result end
    result = commands:invoke("TSENS_RESET")
    if step_failed(result, "Failed to reset frontend thermal sensor - %s") then return result end
    result = enable_and_pg_check(states, monitors, { name = "chip enable", state = "CHIP_EN", monitor = "PG_1V2" })
    if failed(result) then return result end
    result = enable_and_pg_check(states, monitors,
        { name = "Timepix 1V2 power", state = "TPX_1V2", monitor = "PG_TPX_1V2_D" })
    if failed(result) then return result end
    result = commands:invoke("XSPI1_INIT")
    if step_failed(result, "Failed to initialize frontend XSPI - %s") then return result end
    Log.info("Frontend XSPI init: OK")
    result = commands:invoke("XADC1_INIT")
    if step_failed(result, "Failed to initialize frontend XADC - %s") then return result end
    Log.info("Frontend XADC init: OK")
    return result
end

local function powerup()
    local states = Usb.VendorCmd.States.new(device)
    local commands = Usb.VendorCmd.Commands.new(device)
    local versions = Usb.VendorCmd.Versions.new(device)
    local monitors = Usb.VendorCmd.Monitors.new(device)

    local result = powerup_brask(states, commands, monitors)
    if failed(result) then
        Log.error("BRASK power up sequence failed.")
        return result
    end
    result = log_version(versions, "BRASK")
    if failed(result) then return result end
    result = log_version(versions, "TPX2")
    if failed(result) then return result end
    Log.info("BRASK successfully powered up.")
    return success()
end

local function powerdown()
    Log.info("BRASK power down sequence started.")
    local states = Usb.VendorCmd.States.new(device)
    states:set_value("BIAS", 0)
    states:set_value("PELT1", 0)
    local result = states:set_value("DETECTOR_EN", 0)
    if step_failed(result, "Failed to disable BRASK power: %s") then return result end
    Log.info("BRASK successfully powered down.")
    return success()
end

local function is_powered_brask(states, monitors)
    local powered = true
    for _, name in ipairs({ "DETECTOR_EN", "CHIP_EN", "TPX_1V2" }) do
        local value = states:get_value(name)
        if type(value) ~= "number" then
            Log.warn(string.format("Failed to read state '%s' - %s ", name, tostring(value)))
            powered = false
        elseif value == 0 then
            powered = false
        end
    end
    if not powered then
        return false
    end
    for _, name in ipairs({ "PG_DETECTOR", "PG_1V2", "PG_TPX_1V2_D", "PG_TPX_1V2_A" }) do
        local value = monitors:get_value(name)
        if type(value) ~= "number" then
            Log.warn(string.format("Failed to read monitor '%s' - %s ", name, tostring(value)))
            powered = false
        elseif value == 0 then
            powered = false
        end
    end
    return powered
end

return {
    powerup_unit = powerup,
    powerdown_unit = powerdown,
    is_unit_powered = function()
        local states = Usb.VendorCmd.States.new(device)
        local monitors = Usb.VendorCmd.Monitors.new(device)
        return is_powered_brask(states, monitors)
    end,
}
