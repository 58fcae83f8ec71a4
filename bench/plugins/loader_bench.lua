-- Plug-in loader scaling:
--   zephyn run bench/plugins/loader_bench.lua [ZEPHYN] [COUNTS] [ROUNDS]
-- ZEPHYN is the zephyn program (default build/host/zephyn), COUNTS a list
-- such as 100,1000,10000 (the default). For each count N it generates N
-- trivial plug-in folders for the standard search path and K = 100 more to
-- install, then, in a fresh host (best of ROUNDS, default 3), times:
--   load       the first VoSdkPluginLoader.allPlugins, which loads the
--              N plug-ins of the standard search path
-- and, on that list of N plug-ins, K operations of each kind:
--   allPlugins a walk of all records
--   disable    disablePlugin on a record, then enable: enablePlugin
--   install    installPluginAtPath of one more folder, then uninstall:
--              uninstallPlugin of it
-- It reports each time, its ratio to the time for the previous count, and
-- the host's peak memory (VmHWM). Times are processor time (os.clock) of
-- the host. Beside the load it times the floor, minimal_loader.lua in bare
-- lua5.1 (with LuaFileSystem) on the same folder (best of ROUNDS, its own
-- processor time), and prints load/floor and the floor's own ratio between
-- the counts (which the kernel's lookups in a large folder push past the
-- count, for any loader). Goals: load/floor <= 1.5 at 10000, the load's
-- ratio 10000/1000 <= 10.5 and 30000/10000 <= 3.1.
local zephynProgram = arg[1] or "build/host/zephyn"
local counts = {}
for n in (arg[2] or "100,1000,10000"):gmatch("%d+") do counts[#counts + 1] = tonumber(n) end
local rounds = tonumber(arg[3]) or 3
local K = 100

local OPERATIONS = { "load", "allPlugins", "disable", "enable", "install", "uninstall" }
local here = arg[0]:match("^(.*)/") or "."
-- Goals: the load's ratio to the floor at a count, and to the load of the
-- previous count (from -> to).
local FLOOR_GOALS = { [10000] = 1.5 }
local GROWTH_GOALS = { [10000] = { from = 1000, at = 10.5 }, [30000] = { from = 10000, at = 3.1 } }

-- The script the measured host runs: prints one line "op seconds" per
-- operation and the peak memory in kB.
local INNER = [[
local loader = import "VoSdkPluginLoader"
local installDir, n, k = arg[1], tonumber(arg[2]), tonumber(arg[3])
local function timed(name, fn)
  local started = os.clock()
  fn()
  print(name, os.clock() - started)
end
local list = {}
timed("load", function() for _, rec in loader.allPlugins() do list[#list + 1] = rec end end)
assert(#list == n, "loaded " .. #list .. " plug-ins, not " .. n)
timed("allPlugins", function()
  for _ = 1, k do for _ in loader.allPlugins() do end end
end)
-- k records spread over the list
local some = {}
for i = 1, k do some[i] = list[math.floor((i - 0.5) * n / k) + 1] end
timed("disable", function() for i = 1, k do loader.disablePlugin(some[i]) end end)
timed("enable", function() for i = 1, k do loader.enablePlugin(some[i]) end end)
local installed = {}
timed("install", function()
  for i = 1, k do installed[i] = loader.installPluginAtPath(installDir .. "/I" .. i .. ".zpplugin") end
end)
assert(installed[k] ~= nil, "installing failed")
timed("uninstall", function() for i = 1, k do loader.uninstallPlugin(installed[i]) end end)
for line in io.lines("/proc/self/status") do
  local kb = line:match("^VmHWM:%s*(%d+)")
  if kb then print("peak", kb) end
end
]]

local function sh(command)
  local ok = os.execute(command)
  assert(ok == 0 or ok == true, "command failed: " .. command)
end

local function writeFile(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- The scratch folder, removed at the end: build/loader_bench.
local scratch = (os.getenv("PWD") or ".") .. "/build/loader_bench"
sh("rm -rf " .. scratch .. " && mkdir -p " .. scratch)

-- N plug-in folders named PREFIX1.zpplugin ... in dir, identifiers unique.
local function generate(dir, prefix, n)
  sh(("mkdir -p %s && cd %s && seq -f '%s%%.0f.zpplugin' 1 %d | xargs mkdir"):format(dir, dir, prefix, n))
  for i = 1, n do
    local folder = dir .. "/" .. prefix .. i .. ".zpplugin"
    writeFile(folder .. "/Info.lua", ("return { ZpPluginIdentifier = \"com.example.%s%d\", " ..
      "ZpPluginName = \"%s %d\", ZpSdkVersion = 7.0, VERSION = { major = 1, minor = 0 } }\n"):format(
      prefix, i, prefix, i))
  end
end

writeFile(scratch .. "/inner.lua", INNER)

print(("%-12s %8s %12s %9s %12s"):format("operation", "N", "seconds", "ratio", "peak MB"))
local previous = {}
for _, n in ipairs(counts) do
  local dir = scratch .. "/" .. n
  generate(dir .. "/search", "P", n)
  generate(dir .. "/install", "I", K)
  local best, peak = {}, 0
  for _ = 1, rounds do
    local p = assert(io.popen(("%s run --log-file /dev/null --plugins %s/search %s/inner.lua %s/install %d %d 2>&1"):format(
      zephynProgram, dir, scratch, dir, n, K)))
    for line in p:lines() do
      local op, value = line:match("^(%S+)\t(%S+)$")
      if op == "peak" then
        peak = math.max(peak, tonumber(value) / 1024)
      elseif op then
        best[op] = math.min(best[op] or math.huge, tonumber(value))
      else
        print(line)
      end
    end
    p:close()
  end
  local floor, floorPeak = math.huge, 0
  for _ = 1, rounds do
    local p = assert(io.popen(("lua5.1 %s/minimal_loader.lua %s/search 2>&1"):format(here, dir)))
    for line in p:lines() do
      local key, value = line:match("^(%S+)\t(%S+)$")
      if key == "load" then
        floor = math.min(floor, tonumber(value))
      elseif key == "peak" then
        floorPeak = math.max(floorPeak, tonumber(value) / 1024)
      elseif key ~= "count" then
        print(line)
      end
    end
    p:close()
  end
  for _, op in ipairs(OPERATIONS) do
    local ratio = previous[op] and best[op] / previous[op]
    local goal = ""
    local growth = GROWTH_GOALS[n]
    if op == "load" and growth and previous.n == growth.from and ratio then
      goal = ("goal <= %.1f%s"):format(growth.at, ratio <= growth.at and "" or "  MISSED")
    end
    print(("%-12s %8d %12.4f %9s %12.1f  %s"):format(op, n, best[op] or -1,
      ratio and ("%.2f"):format(ratio) or "", peak, goal))
  end
  local toFloor = best.load / floor
  local floorGoal = FLOOR_GOALS[n]
  -- The floor's own ratio beside the load's: what the machine and its file
  -- system make of the larger count, for any loader.
  local floorRatio = previous.floor and floor / previous.floor
  print(("%-12s %8d %12.4f %9s %12.1f  load/floor %.2f%s"):format("floor", n, floor,
    floorRatio and ("%.2f"):format(floorRatio) or "", floorPeak, toFloor,
    floorGoal and ("  goal <= %.1f%s"):format(floorGoal, toFloor <= floorGoal and "" or "  MISSED") or ""))
  previous = best
  previous.n = n
  previous.floor = floor
  sh("rm -rf " .. dir)
end
sh("rm -rf " .. scratch)
print(("load: N plug-ins; the others: %d operations on a list of N plug-ins"):format(K))
print("ratio: time for N over the time for the previous N")
print("floor: minimal_loader.lua in lua5.1 on the same N plug-ins, its ratio its own; load/floor: the host's load over it")
