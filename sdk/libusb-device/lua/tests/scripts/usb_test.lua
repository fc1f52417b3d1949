-- Usb: request fields, VendorCommand, EgressCommand and IngressCommand, UsbDevice, DeviceInfo,
-- UsbContext. `device` is the opened emulated board; `Emu` shows what it received.
local T = {}

local ERROR = -2
local VENDOR_OUT, VENDOR_IN = 0x40, 0xC0

local function id(n) return Usb.CommandId.new(n) end

-- The vendor requests the board saw, checked against the expected setups.
local function expect_controls(want, what)
  local got = Emu.controls()
  eq(#got, #want, (what or "requests") .. ": count")
  for i, w in ipairs(want) do
    for k, v in pairs(w) do eq(got[i][k], v, string.format("%s: request %d field %s", what or "requests", i, k)) end
  end
  return got
end

local function is_ok(ec, what)
  eq(tostring(ec), tostring(Std.ErrorCode.new()), what)
  eq(ec:value(), 0, what)
end

function T.tables_hold_their_types()
  for _, name in ipairs({"CommandId", "wValue", "wIndex", "wLength", "EgressCommand", "IngressCommand", "DeviceInfo",
                         "UsbDevice", "UsbContext", "VendorCommand"}) do
    eq(type(Usb[name]), "table", "Usb." .. name)
    eq(type(Usb[name].new), "function", "Usb." .. name .. ".new")
  end
end

function T.request_fields_are_opaque_integers_of_their_width()
  check(id(1) == id(1), "equal ids")
  check(id(1) ~= id(2), "different ids")
  check(Usb.wValue.new(0x1234) == Usb.wValue.new(0x1234), "equal values")
  check(Usb.wLength.new(8) ~= nil, "wLength")
  eq(id(1).get, nil, "no way back to the number")
  raises(function() id(3.0) end, "sol: no matching function call takes this number of arguments")
  raises(function() id("1") end, "sol: no matching function call takes this number of arguments")
  raises(function() Usb.wIndex.new() end, "sol: no matching function call takes this number of arguments")
  -- Truncated to the field's width: 0x1B3 as a request number is 0xB3, 0x12345 as wValue 0x2345.
  local c = Usb.VendorCommand.new(id(0x1B3), Usb.wValue.new(0x12345), Usb.wIndex.new(-1), Std.MemSlab.new(0):as_span())
  check(c:command() == id(0xB3), "truncated request")
  check(c:value() == Usb.wValue.new(0x2345), "truncated value")
  check(c:index() == Usb.wIndex.new(0xFFFF), "truncated index")
end

function T.vendor_command_constructors()
  local c = Usb.VendorCommand.new(id(0xB3))
  check(c:command() == id(0xB3), "command")
  check(c:value() == Usb.wValue.new(0), "value 0")
  check(c:index() == Usb.wIndex.new(0), "index 0")
  eq(c:buffer():size(), 0, "empty buffer")

  local s = slab(1, 2, 3)
  c = Usb.VendorCommand.new(id(7), s:as_span())
  check(c:value() == Usb.wValue.new(0) and c:index() == Usb.wIndex.new(0), "value and index 0")
  eq(hex(c:buffer()), "01 02 03", "the slab's bytes")
  eq(c:buffer():data(), s:data(), "a view, not a copy")

  c = Usb.VendorCommand.new(id(7), Usb.wValue.new(5), Usb.wIndex.new(6), s:as_span())
  check(c:value() == Usb.wValue.new(5) and c:index() == Usb.wIndex.new(6), "all four fields")

  local no_match = "sol: no matching function call takes this number of arguments and the specified types"
  raises(function() Usb.VendorCommand.new(1) end, no_match, "a plain integer")
  raises(function() Usb.VendorCommand.new(id(1), s) end, no_match, "a slab instead of a view")
  raises(function() Usb.VendorCommand.new(id(1), Usb.wValue.new(1)) end, no_match, "two fields, no buffer")
  raises(function() Usb.VendorCommand.new() end, no_match, "no argument")
end

function T.egress_without_buffer_sends_an_empty_request()
  local cmd = Usb.EgressCommand.new(Usb.VendorCommand.new(id(0xB3)))
  is_ok(cmd:send_to(device, 1), "send_to")
  expect_controls({{type = VENDOR_OUT, request = 0xB3, value = 0, index = 0, length = 0, data = ""}})
end

function T.egress_sends_the_bytes_the_slab_holds_when_sent()
  local s = Std.MemSlab.new("abcd")
  local cmd = Usb.EgressCommand.new(Usb.VendorCommand.new(id(0x21), Usb.wValue.new(0x102), Usb.wIndex.new(0x304),
                                                         s:as_span()))
  Std.Bitmanip.u32_to_span_be(0x11223344, s:as_span())
  is_ok(cmd:send_to(device, 10), "send_to")
  expect_controls({{type = VENDOR_OUT, request = 0x21, value = 0x102, index = 0x304, length = 4,
                    data = "\x11\x22\x33\x44"}})
end

function T.ingress_fills_the_slab_with_the_reply()
  Emu.set_reply("\8\7\6\5\4\3\2\1")
  local s = Std.MemSlab.new(8)
  local cmd = Usb.IngressCommand.new(Usb.VendorCommand.new(id(0x22), s:as_span()))
  is_ok(cmd:send_to(device, 10), "send_to")
  expect_controls({{type = VENDOR_IN, request = 0x22, value = 0, index = 0, length = 8}})
  eq(tostring(s), "\8\7\6\5\4\3\2\1", "reply bytes")
end

function T.a_request_keeps_its_buffer_alive()
  -- Neither the slab nor its view is referenced by the script any more.
  local cmd = Usb.IngressCommand.new(Usb.VendorCommand.new(id(0x22), Std.MemSlab.new(16):as_span()))
  collectgarbage()
  collectgarbage()
  is_ok(cmd:send_to(device, 10), "send_to into the kept buffer")
  expect_controls({{type = VENDOR_IN, request = 0x22, length = 16}})
end

function T.a_refused_request_returns_the_stall()
  local ec = Usb.IngressCommand.new(Usb.VendorCommand.new(id(0xEE), Std.MemSlab.new(4):as_span())):send_to(device, 10)
  check(string.find(tostring(ec), "^transfer: ") ~= nil, "transfer category: " .. tostring(ec))
  check(ec ~= Std.ErrorCode.new(), "failure")
  ec = Usb.EgressCommand.new(Usb.VendorCommand.new(id(0xEE))):send_to(device, 10)
  check(string.find(tostring(ec), "^transfer: ") ~= nil, "transfer category: " .. tostring(ec))
  -- No error reply is read: only the two requests reached the board.
  expect_controls({{request = 0xEE, status = -32}, {request = 0xEE, status = -32}})
end

function T.a_data_stage_longer_than_wlength_is_refused()
  local cmd = Usb.IngressCommand.new(Usb.VendorCommand.new(id(0x22), Std.MemSlab.new(65536):as_span()))
  eq(cmd:send_to(device, 10), Std.make_error_code(Std.Errc.invalid_argument), "EINVAL")
  check(Emu.log_has(ERROR, "exceed the 65535 bytes a request can carry"), "logged")
  expect_controls({})
end

function T.time_outs()
  local cmd = Usb.EgressCommand.new(Usb.VendorCommand.new(id(0x30)))
  is_ok(cmd:send_to(device, 0.5), "a fraction of a second")
  eq(cmd:send_to(device, 0 / 0), Std.make_error_code(Std.Errc.invalid_argument), "NaN")
  raises(function() cmd:send_to(device, "1") end, "stack index 3, expected number, received string", "a string")
  raises(function() cmd:send_to(device) end, "stack index 3, expected number, received no value", "missing")
  raises(function() cmd:send_to(nil, 1) end, "stack index 2, expected UsbDevice, received nil", "no device")
  raises(function() cmd:send_to(Std.MemSlab.new(1), 1) end, "stack index 2, expected UsbDevice, received MemSlab",
         "not a device")
end

function T.requests_on_a_closed_device_fail_with_an_error_code()
  is_ok(device:close(), "close")
  eq(device:isOpen(), false, "closed")
  is_ok(device:close(), "closing again")
  local s = Std.MemSlab.new(4)
  local not_connected = Std.make_error_code(Std.Errc.not_connected)
  eq(Usb.EgressCommand.new(Usb.VendorCommand.new(id(1))):send_to(device, 1), not_connected, "egress")
  eq(Usb.IngressCommand.new(Usb.VendorCommand.new(id(1), s:as_span())):send_to(device, 1), not_connected, "ingress")
  check(Emu.log_has(ERROR, "refused: the device is not open"), "logged")
  expect_controls({})
  is_ok(device:open(), "open again")
  eq(device:isOpen(), true, "open")
  eq(device:open(), Std.make_error_code(Std.Errc.device_or_resource_busy), "opening an open device")
  is_ok(Usb.EgressCommand.new(Usb.VendorCommand.new(id(1))):send_to(device, 1), "after reopening")
end

function T.a_device_in_use_cannot_be_closed()
  Emu.mark_in_use(true)
  eq(device:close(), Std.make_error_code(Std.Errc.device_or_resource_busy), "EBUSY")
  eq(device:isOpen(), true, "still open")
  check(Emu.log_has(ERROR, "is in use by the library and cannot be closed by a script"), "logged")
  Emu.mark_in_use(false)
  is_ok(device:close(), "closed once released")
end

function T.usb_device_is_not_constructible()
  raises(function() Usb.UsbDevice.new() end, "sol: cannot call this constructor (tagged as non-constructible)")
  raises(function() device.close() end, "sol: received nil for 'self' argument")
  raises(function() device.close(Std.MemSlab.new(1)) end, "value at this index does not properly reflect")
end

function T.device_info()
  local info = Usb.DeviceInfo.new()
  for _, f in ipairs({"manufacturer", "product", "version", "serial", "path"}) do eq(info[f], "", f) end
  is_ok(device:get_info(info), "get_info")
  eq(info.manufacturer, "Velk", "manufacturer")
  eq(info.product, "Emulated read-out board", "product")
  eq(info.serial, "EMU00001", "serial")
  eq(info.version, "1.00", "version")
  check(string.match(info.path, "^%d+%.%d+%.%d+$") ~= nil, "path " .. info.path)
  info.serial = "changed"
  eq(info.serial, "changed", "writable")
  raises(function() info.serial = 5 end, "expected string", "typed")
  -- Closed, the device still answers through a temporary handle.
  is_ok(device:close(), "close")
  local closed = Usb.DeviceInfo.new()
  is_ok(device:get_info(closed), "get_info while closed")
  eq(closed.serial, "EMU00001", "serial while closed")
  raises(function() device:get_info() end, "expected DeviceInfo, received no value", "without a DeviceInfo")
end

function T.a_context_of_its_own_enumerates_closed_devices()
  local ctx = Usb.UsbContext.new()
  local none = ctx:enum_devices(0x1209, 0x7777)
  eq(#none, 0, "no match")
  eq(none[1], nil, "nothing at 1")
  local devs = ctx:enum_devices(0x1209, 0xAD0E)
  eq(#devs, 1, "one board")
  local n = 0
  for i, d in ipairs(devs) do
    n = n + 1
    eq(d:isOpen(), false, "enumerated closed")
  end
  for k, d in pairs(devs) do eq(k, 1, "pairs key") end
  eq(n, 1, "ipairs")
  raises(function() devs[1] = device end, "cannot modify the elements of a read-only container")
  -- An element outlives its list and the context.
  local d = devs[1]
  devs, ctx = nil, nil
  collectgarbage()
  collectgarbage()
  local info = Usb.DeviceInfo.new()
  is_ok(d:get_info(info), "get_info of a kept element")
  eq(info.serial, "EMU00001", "the same board")
  -- A request on the closed device fails and the process goes on.
  eq(Usb.EgressCommand.new(Usb.VendorCommand.new(id(1))):send_to(d, 1), Std.make_error_code(Std.Errc.not_connected),
     "closed element")
  is_ok(d:close(), "closing a closed device")
  raises(function() Usb.UsbContext.new(1) end, "sol: no matching function call")
end

return T
