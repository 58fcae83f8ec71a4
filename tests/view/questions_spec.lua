-- Questions (messages and panels) and modal dialogs with the headless
-- driver.

local VoDialogs = import "VoDialogs"
local VoView = import "VoView"
local ZpFunctionContext = import "ZpFunctionContext"

local f = VoView.osFactory()

local function inTask(fn)
  ZpFunctionContext.postAsyncTaskWithContext("spec task", fn)
end

describe("questions outside a task", function()
  it("take the default answer and are recorded", function()
    assert.equal("ok", VoDialogs.message("Hello", "More"))
    assert.is_nil(VoDialogs.runOpenPanel { title = "Open", canChooseFiles = true })
    assert.is_nil(VoDialogs.runSavePanel { title = "Save", requiredFileType = "txt" })
    local asked = zephyn.view.questions()
    assert.same({ "message", "openPanel", "savePanel" }, { asked[1].kind, asked[2].kind, asked[3].kind })
    assert.same({ text = "Hello", info = "More" }, asked[1].settings)
    assert.same({ title = "Open", canChooseFiles = true }, asked[2].settings)
    assert.same({ "default", "ok" }, { asked[1].by, asked[1].answer })
    assert.same({ { kind = "message", text = "Hello", info = "More" } }, zephyn.dialogs())
  end)

  it("take an answer queued for their kind, once", function()
    zephyn.view.queueAnswer("openPanel", { "/tmp/x.zpplugin" })
    zephyn.view.queueAnswer("savePanel", "/tmp/log.txt")
    assert.equal("/tmp/log.txt", VoDialogs.runSavePanel {})
    assert.same({ "/tmp/x.zpplugin" }, VoDialogs.runOpenPanel {})
    assert.is_nil(VoDialogs.runOpenPanel {})
    assert.equal("queued", zephyn.view.questions()[2].by)
  end)

  it("check their settings", function()
    assert.has_error(function() VoDialogs.runOpenPanel() end, "VoDialogs.runOpenPanel: settings table expected, got nil")
  end)
end)

describe("questions inside a task", function()
  it("wait until they are answered", function()
    local got
    inTask(function() got = { VoDialogs.runOpenPanel { title = "Add" } } end)
    zephyn.runTasks()
    local pending = zephyn.view.pendingQuestions()
    assert.same({ "openPanel", "Add" }, { pending[1].kind, pending[1].settings.title })
    assert.is_nil(got)
    zephyn.view.answer(pending[1].id, { "/a/b.zpplugin" })
    assert.same({ { "/a/b.zpplugin" } }, got)
    assert.same({}, zephyn.view.pendingQuestions())
  end)

  it("refuse a second answer", function()
    inTask(function() VoDialogs.message("Once") end)
    zephyn.runTasks()
    local id = zephyn.view.pendingQuestions()[1].id
    zephyn.view.answer("message", "ok")
    assert.has_error(function() zephyn.view.answer(id, "ok") end, "answer: question " .. id .. " is answered already")
  end)
end)

describe("modal dialogs", function()
  local function makeDialog(log)
    return f:dialog {
      title = "Spec dialog",
      f:push_button { title = "Open", action = function()
        log[#log + 1] = VoDialogs.runOpenPanel { title = "Pick" } or "cancelled"
      end },
      f:push_button { title = "Done", default = true },
    }
  end

  local function drive(log)
    return function(d)
      d:press("Open")
      assert.equal("openPanel", d:questions()[1].kind)
      d:answer("openPanel", { "/picked" })
      assert.same({ { "/picked" } }, log)
      d:press("Open")
      d:answer(d:questions()[1], nil)
      d:press("Done")
      assert.is_false(d:isOpen())
    end
  end

  it("hand control to the driver and return when Done closes it, from the main thread", function()
    local log = {}
    zephyn.view.onModalDialog(drive(log))
    assert.equal("ok", VoDialogs.presentModalDialog(makeDialog(log)))
    assert.same({ { "/picked" }, "cancelled" }, log)
  end)

  it("do the same when shown from inside a task", function()
    local log, result = {}, nil
    zephyn.view.onModalDialog(drive(log))
    inTask(function() result = VoDialogs.presentModalDialog(makeDialog(log)) end)
    zephyn.runTasks()
    assert.equal("ok", result)
    assert.same({ { "/picked" }, "cancelled" }, log)
  end)

  it("close at once without a driver", function()
    assert.equal("ok", VoDialogs.presentModalDialog(makeDialog({})))
  end)

  it("pass the driver's error on to the caller", function()
    zephyn.view.onModalDialog(function(d) d:press("Nothing such") end)
    assert.has_error(function() VoDialogs.presentModalDialog(makeDialog({})) end)
    assert.same({}, zephyn.view.openDialogs())
  end)

  it("take the operations as data, as a backend sends them", function()
    local props = import("VoObservations").makeTable { on = false }
    local box = f:checkbox { title = "On", value = VoView.bind "on" }
    local dialog = f:dialog { bind_to_object = props, box }
    zephyn.view.onModalDialog(function(d)
      zephyn.view.act { op = "tick", view = box.id, state = true }
      zephyn.view.act { op = "close", view = d.root.id, result = "cancel" }
    end)
    assert.equal("cancel", VoDialogs.presentModalDialog(dialog))
    assert.is_true(props.on)
  end)

  it("show a value again to what follows its key, in the dialogs that hold it there only", function()
    local Observations = import "VoObservations"
    local shown, other = {}, {}
    local props = Observations.makeTable { shown = shown }
    local seen = {}
    Observations.addPersistentObserver(props, "shown", seen, function(_, _, _, value) seen[#seen + 1] = value or false end)
    local dialog = f:dialog { bind_to_object = props, f:push_button { title = "Done", default = true } }
    local counts = {}
    zephyn.view.onModalDialog(function(d)
      counts = { zephyn.view.showAgain("shown", other), zephyn.view.showAgain("shown", shown) }
      d:press("Done")
    end)
    VoDialogs.presentModalDialog(dialog)
    zephyn.view.onModalDialog(nil)
    assert.same({ { 0, 1 }, { false, shown } }, { counts, seen })
    assert.equal(shown, props.shown)
    assert.equal(0, zephyn.view.showAgain("shown", shown))
    assert.has_error(function() zephyn.view.showAgain("shown") end, "zephyn.view.showAgain: key and value expected")
  end)
end)
