-- Power unit "VoRN" of the Vorn board: DC/DC rails, DDR supply, FPGA, GPIF, clock, XSPI0 and
-- XADC0, then the two Peltier elements.

local DC_RAILS = { "DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3" }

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

-- True when all four DC/DC rails are on; an unreadable rail raises an error.
local function is_powered_dcdc(states)
    local all_on = true
    for _, name in ipairs(DC_RAILS) do
        local value = states:get_value(name)
        if type(value) ~= "number" then
            Log.error(string.format("Failed to read state '%s' - %s ", name, tostring(value)))
            error()
        end
        if value == 0 then
            all_on = false
        end
    end
    return all_on
end

local function set_with_retry(name, states)
    local result = states:set_value(name, 1)
    if failed(result) then
        result = states:set_value(name, 1)
    end
    return result
end

local function power_up_dcdc(states)
    for _, name in ipairs(DC_RAILS) do
        local result = set_with_retry(name, states)
        if failed(result) then
            Log.error(string.format("Failed to set state '%s' - %s ", name, tostring(result)))
            return result
        end
    end
    return success()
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

local function vorn_powerup_be(states, commands, monitors)
    local result
    if not is_powered_dcdc(states) then
        commands:invoke("MAIN_PWR_RESET")
        result = power_up_dcdc(states)
        if step_failed(result, "Failed to power up the DC/DC converter - %s") then return result end
        Log.info("Main power reset: OK")
        result = enable_and_pg_check(states, monitors, { name = "DDR power", state = "DDR_PWR_EN", monitor = "PG_DDR_PWR" })
        if failed(result) then return result end
        result = commands:invoke("BIAS_DAC_RESET")
        if step_failed(result, "Failed to reset bias DAC - %s") then return result end
        result = commands:invoke("FPGA_CONF", 40)
        if step_failed(result, "Failed to configure FPGA - %s") then return result end
    else
        -- The rails are on already: force the FPGA to initialise again.
        local force = Std.MemSlab.new("\1\0\0\0")
        result = commands:invoke_out("FPGA_RECONF", force:as_span(), 40)
        if step_failed(result, "Failed to reconfigure FPGA - %s") then return result end
    end
    result = states:set_value("GPIF_EN", 1)
    if step_failed(result, "Failed to enable GPIF - %s") then return result end
    result = states:set_value("MAIN_CLK", 1)
    if step_failed(result, "Failed to enable main clock - %s") then return result end
    for _ = 1, 6 do
        result = commands:invoke("XSPI0_INIT")
        if not failed(result) then break end
        Log.warn(string.format("Unable to initialize XSPI0 - %s", tostring(result)))
        Std.sleep(1)
    end
    if step_failed(result, "Failed to initialize XSPI0 - %s") then return result end
    result = commands:invoke("XADC0_INIT")
    if step_failed(result, "Failed to initialize XADC0 - %s") then return result end
    return result
end

local function vorn_powerup()
    Log.info("VoRN power up sequence started.")
    local states = Usb.VendorCmd.States.new(device)
    local commands = Usb.VendorCmd.Commands.new(device)
    local versions = Usb.VendorCmd.Versions.new(device)
    local monitors = Usb.VendorCmd.Monitors.new(device)

    local result = log_version(versions, "FX3_FW")
    if failed(result) then return result end
    for _, name in ipairs({ "PELT1", "PELT2", "DETECTOR_EN", "GPIF_EN", "MAIN_CLK" }) do
        states:set_value(name, 0)
    end
    result = vorn_powerup_be(states, commands, monitors)
    if failed(result) then
        Log.error("Backend power up sequence failed.")
        return result
    end
    result = log_version(versions, "VORN")
    if failed(result) then return result end
    Log.info("Backend successfully powered up.")
    -- Peltier 1 holds 37.0 degrees (tenths); the external Peltier 2 runs at 40 % (cooling).
    result = states:set_value("PELT1", 370)
    if step_failed(result, "Failed to configure peltier 1 temperature - %s") then return result end
    result = states:set_value("PELT2", 40)
    if step_failed(result, "Failed to configure peltier 2 power - %s") then return result end
    Log.info("Peltier configuration: OK")
    return success()
end

local function vorn_powerdown()
    Log.info("VoRN BE power down sequence started.")
    local states = Usb.VendorCmd.States.new(device)
    local commands = Usb.VendorCmd.Commands.new(device)
    local result = states:set_value("PELT1", 0)
    if failed(result) then
        Log.warn(string.format("Failed to disable peltier 1 - %s", tostring(result)))
    end
    result = states:set_value("PELT2", 0)
    if failed(result) then
        Log.warn(string.format("Failed to disable peltier 2 - %s", tostring(result)))
    end
    result = states:set_value("MAIN_CLK", 0)
    if step_failed(result, "Set value 0 to state MAIN_CLK failed with: %s") then return result end
    result = states:set_value("GPIF_EN", 0)
    if step_failed(result, "Set value 0 to state GPIF_EN failed with: %s") then return result end
    local off = Std.MemSlab.new("\0\0\0\0")
    result = commands:invoke_out("FPGA_RECONF", off:as_span())
    if step_failed(result, "FPGA_RECONF disable failed with: %s") then return result end
    Log.info("VoRN power down sequence successful.")
    return success()
end

local function is_powered()
    local states = Usb.VendorCmd.States.new(device)
    local all_on = true
    for _, name in ipairs({ "MAIN_CLK", "GPIF_EN" }) do
        local value = states:get_value(name)
        if type(value) ~= "number" then
            Log.error(string.format("Failed to read state '%s' - %s ", name, tostring(value)))
            return false
        end
        if value == 0 then
            all_on = false
        end
    end
    return all_on and is_powered_dcdc(states)
end

return {
    powerup_unit = vorn_powerup,
    powerdown_unit = vorn_powerdown,
    is_unit_powered = is_powered,
}
