-- KillSwitch.confirmAbove: a pass that would switch off more of the user's
-- enabled plug-ins than the count switches none of them until the user
-- agrees, asks once for a set of answers, and keeps the choice.
local H = dofile(zephyn.specDir .. "/helpers.lua")

local function Status() return import "VoServiceStatus" end

local function kill(title, timestamp)
  return H.json { status = "kill", locale = "en_us", timestamp = timestamp or 1, message_title = title,
                  message_body = "Update it." }
end

local KILLS = { [H.FLICKR_PATH] = kill "Flickr is switched off", [H.MAIL_PATH] = kill "Mail is switched off" }
local OK = H.json { status = "ok", locale = "en_us", timestamp = 2 }

local function guarded(count)
  return H.options { config = { KillSwitch = { confirmAbove = count, StatusCacheDuration = 60 } } }
end

-- Runs checkAllPlugins' first pass to its end.
local function firstPass()
  Status().checkAllPlugins()
  assert.truthy(zephyn.waitForTasks(20))
end

-- The next repeating pass (one cache duration on), to its end.
local function nextPass()
  zephyn.advance(60)
  assert.truthy(zephyn.waitForTasks(20))
end

-- Answers each question of the guard with the next of `choices` (a button
-- title; nil closes the dialog without one) and records what it showed.
local function answering(...)
  local choices, asked = { ... }, {}
  zephyn.view.onModalDialog(function(d)
    local texts = {}
    for _, view in ipairs(d:findAll { kind = "static_text" }) do texts[#texts + 1] = d:value(view, "title") end
    asked[#asked + 1] = { title = d.root.settings.title, texts = texts }
    local choice = table.remove(choices, 1)
    if choice then d:press(choice) end
  end)
  return asked
end

local function enabled()
  return { flickr = H.plugin(H.FLICKR).enabled, mail = H.plugin(H.MAIL).enabled }
end

describe("KillSwitch.confirmAbove", function()
  -- A pass that switches every killed plug-in off and asks nothing.
  local unguarded = {
    { "is off by default", H.options() },
    { "lets a pass within the count switch off without asking", guarded(2) },
  }
  local bad = { -1, 1.5, "2", true }
  for _, value in ipairs(bad) do
    unguarded[#unguarded + 1] = { "refuses a count of " .. tostring(value) .. " and stays off", guarded(value),
      "error: KillSwitch.confirmAbove is not a whole number of at least 0: the guard is off" }
  end
  for _, case in ipairs(unguarded) do
    it(case[1] .. ": every killed plug-in is switched off, nothing asked", case[2], function()
      H.server(KILLS)
      local asked = answering()
      firstPass()
      assert.same({ flickr = false, mail = false }, enabled())
      assert.same({}, asked)
      if case[3] then assert.equal(case[3], H.logged("VoServiceStatus")[1]) end
    end)
  end

  it("above the count asks once, naming the plug-ins and the service's messages, and logs the set", guarded(1), function()
    H.server(KILLS)
    local asked = answering("Switch them off")
    firstPass()
    assert.same({ {
      title = "Switch off 2 plug-ins?",
      texts = {
        "The service status asks to switch off 2 plug-ins of yours at once:",
        "Flickr: Flickr is switched off", "Update it.",
        "Mail: Mail is switched off", "Update it.",
      },
    } }, asked)
    local logged = H.logged("VoServiceStatus")
    assert.truthy(logged[#logged - 1]:find("info: 2 plug-ins to switch off, above KillSwitch.confirmAbove (1); "
      .. "none switched off, asking the user: com.tavix.zephyn.flickr, com.tavix.zephyn.mail", 1, true))
    assert.equal("info: the user chose to switch them off", logged[#logged])
  end)

  local choices = {
    { "switch them off", "Switch them off", { flickr = false, mail = false } },
    { "keep them on for now", "Keep them on for now", { flickr = true, mail = true } },
  }
  for _, case in ipairs(choices) do
    it("\"" .. case[1] .. "\" is kept for the same answers: later passes do as chosen without asking", guarded(1), function()
      H.server(KILLS)
      local asked = answering(case[2])
      firstPass()
      assert.same(case[3], enabled())
      -- The user switches them on again; the answers have not changed.
      for _, id in ipairs({ H.FLICKR, H.MAIL }) do import("VoSdkPluginLoader").enablePlugin(H.plugin(id)) end
      nextPass()
      nextPass()
      assert.same(case[3], enabled())
      assert.equal(1, #asked)
    end)
  end

  it("asks again when the answers change", guarded(1), function()
    local server = H.server(KILLS)
    local asked = answering("Keep them on for now", "Switch them off")
    firstPass()
    nextPass()
    assert.equal(1, #asked)
    server:route(H.MAIL_PATH, kill("Mail is switched off", 5))
    nextPass()
    assert.equal(2, #asked)
    assert.same({ flickr = false, mail = false }, enabled())
  end)

  it("a dialog closed without a choice switches none off, and the next pass asks again", guarded(1), function()
    H.server(KILLS)
    local asked = answering(nil, "Switch them off")
    firstPass()
    assert.same({ flickr = true, mail = true }, enabled())
    assert.equal("info: no choice made: they stay on, and the next pass asks again", H.logged("VoServiceStatus")[#H.logged("VoServiceStatus")])
    nextPass()
    assert.equal(2, #asked)
    assert.same({ flickr = false, mail = false }, enabled())
  end)

  it("lifting a switch still enables a plug-in under the guard", guarded(0), function()
    local server = H.server { [H.FLICKR_PATH] = kill "Flickr is switched off", [H.MAIL_PATH] = OK }
    answering("Switch them off")
    firstPass()
    assert.same({ flickr = false, mail = true }, enabled())
    server:route(H.FLICKR_PATH, OK)
    nextPass()
    assert.same({ flickr = true, mail = true }, enabled())
  end)

  -- Kills arriving over several passes count together: those switched off
  -- without asking stay within the count, however the answers are split.
  describe("counts the kills switched off without asking across passes", function()
    local MAIL_KILL = kill "Mail is switched off"
    local FLICKR_KILL = kill "Flickr is switched off"
    local cases = {
      { "a kill after one switched off unasked asks, and keeping it on keeps it on",
        { { flickr = FLICKR_KILL }, { mail = MAIL_KILL } }, { "Keep them on for now" }, { flickr = false, mail = true }, 1 },
      { "a kill after one switched off unasked asks, and the user may switch it off",
        { { flickr = FLICKR_KILL }, { mail = MAIL_KILL } }, { "Switch them off" }, { flickr = false, mail = false }, 1 },
      { "a lifted kill frees its place: the next kill within the count is not asked",
        { { flickr = FLICKR_KILL }, { flickr = OK }, { mail = MAIL_KILL } }, {}, { flickr = true, mail = false }, 0 },
      { "kills the user confirmed do not count as unasked",
        { { flickr = FLICKR_KILL, mail = MAIL_KILL }, { flickr = OK }, { flickr = kill("Flickr is switched off", 2) } },
        { "Switch them off" }, { flickr = false, mail = false }, 1 },
    }
    for _, case in ipairs(cases) do
      it(case[1], guarded(1), function()
        local server = H.server { [H.FLICKR_PATH] = OK, [H.MAIL_PATH] = OK }
        local asked = answering(unpack(case[3]))
        for i, answers in ipairs(case[2]) do
          if answers.flickr then server:route(H.FLICKR_PATH, answers.flickr) end
          if answers.mail then server:route(H.MAIL_PATH, answers.mail) end
          if i == 1 then firstPass() else nextPass() end
        end
        assert.same(case[4], enabled())
        assert.equal(case[5], #asked)
      end)
    end

    it("a kill's message shown for one plug-in counts too", guarded(1), function()
      H.server { [H.FLICKR_PATH] = kill "Flickr is switched off", [H.MAIL_PATH] = OK }
      local asked = answering("Keep them on for now")
      firstPass()
      H.store(H.MAIL, { status = "kill", timestamp = 1, message_title = "Mail is switched off" })
      assert.is_nil(H.inTask(function() return Status().showKillSwitchForPlugin(H.MAIL) end))
      assert.same({ flickr = false, mail = true }, enabled())
      assert.equal(1, #asked)
    end)

    it("the question and the log name the kills switched off before", guarded(1), function()
      local server = H.server { [H.FLICKR_PATH] = kill "Flickr is switched off", [H.MAIL_PATH] = OK }
      local asked = answering("Keep them on for now")
      firstPass()
      server:route(H.MAIL_PATH, kill "Mail is switched off")
      nextPass()
      assert.same({ {
        title = "Switch off 1 plug-in?",
        texts = {
          "The service status asks to switch off 1 plug-in of yours at once:",
          "1 more was switched off before without asking.",
          "Mail: Mail is switched off", "Update it.",
        },
      } }, asked)
      local logged = H.logged("VoServiceStatus")
      assert.equal("info: 1 plug-ins to switch off and 1 switched off before without asking, above "
        .. "KillSwitch.confirmAbove (1); none switched off, asking the user: com.tavix.zephyn.mail", logged[#logged - 1])
    end)
  end)

  it("the stored kills shown at start follow the choice kept for them", guarded(1), function()
    H.store(H.FLICKR, { status = "kill", timestamp = 1, message_title = "Flickr is switched off", plugin_version = "2.1.0" })
    H.store(H.MAIL, { status = "kill", timestamp = 1, message_title = "Mail is switched off" })
    local asked = answering("Keep them on for now")
    H.inTask(function() Status().showKillSwitchMsgIfAny() end)
    H.inTask(function() Status().showKillSwitchMsgIfAny() end)
    assert.equal(1, #asked)
    assert.same({ flickr = true, mail = true }, enabled())
    assert.same({}, H.dialogs())
  end)
end)
