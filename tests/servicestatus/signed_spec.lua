-- KillSwitch.PublicKey: an answer counts only with a valid signature
-- served beside it (its address plus ".sig"). The fixtures under
-- fixtures/signed were signed with keys whose secret halves were thrown
-- away; their signatures expire at 2026-01-02T00:00:00Z, a day into the
-- virtual clock.
local Support = dofile(zephyn.specDir .. "/../support/helpers.lua")
local H = dofile(zephyn.specDir .. "/helpers.lua")

local SIGNED = H.FIXTURES .. "/signed/"
local function fixture(name) return assert(zephyn.readFile(SIGNED .. name)) end
local function key(name) return (fixture(name):gsub("%s+$", "")) end

local KEY_A, KEY_B = key "public-a.key", key "public-b.key"
local FLICKR, FLICKR_SIG = fixture "flickr.json", fixture "flickr.json.sig"

local function answer(body) return { status = 200, body = body } end

local function signed(publicKey)
  return H.options { config = { KillSwitch = { PublicKey = publicKey } } }
end

-- A stored answer that a refused one must leave as it is.
local STORED = { status = "ok", timestamp = "before", plugin_version = "2.1.0" }

local function refusal(reason)
  return "error: answer refused: " .. reason .. ": http://status.test" .. H.FLICKR_PATH
end

