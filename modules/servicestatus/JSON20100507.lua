-- JSON20100507: the toolkit's small JSON reader and writer.
--
-- decode reads JSON text into plain Lua values, encode writes them back.
-- Reading departs from RFC 8259 on purpose: vertical tab and form feed are
-- whitespace, true/false/null are matched as prefixes, text after the value
-- is ignored, raw control characters are copied, an unknown escape gives
-- its character, surrogate code units read as "?", and nulls are dropped
-- (array elements after a null close up).
--
-- Every read failure goes through JSON.onError, looked up at each failure;
-- the writer raises its errors directly. The reader keeps its open arrays
-- and objects on a stack of its own, so its nesting depth is limited by
-- memory only, never by the C stack; the writer stops at 1000 levels.

local type, tostring, tonumber, pairs = type, tostring, tonumber, pairs
local next, rawget, pcall, error = next, rawget, pcall, error
local find, sub, byte, char = string.find, string.sub, string.byte, string.char
local format, gsub, match = string.format, string.gsub, string.match
local concat = table.concat
local floor, huge = math.floor, math.huge

local JSON = { VERSION = 20100507.1 }

-- Messages of our own where the format is ours to choose.
-- "[1 2]": an array element followed by neither "," nor "]".
local EXPECTED_COMMA_OR_BRACKET = "expected comma or ']'"
-- "\u" not followed by four hex digits fails at the backslash. A backslash
-- as the last byte leaves the string without its closing quote, so it
-- fails as "unclosed string" at the opening quote.
local BAD_UNICODE_ESCAPE = "expected four hex digits after \\u"
-- A table nested deeper than this cannot be written; this is how the writer
-- refuses a table that contains itself, which would otherwise recurse
-- without end.
local MAX_WRITE_DEPTH = 1000
local TOO_DEEP = "can't convert to JSON: tables nested more than 1000 deep"
-- Not-a-number has no JSON form and is refused. The infinities are written
-- as 1e+9999 and -1e+9999, numbers too large for a double, which read back
-- as infinities.
local NOT_A_NUMBER = "can't convert to JSON: NaN"

-- The C library reads and writes numbers with the locale's decimal point;
-- JSON always uses ".".
local function localePoint()
  return match(format("%.1f", 0.5), "^0(.-)5$") or "."
end

-- The final message of an error: "%s at char %d of: %s" with a location,
-- "%s: %s" with the text only. Built by concatenation because %s of
-- string.format stops at a NUL byte in short strings.
local function compose(message, text, location)
  if text == nil then
    return message
  elseif location == nil then
    return message .. ": " .. text
  end
  return message .. " at char " .. format("%d", location) .. " of: " .. text
end

function JSON.onError(message, text, location)
  message = compose(message, text, location)
  local callerAssert = JSON.assert
  if type(callerAssert) == "function" then
    callerAssert(false, message)
  end
  -- The standard assertion's effect, without the position that assert adds
  -- to its message when the chunk keeps its line information.
  error(message, 0)
end

-- Reports a read failure. A replaced onError must not return; if one does,
-- the read stops here all the same.
local function fail(text, message, location)
  local onError = JSON.onError
  if text == nil then
    onError(message)
  elseif location == nil then
    onError(message, text)
  else
    onError(message, text, location)
  end
  error(compose(message, text, location), 0)
end

----------------------------------------------------------------------------
-- Reading

-- Skips whitespace and captures the next byte (nil at the end of the text).
local NEXT = "^[ \t-\r]*([^ \t-\r])"
-- A string without escapes, captured without its quotes.
local PLAIN_STRING = '^"([^"\\]*)"'
-- After a member or element: the separator and, for objects, the next key
-- and its colon, with the position and byte of the value that follows.
local NEXT_ELEMENT = "^[ \t-\r]*,[ \t-\r]*()([^ \t-\r])"
local NEXT_MEMBER = '^[ \t-\r]*,[ \t-\r]*"([^"\\]*)"[ \t-\r]*:[ \t-\r]*()([^ \t-\r])'
local FIRST_MEMBER = '^"([^"\\]*)"[ \t-\r]*:[ \t-\r]*()([^ \t-\r])'

local numberStart = { ["-"] = true }
for d = 0, 9 do numberStart[tostring(d)] = true end

-- A code unit of a \u escape in UTF-8; surrogates give "?".
local function codeUnit(code)
  if code < 0x80 then
    return char(code)
  elseif code < 0x800 then
    return char(0xC0 + floor(code / 0x40), 0x80 + code % 0x40)
  elseif code >= 0xD800 and code <= 0xDFFF then
    return "?"
  end
  return char(0xE0 + floor(code / 0x1000), 0x80 + floor(code / 0x40) % 0x40,
    0x80 + code % 0x40)
