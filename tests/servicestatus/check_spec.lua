-- VoServiceStatus.check and the operations for the host, against the test
-- server playing the service-status endpoint.
local H = dofile(zephyn.specDir .. "/helpers.lua")

local function Status() return import "VoServiceStatus" end

local KILL = { status = "kill", message_title = "Flickr is switched off", message_body = "Update it.", timestamp = 1, locale = "en_us" }
local INFO = { status = "info", message_title = "Flickr notice", message_body = "Read this.", timestamp = 7, locale = "en_us" }
local OK = { status = "ok", timestamp = 2, locale = "en_us" }

describe("VoServiceStatus.check", H.options(), function()
  describe("identifies the plug-in", function()
    it("by pluginId in any case, and by service key", function()
      local stored = H.store(H.FLICKR, INFO)
      assert.same(stored, Status().check { pluginId = "COM.Tavix.Zephyn.FLICKR", favorPrefsStatus = true })
      assert.same(stored, Status().check { pluginId = "Flickr", favorPrefsStatus = true })
    end)

    it("by plugin in exact case only", function()
      local stored = H.store(H.FLICKR, INFO)
      assert.same(stored, Status().check { plugin = H.plugin(H.FLICKR), favorPrefsStatus = true })
      assert.is_nil(Status().check { plugin = { id = "com.tavix.zephyn.Flickr", enabled = true }, favorPrefsStatus = true })
    end)

    it("prefers pluginId to plugin", function()
      local stored = H.store(H.MAIL, INFO)
      assert.same(stored, Status().check { pluginId = H.MAIL, plugin = H.plugin(H.FLICKR), favorPrefsStatus = true })
    end)

    it("returns nil without either, and refuses anything but a table", function()
      assert.is_nil(Status().check {})
      assert.is_nil(Status().check { favorRemoteQuery = true, favorPrefsStatus = true })
      local ok, err = pcall(Status().check, "flickr")
      assert.is_false(ok)
      assert.equal("assertion failed!", err)
    end)

    it("refuses favorRemoteQuery with favorPrefsStatus", function()
      local ok, err = pcall(Status().check, { pluginId = H.FLICKR, favorRemoteQuery = true, favorPrefsStatus = true })
      assert.is_false(ok)
      assert.equal("favorRemoteQuery and favorPrefsStatus are mutual exclusive", err)
    end)

    it("leaves a plug-in outside the table alone: no preference read, no request", function()
      local server = H.server()
      local prefsForPlugin = spy.on(import("ZpPrefs"), "prefsForPlugin")
      assert.is_nil(H.check { pluginId = H.OUTSIDE, favorRemoteQuery = true })
      assert.is_nil(H.check { plugin = H.plugin(H.OUTSIDE), favorRemoteQuery = true })
      assert.spy(prefsForPlugin).was_not_called()
      assert.equal(0, server:requestCount())
    end)
  end)

  describe("asks the service", function()
    it("when nothing is stored, and stores the answer with the time and the version", function()
      local server = H.server { [H.FLICKR_PATH] = H.json { status = "ok", timestamp = "t1", locale = "en_us", extra = { 1, 2 } } }
      local result = H.check { pluginId = H.FLICKR }
      assert.same({ status = "ok", timestamp = "t1", locale = "en_us", extra = { 1, 2 },
                    localOSTime = os.time(), plugin_version = "2.1.0" }, result)
      assert.same(result, H.prefs(H.FLICKR).KillSwitchResponse)
      assert.equal(1, server:requestCount())
      assert.same({ "debug: url:  http://status.test" .. H.FLICKR_PATH,
                    "debug: reponse:  " .. H.json { status = "ok", timestamp = "t1", locale = "en_us", extra = { 1, 2 } }.body },
                  H.logged("VoServiceStatus"))
      local request = server:requests()[1]
      assert.equal("GET", request.method)
      assert.equal("", request.body)
    end)

    it("without a plug-in version when none is known", function()
      local server = H.server { [H.MAIL_PATH] = H.json { status = "ok", locale = "en_us" } }
      local result = H.check { pluginId = H.MAIL }
      assert.is_nil(result.plugin_version)
      assert.equal(1, server:requestCount())
    end)

    it("for the plugin_version given in place of the plug-in's", function()
      local server = H.server { [H.path("flickr", "9.9")] = H.json { status = "ok", locale = "en_us" } }
      assert.equal("9.9", H.check { pluginId = H.FLICKR, plugin_version = "9.9" }.plugin_version)
      assert.equal(1, server:requestCount())
    end)

    it("not while the stored answer is fresh: exactly one cache duration old is fresh, a second more is not", function()
      local server = H.server { [H.FLICKR_PATH] = H.json { status = "ok", timestamp = "new", locale = "en_us" } }
      local stored = H.store(H.FLICKR, { status = "ok", timestamp = "old", plugin_version = "2.1.0" })
      zephyn.advance(86400)
      assert.same(stored, H.check { pluginId = H.FLICKR })
      assert.equal(0, server:requestCount())
      zephyn.advance(1)
      assert.equal("new", H.check { pluginId = H.FLICKR }.timestamp)
      assert.equal(1, server:requestCount())
    end)

    it("when the plug-in's version changed, though the stored answer is fresh", function()
      local server = H.server { [H.FLICKR_PATH] = H.json { status = "ok", timestamp = "new", locale = "en_us" } }
      H.store(H.FLICKR, { status = "ok", timestamp = "old", plugin_version = "2.0.0" })
      assert.equal("new", H.check { pluginId = H.FLICKR }.timestamp)
      assert.equal(1, server:requestCount())
      assert.equal("new", H.check { pluginId = H.FLICKR }.timestamp)
      assert.equal(1, server:requestCount())
    end)

    it("when the stored answer is for another locale", function()
      local server = H.server { [H.FLICKR_PATH] = H.json { status = "ok", timestamp = "new", locale = "en_us" } }
      H.store(H.FLICKR, { status = "ok", timestamp = "old", plugin_version = "2.1.0", locale = "de_de" })
      assert.equal("new", H.check { pluginId = H.FLICKR }.timestamp)
      assert.equal(1, server:requestCount())
    end)

    it("always with favorRemoteQuery", function()
      local server = H.server { [H.FLICKR_PATH] = H.json { status = "ok", timestamp = "new", locale = "en_us" } }
      H.store(H.FLICKR, { status = "ok", timestamp = "old", plugin_version = "2.1.0" })
      assert.equal("new", H.check { pluginId = H.FLICKR, favorRemoteQuery = true }.timestamp)
      assert.equal(1, server:requestCount())
    end)

    it("never with favorPrefsStatus: an old answer is used, another locale's or none gives nil", function()
      local server = H.server { [H.FLICKR_PATH] = H.json { status = "ok", locale = "en_us" } }
      local stored = H.store(H.FLICKR, { status = "kill", plugin_version = "1.0" }, 10 * 86400)
      assert.same(stored, Status().check { pluginId = H.FLICKR, favorPrefsStatus = true })
      H.store(H.FLICKR, { status = "kill", locale = "de_de" })
      assert.is_nil(Status().check { pluginId = H.FLICKR, favorPrefsStatus = true })
      assert.is_nil(Status().check { pluginId = H.MAIL, favorPrefsStatus = true })
      assert.equal(0, server:requestCount())
    end)

    it("treats a stored value that is not an answer as none", function()
      local server = H.server { [H.FLICKR_PATH] = H.json { status = "ok", locale = "en_us" } }
      for _, bad in ipairs({ "kill", 42, { status = "kill", locale = "en_us" }, { status = "kill", localOSTime = "yesterday" } }) do
        H.prefs(H.FLICKR).KillSwitchResponse = bad
        assert.is_nil(Status().check { pluginId = H.FLICKR, favorPrefsStatus = true })
      end
      assert.equal("ok", H.check { pluginId = H.FLICKR }.status)
      assert.equal(1, server:requestCount())
    end)
  end)

  describe("switches plug-ins", function()
    it("off on a kill answer with allowDisable, without a message", function()
      H.server { [H.FLICKR_PATH] = H.json(KILL) }
      local flickr = H.plugin(H.FLICKR)
      assert.equal("kill", H.check { plugin = flickr, allowDisable = true }.status)
      assert.is_false(flickr.enabled)
      assert.same({}, H.dialogs())
    end)

    it("not off without allowDisable", function()
      H.server { [H.FLICKR_PATH] = H.json(KILL) }
      local flickr = H.plugin(H.FLICKR)
      H.check { plugin = flickr, allowEnable = true }
      assert.is_true(flickr.enabled)
    end)

    it("on again when a fresh answer lifts the switch, with allowEnable", function()
      local server = H.server { [H.FLICKR_PATH] = H.json(KILL) }
      local flickr = H.plugin(H.FLICKR)
      H.check { plugin = flickr, allowDisable = true }
      assert.is_false(flickr.enabled)
      -- The stored kill is fresh: without a request it stays.
      H.check { plugin = flickr, allowEnable = true }
      assert.is_false(flickr.enabled)
      server:route(H.FLICKR_PATH, H.json(OK))
      assert.equal("ok", H.check { plugin = flickr, favorRemoteQuery = true, allowEnable = true }.status)
      assert.is_true(flickr.enabled)
      assert.equal(2, server:requestCount())
    end)

    -- What the checker switched off, it remembers apart from the stored
    -- answer: when a stale answer, or one for another locale, is dropped,
    -- the fresh answer still lifts the switch.
    local dropped = {
      { "after a stale kill", { status = "kill", plugin_version = "2.1.0" }, 86401 },
      { "after a kill for another locale", { status = "kill", plugin_version = "2.1.0", locale = "de_de" }, 0 },
    }
    for _, case in ipairs(dropped) do
      it("on again " .. case[1] .. ", with allowEnable", function()
        local server = H.server { [H.FLICKR_PATH] = H.json(OK) }
        local flickr = H.plugin(H.FLICKR)
        import("VoSdkPluginLoader").disablePlugin(flickr)
        H.prefs(H.FLICKR).KillSwitchSwitchedOff = "unasked"  -- as the checker leaves it
        H.store(H.FLICKR, case[2], case[3])
        assert.equal("ok", H.check { plugin = flickr, allowEnable = true }.status)
        assert.is_true(flickr.enabled)
        assert.equal(1, server:requestCount())
      end)
    end

    it("leaves disabled a plug-in whose previous status was not kill", function()
      H.server { [H.FLICKR_PATH] = H.json(OK) }
      local flickr = H.plugin(H.FLICKR)
      import("VoSdkPluginLoader").disablePlugin(flickr)
      H.store(H.FLICKR, INFO)
      H.check { plugin = flickr, favorRemoteQuery = true, allowEnable = true, allowDisable = true }
      assert.is_false(flickr.enabled)
    end)
  end)

  -- The checker's passes (checkAllPlugins) between the user's own Enable and
  -- Disable: a lift enables only what the kill switch itself switched off.
  describe("keeps the user's choice across a kill and its lift", H.options {
    config = { KillSwitch = { StatusCacheDuration = 60 } } }, function()
    local cases = {
      { "a plug-in the user disabled before the kill stays disabled", { "user off", "kill", "lift" }, false },
      { "a plug-in the kill switched off is enabled again", { "kill", "lift" }, true },
      { "a plug-in the user enabled under the kill, and the next pass switched off again, is enabled again",
        { "kill", "user on", "kill", "lift" }, true },
      { "a plug-in the user disabled during the kill, after the lift's pass, stays disabled",
        { "kill", "lift", "user off", "kill", "lift" }, false },
      { "a plug-in the user enabled and disabled again between two passes stays disabled",
        { "kill", "user on", "user off", "lift" }, false },
    }
    for _, case in ipairs(cases) do
      it(case[1], function()
        local server = H.server { [H.FLICKR_PATH] = H.json(OK) }
        local loader = import "VoSdkPluginLoader"
        local started = false
        local function pass()
          if started then zephyn.advance(60) else Status().checkAllPlugins(); started = true end
          assert.truthy(zephyn.waitForTasks(20))
        end
        local steps = {
          ["user off"] = function() loader.disablePlugin(H.plugin(H.FLICKR)) end,
          ["user on"] = function() loader.enablePlugin(H.plugin(H.FLICKR)) end,
          kill = function() server:route(H.FLICKR_PATH, H.json(KILL)); pass() end,
          lift = function() server:route(H.FLICKR_PATH, H.json(OK)); pass() end,
        }
        for _, step in ipairs(case[2]) do steps[step]() end
        assert.equal(case[3], H.plugin(H.FLICKR).enabled)
      end)
    end
  end)

  describe("resets the choice not to see a notice", function()
    local function chooseNotToSee()
      import("VoPreferences").user[H.FLICKR .. "_" .. H.DO_NOT_SHOW] = true
    end
    local function choice() return import("VoPreferences").user[H.FLICKR .. "_" .. H.DO_NOT_SHOW] end

    it("for an info answer with a new timestamp, so the next notice is shown again", function()
      H.server { [H.FLICKR_PATH] = H.json { status = "info", timestamp = 8, locale = "en_us", message_title = "New" } }
      H.store(H.FLICKR, INFO)
      -- The user chooses not to see the notice again.
      zephyn.view.queueAnswer("messageWithDoNotShow", { button = "ok", doNotShow = true })
      assert.equal("info", Status().showKillSwitchForPlugin(H.FLICKR))
      assert.is_true(choice())
      Status().showKillSwitchMsgIfAny()
      assert.same({ { "messageWithDoNotShow", INFO.message_title, INFO.message_body } }, H.dialogs())
      H.check { pluginId = H.FLICKR, favorRemoteQuery = true }
      assert.is_nil(choice())
      Status().showKillSwitchMsgIfAny()
      assert.same({ "messageWithDoNotShow", "New" }, { H.dialogs()[2][1], H.dialogs()[2][2] })
    end)

    local cases = {
      { "not for the same timestamp", { status = "info", timestamp = 7, locale = "en_us" } },
      { "not for a kill answer", { status = "kill", timestamp = 8, locale = "en_us" } },
      -- The previous timestamp outlives the stale answer it came from.
      { "not for the timestamp of a stale stored notice", { status = "info", timestamp = 7, locale = "en_us" }, 86401 },
    }
    for _, case in ipairs(cases) do
      it(case[1], function()
        local server = H.server { [H.FLICKR_PATH] = H.json(case[2]) }
        H.store(H.FLICKR, INFO, case[3])
        chooseNotToSee()
        H.check { pluginId = H.FLICKR, favorRemoteQuery = case[3] == nil }
        assert.equal(1, server:requestCount())
        assert.is_true(choice())
      end)
    end
  end)
end)

