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
local next, rawget, rawset, pcall, error = next, rawget, rawset, pcall, error
local setmetatable, getmetatable = setmetatable, getmetatable
local find, sub, byte, char = string.find, string.sub, string.byte, string.char
local format, gsub, match, gmatch = string.format, string.gsub, string.match, string.gmatch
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
-- After a member or element: the separator and, for objects, the next key
-- and its colon, with the position and byte of the value that follows.
local ELEMENT_TAIL = "[ \t-\r]*,[ \t-\r]*()([^ \t-\r])"
local MEMBER_TAIL = '[ \t-\r]*,[ \t-\r]*"([^"\\]*)"[ \t-\r]*:[ \t-\r]*()([^ \t-\r])'
local NEXT_ELEMENT = "^" .. ELEMENT_TAIL
local NEXT_MEMBER = "^" .. MEMBER_TAIL
-- "{" with its first key (without escapes) and colon, and the position and
-- byte of the first value.
local OPEN_OBJECT = '^{[ \t-\r]*"([^"\\]*)"[ \t-\r]*:[ \t-\r]*()([^ \t-\r])'
local FIRST_MEMBER = '^"([^"\\]*)"[ \t-\r]*:[ \t-\r]*()([^ \t-\r])'

-- A plain string, a number or a literal directly followed by the separator
-- and the start of the next element or member: the common case, read with
-- one match. An integer is tried first, until a number with a point is
-- met (in an array, or under the same key); the number pattern takes a
-- digit and the bytes that may follow it in a number, and whether they are
-- one whole JSON number is checked after the match. (Each pattern has one
-- open-ended run before its tail, so that a failing match backtracks in
-- linear time.)
local STRING_THEN_ELEMENT = '^"([^"\\]*)"' .. ELEMENT_TAIL
local STRING_THEN_MEMBER = '^"([^"\\]*)"' .. MEMBER_TAIL
-- A number with a point and no exponent, with its integer part "0" or
-- without a leading 0: a whole JSON number by its pattern alone. Which
-- one applies is told by the first byte, but for "-".
local FRACTION = "^(-?[1-9]%d*%.%d+)"
local ZERO_FRACTION = "^(-?0%.%d+)"
local NUMBER = "^(-?%d[-+.%deE]*)"
local NUMBER_THEN_ELEMENT = NUMBER .. ELEMENT_TAIL
local NUMBER_THEN_MEMBER = NUMBER .. MEMBER_TAIL
local LITERAL_THEN_ELEMENT = {
  t = "^true" .. ELEMENT_TAIL, f = "^false" .. ELEMENT_TAIL, n = "^null" .. ELEMENT_TAIL,
}
local LITERAL_THEN_MEMBER = {
  t = "^true" .. MEMBER_TAIL, f = "^false" .. MEMBER_TAIL, n = "^null" .. MEMBER_TAIL,
}
-- The same values directly followed by the bracket that closes their
-- container (its position and byte captured).
local CLOSE_TAIL = "[ \t-\r]*()([%]}])"
local STRING_THEN_CLOSE = '^"([^"\\]*)"' .. CLOSE_TAIL
local NUMBER_THEN_CLOSE = NUMBER .. CLOSE_TAIL
-- The integer and fraction patterns by what follows the number. An
-- integer is digits without a leading 0, or a lone 0.
local INTEGER_THEN = {
  element = "^(-?[1-9]%d*)" .. ELEMENT_TAIL, member = "^(-?[1-9]%d*)" .. MEMBER_TAIL,
  close = "^(-?[1-9]%d*)" .. CLOSE_TAIL,
}
local ZERO_THEN = {
  element = "^(0)" .. ELEMENT_TAIL, member = "^(0)" .. MEMBER_TAIL,
  close = "^(0)" .. CLOSE_TAIL,
}
local FRACTION_THEN = {
  element = FRACTION .. ELEMENT_TAIL, member = FRACTION .. MEMBER_TAIL,
  close = FRACTION .. CLOSE_TAIL,
}
local ZERO_FRACTION_THEN = {
  element = ZERO_FRACTION .. ELEMENT_TAIL, member = ZERO_FRACTION .. MEMBER_TAIL,
  close = ZERO_FRACTION .. CLOSE_TAIL,
}
local LITERAL_THEN_CLOSE = {
  t = "^true" .. CLOSE_TAIL, f = "^false" .. CLOSE_TAIL, n = "^null" .. CLOSE_TAIL,
}
local LITERAL_VALUE = { t = true, f = false }

