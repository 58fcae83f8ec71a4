-- VoSdkDeprecationUtils: reports the use of a withdrawn SDK feature in
-- words that name the feature and, where it can be found out, the plug-in
-- that used it; raises it as a user error or logs it, as configured.
--
-- The functions reach each other through the module table, so that one
-- replaced there is used by the others.

local import, export = import, export
local assert, getfenv, pcall, tostring, type = assert, getfenv, pcall, tostring, type
local getinfo = debug.getinfo

local logger = import "ZpLogger" ("VoSdkDeprecation")

-- nil or false: no action; "log"; "throw"; any other text: no action.
local action = import("VoConfiguration").sdkDeprecation.action

local VoSdkDeprecationUtils

local function field(t, key)
  return t[key]
end

-- The plug-in's name from its record's manifest.
local function pluginName(handle)
  return import("VoZpPlugin").unwrap(handle).info.ZpPluginName
end

-- Walks the stack outwards to the first function whose environment has a
-- plug-in handle. Chunks are stripped, so functions are told apart by
-- their environments, never by debug names. A level left by a tail call
-- has no function and is passed over; the walk ends beyond the outermost
-- level. Nothing here raises: every failure gives a shorter answer or nil.
local function identifyPluginIfPossible()
  local handle
  -- Under pcall, getfenv's level 1 is pcall itself, and getinfo's level
  -- for the same frame is one less.
  local level = 1
  while true do
    local ok, env = pcall(getfenv, level)
    if ok then
      local found, value = pcall(field, env, "_PLUGIN")
      if found and value then
        handle = value
        break
      end
    elseif not getinfo(level - 1, "") then
      return nil
    end
    level = level + 1
  end

  local ok, name = pcall(pluginName, handle)
  if ok and name then
    return name
  end
  local found, id = pcall(field, handle, "id")
  if found and id then
    return id
  end
  return nil
end

local function notSupportedErrorString(what, major, minor, verbPhrase)
  local name = VoSdkDeprecationUtils.identifyPluginIfPossible()
  local who
  if name then
    who = "the '" .. tostring(name) .. "' plug-in."
  else
    who = "an installed plug-in"
  end
  local detail = ""
  if major and minor and verbPhrase then
    detail = "\nSupport for " .. tostring(what) .. " " .. tostring(verbPhrase)
      .. " in Zephyn " .. tostring(major) .. "." .. tostring(minor)
  end
  return tostring(what) .. " is no longer supported but was accessed by " .. who .. detail
end

local function notSupportedError(what, major, minor, verbPhrase)
  local message = VoSdkDeprecationUtils.notSupportedErrorString(what, major, minor, verbPhrase)
  import("ZpErrors").throwUserError(message)
end

local function logNotSupportedMessage(what, major, minor, verbPhrase)
  local message = VoSdkDeprecationUtils.notSupportedErrorString(what, major, minor, verbPhrase)
  logger:info(message)
end

local function errorOnDeprecationIfConfigFlagSet(args)
  import("ZpFunctionContext").callWithContext("errorOnDeprecation", function(context)
    if action == "throw" then
      import("ZpDialogs").attachErrorDialogToFunctionContext(context)
    end
    if not action then
      return
    end
    assert(type(action) == "string", "sdkDeprecation.action must be a string")
    if type(args) ~= "table" then
      args = {}
    end
    local what, major, minor = args.what, args.major, args.minor
    assert(type(major) == "number" and type(minor) == "number",
      "'major' and 'minor' parameters must be supplied to "
        .. "VoSdkDeprecationUtils.errorOnDeprecationIfConfigFlagSet")
    assert(type(what) == "string", "must supply 'what' parameter")

    local version = import("ZpApplication").versionTable()
    local applies = major < version.major
      or (major == version.major and minor <= version.minor)
    if not applies then
      return
    end
    if action == "log" then
      VoSdkDeprecationUtils.logNotSupportedMessage(what, major, minor, "was deprecated")
    elseif action == "throw" then
      VoSdkDeprecationUtils.notSupportedError(what, major, minor, "was deprecated")
    end
  end)
end

VoSdkDeprecationUtils = {
  identifyPluginIfPossible = identifyPluginIfPossible,
  notSupportedErrorString = notSupportedErrorString,
  notSupportedError = notSupportedError,
  logNotSupportedMessage = logNotSupportedMessage,
  errorOnDeprecationIfConfigFlagSet = errorOnDeprecationIfConfigFlagSet,
}

export "VoSdkDeprecationUtils" (VoSdkDeprecationUtils)
