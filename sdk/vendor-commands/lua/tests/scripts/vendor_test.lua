-- Usb.VendorCmd against the emulated test board (`device`); `Emu` shows what the board received
-- and holds. Board items: commands FPGA_RECONF, READ_ID (IN), BROKEN (refused), SLOW (answers after
-- 300 ms); states BIAS 5 [-100, 100], RO 7 (read-only), TWIN twice; monitors TEMP 25.5, COUNT -3.7;
-- version FW "1.2.3".
local T = {}

local VC = Usb.VendorCmd
local ERROR = -2
local EINVAL = Std.make_error_code(Std.Errc.invalid_argument)

local function is_ok(ec, what) eq(tostring(ec), tostring(Std.ErrorCode.new()), what) end
local function is_error_code(v) return getmetatable(v) == getmetatable(Std.ErrorCode.new()) end
-- A failure of the given category ("axi", "firmware", "i2c", "libusb", "transfer", "generic").
local function fails_with(v, category, what)
  check(is_error_code(v), (what or "result") .. " is an ErrorCode, got " .. tostring(v))
  check(string.find(tostring(v), "^" .. category .. ": ") ~= nil, (what or "result") .. ": " .. tostring(v))
end
local function span_of(text) return Std.MemSlab.new(text):as_span() end
local function requests(code)
  local n = 0
  for _, c in ipairs(Emu.controls()) do if code == nil or c.request == code then n = n + 1 end end
  return n
end

function T.tables_hold_their_members()
  for _, f in ipairs({"axi_read", "axi_write", "axi_stream_start", "i2c_transfer_8", "i2c_transfer_16", "gpio_set",
                      "gpio_get"}) do
    eq(type(VC[f]), "function", f)
  end
  for _, t in ipairs({"Commands", "States", "StateRange", "Monitors", "MonitorRange", "Versions", "SpiBus", "SpiStats",
                      "Vorn", "ChipGeometry", "ChipDimensions", "Cypress", "CypressVersion", "EepromDevice"}) do
    eq(type(VC[t]), "table", t)
  end
  for _, t in ipairs({"ValueType", "Flags", "UpdateReceiver"}) do eq(type(VC.Monitors[t]), "table", "Monitors." .. t) end
end

