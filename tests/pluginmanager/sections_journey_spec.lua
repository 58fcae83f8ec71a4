-- The status and author tools sections inside the Plug-in Manager itself,
-- where the dialog's property refresh, its section rebuilds and the end of
-- its property table take part. curl runs one request at a time, each
-- limited to 5 s and killed after 20 s.
local D = dofile(zephyn.specDir .. "/dialog_helpers.lua")
local H = dofile(zephyn.specDir .. "/sections_helpers.lua")
local Loader = import "VoSdkPluginLoader"

local LOOPBACK = { Plugins = { httpLoopbackOnly = true } }

-- The status section the well shows now.
local function status(d)
  for _, section in ipairs(D.sections(d)) do
    if section.settings.id == "VoPluginManager_pluginStatusSection" then return zephyn.view.driver(section) end
  end
  error("no status section")
end

local function countdown(s) return s:value(H.boundTo(s, "static_text", "title", "pairingTimeRemaining"), "title") end
local function passPhrase(s) return s:value(H.boundTo(s, "edit_field", "value", "pluginPairingPassPhrase"), "value") end

local function pair(port, phrase)
  local out = assert(zephyn.runWhileServingHttp(
    ("curl -s --noproxy '*' --max-time 5 -X POST -H 'X-Zephyn-Passphrase: %s' 'http://127.0.0.1:%d/zephyn/pair'")
      :format(phrase, port), 20))
  return out:match('^{"token":"(%x+)"}')
end

describe("the sections in the Plug-in Manager", { plugins = { H.EXAMPLES }, config = LOOPBACK }, function()
  it("pair a client from the dialog: the running view follows the loader's record through the refresh", function()
    local echo = H.plugin(H.ECHO)
    D.show(function(d)
      D.click(d, "HTTP Echo")
      local s = status(d)
      s:press("Start Server")
      zephyn.advance(4)
      assert.same({ "pairing", 26 }, { H.serverView(s), countdown(s) })
      assert.truthy(pair(echo.pairingPort, passPhrase(s)))
      assert.same({ "running", true }, { H.serverView(s), D.props(d).pluginServerRunning })
      zephyn.advance(1)
      assert.same({ nil, nil }, { echo._pairingTimer, D.props(d).pluginPairingPort })
      status(d):press("Stop Server")
      assert.same({ "stopped", false }, { H.serverView(status(d)), echo.serverRunning })
    end)
  end)

  it("show each plug-in's own countdown after switching between two pairing plug-ins", function()
    H.install("Relay.zpplugin")
    D.show(function(d)
      D.click(d, "HTTP Echo")
      status(d):press("Start Server")
      zephyn.advance(5.5)
      D.click(d, "Relay")
      status(d):press("Start Server")
      zephyn.advance(3)
      assert.equal(27, countdown(status(d)))
      D.click(d, "HTTP Echo")
      local s = status(d)
      assert.same({ "pairing", 22, H.plugin(H.ECHO).pairingPassPhrase }, { H.serverView(s), countdown(s), passPhrase(s) })
      zephyn.advance(0.5)
      assert.equal(21, countdown(s))
    end)
  end)

  it("end a pairing after the dialog has closed, with the table no longer written", function()
    local echo = H.plugin(H.ECHO)
    local removals = 0
    local remove = Loader.removeHttpHandlerForPlugin
    Loader.removeHttpHandlerForPlugin = function(record)
      removals = removals + 1
      return remove(record)
    end
    local props
    D.show(function(d)
      D.click(d, "HTTP Echo")
      status(d):press("Start Server")
      props = D.props(d)
      zephyn.advance(10)
    end)
    zephyn.advance(19)
    assert.same({ 1, 0, 20 }, { echo._pairingTimeRemaining, removals, props.pairingTimeRemaining })
    zephyn.advance(1)
    assert.same({ 1, nil, nil }, { removals, echo._pairingTimer, echo.pairingPort })
    for _, r in ipairs(zephyn.logged()) do assert.is_not.equal("error", r.level, r.message) end
  end)

  it("swap Enable and Disable and the synopsis through the refresh", function()
    D.show(function(d)
      D.click(d, "Hello")
      status(d):press("Disable")
      local s = status(d)
      assert.same({ true, false, "Plug-in is disabled" },
        { s:value("Enable", "enabled"), s:value("Disable", "enabled"), s:value(s.root, "synopsis") })
      s:press("Enable")
      assert.same({ false, true, "Plug-in is enabled" },
        { s:value("Enable", "enabled"), s:value("Disable", "enabled"), s:value(s.root, "synopsis") })
    end)
  end)

  it("keep the dialog open after an action fails, and show the error", { config = { Workspace = { backend = "recording", result = { error = "no file browser" } } } }, function()
    D.show(function(d)
      D.click(d, "Hello")
      status(d):press(import("VoWorkspace").showInOSShellAppTitleNoAccel)
      assert.is_true(d:isOpen())
      assert.same({ { "no file browser" } }, H.dialogs("error"))
      status(d):press("Disable")
      assert.is_false(H.plugin(H.HELLO).enabled)
    end)
  end)
end)