end

-- The byte an escape gives, for every byte after a backslash but "u".
local unescaped = {}
for code = 0, 255 do
  unescaped[char(code)] = char(code)
end
for letter, ch in pairs({ b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }) do
  unescaped[letter] = ch
end

-- Unescapes the body of a string that holds \u escapes, walking escape by
-- escape; offset is the body's position in text, for errors.
local function unescapeWithCodes(text, body, offset)
  local parts, n, i = {}, 0, 1
  while true do
    local _, e, run, escaped = find(body, "^([^\\]*)\\?(.?)", i)
    if run ~= "" then
      n = n + 1
      parts[n] = run
    end
    if escaped == "" then
      return concat(parts, "", 1, n)
    end
    n = n + 1
    if escaped == "u" then
      local hex = match(body, "^%x%x%x%x", e + 1)
      if hex == nil then
        fail(text, BAD_UNICODE_ESCAPE, offset + e - 1)
      end
      parts[n] = codeUnit(tonumber(hex, 16))
      i = e + 5
    else
      parts[n] = unescaped[escaped]
      i = e + 1
    end
  end
end

-- Reads a string that holds escapes (or is unclosed) from its opening quote
-- at start; returns it and the position after the closing quote. The string
-- ends at the first quote after an even run of backslashes; a string without
-- one is unclosed whatever it holds.
local function readString(text, start)
  local close = start
  repeat
    close = find(text, '"', close + 1, true)
    if close == nil then
      fail(text, "unclosed string", start)
    end
    local b = close - 1
    while byte(text, b) == 92 do
      b = b - 1
    end
  until (close - b) % 2 == 1
  local body = sub(text, start + 1, close - 1)
  if find(body, "\\u", 1, true) then
    body = unescapeWithCodes(text, body, start)
  else
    body = gsub(body, "\\(.)", unescaped)
  end
  return body, close + 1
end

local function readPlainOrEscaped(text, pos)
  local _, e, s = find(text, PLAIN_STRING, pos)
  if e then
    return s, e + 1
  end
  return readString(text, pos)
end

-- Reads a number starting at pos with byte c; returns it and the position
-- after it.
local function readNumber(text, pos, c)
  local _, _, int, frac, exp = find(text, "^(-?%d+)(%.?%d*)([eE]?[-+]?%d*)", pos)
  if int == nil then
    fail(text, "expected number", pos)
  end
  local s = int
  local zero = c == "0" and 1 or c == "-" and byte(text, pos + 1) == 48 and 2
  if zero and #int > zero then
    -- After a leading 0 the number ends: 012 is 0 followed by 12.
    s = sub(int, 1, zero)
  elseif frac ~= "" or exp ~= "" then
    -- "." needs digits after it, "e" too; otherwise the number ends before.
    if frac ~= "." then
      s = s .. frac
      if exp ~= "" and find(exp, "^[eE][-+]?%d") then
        s = s .. exp
      end
    end
  end
  local value = tonumber(s)
  if value == nil then
    local point = localePoint()
    value = tonumber((gsub(s, "%.", function() return point end)))
    if value == nil then
      fail(text, "can't parse JSON", pos)
    end
  end
  return value, pos + #s
end

-- Reads an object's key from its opening quote at pos (byte c), then the
-- colon; returns the key and the position and byte of the member's value.
local function readKey(text, pos, c, open)
  if c ~= '"' then
    if c == nil then
      fail(text, "unclosed '{'", open)
    end
    fail(text, "expected string's opening quote", pos)
  end
  local _, _, key, vpos, vc = find(text, FIRST_MEMBER, pos)
  if key then
    return key, vpos, vc
  end
  key, pos = readPlainOrEscaped(text, pos)
  local _, e, c2 = find(text, NEXT, pos)
  if c2 ~= ":" then
    if c2 == nil then
      fail(text, "unclosed '{'", open)
    end
    fail(text, "expected colon", e)
  end
  _, e, c2 = find(text, NEXT, e + 1)
  if c2 == nil then
    fail(text, "unclosed '{'", open)
  end
  return key, e, c2
end

-- A plain string or an integer (not starting with 0) directly followed by
-- the separator and the start of the next element or member: the common
-- case, read with one match.
local STRING_THEN_ELEMENT = '^"([^"\\]*)"' .. sub(NEXT_ELEMENT, 2)
local STRING_THEN_MEMBER = '^"([^"\\]*)"' .. sub(NEXT_MEMBER, 2)
local INTEGER_THEN_ELEMENT = "^(-?[1-9]%d*)" .. sub(NEXT_ELEMENT, 2)
local INTEGER_THEN_MEMBER = "^(-?[1-9]%d*)" .. sub(NEXT_MEMBER, 2)