local numberStart = { ["-"] = true }
for d = 0, 9 do numberStart[tostring(d)] = true end

-- An array that holds only numbers, written without whitespace: one
-- match finds the run of number bytes and commas up to its "]" (tried once
-- per array, so no run is scanned twice), plain searches rule out what
-- Lua's conversion takes but JSON does not (an empty element, a "+" or a
-- point where a number starts, a point without a digit after it, a 0
-- before further digits), and one gmatch converts the elements. At the
-- first doubt the array is left to the reader's general way, which reads
-- it again from its first element and reports it exactly.
local NUMBER_RUN = "^[-+.%deE,]*()%]"
local NOT_IN_NUMBERS = { ",,", ",]", ",+", ",.", ",-.", ".,", ".]", ".e", ".E" }
local LEADING_ZEROS = { ",0", ",-0" }

-- Stores the numbers of run (",", the elements and the "]") in t; raises
-- when one of them is not a number. The arithmetic converts as tonumber
-- does, without a call; subtracting 0 keeps the sign of -0.
local function convertNumbers(run, t)
  local n = 0
  for element in gmatch(run, "[^,%]]+") do
    n = n + 1
    t[n] = element - 0
  end
end

-- Reads the array whose first element starts at pos and whose run of
-- number bytes and commas ends at the "]" at close; returns it and the
-- position after that "]", or nothing when it does not hold only numbers.
local function readNumberArray(text, pos, close)
  local run = "," .. sub(text, pos, close)
  for i = 1, #NOT_IN_NUMBERS do
    if find(run, NOT_IN_NUMBERS[i], 1, true) then
      return nil
    end
  end
  for i = 1, #LEADING_ZEROS do
    local zero = LEADING_ZEROS[i]
    local at = find(run, zero, 1, true)
    while at do
      at = at + #zero
      -- run ends with "]", so a byte follows
      local following = byte(run, at)
      if following >= 48 and following <= 57 then
        return nil
      end
      at = find(run, zero, at, true)
    end
  end
  local t = {}
  if not pcall(convertNumbers, run, t) then
    return nil
  end
  return t, close + 1
end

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

-- Bodies with \u escapes are unescaped by one gsub over "\" and the byte
-- after it with up to four hexadecimal digits that follow: a \u escape is
-- then the whole capture, any other escape its first byte, the digits
-- after it being plain text. The replacements are kept in escapeTexts,
-- filled on first use (at most MAX_ESCAPE_TEXTS of them, so that no input
-- makes it grow without bound). A \u without four digits sets badEscape;
-- the body is then read again by unescapeWithCodes, which reports it.
local ESCAPE_WITH_DIGITS = "\\(.%x?%x?%x?%x?)"
local MAX_ESCAPE_TEXTS = 4096
local escapeTextCount = 0
local badEscape = false
local escapeTexts = setmetatable({}, { __index = function(texts, capture)
  local first = sub(capture, 1, 1)
  local replacement
  if first ~= "u" then
    replacement = unescaped[first] .. sub(capture, 2)
  elseif #capture == 5 then
    replacement = codeUnit(tonumber(sub(capture, 2), 16))
  else
    badEscape = true
    return ""
  end
  if escapeTextCount < MAX_ESCAPE_TEXTS then
    escapeTextCount = escapeTextCount + 1
    texts[capture] = replacement
  end
  return replacement
end })
for code = 0, 255 do
  if code ~= 117 then
    rawset(escapeTexts, char(code), unescaped[char(code)])
  end
end

-- Reads a string from its opening quote at start; returns it, the
-- position after the closing quote and whether it held no escapes. The
-- string ends at the first quote after an even run of backslashes; a
-- string without one is unclosed whatever it holds.
local function readString(text, start)
  local close = start
  repeat
    close = find(text, '"', close + 1, true)
    if close == nil then
      fail(text, "unclosed string", start)
    end
    local before, last = byte(text, close - 2, close - 1)
    local odd = false
    if last == 92 then
      odd = true
      if before == 92 then
        local b = close - 3
        while byte(text, b) == 92 do
          b = b - 1
        end
        odd = (close - b) % 2 == 0
      end
    end
  until not odd
  local body = sub(text, start + 1, close - 1)
  local escape = find(body, "\\", 1, true)
  if escape == nil then
    return body, close + 1, true
  elseif not find(body, "\\u", escape, true) then
    return (gsub(body, "\\(.)", unescaped)), close + 1, false
  end
  local result = gsub(body, ESCAPE_WITH_DIGITS, escapeTexts)
  if badEscape then
    badEscape = false
    result = unescapeWithCodes(text, body, start)
  end
  return result, close + 1, false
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
  key, pos = readString(text, pos)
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

