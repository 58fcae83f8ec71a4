-- Specs of JSON20100507, the JSON reader and writer of the service-status
-- checker.

local JSON = zephyn.require("JSON20100507")

local zero = 0
local negativeZero = -zero
local infinity = 1 / zero

-- The raw error value of fn(...), or fails when fn does not raise.
-- (assert.has_error would forgive a "file:line:" prefix; these compare the
-- whole message.)
local function raised(fn, ...)
  local ok, err = pcall(fn, ...)
  assert(not ok, "expected an error, got success")
  return err
end

local function decodeError(text)
  return raised(JSON.decode, text)
end

local function atChar(message, location, text)
  return message .. " at char " .. location .. " of: " .. text
end

local function nested(depth, leaf)
  local value = leaf
  for _ = 1, depth do
    value = { value }
  end
  return value
end

-- Whether a and b are the same values, numbers compared to the 14
-- significant digits that encode keeps.
local function sameTo14Digits(a, b)
  if type(a) == "number" and type(b) == "number" then
    return ("%.14g"):format(a) == ("%.14g"):format(b)
  elseif type(a) ~= "table" or type(b) ~= "table" then
    return a == b
  end
  for k, v in pairs(a) do
    if not sameTo14Digits(v, b[k]) then
      return false
    end
  end
  for k in pairs(b) do
    if a[k] == nil then
      return false
    end
  end
  return true
end

-- Every message the reader can raise, each in its one form.
local AT_CHAR = {
  "can't parse JSON", "expected number", "expected string's opening quote",
  "unclosed string", "expected colon", "expected comma or '}'",
  "expected comma or ']'", "unclosed '{'", "unclosed '['",
  "expected four hex digits after \\u",
}
local WITH_TEXT = { "JSON package groks only UTF-8, sorry", "unexpected end of string" }

