// VoSdkPluginLoader and VoZpPlugin. The loader's logic is Lua (below), run
// once per host with a table of file-system functions written in C++ and
// the HTTP library of plugin_http.cpp.
//
// Manifest keys (Info.lua returns a table):
//   ZpPluginIdentifier   required; letters, digits, ".", "_", "-"
//   ZpPluginName         the name shown to users
//   VERSION              { major =, minor =, revision =, build =, display = }
//   ZpSdkVersion         the SDK version the plug-in was written for
//   ZpSdkMinimumVersion  the oldest SDK it runs on (default ZpSdkVersion)
//   ZpInitPlugin         script run when the plug-in loads enabled
//   ZpPluginInfoProvider script returning the Plug-in Manager's info provider
//   ZpPluginInfoUrl      the plug-in's web site
//   ZpHttpHandler        script returning the HTTP handler function
// Other keys beginning with "Zp" are reported as warnings (misspellings).
//
// Records are VoObservations tables; status words follow the record:
// "broken" (manifest or init script failed), "incompatible" (SDK range),
// "disabled", "warnings" (enabled, with diagnostic messages), "ok".
#include "plugins/plugin_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/event_loop.h"
#include "services/files.h"
#include "runtime/function_context.h"
#include "runtime/importer.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "plugins/plugin_http.h"
#include "cli/spec_runner.h"

namespace zephyn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSearchDirsKey = "zephyn.pluginSearchDirs";
constexpr const char* kPrivateKey = "zephyn.pluginLoader";

const char kLoaderSource[] = R"lua(
local native, http, helpers = ...
local pcallTraceback, errorText = helpers.pcallTraceback, helpers.errorText
local type, tostring, tonumber, error, pcall, xpcall, select, next, ipairs =
  type, tostring, tonumber, error, pcall, xpcall, select, next, ipairs
local setmetatable, rawequal, setfenv, loadstring = setmetatable, rawequal, setfenv, loadstring
local format, find, gsub, sub, match = string.format, string.find, string.gsub, string.sub, string.match
local concat, remove, sort = table.concat, table.remove, table.sort
local date, traceback, unpack = os.date, debug.traceback, unpack
local globals, import = _G, import

local VoObservations = import "VoObservations"
local VoPreferences = import "VoPreferences"
local VoConfiguration = import "VoConfiguration"
local VoSystemInfo = import "VoSystemInfo"
local log = import "ZpLogger" ("VoSdkPluginLoader")

local SDK_VERSION = 7.0          -- the SDK this host provides
local OLDEST_SDK_VERSION = 5.0   -- plug-ins written for older SDKs are incompatible
local PREF_INSTALLED = "VoSdkPluginLoader_installedPlugins"
local PREF_DISABLED = "VoSdkPluginLoader_disabledPlugins"
local KNOWN_KEYS = {
  ZpPluginIdentifier = true, ZpPluginName = true, ZpSdkVersion = true,
  ZpSdkMinimumVersion = true, ZpInitPlugin = true, ZpPluginInfoProvider = true,
  ZpPluginInfoUrl = true, ZpHttpHandler = true,
}
local SCRIPT_KEYS = { "ZpInitPlugin", "ZpPluginInfoProvider", "ZpHttpHandler" }
-- Modules a plug-in's require gives from the host rather than its folder.
local STANDARD_MODULES = { string = true, table = true, math = true, os = true, io = true,
  coroutine = true, debug = true }

local function Z(key, ...) return globals.ZSTR(key, ...) end

local M = {}        -- VoSdkPluginLoader
local Plugin = {}   -- VoZpPlugin
local records = {}  -- in load order
local hidden = {}   -- record -> the loader's own state of it
local handles = {}  -- handle -> record
local started = false

local function announce() VoObservations.notifyObservers(M, "pluginListChanged") end

local function checkRecord(fname, rec)
  if type(rec) ~= "table" or hidden[rec] == nil then
    error(format("bad argument #1 to '%s' (plug-in record expected, got %s)", fname,
      type(rec) == "table" and "another table" or type(rec)), 3)
  end
  return hidden[rec]
end

-- The record of a method call (arguments are then counted after self, as
-- luaL_argerror counts them).
local function checkSelf(fname, rec)
  if type(rec) ~= "table" or hidden[rec] == nil then
    error(format("calling '%s' on bad self (plug-in record expected, got %s)", fname,
      type(rec) == "table" and "another table" or type(rec)), 3)
  end
  return hidden[rec]
end

local function copyList(t)
  local c = {}
  if type(t) == "table" then for i = 1, #t do c[i] = t[i] end end
  return c
end

