-- What running as a plug-in costs: the instruction budget's count hook and
-- the plug-in's own view of the libraries.
--   zephyn run bench/plugins/isolation_bench.lua [ROUNDS]
-- A workload of function calls, table reads, library calls (string.format,
-- table.insert, pairs, math.floor) and coroutines is run, best of ROUNDS
-- (default 5), as:
--   host             the host's own code, without a hook
--   host, hooked     the same under a count hook every 10,000 instructions
--                    (the budget's step), so the hook's cost alone
--   plug-in          a plug-in's script (its view of the libraries, its
--                    own coroutine functions, the budget's hook)
-- then a loop of coroutine.wrap, create and resume, whose plug-in versions
-- are the view's own, in the host and in a plug-in; and it times the
-- install of 200 trivial plug-ins (each with its own view made at load),
-- and of 200 whose init script imports five modules (each import gives the
-- plug-in its own view of the module), with the Lua memory each keeps;
-- and worker calls one at a time, of one function and alternating between
-- two. Times are processor time (os.clock), but the workers' wall clock.
local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")
local rounds = tonumber((...)) or 5
local Loader = import "VoSdkPluginLoader"

-- The workload, as source text so that the host and the plug-in compile it
-- alike; it returns a checksum so that nothing is optimised away.
local WORKLOAD = [[
local n = ...
local sum, list = 0, {}
local point = { x = 1, y = 2 }
local function add(a, b) return a + b end
for i = 1, n do
  sum = add(sum, point.x + point.y)
  if i % 10 == 0 then
    table.insert(list, string.format("%d", i))
    if #list > 100 then list = {} end
    for _, v in pairs(point) do sum = sum + math.floor(v / 2) end
  end
  if i % 1000 == 0 then
    local co = coroutine.wrap(function(a) return coroutine.yield(a) end)
    sum = sum + co(1)
  end
end
return sum
]]
local N = 2000000
-- The calls whose plug-in versions are the view's own functions.
local COROUTINES = [[
local n = ...
local sum = 0
local function f(a) return a end
for _ = 1, n do
  sum = sum + coroutine.wrap(f)(1)
  local co = coroutine.create(f)
  local _, r = coroutine.resume(co, 1)
  sum = sum + r
end
return sum
]]
local C = 100000

local function best(f)
  local fastest = math.huge
  for _ = 1, rounds do
    collectgarbage("collect")
    local start = os.clock()
    f()
    fastest = math.min(fastest, os.clock() - start)
  end
  return fastest
end

local dir = os.tmpname()
os.remove(dir)
assert(os.execute("mkdir " .. dir) == 0)
local function plugin(name, scripts)
  local folder = dir .. "/" .. name .. ".zpplugin"
  assert(os.execute("mkdir " .. folder) == 0)
  B.writeFile(folder .. "/Info.lua", ("return { ZpPluginIdentifier = %q, ZpPluginName = %q, ZpSdkVersion = 7.0 }")
    :format("com.zephyn.bench." .. name, name))
  for file, text in pairs(scripts or {}) do B.writeFile(folder .. "/" .. file, text) end
  return folder
end

local workload = assert(loadstring(WORKLOAD, "=workload"))
local host = best(function() workload(N) end)
local hooked = best(function()
  debug.sethook(function() end, "", 10000)
  workload(N)
  debug.sethook()
end)
local rec = Loader.installPluginAtPath(plugin("Bench", { ["Work.lua"] = "return (function(...) " .. WORKLOAD
  .. " end)(" .. N .. ")" }))
local expected = workload(N)
local asPlugin = best(function()
  local ok, result = rec:pcall("Work.lua")
  assert(ok and result == expected, tostring(result))
end)

local coroutines = assert(loadstring(COROUTINES, "=coroutines"))
local hostCoroutines = best(function() coroutines(C) end)
local recC = Loader.installPluginAtPath(plugin("BenchC", { ["Work.lua"] = "return (function(...) " .. COROUTINES
  .. " end)(" .. C .. ")" }))
local pluginCoroutines = best(function()
  local ok, result = recC:pcall("Work.lua")
  assert(ok and result == 2 * C, tostring(result))
end)

local K = 200
local folders = {}
for i = 1, K do folders[i] = plugin("P" .. i) end

-- Plug-ins that import: their first import of each module copies it.
local IMPORTS = [[
for _, name in ipairs { "ZpTasks", "VoSdkPluginLoader", "VoObservations", "ZpFunctionContext", "VoEventLoop" } do
  import(name)
end
]]
local importing = {}
for i = 1, K do
  importing[i] = plugin("I" .. i, { ["Init.lua"] = IMPORTS })
  B.writeFile(importing[i] .. "/Info.lua", ("return { ZpPluginIdentifier = %q, ZpSdkVersion = 7.0, ZpInitPlugin = 'Init.lua' }")
    :format("com.zephyn.bench.i" .. i))
end
local function kept(list, n)
  collectgarbage("collect")
  local before, began = collectgarbage("count"), os.clock()
  for i = 1, n do assert(Loader.installPluginAtPath(list[i])) end
  local seconds = os.clock() - began
  collectgarbage("collect")
  return seconds / n, (collectgarbage("count") - before) * 1024 / n
end
local install, installBytes = kept(folders, K)
local importInstall, importBytes = kept(importing, K)
os.execute("rm -rf " .. dir)

-- Worker calls one at a time, of one function, and alternating between two
-- (a worker state's shared tables are put back before a call of another
-- function than the one it ran last).
local W = 20000
local function workerRounds(alternate)
  local first = function(x) return x end
  local second = function(x) return x + 0 end
  local seconds
  import("ZpFunctionContext").postAsyncTaskWithContext("worker calls", function()
    local VoWorkerThreads = import "VoWorkerThreads"
    local start = zephyn.now()
    for i = 1, W do
      VoWorkerThreads.call { func = (alternate and i % 2 == 0) and second or first, params = { i } }
    end
    seconds = zephyn.now() - start
  end)
  assert(zephyn.waitForTasks(60))
  return seconds
end
local sameWorker, alternatingWorker = math.huge, math.huge
for _ = 1, rounds do
  sameWorker = math.min(sameWorker, workerRounds(false))
  alternatingWorker = math.min(alternatingWorker, workerRounds(true))
end

print(("%-14s %8.1f ms"):format("host", host * 1000))
print(("%-14s %8.1f ms  %+5.1f%% (the count hook)"):format("host, hooked", hooked * 1000, (hooked / host - 1) * 100))
print(("%-14s %8.1f ms  %+5.1f%% over the hooked host (the view)"):format("plug-in", asPlugin * 1000,
  (asPlugin / hooked - 1) * 100))
print(("coroutine.wrap and a call, coroutine.create and resume: host %.2f us, plug-in %.2f us"):format(
  hostCoroutines / C * 1e6, pluginCoroutines / C * 1e6))
print(("install of a trivial plug-in: %.1f us, %.0f bytes kept"):format(install * 1e6, installBytes))
print(("install of a plug-in whose init imports five modules: %.1f us, %.0f bytes kept"):format(
  importInstall * 1e6, importBytes))
print(("a worker call, one at a time: of one function %.2f us, alternating between two %.2f us (wall clock)")
  :format(sameWorker / W * 1e6, alternatingWorker / W * 1e6))
