-- VoExtensionProviderRegistry on the built library, with the fixture
-- toolkits under fixtures/ for the contribution walk.

local ENTRY = "ZpTestProviders"
local CLASS = "TestProvider"
local CHANGED = "serviceProviderListChanged"

local function newRegistry(methods)
  return import "VoExtensionProviderRegistry" {
    className = CLASS,
    infoLuaEntryName = ENTRY,
    methods = methods,
  }
end

-- A registry that the fixture contributions reach: it is published under
-- its entry key, which they import.
local function publishedRegistry()
  local registry = newRegistry()
  export(ENTRY)(registry)
  return registry
end

-- Counts the registry's change notifications.
local function countNotifications(registry)
  local counter = { count = 0 }
  import("VoObservations").addObserver(registry, CHANGED, counter, function(observer, observed)
    assert.equal(counter, observer)
    assert.equal(registry, observed)
    observer.count = observer.count + 1
  end)
  return counter
end

-- Menu items as a compact list: each item's value, "-" for a separator.
local function menuValues(items)
  local values = {}
  for i, item in ipairs(items) do
    values[i] = item.separator and "-" or item.value
  end
  return values
end

local function ids(providers)
  local list = {}
  for i, provider in ipairs(providers) do
    list[i] = provider.id
  end
  return list
end

local sortedKeys = dofile(zephyn.specDir .. "/helpers.lua").sortedKeys

-- The language's error (has_error drops the position).
local COMPARE_ERROR = "attempt to compare two nil values"

local MISSING_TEXT = "The “%s” plug-in is not installed or not functioning properly."

