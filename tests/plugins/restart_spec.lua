-- Restarts: `zephyn run` (the program running this spec) twice on the same
-- profile, as two processes.
local H = dofile(zephyn.specDir .. "/helpers.lua")

local ZEPHYN = H.program()

-- Runs `script` on a new host with the profile; returns its output.
local function run(profile, script, dir)
  local file = dir .. "/script.lua"
  H.writeFile(file, script)
  local out = H.capture(("%s run --profile %s %s 2>&1; echo \"#exit $?\""):format(
    H.quote(ZEPHYN), H.quote(profile), H.quote(file)))
  assert.truthy(out:find("#exit 0\n$"), out)
  return (out:gsub("#exit 0\n$", ""))
end

local LIST = [[
for _, rec in (import "VoSdkPluginLoader").allPlugins() do
  print(rec.id, rec.status, rec.enabled, rec.loadedFromStandardSearchPath)
end
]]

describe("the plug-in loader across a restart", function()
  it("loads installed plug-ins again with their enabled choice; an uninstalled one stays gone", function()
    local dir = H.tempDir(finally)
    local profile = dir .. "/profile"
    local probe = H.abs(H.FIXTURES .. "/Probe.zpplugin")
    local twin = H.abs(H.FIXTURES .. "/ProbeTwin.zpplugin")
    run(profile, ([[
      local Loader = import "VoSdkPluginLoader"
      Loader.disablePlugin(Loader.installPluginAtPath(%q))
      Loader.installPluginAtPath(%q)
    ]]):format(probe, twin), dir)
    assert.are.equal("com.zephyn.tests.probe\tdisabled\tfalse\tfalse\n" ..
      "com.zephyn.tests.probetwin\tok\ttrue\tfalse\n", run(profile, LIST, dir))

    run(profile, [[
      local Loader = import "VoSdkPluginLoader"
      for _, rec in Loader.allPlugins() do
        if rec.id == "com.zephyn.tests.probe" then Loader.enablePlugin(rec) else Loader.uninstallPlugin(rec) end
      end
    ]], dir)
    assert.are.equal("com.zephyn.tests.probe\tok\ttrue\tfalse\n", run(profile, LIST, dir))
  end)

  it("shows a remembered folder that has gone as broken, keeping it remembered", function()
    local dir = H.tempDir(finally)
    local profile = dir .. "/profile"
    local path = H.copyPlugin(H.FIXTURES .. "/Probe.zpplugin", dir)
    run(profile, ("(import 'VoSdkPluginLoader').installPluginAtPath(%q)"):format(path), dir)
    os.execute("rm -rf " .. H.quote(path))
    local expected = path .. "\tbroken\tfalse\tfalse\n"
    assert.are.equal(expected, run(profile, LIST, dir))
    assert.are.equal(expected, run(profile, LIST, dir))
  end)
end)
