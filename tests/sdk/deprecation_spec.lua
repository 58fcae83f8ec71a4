-- VoSdkDeprecationUtils on the built library, with the fixture plug-ins
-- under fixtures/plugins for identification from plug-in code.

local PLUGINS = { plugins = { "tests/sdk/fixtures/plugins" } }
local NAMED_ID = "com.example.sdkspec.named"
local UNNAMED_ID = "com.example.sdkspec.unnamed"

local FIRST = "ZpFoo.bar is no longer supported but was accessed by "
local DETAIL = "\nSupport for ZpFoo.bar was deprecated in Zephyn 7.0"

-- The functions of UsesSdk.lua, run in the environment of plug-in `id`.
local function pluginFunctions(id)
  for _, record in import("VoSdkPluginLoader").allPlugins() do
    if record.id == id then
      local ok, functions = record:pcall("UsesSdk.lua")
      assert(ok, functions)
      return functions
    end
  end
  error("no plug-in " .. id)
end

local function logged()
  local list = {}
  for _, entry in ipairs(zephyn.logged()) do
    if entry.logger == "VoSdkDeprecation" then
      list[#list + 1] = entry.level .. " " .. entry.message
    end
  end
  return list
end

local errorDialogs = dofile(zephyn.specDir .. "/helpers.lua").errorDialogs

local function pack(...) return { n = select("#", ...), ... } end

-- A function running in an environment of our making.
local function inEnvironment(env, f)
  setfenv(f, env)
  return f
end

describe("VoSdkDeprecationUtils", function()
  it("has the five functions", function()
    local keys = {}
    for key, value in pairs(import "VoSdkDeprecationUtils") do
      assert.equal("function", type(value))
      keys[#keys + 1] = key
    end
    table.sort(keys)
    assert.same({ "errorOnDeprecationIfConfigFlagSet", "identifyPluginIfPossible", "logNotSupportedMessage",
      "notSupportedError", "notSupportedErrorString" }, keys)
  end)

  describe("identifyPluginIfPossible", PLUGINS, function()
    it("names the plug-in whose code is running", function()
      assert.equal("Sample", pluginFunctions(NAMED_ID).identify())
    end)

    it("gives the identifier of a plug-in without ZpPluginName", function()
      assert.equal(UNNAMED_ID, pluginFunctions(UNNAMED_ID).identify())
    end)

    it("gives nil from code of no plug-in", function()
      assert.is_nil(import("VoSdkDeprecationUtils").identifyPluginIfPossible())
    end)

    it("walks outwards past code of no plug-in to the plug-in that called it", function()
      local identify = import("VoSdkDeprecationUtils").identifyPluginIfPossible
      assert.equal("Sample", pluginFunctions(NAMED_ID).callThrough(function()
        local name = identify()
        return name
      end))
    end)

    it("falls back to the identifier when unwrap fails", function()
      local functions = pluginFunctions(NAMED_ID)
      import("VoZpPlugin").unwrap = function() error("unwrap failed") end
      assert.equal(NAMED_ID, functions.identify())
    end)

    -- Handles and environments the loader would never make.
    local identify = function()
      local name = import("VoSdkDeprecationUtils").identifyPluginIfPossible()
      return name
    end
    local cases = {
      { "a name of false falls back to the id", { id = "x" }, { info = { ZpPluginName = false } }, "x" },
      { "a record without info falls back to the id", { id = "x" }, {}, "x" },
      { "a handle without id and without a name gives nil", {}, {}, nil },
      { "a handle whose id raises gives nil", setmetatable({}, { __index = function() error("no") end }), {}, nil },
    }
    for _, case in ipairs(cases) do
      it(case[1], function()
        import("VoZpPlugin").unwrap = function(handle)
          assert.equal(case[2], handle)
          return case[3]
        end
        local f = inEnvironment(setmetatable({ _PLUGIN = case[2] }, { __index = _G }), function()
          local name = identify()
          return name
        end)
        assert.equal(case[4], f())
      end)
    end

    it("counts an environment that raises on reading as no plug-in", function()
      local f = inEnvironment(setmetatable({}, { __index = function() error("unreadable") end }), function()
        local name = identify()
        return name
      end)
      assert.is_nil(f())
    end)

    it("passes over a level left by a tail call", function()
      local functions = pluginFunctions(NAMED_ID)
      assert.equal("Sample", functions.callThrough(function()
        return identify()
      end))
    end)
  end)

  describe("notSupportedErrorString", PLUGINS, function()
    local cases = {
      { "with the detail line", { "ZpFoo.bar", 7, 0, "was deprecated" }, FIRST .. "an installed plug-in" .. DETAIL },
      { "without minor", { "ZpFoo.bar", 7, nil, "was deprecated" }, FIRST .. "an installed plug-in" },
      { "without the verb phrase", { "ZpFoo.bar", 7, 0 }, FIRST .. "an installed plug-in" },
      { "with false for major", { "ZpFoo.bar", false, 0, "was deprecated" }, FIRST .. "an installed plug-in" },
      { "with pattern characters taken as plain text", { "%1 50%", 7, 1, "is gone" },
        "%1 50% is no longer supported but was accessed by an installed plug-in\nSupport for %1 50% is gone in Zephyn 7.1" },
    }
    for _, case in ipairs(cases) do
      it(case[1], function()
        local args = case[2]
        assert.equal(case[3], import("VoSdkDeprecationUtils").notSupportedErrorString(args[1], args[2], args[3], args[4]))
      end)
    end

    it("names the plug-in with a full stop", function()
      assert.equal(FIRST .. "the 'Sample' plug-in." .. DETAIL, pluginFunctions(NAMED_ID).describe("ZpFoo.bar"))
      assert.equal(FIRST .. "the '" .. UNNAMED_ID .. "' plug-in." .. DETAIL,
        pluginFunctions(UNNAMED_ID).describe("ZpFoo.bar"))
    end)

    it("identifies through the module table", function()
      local utils = import "VoSdkDeprecationUtils"
      utils.identifyPluginIfPossible = function() return "Replaced" end
      assert.equal(FIRST .. "the 'Replaced' plug-in." .. DETAIL, utils.notSupportedErrorString("ZpFoo.bar", 7, 0, "was deprecated"))
    end)
  end)

  describe("notSupportedError", function()
    it("raises the message as a user error", function()
      local ok, err = pcall(import("VoSdkDeprecationUtils").notSupportedError, "ZpFoo.bar", 7, 0, "was deprecated")
      assert.is_false(ok)
      assert.is_true(import("ZpErrors").isUserError(err))
      assert.equal(FIRST .. "an installed plug-in" .. DETAIL, tostring(err))
    end)

    it("builds the message through the module table", function()
      local utils = import "VoSdkDeprecationUtils"
      utils.notSupportedErrorString = function(...) return table.concat({ ... }, ",") end
      local ok, err = pcall(utils.notSupportedError, "a", 1, 2, "b")
      assert.is_false(ok)
      assert.equal("a,1,2,b", tostring(err))
    end)
  end)

  describe("logNotSupportedMessage", function()
    it("logs the message at info level", function()
      import("VoSdkDeprecationUtils").logNotSupportedMessage("ZpFoo.bar", 7, 0, "was deprecated")
      assert.same({ "info " .. FIRST .. "an installed plug-in" .. DETAIL }, logged())
    end)
  end)

  describe("errorOnDeprecationIfConfigFlagSet", function()
    local function deprecate(args)
      return pcall(import("VoSdkDeprecationUtils").errorOnDeprecationIfConfigFlagSet, args)
    end

    for _, absent in ipairs({ { "nil", {} }, { "false", { sdkDeprecation = { action = false } } } }) do
      it("does nothing with an action of " .. absent[1] .. ", even without arguments", { config = absent[2] }, function()
        assert.same({ n = 1, true }, pack(deprecate()))
        assert.same({ n = 1, true }, pack(deprecate({})))
        assert.same({}, logged())
        assert.same({}, zephyn.dialogs())
      end)
    end

    -- action, application version, deprecation version, what happens
    local MESSAGE = "ZpFoo.bar is no longer supported but was accessed by an installed plug-in"
      .. "\nSupport for ZpFoo.bar was deprecated in Zephyn "
    local cases = {
      { "log", { 7, 0 }, { 6, 5 }, "logged" },
      { "log", { 7, 0 }, { 7, 0 }, "logged" },
      { "log", { 7, 0 }, { 7, 1 }, "nothing" },
      { "log", { 7, 0 }, { 8, 0 }, "nothing" },
      { "log", { 8, 0 }, { 7, 5 }, "logged" },
      { "throw", { 7, 0 }, { 6, 5 }, "thrown" },
      { "throw", { 7, 0 }, { 7, 0 }, "thrown" },
      { "throw", { 7, 0 }, { 7, 1 }, "nothing" },
      { "throw", { 7, 0 }, { 8, 0 }, "nothing" },
      { "warn", { 7, 0 }, { 6, 5 }, "nothing" },
    }
    for _, case in ipairs(cases) do
      local action, app, at, outcome = case[1], case[2], case[3], case[4]
      local name = string.format("%s: at %d.%d on %d.%d, %s", action, at[1], at[2], app[1], app[2], outcome)
      local config = { sdkDeprecation = { action = action }, Application = { major = app[1], minor = app[2] } }
      it(name, { config = config }, function()
        local results = pack(deprecate({ what = "ZpFoo.bar", major = at[1], minor = at[2] }))
        local text = MESSAGE .. at[1] .. "." .. at[2]
        if outcome == "thrown" then
          assert.is_false(results[1])
          assert.equal(text, tostring(results[2]))
          assert.same({ text }, errorDialogs())
        else
          -- Returns nothing.
          assert.same({ n = 1, true }, results)
          assert.same({}, errorDialogs())
        end
        assert.same(outcome == "logged" and { "info " .. text } or {}, logged())
      end)
    end

    it("names the plug-in in the dialog", { plugins = PLUGINS.plugins, config = { sdkDeprecation = { action = "throw" } } }, function()
      local ok = pcall(pluginFunctions(NAMED_ID).deprecate, { what = "ZpFoo.bar", major = 7, minor = 0 })
      assert.is_false(ok)
      assert.same({ FIRST .. "the 'Sample' plug-in." .. DETAIL }, errorDialogs())
    end)

    it("attaches the error dialog to its own context, named errorOnDeprecation",
      { config = { sdkDeprecation = { action = "throw" } } }, function()
      local ZpDialogs = import "ZpDialogs"
      local attach = ZpDialogs.attachErrorDialogToFunctionContext
      local attachedTo = {}
      ZpDialogs.attachErrorDialogToFunctionContext = function(context)
        attachedTo[#attachedTo + 1] = context.name
        return attach(context)
      end
      assert.is_false((deprecate({ what = "ZpFoo.bar", major = 7, minor = 0 })))
      assert.same({ "errorOnDeprecation" }, attachedTo)
      assert.equal(1, #errorDialogs())
    end)

    it("acts through the module table", { config = { sdkDeprecation = { action = "log" } } }, function()
      local utils = import "VoSdkDeprecationUtils"
      local seen
      utils.logNotSupportedMessage = function(...) seen = { ... } end
      assert.is_true((deprecate({ what = "ZpFoo.bar", major = 7, minor = 0 })))
      assert.same({ "ZpFoo.bar", 7, 0, "was deprecated" }, seen)
      assert.same({}, logged())
    end)

    describe("validation", function()
      local MAJOR_MINOR = "'major' and 'minor' parameters must be supplied to "
        .. "VoSdkDeprecationUtils.errorOnDeprecationIfConfigFlagSet"
      local WHAT = "must supply 'what' parameter"
      local cases = {
        { 42, nil, "sdkDeprecation.action must be a string" },
        { true, { what = "x", major = 7, minor = 0 }, "sdkDeprecation.action must be a string" },
        { "log", nil, MAJOR_MINOR },
        { "log", { what = "x", major = 7 }, MAJOR_MINOR },
        { "log", { what = "x", major = "7", minor = 0 }, MAJOR_MINOR },
        { "log", { major = 7, minor = 0 }, WHAT },
        { "warn", {}, MAJOR_MINOR },
        { "warn", { major = 7, minor = 0, what = 1 }, WHAT },
        { "throw", { major = 9, minor = 9 }, WHAT },
      }
      for i, case in ipairs(cases) do
        local name = string.format("%d: action %s gives %q", i, tostring(case[1]), case[3])
        it(name, { config = { sdkDeprecation = { action = case[1] } } }, function()
          local ok, err = deprecate(case[2])
          assert.is_false(ok)
          assert.equal(case[3], err)
          -- Shown to the user only when the action is "throw".
          assert.same(case[1] == "throw" and { case[3] } or {}, errorDialogs())
        end)
      end
    end)
  end)
end)