function T.commands()
  local c = VC.Commands.new(device)
  local names = c:names()
  eq(#names, 4, "#names")
  eq(names[1], "FPGA_RECONF", "id 0")
  eq(names[4], "SLOW", "id 3")
  is_ok(c:invoke("FPGA_RECONF"), "invoke")
  eq(Emu.command_invocations("FPGA_RECONF"), 1, "invoked once")
  is_ok(c:invoke_out("FPGA_RECONF", span_of("\1\2\3\4"), 40), "invoke_out with a time-out")
  eq(Emu.command_data("FPGA_RECONF"), "\1\2\3\4", "data stage")
  local s = Std.MemSlab.new(4)
  is_ok(c:invoke_in("READ_ID", s:as_span()), "invoke_in")
  eq(tostring(s), "\xA0\xA1\xA2\xA3", "reply bytes")
  fails_with(c:invoke("BROKEN"), "axi", "refused command")
  raises(function() c:invoke(5) end, "expected string, received number")
  raises(function() c:invoke("FPGA_RECONF", "10") end, "stack index 3, expected number, received string")
end

function T.unknown_names_are_logged_and_send_nothing()
  local c = VC.Commands.new(device)
  local before = requests()
  eq(c:invoke("nope"), EINVAL, "unknown")
  check(Emu.log_has(ERROR, "Command 'nope' is not recognized by the device."), "logged")
  eq(c:invoke("fpga_reconf"), EINVAL, "case matters")
  eq(c:invoke_out("nope", span_of("ab")), EINVAL, "invoke_out")
  eq(c:invoke_in("nope", span_of("ab")), EINVAL, "invoke_in")
  eq(requests(), before, "nothing sent")
  local st = VC.States.new(device)
  local v = st:get_value("nope")
  check(is_error_code(v), "an ErrorCode, not an integer")
  check(Emu.log_has(ERROR, "State 'nope' is not recognized by the device."), "State")
  check(is_error_code(VC.Monitors.new(device):get_value("nope")), "monitor")
  check(Emu.log_has(ERROR, "Monitor 'nope' is not recognized by the device."), "Monitor")
  check(is_error_code(VC.Versions.new(device):get_value("nope")), "version")
  check(Emu.log_has(ERROR, "Component 'nope' is not recognized by the device."), "Component")
end

function T.a_time_out_of_the_script_is_used()
  local c = VC.Commands.new(device)
  local ec = c:invoke_out("SLOW", span_of("x"), 0.05)
  check(is_error_code(ec) and ec:value() ~= 0, "timed out: " .. tostring(ec))
  is_ok(c:invoke_out("SLOW", span_of("x")), "10 s by default")
end

function T.states()
  local s = VC.States.new(device)
  eq(#s:names(), 4, "#names")
  local v = s:get_value("BIAS")
  eq(math_type(v), "integer", "an integer")
  eq(v, 5, "value")
  is_ok(s:set_value("BIAS", -20), "set_value")
  eq(Emu.state("BIAS"), -20, "on the board")
  eq(s:get_value("BIAS", 2), -20, "read back with a time-out")
  fails_with(s:set_value("RO", 1), "firmware", "read-only")
  fails_with(s:set_value("BIAS", 1000), "firmware", "out of limits")
  -- Truncated to int32: 2^32 + 3 is 3.
  is_ok(s:set_value("BIAS", 4294967299), "truncated")
  eq(Emu.state("BIAS"), 3, "truncated value")
  raises(function() s:set_value("BIAS", 1.5) end, "not a numeric type that fits exactly an integer")
  -- The first of two equal names is used.
  is_ok(s:set_value("TWIN", 9), "twin")
  eq(Emu.state("TWIN"), 9, "the lower id")
  local r = VC.StateRange.new(1, 2)
  is_ok(s:get_limits("BIAS", r), "get_limits")
  eq(r:min(), -100, "min")
  eq(r:max(), 100, "max")
  local untouched = VC.StateRange.new(1, 2)
  eq(s:get_limits("nope", untouched), EINVAL, "unknown")
  eq(untouched:min(), 1, "untouched min")
  eq(untouched:max(), 2, "untouched max")
  eq(VC.StateRange.new(5, 1):max(), 5, "max raised to min")
  raises(function() VC.StateRange.new() end, "sol: no matching function call")
  raises(function() VC.StateRange.new(1.5, 2) end, "sol: no matching function call")
end

function T.monitors_and_versions()
  local m = VC.Monitors.new(device)
  eq(#m:names(), 2, "#names")
  eq(m:names()[2], "COUNT", "id 1")
  local v = m:get_value("TEMP")
  eq(math_type(v), "float", "a number")
  eq(v, 25.5, "value")
  local r = VC.MonitorRange.new(0, 0)
  is_ok(m:get_range("TEMP", r, 5), "get_range")
  eq(r:min(), -40.0, "min")
  eq(r:max(), 125.0, "max")
  eq(VC.MonitorRange.new(2.5, 1):max(), 2.5, "max raised to min")
  local ver = VC.Versions.new(device)
  eq(#ver:names(), 1, "#names")
  eq(ver:get_value("FW"), "1.2.3", "version text")
end

function T.construction_failures_are_lua_errors()
  Emu.refuse(0x01, 0)
  local e = raises(function() VC.Commands.new(device) end, "axi: ")
  check(string.find(e, "^axi: ") ~= nil, "the error is the category and message: " .. e)
  check(Emu.log_has(ERROR, "An exception occurred while running a Lua script: axi: "), "logged")
  Emu.refuse(0xD0, -1)
  raises(function() VC.SpiBus.new(device, 0) end, "axi: ")
  Emu.refuse(-1, -1)
  raises(function() VC.SpiBus.new(device, 7) end, "xilinx: device not found", "unknown bus")
end

function T.requests_on_a_closed_device_fail_with_an_error_code()
  local c = VC.Commands.new(device)
  local v = VC.Vorn.new(device)
  local cy = VC.Cypress.new(device)
  is_ok(device:close(), "close")
  local before = requests()
  local not_connected = Std.make_error_code(Std.Errc.not_connected)
  eq(c:invoke("FPGA_RECONF"), not_connected, "invoke")
  eq(VC.axi_read(device, 0x1000), not_connected, "axi_read")
  eq(VC.gpio_get(device, 1), not_connected, "gpio_get")
  eq(v:get_bias(), not_connected, "get_bias")
  eq(cy:get_id(), not_connected, "get_id")
  raises(function() VC.States.new(device) end, "generic: ")
  eq(requests(), before, "nothing reached the board")
end

function T.axi_and_gpio()
  eq(VC.axi_read(device, 0x1000), 0xDEADBEEF, "axi_read")
  is_ok(VC.axi_write(device, 0x1000, 0x12345678), "axi_write")
  eq(Emu.axi(0x1000), 0x12345678, "written")
  fails_with(VC.axi_read(device, 0x3000), "axi", "unmapped")
  fails_with(VC.axi_write(device, 0x2000, 1), "axi", "read-only")
  is_ok(VC.axi_stream_start(device), "axi_stream_start")
  eq(Emu.stream_starts(), 1, "stream started")
  is_ok(VC.gpio_set(device, 3, true), "gpio_set")
  eq(Emu.gpio(3), true, "pin high")
  eq(VC.gpio_get(device, 3), true, "gpio_get")
  is_ok(VC.gpio_set(device, 3, false), "gpio_set low")
  eq(VC.gpio_get(device, 3), false, "pin low")
  fails_with(VC.gpio_get(device, 40), "transfer", "no such pin (a plain request)")
  raises(function() VC.gpio_set(device, 3, 1) end, "expected boolean, received number")
  raises(function() VC.axi_read(nil, 1) end, "expected UsbDevice, received nil")
end

function T.i2c()
  is_ok(VC.i2c_transfer_8(device, 0xA0, 0x10, span_of("\1\2\3")), "write")
  eq(Emu.i2c(0x10, 3), "\1\2\3", "on the bus")
  local s = Std.MemSlab.new(3)
  is_ok(VC.i2c_transfer_8(device, 0xA1, 0x10, s:as_span()), "read")
  eq(tostring(s), "\1\2\3", "read back")
  is_ok(VC.i2c_transfer_16(device, 0xA0, 0x0020, span_of("\9")), "16-bit register")
  eq(Emu.i2c(0x20, 1), "\9", "at the 16-bit register")
  local i2c = {}
  for _, c in ipairs(Emu.controls()) do if c.request == 0x92 then i2c[#i2c + 1] = c end end
  eq(#i2c, 3, "three transfers")
  eq(i2c[1].index, 0x1A0, "8-bit register flags")
  eq(i2c[2].index, 0x1A1, "read")
  eq(i2c[3].index, 0x3A0, "16-bit register flags")
  eq(i2c[3].value, 0x20, "register")
  fails_with(VC.i2c_transfer_8(device, 0xB0, 0, span_of("\1")), "i2c", "no device")
end

function T.spi()
  local bus = VC.SpiBus.new(device, 0)
  is_ok(bus:start(), "start")
  is_ok(bus:transmit(1, span_of("abc")), "transmit")
  eq(Emu.spi_sent()[1], "abc", "sent")
  Emu.spi_queue("xyz")
  local s = Std.MemSlab.new(3)
  is_ok(bus:receive(1, s:as_span()), "receive")
  eq(tostring(s), "xyz", "received")
  fails_with(bus:transmit(2, span_of("a")), "xilinx", "no slave")
  Emu.spi_stats(0, 99)
  local st = bus:get_stats()
  eq(st.transferred, 99, "transferred")
  eq(st.mode_faults, 1, "mode_faults")
  eq(st.interrupts, 7, "interrupts")
  eq(st.rx_overruns, 0, "rx_overruns")
  raises(function() st.transferred = 1 end, "sol: cannot write to a sol::readonly variable")
  eq(VC.SpiStats.new().transferred, 0, "new stats")
  is_ok(bus:clear_stats(), "clear_stats")
  is_ok(bus:self_test(), "self_test")
  Emu.spi_self_test_passes(0, false)
  check(bus:self_test():value() ~= 0, "failed self-test")
  is_ok(bus:stop(), "stop")
  check(bus:transmit(1, span_of("a")):value() ~= 0, "transmit when stopped")
  is_ok(bus:reset(), "reset")
end

function T.vorn()
  local v = VC.Vorn.new(device)
  is_ok(v:set_bias(12.5), "set_bias")
  eq(Emu.bias(), 12.5, "on the board")
  eq(v:get_bias(), 12.5, "get_bias")
  fails_with(v:set_bias(1000), "firmware", "beyond the limits")

  local g = VC.ChipGeometry.new()
  local d = g:dimensions()
  eq(d.rows, 0, "empty rows")
  eq(d.columns, 0, "empty columns")
  is_ok(v:get_chip_geometry(g), "get_chip_geometry")
  d = g:dimensions()
  eq(d.rows, 2, "rows")
  eq(d.columns, 3, "columns")
  local seen = {}
  for r, row in pairs(g:iter()) do
    for c, byte in pairs(row) do seen[#seen + 1] = string.format("%d,%d=%d", r, c, byte) end
  end
  eq(table_concat(seen, " "), "1,1=1 1,2=2 1,3=3 2,1=4 2,2=5 2,3=6", "iter")
  d = VC.ChipGeometry.new(3, 4):dimensions()
  eq(d.rows, 3, "new rows")
  eq(d.columns, 4, "new columns")
  local dims = VC.ChipDimensions.new()
  eq(dims.rows, 0, "ChipDimensions rows")
  dims.rows = 5
  dims.columns = 70000
  eq(dims.rows, 5, "writable")
  eq(dims.columns, 70000 % 65536, "cut to 16 bits")

  local fsr = Std.MemSlab.new(string.rep("F", 16) .. string.rep("S", 16))
  is_ok(v:fsr_write(1, fsr:as_span()), "fsr_write")
  eq(Emu.fsr(1), tostring(fsr), "on the board")
  local back = Std.MemSlab.new(32)
  is_ok(v:fsr_read(1, back:as_span()), "fsr_read")
  eq(tostring(back), tostring(fsr), "read back")
  local before = requests()
  eq(v:fsr_read(1, Std.MemSlab.new(31):as_span()), EINVAL, "31 bytes")
  eq(v:fsr_write(1, Std.MemSlab.new(33):as_span()), EINVAL, "33 bytes")
  check(Emu.log_has(ERROR, "An FSR view must hold 32 bytes, this one holds 31; nothing was sent."), "logged")
  eq(requests(), before, "nothing sent")
  fails_with(v:fsr_read(9, back:as_span()), "firmware", "no such chip")

  eq(v:get_chip_id(1), "W0007_B05", "get_chip_id")
  fails_with(v:get_chip_id(50), "firmware", "no such chip")
  is_ok(v:conf_matrix_write(), "conf_matrix_write")
  eq(Emu.conf_begins(), 1, "begun")
  is_ok(v:acquire_single(0.5), "acquire_single")
  is_ok(v:acquire_multi(2), "acquire_multi")
  eq(Emu.frames(), 2, "frames")
  is_ok(v:acquire_abort(), "acquire_abort")
  eq(Emu.aborts(), 1, "aborted")
end

function T.cypress()
  local c = VC.Cypress.new(device)
  eq(c:get_id(), "FX3EMU", "get_id")
  eq(c:get_id(5), "FX3EMU", "get_id with a time-out")
  local ver = c:get_version()
  eq(string.format("%d.%d.%d.%d", ver.major, ver.minor, ver.patch, ver.build), "3.1.7.42", "version")
  raises(function() ver.major = 1 end, "sol: cannot write to a sol::readonly variable")
  eq(VC.CypressVersion.new().major, 0, "new version")
  is_ok(c:write_ram(0x40000000, span_of("abcd")), "write_ram")
  eq(Emu.ram(0x40000000, 4), "abcd", "in RAM")
  local s = Std.MemSlab.new(4)
  is_ok(c:read_ram(0x40000000, s:as_span(), 5), "read_ram")
  eq(tostring(s), "abcd", "read back")
  -- A plain request: the stall itself comes back.
  fails_with(c:read_ram(0x10, s:as_span()), "transfer", "outside RAM")
  eq(VC.EepromDevice.Device0, 0, "Device0")
  eq(VC.EepromDevice.Device7, 7, "Device7")
  raises(function() VC.EepromDevice.Device0 = 3 end, "sol: cannot modify the elements of an enumeration table")
  is_ok(c:write_eeprom(VC.EepromDevice.Device0, 0x10, span_of("xy")), "write_eeprom")
  eq(Emu.eeprom(0x10, 2), "xy", "in the EEPROM")
  local e = Std.MemSlab.new(2)
  is_ok(c:read_eeprom(VC.EepromDevice.Device0, 0x10, e:as_span()), "read_eeprom")
  eq(tostring(e), "xy", "read back")
  check(c:read_eeprom(VC.EepromDevice.Device1, 0, e:as_span()):value() ~= 0, "no EEPROM there")
  is_ok(c:reset(), "reset")
  eq(Emu.resets(), 1, "reset once")
end

return T
