-- The CommandLine sample plug-in on the real shell backend: its task runs
-- a command line through ZpTasks.execute (on a Windows host through Wine's
-- cmd, in the host's own Wine prefix), and its second task ends as well,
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
  assert.is_true(zephyn.waitForTasks(60))
  zephyn.advance(1)
  return record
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

  it("runs ver through Wine's cmd on a Windows host and logs the output", { platform = "win" }, function()
    installAndRun()
    local log = sampleLog()
    assert.equal("'ver' exited with 0", log[1])
    assert.matches("^output: %s*Microsoft Windows [%d%.]+%s*$", log[2])
    assert.matches("^the main thread had %d+ turns while the command ran$", log[#log])
    assert.same({}, errorDialogs())
  end)

  it("says that no Windows command interpreter is present where there is no Wine, without a dialog",
    { platform = "win", config = { Workspace = { wine = "/no/such/wine" } } }, function()
    local record = installAndRun()
    local why = "VoWorkspace.shellExecute: cannot run 'cmd': Windows command lines run through Wine on this host, "
      .. "and '/no/such/wine' was not found (Debian's package wine provides it; Workspace.wine names another)"
    assert.same({}, zephyn.dialogs())
    assert.equal("ok", record.status)
    assert.same({}, record.errors)
    local log = sampleLog()
    assert.equal(2, #log)
    assert.equal("no Windows command interpreter is present on this host, so 'ver' did not run: " .. why, log[1])
    assert.matches("^the main thread had %d+ turns while the command ran$", log[2])
  end)

  it("names itself in the error dialog and its diagnostics when cmd fails otherwise", { platform = "win",
    config = { Workspace = { wine = "/bin/false", winePrefix = "/dev/null/wine" } } }, function()
    local record = installAndRun()
    local why = "VoWorkspace.shellExecute: cannot make the Wine prefix /dev/null/wine: Not a directory"
    local about = "The task “Command line sample” of the plug-in “Command Line” failed."
    local dialogs = {}
    for _, d in ipairs(zephyn.dialogs()) do dialogs[#dialogs + 1] = { d.kind, d.text, d.info } end
    assert.same({ { "error", why, about } }, dialogs)
    assert.equal("warnings", record.status)
    assert.equal(1, #record.errors)
    assert.equal(about, record.errors[1].userMessage)
    assert.equal(why .. " at CommandLine.zpplugin/Init.lua:23 (in the task Command line sample)",
      record.errors[1].internalMessage)
    assert.equal(1, #sampleLog())
    assert.matches("^the main thread had %d+ turns while the command ran$", sampleLog()[1])
  end)
end)
