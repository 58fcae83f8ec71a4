-- The inputs both JSON benchmarks time, each a JSON text of one kind:
--   local I = dofile((arg[0]:match("^(.*)/") or ".") .. "/inputs.lua")

local WORDS = { "alpha", "export", "catalog", "sync", "preview", "métadonnées",
  "Überblick", "日本語", "service", "status", "kill", "info", "plug-in" }

-- The generated document, written by `encode`: a list of plug-in records with the mix of short
-- and long strings, escapes, non-ASCII text, integers, decimals, booleans,
-- nested lists and objects of a typical server answer.
local function document(encode, targetBytes)
  local words = WORDS
  local records, size, i = {}, 0, 0
  while size < targetBytes do
    i = i + 1
    local tags = {}
    for t = 1, i % 5 + 1 do
      tags[t] = words[(i * 7 + t) % #words + 1]
    end
    local record = {
      id = "com.example.plugin" .. i,
      name = words[i % #words + 1] .. " " .. words[(i * 3) % #words + 1],
      version = { major = i % 10, minor = i % 7, revision = i % 13, build = 100000 + i },
      enabled = i % 3 ~= 0,
      rating = (i % 50) / 10 + 0.25,
      downloads = i * 7919,
      ratio = 1 / (i + 1),
      tags = tags,
      description = ("Line one of \"" .. words[i % #words + 1] .. "\"\n\tindented\\path/"):rep(i % 4 + 1),
      status = { status = i % 11 == 0 and "kill" or "ok", timestamp = 1273190400 + i, locale = "en_us" },
    }
    records[i] = record
    size = size + #encode(record) + 1
  end
  return encode({ plugins = records, count = i, generated = "2010-05-07T12:00:00Z" })
end

-- A JSON array of about targetBytes of the items that item(i) gives (each
-- item as JSON text), written by hand so that the text is exactly the kind.
local function arrayOf(targetBytes, item)
  local parts, size, i = {}, 2, 0
  while size < targetBytes do
    i = i + 1
    parts[i] = item(i)
    size = size + #parts[i] + 1
  end
  return "[" .. table.concat(parts, ",") .. "]"
end

-- Strings of 5 to 60 bytes of words, with raw UTF-8 among them.
local function plainString(i)
  local n = i % 6 + 1
  local w = {}
  for k = 1, n do
    w[k] = WORDS[(i * 5 + k * 3) % #WORDS + 1]
  end
  return '"' .. table.concat(w, " ") .. '"'
end

local SHORT_ESCAPES = { "\\n", "\\\"", "\\\\", "\\t" }
local function escapedString(i)
  local w = {}
  for k = 1, i % 5 + 2 do
    w[#w + 1] = WORDS[(i + k) % 5 + 1]
    w[#w + 1] = SHORT_ESCAPES[(i + k) % 4 + 1]
  end
  return '"' .. table.concat(w) .. '"'
end

-- Latin letters with accents, CJK, and surrogate pairs (emoji).
local UNICODE_ESCAPES = { "\\u00e9", "\\u00FC", "\\u00df", "\\u65e5\\u672c\\u8a9e",
  "\\ud83d\\ude00", "\\u0416", "\\u20AC" }
local function unicodeString(i)
  local w = {}
  for k = 1, i % 4 + 2 do
    w[#w + 1] = WORDS[(i + k) % 5 + 1]
    w[#w + 1] = UNICODE_ESCAPES[(i * 3 + k) % #UNICODE_ESCAPES + 1]
  end
  return '"' .. table.concat(w, " ") .. '"'
end

local NUMBERS = { "%d", "-%d", "%d.%d", "-%d.%de-7", "%de+20", "0.%d", "-%dE3", "%d.%dE-2" }
local function number(i)
  local form = NUMBERS[i % #NUMBERS + 1]
  return (form:gsub("%%d", function() i = i * 7 % 100003; return tostring(i) end))
end

local function integer(i)
  return tostring(i * 7919 % 1000003 - 500000)
end

local function smallObject(i)
  return string.format('{"id":%d,"on":%s,"off":false,"none":null,"tags":["a",true,%d],' ..
    '"inner":{"x":%d,"y":[null,{}],"z":"k%d"}}', i, i % 2 == 0 and "true" or "false",
    i % 7, i % 13, i % 17)
end

local SMALL = '{"status":"info","message_title":"Service notice",' ..
  '"message_body":"The export service will be down for maintenance on Saturday ' ..
  'from 02:00 to 04:00 UTC. Uploads started before then will finish.",' ..
  '"timestamp":"2010-05-07T08:30:00Z","locale":"en_us"}'

return {
  document = document,
  arrayOf = arrayOf,
  plainString = plainString,
  escapedString = escapedString,
  unicodeString = unicodeString,
  number = number,
  integer = integer,
  smallObject = smallObject,
  SMALL = SMALL,
}
