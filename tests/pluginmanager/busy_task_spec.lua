-- A plug-in's task that keeps yielding (a polling loop) while a person
-- uses the Plug-in Manager's page: every action answers as it would
-- without it, the task runs on at a bounded share of each turn, and past
-- Plugins.taskYieldLimit yields in a row it is stopped with a diagnostic
-- naming the plug-in. The page's server is a stand-in (as in
-- tests/view/web_protocol_spec.lua); the dialog is the real one.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local D = dofile(zephyn.specDir .. "/dialog_helpers.lua")
local Loader = import "VoSdkPluginLoader"
local cjson = require "cjson"

local LIMIT = 15000  -- more than one action's rounds, fewer than two
local ID = "com.zephyn.tests.busy"

local POLLING = [[
local EventLoop = import "VoEventLoop"
import("ZpFunctionContext").postAsyncTaskWithContext("poll", function()
  local ready = false
  while not ready do EventLoop.yieldToScheduler() end
end)
]]

local write = S.writeFile

local function busyPlugin(dir)
  local folder = dir .. "/Busy.zpplugin"
  assert(os.execute("mkdir " .. folder) == 0)
  write(folder .. "/Info.lua", ([[return { ZpPluginIdentifier = %q, ZpPluginName = "Busy", ZpSdkVersion = 7.0,
    ZpInitPlugin = "Init.lua" }]]):format(ID))
  write(folder .. "/Init.lua", POLLING)
  return folder
end

-- The page's server as the backend sees it, answering into `answers`.
local function newServer()
  local server = { queue = {}, answers = {}, nextId = 0 }
  function server:next() return table.remove(self.queue, 1) end
  function server:answer(id, status, _, body) self.answers[id] = { status = status, body = body } end
  function server:send() return true end
  function server:secondsWithoutPage() return nil end
  return server
end

-- Shows the Plug-in Manager with its page served through the stand-in;
-- fn(act, d) runs while it is shown, act(operation) -> status, answer.
local function withPage(fn)
  local server = newServer()
  local turn, finish = zephyn.webView().serveThrough(server)
  server.queue[1] = { kind = "opened", id = "s1", query = { patches = "1" } }
  turn()
  local function act(operation)
    server.nextId = server.nextId + 1
    server.queue[#server.queue + 1] = { kind = "request", id = server.nextId, method = "POST", path = "/api/action",
                                        query = {}, headers = {}, body = cjson.encode(operation) }
    turn()
    local answer = server.answers[server.nextId]
    return answer.status, cjson.decode(answer.body)
  end
  local ok, e = pcall(D.show, function(d) fn(act, d) end)
  finish()
  if not ok then error(e, 0) end
end

describe("a plug-in's task that keeps yielding, with the page open",
  { plugins = { D.STANDARD }, config = { Plugins = { taskYieldLimit = LIMIT } } }, function()
  it("never makes a person's action an error, and is stopped past the limit with its plug-in named", function()
    local busy = Loader.installPluginAtPath(busyPlugin(D.tempDir(finally)))
    local answers = {}
    withPage(function(act, d)
      local list = D.list(d)
      for i = 1, 3 do answers[i] = { act { op = "select", view = list.id, index = i } } end
      assert.equal(D.names(d)[3], D.selectedName(d))
      d:press "Done"
    end)
    for i = 1, 3 do assert.same({ 200, { ok = true } }, answers[i]) end
    local stops = {}
    for _, e in ipairs(busy.errors) do stops[#stops + 1] = e.internalMessage end
    assert.same({ ("Busy (%s) was stopped after %d yields in a row running task \"poll\", the limit for a task that"
      .. " yields without sleeping or waiting (Plugins.taskYieldLimit) at Busy.zpplugin/Init.lua:4 (in the task poll)")
      :format(ID, LIMIT) }, stops)
    assert.same({ "ok", {} }, { D.plugin(D.ALPHA).status, D.userMessages(D.plugin(D.ALPHA)) })
  end)
end)
