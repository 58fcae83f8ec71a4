-- VoPreferences.user and ZpPrefs.prefsForPlugin: the values they keep, the
-- values they refuse, and plug-in preferences kept apart per identifier.

local VoPreferences = import "VoPreferences"
local ZpPrefs = import "ZpPrefs"

local function errorOf(f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok)
  return (tostring(err):gsub("^[^:]+:%d+: ", ""))
end

describe("VoPreferences.user", function()
  it("keeps nil, booleans, numbers, strings and nested tables", function()
    local user = VoPreferences.user
    local values = {
      no = false, yes = true, zero = 0, big = 2 ^ 60, third = 1 / 3, huge = 1 / 0,
      text = "line\nwith \0 and \255", empty = "",
      answer = { status = "kill", timestamp = 1700000000, list = { 1, "two", { deep = true } } },
    }
    for key, value in pairs(values) do user[key] = value end
    for key, value in pairs(values) do assert.same(value, user[key]) end
    assert.is_nil(user.never)
    user.text = nil
    assert.is_nil(user.text)
  end)

  it("gives a table back as a fresh copy that keeps nothing until assigned again", function()
    local user = VoPreferences.user
    user.answer = { status = "ok" }
    local copy = user.answer
    assert.are_not.equal(copy, user.answer)
    copy.status = "kill"
    assert.equal("ok", user.answer.status)
    user.answer = copy
    assert.equal("kill", user.answer.status)
  end)

  it("refuses a value it cannot keep and keeps the stored one", function()
    local user = VoPreferences.user
    user.answer = { status = "ok" }
    local cycle = {}
    cycle.again = cycle
    local cases = {
      { print, "VoPreferences.user.answer: cannot keep a function at value" },
      { { status = "kill", hook = print }, "VoPreferences.user.answer: cannot keep a function at value.hook" },
      { { list = { io.stdout } }, "VoPreferences.user.answer: cannot keep a userdata at value.list[1]" },
      { cycle, "VoPreferences.user.answer: cannot keep a table that contains itself at value.again" },
      { setmetatable({}, {}), "VoPreferences.user.answer: cannot keep a table with a metatable at value" },
      { import("VoObservations").makeTable(), "VoPreferences.user.answer: cannot keep a table with a metatable at value" },
    }
    for _, case in ipairs(cases) do
      assert.equal(case[2], errorOf(function() user.answer = case[1] end))
      assert.same({ status = "ok" }, user.answer)
    end
    assert.equal('VoPreferences.user["odd key"]: cannot keep a function at value',
      errorOf(function() user["odd key"] = print end))
  end)

  it("takes string keys only", function()
    local user = VoPreferences.user
    assert.equal("VoPreferences.user: a preference key must be a string, got number",
      errorOf(function() user[1] = true end))
    assert.equal("VoPreferences.user: a preference key must be a string, got boolean",
      errorOf(function() return user[true] end))
  end)

  it("is walked in key order by VoPreferences.pairs", function()
    local user = VoPreferences.user
    user.b, user.a, user.c = 2, { 1 }, "three"
    ZpPrefs.prefsForPlugin("com.example.a").other = true
    local keys, values = {}, {}
    for key, value in VoPreferences.pairs(user) do
      keys[#keys + 1] = key
      values[key] = value
    end
    assert.same({ "a", "b", "c" }, keys)
    assert.same({ a = { 1 }, b = 2, c = "three" }, values)
    assert.is_nil(next(user))  -- the table itself stays empty
    assert.equal("bad argument #1 to 'pairs' (preference table expected, got table)",
      errorOf(VoPreferences.pairs, {}))
  end)

  it("starts with the case's prefs option", { prefs = { seeded = { a = 1 }, flag = false } }, function()
    assert.same({ a = 1 }, VoPreferences.user.seeded)
    assert.is_false(VoPreferences.user.flag)
    VoPreferences.user.leaked = "from an earlier case"
  end)

  it("starts empty in every case", function()
    assert.is_nil(VoPreferences.user.leaked)
    assert.is_nil(VoPreferences.user.seeded)
  end)
end)

describe("ZpPrefs.prefsForPlugin", function()
  it("keeps each identifier's preferences apart from the others' and the user's", function()
    local ids = { "com.example.a", "com.example.b", "../../x", "/etc/passwd", "user", "", "it's \"quoted\"" }
    for i, id in ipairs(ids) do ZpPrefs.prefsForPlugin(id).KillSwitchResponse = { n = i } end
    VoPreferences.user.KillSwitchResponse = "user"
    for i, id in ipairs(ids) do
      assert.same({ n = i }, ZpPrefs.prefsForPlugin(id).KillSwitchResponse)
    end
    assert.equal("user", VoPreferences.user.KillSwitchResponse)
    assert.is_nil(ZpPrefs.prefsForPlugin("com.example.c").KillSwitchResponse)
  end)

  it("gives the same table for the same identifier", function()
    assert.equal(ZpPrefs.prefsForPlugin("com.example.a"), ZpPrefs.prefsForPlugin("com.example.a"))
    assert.are_not.equal(ZpPrefs.prefsForPlugin("com.example.a"), ZpPrefs.prefsForPlugin("com.example.b"))
  end)

  it("names the plug-in in its errors", function()
    local prefs = ZpPrefs.prefsForPlugin("com.example.a")
    assert.equal('ZpPrefs.prefsForPlugin("com.example.a").hook: cannot keep a function at value',
      errorOf(function() prefs.hook = print end))
    assert.equal("bad argument #1 to 'prefsForPlugin' (string expected, got nil)",
      errorOf(ZpPrefs.prefsForPlugin, nil))
  end)
end)