describe("signed answers", function()
  it("with a valid signature an answer counts, and the kill reaches the plug-in", signed(KEY_A), function()
    local server = H.server { [H.FLICKR_PATH] = answer(FLICKR), [H.FLICKR_PATH .. ".sig"] = answer(FLICKR_SIG) }
    local flickr = H.plugin(H.FLICKR)
    assert.equal("kill", H.check { plugin = flickr, allowDisable = true }.status)
    assert.is_false(flickr.enabled)
    assert.equal("Flickr is switched off", H.prefs(H.FLICKR).KillSwitchResponse.message_title)
    assert.same({ H.FLICKR_PATH, H.FLICKR_PATH .. ".sig" }, { server:requests()[1].path, server:requests()[2].path })
  end)

  it("any of several keys may have signed (a key being replaced)", signed(KEY_B .. " " .. KEY_A), function()
    H.server { [H.FLICKR_PATH] = answer(FLICKR), [H.FLICKR_PATH .. ".sig"] = answer(fixture "flickr-other-key.json.sig") }
    assert.equal("kill", H.check { pluginId = H.FLICKR }.status)
  end)

  -- Each refused answer is logged and changes nothing: no result, the
  -- stored answer stays, the plug-in stays on.
  local refused = {
    { "a tampered byte", FLICKR:gsub("Update", "Updatf"), FLICKR_SIG, 0,
      "the signature does not match the answer and KillSwitch.PublicKey" },
    { "a signature for another path", FLICKR, fixture "flickr-other-path.json.sig", 0,
      "the signature is for another path (zephyn/7.0:v2.1.0/win/de_de/flickr.json)" },
    { "an expired signature", FLICKR, FLICKR_SIG, 86400, "the signature expired at 2026-01-02T00:00:00Z" },
    { "a missing signature", FLICKR, nil, 0, "its signature could not be fetched (status 404)" },
    { "a signature by another key", FLICKR, fixture "flickr-other-key.json.sig", 0,
      "the signature does not match the answer and KillSwitch.PublicKey" },
    { "a file that is no signature", FLICKR, "ed25519 " .. FLICKR_SIG, 0,
      "not a signature file (zephyn-answer-signature 1 or 2)" },
  }
  for _, case in ipairs(refused) do
    it(case[1] .. " changes nothing", signed(KEY_A), function()
      local routes = { [H.FLICKR_PATH] = answer(case[2]) }
      if case[3] then routes[H.FLICKR_PATH .. ".sig"] = answer(case[3]) end
      H.server(routes)
      zephyn.advance(case[4])
      local stored = H.store(H.FLICKR, STORED)
      local flickr = H.plugin(H.FLICKR)
      assert.is_nil(H.check { plugin = flickr, favorRemoteQuery = true, allowDisable = true, allowEnable = true })
      assert.is_true(flickr.enabled)
      assert.same(stored, H.prefs(H.FLICKR).KillSwitchResponse)
      local logged = H.logged("VoServiceStatus")
      assert.equal(refusal(case[5]), logged[#logged])
    end)
  end

  it("a signature that cannot be fetched at all changes nothing", signed(KEY_A), function()
    H.server { [H.FLICKR_PATH] = answer(FLICKR),
               [H.FLICKR_PATH .. ".sig"] = { status = 200, body = FLICKR_SIG, closeAfter = 10 } }
    assert.is_nil(H.check { pluginId = H.FLICKR, allowDisable = true })
    assert.is_true(H.plugin(H.FLICKR).enabled)
    local logged = H.logged("VoServiceStatus")
    assert.equal(refusal "its signature could not be fetched", logged[#logged])
  end)

  it("a setting that is no key refuses every answer, and says so when the checker loads", signed "not-a-key", function()
    H.server { [H.FLICKR_PATH] = answer(FLICKR), [H.FLICKR_PATH .. ".sig"] = answer(FLICKR_SIG) }
    assert.is_nil(H.check { pluginId = H.FLICKR, allowDisable = true })
    local logged = H.logged("VoServiceStatus")
    assert.equal("error: KillSwitch.PublicKey is not an Ed25519 public key (base64 of 32 bytes): every answer is refused",
      logged[1])
    assert.equal(refusal "the signature does not match the answer and KillSwitch.PublicKey", logged[#logged])
  end)

  it("without a key no signature is asked for, and an unsigned answer counts as before", H.options(), function()
    local server = H.server { [H.FLICKR_PATH] = answer(FLICKR) }
    assert.equal("kill", H.check { pluginId = H.FLICKR }.status)
    assert.equal(1, server:requestCount())
  end)
end)

describe("ZpAnswerSignatures", function()
  local S = function() return import "ZpAnswerSignatures" end
  local ARGS = { signature = FLICKR_SIG, path = "zephyn/7.0:v2.1.0/win/en_us/flickr.json", body = FLICKR,
                 publicKeys = KEY_A, now = 1767225600 }
  local function with(changes)
    local args = {}
    for k, v in pairs(ARGS) do args[k] = v end
    for k, v in pairs(changes) do args[k] = v end
    return args
  end

  it("verify holds for the signed bytes, path and time, and for nothing else", function()
    assert.is_true(S().verify(ARGS))
    assert.same({ nil, "the signature expired at 2026-01-02T00:00:00Z" }, { S().verify(with { now = 1767225600 + 86400 }) })
    assert.is_true(S().verify(with { now = 1767225600 + 86399 }))
    assert.same({ nil, "the signature does not match the answer and KillSwitch.PublicKey" },
      { S().verify(with { body = FLICKR .. " " }) })
    assert.same({ nil, "the signature is for another path (zephyn/7.0:v2.1.0/win/en_us/flickr.json)" },
      { S().verify(with { path = "zephyn/7.0:v2.1.0/win/en_us/mail.json" }) })
    assert.same({ nil, "not a signature file (zephyn-answer-signature 1 or 2)" },
      { S().verify(with { signature = FLICKR_SIG:gsub("\n$", "\r\n") }) })
  end)

  it("reads and writes UTC times", function()
    local cases = {
      { "1970-01-01T00:00:00Z", 0 }, { "2026-01-01T00:00:00Z", 1767225600 }, { "2000-02-29T23:59:59Z", 951868799 },
    }
    for _, case in ipairs(cases) do
      assert.equal(case[2], S().parseTime(case[1]))
      assert.equal(case[1], S().formatTime(case[2]))
    end
    for _, bad in ipairs({ "2027-02-30T00:00:00Z", "2027-01-01 00:00:00Z", "2027-01-01T24:00:00Z", "2027-01-01T00:00:00" }) do
      assert.is_nil(S().parseTime(bad))
    end
  end)

  it("a secret key file is written with mode 0600, never replaced, and refused when others may read it", function()
    local dir = Support.tempDir(finally)
    local file = dir .. "/answers.key"
    local publicKey = S().generateKeyFile(file)
    assert.is_true(S().isPublicKey(publicKey))
    assert.equal("-rw-------", assert(io.popen("stat -c %A '" .. file .. "'")):read("*l"))
    assert.is_nil(zephyn.readFile(file):find(publicKey, 1, true))
    local ok, err = pcall(S().generateKeyFile, file)
    assert.is_false(ok)
    assert.equal(file .. " exists already; a secret key file is never replaced", err)
    local text = S().sign { secretKeyFile = file, path = "p.json", body = "{}", expires = 1767312000 }
    assert.is_true(S().verify { signature = text, path = "p.json", body = "{}", publicKeys = publicKey, now = 0 })
    os.execute("chmod 640 '" .. file .. "'")
    ok, err = pcall(S().sign, { secretKeyFile = file, path = "p.json", body = "{}", expires = 1767312000 })
    assert.is_false(ok)
    assert.equal("the secret key file " .. file .. " may be read by others (mode 0640); make it 0600 (chmod 600)", err)
  end)
end)
