-- Hostile HTTP handlers over loopback with curl (never through a proxy;
-- each request limited to 5 s, each curl run killed after 20 s): a handler
-- that never returns, and answers whose metatables raise or never return.
-- Each is one plug-in made in a fresh folder; its requests get their
-- answer (500 and a diagnostic for a failure), and the server goes on.
local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"

local BUDGET = 200000
local ID = "com.zephyn.tests.hostilehttp"
local PHRASE = "394817"
local MEMORY_LIMIT = 64  -- MiB

local RAISING = "setmetatable({}, { __index = function(_, key) error('trap ' .. tostring(key), 0) end })"
local TRAPPING = "setmetatable({}, { __index = function() while true do end end })"
local UNPRINTABLE = "setmetatable({}, { __tostring = function() while true do end end })"

local CASES = {
  { "a handler that never returns", "while true do pcall(function() while true do end end) end",
    ("Hostile HTTP (%s) was stopped after %d instructions running the HTTP handler, handling POST /spin,"
      .. " the limit for one run of a plug-in's code without a pause (Plugins.instructionBudget)"):format(ID, BUDGET) },
  -- An answer is read raw: these are empty answers.
  { "an answer whose every read raises", "return " .. RAISING, nil, 200 },
  { "an answer whose every read never returns", "return " .. TRAPPING, nil, 200 },
  { "an answer whose body cannot be made text", "return { body = " .. UNPRINTABLE .. " }",
    "the handler's body cannot be sent: it must be a string, not a table" },
  { "a handler that doubles a string past the memory limit", "local s = 'x' while true do s = s .. s end",
    ("Hostile HTTP (%s) was stopped running the HTTP handler, handling POST /spin: it asked for more memory than"
      .. " the memory limit of %d MiB (Plugins.memoryLimit) allows"):format(ID, MEMORY_LIMIT) },
}

local function request(port, path, token)
  local out = assert(zephyn.runWhileServingHttp(("curl -s --noproxy '*' --max-time 5 -o /dev/null"
    .. " -w '%%{http_code}' -X POST -H 'Authorization: Bearer %s' 'http://127.0.0.1:%d%s'"):format(token, port, path), 20))
  return tonumber(out)
end

local function pairToken(port)
  local out = assert(zephyn.runWhileServingHttp(("curl -s --noproxy '*' --max-time 5 -X POST"
    .. " -H 'X-Zephyn-Passphrase: %s' 'http://127.0.0.1:%d/zephyn/pair'"):format(PHRASE, port), 20))
  return out:match('"token":"(%x+)"')
end

describe("a hostile HTTP handler", { config = { Plugins = { httpLoopbackOnly = true, instructionBudget = BUDGET,
  memoryLimit = MEMORY_LIMIT } } },
  function()
  for _, case in ipairs(CASES) do
    it(case[1] .. " is answered, and the server goes on", function()
      local dir = H.tempDir(finally) .. "/HostileHttp.zpplugin"
      assert(os.execute("mkdir " .. dir) == 0)
      H.writeFile(dir .. "/Info.lua", ('return { ZpPluginIdentifier = %q, ZpPluginName = "Hostile HTTP",'
        .. ' ZpSdkVersion = 7.0, ZpHttpHandler = "HttpHandler.lua" }'):format(ID))
      H.writeFile(dir .. "/HttpHandler.lua", "return function(request) " .. case[2] .. " end")
      local rec = Loader.installPluginAtPath(dir)
      local port = Loader.startHttpHandlerForPlugin(rec, PHRASE)
      local token = assert(pairToken(port))
      assert.equal(case[4] or 500, request(port, "/spin", token))
      assert.equal(case[4] or 500, request(port, "/again", token))
      if case[3] then assert.truthy(rec.errors[1].internalMessage:find(case[3], 1, true), rec.errors[1].internalMessage) end
      Loader.disablePlugin(rec)
      assert.equal(503, request(port, "/disabled", token))
      Loader.removeHttpHandlerForPlugin(rec)
      assert.same({ 2 }, { zephyn.pluginCosts()[1].requests })
    end)
  end
end)
