-- Cost of the Plug-in Manager's list rebuild (PluginListView.rebuildPluginList)
-- for 100, 1 000 and 10 000 plug-ins.
-- Run with: zephyn run bench/pluginmanager/list_bench.lua [rounds]
--
-- Plug-ins load when the host starts, so the script works in two steps: it
-- writes 10 000 plug-in folders (names in several scripts, with accents and
-- mixed case, one in twenty without a name, in shuffled order) into three
-- temporary search folders of 100, 900 and 9 000, and runs itself again on
-- hosts started with the first one, two or three folders; those runs
-- measure. A list's first build walks the loader, wraps and sorts the
-- rows (ICU collation), stores them and restores the remembered
-- selection; each timed one is a new list's. A rebuild of a list whose
-- plug-ins did not change (it keeps its rows and order) is timed beside.
--
-- Two comparisons: one host per size, where the heap grows with the
-- plug-ins (at 10 000 it is about 48 MB, larger than the processor's
-- last-level cache, so every read of a record or of a name costs more),
-- and one host with all 10 000 plug-ins loaded whose loader shows only the
-- first 100, 1 000 or 10 000, which keeps heap and caches alike for every
-- size. Beside each rebuild the script times a plain pass over the same
-- records (reading id, name and path, as the rebuild does once per
-- record): its growth is the floor that the memory alone sets. One more,
-- untimed first build counts the calls of compareUnicodeStrings, the growth of
-- the sort's work (a quicksort's comparisons grow about 14 x from 1 000
-- to 10 000, a little more than n log n itself). Times are
-- processor time (os.clock) in milliseconds, the fastest and the median of
-- `rounds` rebuilds, each size taking its fastest of three passes so that
-- a burst of other work on the machine does not fall on one size alone;
-- growth is compared by the fastest rebuild (n log n alone would give 15.0
-- from 100 to 1 000 and 13.3 from 1 000 to 10 000).

local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")
local median = B.median
local milliseconds = B.milliseconds
local shellQuote = B.shellQuote
local writeFile = B.writeFile
local zephynProgram = B.zephynProgram

local SIZES = { 100, 1000, 10000 }
local MEASURE = "--measure"
local PASSES = 3
local WORDS = { "Éclair", "alpha", "Alpha", "Zeta", "Ωmega", "Бета", "日本", "Ängel", "export", "Export" }

