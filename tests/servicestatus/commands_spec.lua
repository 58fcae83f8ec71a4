-- The kill switch on a real clock, in `zephyn plugins` and `zephyn run`
-- (the program running this spec, started as a process of its own) against
-- a test server of this spec's host, which answers from its own threads
-- while this spec waits for the process.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local H = dofile(zephyn.specDir .. "/helpers.lua")

local KILL = H.json { status = "kill", locale = "en_us", timestamp = 1,
  message_title = "Tethered Capture is switched off", message_body = "Update it." }

describe("the kill switch on a real clock", function()
  it("zephyn plugins runs the first pass before the listing and shows the kill message", function()
    local server = zephyn.testServer { routes = { [H.path("tether", "1.0.0")] = KILL }, maxRequests = 20, maxSeconds = 20 }
    -- A fresh profile: one that holds a stored answer asks nobody.
    local out = H.zephyn("plugins --temporary-profile --plugins examples/plugins --set KillSwitch.ServerAddress="
      .. server:url("/api/service_status/"))
    assert.truthy(out:find("[message] Tethered Capture is switched off - Update it.\n", 1, true), out)
    assert.truthy(out:find("disabled     Tethered Capture (com.tavix.zephyn.tether) 1.0.0\n", 1, true), out)
    assert.equal(1, server:requestCount())
  end)

  it("a check waiting on a slow server leaves the main thread to other tasks", function()
    local server = zephyn.testServer {
      routes = { [H.FLICKR_PATH] = { status = 200, body = '{"status":"ok","locale":"en_us"}', delay = 1 } },
      maxRequests = 20, maxSeconds = 20,
    }
    local dir = S.tempDir(finally)
    local script = dir .. "/script.lua"
    local f = assert(io.open(script, "w"))
    f:write([[
      local Context, EventLoop = import "ZpFunctionContext", import "VoEventLoop"
      local result, turns = nil, 0
      Context.postAsyncTaskWithContext("check", function()
        result = import("VoServiceStatus").check { pluginId = "com.tavix.zephyn.flickr" }
      end)
      Context.postAsyncTaskWithContext("other", function()
        while result == nil do turns = turns + 1; EventLoop.sleep(0.01) end
        print(result.status, turns)
      end)
    ]])
    f:close()
    local out = H.zephyn(("run --plugins %s --set KillSwitch.ServerAddress=%s %s"):format(
      H.FIXTURES, server:url("/api/service_status/"), H.quote(script)))
    local status, turns = out:match("^(%a+)\t(%d+)\n$")
    assert.equal("ok", status, out)
    assert.truthy(tonumber(turns) >= 20, out)
    assert.equal(1, server:requestCount())
  end)
end)
