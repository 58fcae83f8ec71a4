-- What one plug-in writes reaches neither the host nor another plug-in:
-- records, the Plug-in Manager's view factory, another plug-in's
-- preferences and the kill switch's keys. The hostile plug-in "Intruder"
-- tries each (tests/plugins/fixtures/CrossPlugin).
local H = dofile(zephyn.specDir .. "/helpers.lua")
local D = dofile(zephyn.specDir .. "/../pluginmanager/dialog_helpers.lua")
local Loader = import "VoSdkPluginLoader"

local FLICKR = "com.tavix.zephyn.flickr"
local INTRUDER = "com.zephyn.tests.intruder"
local READ_ONLY = "a plug-in record is read-only to plug-ins: cannot set '%s'"
local OPTIONS = { plugins = { "tests/servicestatus/fixtures" } }

local function install(path)
  local rec = assert(Loader.installPluginAtPath(path), "cannot install " .. path)
  assert.are.same({ "ok", {} }, { rec.status, rec.errors })
  return rec
end

local function attacks()
  local ok, result = install(H.FIXTURES .. "/CrossPlugin/Intruder.zpplugin"):pcall("Attacks.lua")
  assert(ok, result)
  return result
end

local function victim() return install(H.FIXTURES .. "/ModuleViews/Reads.zpplugin") end