-- Plug-in `serial` of the 10 000, in folder `dir`. Serials are scrambled
-- so that neither the folder order nor the names come sorted.
local function writePlugin(dir, serial)
  local scrambled = (serial * 7919) % 10007
  local folder = string.format("%s/P%05d.zpplugin", dir, scrambled)
  assert(os.execute("mkdir " .. shellQuote(folder)) == 0, "cannot make " .. folder)
  local name = ""
  if serial % 20 ~= 0 then
    name = string.format("  ZpPluginName = %q,\n", WORDS[scrambled % #WORDS + 1] .. " " .. scrambled % 3001)
  end
  writeFile(folder .. "/Info.lua", string.format(
    "return {\n  ZpPluginIdentifier = %q,\n%s  ZpSdkVersion = 7.0,\n  VERSION = { major = 1 },\n}\n",
    string.format("com.example.bench.p%05d", serial), name))
end

local function generateAndRun(script, rounds)
  local root = os.tmpname()
  os.remove(root)
  local dirs = {}
  local serial = 0
  for i, size in ipairs(SIZES) do
    dirs[i] = string.format("%s/set%d", root, i)
    assert(os.execute("mkdir -p " .. shellQuote(dirs[i])) == 0, "cannot make " .. dirs[i])
    while serial < size do
      serial = serial + 1
      writePlugin(dirs[i], serial)
    end
  end
  -- The host of the largest size measures every size, by the plug-ins its
  -- loader shows.
  local hosts, sameHeap = {}, {}
  local function keep(results, size, fastest, pass, compares, line)
    local kept = results[size]
    if kept == nil or fastest < kept.fastest then
      results[size] = { fastest = fastest, pass = kept and math.min(kept.pass, pass) or pass, line = line,
                        compares = compares }
    elseif pass < kept.pass then
      kept.pass = pass
    end
  end
  for _ = 1, PASSES do
    for i, size in ipairs(SIZES) do
      local command = { shellQuote(zephynProgram()), "run", "--set", "Logging.level=none" }
      for j = 1, i do command[#command + 1] = "--plugins " .. shellQuote(dirs[j]) end
      command[#command + 1] = shellQuote(script)
      command[#command + 1] = MEASURE
      command[#command + 1] = tostring(rounds)
      command[#command + 1] = tostring(size)
      if i == #SIZES then
        for _, shown in ipairs(SIZES) do command[#command + 1] = tostring(shown) end
      end
      local pipe = assert(io.popen(table.concat(command, " ")))
      for line in pipe:lines() do
        local shown, loaded, fastest, pass, compares = line:match(
          "^%s*(%d+) of%s+(%d+) plug%-ins.-fastest%s+([%d.]+) ms.-plain pass%s+([%d.]+) ms.-(%d+) comparisons")
        shown, loaded, fastest = tonumber(shown), tonumber(loaded), tonumber(fastest)
        pass, compares = tonumber(pass), tonumber(compares)
        assert(compares, "cannot read the measurement: " .. line)
        if shown == loaded then keep(hosts, shown, fastest, pass, compares, line) end
        if loaded == SIZES[#SIZES] then keep(sameHeap, shown, fastest, pass, compares, line) end
      end
      pipe:close()
    end
  end
  os.execute("rm -rf " .. shellQuote(root))
  local function report(title, results)
    print(title)
    for _, size in ipairs(SIZES) do print(results[size].line) end
    print(string.format("  growth 100 -> 1 000: %.1f x, 1 000 -> 10 000: %.1f x (goal: at most 13 x)",
      results[1000].fastest / results[100].fastest, results[10000].fastest / results[1000].fastest))
    print(string.format("  plain pass over the records: %.1f x, %.1f x; comparisons: %.1f x, %.1f x",
      results[1000].pass / results[100].pass, results[10000].pass / results[1000].pass,
      results[1000].compares / results[100].compares, results[10000].compares / results[1000].compares))
  end
  report("one host per size (the heap grows with the plug-ins):", hosts)
  report("one host with 10 000 plug-ins, the loader showing 100, 1 000 and 10 000:", sameHeap)
end

-- Reads id, name and path of the first `shown` records, nothing else.
local function plainPass(records, shown)
  local count = 0
  for i = 1, shown do
    local record = records[i]
    if record.id and record.name and record.path then count = count + 1 end
  end
  return count
end

-- Rebuilds with the loader showing only its first `shown` plug-ins.
local function measureShown(ListView, records, shown, rounds)
  local Loader = import "VoSdkPluginLoader"
  local allPlugins = Loader.allPlugins
  Loader.allPlugins = function()
    local i = 0
    return function()
      i = i + 1
      if i <= shown then return i, records[i] end
    end
  end
  local samples, passes, kept, listed, compares = {}, {}, {}, 0, 0
  import("ZpFunctionContext").callWithContext("list bench", function(context)
    local ZpBinding = import "ZpBinding"
    local props = ZpBinding.makePropertyTable("com.tavix.vo.internal", context)
    ListView.rebuildPluginList(props)
    -- remember a plug-in in the middle, as a dialog reopened on it would
    import("VoPreferences").user.VoPluginManager_selectedPluginPath = props.plugins[math.floor(shown / 2)].path
    for round = 1, rounds do
      -- a list of its own each round: the first build, which sorts every
      -- row (the rows of the last one collected first, untimed)
      local fresh = ZpBinding.makePropertyTable("com.tavix.vo.internal", context)
      collectgarbage("collect")
      samples[round] = milliseconds(function() ListView.rebuildPluginList(fresh) end)
      passes[round] = milliseconds(function() plainPass(records, shown) end)
      kept[round] = milliseconds(function() ListView.rebuildPluginList(props) end)
    end
    listed = #props.plugins
    props = ZpBinding.makePropertyTable("com.tavix.vo.internal", context)
    local StringUtils = import "VoStringUtils"
    local compare = StringUtils.compareUnicodeStrings
    StringUtils.compareUnicodeStrings = function(a, b)
      compares = compares + 1
      return compare(a, b)
    end
    ListView.rebuildPluginList(props)
    StringUtils.compareUnicodeStrings = compare
  end)
  Loader.allPlugins = allPlugins
  print(string.format("  %6d of %6d plug-ins (%6d listed), rebuild: fastest %9.3f ms, median %9.3f ms (%d rounds)"
    .. ", plain pass %7.3f ms, %d comparisons; again with no change %7.3f ms", shown, #records, listed,
    math.min(unpack(samples)), median(samples), rounds, math.min(unpack(passes)), compares, median(kept)))
end

local function measure(rounds, loaded, ...)
  local ListView = zephyn.require "PluginListView"
  local records = {}
  for _, record in import("VoSdkPluginLoader").allPlugins() do records[#records + 1] = record end
  assert(#records == loaded, string.format("expected %d plug-ins, got %d", loaded, #records))
  local sizes = { ... }
  if #sizes == 0 then sizes = { loaded } end
  for _, shown in ipairs(sizes) do measureShown(ListView, records, tonumber(shown), rounds) end
end

if arg[1] == MEASURE then
  measure(tonumber(arg[2]), tonumber(arg[3]), select(4, ...))
else
  generateAndRun(arg[0], tonumber(arg[1]) or 21)
end
