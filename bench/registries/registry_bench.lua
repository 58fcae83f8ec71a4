-- Cost of a registry fed by 100 toolkits that contribute 10 providers each.
-- Run with: zephyn run bench/registries/registry_bench.lua [rounds]
--
-- Toolkits are loaded when the host starts, so the script works in two
-- steps: it writes the 100 fixture toolkits into a temporary folder and runs
-- itself again on a host started with one --toolkit option per folder; that
-- run measures. Each toolkit's manifest names ten functions of one module,
-- each making one provider; the providers fall into five classes, one of
-- them "internal". Times are processor time (os.clock), in milliseconds:
-- the first reload (which also runs the 100 contribution modules), then the
-- median of `rounds` reloads, builds of the sorted array, and menu builds.

local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")
local median = B.median
local milliseconds = B.milliseconds
local shellQuote = B.shellQuote
local writeFile = B.writeFile
local zephynProgram = B.zephynProgram

local TOOLKITS, PER_TOOLKIT = 100, 10
local ENTRY = "ZpBenchProviders"
local CLASSES = { "internal", "web", "disk", "email", "publish" }
local MEASURE = "--measure"

local function writeToolkit(dir, index)
  local names = {}
  local module = { "local import = import\nlocal Providers = {}\n" }
  for n = 1, PER_TOOLKIT do
    names[n] = string.format("%q", "BenchProviders.provider" .. n)
    local serial = (index - 1) * PER_TOOLKIT + n
    module[#module + 1] = string.format(
      "function Providers.provider%d()\n" ..
      "  import(%q).providerClass { id = %q, title = %q, class = %q, plugin = %q, image = \"icon.png\" }\n" ..
      "end\n",
      n, ENTRY, string.format("com.example.bench%03d.p%02d", index, n),
      string.format("Service %04d", (serial * 7919) % 10007), CLASSES[serial % #CLASSES + 1],
      string.format("com.example.bench%03d", index))
  end
  module[#module + 1] = "return Providers\n"
  writeFile(dir .. "/BenchProviders.lua", table.concat(module))
  writeFile(dir .. "/Info.lua", string.format(
    "return {\n  VoToolkitIdentifier = %q,\n  VoExports = {},\n" ..
    "  VERSION = { major = 1, minor = 0, revision = 0, build = 1 },\n  %s = { %s },\n}\n",
    string.format("com.example.bench%03d", index), ENTRY, table.concat(names, ", ")))
end

local function generateAndRun(script, rounds)
  local root = os.tmpname()
  os.remove(root)
  assert(os.execute("mkdir -p " .. shellQuote(root)) == 0, "cannot make " .. root)
  local command = { shellQuote(zephynProgram()), "run" }
  for index = 1, TOOLKITS do
    local dir = string.format("%s/bench%03d", root, index)
    assert(os.execute("mkdir " .. shellQuote(dir)) == 0, "cannot make " .. dir)
    writeToolkit(dir, index)
    command[#command + 1] = "--toolkit " .. shellQuote(dir)
  end
  command[#command + 1] = shellQuote(script)
  command[#command + 1] = MEASURE
  command[#command + 1] = tostring(rounds)
  local status = os.execute(table.concat(command, " "))
  os.execute("rm -rf " .. shellQuote(root))
  assert(status == 0, "the measuring run failed")
end

local function measure(rounds)
  local toolkitCount = 0
  for _ in pairs(import("VoToolkitLoader").toolkitIDs()) do
    toolkitCount = toolkitCount + 1
  end
  local registry = import "VoExtensionProviderRegistry" { className = "BenchProvider", infoLuaEntryName = ENTRY }
  export(ENTRY)(registry)

  local firstReload = milliseconds(function() registry:reload() end)
  local providerCount = 0
  for _ in pairs(registry:providers()) do
    providerCount = providerCount + 1
  end
  assert(providerCount == TOOLKITS * PER_TOOLKIT,
    string.format("expected %d providers, got %d", TOOLKITS * PER_TOOLKIT, providerCount))

  local reloads, sorts, menus = {}, {}, {}
  for round = 1, rounds do
    reloads[round] = milliseconds(function() registry:reload() end)
  end
  for round = 1, rounds do
    registry._sortedProviders = nil
    sorts[round] = milliseconds(function() registry:sortedProviders() end)
  end
  local items
  for round = 1, rounds do
    menus[round] = milliseconds(function() items = registry:providersForPopupMenu() end)
  end

  print(string.format("%d toolkits (the SDK and %d generated), %d providers, %d menu items, %d rounds",
    toolkitCount, toolkitCount - 1, providerCount, #items, rounds))
  print(string.format("first reload           %8.3f ms", firstReload))
  print(string.format("reload (median)        %8.3f ms", median(reloads)))
  print(string.format("sortedProviders build  %8.3f ms", median(sorts)))
  print(string.format("sortedProviders cached %8.4f ms", milliseconds(function() registry:sortedProviders() end)))
  print(string.format("providersForPopupMenu  %8.3f ms", median(menus)))
end

if arg[1] == MEASURE then
  measure(tonumber(arg[2]) or 20)
else
  generateAndRun(arg[0], tonumber(arg[1]) or 20)
end
