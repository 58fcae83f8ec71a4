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

local WORDS = { "alpha", "export", "catalog", "sync", "preview", "métadonnées",
  "Überblick", "日本語", "service", "status", "kill", "info", "plug-in" }

local function document(targetBytes)
  local records, size, i = {}, 0, 0
  while size < targetBytes do
    i = i + 1
    local tags = {}
    for t = 1, i % 5 + 1 do
      tags[t] = WORDS[(i * 7 + t) % #WORDS + 1]
    end
    records[i] = {
      id = "com.example.plugin" .. i,
      name = WORDS[i % #WORDS + 1] .. " " .. WORDS[(i * 3) % #WORDS + 1],
      version = { major = i % 10, minor = i % 7, revision = i % 13, build = 100000 + i },
      enabled = i % 3 ~= 0,
      rating = (i % 50) / 10 + 0.25,
      downloads = i * 7919,
      ratio = 1 / (i + 1),
      tags = tags,
      description = ("Line one of \"" .. WORDS[i % #WORDS + 1] .. "\"\n\tindented\\path/"):rep(i % 4 + 1),
      status = { status = i % 11 == 0 and "kill" or "ok", timestamp = 1273190400 + i, locale = "en_us" },
    }
    size = size + #before.encode(records[i]) + 1
  end
  return before.encode({ plugins = records, count = i, generated = "2010-05-07T12:00:00Z" })
end

local function arrayOf(targetBytes, item)
  local parts, size, i = {}, 2, 0
  while size < targetBytes do
    i = i + 1
    parts[i] = item(i)
    size = size + #parts[i] + 1
  end
  return "[" .. table.concat(parts, ",") .. "]"
end

local function plainString(i)
  local w = {}
  for k = 1, i % 6 + 1 do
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

local DEPTH = 1000
local KIND_BYTES = 100000
local inputs = {
  { name = "document (1 MB)", text = document(1e6), times = 1 },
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
local function rate(fn)
  collectgarbage()
  local runs, elapsed = 0, 0
  local start = os.clock()
  repeat
    fn()
    runs = runs + 1
    elapsed = os.clock() - start
  until elapsed >= seconds
  return runs / elapsed
end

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