-- Reads one value whose first byte c is at pos and returns it. Containers
-- that are open are kept on explicit stacks: the innermost one in cur (the
-- table), n (its length so far; nil for an object), key (the member being
-- read) and open (position of its bracket); the outer ones in the stack
-- tables.
local function read(text, pos, c)
  local stackT, stackN, stackK, stackO = {}, {}, {}, {}
  local depth = 0
  local cur, n, key, open
  local value
  while true do
    -- true once pos and c stand at the next value of cur
    local ready = false
    if c == '"' or numberStart[c] then
      local isString = c == '"'
      if cur then
        local _, _, s, k, vpos, vc
        if n then
          _, _, s, vpos, vc = find(text,
            isString and STRING_THEN_ELEMENT or INTEGER_THEN_ELEMENT, pos)
          if s then
            n = n + 1
            cur[n] = isString and s or tonumber(s)
            pos, c, ready = vpos, vc, true
          end
        else
          _, _, s, k, vpos, vc = find(text,
            isString and STRING_THEN_MEMBER or INTEGER_THEN_MEMBER, pos)
          if s then
            cur[key] = isString and s or tonumber(s)
            key, pos, c, ready = k, vpos, vc, true
          end
        end
      end
      if not ready then
        if isString then
          value, pos = readPlainOrEscaped(text, pos)
        else
          value, pos = readNumber(text, pos, c)
        end
      end
    elseif c == "{" or c == "[" then
      local _, e, c2 = find(text, NEXT, pos + 1)
      if c2 == "}" and c == "{" or c2 == "]" and c == "[" then
        value, pos = {}, e + 1
      else
        if cur then
          depth = depth + 1
          stackT[depth], stackN[depth], stackK[depth], stackO[depth] =
            cur, n, key, open
        end
        cur, open = {}, pos
        if c == "[" then
          if c2 == nil then
            fail(text, "unclosed '['", open)
          end
          n, key, pos, c = 0, nil, e, c2
        else
          n = nil
          key, pos, c = readKey(text, e, c2, open)
        end
        ready = true
      end
    elseif c == "t" then
      if sub(text, pos, pos + 3) ~= "true" then
        fail(text, "can't parse JSON", pos)
      end
      value, pos = true, pos + 4
    elseif c == "f" then
      if sub(text, pos, pos + 4) ~= "false" then
        fail(text, "can't parse JSON", pos)
      end
      value, pos = false, pos + 5
    elseif c == "n" then
      if sub(text, pos, pos + 3) ~= "null" then
        fail(text, "can't parse JSON", pos)
      end
      value, pos = nil, pos + 4
    elseif c == nil then
      fail(text, "unexpected end of string")
    else
      fail(text, "can't parse JSON", pos)
    end

    -- Store the value in the innermost container, then read on to its next
    -- value or close it, in which case it is the value to store next.
    while not ready do
      if cur == nil then
        return value
      end
      local _, e, c2
      if n then
        if value ~= nil then
          n = n + 1
          cur[n] = value
        end
        local _, _, vpos, vc = find(text, NEXT_ELEMENT, pos)
        if vpos then
          pos, c = vpos, vc
          break
        end
        _, e, c2 = find(text, NEXT, pos)
        if c2 ~= "]" then
          if c2 == nil or c2 == "," then
            fail(text, "unclosed '['", open)
          end
          fail(text, EXPECTED_COMMA_OR_BRACKET, e)
        end
      else
        cur[key] = value
        local _, _, k, vpos, vc = find(text, NEXT_MEMBER, pos)
        if k then
          key, pos, c = k, vpos, vc
          break
        end
        _, e, c2 = find(text, NEXT, pos)
        if c2 == "," then
          _, e, c2 = find(text, NEXT, e + 1)
          key, pos, c = readKey(text, e, c2, open)
          break
        elseif c2 ~= "}" then
          if c2 == nil then
            fail(text, "unclosed '{'", open)
          end
          fail(text, "expected comma or '}'", e)
        end
      end
      value, pos = cur, e + 1
      if depth > 0 then
        cur, n, key, open =
          stackT[depth], stackN[depth], stackK[depth], stackO[depth]
        depth = depth - 1
      else
        cur = nil
      end
    end
  end
end

function JSON.decode(text)
  if type(text) ~= "string" then
    fail(nil, "expected string argument to JSON.decode()")
  end
  local _, pos, c = find(text, NEXT)
  if pos == nil then
    return nil
  end
  if byte(text, 1) == 0 or byte(text, 2) == 0 then
    fail(text, "JSON package groks only UTF-8, sorry")
  end
  return (read(text, pos, c))
end

----------------------------------------------------------------------------
-- Writing