-- Preferences ------------------------------------------------------------

local function installedPaths() return copyList(VoPreferences.user[PREF_INSTALLED]) end
local function setInstalledPaths(list) VoPreferences.user[PREF_INSTALLED] = list end

local function disabledSet()
  local set, stored = {}, VoPreferences.user[PREF_DISABLED]
  if type(stored) == "table" then for k, v in next, stored do set[k] = v end end
  return set
end

local function rememberEnabled(id, enabled)
  local set = disabledSet()
  if enabled then set[id] = nil else set[id] = true end
  VoPreferences.user[PREF_DISABLED] = next(set) ~= nil and set or nil
end

-- Diagnostics --------------------------------------------------------------

local function addError(rec, userMessage, internalMessage, trace)
  local list = copyList(rec.errors)
  list[#list + 1] = {
    userMessage = userMessage,
    internalMessage = internalMessage,
    time = date("!%Y-%m-%d %H:%M:%S UTC"),
    traceback = trace,
  }
  rec.errors = list
end

local function pack(...) return { n = select("#", ...), ... } end

-- Runs fn(...) protected (a task may sleep inside); on failure returns
-- false, the message text, a traceback and where it happened.
local function tracedCall(fn, ...)
  local r = pack(pcallTraceback(fn, ...))
  if not r[1] then return false, errorText(r[2]), r[3], r[4] end
  return unpack(r, 1, r.n)
end

-- The internal text of a diagnostic message: the error text, where it
-- happened when the text does not say so, and what was being done.
local function internalText(message, where, doing)
  local text = message
  if where ~= nil and not find(text, where, 1, true) then text = text .. " at " .. where end
  if doing ~= nil then text = format("%s (%s)", text, doing) end
  return text
end

-- Status -----------------------------------------------------------------

local function statusOf(rec, st)
  if st.broken then
    return "broken", Z("$$$/VoSdkPluginLoader/Status/Broken=The plug-in could not be loaded. See its diagnostic messages.")
  elseif st.incompatible then
    return "incompatible", st.incompatible
  elseif not rec.enabled then
    return "disabled", Z("$$$/VoSdkPluginLoader/Status/Disabled=The plug-in is disabled.")
  elseif #rec.errors > 0 then
    return "warnings", Z("$$$/VoSdkPluginLoader/Status/Warnings=The plug-in is enabled but reported problems. See its diagnostic messages.")
  end
  return "ok", Z("$$$/VoSdkPluginLoader/Status/OK=The plug-in is enabled and running.")
end

local function updateStatus(rec)
  local st = hidden[rec]
  local status, message = statusOf(rec, st)
  rec.isValidPlugin = not st.broken and not st.incompatible
  rec.statusMessage = message
  rec.status = status
end

local function recordFailure(rec, userMessage, message, trace, doing, where)
  addError(rec, userMessage, internalText(message, where, doing), trace)
  updateStatus(rec)
end

-- Scripts and environments -------------------------------------------------

local function scriptFile(name)
  if find(name, "%.lua$") then return name end
  return (gsub(name, "%.", "/")) .. ".lua"
end

-- Loads a script of the plug-in in its environment; nil, reason if refused.
local function loadScript(rec, name)
  local st = hidden[rec]
  if type(name) ~= "string" or name == "" then
    return nil, format("a script name is a non-empty string, not %s", type(name) == "string" and "empty" or type(name))
  end
  local file, why = native.resolveInside(rec.path, name)
  if not file then return nil, why end
  local text, err = native.readFile(file)
  if not text then return nil, err end
  local fn, err2 = loadstring(text, "@" .. st.folderName .. "/" .. name)
  if not fn then return nil, err2 end
  setfenv(fn, st.env)
  return fn
end

local LOADING = {}

local function makeRequire(rec)
  return function(name)
    if type(name) ~= "string" then
      error(format("bad argument #1 to 'require' (string expected, got %s)", type(name)), 2)
    end
    local st = hidden[rec]
    local cached = st.loaded[name]
    if cached == LOADING then error(format("require: cycle while loading '%s'", name), 2) end
    if cached ~= nil then return cached end
    if STANDARD_MODULES[name] then return globals.package.loaded[name] end
    local fn, why = loadScript(rec, scriptFile(name))
    if not fn then error(format("require: cannot load '%s': %s", name, why), 2) end
    st.loaded[name] = LOADING
    local ok, result = pcallTraceback(fn, name)
    if not ok then
      st.loaded[name] = nil
      error(result, 0)
    end
    if result == nil then result = true end
    st.loaded[name] = result
    return result
  end
end

