-- Signed answers carry an issue time: the checker keeps, per answer path,
-- the newest one it accepted and refuses an answer issued before it, so
-- that an answer recorded earlier cannot be served again to undo a later
-- one. The fixtures under fixtures/replay were signed for the Flickr path
-- with a key whose secret half was thrown away; they expire at
-- 2026-01-08T00:00:00Z, a week into the virtual clock:
--
--   kill-1  issued 2025-12-31T10:00:00Z     ok-2  issued 11:00
--   kill-3  issued 12:00                    ok-3  issued 12:00 as well
--   kill-v1, ok-v1  the first format, which has no issue time
local H = dofile(zephyn.specDir .. "/helpers.lua")

local REPLAY = H.FIXTURES .. "/replay/"
local function fixture(name) return assert(zephyn.readFile(REPLAY .. name)) end
local KEY = (fixture("public.key"):gsub("%s+$", ""))
local URL = "http://status.test" .. H.FLICKR_PATH

local function signed() return H.options { config = { KillSwitch = { PublicKey = KEY } } } end

-- Serves the fixture answer `name` and its signature.
local function serve(server, name)
  server:route(H.FLICKR_PATH, { status = 200, body = fixture(name .. ".json") })
  server:route(H.FLICKR_PATH .. ".sig", { status = 200, body = fixture(name .. ".json.sig") })
end

-- One pass of the checker over Flickr, asking the service.
local function pass()
  return H.check { plugin = H.plugin(H.FLICKR), favorRemoteQuery = true, allowEnable = true, allowDisable = true }
end

local function refusedLines()
  local lines = {}
  for _, line in ipairs(H.logged("VoServiceStatus")) do
    if line:find("answer refused", 1, true) then lines[#lines + 1] = line end
  end
  return lines
end

local function older(issued, held)
  return "error: answer refused: older than the answer held (issued " .. issued .. ", held " .. held .. "): " .. URL
end

describe("a replayed older answer", function()
  -- Answers served one after the other; then whether Flickr is on, the
  -- stored answer's timestamp, and what was refused.
  local cases = {
    { "an older ok after a kill is refused: the plug-in stays off", { "ok-2", "kill-3", "ok-2" }, false, 3,
      { older("2025-12-31T11:00:00Z", "2025-12-31T12:00:00Z") } },
    { "an older kill after a lift is refused: the plug-in stays on", { "kill-1", "ok-2", "kill-1" }, true, 2,
      { older("2025-12-31T10:00:00Z", "2025-12-31T11:00:00Z") } },
    { "an answer of the same issue time counts", { "kill-3", "ok-3" }, true, 4, {} },
    { "the same answer fetched again counts", { "kill-3", "kill-3" }, false, 3, {} },
    { "a newer publish applies at once", { "kill-1", "ok-2", "kill-3" }, false, 3, {} },
    { "answers of the first format count, as issued at the oldest time", { "kill-v1", "ok-v1", "kill-v1" }, false, 5, {} },
    { "a first-format answer after a newer one is refused", { "kill-3", "ok-v1" }, false, 3,
      { older("1970-01-01T00:00:00Z", "2025-12-31T12:00:00Z") } },
    { "a newer answer after first-format ones counts", { "kill-v1", "ok-2" }, true, 2, {} },
  }
  for _, case in ipairs(cases) do
    it(case[1], signed(), function()
      local server = H.server()
      for _, name in ipairs(case[2]) do
        serve(server, name)
        pass()
      end
      assert.equal(case[3], H.plugin(H.FLICKR).enabled)
      assert.equal(case[4], H.prefs(H.FLICKR).KillSwitchResponse.timestamp)
      assert.same(case[5], refusedLines())
    end)
  end

  it("a refused answer returns nothing and leaves the stored answer as it was", signed(), function()
    local server = H.server()
    serve(server, "kill-3")
    pass()
    local stored = H.prefs(H.FLICKR).KillSwitchResponse
    serve(server, "ok-2")
    assert.is_nil(pass())
    assert.same(stored, H.prefs(H.FLICKR).KillSwitchResponse)
  end)

  it("the issue time held is kept in the profile and still counts when a stale answer is asked again", signed(), function()
    local server = H.server()
    serve(server, "kill-3")
    pass()
    assert.same({ ["zephyn/7.0:v2.1.0/win/en_us/flickr.json"] = 1767182400 }, H.prefs(H.FLICKR).KillSwitchIssued)
    -- A stale stored answer is asked for again; the held time still counts.
    zephyn.advance(86401)
    serve(server, "ok-2")
    assert.is_nil(H.check { plugin = H.plugin(H.FLICKR), allowEnable = true })
    assert.is_false(H.plugin(H.FLICKR).enabled)
  end)

  -- The issue time is signed: changing it, or dropping it by rewriting the
  -- file in the first format, breaks the signature.
  local forged = {
    { "a later issue time written into an older answer's file", function(sig)
        return (sig:gsub("issued 2025%-12%-31T11", "issued 2025-12-31T13"))
      end },
    { "an older answer's file rewritten in the first format", function(sig)
        return (sig:gsub("^zephyn%-answer%-signature 2\n(path [^\n]*\n)issued [^\n]*\n", "zephyn-answer-signature 1\n%1"))
      end },
  }
  for _, case in ipairs(forged) do
    it(case[1] .. " is refused", signed(), function()
      local server = H.server()
      serve(server, "kill-3")
      pass()
      serve(server, "ok-2")
      local sig = case[2](fixture "ok-2.json.sig")
      assert.are_not.equal(fixture "ok-2.json.sig", sig)
      server:route(H.FLICKR_PATH .. ".sig", { status = 200, body = sig })
      assert.is_nil(pass())
      assert.is_false(H.plugin(H.FLICKR).enabled)
      assert.same({ "error: answer refused: the signature does not match the answer and KillSwitch.PublicKey: " .. URL },
        refusedLines())
    end)
  end
end)
