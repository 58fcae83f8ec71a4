-- What a hostile manifest and a polling task cost the host:
--   zephyn run bench/plugins/limits_bench.lua [ZEPHYN] [KEYS] [ROUNDS]
-- ZEPHYN is the zephyn program (default build/host/zephyn), KEYS a list
-- such as 1000,10000,30000 (the default). For each count N, a host loads
-- one plug-in whose Info.lua makes N unknown Zp keys; it reports the load
-- time (zephyn.pluginCosts's loadSeconds, best of ROUNDS, default 3) and
-- its ratio to the previous count's (linear: the ratio of the counts). Then a task that
-- polls with yieldToScheduler runs for 2 s of real time beside a sleeping
-- one: the host's processor time over those 2 s and the polls made.
local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")

local zephyn = arg[1] or "build/host/zephyn"
local counts = {}
for n in (arg[2] or "1000,10000,30000"):gmatch("%d+") do counts[#counts + 1] = tonumber(n) end
local rounds = tonumber(arg[3]) or 3

local function capture(command)
  local pipe = assert(io.popen(command))
  local text = pipe:read("*a")
  pipe:close()
  return text
end

local dir = capture("mktemp -d"):gsub("\n$", "")
B.writeFile(dir .. "/load.lua", [[
for _ in import("VoSdkPluginLoader").allPlugins() do end
print("load", zephyn.pluginCosts()[1].loadSeconds)
]])
print(("%-28s %10s %8s"):format("unknown Zp keys", "seconds", "ratio"))
local previous
for _, n in ipairs(counts) do
  local folder = ("%s/k%d/Keys.zpplugin"):format(dir, n)
  assert(os.execute("mkdir -p " .. B.shellQuote(folder)) == 0)
  B.writeFile(folder .. "/Info.lua", ("local t = { ZpPluginIdentifier = 'com.bench.keys', ZpSdkVersion = 7.0 }\n"
    .. "for i = 1, %d do t['ZpKey' .. i] = true end\nreturn t\n"):format(n))
  local best
  for _ = 1, rounds do
    local s = tonumber(capture(("%s run --plugins %s %s"):format(B.shellQuote(zephyn),
      B.shellQuote(dir .. "/k" .. n), B.shellQuote(dir .. "/load.lua"))):match("load%s+(%S+)"))
    best = best and math.min(best, s) or s
  end
  print(("%-28d %10.4f %8s"):format(n, best, previous and ("%.1f"):format(best / math.max(previous, 1e-6)) or ""))
  previous = best
end

B.writeFile(dir .. "/poll.lua", [[
local EventLoop = import "VoEventLoop"
local done, polls = false, 0
import("ZpFunctionContext").postAsyncTaskWithContext("poll", function()
  while not done do polls = polls + 1 EventLoop.yieldToScheduler() end
end)
import("ZpFunctionContext").postAsyncTaskWithContext("sleep", function()
  EventLoop.sleep(2)
  done = true
  io.stderr:write("polls ", polls, "\n")
end)
]])
local text = capture(("/usr/bin/time -f 'cpu %%U %%S' %s run %s 2>&1"):format(B.shellQuote(zephyn),
  B.shellQuote(dir .. "/poll.lua")))
local user, system = text:match("cpu ([%d.]+) ([%d.]+)")
print(("a polling task for 2 s: %.2f s of processor time, %s polls"):format(tonumber(user) + tonumber(system),
  text:match("polls (%d+)") or "?"))
os.execute("rm -rf " .. B.shellQuote(dir))
