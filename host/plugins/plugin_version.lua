-- The manifest's VERSION and SDK range, as the loader reads them:
-- version texts, and whether this SDK runs the plug-in.
--
-- Run by plugin_loader.lua with the loader's text helpers.
---@class PluginVersionDeps
---@field Z fun(key: string, ...): string  ZSTR, the texts of keys without values kept
---@field shownName fun(text: string): string  a manifest's name or version text as shown
local deps = ...
local Z, shownName = deps.Z, deps.shownName
local type, tostring, tonumber, setmetatable, rawset = type, tostring, tonumber, setmetatable, rawset
local format = string.format

local SDK_VERSION = 7.0          -- the SDK this host provides
-- VERSION's numbers are whole numbers that print as such.
local VERSION_NUMBER_LIMIT = 2147483647
local OLDEST_SDK_VERSION = 5.0   -- plug-ins written for older SDKs are incompatible

local function isVersionNumber(n)
  return n ~= nil and n >= 0 and n <= VERSION_NUMBER_LIMIT and n % 1 == 0
end

-- The texts of the whole numbers from 0 to 999, each made at its first use
-- (string.format costs more than the rest of a manifest's checks); nil for
-- any other key, so that a lookup also tells whether a value is one.
local SMALL_NUMBER_LIMIT = 1000
local smallNumbers = setmetatable({}, { __index = function(t, n)
  if type(n) ~= "number" or not (n >= 0 and n < SMALL_NUMBER_LIMIT and n % 1 == 0) then return nil end
  local text = format("%d", n)
  rawset(t, n, text)
  return text
end })

local function numberText(n)
  if n >= SMALL_NUMBER_LIMIT then return format("%d", n) end
  return smallNumbers[n]
end

-- VERSION.minor or .revision: 0 when missing or unusable (with a warning).
local function versionPart(v, key, warn)
  local value = v[key]
  if value == nil then return 0 end
  local n = tonumber(value)
  if isVersionNumber(n) then return n end
  warn(format("VERSION.%s must be a whole number from 0 to %d", key, VERSION_NUMBER_LIMIT))
  return 0
end

---@param v any  the manifest's VERSION
---@param warn fun(text: string)  called once per unusable part
---@return string|nil versionString  "major.minor.revision[.build]", nil when unknown
---@return string localized  the version as shown to users
local function versionTexts(v, warn)
  if v == nil then
    return nil, Z("$$$/VoSdkPluginLoader/Version/Unknown=Unknown version")
  end
  -- Most manifests: small whole numbers, neither build nor display; the
  -- same texts as below, without its calls.
  if type(v) == "table" and v.build == nil and v.display == nil then
    local minor, revision = v.minor, v.revision
    if minor == nil then minor = 0 end
    if revision == nil then revision = 0 end
    local a, b, c = smallNumbers[v.major], smallNumbers[minor], smallNumbers[revision]
    if a and b and c then
      local text = a .. "." .. b .. "." .. c
      return text, text
    end
  end
  local major = type(v) == "table" and tonumber(v.major)
  if not major then
    warn("VERSION must be a table with a number major")
    return nil, Z("$$$/VoSdkPluginLoader/Version/Unknown=Unknown version")
  end
  if not isVersionNumber(major) then
    warn(format("VERSION.major must be a whole number from 0 to %d", VERSION_NUMBER_LIMIT))
    return nil, Z("$$$/VoSdkPluginLoader/Version/Unknown=Unknown version")
  end
  local text = numberText(major) .. "." .. numberText(versionPart(v, "minor", warn)) .. "."
    .. numberText(versionPart(v, "revision", warn))
  local build = v.build
  if build ~= nil and type(build) ~= "string" and not (type(build) == "number" and isVersionNumber(build)) then
    warn(format("VERSION.build must be a whole number from 0 to %d or a string", VERSION_NUMBER_LIMIT))
    build = nil
  end
  if type(build) == "number" then build = format("%d", build) end
  if type(build) == "string" then build = shownName(build) end
  local versionString = build ~= nil and (text .. "." .. build) or text
  local localized
  if type(v.display) == "string" then localized = shownName(v.display)
  elseif build ~= nil then localized = Z("$$$/VoSdkPluginLoader/Version/WithBuild=^1 (build ^2)", text, tostring(build))
  else localized = text end
  return versionString, localized
end

local function isFinite(n) return n == n and n ~= 1 / 0 and n ~= -1 / 0 end

---@param info table  the manifest
---@param warn fun(text: string)  called once per unusable key
---@return string|nil  why this SDK cannot run the plug-in, nil when it can
local function compatibility(info, warn)
  local sdk, minimum = info.ZpSdkVersion, info.ZpSdkMinimumVersion
  if sdk == nil then
    warn(format("ZpSdkVersion is missing; assuming %.1f", SDK_VERSION))
    sdk = SDK_VERSION
  elseif type(sdk) ~= "number" then
    warn("ZpSdkVersion must be a number")
    sdk = SDK_VERSION
  elseif not isFinite(sdk) then
    warn(format("ZpSdkVersion must be a finite number; assuming %.1f", SDK_VERSION))
    sdk = SDK_VERSION
  end
  if minimum ~= nil and type(minimum) ~= "number" then
    warn("ZpSdkMinimumVersion must be a number")
    minimum = nil
  elseif minimum ~= nil and not isFinite(minimum) then
    warn("ZpSdkMinimumVersion must be a finite number")
    minimum = nil
  end
  minimum = minimum or sdk
  if minimum > SDK_VERSION then
    return Z("$$$/VoSdkPluginLoader/Status/IncompatibleNewer=The plug-in needs SDK version ^1 or later; this is version ^2.",
      format("%.1f", minimum), format("%.1f", SDK_VERSION))
  elseif sdk < OLDEST_SDK_VERSION then
    return Z("$$$/VoSdkPluginLoader/Status/IncompatibleOlder=The plug-in was written for SDK version ^1, which this version (^2) no longer supports.",
      format("%.1f", sdk), format("%.1f", SDK_VERSION))
  end
  return nil
end

---@class PluginVersion
local M = {}
M.versionTexts = versionTexts
M.compatibility = compatibility

return M
