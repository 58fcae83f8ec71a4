-- Throughput of JSON20100507 against lua-dkjson (pure Lua) and lua-cjson.
-- Run with: zephyn run bench/json/json_bench.lua [seconds per measurement]
--
-- Two inputs: a generated document of about 1 MB, and a small service-status
-- answer decoded and encoded many times over. Throughput is the size of the
-- JSON text over processor time (os.clock), best of five rounds.

-- dkjson is measured in its pure-Lua mode: it switches to lpeg only when
-- use_lpeg is called, and lpeg is kept from loading at all.
package.preload.lpeg = function() error("lpeg is kept out of this benchmark") end

local JSON = zephyn.require("JSON20100507")
local dkjson = require("dkjson")
local cjson = require("cjson")
assert(package.loaded.lpeg == nil and not dkjson.using_lpeg, "dkjson is using lpeg")

-- Seconds of processor time per codec and measurement.
local budget = tonumber(arg and arg[1]) or 1

-- The generated document: a list of plug-in records with the mix of short
-- and long strings, escapes, non-ASCII text, integers, decimals, booleans,
-- nested lists and objects of a typical server answer.
local function document(targetBytes)
  local words = { "alpha", "export", "catalog", "sync", "preview", "métadonnées",
    "Überblick", "日本語", "service", "status", "kill", "info", "plug-in" }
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

-- Best MB/s of each function over ROUNDS rounds; the functions take turns
-- within a round, so a busy spell of the machine hits them alike.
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

local big = document(1e6)
local inputs = {
  { name = string.format("document (%d bytes)", #big), text = big, times = 1 },
  { name = string.format("answer (%d bytes) x1000", #SMALL), text = SMALL, times = 1000 },
}

print(string.format("%-32s %-6s %12s %12s %12s %9s %9s", "input", "op",
  codecs[1].name, codecs[2].name, codecs[3].name, "/dkjson", "/cjson"))
for _, input in ipairs(inputs) do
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
print("MB/s of JSON text (10^6 bytes per second of processor time)")
