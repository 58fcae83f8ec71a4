-- VoHalyardProviderRegistry: registries of export-service providers.
--
-- Each registry is a VoExtensionProviderRegistry whose providers have seven
-- more methods. A method calls the descriptor's hook of the same purpose
-- when the hook is a function and otherwise gives a fixed answer, so that
-- callers may call every method on every provider. Hooks are called
-- without the provider, and their errors reach the caller.

local import, export = import, export
local assert, type, pairs = assert, type, pairs

local VoExtensionProviderRegistry = import "VoExtensionProviderRegistry"

-- The descriptor's hook under `name`, if it is a function.
local function hook(provider, name)
  local value = provider.desc[name]
  if type(value) == "function" then
    return value
  end
end

local function startDialog(provider, propertyTable)
  local startHook = hook(provider, "startDialog")
  if startHook then
    return (startHook(propertyTable))
  end
  return false
end

local function endDialog(provider, propertyTable, value)
  local endHook = hook(provider, "endDialog")
  if endHook then
    return (endHook(propertyTable, value))
  end
  return false
end

-- For a placeholder provider the descriptor's value is the missing-plug-in
-- text, so a value that is not a function is the answer itself.
local function pluginIsBroken(provider)
  local desc = provider.desc
  local value = desc.pluginIsBroken
  if type(value) == "function" then
    return value(desc)
  end
  return value
end

local function fillInDefaultsFromPrefs(provider, ...)
  local fillHook = hook(provider, "fillInDefaultsFromPrefs")
  if fillHook then
    return (fillHook(...))
  end
  return false
end

local function fillInDefaultSettings(provider, value)
  local fillHook = hook(provider, "fillInDefaultSettings")
  if fillHook then
    return (fillHook(value))
  end
  return false
end

-- The export-specific hook wins over the general one, and only its answer
-- is passed on in full.
local function exportHookFirst(exportName, generalName)
  return function(provider, value)
    local exportHook = hook(provider, exportName)
    if exportHook then
      return exportHook(value)
    end
    local generalHook = hook(provider, generalName)
    if generalHook then
      return (generalHook(value))
    end
    return false
  end
end

local updateFieldsSet = exportHookFirst("updateExportFieldsSet", "updateFieldsSet")
local stripUnneededFields = exportHookFirst("stripUnneededExportFields", "stripUnneededFields")

local PROVIDER_METHODS = {
  startDialog = startDialog,
  endDialog = endDialog,
  pluginIsBroken = pluginIsBroken,
  fillInDefaultsFromPrefs = fillInDefaultsFromPrefs,
  fillInDefaultSettings = fillInDefaultSettings,
  updateFieldsSet = updateFieldsSet,
  stripUnneededFields = stripUnneededFields,
}

-- Takes the named arguments of VoExtensionProviderRegistry. The provider
-- methods go into the caller's `methods` table, made there if absent.
local function VoHalyardProviderRegistry(args)
  assert(type(args) == "table", "VoHalyardProviderRegistry: must use table initializer syntax")
  local methods = args.methods
  if not methods then
    methods = {}
    args.methods = methods
  end
  for name, method in pairs(PROVIDER_METHODS) do
    methods[name] = method
  end
  return VoExtensionProviderRegistry(args)
end

export "VoHalyardProviderRegistry" (VoHalyardProviderRegistry)
