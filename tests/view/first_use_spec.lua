-- The view toolkit opens on first use (not at the start of a host): the
-- first import of one of its modules, or the first use of VoDialogs,
-- ZpDialogs or zephyn.view. Nothing here touches it at the top, so that
-- each case starts with the toolkit closed.

local function complete()
  local VoDialogs, ZpDialogs = import "VoDialogs", import "ZpDialogs"
  for _, name in ipairs({ "message", "runOpenPanel", "runSavePanel", "presentModalDialog", "showErrorDialog",
    "showError", "attachErrorDialogToFunctionContext", "messageWithDoNotShow", "resetDoNotShowFlag" }) do
    assert.equal("function", type(VoDialogs[name]), "VoDialogs." .. name)
  end
  for _, name in ipairs({ "message", "runOpenPanel", "runSavePanel", "presentModalDialog", "messageWithDoNotShow",
    "resetDoNotShowFlag", "showErrorDialog" }) do
    assert.equal(VoDialogs[name], ZpDialogs[name], "ZpDialogs." .. name)
  end
  assert.is_nil(getmetatable(VoDialogs))
  assert.is_nil(getmetatable(ZpDialogs))
  assert.equal("function", type(zephyn.view.driver))
  assert.equal("function", type(import("VoView").osFactory))
  assert.equal("ok", VoDialogs.message("Hello"))
  assert.same({ { kind = "message", text = "Hello" } }, zephyn.dialogs())
end

describe("the view toolkit", function()
  local firsts = {
    { "an import of a view module", function() import "VoSectionedDialog" end },
    { "a read of a VoDialogs field", function() local _ = import("VoDialogs").runOpenPanel end },
    { "a read of a ZpDialogs field", function() local _ = import("ZpDialogs").messageWithDoNotShow end },
    { "a read of zephyn.view", function() local _ = zephyn.view end },
  }
  for _, first in ipairs(firsts) do
    it("is complete whatever opens it first: " .. first[1], function()
      first[2]()
      complete()
    end)
  end

  it("asks a VoDialogs.message taken before it opened as a question", function()
    local message = import("VoDialogs").message
    assert.equal("ok", message("Hello"))
    local asked = zephyn.view.questions()
    assert.same({ 1, "message", "Hello" }, { #asked, asked[1].kind, asked[1].settings.text })
  end)

  it("keeps what a script set in VoDialogs and ZpDialogs before it opened", function()
    local VoDialogs, ZpDialogs = import "VoDialogs", import "ZpDialogs"
    local function stub() return "stubbed" end
    VoDialogs.runOpenPanel = stub
    ZpDialogs.message = stub
    import "VoView"
    assert.equal(stub, VoDialogs.runOpenPanel)
    assert.equal(stub, ZpDialogs.message)
    assert.equal("function", type(VoDialogs.runSavePanel))
  end)
end)
