-- Std: sleep, FilePath, Errc, make_error_code, ErrorCode, MemSlab, ByteSpan.
local T = {}

function T.tables_hold_their_functions()
  for _, name in ipairs({"debug", "info", "warn", "error"}) do eq(type(Log[name]), "function", "Log." .. name) end
  for _, name in ipairs({"sleep", "make_error_code"}) do eq(type(Std[name]), "function", "Std." .. name) end
  for _, name in ipairs({"FilePath", "Errc", "ErrorCode", "MemSlab", "ByteSpan", "Bitmanip"}) do
    eq(type(Std[name]), "table", "Std." .. name)
  end
end

function T.sleep_returns_at_once_for_no_time()
  Std.sleep(0)
  Std.sleep(-1)
  Std.sleep(0 / 0)
  Std.sleep(0.001)
  raises(function() Std.sleep("1") end, "expected number, received string")
  raises(function() Std.sleep() end, "expected number, received no value")
end

function T.file_path()
  local p = Std.FilePath.new("ab")
  eq(tostring(p), "ab", "tostring")
  eq(#p, 2, "length")
  eq(p[1], "a", "p[1]")
  eq(p[2], "b", "p[2]")
  raises(function() return p[3] end, "basic_string::at: __n (which is 2) >= this->size() (which is 2)", "p[3]")
  raises(function() return p[0] end, "basic_string::at: __n (which is 18446744073709551615) >= this->size() (which is 2)",
         "p[0]")
  eq(p.name, nil, "a non-integer key")
  eq(#Std.FilePath.new(""), 0, "empty path")
  eq(tostring(Std.FilePath.new("/tmp/a b.txt")), "/tmp/a b.txt", "text as stored")
  raises(function() Std.FilePath.new(5) end, "sol: no matching function call takes this number of arguments")
  raises(function() Std.FilePath.new() end, "sol: no matching function call takes this number of arguments")
  check(Std.FilePath.new("a") == Std.FilePath.new("a"), "==")
  check(Std.FilePath.new("a") < Std.FilePath.new("b"), "<")
  check(Std.FilePath.new("a") <= Std.FilePath.new("a"), "<=")
end

function T.errc_holds_every_standard_condition()
  local n = 0
  for name, value in pairs(Std.Errc) do
    n = n + 1
    eq(math_type(value), "integer", name)
  end
  eq(n, 78, "number of names")
  eq(Std.Errc.timed_out, 110, "timed_out")
  eq(Std.Errc.invalid_argument, 22, "invalid_argument")
  eq(Std.Errc.io_error, 5, "io_error")
  eq(Std.Errc.address_family_not_supported, 97, "first name")
  eq(Std.Errc.wrong_protocol_type, 91, "last name")
  eq(Std.Errc.not_supported, 95, "not_supported")
  eq(Std.Errc.operation_not_supported, 95, "operation_not_supported")
  eq(Std.Errc.operation_would_block, 11, "operation_would_block")
  eq(Std.Errc.resource_unavailable_try_again, 11, "resource_unavailable_try_again")
  eq(Std.Errc.owner_dead, 130, "owner_dead")
  eq(Std.Errc.state_not_recoverable, 131, "state_not_recoverable")
end

function T.errc_is_read_only()
  raises(function() Std.Errc.timed_out = 1 end, "sol: cannot modify the elements of an enumeration table")
  eq(Std.Errc.timed_out, 110, "after the failed assignment")
  raises(function() Std.Errc.brand_new = 1 end, "sol: cannot modify the elements of an enumeration table")
  eq(Std.Errc.brand_new, nil, "no new name")
end

function T.error_codes()
  local ok = Std.ErrorCode.new()
  eq(ok:value(), 0, "new value")
  eq(tostring(ok), "system: Success", "new text")
  local timed_out = Std.make_error_code(Std.Errc.timed_out)
  eq(timed_out:value(), 110, "value")
  eq(tostring(timed_out), "generic: Connection timed out", "text")
  eq(tostring(Std.make_error_code(22)), "generic: Invalid argument", "text of 22")
  check(timed_out == Std.make_error_code(110), "== of equal codes")
  check(timed_out ~= Std.make_error_code(5), "~= of other values")
  check(ok ~= Std.make_error_code(0), "~= of other categories")
  check(Std.make_error_code(5) < timed_out, "< within a category")
  check(Std.make_error_code(5) <= Std.make_error_code(5), "<=")
  check(not (timed_out < timed_out), "not <")
  local a, b = ok, Std.make_error_code(0)
  check((a < b) ~= (b < a), "categories are ordered")
  raises(function() Std.make_error_code(3.0) end, "not a numeric type that fits exactly an integer")
  raises(function() Std.make_error_code("5") end, "expected number, received string")
  raises(function() return ok < 1 end, "expected ErrorCode, received number")
end

function T.mem_slab_from_a_string_keeps_zero_bytes()
  local s = slab(1, 0, 3)
  eq(s:size(), 3, "size")
  eq(tostring(s), "\1\0\3", "tostring")
  eq(#tostring(s), 3, "length of tostring")
  check(s:data() ~= 0, "data")
  eq(Std.MemSlab.new("hello"):size(), 5, "size of hello")
end

function T.mem_slab_of_a_size()
  local s = Std.MemSlab.new(4)
  eq(s:size(), 4, "size")
  eq(tostring(s), "\0\0\0\0", "zeroed")
  local empty = Std.MemSlab.new(0)
  eq(empty:size(), 0, "empty size")
  eq(empty:data(), 0, "empty data")
  eq(tostring(empty), "", "empty text")
  raises(function() Std.MemSlab.new(-1) end, "cannot create std::vector larger than max_size()")
  for _, bad in ipairs({2.5, 4.0, true, {}}) do
    raises(function() Std.MemSlab.new(bad) end,
           "sol: no matching function call takes this number of arguments and the specified types", tostring(bad))
  end
  raises(function() Std.MemSlab.new() end, "sol: no matching function call")
  raises(function() Std.MemSlab.new(1, 2) end, "sol: no matching function call")
end

function T.mem_slab_views()
  local s = slab(1, 0, 3)
  local v = s:as_span()
  eq(v:size(), 3, "span size")
  eq(v:data(), s:data(), "span data")
  eq(tostring(v), "\1\0\3", "span text")
  local it = s:as_iter()
  eq(#it, 3, "#iter")
  eq(it[2], 0, "iter[2]")
  eq(it[4], nil, "iter[4]")
  local seen = {}
  for i, b in pairs(it) do seen[#seen + 1] = i .. "=" .. b end
  eq(table_concat(seen, ","), "1=1,2=0,3=3", "pairs")
  raises(function() it[1] = 9 end, "read-only container")
  -- Writes through the span are seen by the slab.
  Std.Bitmanip.u32_to_span_be(0x12345678, Std.MemSlab.new(4):as_span())
  local four = Std.MemSlab.new(4)
  Std.Bitmanip.u32_to_span_be(0x12345678, four:as_span())
  eq(hex(four), "12 34 56 78", "slab after a write through its span")
  eq(four:as_iter()[1], 0x12, "iter after the write")
end

function T.byte_span_is_not_constructible()
  raises(function() Std.ByteSpan.new() end, "sol: cannot call this constructor (tagged as non-constructible)")
  raises(function() Std.ByteSpan.new(slab(1)) end, "sol: cannot call this constructor (tagged as non-constructible)")
end

function T.views_keep_their_slab_alive()
  local span = Std.MemSlab.new("xyz"):as_span()
  local iter = Std.MemSlab.new("uvw"):as_iter()
  collectgarbage()
  collectgarbage()
  eq(tostring(span), "xyz", "span of a dropped slab")
  eq(iter[3], string.byte("w"), "iter of a dropped slab")
  Std.Bitmanip.u32_to_span_le(0x41424344, Std.MemSlab.new(4):as_span())
  local s = Std.MemSlab.new(4)
  local v = s:as_span()
  getmetatable(s).__gc(s)  -- the slab's userdata is finalized explicitly
  s = nil
  collectgarbage()
  Std.Bitmanip.u32_to_span_le(0x41424344, v)
  eq(tostring(v), "DCBA", "span of a finalized slab")
end

function T.methods_need_their_object()
  local s = Std.MemSlab.new(2)
  raises(function() s.size() end, "sol: received nil for 'self' argument")
  raises(function() s.size(5) end, "value is not a valid userdata")
  raises(function() s.size(Std.ErrorCode.new()) end, "expected MemSlab, received ErrorCode")
  local finalized = Std.MemSlab.new(2)
  getmetatable(finalized).__gc(finalized)
  raises(function() finalized:size() end, "the object this value refers to no longer exists")
end

return T
