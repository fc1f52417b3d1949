-- Power unit "frontend" of the read-out board with the Timepix3 front end.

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

-- Switches a rail on and watches its power-good monitors. A rail that does not come up is
-- logged, not failed. The logged status is the worst of the monitors, so a monitor that failed
-- is never hidden by a later one that came up.
local function enable_and_pg_check(states, monitors, rail)
    local result = states:set_value(rail.state, 1)
    if failed(result) then
        Log.error(string.format("Failed to enable the %s - %s", rail.name, tostring(result)))
        return result
    end
    local rank = { OK = 1, UNKNOWN = 2, FAIL = 3 }
    local worst = "OK"
    for _, monitor in ipairs(rail.monitors) do
        local status = "UNKNOWN"
        for _ = 1, 6 do
            local value = monitors:get_value(monitor)
            if type(value) ~= "number" then
                Log.warn(string.format("Unable to read %s rail power good monitor - %s", rail.name, tostring(value)))
            elseif value < 1 then
                status = "FAIL"
            else
                status = "OK"
                break
            end
            Std.sleep(1)
        end
        if rank[status] > rank[worst] then
            worst = status
        end
    end
    local line = string.format("%s rail: %s", first_to_upper(rail.name), worst)
    if worst == "OK" then
        Log.info(line)
    elseif worst == "FAIL" then
        Log.error(line)
    else
        Log.warn(line)
    end
    return result
end

local function hlvx_powerup_orvid()
    local states = Usb.VendorCmd.States.new(device)
    local commands = Usb.VendorCmd.Commands.new(device)
    local monitors = Usb.VendorCmd.Monitors.new(device)

    local result = states:set_value("PELTIER", 35)
    if step_failed(result, "Failed to configure Peltier temperature - %s") then return result end
    Log.info("Peltier configuration: OK")
    result = enable_and_pg_check(states, monitors,
        { name = "frontend power", state = "FRONTEND_EN", monitors = { "PG_FE_5V" } })
    if failed(result) then return result end
    result = commands:invoke("IO_EXP_INIT")
    if step_failed(result, "Failed initialize frontend I/O expander - %s.") then return result end
    result = commands:invoke("ADC_INIT")
    if step_failed(result, "Failed initialize frontend ADC - %s.") then return result end
    result = commands:invoke("TSENS_RESET")
    if step_failed(result, "Failed to reset frontend temperature sensor - %s.") then return result end
    return enable_and_pg_check(states, monitors,
        { name = "chip power", state = "DETECTOR_EN", monitors = { "PG_1V8", "PG_VDD", "PG_VDDA" } })
end

local function powerup_fe()
    return hlvx_powerup_orvid()
end

local function powerdown_fe()
    local states = Usb.VendorCmd.States.new(device)
    local steps = {
        { "BIAS", "Failed to disable bias voltage - %s" },
        { "PELTIER", "Failed to turn off peltier - %s" },
        { "DETECTOR_EN", "Failed to disable chip power rail - %s" },
        { "FRONTEND_EN", "Failed to disable frontend +5V power rail - %s" },
    }
    for _, step in ipairs(steps) do
        local result = states:set_value(step[1], 0)
        if step_failed(result, step[2]) then return result end
    end
    return success()
end

local function is_powered_orvid()
    local states = Usb.VendorCmd.States.new(device)
    local monitors = Usb.VendorCmd.Monitors.new(device)
    local powered = true
    for _, name in ipairs({ "FRONTEND_EN", "DETECTOR_EN" }) do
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
    for _, name in ipairs({ "MONITOR_5V", "PG_1V8", "PG_VDD", "PG_VDDA", "PG_FE_5V" }) do
        local value = monitors:get_value(name)
        if type(value) ~= "number" then
            Log.warn(string.format("Failed to read monitor '%s' - %s ", name, tostring(value)))
            powered = false
        elseif value <= 0 then
            powered = false
        end
    end
    return powered
end

local function is_powered_fe()
    return is_powered_orvid()
end

return {
    powerup_unit = powerup_fe,
    powerdown_unit = powerdown_fe,
    is_unit_powered = is_powered_fe,
}
