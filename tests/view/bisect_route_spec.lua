-- The page's route to the search of the plug-in at fault, /api/bisect,
-- added to the page as the plugin-manager command adds it, through a
-- stand-in of the web server: its steps and its refusals.
local cjson = require "cjson"

-- One request through a turn of the page's side; its status and answer.
local function requester()
  local server = { queue = {}, answers = {}, nextId = 0 }
  function server:next() return table.remove(self.queue, 1) end
  function server:answer(id, status, _, body) self.answers[id] = { status = status, body = body } end
  function server:send() return true end
  function server:secondsWithoutPage() return nil end
  local WebView = zephyn.webView()
  zephyn.pluginBisect().useServiceStatus(import "VoServiceStatus")
  local turn, finish = WebView.serveThrough(server)
  WebView.setPage(function() return {} end, {}, { routes = { ["/api/bisect"] = function(request)
    return zephyn.pluginBisectRoute().answer(request, WebView.list)
  end } })
  finally(function()
    WebView.setPage(nil)
    finish()
  end)
  -- its status, decoded answer and text
  return function(method, body)
    server.nextId = server.nextId + 1
    server.queue[#server.queue + 1] = { kind = "request", id = server.nextId, method = method, path = "/api/bisect",
                                        query = {}, headers = {}, body = body or "" }
    turn()
    local answer = server.answers[server.nextId]
    return answer.status, cjson.decode(answer.body), answer.body
  end
end

-- A request's status and decoded answer, without its text.
local function pair(status, answer) return { status, answer } end

describe("/api/bisect", { plugins = { "examples/plugins" } }, function()
  it("starts, answers and cancels the search, with its lists as JSON arrays", function()
    local request = requester()
    assert.same({ 200, { phase = "idle" } }, pair(request("GET")))
    local status, v, text = request("POST", '{"op":"start"}')
    assert.same({ 200, "asking", 1 }, { status, v.phase, v.round })
    assert.truthy(text:find('"killed":[]', 1, true), text)
    status, v = request("POST", '{"op":"answer","stillHappens":true}')
    assert.same({ 200, 2 }, { status, v.round })
    assert.same({ 200, { phase = "idle" } }, pair(request("POST", '{"op":"cancel"}')))
  end)

  it("refuses what is no step, or a step that does not fit, with the reason", function()
    local request = requester()
    for _, case in ipairs {
      { "PUT", "", 405, "bisect: use GET or POST" },
      { "POST", "not json", 400, "bisect: a step as JSON expected" },
      { "POST", '{"op":"resume"}', 400, "bisect: a step as JSON expected" },
      { "POST", '{"op":"answer","stillHappens":"yes"}', 400, "bisect: stillHappens expected" },
      { "POST", '{"op":"answer","stillHappens":false}', 409, "bisect: no question is asked" },
      { "POST", '{"op":"keep"}', 409, "bisect: no plug-in has been found" },
    } do
      local status, answer = request(case[1], case[2])
      assert.same({ case[2], case[3], case[4] }, { case[2], status, answer.error })
    end
    local _, answer = request("POST", '{"op":"keep"}')
    assert.same({ phase = "idle" }, answer.bisect)
  end)
end)
