-- Host start against a bare Lua start:
--   zephyn run bench/host/start_bench.lua [ZEPHYN] [ROUNDS]
-- ZEPHYN is the zephyn program (default build/host/zephyn), run from the
-- repository root. Times, side by side in one run (the two take turns),
-- `zephyn run` of an empty script and `lua5.1` of an empty file: wall time
-- of the whole process, best and median of ROUNDS (default 50) starts,
-- and the ratio of the two.
local zephynProgram = arg[1] or "build/host/zephyn"
local rounds = tonumber(arg[2]) or 50

local empty = os.tmpname()
local f = assert(io.open(empty, "w"))
f:close()

local commands = {
  { name = "zephyn run (empty script)", command = zephynProgram .. " run " .. empty },
  { name = "lua5.1 (empty file)", command = "lua5.1 " .. empty },
}

local function run(command)
  local started = zephyn.now()
  local ok = os.execute(command .. " >/dev/null 2>&1")
  assert(ok == 0 or ok == true, "benchmark command failed: " .. command)
  return (zephyn.now() - started) * 1000
end

for _, c in ipairs(commands) do
  c.samples = {}
  run(c.command)
end
for i = 1, rounds do
  for _, c in ipairs(commands) do c.samples[i] = run(c.command) end
end
os.remove(empty)

local function median(samples)
  table.sort(samples)
  return samples[math.floor((#samples + 1) / 2)]
end

for _, c in ipairs(commands) do
  c.median = median(c.samples)
  c.best = c.samples[1]
  print(("%-30s best %7.2f ms   median %7.2f ms"):format(c.name, c.best, c.median))
end
print(("ratio zephyn/lua5.1: best %.2f, median %.2f"):format(commands[1].best / commands[2].best,
  commands[1].median / commands[2].median))
