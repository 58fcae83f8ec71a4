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
      { "com.zephyn.examples.broken", "Plug-in is malfunctioning" },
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

      for _, id in ipairs { "com.zephyn.examples.broken", "com.zephyn.examples.incompatible" } do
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

  describe("Show in the file browser and the web site", { config = RECORDING }, function()
    local function requests()
      local list = {}
      for _, r in ipairs(zephyn.workspaceRequests()) do
        list[#list + 1] = { r.operation, r.path or r.url }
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