describe("VoServiceStatus, for the host", H.options(), function()
  it("showKillSwitchMsgIfAny shows each enabled plug-in's message and switches a killed one off", function()
    local server = H.server()
    H.store(H.FLICKR, KILL)
    H.store(H.MAIL, { status = "kill", message_title = "Mail is off", message_body = "Sorry." })
    import("VoSdkPluginLoader").disablePlugin(H.plugin(H.MAIL))
    Status().showKillSwitchMsgIfAny()
    assert.same({ { "message", KILL.message_title, KILL.message_body } }, H.dialogs())
    assert.is_false(H.plugin(H.FLICKR).enabled)
    -- Now both are disabled: nothing is shown a second time.
    Status().showKillSwitchMsgIfAny()
    assert.equal(1, #H.dialogs())
    assert.equal(0, server:requestCount())
  end)

  it("a stored answer without text titles still shows its message and switches the plug-in off", function()
    H.store(H.FLICKR, { status = "kill", locale = "en_us", timestamp = 1, message_body = 42 })
    H.store(H.MAIL, { status = "kill", locale = "en_us", timestamp = 1, message_title = { "table" }, message_body = "Sorry." })
    Status().showKillSwitchMsgIfAny()
    assert.same({ { "message", "", nil }, { "message", "", "Sorry." } }, H.dialogs())
    assert.is_false(H.plugin(H.FLICKR).enabled)
    assert.is_false(H.plugin(H.MAIL).enabled)
  end)

  it("showKillSwitchForPlugin shows the message of a record, a service key or an identifier", function()
    H.store(H.FLICKR, KILL)
    H.store(H.MAIL, { status = "ok" })
    assert.equal("kill", Status().showKillSwitchForPlugin("flickr"))
    assert.is_false(H.plugin(H.FLICKR).enabled)
    -- It does not ask whether the plug-in is enabled.
    assert.equal("kill", Status().showKillSwitchForPlugin(H.plugin(H.FLICKR)))
    assert.is_nil(Status().showKillSwitchForPlugin(H.MAIL))
    assert.equal(2, #H.dialogs())
  end)

  it("showKillSwitchForPlugin shows nothing for an unknown name or a table plug-in that is not installed", function()
    H.store("com.tavix.zephyn.geotag", KILL)
    assert.is_nil(Status().showKillSwitchForPlugin("nonsense"))
    assert.is_nil(Status().showKillSwitchForPlugin("geotag"))
    assert.is_nil(Status().showKillSwitchForPlugin(42))
    assert.same({}, H.dialogs())
  end)

  it("disabledPlugins lists the disabled plug-ins whose usable stored answer says kill", function()
    local Loader = import "VoSdkPluginLoader"
    H.store(H.FLICKR, KILL)
    H.store(H.MAIL, KILL)
    Loader.disablePlugin(H.plugin(H.FLICKR))
    Loader.disablePlugin(H.plugin(H.OUTSIDE))
    local function listed()
      local list = {}
      for id, record in Status().disabledPlugins() do list[id] = record.status end
      return list
    end
    assert.same({ [H.FLICKR] = "kill" }, listed())
    H.store(H.FLICKR, { status = "kill", locale = "de_de" })
    assert.same({}, listed())
  end)

  it("checkAllPlugins checks every plug-in once, then again every cache duration", { config = { KillSwitch = { StatusCacheDuration = 60 } } }, function()
    local server = H.server { [H.FLICKR_PATH] = H.json(KILL), [H.MAIL_PATH] = H.json(OK) }
    local posted = spy.on(import("ZpFunctionContext"), "postAsyncTaskWithContext")
    Status().checkAllPlugins()
    assert.truthy(zephyn.waitForTasks(20))
    assert.same({ H.FLICKR_PATH, H.MAIL_PATH }, { server:requests()[1].path, server:requests()[2].path })
    assert.spy(posted).was_called_with("KillSwitch Check All Plugins", match.is_function())
    assert.is_false(H.plugin(H.FLICKR).enabled)
    server:route(H.FLICKR_PATH, H.json(OK))
    for period = 1, 3 do
      zephyn.advance(59)
      assert.truthy(zephyn.waitForTasks(20))
      assert.equal(2 * period, server:requestCount())
      zephyn.advance(1)
      assert.truthy(zephyn.waitForTasks(20))
      assert.equal(2 * period + 2, server:requestCount())
    end
    -- The first periodic pass lifted the switch.
    assert.is_true(H.plugin(H.FLICKR).enabled)
    assert.spy(posted).was_called_with("KillSwitch Update Status Periodically", match.is_function())
    assert.spy(posted).was_called(4)
  end)

  it("checkAllPlugins' first pass asks only for answers that are not fresh", function()
    local server = H.server { [H.FLICKR_PATH] = H.json(KILL), [H.MAIL_PATH] = H.json(OK) }
    H.store(H.FLICKR, { status = "ok", plugin_version = "2.1.0" })
    Status().checkAllPlugins()
    assert.truthy(zephyn.waitForTasks(20))
    assert.equal(1, server:requestCount())
    assert.equal(H.MAIL_PATH, server:requests()[1].path)
  end)
end)

describe("VoServiceStatus reaches its own operations through the module table", H.options(), function()
  it("check builds the URL with concatUrl and finds the key with checkValidSvc", function()
    local server = H.server { ["/elsewhere.json"] = H.json(OK) }
    stub(Status(), "concatUrl", "http://status.test/elsewhere.json")
    local checkValidSvc = Status().checkValidSvc
    stub(Status(), "checkValidSvc", function(name)
      if name == "alias" then return "flickr" end
      return checkValidSvc(name)
    end)
    assert.equal("ok", H.check { pluginId = "ALIAS" }.status)
    assert.equal("/elsewhere.json", server:requests()[1].path)
    assert.stub(Status().concatUrl).was_called_with("flickr", "2.1.0")
    -- The plug-in record is found through the same checkValidSvc.
    H.store(H.FLICKR, KILL)
    assert.equal("kill", Status().showKillSwitchForPlugin("alias"))
  end)

  it("the operations for the host call check", function()
    local server = H.server()
    stub(Status(), "check", function(args)
      if args.plugin.id == H.FLICKR then return KILL end
    end)
    Status().showKillSwitchMsgIfAny()
    assert.same({ { "message", KILL.message_title, KILL.message_body } }, H.dialogs())
    assert.is_false(H.plugin(H.FLICKR).enabled)
    assert.equal("kill", Status().showKillSwitchForPlugin(H.FLICKR))
    local listed = {}
    for id, record in Status().disabledPlugins() do listed[id] = record end
    assert.same({ [H.FLICKR] = KILL }, listed)
    Status().checkAllPlugins()
    assert.truthy(zephyn.waitForTasks(20))
    assert.stub(Status().check).was_called_with({ plugin = H.plugin(H.MAIL), allowEnable = true, allowDisable = true })
    assert.equal(0, server:requestCount())
  end)
end)
