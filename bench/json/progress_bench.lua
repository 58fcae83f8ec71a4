-- JSON20100507 from the built library against the copy of the module kept
-- in bench/json/baseline/ (the module as of commit e45e101), side by side
-- in one process, class by class.
-- Run with: zephyn run bench/json/progress_bench.lua [rounds] [seconds]
--
-- Each round times both codecs on every class, in turn (which one goes
-- first alternates), for the same processor time; the figure quoted is the
-- median over the rounds of the ratio of their throughputs (now/before), so
-- that a busy spell of the machine hits both alike. Goals: deep arrays
-- decode >= 1.75x, numbers encode >= 1.2x, no class below 1.0x (within
-- the noise of a shared machine, about 3 %).

local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")

local here = arg[0]:match("^(.*)/") or "."
local now = zephyn.require("JSON20100507")
local before = assert(loadfile(here .. "/baseline/JSON20100507.lua"))()
assert(now ~= before and now.decode ~= before.decode)

local rounds = tonumber(arg and arg[1]) or 7
local seconds = tonumber(arg and arg[2]) or 0.1

local I = dofile((arg[0]:match("^(.*)/") or ".") .. "/inputs.lua")
local document, arrayOf, SMALL = I.document, I.arrayOf, I.SMALL
local plainString, escapedString, unicodeString = I.plainString, I.escapedString, I.unicodeString
local number, integer, smallObject = I.number, I.integer, I.smallObject

local DEPTH = 1000
local KIND_BYTES = 100000
local inputs = {
  { name = "document (1 MB)", text = document(before.encode, 1e6), times = 1 },
  { name = "plain strings", text = arrayOf(KIND_BYTES, plainString), times = 1 },
  { name = "short escapes", text = arrayOf(KIND_BYTES, escapedString), times = 1 },
  { name = "\\u escapes", text = arrayOf(KIND_BYTES, unicodeString), times = 1 },
  { name = "numbers", text = arrayOf(KIND_BYTES, number), times = 1, goal = { encode = 1.2 } },
  { name = "integers", text = arrayOf(KIND_BYTES, integer), times = 1 },
  { name = "small objects", text = arrayOf(KIND_BYTES, smallObject), times = 1 },
  { name = "answer x1000", text = SMALL, times = 1000 },
  { name = "deep arrays (" .. DEPTH .. " levels)", text = ("["):rep(DEPTH) .. "1" .. ("]"):rep(DEPTH),
    times = 10, goal = { decode = 1.75 } },
  { name = "deep arrays, spaced", text = ("[ "):rep(DEPTH) .. "1" .. (" ]"):rep(DEPTH), times = 10 },
  { name = "[1] x1000", text = "[1]", times = 1000 },
  { name = "deep objects (" .. DEPTH .. " levels)",
    text = ('{"a":'):rep(DEPTH) .. "1" .. ("}"):rep(DEPTH), times = 10 },
}

-- Runs of fn per second of processor time, over at least `seconds`.
local function rate(fn) return B.runsPerSecond(fn, seconds) end

local function repeated(fn, value, times)
  return function()
    for _ = 1, times do fn(value) end
  end
end

local only = arg and arg[3]
local failures = 0
print(string.format("%-30s %-6s %10s %10s %8s %8s  %s", "class", "op", "now MB/s",
  "before", "ratio", "goal", "range of rounds"))
for _, input in ipairs(inputs) do
  if not only or input.name:find(only, 1, true) then
    local value = before.decode(input.text)
    for _, op in ipairs({ "decode", "encode" }) do
      local arg1 = op == "decode" and input.text or value
      local a = repeated(now[op], arg1, input.times)
      local b = repeated(before[op], arg1, input.times)
      if op == "encode" then
        assert(now.encode(value) == before.encode(value), "the encodings differ for " .. input.name)
      end
      local ratios, nowRates, beforeRates = {}, {}, {}
      for r = 1, rounds do
        local ra, rb
        if r % 2 == 1 then
          ra = rate(a); rb = rate(b)
        else
          rb = rate(b); ra = rate(a)
        end
        ratios[r], nowRates[r], beforeRates[r] = ra / rb, ra, rb
      end
      local lo, hi = math.huge, 0
      for _, x in ipairs(ratios) do
        lo, hi = math.min(lo, x), math.max(hi, x)
      end
      local ratio = B.median(ratios)
      local goal = input.goal and input.goal[op] or 1.0
      local mb = #input.text * input.times / 1e6
      local met = ratio >= goal or goal == 1.0 and ratio >= 0.97
      if not met then failures = failures + 1 end
      print(string.format("%-30s %-6s %10.2f %10.2f %7.2fx %7s  %.2f-%.2f%s", input.name, op,
        B.median(nowRates) * mb, B.median(beforeRates) * mb, ratio,
        (goal == 1.0 and ">=1.00x" or string.format(">=%.2fx", goal)), lo, hi,
        met and "" or "  MISSED"))
    end
  end
end
print(string.format("ratio: median over %d paired rounds of now/before throughput; %s", rounds,
  failures == 0 and "every goal met" or failures .. " goal(s) missed"))
