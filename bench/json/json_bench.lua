-- Throughput of JSON20100507 against lua-dkjson (pure Lua) and lua-cjson.
-- Run with: zephyn run bench/json/json_bench.lua [seconds per measurement]
--
-- Inputs: a generated document of about 1 MB that mixes everything a
-- server answer holds, one document per kind of value (plain strings,
-- strings with short escapes, strings with \u escapes, numbers, small
-- objects with literals and nesting), and a small service-status answer
-- decoded and encoded many times over. Throughput is the size of the JSON
-- text over processor time (os.clock), best of five rounds; the codecs
-- take turns within a round, so a busy spell of the machine hits them
-- alike. The columns /dkjson and /cjson are ratios of throughput.

-- dkjson is measured in its pure-Lua mode: it switches to lpeg only when
-- use_lpeg is called, and lpeg is kept from loading at all.
package.preload.lpeg = function() error("lpeg is kept out of this benchmark") end

local JSON = zephyn.require("JSON20100507")
local dkjson = require("dkjson")
local cjson = require("cjson")
assert(package.loaded.lpeg == nil and not dkjson.using_lpeg, "dkjson is using lpeg")

-- Seconds of processor time per codec and measurement.
local budget = tonumber(arg and arg[1]) or 1

local WORDS = { "alpha", "export", "catalog", "sync", "preview", "métadonnées",
  "Überblick", "日本語", "service", "status", "kill", "info", "plug-in" }

-- The generated document: a list of plug-in records with the mix of short
-- and long strings, escapes, non-ASCII text, integers, decimals, booleans,
-- nested lists and objects of a typical server answer.
local function document(targetBytes)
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
    size = size + #JSON.encode(record) + 1
  end
  return JSON.encode({ plugins = records, count = i, generated = "2010-05-07T12:00:00Z" })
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

local function smallObject(i)
  return string.format('{"id":%d,"on":%s,"off":false,"none":null,"tags":["a",true,%d],' ..
    '"inner":{"x":%d,"y":[null,{}],"z":"k%d"}}', i, i % 2 == 0 and "true" or "false",
    i % 7, i % 13, i % 17)
end

local SMALL = '{"status":"info","message_title":"Service notice",' ..
  '"message_body":"The export service will be down for maintenance on Saturday ' ..
  'from 02:00 to 04:00 UTC. Uploads started before then will finish.",' ..
  '"timestamp":"2010-05-07T08:30:00Z","locale":"en_us"}'

-- Runs fn at least once and for at least seconds; returns MB/s of bytes
-- per run.
local function rate(fn, bytes, seconds)
  collectgarbage()
  local runs, elapsed = 0, 0
  local start = os.clock()
  repeat
    fn()
    runs = runs + 1
    elapsed = os.clock() - start
  until elapsed >= seconds
  return bytes * runs / elapsed / 1e6
end

local ROUNDS = 5

-- Best MB/s of each function over ROUNDS rounds.
local function measure(fns, bytes)
  local best = {}
  for _ = 1, ROUNDS do
    for i, fn in ipairs(fns) do
      best[i] = math.max(best[i] or 0, rate(fn, bytes, budget / ROUNDS))
    end
  end
  return best
end

local function repeated(fn, value, times)
  return function()
    for _ = 1, times do fn(value) end
  end
end

local codecs = {
  { name = "JSON20100507", decode = JSON.decode, encode = JSON.encode },
  { name = "dkjson", decode = dkjson.decode, encode = dkjson.encode },
  { name = "cjson", decode = cjson.decode, encode = cjson.encode },
}

local KIND_BYTES = 250000
local big = document(1e6)
local inputs = {
  { name = string.format("document (%d bytes)", #big), text = big, times = 1 },
  { name = "plain strings", text = arrayOf(KIND_BYTES, plainString), times = 1 },
  { name = "short escapes", text = arrayOf(KIND_BYTES, escapedString), times = 1 },
  { name = "\\u escapes", text = arrayOf(KIND_BYTES, unicodeString), times = 1 },
  { name = "numbers", text = arrayOf(KIND_BYTES, number), times = 1 },
  { name = "small objects", text = arrayOf(KIND_BYTES, smallObject), times = 1 },
  { name = string.format("answer (%d bytes) x1000", #SMALL), text = SMALL, times = 1000 },
}

-- Only the inputs whose names contain the second argument, if given.
local only = arg and arg[2]

print(string.format("%-32s %-6s %12s %12s %12s %9s %9s", "input", "op",
  codecs[1].name, codecs[2].name, codecs[3].name, "/dkjson", "/cjson"))
for _, input in ipairs(inputs) do
  if not only or input.name:find(only, 1, true) then
    local value = JSON.decode(input.text)
    local bytes = #input.text * input.times
    for _, op in ipairs({ "decode", "encode" }) do
      local fns = {}
      for c, codec in ipairs(codecs) do
        fns[c] = repeated(codec[op], op == "decode" and input.text or value, input.times)
      end
      local rates = measure(fns, bytes)
      print(string.format("%-32s %-6s %12.2f %12.2f %12.2f %8.2fx %8.2fx", input.name, op,
        rates[1], rates[2], rates[3], rates[1] / rates[2], rates[1] / rates[3]))
    end
  end
end
print("MB/s of JSON text (10^6 bytes per second of processor time)")
