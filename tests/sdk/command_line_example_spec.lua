-- The CommandLine sample plug-in on the real shell backend: its task runs
-- a command line through ZpTasks.execute, and its second task ends as well,
-- whether the command ran or could not.

local function sampleLog()
  local list = {}
  for _, entry in ipairs(zephyn.logged()) do
    if entry.logger == "CommandLine" then list[#list + 1] = entry.message end
  end
  return list
end

local errorDialogs = dofile(zephyn.specDir .. "/helpers.lua").errorDialogs

local function installAndRun()
  local record = import("VoSdkPluginLoader").installPluginAtPath(
    zephyn.specDir .. "/../../examples/plugins/CommandLine.zpplugin")
  assert.equal("ok", record.status)
  assert.is_true(zephyn.waitForTasks(20))
  zephyn.advance(1)
end

describe("the CommandLine sample plug-in", function()
  it("runs its command line on a Mac host and logs the output", { platform = "mac" }, function()
    installAndRun()
    local log = sampleLog()
    assert.equal(3, #log)
    assert.equal("'uname -s; sleep 0.2; echo done' exited with 0", log[1])
    assert.matches("^output: %S+\ndone\n$", log[2])
    assert.matches("^the main thread had %d+ turns while the command ran$", log[3])
    assert.same({}, errorDialogs())
  end)

  it("shows why cmd cannot run on this Windows host, and ends both tasks", { platform = "win" }, function()
    installAndRun()
    assert.same({ "VoWorkspace.shellExecute: cannot run 'cmd': this host has no Windows command interpreter "
      .. "(the recording backend, Workspace.backend = \"recording\", records such requests)" }, errorDialogs())
    assert.equal(1, #sampleLog())
    assert.matches("^the main thread had %d+ turns while the command ran$", sampleLog()[1])
  end)
end)