local STRING_SPECIAL = '[%z\1-\31"\\]'
local stringEscapes = {
  ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\r"] = "\\r",
  ["\t"] = "\\t", ["\b"] = "\\b", ["\f"] = "\\f",
}
for code = 0, 31 do
  local ch = char(code)
  stringEscapes[ch] = stringEscapes[ch] or format("\\u%04x", code)
end

-- Only bytes that need no escape: anchored, so the scan runs in one match.
local STRING_PLAIN = "^[]-\255 !#-[]*$"

-- A string in double quotes, escaped.
local function quoted(s)
  if not find(s, STRING_PLAIN) then
    return '"' .. gsub(s, STRING_SPECIAL, stringEscapes) .. '"'
  end
  return '"' .. s .. '"'
end

-- State of the encode call in progress, cleared by the outermost call:
-- the depth of tables being written (counted across nested calls of
-- encode), the locale's decimal point once a fraction needed it, and the
-- written form of the object keys met so far.
local writeDepth = 0
local point
local names

-- Up to 14 significant digits, plain from 1e-4 to below 1e14, otherwise with
-- an exponent, which is written without leading zeros (C libraries differ).
-- Integers below 1e14 - 1 take a shorter way in writeScalar.
local function numberText(x)
  if x ~= x then
    error(NOT_A_NUMBER, 0)
  elseif x == huge then
    return "1e+9999"
  elseif x == -huge then
    return "-1e+9999"
  end
  local s = format("%.14g", x)
  point = point or localePoint()
  if point ~= "." then
    s = gsub(s, "[^-+e%d]+", ".")
  end
  if find(s, "e", 1, true) then
    s = gsub(s, "e([-+])0*(%d)", "e%1%2")
  end
  return s
end

local writeTable, encode

-- Appends the text of a value that is not a table to buf at index n.
local function writeScalar(value, kind, buf, n)
  if kind == "string" then
    buf[n] = quoted(value)
  elseif kind == "number" then
    if value % 1 == 0 and value < 99999999999999 and value > -99999999999999 then
      -- neither a point nor an exponent
      buf[n] = format("%.14g", value)
    else
      buf[n] = numberText(value)
    end
  elseif kind == "boolean" then
    buf[n] = value and "true" or "false"
  elseif kind == "nil" then
    buf[n] = "null"
  else
    -- The writer's errors are raised directly, never through onError.
    error("can't convert to JSON: " .. kind, 0)
  end
end

-- Appends the text of a value held by a table to buf after index n; returns
-- the new length. The value goes through the module table's encode; while
-- that is this module's own function, the value is written into the same
-- buffer, which gives the same text without a string per level.
local function writeNested(value, buf, n)
  local current = JSON.encode
  if current ~= encode then
    buf[n + 1] = current(value)
    return n + 1
  end
  local kind = type(value)
  if kind == "table" then
    return writeTable(value, buf, n)
  end
  writeScalar(value, kind, buf, n + 1)
  return n + 1
end

-- Appends the text of a table. Elements and members are read raw: a
-- metatable cannot make an endless array.
function writeTable(value, buf, n)
  if writeDepth >= MAX_WRITE_DEPTH then
    error(TOO_DEEP, 0)
  end
  writeDepth = writeDepth + 1
  local element = rawget(value, 1)
  if element ~= nil and element ~= false then
    n = n + 1
    buf[n] = "["
    local i = 1
    repeat
      n = writeNested(element, buf, n) + 1
      buf[n] = ","
      i = i + 1
      element = rawget(value, i)
    until element == nil
    buf[n] = "]"
  else
    n = n + 1
    buf[n] = "{"
    local open = n
    for k, v in next, value do
      local name = names[k]
      if name == nil then
        if type(k) == "string" then
          name = quoted(k) .. ":"
          names[k] = name
        else
          name = quoted(tostring(k)) .. ":"
        end
      end
      buf[n + 1] = name
      n = writeNested(v, buf, n + 1) + 1
      buf[n] = ","
    end
    buf[n] = n == open and "{}" or "}"
  end
  writeDepth = writeDepth - 1
  return n
end

local function writeAll(value)
  local buf, kind = {}, type(value)
  if kind ~= "table" then
    writeScalar(value, kind, buf, 1)
    return buf[1]
  end
  return concat(buf, "", 1, writeTable(value, buf, 0))
end

function encode(value)
  if writeDepth > 0 then
    -- Called again, through a replaced JSON.encode, for a nested value.
    return writeAll(value)
  end
  point, names = nil, {}
  local ok, result = pcall(writeAll, value)
  writeDepth, point, names = 0, nil, nil
  if not ok then
    error(result, 0)
  end
  return result
end

JSON.encode = encode

return JSON