local function newEnvironment(rec, handle)
  local env = { _PLUGIN = handle, import = import, require = makeRequire(rec) }
  env._G = env
  return setmetatable(env, { __index = globals })
end

local function newHandle(rec, id)
  local store = { id = id }
  local handle = setmetatable({}, {
    __index = store,
    __newindex = function() error("a plug-in handle is read-only", 2) end,
    __tostring = function() return "plug-in " .. tostring(store.id) end,
    __metatable = "plug-in handle",
  })
  handles[handle] = rec
  return handle, store
end

-- Runs a script of the plug-in; a failure becomes a diagnostic message.
local function runScript(rec, name, userMessage)
  local fn, why = loadScript(rec, name)
  if not fn then
    recordFailure(rec, userMessage, why, nil, "loading " .. tostring(name))
    return false, why
  end
  local ok, result, trace, where = tracedCall(fn)
  if not ok then
    recordFailure(rec, userMessage, result, trace, "running " .. name, where)
    return false, result
  end
  return true, result
end

-- Manifest and loading --------------------------------------------------

local function folderName(path) return match(path, "([^/]+)/*$") or path end

local function isPluginFolderName(path)
  return find(path, "%.zpplugin/*$") ~= nil or find(path, "%.zpdevplugin/*$") ~= nil
end

local function findById(id, except)
  for i = 1, #records do
    local r = records[i]
    if r ~= except and r.id == id then return r end
  end
end

local function versionTexts(v, warn)
  if v == nil then
    return nil, Z("$$$/VoSdkPluginLoader/Version/Unknown=Unknown version")
  end
  if type(v) ~= "table" or tonumber(v.major) == nil then
    warn("VERSION must be a table with a number major")
    return nil, Z("$$$/VoSdkPluginLoader/Version/Unknown=Unknown version")
  end
  local text = format("%d.%d.%d", v.major, tonumber(v.minor) or 0, tonumber(v.revision) or 0)
  local build = v.build
  local versionString = build ~= nil and (text .. "." .. tostring(build)) or text
  local localized
  if type(v.display) == "string" then localized = v.display
  elseif build ~= nil then localized = Z("$$$/VoSdkPluginLoader/Version/WithBuild=^1 (build ^2)", text, tostring(build))
  else localized = text end
  return versionString, localized
end

local function compatibility(info, warn)
  local sdk, minimum = info.ZpSdkVersion, info.ZpSdkMinimumVersion
  if sdk == nil then
    warn(format("ZpSdkVersion is missing; assuming %.1f", SDK_VERSION))
    sdk = SDK_VERSION
  elseif type(sdk) ~= "number" then
    warn("ZpSdkVersion must be a number")
    sdk = SDK_VERSION
  end
  if minimum ~= nil and type(minimum) ~= "number" then
    warn("ZpSdkMinimumVersion must be a number")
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

local BROKEN_MANIFEST = "$$$/VoSdkPluginLoader/Error/Manifest=The plug-in's Info.lua could not be loaded."

local function readManifest(rec)
  local fn, why = loadScript(rec, "Info.lua")
  if not fn then return nil, why, nil end
  local ok, result, trace, where = tracedCall(fn)
  if not ok then return nil, internalText(result, where), trace end
  if type(result) ~= "table" then
    return nil, format("Info.lua returned %s, not a table", type(result)), nil
  end
  return result
end

