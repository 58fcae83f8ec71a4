-- zephyn.pluginBisect: finding the plug-in at fault by halves, with every
-- plug-in's enabled state brought back at the end.
local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"

-- The identifiers that the service's table knows, so that any of them can
-- be switched off by a stored answer.
local IDS = { "com.tavix.zephyn.flickr", "com.tavix.zephyn.ftpupload", "com.tavix.zephyn.mail",
  "com.tavix.zephyn.harddrive", "com.tavix.zephyn.tether", "com.tavix.zephyn.geotag",
  "com.tavix.zephyn.printshop", "com.tavix.zephyn.webgallery" }

-- Installs n plug-ins "P1" ... "Pn" (from "Pfirst" when given); returns
-- their records.
local function install(n, finally, first)
  local dir = H.tempDir(finally)
  local list = {}
  first = first or 1
  for i = first, first + n - 1 do
    local folder = ("%s/P%d.zpplugin"):format(dir, i)
    os.execute("mkdir " .. H.quote(folder))
    H.writeFile(folder .. "/Info.lua", ("return { ZpPluginIdentifier = %q, ZpPluginName = \"P%d\", "
      .. "ZpSdkVersion = 7.0, ZpSdkMinimumVersion = 6.0 }\n"):format(IDS[i], i))
    list[#list + 1] = assert(Loader.installPluginAtPath(folder))
  end
  return list
end

local function states(list)
  local out = {}
  for i, rec in ipairs(list) do out[i] = rec.enabled end
  return out
end

-- Stores the service's "kill" answer for a record.
local function kill(rec)
  local ServiceStatus = import "VoServiceStatus"
  import("ZpPrefs").prefsForPlugin(rec.id).KillSwitchResponse = { status = "kill", timestamp = 1,
    locale = ServiceStatus.locale(), localOSTime = os.time(), message_title = "Off" }
end

-- Answers every question as a person would whose problem comes from
-- `culprit` (nil: from no plug-in): it happens while the culprit is on.
-- Returns the last view and the number of rounds.
local function run(bisect, culprit)
  local v, rounds = bisect.status(), 0
  while v.phase == "asking" do
    rounds = rounds + 1
    v = bisect.answer(culprit == nil or culprit.enabled)
  end
  return v, rounds
end

local function names(items)
  local out = {}
  for i, item in ipairs(items) do out[i] = item.name end
  return out
end

describe("the bisect", function()
  local bisect
  before_each(function()
    bisect = zephyn.pluginBisect()
    bisect.useServiceStatus(import "VoServiceStatus")
  end)

  it("names the plug-in at fault in at most ceil(log2(n + 1)) rounds, wherever it is, and keeps it off on request", function()
    local rounds = {
      [1] = { 1 },
      [2] = { 1, 2 },
      [3] = { 2, 2, 2 },
      [8] = { 3, 3, 3, 3, 3, 3, 3, 4 },
    }
    for n, expected in pairs(rounds) do
      for at = 1, n do
        local list
        finally(function() for _, r in ipairs(list) do pcall(Loader.uninstallPlugin, r) end end)
        list = install(n, finally)
        local first = bisect.start()
        assert.same({ "asking", 1, n }, { first.phase, first.round, first.total })
        local v, count = run(bisect, list[at])
        local case = ("n = %d, fault at %d"):format(n, at)
        assert.same({ case, "found", "P" .. at, expected[at] }, { case, v.phase, v.culprit.name, count })
        -- Found: everything else is back on, the one at fault stays off.
        local want = states(list)
        for i = 1, n do want[i] = i ~= at end
        assert.same(want, states(list), case)
        assert.same({ phase = "idle" }, bisect.keep())
        assert.same(want, states(list), case)
        for _, r in ipairs(list) do Loader.uninstallPlugin(r) end
        list = {}
      end
    end
  end)

  it("switches off the first half of the suspects each round, and says which", function()
    local list = install(8, finally)
    local v = bisect.start()
    assert.same({ { "P1", "P2", "P3", "P4" }, { "P5", "P6", "P7", "P8" }, 8, 4 },
      { names(v.off), names(v.on), v.suspects, v.roundsLeft })
    assert.same({ false, false, false, false, true, true, true, true }, states(list))
    v = bisect.answer(false)
    assert.same({ 2, { "P1", "P2" }, { "P3", "P4" }, 2 }, { v.round, names(v.off), names(v.on), v.roundsLeft })
    assert.same({ false, false, true, true, true, true, true, true }, states(list))
  end)

  it("says that no plug-in causes a problem that happens with every suspect off, and restores every state", function()
    for _, n in ipairs { 1, 2, 3, 8 } do
      local list = install(n, finally)
      Loader.disablePlugin(list[1])
      local before = states(list)
      if n == 1 then
        assert.equal("bisect: no plug-in is enabled, so none can be at fault", H.errorOf(bisect.start))
      else
        bisect.start()
        local v, count = run(bisect, nil)
        local case = "n = " .. n
        assert.same({ case, "none", math.floor(math.log(n - 1) / math.log(2)) + 1 }, { case, v.phase, count })
        assert.same(before, states(list), case)
        -- The outcome stays until closed, then nothing is left.
        assert.equal("none", bisect.status().phase)
        assert.same({ phase = "idle" }, bisect.cancel())
        assert.same(before, states(list), case)
      end
      for _, r in ipairs(list) do Loader.uninstallPlugin(r) end
    end
  end)

  it("brings every state back on cancel, also when switched by hand meanwhile, and after being found", function()
    local list = install(8, finally)
    Loader.disablePlugin(list[6])
    local before = states(list)
    bisect.start()
    bisect.answer(true)
    Loader.enablePlugin(list[1])
    Loader.disablePlugin(list[8])
    assert.same({ phase = "idle" }, bisect.cancel())
    assert.same(before, states(list))
    bisect.start()
    assert.equal("found", run(bisect, list[3]).phase)
    bisect.cancel()
    assert.same(before, states(list))
    assert.is_nil(import("VoPreferences").user.VoSdkPluginLoader_bisect)
  end)

  it("never switches on a plug-in that the service switched off, before or during the bisect", function()
    local list = install(8, finally)
    kill(list[2])
    Loader.disablePlugin(list[2])
    local v = bisect.start()
    assert.same({ 7, { "P1", "P3", "P4", "P5" } }, { v.total, names(v.off) })
    -- P5 is off for this round when the service switches it off too.
    kill(list[5])
    v = bisect.status()
    assert.same({ { "P1", "P3", "P4" }, { "P5" } }, { names(v.off), names(v.killed) })
    v = run(bisect, list[7])
    assert.same({ "found", "P7" }, { v.phase, v.culprit.name })
    assert.same({ false, false }, { list[2].enabled, list[5].enabled })
    bisect.cancel()
    assert.same({ true, false, true, true, false, true, true, true }, states(list))
  end)

  it("ends without naming a plug-in when the suspects were removed, and leaves added ones alone", function()
    local list = install(4, finally)
    bisect.start()
    bisect.answer(false)  -- P1 or P2
    Loader.uninstallPlugin(list[1])
    local added = install(1, finally, 5)[1]
    Loader.disablePlugin(added)
    Loader.uninstallPlugin(list[2])
    local v = bisect.status()
    assert.same({ "gone", true, true }, { v.phase, list[3].enabled, list[4].enabled })
    bisect.cancel()
    assert.is_false(added.enabled)
  end)

  it("no longer trusts its proof when a suspect goes, and finds the fault again", function()
    local list = install(8, finally)
    bisect.start()
    bisect.answer(false)  -- P1 to P4
    Loader.uninstallPlugin(list[4])
    local v = bisect.status()
    assert.same({ { "P1", "P2" }, 2 }, { names(v.off), v.roundsLeft })
    v = run(bisect, list[3])
    assert.same({ "found", "P3" }, { v.phase, v.culprit.name })
  end)

  it("refuses an answer given to a round whose suspects changed", function()
    local list = install(3, finally)
    bisect.start()
    Loader.uninstallPlugin(list[1])
    assert.equal("bisect: the suspected plug-ins changed since the question was asked; "
      .. "try the application again, then answer", H.errorOf(bisect.answer, true))
    assert.same({ "P2" }, names(bisect.status().off))
  end)

  it("refuses an answer given after plug-ins were switched by hand during the round, and switches them back", function()
    local list = install(4, finally)
    bisect.start()
    Loader.enablePlugin(list[1])
    assert.equal("bisect: plug-ins were switched by hand during the round and are switched back now; "
      .. "try the application again, then answer", H.errorOf(bisect.answer, false))
    assert.same({ 1, { false, false, true, true } }, { bisect.status().round, states(list) })
    assert.equal(2, bisect.answer(false).round)
  end)

  it("switches the plug-ins again as the stored round wants when resumed", function()
    local list = install(4, finally)
    bisect.start()
    -- As if the host had stopped between storing the round and switching.
    Loader.enablePlugin(list[1])
    Loader.disablePlugin(list[4])
    assert.equal(1, bisect.resume().round)
    assert.same({ false, false, true, true }, states(list))
  end)

  it("finishes switching back after a restart that came in the middle of it", function()
    local list = install(4, finally)
    local Preferences = import "VoPreferences"
    bisect.start()
    assert.equal("found", run(bisect, list[2]).phase)
    -- As if the host had stopped after storing the end of a keep, with
    -- P2 off and P1 not yet switched back.
    local state = Preferences.user.VoSdkPluginLoader_bisect
    state.phase, state.keepOff = "closing", list[2].id
    Preferences.user.VoSdkPluginLoader_bisect = state
    Loader.disablePlugin(list[1])
    assert.same({ phase = "idle" }, bisect.status())
    assert.same({ true, false, true, true }, states(list))
    assert.is_nil(Preferences.user.VoSdkPluginLoader_bisect)
  end)

  it("refuses what does not fit the phase", function()
    install(2, finally)
    for _, case in ipairs {
      { function() return bisect.answer(true) end, "bisect: no question is asked" },
      { bisect.keep, "bisect: no plug-in has been found" },
      { function() bisect.start() return bisect.start() end,
        "bisect: a bisect is already running; answer its question or cancel it" },
      { function() return bisect.answer("yes") end, "bad argument #1 to 'answer' (boolean expected, got string)" },
      { function() bisect.answer(false) return bisect.start() end,
        "bisect: the last bisect has named a plug-in; keep it switched off or cancel first" },
    } do
      assert.equal(case[2], H.errorOf(case[1]))
    end
    assert.same({ phase = "idle" }, bisect.cancel())
    assert.same({ phase = "idle" }, bisect.cancel())
  end)
end)

describe("a bisect without the kill switch's checker", function()
  it("switches no plug-in and says what it lacks", function()
    local list = install(3, finally)
    kill(list[2])
    list[2].enabled = false
    local bisect = zephyn.pluginBisect()
    assert.has_error(bisect.start, "pluginBisect: the service status checker is not given (useServiceStatus)")
    assert.same({ true, false, true }, states(list))
    assert.has_error(function() bisect.useServiceStatus({}) end, "pluginBisect.useServiceStatus: VoServiceStatus expected")
  end)
end)

describe("a stored search that this host did not write", function()
  for _, case in ipairs {
    { "not a table", "halfway" },
    { "an unknown phase", { phase = "done", round = 1, before = {}, suspects = {}, order = {} } },
    { "a suspect that was never enabled", { phase = "asking", round = 1, before = {}, suspects = { "x" }, order = {} } },
    { "no round", { phase = "asking", before = { x = true }, suspects = { "x" }, order = { "x" } } },
  } do
    it("is ignored, and logged, when it is " .. case[1], { prefs = { VoSdkPluginLoader_bisect = case[2] } }, function()
      local bisect = zephyn.pluginBisect()
      bisect.useServiceStatus(import "VoServiceStatus")
      assert.same({ phase = "idle" }, bisect.status())
      local logged = {}
      for _, r in ipairs(zephyn.logged()) do
        if r.logger == "VoSdkPluginLoader" then logged[#logged + 1] = r.level .. ": " .. r.message end
      end
      assert.same({ "error: bisect: the stored search is not one this host writes; it is ignored" }, logged)
    end)
  end
end)