-- A number array shorter than this is read the general way, which is
-- quicker for a few elements than the checks of readNumberArray.
local SHORT_NUMBER_RUN = 24

-- Reads one value whose first byte c is at pos and returns it. Containers
-- that are open are kept on an explicit stack: the innermost one in cur
-- (the table), n (its length so far; nil for an object), key (the member
-- being read) and open (position of its bracket); the outer ones in the
-- stack tables. (One table of four slots per level would be slower: the
-- nil slots of n and key leave holes that keep it out of its array part.)
-- The tables of the stack and of the object keys are made when first
-- needed, so that a small text makes few tables. An array is made with
-- room for one element ({ nil }), which spares the table its first resize.
local function read(text, pos, c)
  local stackT, stackN, stackK, stackO
  local depth = 0
  local cur, n, key, open
  local value
  -- What the last string or number of an array, or under a key, was like:
  -- the fast way is skipped for strings after one with escapes, and tried
  -- for integers only until a number with a point is met.
  local escapedBefore, escapedKeys = false, nil
  local fractionBefore, fractionKeys = false, nil
  -- Keys whose last value ended its object: there a string or an integer
  -- is tried with the closing bracket first, and after any other value
  -- the bracket is looked for first.
  local lastKeys
  while true do
    -- true once pos and c stand at the next value of cur
    local ready = false
    -- true when the text after the value is known not to be a separator
    -- with the next value, so that only the closing bracket remains to try
    local closing = false
    -- When the fast way below read the last value of cur: the position
    -- and byte of the bracket after it.
    local closeAt, closeChar
    -- true when the value to store is a container that just closed
    local closed = false
    -- The fast way: a value and the separator after it in one match, for
    -- as long as the values are strings, numbers or literals.
    while cur do
      local _, s, k, vpos, vc
      if c == '"' then
        if n and escapedBefore or not n and escapedKeys[key] then
          -- After a string with escapes, the next one is read the slow way
          -- first: strings with escapes tend to come in runs.
          break
        elseif n then
          _, _, s, vpos, vc = find(text, STRING_THEN_ELEMENT, pos)
        elseif not lastKeys[key] then
          _, _, s, k, vpos, vc = find(text, STRING_THEN_MEMBER, pos)
        end
        if s == nil then
          _, _, s, closeAt, closeChar = find(text, STRING_THEN_CLOSE, pos)
          if s == nil and not n and lastKeys[key] then
            _, _, s, k, vpos, vc = find(text, STRING_THEN_MEMBER, pos)
            if s then
              lastKeys[key] = nil
            end
          end
        end
        value = s
      elseif numberStart[c] then
        if n and not fractionBefore or not n and not fractionKeys[key] then
          local shape = c == "0" and ZERO_THEN or INTEGER_THEN
          if n then
            _, _, s, vpos, vc = find(text, shape.element, pos)
          elseif not lastKeys[key] then
            _, _, s, k, vpos, vc = find(text, shape.member, pos)
          end
          if s == nil then
            _, _, s, closeAt, closeChar = find(text, shape.close, pos)
            if s == nil and not n and lastKeys[key] then
              _, _, s, k, vpos, vc = find(text, shape.member, pos)
              if s then
                lastKeys[key] = nil
              end
            end
          end
        end
        local fraction
        if s == nil then
          local shape = c == "0" and ZERO_FRACTION_THEN or FRACTION_THEN
          for _ = 1, c == "-" and 2 or 1 do
            if n then
              _, _, s, vpos, vc = find(text, shape.element, pos)
            else
              _, _, s, k, vpos, vc = find(text, shape.member, pos)
            end
            if s == nil then
              _, _, s, closeAt, closeChar = find(text, shape.close, pos)
            end
            if s then
              break
            end
            shape = ZERO_FRACTION_THEN
          end
          fraction = s
        end
        if fraction then
          -- tonumber fails only where the C library's decimal point is
          -- not "."; readNumber then converts it
          value = tonumber(s)
          if value == nil then
            closeAt = nil
            break
          end
          if n then
            fractionBefore = true
          else
            fractionKeys[key] = true
          end
        elseif s then
          -- digits only, without a leading 0, or a lone 0: the arithmetic
          -- converts them as tonumber does, without a call
          value = s + 0
        else
          if n then
            _, _, s, vpos, vc = find(text, NUMBER_THEN_ELEMENT, pos)
          else
            _, _, s, k, vpos, vc = find(text, NUMBER_THEN_MEMBER, pos)
          end
          if s == nil then
            _, _, s, closeAt, closeChar = find(text, NUMBER_THEN_CLOSE, pos)
            if s == nil then
              break
            end
          end
          -- Whether s is one whole JSON number: no 0 before further
          -- digits, a digit after a point, and (tonumber tells) the rest.
          -- Otherwise readNumber reads the number, which then ends earlier,
          -- or converts it with the locale's decimal point.
          if c == "0" or c == "-" then
            local second, third = byte(s, 2, 3)
            if c == "0" and second and second >= 48 and second <= 57
                or second == 48 and third and third >= 48 and third <= 57 then
              closeAt = nil
              break
            end
          end
          local point = find(s, ".", 1, true)
          if point then
            local digit = byte(s, point + 1)
            if digit == nil or digit < 48 or digit > 57 then
              closeAt = nil
              break
            end
            -- Once a number with a point was met in an array, or under a
            -- key, numbers there are no longer tried as integers first.
            if n then
              fractionBefore = true
            else
              fractionKeys[key] = true
            end
          end
          value = tonumber(s)
          if value == nil then
            closeAt = nil
            break
          end
        end
      elseif c == "t" or c == "f" or c == "n" then
        if n then
          _, _, vpos, vc = find(text, LITERAL_THEN_ELEMENT[c], pos)
        else
          _, _, k, vpos, vc = find(text, LITERAL_THEN_MEMBER[c], pos)
        end
        if vpos == nil then
          _, _, closeAt, closeChar = find(text, LITERAL_THEN_CLOSE[c], pos)
        end
        value = LITERAL_VALUE[c]
      else
        break
      end
      if vpos == nil then
        if closeAt then
          -- value is the last of cur; the store below closes it
          if not n then
            lastKeys[key] = true
          end
          break
        end
        -- A literal read the slow way is followed by neither: only the
        -- bracket remains to try.
        closing = c ~= '"'
        break
      end
      if n then
        if value ~= nil then
          n = n + 1
          cur[n] = value
        end
      else
        cur[key] = value
        key = k
      end
      pos, c = vpos, vc
    end
    if closeAt then -- luacheck: ignore 542
      -- value read above: nothing more to read before storing it
    elseif c == '"' then
      local skipped = n and escapedBefore or not n and cur and escapedKeys[key]
      local plain
      value, pos, plain = readString(text, pos)
      -- A plain string followed by the separator was read above, unless
      -- that way was skipped.
      closing = plain and cur ~= nil and not skipped
      if n then
        escapedBefore = not plain
      elseif cur then
        escapedKeys[key] = not plain or nil
      end
    elseif c == "t" or c == "f" or c == "n" then
      local word = c == "t" and "true" or c == "f" and "false" or "null"
      if sub(text, pos, pos + #word - 1) ~= word then
        fail(text, "can't parse JSON", pos)
      end
      value, pos = LITERAL_VALUE[c], pos + #word
    elseif numberStart[c] then
      value, pos = readNumber(text, pos, c)
    elseif c == "{" or c == "[" then
      local _, e, c2
      local k, vpos, vc
      if c == "{" then
        _, _, k, vpos, vc = find(text, OPEN_OBJECT, pos)
        if k == nil then
          _, e, c2 = find(text, NEXT, pos + 1)
        end
      else
        -- An array whose first element is an array is opened at once,
        -- and so are the arrays nested in it the same way.
        e = pos + 1
        local b = byte(text, e)
        while true do
          if b ~= 91 then
            -- whitespace (9 to 13, 32) or the end of the text
            if b == nil or b == 32 or b <= 13 and b >= 9 then
              _, e, c2 = find(text, NEXT, e)
            else
              c2 = sub(text, e, e)
            end
            if c2 ~= "[" then
              break
            end
          end
          if cur then
            if depth == 0 then
              stackT, stackN, stackK, stackO = stackT or {}, stackN or {}, stackK or {}, stackO or {}
            end
            depth = depth + 1
            stackT[depth], stackN[depth], stackK[depth], stackO[depth] = cur, n, key, open
          end
          cur, n, key, open = { nil }, 0, nil, pos
          pos = e
          e = pos + 1
          b = byte(text, e)
        end
      end
      local numbers, after
      if c == "[" and numberStart[c2] then
        local _, _, close = find(text, NUMBER_RUN, e)
        if close and close - e >= SHORT_NUMBER_RUN then
          numbers, after = readNumberArray(text, e, close)
        end
      end
      if numbers then
        value, pos = numbers, after
      elseif k == nil and (c2 == "}" and c == "{" or c2 == "]" and c == "[") then
        value, pos = {}, e + 1
      else
        if cur then
          if depth == 0 then
            stackT, stackN, stackK, stackO = stackT or {}, stackN or {}, stackK or {}, stackO or {}
          end
          depth = depth + 1
          stackT[depth], stackN[depth], stackK[depth], stackO[depth] = cur, n, key, open
        end
        open = pos
        if c == "[" then
          if c2 == nil then
            fail(text, "unclosed '['", open)
          end
          cur, n, key, pos, c = { nil }, 0, nil, e, c2
        else
          cur = {}
          if lastKeys == nil then
            escapedKeys, fractionKeys, lastKeys = {}, {}, {}
          end
          if k then
            n, key, pos, c = nil, k, vpos, vc
          else
            n = nil
            key, pos, c = readKey(text, e, c2, open)
          end
        end
        ready = true
      end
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
        if closeAt then
          e, c2, closeAt = closeAt, closeChar, nil
        else
          -- After an array or object that closed, a bracket right after
          -- it closes this array too, without a search.
          if closed and byte(text, pos) == 93 then
            e, c2 = pos, "]"
          else
            if not closing then
              local _, _, vpos, vc = find(text, NEXT_ELEMENT, pos)
              if vpos then
                pos, c = vpos, vc
                break
              end
            end
            _, e, c2 = find(text, NEXT, pos)
          end
        end
        if c2 ~= "]" then
          if c2 == nil or c2 == "," then
            fail(text, "unclosed '['", open)
          end
          fail(text, EXPECTED_COMMA_OR_BRACKET, e)
        end
      else
        cur[key] = value
        if closeAt then
          e, c2, closeAt = closeAt, closeChar, nil
        else
          if closed and byte(text, pos) == 125 then
            e, c2 = pos, "}"
            lastKeys[key] = true
          else
            if not closing and not lastKeys[key] then
              local _, _, k, vpos, vc = find(text, NEXT_MEMBER, pos)
              if k then
                key, pos, c = k, vpos, vc
                break
              end
            end
            _, e, c2 = find(text, NEXT, pos)
            lastKeys[key] = c2 == "}" or nil
          end
        end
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
      closing, closed = false, true
      value, pos = cur, e + 1
      if depth > 0 then
        cur, n, key, open = stackT[depth], stackN[depth], stackK[depth], stackO[depth]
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

-- The bytes to escape: those outside the ranges of the plain bytes, the
-- range of most letters first, so that a plain byte is told in one test.
local STRING_SPECIAL = '[^]-\255#-[ !]'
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

-- Up to 14 significant digits (Lua's own "%.14g"), plain from 1e-4 to below
-- 1e14, otherwise with an exponent, which is written without leading zeros
-- (C libraries differ).
-- Integers below 1e14 - 1 take a shorter way in writeScalar and writeTable,
-- and so do fractions without an exponent in writeTable once the point is
-- known to be ".".
local function numberText(x)
  if x ~= x then
    error(NOT_A_NUMBER, 0)
  elseif x == huge then
    return "1e+9999"
  elseif x == -huge then
    return "-1e+9999"
  end
  local s = x .. ""
  point = point or localePoint()
  if point ~= "." then
    s = gsub(s, "[^-+e%d]+", ".")
  end
  -- An exponent of one digit, which C libraries write with a leading 0,
  -- is one from -5 to -9 (from 9e13 up the exponent has two digits or
  -- more): it can be only from 9e-11 to 1e-4 (either sign).
  if (x < 1e-4 and x > 9e-11 or x > -1e-4 and x < -9e-11)
      and find(s, "e[-+]0") then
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

-- The text that ends an array or object in place of the separator after
-- its last value (a string's closing quote comes with its separator).
local CLOSE_ARRAY = { [","] = "]", ['",'] = '"]' }
local CLOSE_OBJECT = { [","] = "}", ['",'] = '"}' }

-- Appends the text of a table to buf after index n; returns the new
-- length. Elements and members are read raw: a metatable cannot make an
-- endless array. Each value goes through the module table's encode; while
-- that is this module's own function, the value is written into the same
-- buffer, which gives the same text without a string per level. Strings,
-- numbers and booleans are written in place, in this one loop for arrays
-- and objects alike.
function writeTable(value, buf, n)
  if writeDepth >= MAX_WRITE_DEPTH then
    error(TOO_DEEP, 0)
  end
  writeDepth = writeDepth + 1
  local v = rawget(value, 1)
  local isArray = v ~= nil and v ~= false
  -- Without a metatable an index reads raw, without a call: told when an
  -- array has a second element; a replaced encode, which might set one,
  -- turns it off.
  local plain
  local i, k = 1, nil
  n = n + 1
  local open = n
  if isArray then
    buf[n] = "["
  else
    buf[n] = "{"
    k, v = next(value)
  end
  while true do
    if isArray then
      if v == nil then
        break
      end
    else
      if k == nil then
        break
      end
      local name = names[k]
      if name == nil then
        if type(k) == "string" then
          name = quoted(k) .. ":"
          names[k] = name
        else
          name = quoted(tostring(k)) .. ":"
        end
      end
      n = n + 1
      buf[n] = name
    end
    local current = JSON.encode
    local kind = type(v)
    if current ~= encode then
      plain = false
      buf[n + 1] = current(v)
      buf[n + 2] = ","
      n = n + 2
    elseif kind == "string" then
      buf[n + 1] = '"'
      if find(v, STRING_PLAIN) then
        buf[n + 2] = v
      else
        buf[n + 2] = gsub(v, STRING_SPECIAL, stringEscapes)
      end
      buf[n + 3] = '",'
      n = n + 3
    elseif kind == "table" then
      n = writeTable(v, buf, n) + 1
      buf[n] = ","
    elseif kind == "number" then
      -- The numbers that follow in an array are written in this loop too:
      -- writing a number runs no code of the caller's, so encode stays
      -- this module's own.
      if isArray and plain == nil then
        plain = getmetatable(value) == nil
      end
      while true do
        if v % 1 == 0 and v < 2147483648 and v > -2147483649 and v ~= 0 then
          -- An integer that fits the C library's long on every platform:
          -- "%d" writes what "%.14g" does, about twice as fast, and the
          -- separator in the same string. (0 is left to "%.14g" for -0.)
          n = n + 1
          buf[n] = format("%d,", v)
        else
          if v % 1 == 0 and v < 99999999999999 and v > -99999999999999
              or point == "." and (v >= 1e-4 and v < 9e13 or v <= -1e-4 and v > -9e13) then
            -- No exponent, and the point (if any) is ".": Lua's own
            -- conversion of a number to text is "%.14g", without a call.
            buf[n + 1] = v .. ""
          else
            buf[n + 1] = numberText(v)
          end
          buf[n + 2] = ","
          n = n + 2
        end
        if not isArray then
          break
        end
        local following
        if plain then
          following = value[i + 1]
        else
          following = rawget(value, i + 1)
        end
        if type(following) ~= "number" then
          break
        end
        i, v = i + 1, following
      end
    elseif kind == "boolean" then
      buf[n + 1] = v and "true," or "false,"
      n = n + 1
    else
      writeScalar(v, kind, buf, n + 1)
      buf[n + 2] = ","
      n = n + 2
    end
    if isArray then
      i = i + 1
      if plain then
        v = value[i]
      else
        v = rawget(value, i)
        if plain == nil and v ~= nil then
          plain = getmetatable(value) == nil
        end
      end
    else
      k, v = next(value, k)
    end
  end
  if n == open then
    buf[n] = "{}"
  else
    local last = buf[n]
    buf[n] = (isArray and CLOSE_ARRAY or CLOSE_OBJECT)[last]
      or sub(last, 1, -2) .. (isArray and "]" or "}")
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
