-- The Plug-in Manager's author tools section on a property table that the
-- spec fills from a plug-in record as the dialog does.
local H = dofile(zephyn.specDir .. "/sections_helpers.lua")
local Loader = import "VoSdkPluginLoader"

local S = dofile(zephyn.specDir .. "/../support/helpers.lua")

local function tempDir() return S.tempDir(finally) end

-- Records a diagnostic message on the plug-in, as a failing info-provider
-- call of the dialog does.
local function failOn(record, text)
  import("ZpFunctionContext").pcallWithContext("spec", function(context)
    record:attachErrorLoggerToContext(context, "Could not create info sections for plug-in.")
    error(text, 0)
  end)
end

local function section(record)
  local properties = H.properties(record)
  local h, view = H.diagnosticsSection(properties)
  h:expand(view)
  return h, view, properties
end

local SAVE = "Save Diagnostic Log to File..."

describe("the author tools section", { plugins = { H.EXAMPLES } }, function()
  it("starts collapsed, with the message count as its synopsis", function()
    local h, view = H.diagnosticsSection(H.properties(H.plugin(H.HELLO)))
    assert.same({ "Plug-in Author Tools", "VoPluginManager_pluginDiagnosticsSection", true },
      { view.settings.title, view.settings.id, h:tree().collapsed })
    assert.equal("No diagnostic messages", h:value(view, "synopsis"))
  end)

  it("greys out Save and shows no last message for a plug-in without messages", function()
    local h = section(H.plugin(H.HELLO))
    assert.same({ false, false, "No diagnostic messages" },
      { h:value(SAVE, "enabled"), h:exists("Last Message:"), h:value(H.boundTo(h, "static_text", "title", "pluginErrorCountMessage"), "title") })
  end)

  it("shows the last message's user text and, in grey below it, its internal text", function()
    local h = section(H.plugin("com.zephyn.examples.warnings"))
    assert.is_true(h:value(SAVE, "enabled"))
    local internal = H.boundTo(h, "static_text", "title", "pluginLastErrorInternalMessage")
    assert.same({ "The plug-in's Info.lua has a problem.", "Info.lua: ZpSdkVersion is missing; assuming 7.0" },
      { h:value(H.boundTo(h, "static_text", "title", "pluginLastErrorUserMessage"), "title"), h:value(internal, "title") })
    assert.same({ 0.5, 3, true }, { internal.settings.text_color.red, internal.settings.height_in_lines,
      internal.settings.resize_to_fit_text_height })
  end)

  it("follows messages that arrive while it is shown, and shows the last-message rows from the next build", function()
    local hello = H.plugin(H.HELLO)
    local h, view, properties = section(hello)
    failOn(hello, "first")
    failOn(hello, "second")
    assert.same({ true, "2 diagnostic messages", false },
      { h:value(SAVE, "enabled"), h:value(view, "synopsis"), h:exists("Last Message:") })
    local rebuilt = H.diagnosticsSection(properties)
    local internal = rebuilt:value(H.boundTo(rebuilt, "static_text", "title", "pluginLastErrorInternalMessage"), "title")
    assert.matches("^second at ", internal)
  end)

  it("reloads the selected plug-in, whose cleared messages the count follows", function()
    local warnings = H.plugin("com.zephyn.examples.warnings")
    local h, view = section(warnings)
    local reloaded = {}
    local reload = Loader.reloadPlugin
    Loader.reloadPlugin = function(record)
      reloaded[#reloaded + 1] = record.id
      return reload(record)
    end
    failOn(warnings, "extra")
    assert.equal("3 diagnostic messages", h:value(view, "synopsis"))
    h:press("Reload Plug-in")
    assert.same({ "com.zephyn.examples.warnings" }, reloaded)
    assert.equal("2 diagnostic messages", h:value(view, "synopsis"))
    assert.is_true(h:exists("Last Message:"))
  end)

  it("keeps the reload-on-each-use choice on the plug-in record itself", function()
    local hello, echo = H.plugin(H.HELLO), H.plugin(H.ECHO)
    local h, _, properties = section(hello)
    local box = h:find("Reload plug-in on each export")
    h:tick(box)
    assert.same({ true, nil }, { hello.reloadOnEachUse, rawget(properties, "reloadOnEachUse") })
    H.select(properties, echo)
    local other = H.diagnosticsSection(properties)
    other:expand(other.root)
    assert.is_not_true(other:value("Reload plug-in on each export"))
    H.select(properties, hello)
    local again = H.diagnosticsSection(properties)
    again:expand(again.root)
    assert.is_true(again:value("Reload plug-in on each export"))
    again:tick("Reload plug-in on each export")
    assert.is_false(hello.reloadOnEachUse)
  end)

  describe("Save Diagnostic Log to File", function()
    it("asks for a text file with these panel settings and writes the log where the panel says", function()
      local warnings = H.plugin("com.zephyn.examples.warnings")
      local h = section(warnings)
      local path = tempDir() .. "/warnings log.txt"
      h:press(SAVE)
      local asked = zephyn.view.pendingQuestions()
      assert.same({
        title = "Save Plug-in Diagnostic Log to File",
        prompt = "Save",
        allowsOtherFileTypes = false,
        requiredFileType = "txt",
        canCreateDirectories = true,
        canChooseFiles = true,
      }, asked[1].settings)
      h:answer("savePanel", path)
      local log = assert(zephyn.readFile(path))
      assert.truthy(log:find("Diagnostic log of Warnings (com.zephyn.examples.warnings)", 1, true))
      assert.truthy(log:find("Info.lua: unknown key 'ZpPluginInfoURL'", 1, true))
      assert.same({}, H.dialogs("error"))
    end)

    it("writes nothing when the panel is cancelled", function()
      local dir = tempDir()
      local h = section(H.plugin("com.zephyn.examples.warnings"))
      h:press(SAVE)
      h:answer("savePanel", nil)
      assert.same({}, zephyn.listDir(dir))
      assert.same({ {}, {} }, { H.dialogs("error"), H.dialogs("message") })
    end)

    it("shows a failed write in the error dialog and reports no success", function()
      local warnings = H.plugin("com.zephyn.examples.warnings")
      local h = section(warnings)
      local path = tempDir() .. "/gone/log.txt"
      zephyn.view.queueAnswer("savePanel", path)
      h:press(SAVE)
      assert.same({ { "saveErrorLogToFile: cannot write " .. path .. ": No such file or directory" } }, H.dialogs("error"))
      assert.same({}, H.dialogs("message"))
      h:press(SAVE)
      assert.equal(1, #zephyn.view.pendingQuestions())
    end)
  end)

  it("builds without a selected plug-in", function()
    local h, view = H.diagnosticsSection(H.properties(nil))
    assert.same({ "No diagnostic messages", false }, { h:value(view, "synopsis"), h:exists("Last Message:") })
  end)
end)
