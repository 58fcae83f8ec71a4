-- ZpHttp.post and VoHttpClient.isValidUrl against zephyn.testServer on
-- loopback (every server here is bounded in requests and run time).
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local HOST = "web.test"

local function server(routes, options)
  local settings = { hostName = HOST, routes = routes, maxRequests = 20, maxSeconds = 20 }
  for k, v in pairs(options or {}) do settings[k] = v end
  return zephyn.testServer(settings)
end

-- Runs ZpHttp.post(...) in a task; returns its results packed.
local function post(...)
  local args, n = { ... }, select("#", ...)
  local results
  import("ZpFunctionContext").postAsyncTaskWithContext("post", function()
    results = { n = 0 }
    local function keep(...) results = { n = select("#", ...), ... } end
    keep(import("ZpHttp").post(unpack(args, 1, n)))
  end)
  assert.truthy(zephyn.waitForTasks(20))
  return results
end

local function httpErrors()
  local list = {}
  for _, r in ipairs(zephyn.logged()) do
    if r.logger == "ZpHttp" then list[#list + 1] = r.level .. ": " .. r.message end
  end
  return list
end

describe("ZpHttp.post", function()
  it("returns the body and the status with the response headers", function()
    local s = server { ["/a"] = { status = 201, body = "made", headers = { ["X-Thing"] = "yes", ["Content-Type"] = "text/plain" } } }
    local r = post("http://web.test/a", "", {}, "GET")
    assert.equal(2, r.n)
    assert.equal("made", r[1])
    assert.equal(201, r[2].status)
    assert.equal("yes", r[2]["x-thing"])
    assert.equal("text/plain", r[2]["content-type"])
    assert.same({}, httpErrors())
    assert.equal(1, s:requestCount())
  end)

  it("sends the method, the body and the headers", function()
    local s = server { ["/p"] = { body = "ok" } }
    post("http://web.test/p?x=1", "payload", { ["X-Token"] = "abc" }, "PUT")
    post("http://web.test/p", "form", nil, nil)
    local requests = s:requests()
    assert.same({ "PUT", "/p", "payload", "abc" }, { requests[1].method, requests[1].path, requests[1].body, requests[1].headers["x-token"] })
    assert.same({ "POST", "form" }, { requests[2].method, requests[2].body })
  end)

  it("answers any HTTP status, not only 200", function()
    server { ["/gone"] = { status = 410, body = "gone" } }
    local r = post("http://web.test/gone", "", {}, "GET")
    assert.same({ "gone", 410 }, { r[1], r[2].status })
  end)

  it("follows redirects up to the cap", function()
    local s = server {
      ["/1"] = { status = 302, headers = { Location = "/2" } },
      ["/2"] = { status = 301, headers = { Location = "http://web.test/3" } },
      ["/3"] = { body = "arrived" },
      ["/loop"] = { status = 307, headers = { Location = "/loop" } },
    }
    assert.equal("arrived", post("http://web.test/1", "", {}, "GET")[1])
    local r = post("http://web.test/loop", "", {}, "GET")
    assert.same({ n = 2 }, r)
    assert.equal(3 + 6, s:requestCount())
    assert.same({ "error: GET http://web.test/loop: Maximum (5) redirects followed" }, httpErrors())
  end)

  it("never follows a redirect to another scheme", function()
    server { ["/f"] = { status = 302, headers = { Location = "file:///etc/passwd" } } }
    assert.same({ n = 2 }, post("http://web.test/f", "", {}, "GET"))
    assert.equal(1, #httpErrors())
  end)

  it("limits the body to Http.maxBodySize", { config = { Http = { maxBodySize = 1000 } } }, function()
    server { ["/fits"] = { body = ("x"):rep(1000) }, ["/big"] = { body = ("x"):rep(1001) } }
    assert.equal(1000, #post("http://web.test/fits", "", {}, "GET")[1])
    assert.same({ n = 2 }, post("http://web.test/big", "", {}, "GET"))
    assert.same({ "error: GET http://web.test/big: the answer's body is larger than 1000 bytes"
      .. " (Http.maxBodySize); it was cut off and dropped" }, httpErrors())
  end)

  it("gives up after Http.timeout seconds", { config = { Http = { timeout = 0.3 } } }, function()
    server { ["/slow"] = { body = "late", delay = 5 } }
    assert.same({ n = 2 }, post("http://web.test/slow", "", {}, "GET"))
    assert.truthy(httpErrors()[1]:find("Operation timed out after", 1, true))
  end)

  it("verifies TLS certificates: a self-signed one is refused", function()
    local dir = S.tempDir(finally)
    assert.equal(0, os.execute(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '%s/key.pem' -out '%s/cert.pem'"
      .. " -days 1 -subj /CN=secure.test >/dev/null 2>&1"):format(dir, dir)))
    local s = zephyn.testServer { hostName = "secure.test", routes = { ["/x"] = { body = "secret" } },
      tls = { cert = zephyn.readFile(dir .. "/cert.pem"), key = zephyn.readFile(dir .. "/key.pem") },
      maxRequests = 5, maxSeconds = 20 }
    assert.equal("https", s:url("/x"):match("^(%a+):"))
    assert.same({ n = 2 }, post("https://secure.test/x", "", {}, "GET"))
    assert.same({ "error: GET https://secure.test/x: SSL certificate problem: self-signed certificate" },
      httpErrors())
    assert.equal(0, s:requestCount())
  end)

  it("logs no user name or password of the URL", function()
    zephyn.testServer({ hostName = HOST, maxRequests = 1, maxSeconds = 20 }):stop()
    post("http://me:secret@web.test/x", "", {}, "GET")
    local line = httpErrors()[1]
    assert.truthy(line:find("http://web.test/x", 1, true), line)
    assert.is_nil(line:find("secret", 1, true))
  end)

  describe("the plug-in status service out of reach", function()
    local STATUS = { KillSwitch = { ServerAddress = "http://status.test/api/" } }
    local WARNING = "^warning: could not reach the plug%-in status service %(GET http://status%.test/api/a%.json: .+%);"
      .. " plug%-ins keep their last known state$"

    -- A server of that name that is gone: every request is refused.
    local function gone(name)
      zephyn.testServer({ hostName = name, maxRequests = 1, maxSeconds = 20 }):stop()
    end

    it("is one warning saying what it means, however many requests fail", { config = STATUS }, function()
      gone("status.test")
      for _ = 1, 3 do assert.same({ n = 2 }, post("http://status.test/api/a.json", "", {}, "GET")) end
      post("http://status.test/api/a.json.sig", "", {}, "GET")
      local lines = httpErrors()
      assert.equal(1, #lines, table.concat(lines, "\n"))
      assert.truthy(lines[1]:find(WARNING), lines[1])
    end)

    it("is told again once a request got through in between", { config = STATUS }, function()
      gone("status.test")
      post("http://status.test/api/a.json", "", {}, "GET")
      local s = zephyn.testServer { hostName = "status.test", routes = { ["/api/a.json"] = { body = "{}" } },
        maxRequests = 1, maxSeconds = 20 }
      assert.equal("{}", post("http://status.test/api/a.json", "", {}, "GET")[1])
      s:stop()
      post("http://status.test/api/a.json", "", {}, "GET")
      local lines = httpErrors()
      assert.equal(2, #lines, table.concat(lines, "\n"))
      assert.truthy(lines[2]:find(WARNING), lines[2])
    end)

    it("leaves a failure elsewhere an error naming the method and address", { config = STATUS }, function()
      gone(HOST)
      post("http://web.test/api/a.json", "", {}, "HEAD")
      local line = httpErrors()[1]
      assert.truthy(line:find("^error: HEAD http://web%.test/api/a%.json: "), line)
    end)
  end)

  it("sends nothing for a URL that is not http or https with a host", function()
    for _, url in ipairs({ "ftp://web.test/", "web.test/a", "http://", "http://a b/" }) do
      assert.same({ n = 2 }, post(url, "", {}, "GET"))
    end
    assert.equal(4, #httpErrors())
    assert.equal("error: ZpHttp.post: not an http or https URL with a host; nothing was sent", httpErrors()[1])
  end)

  it("must be called inside a task, and not inside a plain pcall", function()
    local ZpHttp = import "ZpHttp"
    assert.has_error(function() ZpHttp.post("http://web.test/", "", {}, "GET") end,
      "ZpHttp.post: must be called inside a task")
    local message
    import("ZpFunctionContext").postAsyncTaskWithContext("t", function()
      local _, e = pcall(ZpHttp.post, "http://web.test/", "", {}, "GET")
      message = e
    end)
    zephyn.runTasks()
    assert.equal("ZpHttp.post: cannot yield inside pcall or a C function (use VoEventLoop.pcall)", message)
  end)

  it("refuses wrong arguments", function()
    local ZpHttp = import "ZpHttp"
    local cases = {
      { { 42 }, "bad argument #1 to 'ZpHttp.post' (string expected, got number)" },
      { { "http://a/", {} }, "bad argument #2 to 'ZpHttp.post' (string expected, got table)" },
      { { "http://a/", "", { ["Bad Name"] = "x" } }, "bad argument #3 to 'ZpHttp.post' (header names must be strings of token characters)" },
      { { "http://a/", "", { X = "a\r\nInjected: yes" } }, "bad argument #3 to 'ZpHttp.post' (header values must be strings without line breaks)" },
      { { "http://a/", "", {}, "get" }, "bad argument #4 to 'ZpHttp.post' (method must be an upper-case word such as \"GET\")" },
    }
    for _, case in ipairs(cases) do
      local ok, e = pcall(ZpHttp.post, unpack(case[1], 1, 4))
      assert.is_false(ok)
      assert.equal(case[2], e)
    end
  end)

  it("lets tasks and timers go on while a task waits", function()
    server { ["/slow"] = { body = "late", delay = 0.5 } }
    local turns, fired, done = 0, false, false
    import("ZpFunctionContext").postAsyncTaskWithContext("post", function()
      import("ZpHttp").post("http://web.test/slow", "", {}, "GET")
      done = true
    end)
    import("ZpFunctionContext").postAsyncTaskWithContext("other", function()
      while not done do turns = turns + 1; import("VoEventLoop").sleep(1) end
    end)
    import("VoEventLoop").afterDelay(5, function() fired = true end)
    zephyn.advance(10)
    assert.same({ false, true }, { done, fired })
    assert.truthy(turns >= 10)
    assert.truthy(zephyn.waitForTasks(20))
    assert.is_true(done)
    zephyn.advance(1)
  end)
end)

describe("ZpHttp.post against a plug-in's HTTP handler on the same host",
  { plugins = { "examples/plugins" }, config = { Plugins = { httpLoopbackOnly = true } } }, function()
  it("pairs and reaches the handler, which runs on the main thread while the task waits", function()
    local Loader = import "VoSdkPluginLoader"
    local echo
    for _, rec in Loader.allPlugins() do
      if rec.id == "com.zephyn.examples.httpecho" then echo = rec end
    end
    local base = "http://127.0.0.1:" .. Loader.startHttpHandlerForPlugin(echo, "123456")
    local paired = post(base .. "/zephyn/pair", "", { ["X-Zephyn-Passphrase"] = "123456" }, "POST")
    assert.equal(200, paired[2].status)
    local token = paired[1]:match('^{"token":"(%x+)"}')
    local echoed = post(base .. "/echo", "hello", { Authorization = "Bearer " .. token }, "POST")
    assert.same({ "POST /echo hello\n", 200 }, { echoed[1], echoed[2].status })
    assert.is_true(echo.serverRunning)
    Loader.removeHttpHandlerForPlugin(echo)
  end)
end)

describe("ZpHttp.post through a proxy", function()
  it("follows http_proxy from the environment", function()
    local proxy = zephyn.testServer { fallback = { status = 200, body = "via the proxy" }, maxRequests = 5, maxSeconds = 20 }
    local dir = S.tempDir(finally)
    local script = io.open(dir .. "/proxied.lua", "w")
    script:write([[
      import("ZpFunctionContext").postAsyncTaskWithContext("t", function()
        local body, headers = import("ZpHttp").post("http://status.example.invalid/x", "", {}, "GET")
        print(body, headers.status)
      end)
    ]])
    script:close()
    local exe = S.program()
    local out = io.popen(("http_proxy=%s no_proxy= '%s' run '%s/proxied.lua' 2>&1"):format(
      proxy:url(""), exe, dir)):read("*a")
    assert.equal("via the proxy\t200\n", out)
    assert.equal("http://status.example.invalid/x", proxy:requests()[1].path)
  end)
end)

describe("the HTTP client's configuration", function()
  it("stops the host for a limit that is not a number above 0", function()
    local exe = S.program()
    local cases = {
      { "Http.timeout=soon", "Http.timeout must be a number above 0, got soon" },
      { "Http.timeout=0", "Http.timeout must be a number above 0, got 0" },
      { "Http.maxRedirects=2.5", "Http.maxRedirects must be a whole number above 0, got 2.5" },
      { "Http.maxBodySize=-1", "Http.maxBodySize must be a whole number above 0, got -1" },
    }
    for _, case in ipairs(cases) do
      local p = io.popen(("'%s' run --set %s /dev/null 2>&1; echo \"#exit $?\""):format(exe, case[1]))
      local out = p:read("*a")
      p:close()
      assert.equal("zephyn: opening platform module 'http': " .. case[2] .. "\n#exit 1\n", out)
    end
  end)
end)

describe("zephyn.testServer", function()
  it("answers 503 beyond its request limit and counts every request", function()
    local s = server({ ["/a"] = { body = "a" } }, { maxRequests = 2 })
    local statuses = {}
    for _ = 1, 3 do statuses[#statuses + 1] = post("http://web.test/a", "", {}, "GET")[2].status end
    assert.same({ 200, 200, 503 }, statuses)
    assert.equal(3, s:requestCount())
  end)

  it("records each request with its path and query apart, its headers in lower case and its body", function()
    local s = server({ ["/q"] = { body = "ok" } })
    post("http://web.test/q?a=1&b=two", "sent", { ["X-Mixed-Case"] = "v" }, "POST")
    local r = s:requests()[1]
    assert.same({ "POST", "/q", { a = "1", b = "two" }, "v", "sent" },
      { r.method, r.path, r.query, r.headers["x-mixed-case"], r.body })
  end)

  it("accepts only host names under .test", function()
    assert.has_error(function() zephyn.testServer { hostName = "example.com" } end,
      "zephyn.testServer: hostName must be a name ending in .test, got 'example.com'")
  end)
end)

describe("VoHttpClient.isValidUrl", function()
  local cases = {
    { "http://status.example.com/api/", true }, { "https://a/", true }, { "HTTPS://A.B:8443/x?y#z", true },
    { "http://127.0.0.1:8080/", true }, { "ftp://a/", false }, { "file:///etc/passwd", false },
    { "http://", false }, { "status.example.com/api/", false }, { "", false }, { "http://a b/", false },
    { "http://a\0b/", false }, { 42, false }, { nil, false }, { {}, false },
  }
  for _, case in ipairs(cases) do
    it(("is %s for %q"):format(tostring(case[2]), tostring(case[1])), function()
      assert.equal(case[2], import("VoHttpClient").isValidUrl(case[1]))
    end)
  end
end)
