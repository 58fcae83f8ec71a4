-- The Plug-in Manager's status section, made on a property table that the
-- spec fills from a plug-in record as the dialog does, and driven through
-- the headless view driver.
local H = dofile(zephyn.specDir .. "/sections_helpers.lua")
local Loader = import "VoSdkPluginLoader"

local RECORDING = { Workspace = { backend = "recording" } }

describe("the status section", { plugins = { H.EXAMPLES } }, function()
  it("has the Web Site and Server rows only when the plug-in has an address or a handler when it is built", function()
    local cases = {
      { H.HELLO, true, false },
      { H.ECHO, false, true },
      { "com.zephyn.examples.commandline", false, false },
    }
    for _, case in ipairs(cases) do
      local h = H.statusSection(H.properties(H.plugin(case[1])))
      assert.same({ case[1], case[2], case[3] }, { case[1], h:exists("Web Site:"), h:exists("Server") })
    end
  end)

  it("builds without a selected plug-in: no Web Site or Server row and no synopsis", function()
    local h, section = H.statusSection(H.properties(nil))
    assert.same({ "Status", "VoPluginManager_pluginStatusSection" }, { section.settings.title, section.settings.id })
    assert.is_false(h:exists("Web Site:"))
    assert.is_false(h:exists("Server"))
    assert.is_nil(h:value(section, "synopsis"))
  end)

  it("shows a web-site address that was set after the build only from the next build", function()
    local properties = H.properties(H.plugin(H.ECHO))
    local h = H.statusSection(properties)
    properties.pluginUrl = "https://example.com/echo"
    assert.is_false(h:exists("Web Site:"))
    local rebuilt = H.statusSection(properties)
    assert.is_true(rebuilt:exists("Web Site:"))
    assert.equal("https://example.com/echo", rebuilt:value(rebuilt:find("Web Site:").parent.children[2], "title"))
  end)

  it("shows the path, version and status sentence of the selected plug-in as they change", function()
    local hello = H.plugin(H.HELLO)
    local properties = H.properties(hello)
    local h = H.statusSection(properties)
    local function shown(labelText) return h:value(h:find(labelText).parent.children[2], "title") end
    assert.same({ hello.path, "1.2.0 (build 17)", "The plug-in is enabled and running." },
      { shown("Path:"), shown("Version:"), shown("Status:") })
    Loader.disablePlugin(hello)
    assert.equal("The plug-in is disabled.", shown("Status:"))
  end)

  it("gives the synopsis of each status word, and none for another word", function()
    local cases = {
      { "com.zephyn.examples.hello", "Plug-in is enabled" },
      { "com.zephyn.examples.warnings", "Plug-in is enabled" },
      { "Broken.zpplugin", "Plug-in is malfunctioning" },
      { "com.zephyn.examples.incompatible", nil },
    }
    for _, case in ipairs(cases) do
      local h, section = H.statusSection(H.properties(H.plugin(case[1])))
      assert.same({ case[1], case[2] }, { case[1], h:value(section, "synopsis") })
    end
  end)

  it("follows the status word into the synopsis, under the key of each word", function()
    local hello = H.plugin(H.HELLO)
    local h, section = H.statusSection(H.properties(hello))
    Loader.disablePlugin(hello)
    assert.equal("Plug-in is disabled", h:value(section, "synopsis"))
    Loader.enablePlugin(hello)
    assert.equal("Plug-in is enabled", h:value(section, "synopsis"))
  end)

  it("takes each synopsis from its own localized key", { language = "de", translations = "fixtures/translations" }, function()
    local cases = {
      { H.HELLO, "Aktiviert (OK)" },
      { "com.zephyn.examples.warnings", "Aktiviert (Warnungen)" },
    }
    for _, case in ipairs(cases) do
      local h, section = H.statusSection(H.properties(H.plugin(case[1])))
      assert.equal(case[2], h:value(section, "synopsis"))
    end
  end)

  it("lets the synopsis binding run only towards the view", function()
    local _, section = H.statusSection(H.properties(H.plugin(H.HELLO)))
    local synopsis = section.settings.synopsis
    assert.same({ "pluginStatus" }, synopsis.keys)
    assert.has_error(function() synopsis.operation(synopsis, "edited", false) end,
      "PluginManagerStatusSection.synopsis: the synopsis only flows to the view")
  end)

  describe("Enable and Disable", function()
    local function states(h) return { h:value("Enable", "enabled"), h:value("Disable", "enabled") } end

    it("make only the button that changes something usable, never Enable for a plug-in that is not valid", function()
      local hello = H.plugin(H.HELLO)
      local h = H.statusSection(H.properties(hello))
      assert.same({ false, true }, states(h))
      Loader.disablePlugin(hello)
      assert.same({ true, false }, states(h))

      for _, id in ipairs { "Broken.zpplugin", "com.zephyn.examples.incompatible" } do
        local record = H.plugin(id)
        assert.same({ id, false, false }, { id, record.enabled == true, record.isValidPlugin == true })
        assert.same({ id, false, false }, { id, unpack(states(H.statusSection(H.properties(record)))) })
      end
    end)

    it("enable a plug-in that the service-status checker knows nothing of, and disable it again without asking", function()
      local hello = H.plugin(H.HELLO)
      Loader.disablePlugin(hello)
      local h = H.statusSection(H.properties(hello))
      local check = spy.on(import "VoServiceStatus", "check")
      h:press("Enable")
      assert.is_true(hello.enabled)
      assert.spy(check).was.called_with(match.same { pluginId = H.HELLO, favorPrefsStatus = true })
      assert.same({ false, true }, states(h))
      h:press("Disable")
      assert.is_false(hello.enabled)
      assert.spy(check).was.called(1)
      assert.same({}, H.dialogs("message"))
    end)
  end)

  describe("Enable with a stored service status", function()
    local MAIL = "com.tavix.zephyn.mail"

    -- The Mail fixture, disabled, with `answer` stored as its last service
    -- answer for the current locale; and its status section.
    local function disabledMailWith(answer)
      local ServiceStatus = import "VoServiceStatus"
      assert(ServiceStatus.checkValidSvc(MAIL), MAIL .. " must be in the service table")
      local mail = H.install("Mail.zpplugin")
      Loader.disablePlugin(mail)
      if answer then
        answer.locale = ServiceStatus.locale()
        answer.localOSTime = os.time() - 10 * 86400
        import("ZpPrefs").prefsForPlugin(MAIL).KillSwitchResponse = answer
      end
      return mail, H.statusSection(H.properties(mail))
    end

    it("shows the service's message for a stored kill answer and leaves the plug-in disabled, each time", function()
      local mail, h = disabledMailWith { status = "kill", message_title = "Mail is switched off",
        message_body = "Mail no longer works with this version.", timestamp = 7 }
      for _ = 1, 2 do
        h:press("Enable")
        h:answer("message", "ok")
      end
      assert.same({ { "Mail is switched off", "Mail no longer works with this version." },
        { "Mail is switched off", "Mail no longer works with this version." } }, H.dialogs("message"))
      assert.is_false(mail.enabled)
      assert.same({ true, false }, { h:value("Enable", "enabled"), h:value("Disable", "enabled") })
      assert.same({}, H.dialogs("error"))
    end)

    it("still refuses, with a headline of its own, when the kill answer's title or text is missing or not text", function()
      local cases = {
        { { status = "kill", message_body = "Gone." }, { "This plug-in cannot be enabled at this time.", "Gone." } },
        { { status = "kill", message_title = 42, message_body = { "x" } }, { "This plug-in cannot be enabled at this time." } },
        { { status = "kill", message_title = "Off" }, { "Off" } },
      }
      for i, case in ipairs(cases) do
        local mail, h = disabledMailWith(case[1])
        h:press("Enable")
        h:answer("message", "ok")
        assert.same({ i, case[2], false }, { i, H.dialogs("message")[i], mail.enabled })
        Loader.uninstallPlugin(mail)
      end
      assert.same({}, H.dialogs("error"))
    end)

    it("enables the plug-in for a stored answer that is not kill, and for none", function()
      for _, answer in ipairs { false, { status = "info", message_title = "News", message_body = "A notice." } } do
        local mail, h = disabledMailWith(answer or nil)
        h:press("Enable")
        assert.is_true(mail.enabled)
        Loader.uninstallPlugin(mail)
      end
      assert.same({}, H.dialogs("message"))
    end)
  end)

  describe("Show in the file browser and the web site", { config = RECORDING }, function()
    local function requests()
      local list = {}
      for _, r in ipairs(zephyn.workspaceRequests()) do
        -- the CommandLine sample runs a command line of its own as it loads
        if r.operation ~= "shellExecute" then list[#list + 1] = { r.operation, r.path or r.url } end
      end
      return list
    end

    it("show the plug-in's folder and open its web site as they are at the click", function()
      local properties = H.properties(H.plugin(H.HELLO))
      local h = H.statusSection(properties)
      local show = h:find(import("VoWorkspace").showInOSShellAppTitleNoAccel)
      h:press(show)
      h:press(h:find("Web Site:").parent.children[2])
      H.select(properties, H.plugin("com.zephyn.examples.infoprovider"))
      h:press(show)
      h:press(h:find("Web Site:").parent.children[2])
      assert.same({
        { "showFileInOSShellApp", H.plugin(H.HELLO).path },
        { "openUrlInBrowser", "https://example.com/hello" },
        { "showFileInOSShellApp", H.plugin("com.zephyn.examples.infoprovider").path },
        { "openUrlInBrowser", "https://example.com/infoprovider" },
      }, requests())
    end)

    it("open no address other than http and https, and say why in the error dialog", function()
      local properties = H.properties(H.plugin(H.HELLO))
      local h = H.statusSection(properties)
      local link = h:find("Web Site:").parent.children[2]
      for _, url in ipairs { "file:///etc/passwd", "javascript:alert(1)", "smb://host/share" } do
        properties.pluginUrl = url
        h:press(link)
      end
      assert.same({}, requests())
      assert.same({
        { "VoWorkspace.openUrlInBrowser: only http and https addresses can be opened, not 'file:///etc/passwd'" },
        { "VoWorkspace.openUrlInBrowser: only http and https addresses can be opened, not 'javascript:alert(1)'" },
        { "VoWorkspace.openUrlInBrowser: only http and https addresses can be opened, not 'smb://host/share'" },
      }, H.dialogs("error"))
    end)

    it("show an error of the shell service in the error dialog and go on working", { config = { Workspace = { result = { error = "no file browser" } } } }, function()
      local hello = H.plugin(H.HELLO)
      local h = H.statusSection(H.properties(hello))
      h:press(import("VoWorkspace").showInOSShellAppTitleNoAccel)
      assert.same({ { "no file browser" } }, H.dialogs("error"))
      h:press("Disable")
      assert.is_false(hello.enabled)
    end)
  end)
end)
