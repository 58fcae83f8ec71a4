-- VoHalyardProviderRegistry on the built library: the registry wrapper and
-- the seven provider methods with and without their hooks.

local PROVIDER_METHODS = {
  "endDialog", "fillInDefaultSettings", "fillInDefaultsFromPrefs", "pluginIsBroken",
  "startDialog", "stripUnneededFields", "updateFieldsSet",
}

local sortedKeys = dofile(zephyn.specDir .. "/helpers.lua").sortedKeys

local function newRegistry()
  local registry = import "VoHalyardProviderRegistry" { className = "ExportService", infoLuaEntryName = "ZpTestProviders" }
  registry:providers()
  return registry
end

-- A provider whose descriptor has the given hooks.
local function providerWith(hooks)
  local desc = { id = "service", title = "Service", class = "standard" }
  for name, value in pairs(hooks or {}) do
    desc[name] = value
  end
  return newRegistry().providerClass(desc), desc
end

-- A hook that records its arguments and answers three values.
local function recordingHook(calls, name)
  return function(...)
    calls[#calls + 1] = { name = name, n = select("#", ...), ... }
    return name .. " result", "second", "third"
  end
end

local function pack(...)
  return { n = select("#", ...), ... }
end

describe("VoHalyardProviderRegistry", function()
  describe("making a registry", function()
    it("refuses anything but a table", function()
      local VoHalyardProviderRegistry = import "VoHalyardProviderRegistry"
      for _, value in ipairs({ "ExportService", 42, true }) do
        assert.has_error(function() VoHalyardProviderRegistry(value) end,
          "VoHalyardProviderRegistry: must use table initializer syntax")
      end
      assert.has_error(function() VoHalyardProviderRegistry() end,
        "VoHalyardProviderRegistry: must use table initializer syntax")
    end)

    it("passes a missing class name or entry key to the registry's assertions", function()
      local VoHalyardProviderRegistry = import "VoHalyardProviderRegistry"
      assert.has_error(function() VoHalyardProviderRegistry { infoLuaEntryName = "E" } end, "assertion failed!")
      assert.has_error(function() VoHalyardProviderRegistry { className = "C" } end, "assertion failed!")
    end)

    it("leaves a methods table with the ten provider methods in the caller's arguments", function()
      local args = { className = "ExportService", infoLuaEntryName = "ZpTestProviders" }
      local registry = import "VoHalyardProviderRegistry" (args)
      assert.same({ "__index", "__newindex", "endDialog", "fillInDefaultSettings", "fillInDefaultsFromPrefs",
        "init", "pluginIsBroken", "startDialog", "stripUnneededFields", "updateFieldsSet" }, sortedKeys(args.methods))
      assert.equal("ExportService", args.className)
      local provider = registry.providerClass { id = "a", title = "A", class = "standard" }
      assert.is_false(provider:startDialog({}))
    end)

    it("adds to the caller's methods, replacing those of the same names", function()
      local methods = { startDialog = "replaced", extra = function() return "extra" end }
      local registry = import "VoHalyardProviderRegistry" {
        className = "ExportService", infoLuaEntryName = "ZpTestProviders", methods = methods,
      }
      local provider = registry.providerClass { id = "a", title = "A", class = "standard" }
      assert.is_function(methods.startDialog)
      assert.equal("extra", provider:extra())
    end)

    it("makes a VoExtensionProviderRegistry", function()
      local registry = newRegistry()
      assert.equal(import "VoExtensionProviderRegistry", import("VoClass").classOf(registry))
      registry.providerClass { id = "a", title = "A", class = "standard" }
      assert.same({ { title = "A", value = "a" } }, registry:providersForPopupMenu())
      assert.has_error(function() registry:providerById("a").title = "B" end, "Can't write to ExportService")
    end)
  end)

  describe("provider methods", function()
    it("give fixed answers without hooks, and for hooks that are not functions", function()
      local cases = {
        {},
        { startDialog = "hook", endDialog = 1, fillInDefaultsFromPrefs = true, fillInDefaultSettings = {},
          updateExportFieldsSet = "hook", updateFieldsSet = false,
          stripUnneededExportFields = 2, stripUnneededFields = "hook" },
      }
      for _, hooks in ipairs(cases) do
        local provider = providerWith(hooks)
        assert.same(pack(false), pack(provider:startDialog({})))
        assert.same(pack(false), pack(provider:endDialog({}, "why")))
        assert.same(pack(false), pack(provider:fillInDefaultsFromPrefs({}, 1, 2)))
        assert.same(pack(false), pack(provider:fillInDefaultSettings({})))
        assert.same(pack(false), pack(provider:updateFieldsSet({})))
        assert.same(pack(false), pack(provider:stripUnneededFields({})))
        assert.same(pack(nil), pack(provider:pluginIsBroken()))
      end
    end)

    it("answer pluginIsBroken with a value that is not a function", function()
      for _, value in ipairs({ "Broken because", 42, false }) do
        local provider = providerWith({ pluginIsBroken = value })
        assert.same(pack(value), pack(provider:pluginIsBroken()))
      end
    end)

    it("call their hooks without the provider and give the first result", function()
      local properties, settings = {}, {}
      local cases = {
        { "startDialog", { properties }, "startDialog" },
        { "endDialog", { properties, "ok" }, "endDialog" },
        { "fillInDefaultsFromPrefs", { settings, "a", nil, "b" }, "fillInDefaultsFromPrefs" },
        { "fillInDefaultSettings", { settings }, "fillInDefaultSettings" },
        { "updateFieldsSet", { settings }, "updateFieldsSet" },
        { "stripUnneededFields", { settings }, "stripUnneededFields" },
      }
      for _, case in ipairs(cases) do
        local method, args, hookName = case[1], case[2], case[3]
        local calls = {}
        local provider = providerWith({ [hookName] = recordingHook(calls, hookName) })
        local n = #args
        if method == "fillInDefaultsFromPrefs" then n = 4 end
        assert.same(pack(hookName .. " result"), pack(provider[method](provider, unpack(args, 1, n))))
        local expected = { name = hookName, n = n }
        for i = 1, n do expected[i] = args[i] end
        assert.same({ expected }, calls)
        assert.equal(args[1], calls[1][1])
      end
    end)

    it("call pluginIsBroken with the descriptor and give all its results", function()
      local calls = {}
      local provider, desc = providerWith({})
      desc.pluginIsBroken = recordingHook(calls, "pluginIsBroken")
      assert.same(pack("pluginIsBroken result", "second", "third"), pack(provider:pluginIsBroken()))
      assert.equal(1, #calls)
      assert.equal(1, calls[1].n)
      assert.equal(desc, calls[1][1])
    end)

    it("prefer the export hook of each pair, and give all its results", function()
      local cases = {
        { "updateFieldsSet", "updateExportFieldsSet", "updateFieldsSet" },
        { "stripUnneededFields", "stripUnneededExportFields", "stripUnneededFields" },
      }
      for _, case in ipairs(cases) do
        local method, exportHook, generalHook = case[1], case[2], case[3]
        local value = {}

        local calls = {}
        local both = providerWith({
          [exportHook] = recordingHook(calls, exportHook),
          [generalHook] = recordingHook(calls, generalHook),
        })
        assert.same(pack(exportHook .. " result", "second", "third"), pack(both[method](both, value)))
        assert.same({ { name = exportHook, n = 1, value } }, calls)

        calls = {}
        local exportOnly = providerWith({ [exportHook] = recordingHook(calls, exportHook), [generalHook] = "no hook" })
        assert.same(pack(exportHook .. " result", "second", "third"), pack(exportOnly[method](exportOnly, value)))
        assert.same({ { name = exportHook, n = 1, value } }, calls)

        calls = {}
        local generalOnly = providerWith({ [exportHook] = "no hook", [generalHook] = recordingHook(calls, generalHook) })
        assert.same(pack(generalHook .. " result"), pack(generalOnly[method](generalOnly, value)))
        assert.same({ { name = generalHook, n = 1, value } }, calls)
      end
    end)

    it("let a hook's error reach the caller unchanged", function()
      local failure = { reason = "hook failed" }
      for _, method in ipairs(PROVIDER_METHODS) do
        local hookName = method == "updateFieldsSet" and "updateExportFieldsSet" or method
        local provider = providerWith({ [hookName] = function() error(failure) end })
        local ok, err = pcall(provider[method], provider, {})
        assert.is_false(ok)
        assert.equal(failure, err)
      end
    end)

    it("answer pluginIsBroken of a placeholder with its missing-plug-in text", function()
      local registry = newRegistry()
      local placeholder = registry:providerForMissingId { id = "gone", pluginName = "Gone Exporter" }
      assert.equal("The “Gone Exporter” plug-in is not installed or not functioning properly.",
        placeholder:pluginIsBroken())
      assert.is_false(placeholder:startDialog({}))
    end)
  end)
end)
