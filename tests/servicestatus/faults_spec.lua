-- Whatever the server does, a check ends in nil with a log line that says
-- why, leaves the stored answer and the plug-in as they were, and raises
-- nothing; and the calls the user waits for never touch the network.
local H = dofile(zephyn.specDir .. "/helpers.lua")

local KILL = { status = "kill", message_title = "Off", message_body = "Switched off.", timestamp = 1, locale = "en_us" }
local NOT_AN_OBJECT = "error: failed to decode json string\nerror msg:the answer is not a JSON object"

-- A stored kill and a disabled plug-in: a failed check with allowEnable
-- must leave both.
local function expectFault(case, url)
  local flickr = H.plugin(H.FLICKR)
  import("VoSdkPluginLoader").disablePlugin(flickr)
  local stored = H.store(H.FLICKR, KILL)
  local result = H.check { plugin = flickr, favorRemoteQuery = true, allowEnable = true, allowDisable = true }
  assert.is_nil(result)
  assert.same(stored, H.prefs(H.FLICKR).KillSwitchResponse)
  assert.is_false(flickr.enabled)
  local lines = H.logged("VoServiceStatus")
  assert.equal("debug: url:  " .. url, table.remove(lines, 1))
  assert.same(case.lines, lines)
  local http = H.logged("ZpHttp")
  if case.http then
    assert.equal(1, #http)
    assert.truthy(http[1]:find(case.http, 1, true), http[1])
  else
    assert.same({}, http)
  end
end

local function body(text) return { status = 200, body = text } end

local function decoderError(text)
  local ok, message = pcall(zephyn.require("JSON20100507").decode, text)
  assert(not ok)
  return "error: failed to decode json string\nerror msg:" .. message
end

local DEEP = '{"status":"kill","locale":"en_us","a":' .. ("["):rep(150) .. ("]"):rep(150) .. "}"
local INVALID = '{"status": "kill", "locale": '

describe("a check against a failing server", H.options(), function()
  local url = "http://status.test" .. H.FLICKR_PATH
  local cases = {
    { "status 404", answer = { status = 404, body = "not here" }, lines = { "error: server returned status:  404" } },
    { "status 500", answer = { status = 500, body = "{}" }, lines = { "error: server returned status:  500" } },
    { "status 503", answer = { status = 503, body = "" }, lines = { "error: server returned status:  503" } },
    { "connection refused", stopped = true, lines = { "debug: reponse: " }, http = "Couldn't connect to server" },
    { "a server that never answers (Http.timeout 1 s)", answer = { hang = true }, options = { config = { Http = { timeout = 1 } } },
      lines = { "debug: reponse: " }, http = "Operation timed out after" },
    { "a connection closed mid-body", answer = { status = 200, body = '{"status":"ok","locale":"en_us"}', closeAfter = 10 },
      lines = { "debug: reponse: " }, http = "transfer closed with 22 bytes remaining" },
    { "an empty body", answer = body(""), lines = { "debug: reponse:  ", NOT_AN_OBJECT } },
    { "a body of blanks", answer = body(" \r\n\t "), lines = { "debug: reponse:   \r\n\t ", NOT_AN_OBJECT } },
    { "a JSON string", answer = body('"kill"'), lines = { 'debug: reponse:  "kill"', NOT_AN_OBJECT } },
    { "a JSON number", answer = body("42"), lines = { "debug: reponse:  42", NOT_AN_OBJECT } },
    { "a JSON array", answer = body('[{"status":"ok"}]'), lines = { 'debug: reponse:  [{"status":"ok"}]', NOT_AN_OBJECT } },
    { "JSON null", answer = body("null"), lines = { "debug: reponse:  null", NOT_AN_OBJECT } },
    { "invalid JSON", answer = body(INVALID), lines = { "debug: reponse:  " .. INVALID, decoderError(INVALID) } },
    { "a 20 MB body", answer = body('{"status":"ok","pad":"' .. ("x"):rep(20 * 1024 * 1024) .. '"}'),
      lines = { "debug: reponse: " }, http = "the answer's body is larger than 4194304 bytes (Http.maxBodySize); it was cut off and dropped" },
    { "a redirect loop", answer = { status = 302, headers = { Location = H.FLICKR_PATH } },
      lines = { "debug: reponse: " }, http = "Maximum (5) redirects followed" },
    { "an object nested too deep to keep", answer = body(DEEP),
      lines = { "debug: reponse:  " .. DEEP, "error: failed to store the response\nerror msg:" ..
        'ZpPrefs.prefsForPlugin("com.tavix.zephyn.flickr").KillSwitchResponse: cannot keep tables nested deeper'
        .. " than 100 levels at value.a" .. ("[1]"):rep(99) } },
  }
  for _, case in ipairs(cases) do
    it(case[1], case.options or {}, function()
      local server = H.server { [H.FLICKR_PATH] = case.answer }
      if case.stopped then server:stop() end
      expectFault(case, url)
    end)
  end

  it("a TLS failure: https on a plain HTTP port", { config = { KillSwitch = { ServerAddress = "https://status.test/api/service_status/" } } }, function()
    H.server { [H.FLICKR_PATH] = H.json(KILL) }
    expectFault({ lines = { "debug: reponse: " }, http = "SSL" }, "https://status.test" .. H.FLICKR_PATH)
  end)
end)

describe("a check waiting on a slow server", H.options(), function()
  it("lets other tasks and timers run meanwhile", function()
    local server = H.server { [H.FLICKR_PATH] = { status = 200, body = '{"status":"ok","locale":"en_us"}', delay = 1 } }
    local Context, EventLoop = import "ZpFunctionContext", import "VoEventLoop"
    local result, turns, fired = nil, 0, false
    Context.postAsyncTaskWithContext("check", function()
      result = import("VoServiceStatus").check { pluginId = H.FLICKR }
    end)
    Context.postAsyncTaskWithContext("other", function()
      while result == nil do
        turns = turns + 1
        EventLoop.sleep(1)
      end
    end)
    EventLoop.afterDelay(30, function() fired = true end)
    zephyn.advance(60)
    assert.is_nil(result)
    assert.is_true(fired)
    assert.truthy(turns >= 60)
    assert.truthy(zephyn.waitForTasks(20))
    assert.equal("ok", result.status)
    zephyn.advance(1)
    assert.equal(1, server:requestCount())
  end)
end)

describe("the calls the user waits for", H.options(), function()
  it("never touch the network, whatever is stored", function()
    local server = H.server { [H.FLICKR_PATH] = { hang = true } }
    local Status = import "VoServiceStatus"
    local Loader = import "VoSdkPluginLoader"
    local function userCalls()
      -- The status section's call before enabling, and the host's.
      Status.check { pluginId = H.FLICKR, favorPrefsStatus = true }
      Status.check { pluginId = H.MAIL, favorPrefsStatus = true }
      Status.showKillSwitchMsgIfAny()
      Status.showKillSwitchForPlugin("mail")
      for _ in Status.disabledPlugins() do end
    end
    userCalls()
    H.store(H.FLICKR, KILL, 10 * 86400)
    H.store(H.MAIL, { status = "ok", locale = "de_de", plugin_version = "0.1" })
    userCalls()
    Loader.disablePlugin(H.plugin(H.FLICKR))
    assert.equal("kill", Status.check { pluginId = H.FLICKR, favorPrefsStatus = true }.status)
    assert.equal(0, server:requestCount())
  end)
end)
