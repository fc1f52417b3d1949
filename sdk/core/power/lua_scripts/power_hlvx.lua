-- Power unit "backend" of the read-out boards: DC/DC rails, DDR supply, FPGA, GPIF, clocks and
-- the back end's peripherals.

local DC_RAILS = { "DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3" }

local function failed(result)
    return result:value() ~= 0
end

local function success()
    return Std.ErrorCode.new()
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

local function set_with_retry(name, states, value)
    local result = states:set_value(name, value)
    if failed(result) then
        result = states:set_value(name, value)
    end
    return result
end

local function set_rails(states, rails, value)
    for _, name in ipairs(rails) do
        local result = set_with_retry(name, states, value)
        if failed(result) then
            Log.error(string.format("Failed to set state '%s' - %s ", name, tostring(result)))
            return result
        end
    end
    return success()
end

local function power_up_dcdc(states)
    return set_rails(states, DC_RAILS, 1)
end

local function power_down_dcdc(states)
    return set_rails(states, { "DC_3V3", "DC_2V5", "DC_1V8", "DC_1V0" }, 0)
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

-- Logs `message` (a format with one %s) when the step failed; true then.
local function step_failed(result, message)
    if failed(result) then
        Log.error(string.format(message, tostring(result)))
        return true
    end
    return false
end

local function hlvx_prepare(states)
    local steps = {
        { "BIAS", "Failed to disable bias voltage - %s" },
        { "PELTIER", "Failed to disable peltier controller - %s" },
        { "DETECTOR_EN", "Failed to disable detector - %s" },
        { "GPIF_EN", "Failed to disable GPIF - %s" },
    }
    local result
    for _, step in ipairs(steps) do
        result = states:set_value(step[1], 0)
        if failed(result) then
            Log.debug(string.format(step[2], tostring(result)))
        end
    end
    return result
end

local function hlvx_powerup_be(states, commands)
    local result = commands:invoke("TUSB322")
    if step_failed(result, "USB cable mux initialization failed - %s") then return result end
    Log.info("USB cable mux initialization: OK")

    if not is_powered_dcdc(states) then
        commands:invoke("MAIN_PWR_RESET")
        result = power_up_dcdc(states)
        if step_failed(result, "Failed to power up the DC/DC converter - %s") then return result end
        Log.info("DC/DC converter power rails enabled.")
        result = states:set_value("DDR_PWR_EN", 1)
        if step_failed(result, "Failed to power up the DDR power - %s") then return result end
        Log.info("DDR power rail enabled.")
        result = commands:invoke("FPGA_CONF", 40)
        if step_failed(result, "Failed to configure FPGA - %s") then return result end
    else
        -- The rails are on already: force the FPGA to initialise again.
        local force = Std.MemSlab.new("\1\0\0\0")
        result = commands:invoke_out("FPGA_RECONF", force:as_span(), 40)
        if step_failed(result, "Failed to reconfigure FPGA - %s") then return result end
    end
    Log.info("FPGA configuration completed.")

    result = states:set_value("GPIF_EN", 1)
    if step_failed(result, "Failed to enable GPIF - %s") then return result end
    -- The 200 MHz clock reference, then clocks 1 to 3.
    local reference = Std.MemSlab.new("\x60\x00\x1E\x00\x08\x04\x19\x00\x02\x00\x02\x00")
    result = commands:invoke_out("MAIN_CLK_SETUP", reference:as_span())
    if step_failed(result, "Failed to configure main clock - %s") then return result end
    local clocks = Std.MemSlab.new("\x80\x00\x04\x00")
    result = commands:invoke_out("MAIN_CLK_SETUP", clocks:as_span())
    if step_failed(result, "Failed to configure main clock - %s") then return result end
    result = states:set_value("MAIN_CLK", 1)
    if step_failed(result, "Failed to enable main clock - %s") then return result end
    result = commands:invoke("LOAD_EEPROM")
    if step_failed(result, "Failed to load values from EEPROM - %s") then return result end
    result = commands:invoke("XSPI_INIT")
    if step_failed(result, "Failed to initialize XSPI - %s") then return result end
    Log.info("XSPI initialization completed.")
    result = commands:invoke("XADC_INIT")
    if step_failed(result, "Failed to initialize XADC - %s") then return result end
    result = commands:invoke("BIAS_DAC_RESET")
    if step_failed(result, "Failed to reset bias DAC - %s.") then return result end
    return result
end

local function powerup_be()
    local states = Usb.VendorCmd.States.new(device)
    local commands = Usb.VendorCmd.Commands.new(device)
    local versions = Usb.VendorCmd.Versions.new(device)

    local result = log_version(versions, "FX3_FW")
    if failed(result) then return result end
    result = hlvx_prepare(states)
    if failed(result) then
        Log.warn(string.format("Power up sequence preparation failed - %s", tostring(result)))
    end
    result = hlvx_powerup_be(states, commands)
    if failed(result) then
        Log.error("Backend power up sequence failed.")
        return result
    end
    result = log_version(versions, "Halvex")
    if failed(result) then return result end
    Log.info("Backend successfully powered up.")
    return success()
end

local function powerdown_be()
    local states = Usb.VendorCmd.States.new(device)
    local result = states:set_value("MAIN_CLK", 0)
    if step_failed(result, "Failed to disable main clock - %s") then return result end
    result = states:set_value("GPIF_EN", 0)
    if step_failed(result, "Failed to disable GPIF - %s") then return result end
    result = power_down_dcdc(states)
    if step_failed(result, "Failed to power down the DC/DC converter - %s") then return result end
    return success()
end

local function is_powered()
    local states = Usb.VendorCmd.States.new(device)
    local all_on = true
    for _, name in ipairs({ "MAIN_CLK", "GPIF_EN", "DDR_PWR_EN", "DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3" }) do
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
    powerup_unit = powerup_be,
    powerdown_unit = powerdown_be,
    is_unit_powered = is_powered,
}
