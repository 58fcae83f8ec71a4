-- ZpDialogs.messageWithDoNotShow and resetDoNotShowFlag: the choice not
-- to see a message again, kept in the user preferences; and ZpDialogs.message
-- as a question.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local Dialogs = import "ZpDialogs"

local KEY = "com.example.plugin_NOtShowKillSwitchAnyMore"
local NOTICE = { message = "A notice", info = "Its text.", actionPrefKey = KEY }
local DO_NOT_SHOW = { button = "ok", doNotShow = true }

local function shown()
  local list = {}
  for _, d in ipairs(zephyn.dialogs()) do list[#list + 1] = { d.kind, d.text, d.info } end
  return list
end

local quote, capture = S.quote, S.capture

describe("ZpDialogs.messageWithDoNotShow", function()
  it("shows the message, records it and answers ok by default", function()
    assert.same({ button = "ok", doNotShow = false }, Dialogs.messageWithDoNotShow(NOTICE))
    assert.same({ button = "ok", doNotShow = false }, Dialogs.messageWithDoNotShow(NOTICE))
    assert.same({ { "messageWithDoNotShow", "A notice", "Its text." }, { "messageWithDoNotShow", "A notice", "Its text." } }, shown())
    assert.is_nil(import("VoPreferences").user[KEY])
  end)

  it("shows nothing once the user chose not to see it again", function()
    zephyn.view.queueAnswer("messageWithDoNotShow", DO_NOT_SHOW)
    assert.same(DO_NOT_SHOW, Dialogs.messageWithDoNotShow(NOTICE))
    assert.is_true(import("VoPreferences").user[KEY])
    assert.is_nil(Dialogs.messageWithDoNotShow(NOTICE))
    assert.is_nil(import("VoDialogs").messageWithDoNotShow(NOTICE))
    assert.equal(1, #shown())
    -- Another key is another choice.
    assert.same({ button = "ok", doNotShow = false }, Dialogs.messageWithDoNotShow { message = "Other", actionPrefKey = "other" })
  end)

  it("waits inside a task until the user answers", function()
    local answer
    import("ZpFunctionContext").postAsyncTaskWithContext("notice", function()
      answer = Dialogs.messageWithDoNotShow(NOTICE)
    end)
    zephyn.runTasks()
    assert.is_nil(answer)
    local pending = zephyn.view.pendingQuestions()
    assert.equal(1, #pending)
    assert.same({ "messageWithDoNotShow", "A notice", "Its text.", KEY },
      { pending[1].kind, pending[1].settings.message, pending[1].settings.info, pending[1].settings.actionPrefKey })
    zephyn.view.answer("messageWithDoNotShow", DO_NOT_SHOW)
    zephyn.runTasks()
    assert.same(DO_NOT_SHOW, answer)
    assert.is_true(import("VoPreferences").user[KEY])
  end)

  it("keeps the choice across a restart", function()
    local dir = S.tempDir(finally)
    local zephynExe = S.program()
    local function run(script)
      local file = dir .. "/script.lua"
      S.writeFile(file, script)
      return capture(("%s run --profile %s %s 2>/dev/null"):format(quote(zephynExe), quote(dir .. "/profile"), quote(file)))
    end
    local call = ("print(import('ZpDialogs').messageWithDoNotShow { message = 'A notice', actionPrefKey = %q })"):format(KEY)
    assert.truthy(run("zephyn.view.queueAnswer('messageWithDoNotShow', { doNotShow = true })\n" .. call):find("^table"))
    assert.equal("nil\n", run(call))
    assert.truthy(run(("import('ZpDialogs').resetDoNotShowFlag(%q, %q)\n"):format("com.example.plugin", "NOtShowKillSwitchAnyMore") .. call):find("^table"))
  end)

  it("refuses a call without a message", function()
    assert.has_error(function() Dialogs.messageWithDoNotShow("text") end, "ZpDialogs.messageWithDoNotShow: must use named arguments syntax")
    assert.has_error(function() Dialogs.messageWithDoNotShow { info = "x" } end, "ZpDialogs.messageWithDoNotShow: message must be a string, got nil")
    assert.has_error(function() Dialogs.messageWithDoNotShow { message = "m", actionPrefKey = 3 } end, "ZpDialogs.messageWithDoNotShow: actionPrefKey must be a string, got number")
  end)
end)

describe("ZpDialogs.resetDoNotShowFlag", function()
  it("maps an identifier and a word to identifier_word, bringing that message back", function()
    local prefs = import("VoPreferences").user
    prefs[KEY] = true
    prefs["com.example.other_NOtShowKillSwitchAnyMore"] = true
    Dialogs.resetDoNotShowFlag("com.example.plugin", "NOtShowKillSwitchAnyMore")
    assert.is_nil(prefs[KEY])
    assert.is_true(prefs["com.example.other_NOtShowKillSwitchAnyMore"])
    assert.same({ button = "ok", doNotShow = false }, Dialogs.messageWithDoNotShow(NOTICE))
  end)

  it("clears a key given alone, or the bare word with no identifier", function()
    local prefs = import("VoPreferences").user
    prefs.someChoice = true
    prefs.NOtShowKillSwitchAnyMore = true
    Dialogs.resetDoNotShowFlag("someChoice")
    Dialogs.resetDoNotShowFlag(nil, "NOtShowKillSwitchAnyMore")
    assert.same({ nil, nil }, { prefs.someChoice, prefs.NOtShowKillSwitchAnyMore })
    assert.has_error(function() Dialogs.resetDoNotShowFlag() end, "ZpDialogs.resetDoNotShowFlag: a key is needed")
  end)
end)

describe("ZpDialogs.message", function()
  it("is a question: a task waits for the answer, outside one it is ok", function()
    assert.equal("ok", Dialogs.message("Title", "Text"))
    local answer
    import("ZpFunctionContext").postAsyncTaskWithContext("message", function()
      answer = Dialogs.message("Switched off", "Why.")
    end)
    zephyn.runTasks()
    assert.is_nil(answer)
    zephyn.view.answer("message", "ok")
    zephyn.runTasks()
    assert.equal("ok", answer)
    assert.same({ { "message", "Title", "Text" }, { "message", "Switched off", "Why." } }, shown())
  end)
end)
