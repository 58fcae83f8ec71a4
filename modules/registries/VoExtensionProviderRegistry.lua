-- VoExtensionProviderRegistry: a class whose instances collect the
-- extension providers of one kind.
--
-- A registry is filled from the manifests of the loaded toolkits: under the
-- registry's entry key a manifest names one contribution function of its
-- toolkit, or an array of them. Each function makes providers with the
-- registry's `providerClass`, and every provider registers itself under the
-- `id` of its descriptor. Loading happens on first use; `reload` starts
-- again and notifies "serviceProviderListChanged".

local import, export = import, export
local ZSTR = ZSTR
local assert, error, type, pairs, ipairs, tostring, rawget, rawset =
  assert, error, type, pairs, ipairs, tostring, rawget, rawset
local format = string.format
local sort = table.sort

local VoClass = import "VoClass"

-- Descriptor fields copied to a menu item under their own names.
local MENU_ITEM_FIELDS = {
  "background_color", "frame_color", "image", "image_alignment",
  "medium_icon", "title_font", "title_alignment", "title_color",
  "title_shadow", "title_x_origin", "title_y_offset", "sdkPlugin",
}

local MISSING_PLUGIN_MESSAGE =
  "$$$/SDK/MissingPlugin/ErrorMessage=The ^[^1^] plug-in is not installed or not functioning properly."
local MISSING_PLUGIN_TITLE = "$$$/SDK/MissingPlugin/Title=(missing plug-in)"

-- Sorts providers for display: by class; "internal" providers by
-- identifier, all others by title. Each provider's keys are read once, not
-- on every comparison. Keys that can't be compared raise the comparison
-- error.
local function sortForDisplay(providers)
  local classOf, nameOf = {}, {}
  for _, provider in ipairs(providers) do
    local class = provider.class
    classOf[provider] = class
    if class == "internal" then
      nameOf[provider] = provider.id
    else
      nameOf[provider] = provider.title
    end
  end
  sort(providers, function(a, b)
    local classA, classB = classOf[a], classOf[b]
    if classA < classB then
      return true
    elseif classB < classA then
      return false
    end
    return nameOf[a] < nameOf[b]
  end)
end

-- The three entries every provider class gets. `registry` is the registry
-- the class belongs to; `className` names the class in messages.
local function addProviderMethods(methods, registry, className)
  function methods.init(provider, desc)
    rawset(provider, "desc", desc)
    assert(type(desc) == "table", format("%s:init(): must use table initializer syntax", className))
    assert(type(desc.id) == "string", format("%s: missing id", className))
    local providers = registry._providerRegistry
    if providers == nil then
      providers = {}
      registry._providerRegistry = providers
    end
    providers[desc.id] = provider
  end

  function methods.__index(provider, key)
    return rawget(provider, "desc")[key]
  end

  function methods.__newindex()
    error(format("Can't write to %s", className), 0)
  end
end

local function init(self, args)
  local className = type(args) == "table" and args.className
  assert(type(className) == "string")
  assert(args.infoLuaEntryName)
  self._infoLuaEntryName = args.infoLuaEntryName
  local methods = args.methods or {}
  addProviderMethods(methods, self, className)
  self.providerClass = VoClass(className)(methods)
end

local function reload(self)
  self._providerRegistry = {}
  self._sortedProviders = nil
  local VoToolkitLoader = import "VoToolkitLoader"
  local entryName = self._infoLuaEntryName
  for toolkitId in pairs(VoToolkitLoader.toolkitIDs()) do
    local entry = VoToolkitLoader.infoDictionaryForToolkit(toolkitId)[entryName]
    if type(entry) == "table" then
      for _, functionName in ipairs(entry) do
        VoToolkitLoader.pcallFunctionFromToolkitByID(toolkitId, functionName)
      end
    elseif entry then
      VoToolkitLoader.pcallFunctionFromToolkitByID(toolkitId, entry)
    end
  end
  import("VoObservations").notifyObservers(self, "serviceProviderListChanged")
end

local function providers(self)
  if self._providerRegistry == nil then
    self:reload()
  end
  return self._providerRegistry
end

local function providerById(self, id)
  return self:providers()[id]
end

local function providerForMissingId(self, args)
  local pluginName = args.pluginName
  -- A placeholder made without a plug-in name names what it stands for.
  local shownName = pluginName
  if shownName == nil then
    shownName = args.pluginId
    if shownName == nil then
      shownName = args.id
    end
  end
  return self.providerClass {
    id = args.id,
    title = args.title,
    pluginId = args.pluginId,
    pluginName = pluginName,
    pluginUrl = args.pluginUrl,
    pluginIsBroken = ZSTR(MISSING_PLUGIN_MESSAGE, tostring(shownName)),
  }
end

local function sortedProviders(self)
  local sorted = self._sortedProviders
  if sorted == nil then
    sorted = {}
    for _, provider in pairs(self:providers()) do
      sorted[#sorted + 1] = provider
    end
    sortForDisplay(sorted)
    self._sortedProviders = sorted
  end
  return sorted
end

local function providersForPopupMenu(self, filter)
  local items, previousClass = {}, nil
  for _, provider in ipairs(self:sortedProviders()) do
    if not filter or filter(provider) then
      local class = provider.class
      if previousClass ~= nil and class ~= previousClass then
        items[#items + 1] = { separator = true }
      end
      local item = { title = provider.title, value = provider.id, bundle = provider.plugin }
      for _, name in ipairs(MENU_ITEM_FIELDS) do
        item[name] = provider[name]
      end
      items[#items + 1] = item
      previousClass = class
    end
  end
  return items
end

local function providerAndPopupMenuForMissingID(self, id, title, filter)
  title = title or ZSTR(MISSING_PLUGIN_TITLE)
  local items = self:providersForPopupMenu(filter)
  if not self:providerById(id) then
    self:providerForMissingId { id = id, title = title }
  end
  items[#items + 1] = { separator = true }
  items[#items + 1] = { title = title, value = id }
  return self:providerById(id), items
end

local VoExtensionProviderRegistry = VoClass "VoExtensionProviderRegistry" {
  __fields = { "_providerRegistry", "providerClass", "_sortedProviders", "_infoLuaEntryName" },
  init = init,
  reload = reload,
  providers = providers,
  providerById = providerById,
  providerForMissingId = providerForMissingId,
  sortedProviders = sortedProviders,
  providersForPopupMenu = providersForPopupMenu,
  providerAndPopupMenuForMissingID = providerAndPopupMenuForMissingID,
}

export "VoExtensionProviderRegistry" (VoExtensionProviderRegistry)
