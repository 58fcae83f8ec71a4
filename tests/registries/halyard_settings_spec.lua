-- VoHalyardSettings on the built library, with mock preferences and with
-- the host's user preferences.

local function settings()
  return import "VoHalyardSettings"
end

local function fieldList(prefix)
  return {
    preferencesPrefix = prefix,
    { key = "size", default = 1024 },
    { key = "sharpen", default = false },
    { key = "title", default = "Untitled" },
  }
end

-- A field function that records the one table it gets.
local function recorder(calls)
  return function(...)
    calls[#calls + 1] = { n = select("#", ...), ... }
  end
end

describe("VoHalyardSettings", function()
  it("checks its named arguments before changing anything", function()
    local cases = {
      { "copyDefaultsToPrefs", nil, "VoHalyardSettings.copyDefaultsToPrefs: must use named-arguments syntax" },
      { "copyDefaultsToPrefs", "fields", "VoHalyardSettings.copyDefaultsToPrefs: must use named-arguments syntax" },
      { "copyDefaultsToPrefs", {}, "assertion failed!" },
      { "copyTableToPrefs", nil, "VoHalyardSettings.copyTableToPrefs: must use named arguments syntax" },
      { "copyTableToPrefs", { fields = fieldList("p_") },
        "VoHalyardSettings.copyTableToPrefs: missing paramsTable argument" },
      { "copyTableToPrefs", { paramsTable = { size = 1 } }, "VoHalyardSettings.copyTableToPrefs: missing fields argument" },
      { "copyTableToPrefs", { paramsTable = { size = 1 }, fields = fieldList() }, "assertion failed!" },
      { "fillInDefaultSettings", 42, "VoHalyardSettings.fillInDefaultSettings: must use named arguments syntax" },
      { "fillInDefaultSettings", { initialSettings = {} },
        "VoHalyardSettings.fillInDefaultSettings: missing fields argument" },
    }
    for _, case in ipairs(cases) do
      local prefs = {}
      local args = case[2]
      if type(args) == "table" then args.mockPrefs = prefs end
      assert.has_error(function() settings()[case[1]](args) end, case[3])
      assert.same({}, prefs)
      if type(args) == "table" and args.initialSettings then assert.same({}, args.initialSettings) end
    end
  end)

  it("fails on a field without key, keeping the fields before", function()
    local cases = {
      { "copyDefaultsToPrefs", {}, "attempt to concatenate field 'key' (a nil value)", { p_size = 1024 } },
      { "copyTableToPrefs", { paramsTable = { size = 5 } }, "attempt to concatenate field 'key' (a nil value)",
        { p_size = 5 } },
      { "fillInDefaultSettings", {}, "table index is nil", { size = 1024 } },
    }
    for _, case in ipairs(cases) do
      local fields = fieldList("p_")
      fields[2] = { default = true }
      local args, changed = case[2], {}
      args.fields = fields
      if case[1] == "fillInDefaultSettings" then args.initialSettings = changed else args.mockPrefs = changed end
      assert.has_error(function() settings()[case[1]](args) end, case[3])
      assert.same(case[4], changed)
    end
  end)

  describe("copyDefaultsToPrefs", function()
    it("takes prefPrefix over the list's preferencesPrefix, else the bare keys", function()
      local cases = {
        { "arg_", "list_", "arg_" },
        { "", "list_", "" },
        { nil, "list_", "list_" },
        { nil, nil, "" },
      }
      for _, case in ipairs(cases) do
        local prefs = {}
        settings().copyDefaultsToPrefs { fields = fieldList(case[2]), prefPrefix = case[1], mockPrefs = prefs }
        local p = case[3]
        assert.same({ [p .. "size"] = 1024, [p .. "sharpen"] = false, [p .. "title"] = "Untitled" }, prefs)
      end
    end)

    it("never overwrites a stored value, false included", function()
      local prefs = { p_size = 2048, p_title = false }
      settings().copyDefaultsToPrefs { fields = fieldList("p_"), mockPrefs = prefs }
      assert.same({ p_size = 2048, p_sharpen = false, p_title = false }, prefs)
    end)

    it("lets a field's own function replace the standard step", function()
      local calls, prefs = {}, { p_title = "Kept" }
      local fields = fieldList("p_")
      fields[1].copyDefaultToPref = recorder(calls)
      fields[3].copyDefaultToPref = recorder(calls)
      settings().copyDefaultsToPrefs { fields = fields, mockPrefs = prefs }
      assert.same({ { n = 1, { prefs = prefs, prefKey = "p_size", default = 1024 } } }, calls)
      assert.equal(prefs, calls[1][1].prefs)
      assert.same({ p_sharpen = false, p_title = "Kept" }, prefs)
    end)

    it("writes the host's user preferences when no mock is given", function()
      local user = import("VoPreferences").user
      user.p_size = 512
      settings().copyDefaultsToPrefs { fields = fieldList("p_") }
      assert.equal(512, user.p_size)
      assert.is_false(user.p_sharpen)
      assert.equal("Untitled", user.p_title)
    end)
  end)

  describe("copyTableToPrefs", function()
    it("always overwrites, and a missing value clears the preference", function()
      local prefs = { p_size = 2048, p_sharpen = true, p_title = "Old", other = "untouched" }
      settings().copyTableToPrefs {
        paramsTable = { size = 640, sharpen = false }, fields = fieldList("p_"), mockPrefs = prefs,
      }
      assert.same({ p_size = 640, p_sharpen = false, other = "untouched" }, prefs)
    end)

    it("takes prefPrefix over the list's preferencesPrefix", function()
      local prefs = {}
      settings().copyTableToPrefs {
        paramsTable = { size = 1, sharpen = true, title = "T" }, fields = fieldList("list_"), prefPrefix = "arg_",
        mockPrefs = prefs,
      }
      assert.same({ arg_size = 1, arg_sharpen = true, arg_title = "T" }, prefs)
    end)

    it("lets a field's own function replace the standard step", function()
      local calls, prefs, params = {}, { p_size = 1 }, { size = 2, sharpen = true }
      local fields = fieldList("p_")
      fields[1].copyFromTableToPref = recorder(calls)
      settings().copyTableToPrefs { paramsTable = params, fields = fields, mockPrefs = prefs }
      assert.same({ { n = 1, { prefs = prefs, prefPrefix = "p_", prefKey = "p_size", sourceTable = params } } }, calls)
      assert.equal(params, calls[1][1].sourceTable)
      assert.same({ p_size = 1, p_sharpen = true }, prefs)
    end)

    it("writes the host's user preferences when no mock is given", function()
      local user = import("VoPreferences").user
      user.p_size, user.p_title = 512, "Old"
      settings().copyTableToPrefs { paramsTable = { size = 300 }, fields = fieldList("p_") }
      assert.equal(300, user.p_size)
      assert.is_nil(user.p_sharpen)
      assert.is_nil(user.p_title)
    end)

    it("passes a field function's error on, keeping the fields before", function()
      local prefs = {}
      local fields = fieldList("p_")
      fields[2].copyFromTableToPref = function() error("field failed", 0) end
      assert.has_error(function()
        settings().copyTableToPrefs { paramsTable = { size = 5, title = "T" }, fields = fields, mockPrefs = prefs }
      end, "field failed")
      assert.same({ p_size = 5 }, prefs)
    end)
  end)

  describe("fillInDefaultSettings", function()
    it("fills initialSettings in place, keeping values that are there, false included", function()
      local initial = { size = 10, sharpen = true, title = false }
      local result = settings().fillInDefaultSettings { fields = fieldList("p_"), initialSettings = initial }
      assert.equal(initial, result)
      assert.same({ size = 10, sharpen = true, title = false }, result)
    end)

    it("makes a new table of every default without initialSettings", function()
      local fields = fieldList("p_")
      local first = settings().fillInDefaultSettings { fields = fields }
      assert.same({ size = 1024, sharpen = false, title = "Untitled" }, first)
      assert.are_not.equal(first, settings().fillInDefaultSettings { fields = fields })
    end)

    it("lets a field's own function replace the standard step", function()
      local calls = {}
      local fields = fieldList("p_")
      fields[2].fillInDefaultSetting = recorder(calls)
      local result = settings().fillInDefaultSettings { fields = fields, initialSettings = { title = "Mine" } }
      assert.same({ { n = 1, { result = result } } }, calls)
      assert.equal(result, calls[1][1].result)
      assert.same({ size = 1024, title = "Mine" }, result)
    end)
  end)
end)
