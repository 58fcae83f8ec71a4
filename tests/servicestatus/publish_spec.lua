-- zephyn killswitch keygen and publish, started as a person starts them,
-- and the tree they write served by a real static web server (Python's
-- http.server on a free loopback port, for at most 60 s) to the real
-- checker of `zephyn plugins`.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local H = dofile(zephyn.specDir .. "/helpers.lua")
local quote, run, zephynRun = H.quote, H.run, H.zephyn
local writeFile = S.writeFile

local function tempDir() return S.tempDir(finally) end

-- Serves `dir` on 127.0.0.1; the server's address.
local function serve(dir)
  local log = dir .. "/../server.log"
  local pid = run(("timeout 60 python3 -u -m http.server 0 --bind 127.0.0.1 --directory %s > %s 2>&1 & echo $!")
    :format(quote(dir), quote(log))):match("%d+")
  finally(function() os.execute("kill " .. pid .. " 2>/dev/null") end)
  for _ = 1, 100 do
    local port = (zephyn.readFile(log) or ""):match("port (%d+)")
    if port then return "http://127.0.0.1:" .. port end
    os.execute("sleep 0.05")
  end
  error("the web server did not start: " .. tostring(zephyn.readFile(log)))
end

local TETHER = "/zephyn/7.0:v1.0.0/win/en_us/tether.json"

local DESCRIPTION = [[
{ "application_versions": ["7.0"], "platforms": ["win", "mac"], "locales": ["en_us", "de_de"],
  "services": {
    "tether": { "status": "kill", "timestamp": 3, "plugin_versions": ["1.0.0"],
      "messages": { "en_us": { "title": "Tethered Capture is switched off", "body": "Update it." },
                    "de_de": { "title": "Tethered Capture ist abgeschaltet", "body": "Bitte aktualisieren." } } },
    "flickr": { "status": "ok", "timestamp": 1, "plugin_versions": ["2.1.0", "1.0.0.0"] } } }
]]

-- A key, the description published into dir/www/api/service_status (signed
-- when `signed`), and the server; the tree's root folder, the server
-- address for the checker, and the public key.
local function published(signed)
  local dir = tempDir()
  local root = dir .. "/www/api/service_status"
  writeFile(dir .. "/answers.json", DESCRIPTION)
  local publicKey
  local signing = ""
  if signed then
    local out, status = zephynRun("killswitch keygen --secret-key " .. quote(dir .. "/answers.key"))
    assert.equal(0, status, out)
    publicKey = out:match('KillSwitch.PublicKey = "([^"]+)"')
    signing = " --secret-key " .. quote(dir .. "/answers.key") .. " --expires +1d"
  end
  local out, status = zephynRun("killswitch publish " .. quote(dir .. "/answers.json") .. " --out " .. quote(root) .. signing)
  assert.equal(0, status, out)
  return root, serve(dir .. "/www") .. "/api/service_status/", publicKey, dir
end

-- `zephyn plugins` on the sample plug-ins against the server: its output.
local function plugins(address, publicKey)
  return (zephynRun("plugins --temporary-profile --plugins examples/plugins --set KillSwitch.ServerAddress=" .. address
    .. (publicKey and " --set KillSwitch.PublicKey=" .. publicKey or "")))
end

local KILLED = "disabled     Tethered Capture (com.tavix.zephyn.tether) 1.0.0\n"
local KEPT = "ok           Tethered Capture (com.tavix.zephyn.tether) 1.0.0\n"

