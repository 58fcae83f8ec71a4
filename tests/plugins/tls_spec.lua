-- Plugins.httpTLS: the plug-in's server speaks https with a key and
-- self-signed certificate of the profile, so that the pass phrase and the
-- token never cross the network in the clear, and a client that pins the
-- key reaches only this server. Real clients over loopback: curl (never
-- through a proxy), each request limited to 5 s and each run to 20 s.
local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"

local ECHO = "com.zephyn.examples.httpecho"
local PHRASE = "394817"
-- A pin of some other key (SHA-256 of nothing, in base64).
local OTHER_PIN = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="

-- One curl request over https, pinning `pin` (H.curl).
local function request(port, path, pin, options)
  local all = { scheme = "https", pin = pin }
  for key, value in pairs(options or {}) do all[key] = value end
  return H.curl(port, path, all)
end

local function pair(port, pin, phrase)
  return request(port, "/zephyn/pair", pin, { method = "POST", headers = { "X-Zephyn-Passphrase: " .. (phrase or PHRASE) } })
end

local function infoLines()
  local lines = {}
  for _, r in ipairs(zephyn.logged()) do
    if r.level == "info" then lines[#lines + 1] = r.message end
  end
  return lines
end

local TLS = { plugins = { H.EXAMPLES }, config = { Plugins = { httpLoopbackOnly = true, httpTLS = true } } }

describe("a plug-in server with Plugins.httpTLS", TLS, function()
  it("pairs a client that pins its key, and serves it over https", function()
    local rec = H.byId(ECHO)
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    local certificate = Loader.httpServerCertificate(rec)
    assert.truthy(certificate.fingerprint:find("^%x%x" .. ("[:]%x%x"):rep(31) .. "$"), certificate.fingerprint)
    assert.truthy(certificate.pin:find("^sha256//[%w+/]+=$"), certificate.pin)

    local paired = pair(port, certificate.pin)
    assert.equal(200, paired.code, tostring(paired.exit))
    local token = paired.body:match('^{"token":"(%x+)"}\n$')
    local echoed = request(port, "/echo", certificate.pin,
      { method = "POST", body = "hello", headers = { "Authorization: Bearer " .. token } })
    assert.same({ 200, "POST /echo hello\n" }, { echoed.code, echoed.body })
    assert.is_true(rec.serverRunning)
  end)

  it("is refused by a client that pins another key, before it sends the pass phrase", function()
    local rec = H.byId(ECHO)
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    -- curl's "SSL: public key does not match pinned public key".
    local refused = pair(port, OTHER_PIN)
    assert.same({ 90, nil }, { refused.exit, refused.code })
    -- Nothing reached the pairing: the right client pairs first time.
    assert.is_false(rec.serverRunning)
    assert.equal(200, pair(port, Loader.httpServerCertificate(rec).pin).code)
  end)

  it("answers no plain HTTP request, so no pass phrase is taken in the clear", function()
    local rec = H.byId(ECHO)
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    local plain = request(port, "/zephyn/pair", OTHER_PIN,
      { scheme = "http", method = "POST", headers = { "X-Zephyn-Passphrase: " .. PHRASE } })
    assert.is_nil(plain.code)
    assert.is_false(rec.serverRunning)
  end)

  it("logs the certificate's fingerprint and pin at info level, and never the pass phrase", function()
    local rec = H.byId(ECHO)
    Loader.startHttpHandlerForPlugin(rec, PHRASE)
    local certificate = Loader.httpServerCertificate(rec)
    local lines = infoLines()
    assert.equal("the HTTP handler of '" .. ECHO .. "' speaks https; its certificate's SHA-256 fingerprint is "
      .. certificate.fingerprint .. " (public key pin " .. certificate.pin .. ")", lines[#lines])
    for _, r in ipairs(zephyn.logged()) do
      assert.is_nil(tostring(r.message):find(PHRASE, 1, true), r.message)
    end
  end)

  it("keeps the certificate while the server runs only", function()
    local rec = H.byId(ECHO)
    Loader.startHttpHandlerForPlugin(rec, PHRASE)
    Loader.removeHttpHandlerForPlugin(rec)
    assert.is_nil(Loader.httpServerCertificate(rec))
  end)
end)

describe("a plug-in server without Plugins.httpTLS", { plugins = { H.EXAMPLES },
  config = { Plugins = { httpLoopbackOnly = true } } }, function()
  it("speaks plain HTTP as before and has no certificate", function()
    local rec = H.byId(ECHO)
    local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
    assert.is_nil(Loader.httpServerCertificate(rec))
    local paired = request(port, "/zephyn/pair", OTHER_PIN,
      { scheme = "http", method = "POST", headers = { "X-Zephyn-Passphrase: " .. PHRASE } })
    assert.equal(200, paired.code)
  end)

  it("refuses a setting that is not true or false, and stays plain", { config = { Plugins = { httpTLS = "yes" } } }, function()
    local rec = H.byId(ECHO)
    Loader.startHttpHandlerForPlugin(rec, PHRASE)
    assert.is_nil(Loader.httpServerCertificate(rec))
    local errors = {}
    for _, r in ipairs(zephyn.logged()) do
      if r.level == "error" then errors[#errors + 1] = r.message end
    end
    assert.same({ "Plugins.httpTLS must be true or false, not yes; the server speaks plain HTTP" }, errors)
  end)
end)

-- The key and certificate are files of the profile: `zephyn run` with a
-- profile of its own, twice, as a person runs it.
describe("the server's key and certificate", function()
  it("are made once per profile, mode 0600, and name the fingerprint and pin the server shows", function()
    local dir = H.tempDir(finally)
    local script = dir .. "/start.lua"
    local f = assert(io.open(script, "wb"))
    f:write([[
local Loader = import "VoSdkPluginLoader"
for _, rec in Loader.allPlugins() do
  if rec.id == "com.zephyn.examples.httpecho" then
    Loader.startHttpHandlerForPlugin(rec, "394817")
    local c = Loader.httpServerCertificate(rec)
    print(c.fingerprint .. " " .. c.pin)
    Loader.removeHttpHandlerForPlugin(rec)
  end
end
]])
    f:close()
    local program = H.quote((H.capture("readlink /proc/$PPID/exe"):gsub("\n$", "")))
    local function start()
      return H.capture("umask 000; " .. program .. " run --profile " .. H.quote(dir .. "/profile") .. " --plugins "
        .. H.EXAMPLES .. " --set Plugins.httpLoopbackOnly=true --set Plugins.httpTLS=true " .. H.quote(script) .. " 2>/dev/null")
    end
    local first, second = start(), start()
    assert.equal(first, second)
    local fingerprint, pin = first:match("^(%S+) (%S+)\n$")
    assert.truthy(fingerprint, first)
    local cert, key = H.quote(dir .. "/profile/plugin-server-cert.pem"), H.quote(dir .. "/profile/plugin-server-key.pem")
    assert.equal("600\n600\n", H.capture("stat -c %a " .. cert .. " " .. key))
    assert.equal("sha256 Fingerprint=" .. fingerprint .. "\n",
      H.capture("openssl x509 -in " .. cert .. " -noout -fingerprint -sha256"))
    assert.equal(pin, "sha256//" .. H.capture("openssl x509 -in " .. cert .. " -noout -pubkey | openssl pkey -pubin "
      .. "-outform der | openssl dgst -sha256 -binary | base64"):gsub("\n$", ""))
    -- The key is the certificate's.
    assert.equal(H.capture("openssl x509 -in " .. cert .. " -noout -pubkey"),
      H.capture("openssl pkey -in " .. key .. " -pubout"))
  end)
end)
