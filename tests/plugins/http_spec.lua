-- End to end over loopback with curl (never through a proxy): every
-- request has a 5 s limit and each curl run is killed after 20 s.
local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"

local ECHO = "com.zephyn.examples.httpecho"
local PHRASE = "394817"

local request = H.curl

local function pair(port, phrase)
  return request(port, "/zephyn/pair", { method = "POST", headers = { "X-Zephyn-Passphrase: " .. phrase } })
end

local function answer(r) return { r.code, r.body } end

local function assertPhraseNeverLogged(phrase)
  for _, r in ipairs(zephyn.logged()) do
    assert.is_nil(tostring(r.message):find(phrase, 1, true), r.message)
  end
end

-- The values `serverRunning` is given, in order, as seen by an observer of "ALL".
local function watchServerRunning(rec)
  local seen = {}
  import("VoObservations").addPersistentObserver(rec, "ALL", seen, function(s, _, key, value)
    if key == "serverRunning" then s[#s + 1] = value end
  end)
  return seen
end

describe("plug-in HTTP handlers", { plugins = { H.EXAMPLES }, config = { Plugins = { httpLoopbackOnly = true } } }, function()
  it("pair a client by pass phrase and pass its requests to the plug-in's handler", function()
    local rec = H.byId(ECHO)
    local running = watchServerRunning(rec)
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    assert.are.equal("number", type(port))
    assert.is_false(rec.serverRunning)

    assert.are.same({ 401, "pair first\n" }, answer(request(port, "/echo")))
    assert.are.same({ 403, "wrong pass phrase\n" }, answer(pair(port, "000000")))
    assert.are.same({ 405, "pair with POST\n" }, answer(request(port, "/zephyn/pair")))
    assert.is_false(rec.serverRunning)

    local paired = pair(port, PHRASE)
    assert.are.equal(200, paired.code)
    local token = paired.body:match('^{"token":"(%x+)"}\n$')
    assert.are.equal(64, #token)
    assert.is_true(rec.serverRunning)
    assert.are.same({ 409, "a client has already paired\n" }, answer(pair(port, PHRASE)))

    local auth = { "Authorization: Bearer " .. token }
    local echoed = request(port, "/echo?x=1", { method = "PUT", headers = auth, body = "ping" })
    assert.are.same({ 200, "PUT /echo ping\n" }, answer(echoed))
    assert.truthy(echoed.head:find("\r\nX-Plugin: " .. ECHO, 1, true))
    assert.are.same({ 200, "2\n" }, answer(request(port, "/count", { headers = auth })))
    assert.are.same({ 401, "pair first\n" }, answer(request(port, "/count", { headers = { "Authorization: Bearer " .. token:rep(2) } })))

    Loader.disablePlugin(rec)
    assert.are.same({ 503, "the plug-in is disabled\n" }, answer(request(port, "/echo", { headers = auth })))
    Loader.enablePlugin(rec)

    Loader.removeHttpHandlerForPlugin(rec)
    assert.is_false(rec.serverRunning)
    local refused = request(port, "/echo", { headers = auth })
    assert.are.same({ 7, nil }, { refused.exit, refused.code })
    Loader.removeHttpHandlerForPlugin(rec)
    assert.are.same({ true, false }, running)
    assertPhraseNeverLogged(PHRASE)
  end)

  it("lock pairing after 5 wrong pass phrases until the server is started again", function()
    local rec = H.byId(ECHO)
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    for i = 1, 5 do
      assert.are.same({ i, 403 }, { i, pair(port, string.format("%06d", i)).code })
    end
    local locked = "pairing is locked after 5 wrong pass phrases; start the server again\n"
    assert.are.same({ 429, locked }, answer(pair(port, PHRASE)))
    assert.is_false(rec.serverRunning)

    local again = Loader.startHttpHandlerForPlugin(rec, "112233")
    assert.are.equal(200, pair(again, "112233").code)
    assert.is_true(rec.serverRunning)
    Loader.removeHttpHandlerForPlugin(rec)
    assertPhraseNeverLogged(PHRASE)
    assertPhraseNeverLogged("112233")
  end)

  it("answer 500 and record the error when the handler raises", function()
    local rec = Loader.installPluginAtPath(H.FIXTURES .. "/HttpFails.zpplugin")
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    local token = pair(port, PHRASE).body:match('"token":"(%x+)"')
    assert.are.same({ 500, "the plug-in's handler failed\n" },
      answer(request(port, "/x", { headers = { "Authorization: Bearer " .. token } })))
    assert.are.same({ "The plug-in's HTTP handler failed.",
      "HttpFails.zpplugin/HttpHandler.lua:2: handler failed on purpose (handling GET /x)" },
      { rec.errors[1].userMessage, rec.errors[1].internalMessage })
    Loader.removeHttpHandlerForPlugin(rec)
  end)

  it("answer a request in flight when its own handler removes the server", function()
    local rec = Loader.installPluginAtPath(H.FIXTURES .. "/HttpStops.zpplugin")
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    local token = pair(port, PHRASE).body:match('"token":"(%x+)"')
    assert.are.same({ 503, "the server has stopped\n" },
      answer(request(port, "/stop", { headers = { "Authorization: Bearer " .. token } })))
    assert.is_false(rec.serverRunning)
    assert.are.equal(7, request(port, "/stop").exit)
  end)

  it("close a paired client's open connection when the server is removed", function()
    local rec = Loader.installPluginAtPath(H.FIXTURES .. "/HttpStops.zpplugin")
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    local token = pair(port, PHRASE).body:match('"token":"(%x+)"')
    -- A kept-alive connection is answered on /hold; another request then
    -- removes the server, which must close the kept connection too.
    local script = table.concat({
      "exec 3<>/dev/tcp/127.0.0.1/%d || exit 9",
      [[printf 'GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n' >&3]],
      "IFS= read -r -t 5 status <&3 && echo \"$status\"",
      "while IFS= read -r -t 5 line <&3; do [ \"$line\" = $'\\r' ] && break; done",
      "curl -s --noproxy '*' --max-time 5 -o /dev/null -w '%%{http_code}\\n' -H 'Authorization: Bearer %s' http://127.0.0.1:%d/stop",
      "timeout 5 cat <&3 >/dev/null; echo \"#held $?\"",
    }, "\n"):format(port, token, token, port)
    local out = zephyn.runWhileServingHttp("bash -c " .. H.quote(script), 20)
    assert.are.equal("HTTP/1.1 200 OK\r\n503\n#held 0\n", out)
    assert.is_false(rec.serverRunning)
  end)

  it("refuse a request whose body length is ambiguous with 400 and close its connection", function()
    local rec = H.byId(ECHO)
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    local token = pair(port, PHRASE).body:match('"token":"(%x+)"')
    local head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " .. token .. "\r\n"
    local cases = {
      { "two Content-Length headers", "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
        "a request may carry one Content-Length header\n" },
      { "two different Content-Length headers", "Content-Length: 5\r\nContent-Length: 0\r\n\r\nhello",
        "a request may carry one Content-Length header\n" },
      { "Content-Length with Transfer-Encoding", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "a request may not carry both Content-Length and Transfer-Encoding\n" },
    }
    for _, c in ipairs(cases) do
      local script = ("exec 3<>/dev/tcp/127.0.0.1/%d || exit 9\nprintf '%%s' %s >&3\ntimeout 5 cat <&3; echo \"#cat $?\""):format(
        port, H.quote(head .. c[2]))
      local out = zephyn.runWhileServingHttp("bash -c " .. H.quote(script), 20)
      local code = tonumber(out:match("^HTTP/1%.1 (%d+)"))
      local body = out:match("\r\n\r\n(.*)#cat %d+\n$")
      assert.are.same({ c[1], 400, c[3], "0" }, { c[1], code, body, out:match("#cat (%d+)\n$") })
    end
    assert.are.same({}, rec.errors)
    Loader.removeHttpHandlerForPlugin(rec)
  end)

  it("answer 500 and record the error when the handler's answer cannot be framed or sent", function()
    local rec = Loader.installPluginAtPath(H.FIXTURES .. "/HttpUnframed.zpplugin")
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    local auth = { headers = { "Authorization: Bearer " .. pair(port, PHRASE).body:match('"token":"(%x+)"') } }
    local cases = {
      { "/crlf", "the handler's header 'X-Note' cannot be sent: its value holds a line break (handling GET /crlf)" },
      { "/lf-name", "the handler's header name cannot be sent: it must be an HTTP token (handling GET /lf-name)" },
      { "/switching", "the handler's status 101 cannot be sent: it must be a whole number from 200 to 599 (handling GET /switching)" },
      { "/chunked", "the handler's header 'Transfer-Encoding' cannot be sent: the server frames the body itself (handling GET /chunked)" },
      { "/length", "the handler's header 'content-length' cannot be sent: the server frames the body itself (handling GET /length)" },
    }
    for i, c in ipairs(cases) do
      local r = request(port, c[1], auth)
      assert.are.same({ c[1], 500, "the plug-in's handler failed\n", i, "The plug-in's HTTP handler failed.", c[2] },
        { c[1], r.code, r.body, #rec.errors, rec.errors[i] and rec.errors[i].userMessage, rec.errors[i] and rec.errors[i].internalMessage })
    end
    local fine = request(port, "/fine", auth)
    assert.are.same({ 200, "fine\n" }, answer(fine))
    assert.truthy(fine.head:find("\r\nX-Note: plain\r\n", 1, true))
    Loader.removeHttpHandlerForPlugin(rec)
  end)

  it("give no port for a plug-in without a handler or not enabled", function()
    local hello = H.byId("com.zephyn.examples.hello")
    assert.is_nil(Loader.startHttpHandlerForPlugin(hello, PHRASE))
    Loader.removeHttpHandlerForPlugin(hello)
    local echo = H.byId(ECHO)
    Loader.disablePlugin(echo)
    assert.is_nil(Loader.startHttpHandlerForPlugin(echo, PHRASE))
    for _, phrase in ipairs { "", "12345", "1234567", "12345a", " 123456", 123456 } do
      assert.are.equal("VoSdkPluginLoader.startHttpHandlerForPlugin: the pass phrase must be six digits",
        H.errorOf(Loader.startHttpHandlerForPlugin, echo, phrase))
    end
    for _, line in ipairs(H.loaderLog()) do assert.is_nil(line:find(PHRASE, 1, true)) end
  end)
end)

describe("the addresses a plug-in's HTTP handler listens on", { plugins = { H.EXAMPLES } }, function()
  it("start from the dotted IPv4 address that getIPAddress reports", function()
    assert.truthy(import("VoSystemInfo").getIPAddress():match("^%d+%.%d+%.%d+%.%d+$"))
  end)

  -- The machine's address stands in as 127.0.0.2, which the loopback
  -- interface also answers; 127.0.0.3 is an address the server must not use.
  local cases = {
    { "are the reported address and loopback", nil,
      { ["127.0.0.1"] = 401, ["127.0.0.2"] = 401, ["127.0.0.3"] = "refused" } },
    { "are loopback alone when httpLoopbackOnly is set", true,
      { ["127.0.0.1"] = 401, ["127.0.0.2"] = "refused", ["127.0.0.3"] = "refused" } },
  }
  for _, c in ipairs(cases) do
    it(c[1], { config = { Plugins = { httpLoopbackOnly = c[2] } } }, function()
      local SystemInfo = import "VoSystemInfo"
      SystemInfo.getIPAddress = function() return "127.0.0.2" end
      local port = Loader.startHttpHandlerForPlugin(H.byId(ECHO), PHRASE)
      local seen = {}
      for address in pairs(c[3]) do
        local r = request(port, "/echo", { address = address })
        seen[address] = r.exit == 7 and "refused" or r.code
      end
      assert.are.same(c[3], seen)
      Loader.removeHttpHandlerForPlugin(H.byId(ECHO))
    end)
  end
end)