describe("VoExtensionProviderRegistry", function()
  describe("constructor", function()
    it("loads nothing until first use", function()
      local registry = newRegistry()
      assert.is_nil(rawget(registry, "_providerRegistry"))
      assert.is_nil(rawget(registry, "_sortedProviders"))
      assert.equal(ENTRY, registry._infoLuaEntryName)
      assert.is_not_nil(registry.providerClass)
    end)

    it("refuses a class name that is not a string and a missing entry key", function()
      local VoExtensionProviderRegistry = import "VoExtensionProviderRegistry"
      local cases = {
        { infoLuaEntryName = ENTRY },
        { className = 42, infoLuaEntryName = ENTRY },
        { className = CLASS },
        { className = CLASS, infoLuaEntryName = false },
      }
      for _, args in ipairs(cases) do
        assert.has_error(function() VoExtensionProviderRegistry(args) end, "assertion failed!")
      end
      assert.has_error(function() VoExtensionProviderRegistry("TestProvider") end, "assertion failed!")
    end)

    it("adds init, __index and __newindex to the caller's methods table", function()
      local methods = {
        init = "replaced",
        __index = "replaced",
        describeSelf = function(provider) return "I am " .. provider.title end,
      }
      local registry = newRegistry(methods)
      assert.same({ "__index", "__newindex", "describeSelf", "init" }, sortedKeys(methods))
      assert.is_function(methods.init)
      assert.is_function(methods.__index)
      local provider = registry.providerClass { id = "a", title = "Alpha", class = "standard" }
      assert.equal("I am Alpha", provider:describeSelf())
    end)
  end)

  describe("providers", function()
    it("read their descriptor for every key they do not hold", function()
      local registry = newRegistry()
      local desc = { id = "a", title = "Alpha", class = "standard", custom = { 1 } }
      local provider = registry.providerClass(desc)
      assert.equal(desc, rawget(provider, "desc"))
      assert.equal("Alpha", provider.title)
      assert.equal(desc.custom, provider.custom)
      assert.is_nil(provider.missing)
    end)

    it("refuse every write", function()
      local registry = newRegistry()
      local provider = registry.providerClass { id = "a", title = "Alpha", class = "standard" }
      for _, key in ipairs({ "title", "id", "newField", 1 }) do
        assert.has_error(function() provider[key] = "changed" end, "Can't write to TestProvider")
      end
      assert.equal("Alpha", provider.title)
      assert.is_nil(rawget(provider, "newField"))
    end)

    it("are not registered when the descriptor is wrong", function()
      local registry = newRegistry()
      assert.same({}, registry:providers())
      local cases = {
        { 42, "TestProvider:init(): must use table initializer syntax" },
        { "a", "TestProvider:init(): must use table initializer syntax" },
        { {}, "TestProvider: missing id" },
        { { id = 7, title = "Seven", class = "standard" }, "TestProvider: missing id" },
      }
      for _, case in ipairs(cases) do
        assert.has_error(function() registry.providerClass(case[1]) end, case[2])
      end
      assert.same({}, registry:providers())
    end)

    it("replace an earlier provider with the same id", function()
      local registry = newRegistry()
      registry.providerClass { id = "a", title = "First", class = "standard" }
      local second = registry.providerClass { id = "a", title = "Second", class = "standard" }
      assert.same({ "a" }, sortedKeys(registry:providers()))
      assert.equal(second, registry:providerById("a"))
    end)

    it("returns the registry's own table, not a copy", function()
      local registry = newRegistry()
      local first = registry:providers()
      registry.providerClass { id = "a", title = "Alpha", class = "standard" }
      assert.equal(first, registry:providers())
      assert.equal(first, rawget(registry, "_providerRegistry"))
    end)
  end)

  describe("loading", function()
    it("is empty when no toolkit uses the entry key, and still notifies", function()
      local registry = newRegistry()
      local counter = countNotifications(registry)
      assert.same({}, registry:sortedProviders())
      assert.same({}, registry:providersForPopupMenu())
      assert.equal(1, counter.count)
    end)

    it("happens once: providerById on a fresh registry reloads exactly once", function()
      local registry = newRegistry()
      local counter = countNotifications(registry)
      assert.is_nil(registry:providerById("a"))
      assert.equal(1, counter.count)
      assert.is_nil(registry:providerById("a"))
      registry:providers()
      registry:sortedProviders()
      assert.equal(1, counter.count)
    end)

    it("is skipped once a provider was made before the first use", { toolkits = { "fixtures/single" } }, function()
      local registry = publishedRegistry()
      local counter = countNotifications(registry)
      local placeholder = registry:providerForMissingId { id = "gone", title = "Gone" }
      assert.equal(placeholder, registry:providerById("gone"))
      assert.is_nil(registry:providerById("com.example.single.service"))
      assert.equal(0, counter.count)
    end)

    it("starts again on reload, discarding placeholders and the sorted array",
      { toolkits = { "fixtures/single" } }, function()
        local registry = publishedRegistry()
        local counter = countNotifications(registry)
        local sorted = registry:sortedProviders()
        registry:providerForMissingId { id = "gone", title = "Gone" }
        assert.is_nil(registry:reload())
        assert.equal(2, counter.count)
        assert.is_nil(rawget(registry, "_sortedProviders"))
        assert.same({ "com.example.single.service" }, sortedKeys(registry:providers()))
        assert.are_not.equal(sorted, registry:sortedProviders())
      end)
  end)

  describe("contributions", function()
    it("come from a manifest's one function and from each name of an array",
      { toolkits = { "fixtures/single", "fixtures/array" } }, function()
        local registry = publishedRegistry()
        assert.same({
          "com.example.array.first",
          "com.example.array.second",
          "com.example.single.service",
        }, sortedKeys(registry:providers()))
        assert.same({ "com.example.array.first", "com.example.array.second", "com.example.single.service" },
          menuValues(registry:providersForPopupMenu()))
        local items = registry:providersForPopupMenu()
        assert.same({
          title = "Single Service",
          value = "com.example.single.service",
          bundle = "com.example.single",
          image = "single.png",
        }, items[3])
      end)

    it("that fail are logged and the walk goes on", { toolkits = { "fixtures/failing" } }, function()
      local registry = publishedRegistry()
      assert.same({ "com.example.failing.after", "com.example.failing.before" }, sortedKeys(registry:providers()))
      local failures = {}
      for _, record in ipairs(zephyn.logged()) do
        if record.logger == "VoToolkitLoader" and record.level == "error" then
          failures[#failures + 1] = record.message:match("^(.-)\nstack traceback:")
        end
      end
      assert.same({
        "contribution 'FailingProviders.fails' of toolkit 'com.example.failing' failed: contribution failed on purpose",
        "contribution 'FailingProviders.noSuchFunction' of toolkit 'com.example.failing' failed: "
          .. "'FailingProviders.noSuchFunction' of toolkit 'com.example.failing' is a nil, not a function",
        "contribution 'NoSuchModule.register' of toolkit 'com.example.failing' failed: "
          .. "toolkit 'com.example.failing' has no module 'NoSuchModule'",
      }, failures)
    end)

    it("with the same id leave the one made last", { toolkits = { "fixtures/duplicate" } }, function()
      local registry = publishedRegistry()
      assert.same({ "com.example.duplicate" }, sortedKeys(registry:providers()))
      assert.equal("Made Second", registry:providerById("com.example.duplicate").title)
    end)

    it("are walked for every loaded toolkit on each reload", { toolkits = { "fixtures/single", "fixtures/array" } },
      function()
        local registry = publishedRegistry()
        local first = registry:providerById("com.example.single.service")
        registry:reload()
        local second = registry:providerById("com.example.single.service")
        assert.is_not_nil(second)
        assert.are_not.equal(first, second)
      end)
  end)

  describe("sortedProviders", function()
    it("orders by class, then by id in the class \"internal\" and by title in the others", function()
      local registry = newRegistry()
      registry:providers()
      local descs = {
        { id = "p.zeta", title = "Zeta", class = "public" },
        { id = "i.b", title = "Alpha", class = "internal" },
        { id = "b.two", title = "Two", class = "basic" },
        { id = "p.alpha", title = "Alpha", class = "public" },
        { id = "i.a", title = "Zulu", class = "internal" },
        { id = "b.one", title = "One", class = "basic" },
      }
      for _, desc in ipairs(descs) do
        registry.providerClass(desc)
      end
      assert.same({ "b.one", "b.two", "i.a", "i.b", "p.alpha", "p.zeta" }, ids(registry:sortedProviders()))
      assert.same({ "b.one", "b.two", "-", "i.a", "i.b", "-", "p.alpha", "p.zeta" },
        menuValues(registry:providersForPopupMenu()))
    end)

    it("is kept until the next reload, without providers made later", function()
      local registry = newRegistry()
      registry:providers()
      registry.providerClass { id = "a", title = "Alpha", class = "standard" }
      local sorted = registry:sortedProviders()
      registry.providerClass { id = "b", title = "Beta", class = "standard" }
      registry:providerForMissingId { id = "c", title = "Gamma" }
      assert.equal(sorted, registry:sortedProviders())
      assert.same({ "a" }, ids(sorted))
      assert.same({ "a" }, menuValues(registry:providersForPopupMenu()))
    end)

    it("raises the comparison error and stores nothing when a provider can't be compared", function()
      local cases = {
        { { id = "a", title = "A" }, { id = "b", title = "B" } },
        { { id = "a", class = "standard" }, { id = "b", class = "standard" } },
      }
      for _, descs in ipairs(cases) do
        local registry = newRegistry()
        registry:providers()
        for _, desc in ipairs(descs) do
          registry.providerClass(desc)
        end
        assert.has_error(function() registry:sortedProviders() end, COMPARE_ERROR)
        assert.is_nil(rawget(registry, "_sortedProviders"))
        assert.has_error(function() registry:providersForPopupMenu() end, COMPARE_ERROR)
      end
    end)
  end)

  describe("providersForPopupMenu", function()
    it("copies the title, the id as value, the plug-in as bundle and the display attributes", function()
      local registry = newRegistry()
      registry:providers()
      local desc = {
        id = "a", title = "Alpha", class = "standard", plugin = { name = "plugin" }, sdkPlugin = true,
        background_color = "bg", frame_color = "frame", image = "image", image_alignment = "left",
        medium_icon = "icon", title_font = "font", title_alignment = "center", title_color = "color",
        title_shadow = "shadow", title_x_origin = 3, title_y_offset = 4,
        pluginId = "not copied", startDialog = function() end,
      }
      registry.providerClass(desc)
      local items = registry:providersForPopupMenu()
      assert.same({ {
        title = "Alpha", value = "a", bundle = desc.plugin, sdkPlugin = true,
        background_color = "bg", frame_color = "frame", image = "image", image_alignment = "left",
        medium_icon = "icon", title_font = "font", title_alignment = "center", title_color = "color",
        title_shadow = "shadow", title_x_origin = 3, title_y_offset = 4,
      } }, items)
      assert.are_not.equal(items, registry:providersForPopupMenu())
    end)

    it("puts one separator between shown classes, never at either end", function()
      local registry = newRegistry()
      registry:providers()
      for _, desc in ipairs({
        { id = "a1", title = "1", class = "a" }, { id = "a2", title = "2", class = "a" },
        { id = "b1", title = "1", class = "b" }, { id = "b2", title = "2", class = "b" },
        { id = "c1", title = "1", class = "c" },
      }) do
        registry.providerClass(desc)
      end
      local function without(class)
        return function(provider) return provider.class ~= class end
      end
      local cases = {
        { nil, { "a1", "a2", "-", "b1", "b2", "-", "c1" } },
        { without("b"), { "a1", "a2", "-", "c1" } },
        { without("a"), { "b1", "b2", "-", "c1" } },
        { without("c"), { "a1", "a2", "-", "b1", "b2" } },
        { function(provider) return provider.title == "2" or nil end, { "a2", "-", "b2" } },
        { function() return false end, {} },
      }
      for _, case in ipairs(cases) do
        assert.same(case[2], menuValues(registry:providersForPopupMenu(case[1])))
      end
    end)

    it("shows a fixture toolkit's providers", { toolkits = { "fixtures/single" } }, function()
      local items = publishedRegistry():providersForPopupMenu()
      assert.same({ "com.example.single.service" }, menuValues(items))
      assert.equal("Single Service", items[1].title)
    end)
  end)

  describe("providerForMissingId", function()
    it("makes a registered placeholder that says the plug-in is missing", function()
      local registry = newRegistry()
      local placeholder = registry:providerForMissingId {
        id = "gone", title = "Gone", pluginId = "com.example.gone", pluginName = "Gone Plug-in",
        pluginUrl = "https://example.com/gone", class = "not copied",
      }
      assert.equal(placeholder, registry:providerById("gone"))
      assert.same({
        id = "gone", title = "Gone", pluginId = "com.example.gone", pluginName = "Gone Plug-in",
        pluginUrl = "https://example.com/gone", pluginIsBroken = MISSING_TEXT:format("Gone Plug-in"),
      }, placeholder.desc)
    end)

    it("names the plug-in's id, else the provider's id, when it has no plug-in name", function()
      local registry = newRegistry()
      local cases = {
        { { id = "a", pluginName = 42 }, "42" },
        { { id = "b", pluginId = "com.example.b" }, "com.example.b" },
        { { id = "c" }, "c" },
      }
      for _, case in ipairs(cases) do
        assert.equal(MISSING_TEXT:format(case[2]), registry:providerForMissingId(case[1]).pluginIsBroken)
      end
    end)
  end)

  describe("providerAndPopupMenuForMissingID", function()
    local function registryWithOne()
      local registry = newRegistry()
      registry:providers()
      registry.providerClass { id = "known", title = "Known", class = "standard" }
      return registry
    end

    it("appends a separator and an entry for a known id, with the given or default title", function()
      for _, case in ipairs({ { "Shown", "Shown" }, { nil, "(missing plug-in)" }, { false, "(missing plug-in)" } }) do
        local registry = registryWithOne()
        local known = registry:providerById("known")
        local provider, items = registry:providerAndPopupMenuForMissingID("known", case[1])
        assert.equal(known, provider)
        assert.same({ { title = "Known", value = "known" }, { separator = true }, { title = case[2], value = "known" } },
          items)
      end
    end)

    it("makes one placeholder for an unknown id and returns it again on the next call", function()
      local registry = registryWithOne()
      local placeholder, items = registry:providerAndPopupMenuForMissingID("gone", nil, function() return false end)
      assert.same({ { separator = true }, { title = "(missing plug-in)", value = "gone" } }, items)
      assert.equal(placeholder, registry:providerById("gone"))
      assert.equal("(missing plug-in)", placeholder.title)
      assert.equal(MISSING_TEXT:format("gone"), placeholder.pluginIsBroken)
      local again, moreItems = registry:providerAndPopupMenuForMissingID("gone", "Other title")
      assert.equal(placeholder, again)
      assert.same({ "known", "-", "gone" }, menuValues(moreItems))
      assert.equal("(missing plug-in)", again.title)
    end)
  end)
end)
