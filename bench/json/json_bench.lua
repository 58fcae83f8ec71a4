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

local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")
local I = dofile((arg[0]:match("^(.*)/") or ".") .. "/inputs.lua")
local document, arrayOf, SMALL = I.document, I.arrayOf, I.SMALL
local plainString, escapedString, unicodeString = I.plainString, I.escapedString, I.unicodeString
local number, smallObject = I.number, I.smallObject

-- Runs fn at least once and for at least seconds; returns MB/s of bytes
-- per run.
local function rate(fn, bytes, seconds) return bytes * B.runsPerSecond(fn, seconds) / 1e6 end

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
local big = document(JSON.encode, 1e6)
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
