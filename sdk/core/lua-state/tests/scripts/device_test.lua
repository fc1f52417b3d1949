-- A host script run through the context's Lua state against the emulated test board (`device`):
-- every library a script sees, with the results and errors it gets back.
local function check(cond, what) if not cond then error(what or "check failed", 2) end end
local function ok(ec, what) check(ec:value() == 0, (what or "request") .. ": " .. tostring(ec)) end
local ErrorCode = getmetatable(Std.ErrorCode.new())
local function is_error(v) return getmetatable(v) == ErrorCode and v:value() ~= 0 end
local VC = Usb.VendorCmd

-- Std and Std.Bitmanip
local slab = Std.MemSlab.new(4)
Std.Bitmanip.u32_to_span_be(0x12345678, slab:as_span())
check(tostring(slab) == "\x12\x34\x56\x78", "u32_to_span_be")
check(Std.Bitmanip.get_bit_slice(0xF0, 7, 4) == 0xF, "get_bit_slice")
check(tostring(Std.make_error_code(Std.Errc.timed_out)):find("^generic: "), "make_error_code")

-- Usb: a raw request and the device's identity
local info = Usb.DeviceInfo.new()
ok(device:get_info(info), "get_info")
check(info.serial == "EMU00001", info.serial)
ok(Usb.EgressCommand.new(Usb.VendorCommand.new(Usb.CommandId.new(0x04), Usb.wValue.new(1), Usb.wIndex.new(2),
                                               Std.MemSlab.new(0):as_span())):send_to(device, 10), "raw GPIO set")
check(VC.gpio_get(device, 2) == true, "the raw request set the pin")

-- Usb.VendorCmd: named items, peripherals, controllers
local commands = VC.Commands.new(device)
check(#commands:names() == 1 and commands:names()[1] == "FPGA_RECONF", "names")
ok(commands:invoke("FPGA_RECONF"), "invoke")
check(commands:invoke("nope"):value() == 22, "unknown command")
local states = VC.States.new(device)
ok(states:set_value("BIAS", 42), "set_value")
check(states:get_value("BIAS") == 42, "get_value")
check(is_error(states:set_value("BIAS", 500)), "a value beyond the limits is refused")
check(VC.Monitors.new(device):get_value("TEMP") == 25.5, "monitor")
check(VC.Versions.new(device):get_value("FW") == "1.2.3", "version")
check(VC.axi_read(device, 0x1000) == 0xCAFE, "axi_read")
check(is_error(VC.axi_read(device, 0x3000)), "unmapped register")
check(VC.Cypress.new(device):get_version().minor == 1, "controller version")
ok(VC.SpiBus.new(device, 0):start(), "SPI start")
check(VC.Vorn.new(device):get_chip_id(0) == "W0000_A0", "chip id")

-- The monitor receiver can be started and stopped from a script.
local r = VC.Monitors.UpdateReceiver.new(device, 0x82)
ok(r:start({on_float_update = function() end}, {[1] = {name = "TEMP", type = 2}}, 10), "start")
check(r:is_running(), "running")
ok(r:stop(), "stop")

Log.warn("device script done")
