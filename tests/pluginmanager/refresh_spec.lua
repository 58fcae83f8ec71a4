-- The Plug-in Manager's property refresh: what the dialog's property table
-- says about the selected plug-in, at every selection and at every change
-- of the selected record.
local H = dofile(zephyn.specDir .. "/dialog_helpers.lua")
local Loader = import "VoSdkPluginLoader"
local Observations = import "VoObservations"

local REFRESHED_KEYS = {
  "pluginUrl", "pluginVersion", "pluginPath", "pluginStatus", "pluginEnabled", "pluginIsValid",
  "pluginIsInstalled", "pluginPairingPort", "pluginPairingPassPhrase", "pluginServerRunning",
  "pluginErrorCountMessage", "pluginLastErrorUserMessage", "pluginLastErrorInternalMessage",
  "pluginHasErrors",
}

local function refreshedValues(props)
  local values = {}
  for _, key in ipairs(REFRESHED_KEYS) do values[key] = props[key] end
  return values
end

local function diagnostics(n)
  local list = {}
  for i = 1, n do
    list[i] = { userMessage = "user " .. i, internalMessage = "internal " .. i }
  end
  return list
end

describe("the property refresh", function()
  it("with no plug-in describes nothing, has no messages and leaves Remove disabled", function()
    H.show(function(d)
      local props = H.props(d)
      assert.is_nil(props.selectedPlugin)
      assert.same({
        pluginEnabled = false,
        pluginErrorCountMessage = "No diagnostic messages",
        pluginHasErrors = false,
      }, refreshedValues(props))
      assert.is_falsy(d:value("Remove", "enabled"))
      assert.is_true(d:value("Add", "enabled"))
    end)
  end)

  it("writes every key, in order, when the selected plug-in is removed", function()
    local chatty = assert(Loader.installPluginAtPath(H.ADDED .. "/Chatty.zpplugin"))
    -- Removing a plug-in stops its server, which refreshes the table by
    -- itself; a server that does not run keeps that refresh out of the way.
    chatty.pairingPort, chatty.pairingPassPhrase, chatty.serverRunning = 50123, "042817", false
    local refreshed, written = {}, {}
    for _, key in ipairs(REFRESHED_KEYS) do refreshed[key] = true end
    H.show(function(d)
      Observations.addObserver(H.props(d), "ALL", written, function(log, _, key)
        if refreshed[key] then log[#log + 1] = key end
      end)
      d:press "Remove"
      assert.same({}, H.names(d))
    end)
    assert.same(REFRESHED_KEYS, written)
  end)

  describe("with plug-ins", { plugins = { H.STANDARD } }, function()
    it("copies every field of the selected record", function()
      H.show(function(d)
        H.click(d, "Plain")
        local record = H.plugin("com.zephyn.tests.plain")
        assert.same({
          pluginUrl = "https://example.com/plain",
          pluginVersion = "1.0.0",
          pluginPath = H.abs(H.STANDARD .. "/Plain.zpplugin"),
          pluginStatus = "The plug-in is enabled and running.",
          pluginEnabled = true,
          pluginIsValid = true,
          pluginIsInstalled = false,
          pluginServerRunning = false,
          pluginErrorCountMessage = "No diagnostic messages",
          pluginHasErrors = false,
        }, refreshedValues(H.props(d)))
        assert.is_falsy(d:value("Remove", "enabled"))

        record.pairingPort, record.pairingPassPhrase, record.serverRunning = 50123, "042817", true
        assert.same({ 50123, "042817", true }, {
          H.props(d).pluginPairingPort, H.props(d).pluginPairingPassPhrase, H.props(d).pluginServerRunning })
      end)
    end)

    it("counts 0, 1 and 5 diagnostic messages and shows the last one", function()
      local cases = {
        { errors = nil, text = "No diagnostic messages" },
        { errors = diagnostics(0), text = "No diagnostic messages" },
        { errors = diagnostics(1), text = "One diagnostic message", user = "user 1", internal = "internal 1" },
        { errors = diagnostics(5), text = "5 diagnostic messages", user = "user 5", internal = "internal 5" },
      }
      H.show(function(d)
        H.click(d, "Plain")
        local record, props = H.plugin("com.zephyn.tests.plain"), H.props(d)
        for i, case in ipairs(cases) do
          record.errors = case.errors
          assert.same({ i, case.text, case.user, case.internal, case.user ~= nil },
            { i, props.pluginErrorCountMessage, props.pluginLastErrorUserMessage,
              props.pluginLastErrorInternalMessage, props.pluginHasErrors })
        end
        assert.equal("5 diagnostic messages", d:value({ kind = "static_text", title = "5 diagnostic messages" }, "title"))
      end)
    end)

    it("gives false, never nil, for a record whose enabled is nil", function()
      H.show(function(d)
        H.click(d, "Plain")
        H.plugin("com.zephyn.tests.plain").enabled = nil
        assert.is_false(H.props(d).pluginEnabled)
      end)
    end)

    it("says a plug-in the user added is installed, and enables Remove for it", function()
      local added = assert(Loader.installPluginAtPath(H.ADDED .. "/Chatty.zpplugin"))
      H.show(function(d)
        H.click(d, "Chatty")
        local props = H.props(d)
        assert.is_true(props.pluginIsInstalled)
        assert.is_true(d:value("Remove", "enabled"))
        assert.equal("5 diagnostic messages", props.pluginErrorCountMessage)
        assert.equal(added.errors[5].internalMessage, props.pluginLastErrorInternalMessage)
        H.click(d, "Alpha")
        assert.is_false(props.pluginIsInstalled)
        assert.is_falsy(d:value("Remove", "enabled"))
      end)
    end)

  end)
end)
