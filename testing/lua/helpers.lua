-- Assertions shared by the test scripts; each script returns a table of named test functions.

function eq(actual, expected, what)
  if actual ~= expected then
    error(string.format("%s: expected %s, got %s", what or "value", tostring(expected), tostring(actual)), 2)
  end
end

function check(condition, what)
  if not condition then error((what or "check") .. " failed", 2) end
end

-- Calls fn, which must fail with a message containing needle; returns the message.
function raises(fn, needle, what)
  local ok, e = pcall(fn)
  if ok then error(string.format("%s: expected an error containing '%s'", what or "call", needle), 2) end
  e = tostring(e)
  if not string.find(e, needle, 1, true) then
    error(string.format("%s: error '%s' does not contain '%s'", what or "call", e, needle), 2)
  end
  return e
end

-- A slab holding the given bytes.
function slab(...)
  return Std.MemSlab.new(string.char(...))
end

-- The bytes of a slab or span as a list, for comparison.
function hex(value)
  local s = tostring(value)
  local out = {}
  for i = 1, #s do out[#out + 1] = string.format("%02X", string.byte(s, i)) end
  return table_concat(out, " ")
end

-- The table library is not opened in the SDK's states: a small join instead.
function table_concat(list, sep)
  local s = ""
  for i, v in ipairs(list) do
    if i > 1 then s = s .. sep end
    s = s .. v
  end
  return s
end

-- Deterministic pseudo-random 32-bit values (xorshift).
function random_values(n, seed)
  local x = seed or 0x2545F491
  local values = {}
  for i = 1, n do
    x = x ~ ((x << 13) & 0xFFFFFFFF)
    x = x ~ (x >> 17)
    x = x ~ ((x << 5) & 0xFFFFFFFF)
    values[i] = x & 0xFFFFFFFF
  end
  return values
end

-- math.type without the math library.
function math_type(v)
  if type(v) ~= "number" then return nil end
  if string.match(tostring(v), "^-?%d+$") then return "integer" end
  return "float"
end