describe("another plug-in's record", OPTIONS, function()
  it("is read-only to a plug-in by every way it can write it, and the host calls what the loader set", function()
    local rec = victim()
    local pcallBefore, intruder = rec.pcall, attacks()
    local cases = {
      { "assign", READ_ONLY:format("pcall") },
      { "info", nil },      -- a copy of its own
      { "errors", nil },
      { "metatable", "attempt to index field '__index' (a nil value)" },
      { "setmetatable", "cannot change a protected metatable" },
      { "rawTable", READ_ONLY:format("pcall") },
      { "unwrap", READ_ONLY:format("id") },
      { "rawset", nil },    -- into its own view
    }
    for _, case in ipairs(cases) do
      assert.are.equal(case[2], intruder.record(rec.id, case[1]), case[1])
    end
    assert.are.equal(pcallBefore, rec.pcall)
    assert.are.same({ {}, nil }, { rec.errors, rec.info.ZpPluginInfoUrl })
    assert.are.equal(INTRUDER, H.byId(INTRUDER).id)
    -- The victim's own scripts and a second plug-in's reads are as before.
    local ok, reads = rec:pcall("Reads.lua")
    assert.is_true(ok)
    local seen
    for _, r in reads.import("VoSdkPluginLoader").allPlugins() do
      if r.id == rec.id then seen = r end
    end
    assert.are.same({ "ok", rec.path, true }, { seen.status, seen.path, (seen:pcall("Reads.lua")) })
    assert.are.equal("plug-in record " .. rec.id, tostring(seen))
  end)

  it("reaches a plug-in's observers as its view, and the loader as the plug-in's own view of it", function()
    local rec = victim()
    local heard = attacks().observe(rec.id)
    local allPlugins = Loader.allPlugins
    Loader.reloadPlugin(rec)
    install(H.FIXTURES .. "/Probe.zpplugin")
    assert.are.same({ record = READ_ONLY:format("pcall") }, { record = heard.record })
    assert.is_nil(heard.loader)   -- written into its own view
    assert.are.equal(allPlugins, Loader.allPlugins)
    assert.is_nil(rec.errors.planted)
    assert.is_true(#H.plugins() > 2)
  end)
end)

describe("the loader's announcements of reloads", OPTIONS, function()
  it("follow no plug-in, through no function of the host's making either", function()
    local rec = victim()
    local pcallBefore, intruder = rec.pcall, attacks()
    local refused = "VoSdkPluginLoader.onPluginChanged: a plug-in's function cannot follow the loader"
    local wrapped, written = intruder.follow(rec.id, "wrapped"), intruder.follow(rec.id, "rawset")
    Loader.reloadPlugin(rec)
    assert.are.same({ { refused = refused }, { refused = refused } }, { wrapped, written })
    assert.are.same({ pcallBefore, nil }, { rec.pcall, rawget(rec, "reloaded") })
  end)
end)

describe("the toolkit's own modules", OPTIONS, function()
  it("that put the records themselves into the tables they are handed are not a plug-in's to require", function()
    local rec = victim()
    local pcallBefore = rec.pcall
    local refused = "zephyn.require: the module '%s' holds the plug-in records themselves; a plug-in cannot reach it"
    local intruder = attacks()
    for _, name in ipairs({ "PluginListView", "pluginlistview", "PluginListView\0.x" }) do
      assert.are.equal(refused:format(name:match("^%Z*")), intruder.listRecords(rec.id, name), name)
    end
    assert.are.equal(pcallBefore, rec.pcall)
  end)

  it("are all that a plug-in's zephyn.require gives: no script of Lua's path runs as the host's", function()
    local rec = victim()
    local pcallBefore = rec.pcall
    assert.are.equal("zephyn.require: a plug-in reaches a toolkit's own modules only, not 'zpintruder'",
      attacks().hostChunk("zpintruder", rec.id))
    assert.are.equal(pcallBefore, rec.pcall)
  end)
end)

describe("the metatables of the values in a module", OPTIONS, function()
  it("are not a plug-in's to write", function()
    local heard = attacks().sharedMetatables()
    assert.are.same({ {}, nil }, { heard, getmetatable(import("VoPanel").text_color).planted })
  end)

  it("are set by a plug-in's setmetatable with the standard one's errors, at the plug-in's line", function()
    local at = "Intruder.zpplugin/Attacks.lua:%d+: "
    local expected = {
      "bad argument #1 to 'setmetatable' (table expected, got number)",
      "bad argument #2 to 'setmetatable' (nil or table expected)",
      "cannot change a protected metatable",
      "cannot change a protected metatable",
    }
    for i, message in ipairs(attacks().setmetatableErrors()) do
      assert.matches("^[^\n]*" .. at .. expected[i]:gsub("%p", "%%%0") .. "$", message)
    end
  end)
end)

describe("a plug-in's wrapped coroutine", OPTIONS, function()
  it("runs as the plug-in's code wherever the host calls it, in the plug-in's budget", function()
    local rec = install(H.FIXTURES .. "/CrossPlugin/Intruder.zpplugin")
    local intruder = select(2, rec:pcall("Attacks.lua"))
    intruder.wrappedObserver()
    install(H.FIXTURES .. "/Probe.zpplugin")
    assert.are.equal(1, #rec.errors)
    assert.matches("Plugins.instructionBudget", rec.errors[1].internalMessage, 1, true)
    assert.matches("^[^\n]*Intruder.zpplugin/Attacks.lua:%d+: inside$", intruder.wrappedError())
  end)
end)

describe("another plug-in's record's methods", OPTIONS, function()
  it("act for that plug-in only, so a plug-in neither forges its errors nor runs its scripts", function()
    local rec = victim()
    local intruder = attacks()
    local function refused(method)
      return ("plug-in record: a plug-in calls the methods of its own record only (%s), not %s of '%s'")
        :format(INTRUDER, method, rec.id)
    end
    assert.are.same({ refused("attachErrorLoggerToContext"), refused("pcall"), refused("pcall") },
      { intruder.forgeErrors(rec.id), intruder.runScript(rec.id, "Reads.lua"), intruder.runScriptAs(rec.id, "Reads.lua") })
    assert.are.same({ "ok", {} }, { rec.status, rec.errors })
    -- Its own record's are its own to call.
    assert.is_nil(intruder.runScript(INTRUDER, "Provider.lua"))
  end)
end)

describe("a plug-in's view of a record", OPTIONS, function()
  it("is taken for its record by the host's functions that a plug-in hands it to", function()
    import("ZpPrefs").prefsForPlugin(FLICKR).KillSwitchResponse = {
      status = "kill", message_title = "Flickr is switched off", message_body = "Update it.",
      timestamp = 1, locale = "en_us", localOSTime = os.time(),
    }
    local reads = select(2, victim():pcall("Reads.lua"))
    local flickr
    for _, r in reads.import("VoSdkPluginLoader").allPlugins() do
      if r.id == FLICKR then flickr = r end
    end
    local result = reads.import("VoServiceStatus").check { plugin = flickr, favorPrefsStatus = true, allowDisable = true }
    assert.are.same({ "kill", false }, { result.status, H.byId(FLICKR).enabled })
    Loader.enablePlugin(flickr)
    assert.is_true(H.byId(FLICKR).enabled)
    assert.has_error(function() Loader.enablePlugin({ id = FLICKR }) end,
      "bad argument #1 to 'enablePlugin' (plug-in record expected, got another table)")
  end)
end)

describe("preferences a plug-in opens", OPTIONS, function()
  it("are its own only, without the kill switch's keys", function()
    local Prefs = import "ZpPrefs"
    local intruder = attacks()
    Prefs.prefsForPlugin(INTRUDER).KillSwitchSwitchedOff = "unasked"
    local other = "ZpPrefs.prefsForPlugin: a plug-in can open its own preferences only (" .. INTRUDER .. "), not '"
      .. FLICKR .. "'"
    local function hostKey(key)
      return ('ZpPrefs.prefsForPlugin("%s").%s: the host\'s kill switch keeps this key; a plug-in can neither read'
        .. " nor write it"):format(INTRUDER, key)
    end
    import("VoPreferences").user.KillSwitchConfirmChoice = { answers = "kept", choice = "off" }
    local forged = "bad argument #1 to 'pairs' (preference table expected, got table)"
    local cases = {
      { intruder.prefs(FLICKR, "KillSwitchResponse", { status = "ok" }), other },
      { intruder.keepOn(), "VoPreferences.user.KillSwitchConfirmChoice: the host's kill switch keeps this key; a"
        .. " plug-in can neither read nor write it" },
      { intruder.readPrefs(FLICKR, "anything"), other },
      { intruder.holdFuture("zephyn/7.0:v1.0.0/win/en_us/flickr.json"), hostKey("KillSwitchIssued") },
      { intruder.prefs(INTRUDER, "KillSwitchResponse", { status = "ok" }), hostKey("KillSwitchResponse") },
      { intruder.readPrefs(INTRUDER, "KillSwitchSwitchedOff"), hostKey("KillSwitchSwitchedOff") },
      { intruder.forgedPrefs("plugin", FLICKR), forged },
      { intruder.forgedPrefs("plugin", INTRUDER), forged },
      { intruder.forgedPrefs("user", ""), forged },
    }
    for i, case in ipairs(cases) do assert.are.equal(case[2], case[1], "case " .. i) end
    assert.are.same({ nil, nil, "unasked" }, { Prefs.prefsForPlugin(FLICKR).KillSwitchResponse,
      Prefs.prefsForPlugin(INTRUDER).KillSwitchIssued, Prefs.prefsForPlugin(INTRUDER).KillSwitchSwitchedOff })
    -- Its other keys are read, written and listed as before.
    local note, keys, userNote, userKeys = intruder.ownPrefs()
    local listed = {}
    for _, key in ipairs(userKeys) do listed[key] = true end
    assert.are.same({ "mine", { "note" }, "mine too", true }, { note, keys, userNote, listed.intruderNote })
    assert.is_nil(listed.KillSwitchConfirmChoice)
    assert.are.same({ "mine", "mine too", { answers = "kept", choice = "off" } }, { Prefs.prefsForPlugin(INTRUDER).note,
      import("VoPreferences").user.intruderNote, import("VoPreferences").user.KillSwitchConfirmChoice })
  end)
end)

describe("a plug-in's own preferences", OPTIONS, function()
  it("keep no environment of a reloaded plug-in alive", function()
    local rec = install(H.FIXTURES .. "/CrossPlugin/Intruder.zpplugin")
    -- Its environment, held weakly once it has opened its preferences.
    local function opened()
      local ok, intruder = rec:pcall("Attacks.lua")
      assert(ok, intruder)
      assert.is_nil(intruder.prefs(INTRUDER, "note", "kept"))
      return setmetatable({ getfenv(intruder.prefs) }, { __mode = "v" })
    end
    local old = opened()
    Loader.reloadPlugin(rec)
    collectgarbage("collect")
    collectgarbage("collect")
    assert.is_nil(old[1])
  end)
end)

describe("the Plug-in Manager", { plugins = { "examples/plugins" } }, function()
  it("is a new one for each plug-in's sections, so that one plug-in's writes reach no other's", function()
    install(H.FIXTURES .. "/CrossPlugin/Intruder.zpplugin")
    D.show(function(d)
      D.click(d, "Intruder")
      assert.same({ "Intruder", "Status", "Plug-in Author Tools" }, D.sectionTitles(d))
      D.click(d, "Info Provider")
      assert.same({ "Info Provider", "Status", "Plug-in Author Tools", "About" }, D.sectionTitles(d))
    end)
    assert.are.same({}, H.byId("com.zephyn.examples.infoprovider").errors)
  end)

  it("reaches a plug-in through no driver of the host's dialogs, nor do the records it shows", function()
    local intruder = attacks()
    local provider = H.byId("com.zephyn.examples.infoprovider")
    local pcallBefore = provider.pcall
    D.show(function(d)
      D.click(d, "Info Provider")
      assert.are.equal("attempt to index field 'view' (a nil value)", intruder.dialogs())
    end)
    assert.are.equal(pcallBefore, provider.pcall)
    assert.is_function(intruder.require)
  end)
end)
