-- Power unit "frontend" of the read-out board with the Timepix2 chip board.

local function failed(result)
    return result:value() ~= 0
end

local function success()
    return Std.ErrorCode.new()
end

local function step_failed(result, message)
    if failed(result) then
        Log.error(string.format(message, tostring(result)))
        return true
    end
    return false
end

local function hlvx_powerup_tavin(states, commands)
    local result = states:set_value("PELTIER", 35)
    if step_failed(result, "Failed to configure Peltier temperature - %s") then return result end
    Log.info("Peltier configuration: OK")
    result = commands:invoke("ADC_INIT")
    if step_failed(result, "Failed initialize frontend ADC - %s.") then return result end
    result = commands:invoke("TSENS_RESET")
    if step_failed(result, "Failed to reset frontend temperature sensor - %s.") then return result end
    result = states:set_value("DETECTOR_EN", 1)
    if step_failed(result, "Failed to enable the detector - %s.") then return result end
    return result
end

-- One pass over both 1V2 rails; true when both report power-good.
local function rails_good(monitors)
    local good = true
    for _, name in ipairs({ "PG_1V2_A", "PG_1V2_D" }) do
        local value = monitors:get_value(name)
        if type(value) ~= "number" then
            Log.warn(string.format("Unable to read %s rail power good monitor - %s", name, tostring(value)))
            good = false
        elseif value <= 0 then
            good = false
        end
    end
    return good
end

local function powerup_fe()
    local states = Usb.VendorCmd.States.new(device)
    local commands = Usb.VendorCmd.Commands.new(device)
    local monitors = Usb.VendorCmd.Monitors.new(device)

    local result = hlvx_powerup_tavin(states, commands)
    if failed(result) then return result end

    for _ = 1, 6 do
        if rails_good(monitors) then
            Log.info("Frontend 1V2 rails: OK")
            return success()
        end
        Std.sleep(1)
    end
    Log.error("Frontend 1V2 rails: FAIL")
    return Std.make_error_code(Std.Errc.timed_out)
end

local function powerdown_fe()
    local states = Usb.VendorCmd.States.new(device)
    local result = states:set_value("BIAS", 0)
    if step_failed(result, "Failed to disable bias voltage - %s") then return result end
    result = states:set_value("PELTIER", 0)
    if step_failed(result, "Failed to turn off peltier - %s") then return result end
    result = states:set_value("DETECTOR_EN", 0)
    if step_failed(result, "Failed to disable frontend +5V power rail - %s") then return result end
    return success()
end

local function is_powered_tavin()
    -- Let the hardware settle before the check.
    Std.sleep(1)
    local states = Usb.VendorCmd.States.new(device)
    local monitors = Usb.VendorCmd.Monitors.new(device)
    local enabled = states:get_value("DETECTOR_EN")
    if type(enabled) ~= "number" then
        Log.warn(string.format("Failed to read state '%s' - %s ", "DETECTOR_EN", tostring(enabled)))
        return false
    end
    if enabled == 0 then
        return false
    end
    local supply = monitors:get_value("MONITOR_5V")
    if type(supply) ~= "number" then
        Log.warn(string.format("Failed to read monitor '%s' - %s ", "MONITOR_5V", tostring(supply)))
        return false
    end
    return supply > 0
end

local function is_powered_fe()
    return is_powered_tavin()
end

return {
    powerup_unit = powerup_fe,
    powerdown_unit = powerdown_fe,
    is_unit_powered = is_powered_fe,
}