-- (Re)loads a record from its folder: a new environment, the manifest, the
-- status; runs the init script of an enabled plug-in.
local function load(rec)
  local st = hidden[rec]
  st.broken, st.incompatible, st.duplicateOf = nil, nil, nil
  st.loaded, st.handler, st.initialised = {}, nil, false
  local handle, handleStore = newHandle(rec, rec.id)
  st.handle, st.handleStore = handle, handleStore
  st.env = newEnvironment(rec, handle)
  rec.errors = {}

  local info, problem, trace = readManifest(rec)
  if info == nil then
    st.broken = true
    rec.info = {}
    rec.enabled = false
    recordFailure(rec, Z(BROKEN_MANIFEST), problem, trace, "reading Info.lua")
    return
  end

  local id = info.ZpPluginIdentifier
  if type(id) ~= "string" or not find(id, "^[%w][%w%._%-]*$") then
    st.broken = true
    rec.info = info
    rec.enabled = false
    recordFailure(rec, Z(BROKEN_MANIFEST),
      "Info.lua: ZpPluginIdentifier must be a string of letters, digits, '.', '_' and '-'", nil, "reading Info.lua")
    return
  end
  local other = findById(id, rec)
  if other ~= nil then
    st.broken = true
    st.duplicateOf = other
    rec.info = info
    rec.enabled = false
    recordFailure(rec, Z(BROKEN_MANIFEST),
      format("another plug-in with the identifier '%s' is loaded from %s", id, tostring(other.path)), nil,
      "reading Info.lua")
    return
  end
  rec.id = id
  handleStore.id = id

  local warnings = {}
  local function warn(text) warnings[#warnings + 1] = "Info.lua: " .. text end
  for key in next, info do
    if type(key) == "string" and sub(key, 1, 2) == "Zp" and not KNOWN_KEYS[key] then
      warn(format("unknown key '%s'", key))
    end
  end
  local name = info.ZpPluginName
  if name ~= nil and type(name) ~= "string" then
    warn("ZpPluginName must be a string")
    name = nil
  end
  if info.ZpPluginInfoUrl ~= nil and type(info.ZpPluginInfoUrl) ~= "string" then
    warn("ZpPluginInfoUrl must be a string")
  end
  for _, key in ipairs(SCRIPT_KEYS) do
    if info[key] ~= nil and type(info[key]) ~= "string" then warn(key .. " must name a script of the plug-in") end
  end
  local versionString, localized = versionTexts(info.VERSION, warn)
  st.incompatible = compatibility(info, warn)

  rec.info = info
  rec.name = name
  rec.versionString = versionString
  rec.localizedVersionString = localized
  rec.enabled = st.incompatible == nil and not disabledSet()[id]
  for _, text in ipairs(warnings) do
    addError(rec, Z("$$$/VoSdkPluginLoader/Error/ManifestWarning=The plug-in's Info.lua has a problem."), text)
  end
  updateStatus(rec)
end

-- Runs the init script once per load of an enabled, valid plug-in.
local function initialise(rec)
  local st = hidden[rec]
  if st.initialised or not rec.enabled or not rec.isValidPlugin then return end
  st.initialised = true
  local script = rec.info.ZpInitPlugin
  if type(script) ~= "string" then return end
  local ok = runScript(rec, script, Z("$$$/VoSdkPluginLoader/Error/Init=The plug-in could not be started."))
  if not ok then
    st.broken = true
    rec.enabled = false
    updateStatus(rec)
  end
end

-- Record methods -----------------------------------------------------------

local function recordPcall(rec, scriptName)
  local st = checkSelf("pcall", rec)
  if rec.reloadOnEachUse then st.loaded, st.handler = {}, nil end
  return runScript(rec, scriptName, Z("$$$/VoSdkPluginLoader/Error/Script=A script of the plug-in failed."))
end

local function attachErrorLoggerToContext(rec, context, message)
  checkSelf("attachErrorLoggerToContext", rec)
  if not native.isFunctionContext(context) then
    error(format("bad argument #1 to 'attachErrorLoggerToContext' (function context expected, got %s)", type(context)), 2)
  end
  if message ~= nil and type(message) ~= "string" then
    error(format("bad argument #2 to 'attachErrorLoggerToContext' (string expected, got %s)", type(message)), 2)
  end
  native.addErrorHandler(context, function(info)
    recordFailure(rec, message or Z("$$$/VoSdkPluginLoader/Error/Context=An operation of the plug-in failed."),
      tostring(info.message), info.traceback, "in " .. tostring(context.name), info.where)
  end)
end

local function indent(text)
  return "    " .. (gsub(tostring(text), "\n", "\n    "))
end

local function errorLogText(rec)
  local lines = {
    format("Diagnostic log of %s (%s)", rec.name or rec.id, rec.id),
    "Path: " .. tostring(rec.path),
    "Version: " .. tostring(rec.versionString or rec.localizedVersionString),
    format("Status: %s: %s", tostring(rec.status), tostring(rec.statusMessage)),
    format("Saved: %s", date("!%Y-%m-%d %H:%M:%S UTC")),
    format("Messages: %d", #rec.errors),
  }
  for i, e in ipairs(rec.errors) do
    lines[#lines + 1] = ""
    lines[#lines + 1] = format("[%d] %s %s", i, tostring(e.time), tostring(e.userMessage))
    lines[#lines + 1] = indent(e.internalMessage)
    if e.traceback ~= nil then lines[#lines + 1] = indent(gsub(e.traceback, "^\n", "")) end
  end
  return concat(lines, "\n") .. "\n"
end

local function saveErrorLogToFile(rec, path)
  checkSelf("saveErrorLogToFile", rec)
  if type(path) ~= "string" or path == "" then
    error(format("bad argument #1 to 'saveErrorLogToFile' (path expected, got %s)", type(path) == "string" and "an empty string" or type(path)), 2)
  end
  local ok, err = pcall(native.writeFileAtomic, path, errorLogText(rec))
  if not ok then error("saveErrorLogToFile: " .. tostring(err), 2) end
end

local function newRecord(path, fromStandard)
  local rec = VoObservations.makeTable {
    id = path, path = path, info = {}, errors = {},
    status = "broken", statusMessage = "", enabled = false, isValidPlugin = false,
    loadedFromStandardSearchPath = fromStandard,
    localizedVersionString = Z("$$$/VoSdkPluginLoader/Version/Unknown=Unknown version"),
    serverRunning = false, reloadOnEachUse = false,
    pcall = recordPcall,
    attachErrorLoggerToContext = attachErrorLoggerToContext,
    saveErrorLogToFile = saveErrorLogToFile,
  }
  hidden[rec] = { folderName = folderName(path) }
  return rec
end

-- A record for a remembered folder that is gone or no longer a plug-in.
local function missingRecord(path, fromStandard, why)
  local rec = newRecord(path, fromStandard)
  local st = hidden[rec]
  st.handle, st.handleStore = newHandle(rec, path)
  st.env = newEnvironment(rec, st.handle)
  st.loaded = {}
  st.broken = true
  recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/Missing=The plug-in's folder cannot be read."), why, nil, path)
  return rec
end

-- Start --------------------------------------------------------------------

local function checkFolder(path)
  local canonical, why = native.canonical(path)
  if not canonical then return nil, why end
  if native.kind(canonical) ~= "directory" then return nil, "not a folder" end
  if not isPluginFolderName(canonical) then
    return nil, "not a plug-in folder (its name must end in .zpplugin or .zpdevplugin)"
  end
  local manifest, why2 = native.resolveInside(canonical, "Info.lua")
  if not manifest then return nil, "no Info.lua: " .. why2 end
  return canonical
end

local function addLoaded(rec)
  records[#records + 1] = rec
  load(rec)
  initialise(rec)
end

local function start()
  if started then return end
  started = true
  for _, dir in ipairs(native.searchDirs()) do
    local names, why = native.list(dir)
    if not names then
      log:error(format("cannot read the plug-in folder %s: %s", dir, why))
    else
      for _, entry in ipairs(names) do
        local path = dir .. "/" .. entry
        if isPluginFolderName(entry) and native.kind(path) == "directory" then
          local canonical, why2 = checkFolder(path)
          if canonical then addLoaded(newRecord(canonical, true))
          else records[#records + 1] = missingRecord(path, true, why2) end
        end
      end
    end
  end
  for _, path in ipairs(installedPaths()) do
    if type(path) == "string" then
      local canonical, why = checkFolder(path)
      if canonical then addLoaded(newRecord(canonical, false))
      else records[#records + 1] = missingRecord(path, false, why) end
    end
  end
end

-- Operations -----------------------------------------------------------------

function M.allPlugins()
  start()
  local snapshot = copyList(records)
  local i = 0
  return function()
    i = i + 1
    local rec = snapshot[i]
    if rec ~= nil then return i, rec end
  end
end

function M.installPluginAtPath(path)
  start()
  if type(path) ~= "string" or path == "" then
    log:error(format("installPluginAtPath: no path given (%s)", type(path)))
    return nil
  end
  local canonical, why = checkFolder(path)
  if not canonical then
    log:error(format("installPluginAtPath: cannot install %s: %s", path, why))
    return nil
  end
  for i = 1, #records do
    if records[i].path == canonical then
      log:error(format("installPluginAtPath: %s is already installed", canonical))
      return nil
    end
  end
  local rec = newRecord(canonical, false)
  load(rec)
  local st = hidden[rec]
  if st.duplicateOf ~= nil then
    log:error(format("installPluginAtPath: cannot install %s: the plug-in '%s' is already loaded from %s",
      canonical, rec.id == canonical and tostring(rec.info.ZpPluginIdentifier) or rec.id, tostring(st.duplicateOf.path)))
    return nil
  end
  records[#records + 1] = rec
  local paths = installedPaths()
  paths[#paths + 1] = canonical
  setInstalledPaths(paths)
  initialise(rec)
  log:info(format("installed %s from %s", rec.id, canonical))
  announce()
  return rec
end

local function stopServer(rec)
  local st = hidden[rec]
  if st.server ~= nil then
    st.server:stop()
    st.server = nil
  end
  rec.serverRunning = false
end

function M.uninstallPlugin(rec)
  start()
  checkRecord("uninstallPlugin", rec)
  if rec.loadedFromStandardSearchPath then
    error(format("VoSdkPluginLoader.uninstallPlugin: '%s' is in the standard plug-in folder and cannot be uninstalled",
      rec.name or rec.id), 2)
  end
  local index
  for i = 1, #records do if records[i] == rec then index = i end end
  if index == nil then
    error(format("VoSdkPluginLoader.uninstallPlugin: '%s' is not installed", rec.name or rec.id), 2)
  end
  stopServer(rec)
  remove(records, index)
  local kept = {}
  for _, p in ipairs(installedPaths()) do if p ~= rec.path then kept[#kept + 1] = p end end
  setInstalledPaths(kept[1] ~= nil and kept or nil)
  if rec.isValidPlugin then rememberEnabled(rec.id, true) end
  log:info(format("uninstalled %s (%s)", rec.id, rec.path))
  announce()
end

function M.enablePlugin(rec)
  start()
  checkRecord("enablePlugin", rec)
  if not rec.isValidPlugin then
    log:info(format("enablePlugin: '%s' is %s and cannot be enabled", rec.id, rec.status))
    return
  end
  rememberEnabled(rec.id, true)
  rec.enabled = true
  updateStatus(rec)
  initialise(rec)
end

function M.disablePlugin(rec)
  start()
  checkRecord("disablePlugin", rec)
  if not rec.isValidPlugin then return end
  rememberEnabled(rec.id, false)
  rec.enabled = false
  updateStatus(rec)
end

function M.reloadPlugin(rec)
  start()
  checkRecord("reloadPlugin", rec)
  local canonical, why = checkFolder(rec.path)
  if not canonical then
    local st = hidden[rec]
    st.broken = true
    rec.errors = {}
    rec.enabled = false
    recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/Missing=The plug-in's folder cannot be read."), why, nil, rec.path)
    return
  end
  load(rec)
  initialise(rec)
end

-- Answers one HTTP request on the main thread: status, body, headers.
local function dispatch(rec, request)
  local st = hidden[rec]
  if not rec.enabled then return 503, "the plug-in is disabled\n" end
  local handler = st.handler
  if handler == nil or rec.reloadOnEachUse then
    local ok, result = recordPcall(rec, rec.info.ZpHttpHandler)
    if not ok then return 500, "the plug-in's handler failed\n" end
    if type(result) ~= "function" then
      recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/HttpHandler=The plug-in's HTTP handler failed."),
        format("%s returned %s, not a function", tostring(rec.info.ZpHttpHandler), type(result)))
      return 500, "the plug-in's handler failed\n"
    end
    handler = result
    st.handler = handler
  end
  local ok, response, trace, where = tracedCall(handler, request)
  if not ok then
    recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/HttpHandler=The plug-in's HTTP handler failed."),
      response, trace, format("handling %s %s", request.method, request.path), where)
    return 500, "the plug-in's handler failed\n"
  end
  if response == nil then return 204, "" end
  if type(response) == "string" then return 200, response end
  if type(response) ~= "table" then
    recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/HttpHandler=The plug-in's HTTP handler failed."),
      format("the handler returned %s, not a table or a string", type(response)))
    return 500, "the plug-in's handler failed\n"
  end
  local headers = {}
  if type(response.headers) == "table" then for k, v in next, response.headers do headers[k] = v end end
  if type(response.contentType) == "string" then headers["Content-Type"] = response.contentType end
  return tonumber(response.status) or 200, tostring(response.body or ""), headers
end

function M.startHttpHandlerForPlugin(rec, passphrase)
  start()
  checkRecord("startHttpHandlerForPlugin", rec)
  if type(passphrase) ~= "string" or passphrase == "" then
    error("VoSdkPluginLoader.startHttpHandlerForPlugin: the pass phrase must be a non-empty string", 2)
  end
  stopServer(rec)
  if not rec.enabled or not rec.isValidPlugin then
    log:info(format("startHttpHandlerForPlugin: '%s' is %s", rec.id, rec.status))
    return nil
  end
  if type(rec.info.ZpHttpHandler) ~= "string" then
    log:info(format("startHttpHandlerForPlugin: '%s' has no ZpHttpHandler", rec.id))
    return nil
  end
  local addresses = { "127.0.0.1" }
  if VoConfiguration.Plugins.httpLoopbackOnly ~= true then
    local address = VoSystemInfo.getIPAddress()
    if address ~= "127.0.0.1" then addresses[2] = address end
  end
  local st = hidden[rec]
  local server, port
  server, port = http.start {
    passphrase = passphrase,
    addresses = addresses,
    dispatch = function(request) return dispatch(rec, request) end,
    onPaired = function()
      if st.server == server then
        log:info(format("a client paired with the HTTP handler of '%s'", rec.id))
        rec.serverRunning = true
      end
    end,
  }
  if server == nil then
    log:error(format("startHttpHandlerForPlugin: '%s': %s", rec.id, tostring(port)))
    return nil
  end
  st.server = server
  log:info(format("the HTTP handler of '%s' listens on %s, port %d", rec.id, concat(addresses, " and "), port))
  return port
end

function M.removeHttpHandlerForPlugin(rec)
  start()
  checkRecord("removeHttpHandlerForPlugin", rec)
  stopServer(rec)
end

function Plugin.unwrap(handle)
  local rec = handles[handle]
  if rec == nil then
    error(format("bad argument #1 to 'unwrap' (plug-in handle expected, got %s)", type(handle)), 2)
  end
  return rec
end

-- For zephyn plugins.
local function listing()
  start()
  local out = {}
  for _, rec in ipairs(records) do
    -- A record without a name (a manifest that did not load) has its path as id.
    local label = rec.name ~= nil and format("%s (%s)", rec.name, rec.id) or rec.id
    out[#out + 1] = format("%-12s %s %s", rec.status, label, rec.localizedVersionString)
    out[#out + 1] = "             " .. rec.statusMessage
    out[#out + 1] = "             " .. rec.path .. (rec.loadedFromStandardSearchPath and "" or " (installed)")
    for _, e in ipairs(rec.errors) do
      out[#out + 1] = "             ! " .. e.userMessage
      out[#out + 1] = "               " .. (gsub(e.internalMessage, "\n", "\n               "))
    end
  end
  if out[1] == nil then out[1] = "no plug-ins" end
  return concat(out, "\n") .. "\n"
end

return M, Plugin, { listing = listing }
)lua";

// ---- file system functions for the loader (C++ only inside, results pushed last)

int push_nil_reason(lua_State* L, const std::string& reason) {
    lua_pushnil(L);
    lua_pushlstring(L, reason.data(), reason.size());
    return 2;
}

// canonical(path) -> absolute path with symlinks resolved | nil, reason
int fs_canonical(lua_State* L) {
    std::string path = check_string(L, 1, "canonical");
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    if (ec) return push_nil_reason(L, ec.message());
    std::string s = p.string();
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}

// kind(path) -> "directory" | "file" | "other" | nil (follows symlinks)
int fs_kind(lua_State* L) {
    const char* path = check_string(L, 1, "kind");
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    lua_pushstring(L, S_ISDIR(st.st_mode) ? "directory" : S_ISREG(st.st_mode) ? "file" : "other");
    return 1;
}

// list(dir) -> sorted array of entry names | nil, reason
int fs_list(lua_State* L) {
    std::string dir = check_string(L, 1, "list");
    std::vector<std::string> names;
    std::string why;
    if (!sorted_dir_names(dir, names, why)) return push_nil_reason(L, why);
    push_names(L, names);
    return 1;
}

// The reason a relative script path is refused, or "".
std::string refusal(const std::string& relative) {
    if (relative.empty()) return "an empty path";
    if (relative.find('\0') != std::string::npos) return "a path with a zero byte";
    if (relative[0] == '/') return "an absolute path";
    if (relative.find('\\') != std::string::npos) return "a path with a backslash";
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return "a path with '..'";
        if (part.empty() || part == ".") return "a path with an empty or '.' part";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return std::string();
}

// resolveInside(root, relative) -> the canonical path of the regular file
// root/relative, if it lies inside root once symlinks are resolved |
// nil, reason
int fs_resolve_inside(lua_State* L) {
    size_t len = 0;
    const char* root_arg = check_string(L, 1, "resolveInside");
    const char* rel = check_string(L, 2, "resolveInside", &len);
    std::string root = root_arg, relative(rel, len);
    std::string why = refusal(relative);
    if (!why.empty()) return push_nil_reason(L, "refused " + why + ": " + relative);
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return push_nil_reason(L, "cannot read the plug-in folder: " + ec.message());
    fs::path target = fs::canonical(base / relative, ec);
    if (ec) return push_nil_reason(L, "no file " + relative + " in the plug-in folder");
    std::string b = base.string() + "/", t = target.string();
    if (t.compare(0, b.size(), b) != 0) return push_nil_reason(L, "refused " + relative + ": it leads outside the plug-in folder");
    if (!fs::is_regular_file(target, ec)) return push_nil_reason(L, relative + " is not a file");
    lua_pushlstring(L, t.data(), t.size());
    return 1;
}

// readFile(path) -> contents | nil, reason
int fs_read_file(lua_State* L) {
    std::string path = check_string(L, 1, "readFile");
    std::ifstream in(path, std::ios::binary);
    if (!in) return push_nil_reason(L, "cannot open " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return push_nil_reason(L, "cannot read " + path);
    std::string s = text.str();
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}

// Writes through a temporary file in the same folder and renames it over
// `path`, so that readers see the old file or the whole new one; on any
// failure the temporary file is removed.
void write_file_atomic(const std::string& path, const std::string& text) {
    fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    const char* p = text.data();
    std::size_t left = text.size();
    int error = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!error && fchmod(fd, 0644) != 0) error = errno;
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

int fs_write_file_atomic(lua_State* L) {
    size_t len = 0;
    const char* path = check_string(L, 1, "writeFileAtomic");
    const char* text = check_string(L, 2, "writeFileAtomic", &len);
    return with_cpp_errors(L, [&] {
        write_file_atomic(path, std::string(text, len));
        return 0;
    });
}

// searchDirs() -> the standard search path: --plugins folders, then those
// added for the case.
int loader_search_dirs(lua_State* L) {
    const auto& dirs = host_of(L).options().plugin_dirs;
    lua_newtable(L);
    int n = 0;
    for (const std::string& d : dirs) {
        lua_pushlstring(L, d.data(), d.size());
        lua_rawseti(L, -2, ++n);
    }
    push_registry_table(L, kSearchDirsKey);
    for (int i = 1;; ++i) {
        lua_rawgeti(L, -1, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        lua_rawseti(L, -3, ++n);
    }
    lua_pop(L, 1);
    return 1;
}

// addErrorHandler(context, fn): fn(info) runs when an error ends the
// context (see function_context.h).
int loader_add_error_handler(lua_State* L) {
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    add_context_error_handler(L, 1);
    return 0;
}

int loader_is_function_context(lua_State* L) {
    lua_pushboolean(L, is_function_context(L, 1));
    return 1;
}

const luaL_Reg kNatives[] = {
    {"canonical", fs_canonical},
    {"kind", fs_kind},
    {"list", fs_list},
    {"resolveInside", fs_resolve_inside},
    {"readFile", fs_read_file},
    {"writeFileAtomic", fs_write_file_atomic},
    {"searchDirs", loader_search_dirs},
    {"addErrorHandler", loader_add_error_handler},
    {"isFunctionContext", loader_is_function_context},
    {nullptr, nullptr},
};

void apply_plugins_option(Host&, lua_State* L, int index) {
    if (!lua_istable(L, index)) luaL_error(L, "a list of plug-in folders expected");
    for (int i = 1;; ++i) {
        lua_rawgeti(L, index, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "a list of plug-in folders expected");
        add_plugin_search_dir(L, lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}

// The test runner's case option: plugins = { "DIR", ... }, folders of the
// standard search path, relative to the working directory.
const bool kPluginsOptionRegistered = (register_case_option("plugins", apply_plugins_option), true);

int push_listing(lua_State* L) {
    push_imported(L, "VoSdkPluginLoader");
    lua_pop(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, kPrivateKey);
    lua_getfield(L, -1, "listing");
    lua_call(L, 0, 1);
    return 1;
}

}  // namespace

void add_plugin_search_dir(lua_State* L, const char* dir) {
    push_registry_table(L, kSearchDirsKey);
    lua_pushstring(L, dir);
    lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
    lua_pop(L, 1);
}

int open_plugin_loader(lua_State* L) {
    if (luaL_loadbuffer(L, kLoaderSource, sizeof kLoaderSource - 1, "=VoSdkPluginLoader") != 0)
        return lua_error(L);
    lua_newtable(L);
    luaL_register(L, nullptr, kNatives);
    push_plugin_http_library(L);
    push_event_loop_helpers(L);
    lua_call(L, 3, 3);
    // stack: VoSdkPluginLoader, VoZpPlugin, private
    lua_setfield(L, LUA_REGISTRYINDEX, kPrivateKey);
    publish(L, "VoZpPlugin");
    publish(L, "VoSdkPluginLoader");
    return 0;
}

int plugins_command(const HostOptions& options, std::ostream& out, std::ostream& err) {
    try {
        Host host(options);
        host.load_toolkits();
        lua_State* L = host.state();
        lua_pushcfunction(L, push_listing);
        if (pcall_traceback(L, 0, 1) != 0) {
            err << "zephyn: " << to_std_string(L, -1) << "\n";
            return 1;
        }
        out << to_std_string(L, -1);
        lua_pop(L, 1);
        return 0;
    } catch (const std::exception& e) {
        err << "zephyn: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace zephyn