-- Whether err is one of the reader's messages, in its form, for text.
local function isModuleError(err, text)
  if type(err) ~= "string" then
    return false
  end
  for _, message in ipairs(WITH_TEXT) do
    if err == message .. ": " .. text then
      return true
    end
  end
  for _, message in ipairs(AT_CHAR) do
    local prefix = message .. " at char "
    if err:sub(1, #prefix) == prefix then
      local location = tonumber(err:match("^(%d+) of: ", #prefix + 1))
      return location ~= nil and location >= 1 and location <= #text
        and err == atChar(message, location, text)
    end
  end
  return false
end

describe("JSON20100507", function()
  local savedOnError, savedEncode

  before_each(function()
    savedOnError, savedEncode = JSON.onError, JSON.encode
  end)

  after_each(function()
    JSON.onError, JSON.encode, JSON.assert = savedOnError, savedEncode, nil
  end)

  it("has its version and functions, and no assert of its own", function()
    assert.are.equal(20100507.1, JSON.VERSION)
    assert.are.equal("function", type(JSON.decode))
    assert.are.equal("function", type(JSON.encode))
    assert.are.equal("function", type(JSON.onError))
    assert.is_nil(JSON.assert)
  end)

  describe("decode", function()
    it("reads each kind of value", function()
      local cases = {
        { '"abc"', "abc" },
        { '""', "" },
        { "123", 123 },
        { "-1.5e2", -150 },
        { "0.25", 0.25 },
        { "1E2", 100 },
        { "1e+2", 100 },
        { "25e-2", 0.25 },
        { "123456789012345678901234567890", 1.2345678901234568e29 },
        { "true", true },
        { "false", false },
        { "{}", {} },
        { "[]", {} },
        { '{"a":1,"b":[1,"x",true,false,{"k":"v"}],"c":{}}',
          { a = 1, b = { 1, "x", true, false, { k = "v" } }, c = {} } },
        { ' { "a" : [ 1 , 2 ] , "b" : { } } ', { a = { 1, 2 }, b = {} } },
        { "[[[]]]", { { {} } } },
        { '"\\b\\f\\n\\r\\t\\"\\\\\\/"', "\b\f\n\r\t\"\\/" },
      }
      for _, case in ipairs(cases) do
        assert.are.same(case[2], JSON.decode(case[1]), case[1])
      end
    end)

    it("gives nil for null, an empty text and whitespace only", function()
      for _, text in ipairs({ "null", "", " ", " \t\r\n\v\f ", "  null  " }) do
        assert.is_nil(JSON.decode(text), text)
      end
      assert.are.equal(1, select("#", JSON.decode("null")))
    end)

    it("keeps the sign of -0 and reads huge exponents as infinities", function()
      assert.are.equal(-infinity, 1 / JSON.decode("-0"))
      assert.are.same({ infinity, -infinity, 0 }, JSON.decode("[1e400,-1e400,1e-400]"))
    end)

    it("reads arrays of numbers alone like any other array, faults and all", function()
      local values = JSON.decode("[1,-0,0.5,-2.5E-3,1e5,0e5,1E+02,-0.0,12345678901234567890]")
      assert.are.same({ 1, 0, 0.5, -0.0025, 1e5, 0, 100, 0, 1.2345678901234567e19 }, values)
      assert.are.equal(-infinity, 1 / values[2])
      assert.are.equal(-infinity, 1 / values[8])
      assert.are.same({ a = { 1, 2 }, b = { { 3, 4 }, { 5 } } },
        JSON.decode('{"a":[1,2],"b":[[3,4],[5]]}'))
      -- { text, message, location }: faults that Lua's own conversion of
      -- the element would let through, or that end the array early
      local cases = {
        { "[1,2.]", "expected comma or ']'", 5 },
        { "[1,2.e5]", "expected comma or ']'", 5 },
        { "[3,05]", "expected comma or ']'", 5 },
        { "[3,-05]", "expected comma or ']'", 6 },
        { "[1,1e+]", "expected comma or ']'", 5 },
        { "[1,1.2.3]", "expected comma or ']'", 7 },
        { "[1,2e5e5]", "expected comma or ']'", 7 },
        { "[1,2-3]", "expected comma or ']'", 5 },
        { "[1,+2]", "can't parse JSON", 4 },
        { "[1,.5]", "can't parse JSON", 4 },
        { "[1,2,]", "can't parse JSON", 6 },
        { "[1,-.5]", "expected number", 4 },
        { "[1,--1]", "expected number", 4 },
        { "[1,-]", "expected number", 4 },
      }
      for _, case in ipairs(cases) do
        assert.are.equal(atChar(case[2], case[3], case[1]), decodeError(case[1]))
      end
    end)

    it("writes \\u escapes as UTF-8 of one, two or three bytes", function()
      local cases = {
        { "\\u0041", "A" },
        { "\\u007f", "\127" },
        { "\\u0080", "\194\128" },
        { "\\u00e9", "\195\169" },
        { "\\u00E9", "\195\169" },
        { "\\u07ff", "\223\191" },
        { "\\u0800", "\224\160\128" },
        { "\\u20AC", "\226\130\172" },
        { "\\uffff", "\239\191\191" },
        { "\\u0000", "\0" },
        { "a\\u0041\\u0042b", "aABb" },
      }
      for _, case in ipairs(cases) do
        assert.are.equal(case[2], JSON.decode('"' .. case[1] .. '"'), case[1])
      end
    end)

    it("departs from RFC 8259 where the module says so", function()
      local cases = {
        -- vertical tab and form feed are whitespace
        { "\v\f[\v1\f,\f2\v]\v", { 1, 2 } },
        { '{\v"a"\f:\v1\f}', { a = 1 } },
        -- words are matched as prefixes; the rest is ignored at top level
        { "truex", true },
        { "falsehood", false },
        { "nullify", nil },
        -- trailing text is ignored
        { "{} x", {} },
        { "[1] [2]", { 1 } },
        { '"a" junk', "a" },
        { "012", 0 },
        { "1.e5", 1 },
        { "1e", 1 },
        { "-0x1F", negativeZero },
        -- raw control characters are copied
        { '"a\tb\0c\1\31"', "a\tb\0c\1\31" },
        { '"line\nbreak"', "line\nbreak" },
        -- an unknown escape gives its character
        { '"\\q\\w\\\'\\%"', "qw'%" },
        -- each surrogate code unit gives "?"; pairs are not joined
        { '"\\ud83d\\ude00"', "??" },
        { '"\\udc00x\\uD800"', "?x?" },
        -- nulls are dropped and the elements after them close up
        { "[1,null,2]", { 1, 2 } },
        { "[null]", {} },
        { "[null,null,3,null]", { 3 } },
        { '[{"a":null,"b":1}]', { { b = 1 } } },
        -- a repeated key keeps its last value, null included
        { '{"a":1,"a":2}', { a = 2 } },
        { '{"a":1,"a":null}', {} },
      }
      for _, case in ipairs(cases) do
        assert.are.same(case[2], JSON.decode(case[1]), case[1])
      end
    end)

    it("raises each message in its form and at its position", function()
      -- { text, message, location }; location false: "%s: %s" form
      local cases = {
        { "tru", "can't parse JSON", 1 },
        { "x", "can't parse JSON", 1 },
        { "  }", "can't parse JSON", 3 },
        { "]", "can't parse JSON", 1 },
        { "[nul]", "can't parse JSON", 2 },
        { "[1,]", "can't parse JSON", 4 },
        { "[,1]", "can't parse JSON", 2 },
        { "[1,,2]", "can't parse JSON", 4 },
        { '{"a":}', "can't parse JSON", 6 },
        { "'a'", "can't parse JSON", 1 },
        { "+1", "can't parse JSON", 1 },
        { ".5", "can't parse JSON", 1 },
        { "NaN", "can't parse JSON", 1 },
        { "\239\187\191{}", "can't parse JSON", 1 },
        { "[1,\0]", "can't parse JSON", 4 },
        { "-", "expected number", 1 },
        { "-.5", "expected number", 1 },
        { "[1,-x]", "expected number", 4 },
        { "-Infinity", "expected number", 1 },
        { "{1:2}", "expected string's opening quote", 2 },
        { "{'a':1}", "expected string's opening quote", 2 },
        { '{"a":1,}', "expected string's opening quote", 8 },
        { '{"a":1, 2}', "expected string's opening quote", 9 },
        { '"abc', "unclosed string", 1 },
        { '["a","b', "unclosed string", 6 },
        { '{"a', "unclosed string", 2 },
        { '"\\"', "unclosed string", 1 },
        { '"abc\\', "unclosed string", 1 },
        { '"x\\u12', "unclosed string", 1 },
        { '"\\u12"', "expected four hex digits after \\u", 2 },
        { '"ab\\u00g0"', "expected four hex digits after \\u", 4 },
        { '"\\u"', "expected four hex digits after \\u", 2 },
        { '{"k\\u1":1}', "expected four hex digits after \\u", 4 },
        { '{"a" 1}', "expected colon", 6 },
        { '{"a",1}', "expected colon", 5 },
        { '{"a\\n"}', "expected colon", 7 },
        { '{"a":1 "b":2}', "expected comma or '}'", 8 },
        { '{"a":1]', "expected comma or '}'", 7 },
        { '{"a":-01,"b":1}', "expected comma or '}'", 8 },
        { "{", "unclosed '{'", 1 },
        { "{ ", "unclosed '{'", 1 },
        { '{"a"', "unclosed '{'", 1 },
        { '{"a":', "unclosed '{'", 1 },
        { '{"a":1', "unclosed '{'", 1 },
        { '{"a":1,', "unclosed '{'", 1 },
        { '{"a":1 , ', "unclosed '{'", 1 },
        { ' [{"a":1', "unclosed '{'", 3 },
        { "[", "unclosed '['", 1 },
        { "[1,", "unclosed '['", 1 },
        { "[1, ", "unclosed '['", 1 },
        { "[1", "unclosed '['", 1 },
        { "[[1]", "unclosed '['", 1 },
        { "[[", "unclosed '['", 2 },
        { '{"a":[', "unclosed '['", 6 },
        { "[1 2]", "expected comma or ']'", 4 },
        { "[1}", "expected comma or ']'", 3 },
        { "[true false]", "expected comma or ']'", 7 },
        { "[012]", "expected comma or ']'", 3 },
        { "[012,3]", "expected comma or ']'", 3 },
        { "[1:2]", "expected comma or ']'", 3 },
        { "\0", "JSON package groks only UTF-8, sorry", false },
        { "\0[\0]", "JSON package groks only UTF-8, sorry", false },
        { "[\0]\0", "JSON package groks only UTF-8, sorry", false },
        { "\0\0\0[", "JSON package groks only UTF-8, sorry", false },
        { "[\0\0\0", "JSON package groks only UTF-8, sorry", false },
        { " \0", "JSON package groks only UTF-8, sorry", false },
      }
      for _, case in ipairs(cases) do
        local text, message, location = case[1], case[2], case[3]
        local expected = location and atChar(message, location, text)
          or message .. ": " .. text
        assert.are.equal(expected, decodeError(text))
      end
    end)

    it("raises the argument message alone for a text that is not a string", function()
      for _, value in ipairs({ 5, true, {}, print }) do
        assert.are.equal("expected string argument to JSON.decode()", decodeError(value))
      end
      assert.are.equal("expected string argument to JSON.decode()", raised(JSON.decode))
    end)
  end)

  describe("onError", function()
    it("builds the message in three forms", function()
      assert.are.equal("m at char 3 of: text", raised(JSON.onError, "m", "text", 3))
      assert.are.equal("m: text", raised(JSON.onError, "m", "text"))
      assert.are.equal("m", raised(JSON.onError, "m"))
      assert.are.equal("m", raised(JSON.onError, "m", nil, 3))
    end)

    it("is called with the message, the whole text and the location", function()
      local calls = {}
      JSON.onError = function(...)
        calls[#calls + 1] = { n = select("#", ...), ... }
        error("stop", 0)
      end
      local cases = {
        { 5, { n = 1, "expected string argument to JSON.decode()" } },
        { "\0x", { n = 2, "JSON package groks only UTF-8, sorry", "\0x" } },
        { '[1,"a\\u12"]', { n = 3, "expected four hex digits after \\u", '[1,"a\\u12"]', 6 } },
        { '{"a":[1 2]}', { n = 3, "expected comma or ']'", '{"a":[1 2]}', 9 } },
      }
      for i, case in ipairs(cases) do
        assert.are.equal("stop", decodeError(case[1]))
        assert.are.same(case[2], calls[i])
      end
    end)

    it("is looked up at the moment of each error", function()
      JSON.onError = function(message) error("first: " .. message, 0) end
      assert.are.equal("first: can't parse JSON", decodeError("tru"))
      JSON.onError = function(message) error("second: " .. message, 0) end
      assert.are.equal("second: unclosed '['", decodeError("[1,"))
    end)

    it("passes on a replacement's error value unchanged", function()
      local value = {}
      JSON.onError = function() error(value) end
      assert.are.equal(value, decodeError("[1 2]"))
    end)

    it("still fails the decode when a replacement returns", function()
      JSON.onError = function() end
      assert.are.equal(atChar("unclosed string", 2, '["a'), decodeError('["a'))
      assert.are.equal("expected string argument to JSON.decode()", decodeError(nil))
    end)

    it("raises through a caller's assert", function()
      local seen
      JSON.assert = function(condition, message)
        seen = { condition, message }
        error("caller: " .. message, 0)
      end
      assert.are.equal("caller: " .. atChar("can't parse JSON", 1, "tru"), decodeError("tru"))
      assert.are.same({ false, atChar("can't parse JSON", 1, "tru") }, seen)
    end)

    it("still raises the message when a caller's assert returns", function()
      JSON.assert = function() end
      assert.are.equal(atChar("unclosed '{'", 1, "{"), decodeError("{"))
    end)

    it("keeps NUL bytes of the text in the message", function()
      local text = "\0\0"
      assert.are.equal("JSON package groks only UTF-8, sorry: \0\0", decodeError(text))
    end)
  end)

  describe("decode of hostile sizes", function()
    it("reports 100 000 unclosed '[' at the innermost one", function()
      local text = ("["):rep(100000)
      assert.are.equal(atChar("unclosed '['", 100000, text), decodeError(text))
    end)

    it("reads 100 000 nested arrays and objects", function()
      local value = JSON.decode(("["):rep(100000) .. "7" .. ("]"):rep(100000))
      for _ = 1, 100000 do
        value = value[1]
      end
      assert.are.equal(7, value)

      value = JSON.decode(('{"a":'):rep(100000) .. "true" .. ("}"):rep(100000))
      for _ = 1, 100000 do
        value = value.a
      end
      assert.is_true(value)
    end)

    it("reports the innermost unclosed container 100 000 levels deep", function()
      local text = ('{"a":['):rep(50000)
      assert.are.equal(atChar("unclosed '['", #text, text), decodeError(text))
      text = text .. "{"
      assert.are.equal(atChar("unclosed '{'", #text, text), decodeError(text))
    end)

    it("reads long strings, long escape runs and long numbers", function()
      local long = ("abc\0\1"):rep(200000)
      assert.are.equal(long, JSON.decode('"' .. long .. '"'))
      assert.are.equal(("\\"):rep(500000), JSON.decode('"' .. ("\\\\"):rep(500000) .. '"'))
      assert.are.equal(("\""):rep(300000), JSON.decode('"' .. ('\\"'):rep(300000) .. '"'))
      assert.are.equal(("\195\169"):rep(100000), JSON.decode('"' .. ("\\u00e9"):rep(100000) .. '"'))
      assert.are.equal(infinity, JSON.decode(("9"):rep(1000000)))
      assert.are.equal(0, JSON.decode("0." .. ("0"):rep(1000000) .. "1"))
      assert.are.equal(0.5, JSON.decode("0.5" .. ("0"):rep(1000000)))
      assert.are.equal(infinity, JSON.decode("1e" .. ("9"):rep(1000000)))
      assert.are.equal(1, JSON.decode((" "):rep(1000000) .. "1"))
    end)

    it("fails cleanly on long unclosed strings", function()
      for _, body in ipairs({ ("x"):rep(1000000), ('\\"'):rep(300000), ("\\\\"):rep(300000) .. "\\" }) do
        local text = '"' .. body
        assert.are.equal(atChar("unclosed string", 1, text), decodeError(text))
      end
    end)

    it("reads a million elements", function()
      local value = JSON.decode("[" .. ("1,null,"):rep(1000000) .. "2]")
      assert.are.equal(1000001, #value)
      assert.are.equal(2, value[1000001])
    end)
  end)

  describe("encode", function()
    it("writes each kind of value compactly", function()
      local cases = {
        { nil, "null" },
        { true, "true" },
        { false, "false" },
        { "abc", '"abc"' },
        { "", '""' },
        { 5, "5" },
        { {}, "{}" },
        { { 1, 2, 3 }, "[1,2,3]" },
        { { "a", { true, false }, { {} } }, '["a",[true,false],[{}]]' },
        { { a = { b = { 1, "x" } } }, '{"a":{"b":[1,"x"]}}' },
      }
      for _, case in ipairs(cases) do
        assert.are.equal(case[2], JSON.encode(case[1]))
      end
      assert.are.equal("null", JSON.encode())
    end)

    it("writes numbers with 14 significant digits, plain from 1e-4 to below 1e14", function()
      local cases = {
        { 1e-5, "1e-5" },
        { -1e-5, "-1e-5" },
        { 0.0001, "0.0001" },
        { 0.00012345, "0.00012345" },
        { 1.5e-7, "1.5e-7" },
        { 1e13, "10000000000000" },
        { 99999999999999, "99999999999999" },
        { 1e14, "1e+14" },
        { -1e14, "-1e+14" },
        { 123456789012346, "1.2345678901235e+14" },
        { 2 ^ 53, "9.007199254741e+15" },
        { 1e20, "1e+20" },
        { 1.5e300, "1.5e+300" },
        { 1e-300, "1e-300" },
        { 100, "100" },
        { 0.1, "0.1" },
        { 1 / 3, "0.33333333333333" },
        { -2.5, "-2.5" },
        { 12345.678, "12345.678" },
        { 0, "0" },
        { negativeZero, "-0" },
        { infinity, "1e+9999" },
        { -infinity, "-1e+9999" },
      }
      for _, case in ipairs(cases) do
        assert.are.equal(case[2], JSON.encode(case[1]))
      end
    end)

    it("refuses not-a-number", function()
      local nan = zero / zero
      assert.are.equal("can't convert to JSON: NaN", raised(JSON.encode, nan))
      assert.are.equal("can't convert to JSON: NaN", raised(JSON.encode, { 1, nan }))
    end)

    it("escapes quote, backslash and bytes below 32, and nothing else", function()
      local cases = {
        { '"', '"\\""' },
        { "\\", '"\\\\"' },
        { "\n", '"\\n"' },
        { "\r", '"\\r"' },
        { "\t", '"\\t"' },
        { "\b", '"\\b"' },
        { "\f", '"\\f"' },
        { "\0", '"\\u0000"' },
        { "\1", '"\\u0001"' },
        { "\v", '"\\u000b"' },
        { "\27", '"\\u001b"' },
        { "\31", '"\\u001f"' },
        { " ", '" "' },
        { "/", '"/"' },
        { "\127", '"\127"' },
        { "caf\195\169 \226\130\172", '"caf\195\169 \226\130\172"' },
        { "\255\128", '"\255\128"' },
        { '[{"}]', '"[{\\"}]"' },
        { 'say "hi"\n\tto C:\\dir/x', '"say \\"hi\\"\\n\\tto C:\\\\dir/x"' },
      }
      for _, case in ipairs(cases) do
        assert.are.equal(case[2], JSON.encode(case[1]))
      end
    end)

    it("writes a table as an array when element 1 is present and not false", function()
      local cases = {
        { { 1, nil, 3 }, "[1]" },
        { { true, false, 3 }, "[true,false,3]" },
        { { 1, 2, x = "ignored", [4] = 4 }, "[1,2]" },
        { { false, true }, { ["1"] = false, ["2"] = true } },
        { { [2] = "b" }, '{"2":"b"}' },
        { { [1.5] = 1 }, '{"1.5":1}' },
        { { [true] = 1 }, '{"true":1}' },
        { { ['a"\n'] = 1 }, '{"a\\"\\n":1}' },
        { { { a = 1 }, { a = "x" }, { a = { a = false } } }, '[{"a":1},{"a":"x"},{"a":{"a":false}}]' },
        { { a = 1, b = "x", c = { d = false } }, { a = 1, b = "x", c = { d = false } } },
      }
      for _, case in ipairs(cases) do
        local text = JSON.encode(case[1])
        if type(case[2]) == "string" then
          assert.are.equal(case[2], text)
        else
          -- member order is unspecified: compare what the text reads back as
          assert.are.equal("{", text:sub(1, 1))
          assert.are.same(case[2], JSON.decode(text))
        end
      end
    end)

    it("reads tables raw, so a metatable cannot make an endless array", function()
      local endless = setmetatable({}, { __index = function(_, i) return i end })
      assert.are.equal("{}", JSON.encode(endless))
    end)

    it("refuses functions, threads and userdata", function()
      local cases = {
        { print, "function" },
        { coroutine.create(function() end), "thread" },
        { newproxy(), "userdata" },
        { { 1, print }, "function" },
        { { a = { coroutine.create(function() end) } }, "thread" },
        { { [print] = print }, "function" },
      }
      for _, case in ipairs(cases) do
        assert.are.equal("can't convert to JSON: " .. case[2], raised(JSON.encode, case[1]))
      end
    end)

    it("raises its errors directly, not through onError or a caller's assert", function()
      JSON.onError = function() error("onError", 0) end
      JSON.assert = function() error("assert", 0) end
      assert.are.equal("can't convert to JSON: function", raised(JSON.encode, print))
    end)

    it("refuses a table that contains itself", function()
      local direct = {}
      direct[1] = direct
      local member = {}
      member.self = member
      local a, b = {}, {}
      a.b, b[1] = b, a
      local message = "can't convert to JSON: tables nested more than 1000 deep"
      for _, value in ipairs({ direct, member, a, { { x = b } } }) do
        assert.are.equal(message, raised(JSON.encode, value))
      end
      assert.are.equal(message, raised(JSON.encode, nested(1001, 1)))
    end)

    it("limits depth, not width", function()
      local wide = {}
      for i = 1, 2000 do
        wide[i] = { { i } }
      end
      assert.are.equal(2000, #JSON.decode(JSON.encode(wide)))
    end)

    it("writes 1000 levels, also after a refused table", function()
      local direct = {}
      direct[1] = direct
      raised(JSON.encode, direct)
      raised(JSON.encode, { 1, { print } })
      assert.are.equal(("["):rep(1000) .. "1" .. ("]"):rep(1000), JSON.encode(nested(1000, 1)))
    end)

    it("writes nested values through the module table's encode", function()
      local original = JSON.encode
      local seen = {}
      JSON.encode = function(value)
        seen[#seen + 1] = value
        return original(value)
      end
      local inner = { 2 }
      assert.are.equal('[1,[2],{"k":"v"}]', original({ 1, inner, { k = "v" } }))
      assert.are.same({ 1, inner, 2, { k = "v" }, "v" }, seen)

      JSON.encode = function() return "X" end
      assert.are.equal("[X,X]", original({ 1, { 2 } }))
      assert.are.equal('{"a":X}', original({ a = 1 }))
    end)

    it("counts depth across nested calls of encode", function()
      local original = JSON.encode
      JSON.encode = function(value) return original(value) end
      local direct = {}
      direct[1] = direct
      assert.are.equal("can't convert to JSON: tables nested more than 1000 deep",
        raised(original, direct))
      JSON.encode = original
      assert.are.equal("[[1]]", JSON.encode({ { 1 } }))
    end)
  end)

  describe("with a decimal comma locale", function()
    -- The C library reads and writes numbers in the locale's format; the
    -- text must not change with it. Runs where such a locale is installed.
    local locales = { "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252" }

    it("reads and writes numbers with a point", function()
      local saved = os.setlocale(nil, "numeric")
      for _, name in ipairs(locales) do
        if os.setlocale(name, "numeric") and ("%.1f"):format(0.5) == "0,5" then
          local ok, err = pcall(function()
            assert.are.same({ 0.5, -1250, 0.001 }, JSON.decode("[0.5,-1.25e3,1.0e-3]"))
            assert.are.equal("[0.5,-1.25e-7,1e+20,3]", JSON.encode({ 0.5, -1.25e-7, 1e20, 3 }))
          end)
          os.setlocale(saved, "numeric")
          assert(ok, err)
          return
        end
      end
      os.setlocale(saved, "numeric")
    end)
  end)

  describe("service-status answers", function()
    local answers = {
      {
        '{"status":"kill","message_title":"Plug-in switched off",' ..
          '"message_body":"This version of the plug-in damages catalogs.\\nPlease update.",' ..
          '"timestamp":"2010-05-07T08:30:00Z","locale":"en_us"}',
        { status = "kill", message_title = "Plug-in switched off",
          message_body = "This version of the plug-in damages catalogs.\nPlease update.",
          timestamp = "2010-05-07T08:30:00Z", locale = "en_us" },
      },
      {
        '{\r\n  "status" : "info",\r\n  "message_title" : "Wartung am \\u201eSamstag\\u201c",\r\n' ..
          '  "message_body" : "Der Dienst ist von 2:00 bis 4:00 Uhr nicht erreichbar.",\r\n' ..
          '  "timestamp" : 1273221000,\r\n  "locale" : "de_de"\r\n}\r\n',
        { status = "info", message_title = "Wartung am \226\128\158Samstag\226\128\156",
          message_body = "Der Dienst ist von 2:00 bis 4:00 Uhr nicht erreichbar.",
          timestamp = 1273221000, locale = "de_de" },
      },
      {
        '{"status":"ok","timestamp":null,"locale":"ja_jp","message_title":"",' ..
          '"message_body":"\\u30d7\\u30e9\\u30b0\\u30a4\\u30f3 \\"A\\" / B","extra":[1,2.5,{"x":false}]}',
        { status = "ok", locale = "ja_jp", message_title = "",
          message_body = "\227\131\151\227\131\169\227\130\176\227\130\164\227\131\179 \"A\" / B",
          extra = { 1, 2.5, { x = false } } },
      },
      { "{}", {} },
    }

    it("decode to their records", function()
      for _, answer in ipairs(answers) do
        assert.are.same(answer[2], JSON.decode(answer[1]))
      end
    end)

    it("survive encode and decode with the fields the checker adds", function()
      for _, answer in ipairs(answers) do
        local record = JSON.decode(answer[1])
        record.localOSTime = 1273221234
        record.plugin_version = "2.1.0.4"
        assert.are.same(record, JSON.decode(JSON.encode(record)))
      end
    end)
  end)

  describe("corpus of malformed and hostile inputs", function()
    local function corpus()
      local dir = zephyn.specDir .. "/fixtures/json_corpus"
      return dir, assert(zephyn.listDir(dir))
    end

    it("is there", function()
      local _, names = corpus()
      assert.is_true(#names >= 30)
    end)

    -- ok_*: must decode, and read back the same after encode (to 14 digits).
    -- bad_*: must fail with one of the reader's messages in its form.
    it("gives a value or one of the module's errors for every file", function()
      local dir, names = corpus()
      for _, name in ipairs(names) do
        local text = zephyn.readFile(dir .. "/" .. name)
        local ok, result = pcall(JSON.decode, text)
        if name:sub(1, 3) == "ok_" then
          assert(ok, name .. ": " .. tostring(result))
          assert(sameTo14Digits(result, JSON.decode(JSON.encode(result))), name .. ": round trip")
        else
          assert.are.equal("bad_", name:sub(1, 4), name .. ": neither ok_ nor bad_")
          assert(not ok, name .. ": decoded")
          assert(isModuleError(result, text), name .. ": " .. tostring(result))
        end
      end
    end)
  end)
end)
