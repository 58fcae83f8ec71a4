-- The Server group of the status section: starting a plug-in's HTTP
-- server, the pass phrase, the one-second countdown on virtual time,
-- pairing a real client over loopback, Cancel Pairing and Stop Server.
-- curl runs at most a few requests, each limited to 5 s, and is killed
-- after 20 s.
local H = dofile(zephyn.specDir .. "/sections_helpers.lua")
local Loader = import "VoSdkPluginLoader"

-- Keeps the plug-in identifiers that the loader's `name` is called with,
-- and still calls it.
local function callsOf(name)
  local ids, real = {}, Loader[name]
  Loader[name] = function(record, ...)
    ids[#ids + 1] = record.id
    return real(record, ...)
  end
  return ids
end

local function fields(h)
  return {
    passPhrase = H.boundTo(h, "edit_field", "value", "pluginPairingPassPhrase"),
    address = H.boundTo(h, "edit_field", "value", "pluginIpAddress"),
    countdown = H.boundTo(h, "static_text", "title", "pairingTimeRemaining"),
  }
end

local function shown(h)
  local f = fields(h)
  return {
    passPhrase = h:value(f.passPhrase, "value"),
    address = h:value(f.address, "value"),
    countdown = h:value(f.countdown, "title"),
  }
end

-- One curl request to 127.0.0.1 while the host answers on this thread.
local function request(port, path, headers, body)
  local parts = { "curl -s --noproxy '*' --max-time 5 -D -" }
  if body then parts[#parts + 1] = "--data-binary '" .. body .. "'" end
  for _, header in ipairs(headers) do parts[#parts + 1] = "-H '" .. header .. "'" end
  parts[#parts + 1] = ("'http://127.0.0.1:%d%s'"):format(port, path)
  local out = assert(zephyn.runWhileServingHttp(table.concat(parts, " "), 20))
  local head, rest = out:match("^(.-)\r\n\r\n(.*)$")
  return head and tonumber(head:match("^HTTP/%S+ (%d+)")), rest
end

local function assertNeverLogged(phrases)
  for _, r in ipairs(zephyn.logged()) do
    for _, phrase in ipairs(phrases) do
      assert.is_nil(tostring(r.message):find(phrase, 1, true), r.message)
    end
  end
end

describe("the Server group", { plugins = { H.EXAMPLES }, config = { Plugins = { httpLoopbackOnly = true } } }, function()
  it("starts with a new six-digit pass phrase each time, the same one for the loader, the record and the field", function()
    local starts = {}
    local realStart = Loader.startHttpHandlerForPlugin
    Loader.startHttpHandlerForPlugin = function(record, phrase)
      starts[#starts + 1] = phrase
      return realStart(record, phrase)
    end
    local echo = H.plugin(H.ECHO)
    local h = H.statusSection(H.properties(echo))
    assert.equal("stopped", H.serverView(h))
    local phrases, distinct = {}, {}
    for i = 1, 4 do
      h:press("Start Server")
      local phrase = shown(h).passPhrase
      assert.matches("^%d%d%d%d%d%d$", phrase)
      assert.same({ phrase, phrase }, { starts[i], echo.pairingPassPhrase })
      assert.equal("pairing", H.serverView(h))
      phrases[#phrases + 1] = phrase
      distinct[phrase] = true
      h:press("Cancel Pairing")
    end
    local count = 0
    for _ in pairs(distinct) do count = count + 1 end
    assert.equal(4, count)
    assertNeverLogged(phrases)
  end)

  it("draws the digits 0 and 9 about half as often as each of the others", function()
    Loader.startHttpHandlerForPlugin = function() return 4242 end
    Loader.removeHttpHandlerForPlugin = function() end
    local h = H.statusSection(H.properties(H.plugin(H.ECHO)))
    local passPhrase = fields(h).passPhrase
    local counts = {}
    for d = 0, 9 do counts[d] = 0 end
    local starts = 3000
    for _ = 1, starts do
      h:press("Start Server")
      for digit in h:value(passPhrase, "value"):gmatch("%d") do
        counts[tonumber(digit)] = counts[tonumber(digit)] + 1
      end
      h:press("Cancel Pairing")
    end
    -- 18000 digits: 1000 expected for 0 and 9, 2000 for each other digit;
    -- the bounds lie more than five standard deviations away.
    for d = 0, 9 do
      local expected = (d == 0 or d == 9) and 1000 or 2000
      assert.is_true(math.abs(counts[d] - expected) < 0.15 * expected,
        ("digit %d came %d times, about %d expected"):format(d, counts[d], expected))
    end
  end)

  it("counts down from 30 to 1 and at the 30th pulse removes the handler and shows the stopped view", function()
    local removals = callsOf("removeHttpHandlerForPlugin")
    local echo = H.plugin(H.ECHO)
    local h = H.statusSection(H.properties(echo))
    h:press("Start Server")
    local seen = { shown(h).countdown }
    for _ = 1, 29 do
      zephyn.advance(1)
      seen[#seen + 1] = shown(h).countdown
    end
    local expected = {}
    for n = 30, 1, -1 do expected[#expected + 1] = n end
    assert.same(expected, seen)
    assert.same({ "pairing", {} }, { H.serverView(h), removals })

    zephyn.advance(1)
    assert.same({ "stopped", { H.ECHO } }, { H.serverView(h), removals })
    assert.same({ nil, nil, nil }, { echo.pairingPort, echo._pairingTimer, echo._pairingTimeRemaining })
    zephyn.advance(10)
    assert.same({ H.ECHO }, removals)
  end)

  it("pairs a real client over loopback mid-countdown, then passes the client's requests to the plug-in", function()
    local echo = H.plugin(H.ECHO)
    local properties = H.properties(echo)
    local h = H.statusSection(properties)
    h:press("Start Server")
    zephyn.advance(12)
    local now = shown(h)
    local port = echo.pairingPort
    assert.equal(("%s:%d"):format(import("VoSystemInfo").getIPAddress(), port), now.address)
    assert.equal(18, now.countdown)

    local status, body = request(port, "/zephyn/pair", { "X-Zephyn-Passphrase: " .. now.passPhrase }, "")
    assert.equal(200, status)
    local token = body:match('^{"token":"(%x+)"}')
    assert.is_true(echo.serverRunning)
    assert.equal("running", H.serverView(h))

    zephyn.advance(1)
    assert.same({ nil, nil, nil }, { echo._pairingTimer, properties.pluginPairingPort, properties.pairingTimeRemaining })
    zephyn.advance(60)
    assert.is_true(echo.serverRunning)
    assert.equal("running", H.serverView(h))
    assert.same({ 200, "POST /echo ping\n" },
      { request(port, "/echo", { "Authorization: Bearer " .. token }, "ping") })

    h:press("Stop Server")
    assert.same({ "stopped", false, nil }, { H.serverView(h), echo.serverRunning, echo.pairingPort })
    assert.is_nil((request(port, "/echo", { "Authorization: Bearer " .. token })))
    assertNeverLogged { now.passPhrase }
  end)

  it("stops the countdown when the server is stopped before the pulse after the pairing", function()
    local removals = callsOf("removeHttpHandlerForPlugin")
    local echo = H.plugin(H.ECHO)
    local properties = H.properties(echo)
    local h = H.statusSection(properties)
    h:press("Start Server")
    zephyn.advance(2.5)
    assert.equal(200, (request(echo.pairingPort, "/zephyn/pair", { "X-Zephyn-Passphrase: " .. echo.pairingPassPhrase }, "")))
    h:press("Stop Server")
    assert.same({ "stopped", nil, { H.ECHO } }, { H.serverView(h), echo._pairingTimer, removals })
    zephyn.advance(40)
    assert.same({ { H.ECHO }, nil }, { removals, properties.pairingTimeRemaining })
  end)

  it("closes the pairing view at Cancel Pairing and removes the handler once more at the next pulse", function()
    local removals = callsOf("removeHttpHandlerForPlugin")
    local echo = H.plugin(H.ECHO)
    local properties = H.properties(echo)
    local h = H.statusSection(properties)
    h:press("Start Server")
    zephyn.advance(3.5)
    h:press("Cancel Pairing")
    assert.same({ "stopped", { H.ECHO } }, { H.serverView(h), removals })
    assert.same({ nil, nil }, { properties.pluginPairingPort, properties.pairingTimeRemaining })
    assert.is_not_nil(echo._pairingTimer)

    zephyn.advance(0.5)
    assert.same({ H.ECHO, H.ECHO }, removals)
    assert.same({ nil, nil }, { echo._pairingTimer, properties.pairingTimeRemaining })
    zephyn.advance(5)
    assert.equal(2, #removals)
  end)

  it("starts anew after Cancel Pairing with one timer only", function()
    local removals = callsOf("removeHttpHandlerForPlugin")
    local echo = H.plugin(H.ECHO)
    local h = H.statusSection(H.properties(echo))
    h:press("Start Server")
    h:press("Cancel Pairing")
    h:press("Start Server")
    zephyn.advance(29)
    assert.same({ 1, 1 }, { shown(h).countdown, #removals })
    zephyn.advance(1)
    assert.same({ "stopped", 2 }, { H.serverView(h), #removals })
  end)

  it("runs two pairings at once, each plug-in with its own pass phrase, port and countdown", function()
    local removals = callsOf("removeHttpHandlerForPlugin")
    local echo, relay = H.plugin(H.ECHO), H.install("Relay.zpplugin")
    local properties = H.properties(echo)
    H.statusSection(properties):press("Start Server")
    zephyn.advance(10.5)

    H.select(properties, relay)
    local h = H.statusSection(properties)
    assert.same({ "stopped", nil }, { H.serverView(h), properties.pairingTimeRemaining })
    h:press("Start Server")
    assert.are_not.equal(echo.pairingPort, relay.pairingPort)
    -- Echo's pulses come at whole seconds, Relay's half a second later; the
    -- field shows Relay's count all along.
    for i = 1, 19 do
      zephyn.advance(0.5)
      assert.same({ i, 20 - i, 31 - i }, { i, echo._pairingTimeRemaining, shown(h).countdown })
      zephyn.advance(0.5)
      assert.same({ i, 30 - i }, { i, shown(h).countdown })
    end

    zephyn.advance(0.5)
    assert.same({ H.ECHO }, removals)
    assert.same({ "pairing", relay.pairingPort, relay.pairingPassPhrase, 11 },
      { H.serverView(h), properties.pluginPairingPort, shown(h).passPhrase, shown(h).countdown })
    assert.same({ nil, nil }, { echo.pairingPort, echo._pairingTimer })
    zephyn.advance(10.5)
    assert.same({ H.ECHO, "com.zephyn.tests.relay" }, removals)
    assert.equal("stopped", H.serverView(h))
  end)

  it("keeps a pairing open while another plug-in is selected, and shows it again on coming back", function()
    local echo, hello = H.plugin(H.ECHO), H.plugin(H.HELLO)
    local properties = H.properties(echo)
    H.statusSection(properties):press("Start Server")
    local phrase, port = echo.pairingPassPhrase, echo.pairingPort
    zephyn.advance(5)

    H.select(properties, hello)
    assert.is_false(H.statusSection(properties):exists("Server"))
    zephyn.advance(5)
    assert.same({ 20, nil }, { echo._pairingTimeRemaining, properties.pluginPairingPort })

    H.select(properties, echo)
    local h = H.statusSection(properties)
    assert.equal("pairing", H.serverView(h))
    local now = shown(h)
    assert.same({ phrase, 20 }, { now.passPhrase, now.countdown })
    assert.truthy(now.address:find(":" .. port .. "$"))
    zephyn.advance(1)
    assert.equal(19, shown(h).countdown)
  end)

  it("ends a pairing at 0 also when the plug-in was disabled meanwhile", function()
    local removals = callsOf("removeHttpHandlerForPlugin")
    local echo = H.plugin(H.ECHO)
    local h = H.statusSection(H.properties(echo))
    h:press("Start Server")
    zephyn.advance(5)
    Loader.disablePlugin(echo)
    assert.equal(false, h:value("Start Server", "enabled"))
    zephyn.advance(24)
    assert.same({ "pairing", {} }, { H.serverView(h), removals })
    zephyn.advance(1)
    assert.same({ "stopped", { H.ECHO } }, { H.serverView(h), removals })
  end)

  it("runs no countdown and says so when the loader gives no port", function()
    local removals = callsOf("removeHttpHandlerForPlugin")
    Loader.startHttpHandlerForPlugin = function() return nil end
    local echo = H.plugin(H.ECHO)
    local properties = H.properties(echo)
    local h = H.statusSection(properties)
    zephyn.view.queueAnswer("message", "ok")
    h:press("Start Server")
    assert.same({ { "The server could not be started.",
      "The plug-in may be disabled, or no network port could be opened. Try again later." } }, H.dialogs("message"))
    assert.same({ "stopped", nil, nil }, { H.serverView(h), echo._pairingTimer, properties.pairingTimeRemaining })
    assert.same({ H.ECHO }, removals)
    zephyn.advance(40)
    assert.same({ H.ECHO }, removals)
  end)

  it("keeps counting down and removes the handler after its dialog has closed", function()
    local removals = callsOf("removeHttpHandlerForPlugin")
    local echo = H.plugin(H.ECHO)
    local properties
    import("ZpFunctionContext").callWithContext("Plug-in Manager dialog", function(context)
      properties = import("ZpBinding").makePropertyTable("com.tavix.vo.internal", context)
      H.select(properties, echo)
      H.statusSection(properties):press("Start Server")
      zephyn.advance(10)
    end)
    zephyn.advance(19)
    assert.same({ 1, {} }, { echo._pairingTimeRemaining, removals })
    zephyn.advance(1)
    assert.same({ { H.ECHO }, nil, nil }, { removals, echo._pairingTimer, echo.pairingPort })
    for _, r in ipairs(zephyn.logged()) do
      assert.is_not.equal("error", r.level, r.message)
    end
  end)
end)