describe("a published tree on a static web server", function()
  it("publish writes every answer at the path the checker asks for, each with its signature", function()
    local root, _, publicKey = published(true)
    local files = run("cd " .. quote(root) .. " && find . -type f | sort")
    -- tether: 1 version, flickr: 2; each for 2 platforms and 2 locales.
    assert.equal(2 * (1 + 2) * 2 * 2, select(2, files:gsub("\n", "")))
    assert.equal('{"status":"kill","message_title":"Tethered Capture is switched off","message_body":"Update it.",'
      .. '"timestamp":3,"locale":"en_us"}\n', zephyn.readFile(root .. TETHER))
    assert.equal('{"status":"ok","timestamp":1,"locale":"de_de"}\n',
      zephyn.readFile(root .. "/zephyn/7.0:v1.0.0.0/mac/de_de/flickr.json"))
    local Signatures = import "ZpAnswerSignatures"
    assert.is_true(Signatures.verify { signature = zephyn.readFile(root .. TETHER .. ".sig"), path = TETHER:sub(2),
      body = zephyn.readFile(root .. TETHER), publicKeys = publicKey, now = 0 })
  end)

  it("a signed kill reaches the plug-in", function()
    local _, address, publicKey = published(true)
    local out = plugins(address, publicKey)
    assert.truthy(out:find("[message] Tethered Capture is switched off - Update it.\n", 1, true), out)
    assert.truthy(out:find(KILLED, 1, true), out)
  end)

  -- Each change to the signed tree makes the checker refuse the answer:
  -- logged, and the plug-in stays on.
  local tamperings = {
    { "a tampered byte", function(root)
        local body = zephyn.readFile(root .. TETHER)
        writeFile(root .. TETHER, (body:gsub("Update", "Updatf")))
      end, "the signature does not match the answer and KillSwitch.PublicKey" },
    { "a signature for another path", function(root)
        writeFile(root .. TETHER .. ".sig", zephyn.readFile(root .. TETHER:gsub("/win/", "/mac/") .. ".sig"))
      end, "the signature is for another path (zephyn/7.0:v1.0.0/mac/en_us/tether.json)" },
    { "an expired signature", function(root, dir)
        writeFile(root .. TETHER .. ".sig", import("ZpAnswerSignatures").sign {
          secretKeyFile = dir .. "/answers.key", path = TETHER:sub(2), body = zephyn.readFile(root .. TETHER), expires = 1 })
      end, "the signature expired at 1970-01-01T00:00:01Z" },
    { "a missing signature", function(root)
        os.remove(root .. TETHER .. ".sig")
      end, "its signature could not be fetched (status 404)" },
  }
  for _, case in ipairs(tamperings) do
    it(case[1] .. " changes nothing", function()
      local root, address, publicKey, dir = published(true)
      case[2](root, dir)
      local out = plugins(address, publicKey)
      assert.truthy(out:find("error VoServiceStatus: answer refused: " .. case[3] .. ": " .. address:sub(1, -2)
        .. TETHER, 1, true), out)
      assert.truthy(out:find(KEPT, 1, true), out)
      assert.falsy(out:find("[message]", 1, true), out)
    end)
  end

  it("without a list of locales, every locale the checker asks for is published", function()
    local dir = tempDir()
    writeFile(dir .. "/d.json", '{ "application_versions": ["7.0"], "platforms": ["win"], "services": { "tether": '
      .. '{ "status": "ok", "timestamp": 1, "plugin_versions": ["1.0.0"] } } }')
    local out, status = zephynRun("killswitch publish " .. quote(dir .. "/d.json") .. " --out " .. quote(dir .. "/out"))
    assert.equal("published 12 answers without signatures under " .. dir .. "/out\n", out)
    assert.equal(0, status)
    local published = zephyn.listDir(dir .. "/out/zephyn/7.0:v1.0.0/win")
    local asked = {}
    for _, language in ipairs({ "de", "en", "es", "fr", "it", "ja", "ko", "nl", "pt", "sv", "zh_cn", "zh_tw", "ru" }) do
      stub(import("VoZString"), "getISOLanguageCode", language)
      asked[import("VoServiceStatus").locale()] = true
      import("VoZString").getISOLanguageCode:revert()
    end
    local askedList = {}
    for code in pairs(asked) do askedList[#askedList + 1] = code end
    table.sort(askedList)
    assert.same(askedList, published)
  end)

  it("with no key set, an unsigned tree works as before", function()
    local root, address = published(false)
    assert.falsy(run("ls " .. quote(root .. "/zephyn/7.0:v1.0.0/win/en_us")):find("%.sig"))
    local out = plugins(address)
    assert.truthy(out:find(KILLED, 1, true), out)
    assert.falsy(out:find("refused", 1, true), out)
  end)
end)

describe("zephyn killswitch publish refuses a bad description", function()
  -- The description with `services.tether` (or the whole, for a top-level
  -- field) replaced, and the message that refuses it.
  local function tether(service)
    return '{ "application_versions": ["7.0"], "locales": ["en_us"], "services": { "tether": ' .. service .. ' } }'
  end
  local KILL_EN = '"messages": { "en_us": { "title": "T", "body": "B" } }'
  local refusals = {
    { "not JSON", "{ nope", "the description: not a JSON object: expected string's opening quote at char 3 of: { nope" },
    { "a JSON array", "[]", "the description: not a JSON object" },
    { "an unknown field", '{ "services": {}, "servers": [] }',
      "servers: not a field of the description (application_versions, platforms, locales, services)" },
    { "no application versions", '{ "services": { "tether": {} } }',
      'application_versions: expected a list of versions major.minor such as "7.0"' },
    { "an application version that is not major.minor", '{ "application_versions": ["7"], "services": {} }',
      'application_versions[1]: "7" is not major.minor' },
    { "an unknown platform", '{ "application_versions": ["7.0"], "platforms": ["linux"], "services": {} }',
      'platforms[1]: "linux" is not win or mac' },
    { "an unknown locale", '{ "application_versions": ["7.0"], "locales": ["en_gb"], "services": {} }',
      'locales[1]: "en_gb" is not a locale of the kill switch' },
    { "no services", '{ "application_versions": ["7.0"], "services": {} }',
      "services: expected an object of services by service key" },
    { "an unknown service", '{ "application_versions": ["7.0"], "services": { "camera": {} } }',
      "services.camera: not a service of the kill switch" },
    { "a plug-in identifier in place of the service key",
      '{ "application_versions": ["7.0"], "services": { "com.tavix.zephyn.tether": {} } }',
      "services.com.tavix.zephyn.tether: not a service of the kill switch" },
    { "a status other than kill, info or ok", tether('{ "status": "disable", "timestamp": 1, "plugin_versions": ["1.0.0"] }'),
      'services.tether.status: "disable" is not one of "kill", "info", "ok"' },
    { "no status", tether('{ "timestamp": 1, "plugin_versions": ["1.0.0"] }'),
      'services.tether.status: nil is not one of "kill", "info", "ok"' },
    { "no timestamp", tether('{ "status": "ok", "plugin_versions": ["1.0.0"] }'),
      "services.tether.timestamp: expected a number or a text that names this answer" },
    { "no plug-in versions", tether('{ "status": "ok", "timestamp": 1 }'),
      "services.tether.plugin_versions: expected a list of plug-in versions" },
    { "a plug-in version that leaves the tree", tether('{ "status": "ok", "timestamp": 1, "plugin_versions": ["../../x"] }'),
      'services.tether.plugin_versions[1]: "../../x" is not a plug-in version (letters, digits, ".", "_", "-")' },
    { "a plug-in version listed twice", tether('{ "status": "ok", "timestamp": 1, "plugin_versions": ["1.0", "1.0"] }'),
      'services.tether.plugin_versions[2]: "1.0" is listed twice' },
    { "a version that is not a text", tether('{ "status": "ok", "timestamp": 1, "plugin_versions": [1.0] }'),
      "services.tether.plugin_versions[1]: 1 is not a text" },
    { "a product that leaves the tree", tether('{ "status": "ok", "timestamp": 1, "plugin_versions": ["1"], "products": [".."] }'),
      'services.tether.products[1]: ".." is not a product name (letters, digits, ".", "_", "-")' },
    { "a misspelt field", tether('{ "status": "ok", "timestamp": 1, "plugin_versions": ["1"], "mesages": {} }'),
      "services.tether.mesages: not a field of a service (status, timestamp, products, plugin_versions, messages)" },
    { "a kill without messages", tether('{ "status": "kill", "timestamp": 1, "plugin_versions": ["1"] }'),
      "services.tether.messages: expected an object of messages by locale" },
    { "a locale without a message",
      '{ "application_versions": ["7.0"], "locales": ["en_us", "de_de"], "services": { "tether": '
        .. '{ "status": "info", "timestamp": 1, "plugin_versions": ["1"], ' .. KILL_EN .. ' } } }',
      "services.tether.messages: no message for the locale de_de" },
    { "a message for an unknown locale",
      tether('{ "status": "kill", "timestamp": 1, "plugin_versions": ["1"], "messages": { "en_us": { "title": "T", "body": "B" }, "xx_yy": {} } }'),
      "services.tether.messages.xx_yy: not a locale of the kill switch" },
    { "a message without a body",
      tether('{ "status": "kill", "timestamp": 1, "plugin_versions": ["1"], "messages": { "en_us": { "title": "T" } } }'),
      'services.tether.messages.en_us: expected { "title": text, "body": text }' },
  }

  it("each with a message naming the entry, and writes nothing", function()
    local dir = tempDir()
    local failures = {}
    for i, case in ipairs(refusals) do
      local file = dir .. "/bad" .. i .. ".json"
      writeFile(file, case[2])
      local out, status = zephynRun("killswitch publish " .. quote(file) .. " --out " .. quote(dir .. "/out"))
      local expected = "zephyn killswitch publish: " .. file .. ": " .. case[3] .. "\n"
      if out ~= expected or status ~= 1 then
        failures[#failures + 1] = case[1] .. ": status " .. tostring(status) .. ", " .. out
      end
    end
    assert.same({}, failures)
    assert.is_nil(zephyn.readFile(dir .. "/out"))
  end)

  local commandLines = {
    { "without --out", "killswitch publish d.json", 2, "zephyn killswitch publish needs --out DIR\nTry 'zephyn killswitch publish --help'.\n" },
    { "--secret-key without --expires", "killswitch publish d.json --out o --secret-key k", 2,
      "zephyn killswitch publish: --secret-key and --expires go together\nTry 'zephyn killswitch publish --help'.\n" },
    { "an expiry that has passed", "killswitch publish d.json --out o --secret-key k --expires 2020-01-01T00:00:00Z", 1,
      "zephyn killswitch publish: --expires 2020-01-01T00:00:00Z has passed\n" },
    { "an expiry that is no time", "killswitch publish d.json --out o --secret-key k --expires tomorrow", 2,
      "zephyn killswitch publish: --expires needs a UTC time such as 2027-02-01T00:00:00Z, or +30d, or +12h\nTry 'zephyn killswitch publish --help'.\n" },
    { "an unknown option", "killswitch publish d.json --outdir o", 2,
      "zephyn killswitch publish: unknown option --outdir\nTry 'zephyn killswitch publish --help'.\n" },
    { "no subcommand", "killswitch", 2, "zephyn: killswitch needs keygen, publish or simulate\nTry 'zephyn killswitch --help'.\n" },
    { "--allow-long-expiry with a value", "killswitch publish d.json --out o --allow-long-expiry=yes", 2,
      "zephyn: option --allow-long-expiry takes no value\nTry 'zephyn killswitch publish --help'.\n" },
  }
  for _, case in ipairs(commandLines) do
    it("nor a command line " .. case[1], function()
      local out, status = zephynRun(case[2])
      assert.equal(case[4], out)
      assert.equal(case[3], status)
    end)
  end

  it("nor an output folder that is not empty, and keygen never replaces a key", function()
    local dir = tempDir()
    writeFile(dir .. "/d.json", DESCRIPTION)
    local out, status = zephynRun("killswitch publish " .. quote(dir .. "/d.json") .. " --out " .. quote(dir))
    assert.equal("zephyn killswitch publish: " .. dir .. " is not an empty folder; publish into a new one\n", out)
    assert.equal(1, status)
    out, status = zephynRun("killswitch keygen --secret-key " .. quote(dir .. "/d.json"))
    assert.equal("zephyn killswitch keygen: " .. dir .. "/d.json exists already; a secret key file is never replaced\n", out)
    assert.equal(1, status)
    assert.equal(DESCRIPTION, zephyn.readFile(dir .. "/d.json"))
  end)
end)

describe("zephyn killswitch publish and the expiry", function()
  -- A signed answer can be replayed until it expires: an expiry more than
  -- 7 days away is published with a warning, unless allowed.
  local cases = {
    { "+7d", "", false },
    { "+169h", "", true },
    { "+30d", "", true },
    { "+30d", " --allow-long-expiry", false },
  }
  for _, case in ipairs(cases) do
    it("--expires " .. case[1] .. case[2] .. (case[3] and " warns" or " publishes without a warning"), function()
      local dir = tempDir()
      writeFile(dir .. "/d.json", DESCRIPTION)
      assert.equal(0, select(2, zephynRun("killswitch keygen --secret-key " .. quote(dir .. "/k"))))
      local out, status = zephynRun("killswitch publish " .. quote(dir .. "/d.json") .. " --out " .. quote(dir .. "/out")
        .. " --secret-key " .. quote(dir .. "/k") .. " --expires " .. case[1] .. case[2])
      assert.equal(0, status, out)
      local expiry = out:match("with signatures until (%S+) under ")
      assert.truthy(expiry, out)
      local warning = "warning: the signatures hold until " .. expiry .. ", more than 7 days from now: until then an "
        .. "answer recorded today can be replayed to a client that holds none newer; choose a shorter --expires "
        .. "and publish more often, or add --allow-long-expiry\n"
      assert.equal(case[3], out:find(warning, 1, true) ~= nil, out)
      assert.truthy(zephyn.readFile(dir .. "/out" .. TETHER .. ".sig"))
    end)
  end

  it("every signature of one publish carries the same issue time, the time of publishing", function()
    local dir = tempDir()
    writeFile(dir .. "/d.json", DESCRIPTION)
    zephynRun("killswitch keygen --secret-key " .. quote(dir .. "/k"))
    local before = tonumber((run("date +%s")))
    zephynRun("killswitch publish " .. quote(dir .. "/d.json") .. " --out " .. quote(dir .. "/out")
      .. " --secret-key " .. quote(dir .. "/k") .. " --expires +1d")
    local after = tonumber((run("date +%s")))
    local issued = {}
    for sig in run("cd " .. quote(dir .. "/out") .. " && find . -name '*.sig' | sort"):gmatch("[^\n]+") do
      local text = zephyn.readFile(dir .. "/out/" .. sig)
      issued[text:match("\nissued ([^\n]+)\n")] = true
    end
    local times = {}
    for t in pairs(issued) do times[#times + 1] = t end
    assert.equal(1, #times)
    local at = import("ZpAnswerSignatures").parseTime(times[1])
    assert.truthy(at >= before and at <= after, times[1])
  end)

  it("a publish right after another gets a later issue time", function()
    local dir = tempDir()
    writeFile(dir .. "/d.json", DESCRIPTION)
    zephynRun("killswitch keygen --secret-key " .. quote(dir .. "/k"))
    local issued = {}
    for i = 1, 2 do
      local out = dir .. "/out" .. i
      assert.equal(0, select(2, zephynRun("killswitch publish " .. quote(dir .. "/d.json") .. " --out " .. quote(out)
        .. " --secret-key " .. quote(dir .. "/k") .. " --expires +1d")))
      issued[i] = import("ZpAnswerSignatures").parseTime(zephyn.readFile(out .. TETHER .. ".sig"):match("\nissued ([^\n]+)\n"))
    end
    assert.truthy(issued[2] > issued[1], issued[1] .. " then " .. issued[2])
  end)
end)
