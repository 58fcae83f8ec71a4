-- VoHalyardSettings: an export service's settings, driven from one list of
-- field descriptors, in a settings table and in the user's preferences.
--
-- A field's preference key is a prefix followed by its `key`. A field may
-- replace the standard step of an operation with a function of its own
-- (`copyDefaultToPref`, `copyFromTableToPref`, `fillInDefaultSetting`),
-- which gets one table of named arguments. Every operation accepts, under
-- `mockPrefs`, a table to use instead of the user's preferences.

local import, export = import, export
local assert, type, ipairs = assert, type, ipairs

local function preferences(args)
  return args.mockPrefs or import("VoPreferences").user
end

-- Stores each field's default under its preference key, unless a value is
-- stored there already.
local function copyDefaultsToPrefs(args)
  assert(type(args) == "table", "VoHalyardSettings.copyDefaultsToPrefs: must use named-arguments syntax")
  local fields = args.fields
  assert(fields)
  local prefs = preferences(args)
  local prefix = args.prefPrefix or fields.preferencesPrefix or ""
  for _, field in ipairs(fields) do
    local prefKey = prefix .. field.key
    if prefs[prefKey] == nil then
      local copy = field.copyDefaultToPref
      if copy then
        copy { prefs = prefs, prefKey = prefKey, default = field.default }
      else
        prefs[prefKey] = field.default
      end
    end
  end
end

-- Copies every field of `paramsTable` into the preferences, replacing what
-- is stored; a nil value clears the preference. There is no default prefix.
local function copyTableToPrefs(args)
  assert(type(args) == "table", "VoHalyardSettings.copyTableToPrefs: must use named arguments syntax")
  local paramsTable, fields = args.paramsTable, args.fields
  assert(paramsTable, "VoHalyardSettings.copyTableToPrefs: missing paramsTable argument")
  assert(fields, "VoHalyardSettings.copyTableToPrefs: missing fields argument")
  local prefs = preferences(args)
  local prefix = args.prefPrefix or fields.preferencesPrefix
  assert(prefix)
  for _, field in ipairs(fields) do
    local prefKey = prefix .. field.key
    local copy = field.copyFromTableToPref
    if copy then
      copy { prefs = prefs, prefPrefix = prefix, prefKey = prefKey, sourceTable = paramsTable }
    else
      prefs[prefKey] = paramsTable[field.key]
    end
  end
end

-- Gives every field without a value its default, in `initialSettings` (in
-- place) or in a new table, and returns that table.
local function fillInDefaultSettings(args)
  assert(type(args) == "table", "VoHalyardSettings.fillInDefaultSettings: must use named arguments syntax")
  local settings = args.initialSettings or {}
  local fields = args.fields
  assert(fields, "VoHalyardSettings.fillInDefaultSettings: missing fields argument")
  for _, field in ipairs(fields) do
    local key = field.key
    if settings[key] == nil then
      local fill = field.fillInDefaultSetting
      if fill then
        fill { result = settings }
      else
        settings[key] = field.default
      end
    end
  end
  return settings
end

local VoHalyardSettings = {
  copyDefaultsToPrefs = copyDefaultsToPrefs,
  copyTableToPrefs = copyTableToPrefs,
  fillInDefaultSettings = fillInDefaultSettings,
}

export "VoHalyardSettings" (VoHalyardSettings)
