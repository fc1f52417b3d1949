-- Std.Bitmanip: the edge values, properties over pseudo-random values, short views, argument rules.
local T = {}
local B = Std.Bitmanip

function T.functions_in_registration_order_exist()
  local names = {"get_byte_u32", "bytes_to_u16", "bytes_to_u32", "float_from_span_le", "float_from_span_be",
                 "float_to_span_le", "float_to_span_be", "u32_to_span_le", "u32_to_span_be", "u32_from_span_le",
                 "u32_from_span_be", "i32_to_span_le", "i32_to_span_be", "i32_from_span_le", "i32_from_span_be",
                 "u16_to_u32", "bit_reverse_u32", "bit_reverse_u8", "bit_reverse_u16", "bit_reverse_span",
                 "get_bit_slice", "set_bit_slice", "left_shift_bits", "lower_nibble", "upper_nibble", "get_bit",
                 "write_bit"}
  local n = 0
  for _ in pairs(B) do n = n + 1 end
  eq(n, #names, "number of functions")
  for _, name in ipairs(names) do eq(type(B[name]), "function", name) end
end

-- { expression text, function, expected result }
local cases = {
  {"get_byte_u32(0x12345678, 0)", function() return B.get_byte_u32(0x12345678, 0) end, 0x78},
  {"get_byte_u32(0x12345678, 1)", function() return B.get_byte_u32(0x12345678, 1) end, 0x56},
  {"get_byte_u32(0x12345678, 3)", function() return B.get_byte_u32(0x12345678, 3) end, 0x12},
  {"get_byte_u32(0x12345678, 4)", function() return B.get_byte_u32(0x12345678, 4) end, 0},
  {"get_byte_u32(0x12345678, 255)", function() return B.get_byte_u32(0x12345678, 255) end, 0},
  {"bytes_to_u16(0x12, 0x34)", function() return B.bytes_to_u16(0x12, 0x34) end, 0x1234},
  {"bytes_to_u32(0x12, 0x34, 0x56, 0x78)", function() return B.bytes_to_u32(0x12, 0x34, 0x56, 0x78) end, 0x12345678},
  {"bytes_to_u32(0x1FF, 0, 0, 0x100)", function() return B.bytes_to_u32(0x1FF, 0, 0, 0x100) end, 0xFF000000},
  {"u16_to_u32(1, 2)", function() return B.u16_to_u32(1, 2) end, 65538},
  {"u16_to_u32(0xFFFF, 0xFFFF)", function() return B.u16_to_u32(0xFFFF, 0xFFFF) end, 0xFFFFFFFF},
  {"bit_reverse_u8(1)", function() return B.bit_reverse_u8(1) end, 0x80},
  {"bit_reverse_u8(0x80)", function() return B.bit_reverse_u8(0x80) end, 0x01},
  {"bit_reverse_u8(0x0F)", function() return B.bit_reverse_u8(0x0F) end, 0xF0},
  {"bit_reverse_u16(1)", function() return B.bit_reverse_u16(1) end, 0x8000},
  {"bit_reverse_u16(0x00F1)", function() return B.bit_reverse_u16(0x00F1) end, 0x8F00},
  {"bit_reverse_u32(1)", function() return B.bit_reverse_u32(1) end, 0x80000000},
  {"bit_reverse_u32(0x12345678)", function() return B.bit_reverse_u32(0x12345678) end, 0x1E6A2C48},
  {"get_bit_slice(0xF0, 7, 4)", function() return B.get_bit_slice(0xF0, 7, 4) end, 0xF},
  {"get_bit_slice(0xDEADBEEF, 31, 0)", function() return B.get_bit_slice(0xDEADBEEF, 31, 0) end, 0xDEADBEEF},
  {"get_bit_slice(0xDEADBEEF, 3, 5)", function() return B.get_bit_slice(0xDEADBEEF, 3, 5) end, 0},
  {"get_bit_slice(0xDEADBEEF, 31, 31)", function() return B.get_bit_slice(0xDEADBEEF, 31, 31) end, 1},
  {"get_bit_slice(0xFF, 256, 0)", function() return B.get_bit_slice(0xFF, 256, 0) end, 1},  -- msb truncated to 0
  {"set_bit_slice(0xFF, 0x1F, 7, 4)", function() return B.set_bit_slice(0xFF, 0x1F, 7, 4) end, 0xFF},
  {"set_bit_slice(0, 0xA, 7, 4)", function() return B.set_bit_slice(0, 0xA, 7, 4) end, 0xA0},
  {"set_bit_slice(0x12345678, 0, 31, 0)", function() return B.set_bit_slice(0x12345678, 0, 31, 0) end, 0},
  {"set_bit_slice(0x12345678, 0xF, 3, 5)", function() return B.set_bit_slice(0x12345678, 0xF, 3, 5) end, 0x12345678},
  {"left_shift_bits(1, 31)", function() return B.left_shift_bits(1, 31) end, 0x80000000},
  {"left_shift_bits(1, 32)", function() return B.left_shift_bits(1, 32) end, 1},
  {"left_shift_bits(3, 33)", function() return B.left_shift_bits(3, 33) end, 6},
  {"left_shift_bits(0xFFFFFFFF, 4)", function() return B.left_shift_bits(0xFFFFFFFF, 4) end, 0xFFFFFFF0},
  {"lower_nibble(0xAB)", function() return B.lower_nibble(0xAB) end, 0xB},
  {"lower_nibble(0x11F)", function() return B.lower_nibble(0x11F) end, 0xF},  -- truncated to 0x1F first
  {"upper_nibble(0xAB)", function() return B.upper_nibble(0xAB) end, 0xA},
  {"get_bit(8, 3)", function() return B.get_bit(8, 3) end, true},
  {"get_bit(8, 2)", function() return B.get_bit(8, 2) end, false},
  {"get_bit(8, 35)", function() return B.get_bit(8, 35) end, true},
  {"write_bit(0, 3, true)", function() return B.write_bit(0, 3, true) end, 8},
  {"write_bit(0xFF, 0, false)", function() return B.write_bit(0xFF, 0, false) end, 0xFE},
  {"write_bit(0, 32, true)", function() return B.write_bit(0, 32, true) end, 1},
  {"write_bit(-1, 31, false)", function() return B.write_bit(-1, 31, false) end, 0x7FFFFFFF},
}

function T.edge_values()
  for _, c in ipairs(cases) do eq(c[2](), c[3], c[1]) end
end

function T.u32_and_i32_views()
  local v = Std.MemSlab.new(4)
  B.u32_to_span_be(0x12345678, v:as_span())
  eq(hex(v), "12 34 56 78", "u32 be")
  B.u32_to_span_le(0x12345678, v:as_span())
  eq(hex(v), "78 56 34 12", "u32 le")
  eq(B.u32_from_span_le(v:as_span()), 0x12345678, "u32 from le")
  eq(B.u32_from_span_be(v:as_span()), 0x78563412, "u32 from be")
  eq(B.i32_from_span_be(slab(0xFF, 0xFF, 0xFF, 0xFE):as_span()), -2, "i32 from be")
  eq(B.i32_from_span_le(slab(0xFE, 0xFF, 0xFF, 0xFF):as_span()), -2, "i32 from le")
  B.i32_to_span_le(-2, v:as_span())
  eq(hex(v), "FE FF FF FF", "i32 le")
  B.i32_to_span_be(-2, v:as_span())
  eq(hex(v), "FF FF FF FE", "i32 be")
  B.i32_to_span_be(0x180000000, v:as_span())  -- truncated to int32
  eq(hex(v), "80 00 00 00", "i32 truncated")
  -- Longer views: only bytes 0 to 3 are used.
  local long = slab(9, 9, 9, 9, 9, 9)
  B.u32_to_span_be(0x01020304, long:as_span())
  eq(hex(long), "01 02 03 04 09 09", "long view")
  eq(B.u32_from_span_be(long:as_span()), 0x01020304, "read of a long view")
end

function T.float_views()
  local v = Std.MemSlab.new(4)
  B.float_to_span_be(1.0, v:as_span())
  eq(hex(v), "3F 80 00 00", "1.0 be")
  B.float_to_span_le(1.0, v:as_span())
  eq(hex(v), "00 00 80 3F", "1.0 le")
  eq(B.float_from_span_le(v:as_span()), 1.0, "1.0 from le")
  B.float_to_span_be(-2.5, v:as_span())
  eq(B.float_from_span_be(v:as_span()), -2.5, "-2.5 round trip")
  B.float_to_span_le(3, v:as_span())  -- an integer is a number too
  eq(B.float_from_span_le(v:as_span()), 3.0, "integer argument")
  B.float_to_span_le(0.1, v:as_span())
  check(B.float_from_span_le(v:as_span()) ~= 0.1, "single precision")
  check(math_type(B.float_from_span_le(v:as_span())) == "float", "float result")
end

function T.short_views_are_left_alone()
  local short = slab(0xAA, 0xBB, 0xCC)
  local s = short:as_span()
  B.float_to_span_le(1.0, s)
  B.float_to_span_be(1.0, s)
  B.u32_to_span_le(1, s)
  B.u32_to_span_be(1, s)
  B.i32_to_span_le(-1, s)
  B.i32_to_span_be(-1, s)
  eq(hex(short), "AA BB CC", "after the six writers")
  eq(B.u32_from_span_le(s), 0, "u32 le")
  eq(B.u32_from_span_be(s), 0, "u32 be")
  eq(B.i32_from_span_le(s), 0, "i32 le")
  eq(B.i32_from_span_be(s), 0, "i32 be")
  local nan_le, nan_be = B.float_from_span_le(s), B.float_from_span_be(s)
  check(nan_le ~= nan_le and nan_be ~= nan_be, "NaN from short views")
end

function T.bit_reverse_span()
  local function reversed(...)
    local src = slab(...)
    local dst = Std.MemSlab.new(src:size())
    B.bit_reverse_span(src:as_span(), dst:as_span())
    return hex(dst)
  end
  eq(reversed(0x01, 0x80), "01 80", "01 80")
  eq(reversed(0x01, 0x02), "40 80", "01 02")
  eq(reversed(0x12, 0x34, 0x56), "6A 2C 48", "three bytes")
  local src, dst = slab(1, 2), slab(7, 7, 7)
  B.bit_reverse_span(src:as_span(), dst:as_span())
  eq(hex(dst), "07 07 07", "different sizes")
  B.bit_reverse_span(Std.MemSlab.new(0):as_span(), Std.MemSlab.new(0):as_span())
  -- The same view as source and destination.
  local same = slab(0x01, 0x02)
  B.bit_reverse_span(same:as_span(), same:as_span())
  eq(hex(same), "40 80", "in place")
end

function T.properties_over_random_values()
  local values = random_values(200)
  local v = Std.MemSlab.new(4)
  local span = v:as_span()
  for i = 1, #values - 2 do
    local x, y, r = values[i], values[i + 1], values[i + 2]
    local msb, lsb = r % 32, (r >> 8) % 32
    if lsb > msb then msb, lsb = lsb, msb end
    local width = msb - lsb + 1
    local mask = width == 32 and 0xFFFFFFFF or ((1 << width) - 1)
    local set = B.set_bit_slice(x, y, msb, lsb)
    eq(B.get_bit_slice(set, msb, lsb), y & mask, "slice round trip")
    eq(set & ~(mask << lsb) & 0xFFFFFFFF, x & ~(mask << lsb) & 0xFFFFFFFF, "bits outside the slice")
    eq(B.bit_reverse_u32(B.bit_reverse_u32(x)), x, "u32 reversal")
    eq(B.bit_reverse_u16(B.bit_reverse_u16(x & 0xFFFF)), x & 0xFFFF, "u16 reversal")
    eq(B.bit_reverse_u8(B.bit_reverse_u8(x & 0xFF)), x & 0xFF, "u8 reversal")
    eq(B.get_bit(x, r % 32), (x >> (r % 32)) & 1 == 1, "get_bit")
    B.u32_to_span_le(x, span)
    eq(B.u32_from_span_le(span), x, "u32 le round trip")
    B.u32_to_span_be(x, span)
    eq(B.u32_from_span_be(span), x, "u32 be round trip")
    eq(B.bytes_to_u32(B.get_byte_u32(x, 3), B.get_byte_u32(x, 2), B.get_byte_u32(x, 1), B.get_byte_u32(x, 0)), x,
       "bytes round trip")
    B.i32_to_span_be(x, span)
    local signed = x >= 0x80000000 and x - 0x100000000 or x
    eq(B.i32_from_span_be(span), signed, "i32 be round trip")
  end
end

function T.bit_numbers_above_31_are_refused()
  raises(function() B.get_bit_slice(1, 32, 0) end, "stack index 2: msb 32 is outside the bit numbers 0 to 31")
  raises(function() B.get_bit_slice(1, 31, 40) end, "stack index 3: lsb 40 is outside the bit numbers 0 to 31")
  raises(function() B.get_bit_slice(1, 3, 40) end, "lsb 40 is outside")
  raises(function() B.set_bit_slice(1, 1, 32, 0) end, "stack index 3: msb 32 is outside the bit numbers 0 to 31")
  raises(function() B.set_bit_slice(1, 1, 7, 255) end, "stack index 4: lsb 255 is outside the bit numbers 0 to 31")
end

function T.argument_rules()
  raises(function() B.lower_nibble(3.0) end,
         "not a numeric type that fits exactly an integer (number maybe has significant decimals)")
  raises(function() B.lower_nibble("3") end, "expected number, received string")
  raises(function() B.get_bit(1) end, "stack index 2, expected number, received no value")
  raises(function() B.write_bit(1, 1, 1) end, "expected boolean, received number")
  raises(function() B.u32_from_span_le("abcd") end, "expected ByteSpan, received string: value is not a valid userdata")
  raises(function() B.u32_from_span_le(Std.MemSlab.new(4)) end,
         "expected ByteSpan, received MemSlab: value at this index does not properly reflect the desired type")
  raises(function() B.float_to_span_le("1", Std.MemSlab.new(4):as_span()) end, "expected number, received string")
  raises(function() B.bit_reverse_span(Std.MemSlab.new(1):as_span()) end, "stack index 2, expected ByteSpan, received no value")
end

return T
