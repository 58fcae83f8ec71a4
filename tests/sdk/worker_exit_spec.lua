-- The end of a host whose worker functions never return, run as a person
-- runs the spec command (the program running this spec, as a process of its
-- own, stopped by timeout after 60 s if it hangs).
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local capture = S.capture

local ZEPHYN = S.program()

describe("a stuck worker function", function()
  it("does not keep its host from ending: stopped, or left behind inside a C function", function()
    local out = capture(("timeout 60 %s test %s/fixtures/stuck/stuck_worker.lua 2>&1; echo status $?"):format(
      ZEPHYN, zephyn.specDir))
    assert.truthy(out:find("1 passed, 0 failed", 1, true), out)
    assert.truthy(out:find("status 0\n$"), out)
  end)
end)
