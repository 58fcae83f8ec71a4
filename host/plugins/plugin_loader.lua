-- VoSdkPluginLoader and VoZpPlugin (see plugin_loader.cpp for the manifest
-- keys and the record's status words). plugin_loader.cpp runs it with the
-- native file-system functions, the HTTP library, the event loop's helpers,
-- the plug-ins' views of the libraries and the loader's two other halves.
---@param native table  the files module's file-system library and the loader's natives (plugin_loader.cpp)
---@param http table  the plug-in servers' library (plugin_http.h): start { ... }
---@param helpers table  the event loop's helpers: pcallTraceback, errorText, enterSlice, leaveSlice, takeStop, ownerOf
---@param sandbox table  the plug-ins' views of the libraries (plugin_sandbox.lua)
---@param versionHalf fun(deps: PluginVersionDeps): PluginVersion  plugin_version.lua, not yet run
---@param dispatchHalf fun(deps: PluginDispatchDeps): PluginDispatch  plugin_dispatch.lua, not yet run
local native, http, helpers, sandbox, versionHalf, dispatchHalf = ...
local pcallTraceback, errorText = helpers.pcallTraceback, helpers.errorText
local enterSlice, leaveSlice, takeStop = helpers.enterSlice, helpers.leaveSlice, helpers.takeStop
local ownerOf = helpers.ownerOf
local type, tostring, error, pcall, select, next, ipairs =
  type, tostring, error, pcall, select, next, ipairs
local setmetatable, setfenv = setmetatable, setfenv
local rawget, getmetatable = rawget, debug.getmetatable
local format, find, gsub, sub, match, byte =
  string.format, string.find, string.gsub, string.sub, string.match, string.byte
local concat, sort = table.concat, table.sort
local date, unpack, clock = os.date, unpack, native.monotonicSeconds
local globals, import = _G, import

local VoObservations = import "VoObservations"
local VoPreferences = import "VoPreferences"
local ZpPrefs = import "ZpPrefs"
local VoConfiguration = import "VoConfiguration"
local VoSystemInfo = import "VoSystemInfo"
local log = import "ZpLogger" ("VoSdkPluginLoader")

-- Info.lua runs as a slice of the instruction budget with a limit of its
-- own: a manifest that has not returned after this many Lua VM
-- instructions is stopped (docs/limits.md).
local MANIFEST_INSTRUCTION_LIMIT = 10000000
local MANIFEST_STOP = format("stopped after %d instructions, the limit for a manifest", MANIFEST_INSTRUCTION_LIMIT)
-- What a plug-in may make the host keep and read (docs/limits.md).
local TEXT_LIMIT = 8192               -- bytes of one diagnostic text kept
local NAME_LIMIT = 256                -- bytes of ZpPluginName shown
local IDENTIFIER_LIMIT = 256          -- bytes of ZpPluginIdentifier
local MANIFEST_SIZE_LIMIT = 1048576   -- bytes of Info.lua read
local SCRIPT_SIZE_LIMIT = 16777216    -- bytes of any other script read
local UNKNOWN_KEY_WARNINGS = 20       -- unknown Zp keys named one by one
local PREF_INSTALLED = "VoSdkPluginLoader_installedPlugins"
local PREF_DISABLED = "VoSdkPluginLoader_disabledPlugins"
local KNOWN_KEYS = {
  ZpPluginIdentifier = true, ZpPluginName = true, ZpSdkVersion = true,
  ZpSdkMinimumVersion = true, ZpInitPlugin = true, ZpPluginInfoProvider = true,
  ZpPluginInfoUrl = true, ZpHttpHandler = true,
}
local SCRIPT_KEYS = { "ZpInitPlugin", "ZpPluginInfoProvider", "ZpHttpHandler" }
-- The manifest's keys that are not unknown Zp keys, as one lookup.
local CHECKED_KEYS = { VERSION = true }
for key in next, KNOWN_KEYS do CHECKED_KEYS[key] = true end
-- Modules a plug-in's require gives from the host rather than its folder.
local STANDARD_MODULES = { string = true, table = true, math = true, os = true, io = true,
  coroutine = true, debug = true }

-- The texts of keys without values are kept: the host's translations are
-- fixed for its life, and every record asks for the same few.
local zTexts = {}
local function Z(key, ...)
  if select("#", ...) > 0 then return globals.ZSTR(key, ...) end
  local text = zTexts[key]
  if text == nil then
    text = globals.ZSTR(key)
    zTexts[key] = text
  end
  return text
end

local Loader = {}   -- VoSdkPluginLoader
local Plugin = {}   -- VoZpPlugin
local hidden = {}   -- record -> the loader's own state of it
-- Each load makes a new handle: an earlier one is kept while held.
local handles = setmetatable({}, { __mode = "k" })  -- handle -> record
local httpsServers = {}  -- record -> { fingerprint, pin } while its https server runs
local owners = setmetatable({}, { __mode = "k" })  -- a plug-in's environment -> its record
local started = false

-- The records in load order. An uninstalled record leaves a hole (false)
-- that the next compaction closes, so that removing one costs the same for
-- any number of plug-ins; byId and byPath find the records of the list by
-- their id and path (id -> the record, or the set of records when more than
-- one has it). byPath is keyed by the folder's name, the path's last part:
-- Lua 5.1 hashes only some of the bytes of a string of 32 bytes or more,
-- so that paths that differ in a few digits would share one hash chain;
-- name -> the path of the one record with that name, or path -> number of
-- records when there are more.
local records = {}
local holes = 0
local byId, byPath = {}, {}

local function addPath(name, path)
  local found = byPath[name]
  if found == nil then
    byPath[name] = path
  elseif type(found) == "string" then
    byPath[name] = found == path and { [path] = 2 } or { [found] = 1, [path] = 1 }
  else
    found[path] = (found[path] or 0) + 1
  end
end

local function removePath(name, path)
  local found = byPath[name]
  if found == path then
    byPath[name] = nil
  elseif type(found) == "table" then
    local count = found[path]
    if count ~= nil then found[path] = count > 1 and count - 1 or nil end
    if next(found) == nil then byPath[name] = nil end
  end
end

local function isListedPath(name, path)
  local found = byPath[name]
  return found == path or type(found) == "table" and found[path] ~= nil
end
-- The list without holes, made when first asked for after a change and
-- shared by every walk until the next change (never written to).
local snapshot

local function indexId(rec, st)
  local id = rec.id
  st.indexedId = id
  local found = byId[id]
  if found == nil then
    byId[id] = rec
  elseif hidden[found] ~= nil then
    byId[id] = { [found] = true, [rec] = true }
  else
    found[rec] = true
  end
end

local function unindexId(rec, st)
  local id = st.indexedId
  local found = byId[id]
  if found == rec then
    byId[id] = nil
  elseif found ~= nil and hidden[found] == nil then
    found[rec] = nil
    local only = next(found)
    if next(found, only) == nil then byId[id] = only end
  end
  st.indexedId = nil
end

-- Adds a record at the end of the list.
local function addRecord(rec)
  local st = hidden[rec]
  records[#records + 1] = rec
  st.position = #records
  snapshot = nil
  indexId(rec, st)
  addPath(st.folderName, rec.path)
end

-- Follows a change of a listed record's id.
local function reindex(rec)
  local st = hidden[rec]
  if st.position ~= nil and st.indexedId ~= rec.id then
    unindexId(rec, st)
    indexId(rec, st)
  end
end

local function removeRecord(rec)
  local st = hidden[rec]
  records[st.position] = false
  st.position = nil
  snapshot = nil
  unindexId(rec, st)
  removePath(st.folderName, rec.path)
  holes = holes + 1
  if holes * 2 > #records then
    local kept = {}
    for i = 1, #records do
      local r = records[i]
      if r then
        kept[#kept + 1] = r
        hidden[r].position = #kept
      end
    end
    records, holes = kept, 0
  end
end

-- The listed records, in load order, without holes.
local function listedRecords()
  if snapshot == nil then
    local list = {}
    for i = 1, #records do
      local r = records[i]
      if r then list[#list + 1] = r end
    end
    snapshot = list
  end
  return snapshot
end

local function announce() VoObservations.notifyObservers(Loader, "pluginListChanged") end

-- The record an argument names: a record, or a plug-in's view of one
-- that the toolkit hands on (VoServiceStatus.check { plugin = ... }).
local function checkRecord(fname, value)
  if hidden[value] ~= nil then return value end
  local rec = sandbox.imports.recordOf(value)
  if rec == nil then
    error(format("bad argument #1 to '%s' (plug-in record expected, got %s)", fname,
      type(value) == "table" and "another table" or type(value)), 3)
  end
  return rec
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

-- The two preferences are read once and then kept here: a change is
-- stored first and kept once stored, so a failed write changes neither.
-- The kept values are never changed in place.
local installed   -- the installed paths, in install order
local disabled    -- identifier -> true

local function installedPaths()
  if installed == nil then installed = copyList(VoPreferences.user[PREF_INSTALLED]) end
  return installed
end

local function setInstalledPaths(list)
  VoPreferences.user[PREF_INSTALLED] = list
  installed = list or {}
end

local function disabledSet()
  if disabled == nil then
    disabled = {}
    local stored = VoPreferences.user[PREF_DISABLED]
    if type(stored) == "table" then for k, v in next, stored do disabled[k] = v end end
  end
  return disabled
end

local function rememberEnabled(id, enabled)
  local kept = disabledSet()
  if (kept[id] == nil) == enabled then return end
  local set = {}
  for k, v in next, kept do set[k] = v end
  if enabled then set[id] = nil else set[id] = true end
  VoPreferences.user[PREF_DISABLED] = next(set) ~= nil and set or nil
  disabled = set
end

-- The kill switch marks a plug-in it switched off itself, so that a lift
-- enables it again (VoServiceStatus). Any enable ends that: the plug-in is
-- the user's again, and a lift must not undo a Disable that follows.
local SERVICE_SWITCH_OFF_KEY = "KillSwitchSwitchedOff"
local function forgetServiceSwitchOff(id)
  local prefs = ZpPrefs.prefsForPlugin(id)
  if prefs[SERVICE_SWITCH_OFF_KEY] ~= nil then prefs[SERVICE_SWITCH_OFF_KEY] = nil end
end

-- Diagnostics --------------------------------------------------------------

-- The first `limit` bytes of text (not splitting a UTF-8 sequence) and
-- how long it was, when it is longer; a name is just followed by "…".
local function cut(text, limit, name)
  if type(text) ~= "string" or #text <= limit then return text end
  local n = limit
  while n > 0 and find(sub(text, n + 1, n + 1), "^[\128-\191]") do n = n - 1 end
  if name then return sub(text, 1, n) .. "…" end
  return format("%s… (cut: %d bytes in all)", sub(text, 1, n), #text)
end

-- Text a plug-in gave, as it may be shown in a terminal or a page: the
-- controls a terminal takes as commands (C0, DEL, C1) and the Unicode
-- controls that reorder text (bidirectional embeddings, overrides,
-- isolates and marks) become visible escapes; `lines` keeps line breaks
-- (a CRLF as one) and tabs.
local CONTROL_NAMES = { ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }
local function escapeControls(text, lines)
  if type(text) ~= "string" or not find(text, "[%z\1-\31\127\194\216\226]") then return text end
  if lines then text = gsub(text, "\r\n", "\n") end
  text = gsub(text, "[%z\1-\31\127]", function(c)
    if lines and (c == "\n" or c == "\t") then return c end
    return CONTROL_NAMES[c] or format("\\x%02x", byte(c))
  end)
  text = gsub(text, "\194([\128-\159])", function(c) return format("\\u{%04X}", byte(c)) end)
  text = gsub(text, "\226\128([\142\143\170-\174])", function(c) return format("\\u{%04X}", 0x1F80 + byte(c)) end)
  text = gsub(text, "\226\129([\166-\169])", function(c) return format("\\u{%04X}", 0x1FC0 + byte(c)) end)
  return (gsub(text, "\216\156", "\\u{061C}"))
end

-- A name or version text of a manifest as the host shows it.
local function shownName(text) return escapeControls(cut(text, NAME_LIMIT, true)) end

-- An error text is cut to TEXT_LIMIT before the loader adds where and
-- what (recordFailure); the whole is kept to a little more.
local function newError(userMessage, internalMessage, trace)
  return {
    userMessage = cut(userMessage, TEXT_LIMIT),
    internalMessage = cut(internalMessage, TEXT_LIMIT + 512),
    time = date("!%Y-%m-%d %H:%M:%S UTC"),
    traceback = cut(trace, TEXT_LIMIT),
  }
end

local function addError(rec, userMessage, internalMessage, trace)
  local list = copyList(rec.errors)
  list[#list + 1] = newError(userMessage, internalMessage, trace)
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

-- tracedCall of the plug-in's code fn, as one slice of its instruction
-- budget (runtime/budget.h): past the budget it fails with the stop.
local function budgetedCall(rec, what, fn, ...)
  local token = enterSlice(hidden[rec].owner, what)
  local r = pack(tracedCall(fn, ...))
  local stop = leaveSlice(token)
  if stop ~= nil then
    if r[1] then return false, stop, nil, nil end
    return false, stop, r[3], r[4]
  end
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

-- fields: where to write them, rec itself unless load says otherwise.
local function updateStatus(rec, fields)
  local st = hidden[rec]
  fields = fields or rec
  local status, message = statusOf(rec, st)
  fields.isValidPlugin = not st.broken and not st.incompatible
  fields.statusMessage = message
  fields.status = status
end

local function recordFailure(rec, userMessage, message, trace, doing, where)
  takeStop(hidden[rec].owner, message)  -- recorded here, with what was being done
  message = cut(message, TEXT_LIMIT)
  addError(rec, userMessage, internalText(message, where, doing), trace)
  updateStatus(rec)
end

-- Scripts and environments -------------------------------------------------

local function scriptFile(name)
  if find(name, "%.lua$") then return name end
  return (gsub(name, "%.", "/")) .. ".lua"
end

-- Loads a script of the plug-in in its environment; nil, reason if refused.
-- Info.lua and the other scripts are read up to their size limits.
-- compiled: the script as the folder's scan compiled it, if it did.
local function loadScript(rec, name, sizeLimit, compiled)
  local st = hidden[rec]
  if type(name) ~= "string" or name == "" then
    return nil, format("a script name is a non-empty string, not %s", type(name) == "string" and "empty" or type(name))
  end
  if compiled then
    setfenv(compiled, st.env)
    return compiled
  end
  local file, why = native.resolveInside(rec.path, name)
  if not file then return nil, why end
  sizeLimit = sizeLimit or SCRIPT_SIZE_LIMIT
  local text, err, tooLarge = native.readFile(file, sizeLimit)
  if tooLarge then
    return nil, format("%s has more than %d bytes (%d MiB), the most a plug-in's %s may have", name, sizeLimit,
      sizeLimit / 1048576, sizeLimit == MANIFEST_SIZE_LIMIT and "manifest" or "script")
  end
  if not text then return nil, err end
  local fn, err2 = native.loadChunk(text, "@" .. st.folderName .. "/" .. name)
  if not fn then return nil, err2 end
  setfenv(fn, st.env)
  return fn
end

local function adopt(rec, t)
  owners[t] = rec
  helpers.setOwner(t, hidden[rec].owner)
end

-- A plug-in environment's view of the libraries is made at its first use:
-- most manifests read no global, so a plug-in that only loads costs no
-- view. Until then the environment falls back on lazyIndex, and every
-- global a plug-in reads (and so every way to its environment's
-- metatable) goes through it; from then on the environment falls back on
-- the view, and its metatable is the plug-in's own to change.
local lazyIndex

local function makeView(rec, env)
  local view = sandbox.newView(env, hidden[rec].owner, function(t) adopt(rec, t) end)
  local meta = getmetatable(env)
  if meta ~= nil and rawget(meta, "__index") == lazyIndex then meta.__index = view end
  return view
end

-- The view of the plug-in's current environment.
local function viewOf(st)
  local view = st.view
  if view == nil then
    view = makeView(st.owner.record, st.env)
    st.view = view
  end
  return view
end

-- An environment of an earlier load gets a view of its own, as it had.
function lazyIndex(env, key)
  local rec = owners[env]
  if rec == nil then return nil end
  local st = hidden[rec]
  if st.env == env then return viewOf(st)[key] end
  return makeView(rec, env)[key]
end

local LOADING = {}

local function makeRequire(rec)
  return function(name)
    if type(name) ~= "string" then
      error(format("bad argument #1 to 'require' (string expected, got %s)", type(name)), 2)
    end
    local st = hidden[rec]
    local loaded = st.loaded
    if loaded == nil then
      loaded = {}
      st.loaded = loaded
    end
    local cached = loaded[name]
    if cached == LOADING then error(format("require: cycle while loading '%s'", name), 2) end
    if cached ~= nil then return cached end
    if STANDARD_MODULES[name] then return viewOf(st)[name] end
    local fn, why = loadScript(rec, scriptFile(name))
    if not fn then error(format("require: cannot load '%s': %s", name, why), 2) end
    loaded[name] = LOADING
    local ok, result = pcallTraceback(fn, name)
    if not ok then
      loaded[name] = nil
      error(result, 0)
    end
    if result == nil then result = true end
    loaded[name] = result
    return result
  end
end

-- The plug-in's environment falls back on its own view of the libraries
-- (plugin_sandbox.lua), whose os.exit raises rather than ending the host.
local function newEnvironment(rec, handle)
  local env = { _PLUGIN = handle, require = makeRequire(rec) }
  adopt(rec, env)
  return setmetatable(env, { __index = lazyIndex })
end

-- A task that a plug-in's code posts is that plug-in's: the error that
-- ends it becomes one of its diagnostic messages, and the error dialog
-- names the plug-in and the task.
native.setTaskOwner(function(taskName)
  -- The plug-in whose code is innermost on the stack: the one whose
  -- environment a running function has; none for the host's and the
  -- toolkits' own code.
  local rec = native.ownerOnStack(owners)
  if rec == nil then return nil end
  return function(info)
    local about = Z("$$$/VoSdkPluginLoader/Error/Task=The task ^[^1^] of the plug-in ^[^2^] failed.",
      taskName, rec.name or rec.id)
    recordFailure(rec, about, tostring(info.message), info.traceback, "in the task " .. taskName, info.where)
    return about
  end
end)

-- Every handle shares one metatable, which no plug-in can reach
-- (__metatable); a handle's id is in handleIds.
local handleIds = setmetatable({}, { __mode = "k" })  -- handle -> its id
local HANDLE = {
  __index = function(handle, key) if key == "id" then return handleIds[handle] end end,
  __newindex = function() error("a plug-in handle is read-only", 2) end,
  __tostring = function(handle) return "plug-in " .. tostring(handleIds[handle]) end,
  __metatable = "plug-in handle",
}

local function newHandle(rec, id)
  local handle = setmetatable({}, HANDLE)
  handles[handle] = rec
  handleIds[handle] = id
  return handle
end

-- Runs a script of the plug-in; a failure becomes a diagnostic message.
local function runScript(rec, name, userMessage)
  local fn, why = loadScript(rec, name)
  if not fn then
    recordFailure(rec, userMessage, why, nil, "loading " .. tostring(name))
    return false, why
  end
  local ok, result, trace, where = budgetedCall(rec, name, fn)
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

-- The first listed record but except whose id is id.
local function findById(id, except)
  local set = byId[id]
  if set == nil then return nil end
  if hidden[set] ~= nil then
    if set ~= except then return set end
    return nil
  end
  local found, more = nil, false
  for r in next, set do
    if r ~= except then
      if found then more = true else found = r end
    end
  end
  if not more then return found end
  for i = 1, #records do
    local r = records[i]
    if r and r ~= except and r.id == id then return r end
  end
end

-- Version parsing (plugin_version.lua) shows names as the loader does.
local Version = versionHalf { Z = Z, shownName = shownName }
local versionTexts, compatibility = Version.versionTexts, Version.compatibility

local BROKEN_MANIFEST = "$$$/VoSdkPluginLoader/Error/Manifest=The plug-in's Info.lua could not be loaded."

-- The manifest table, or nil, the reason and a traceback. The loader and
-- the toolkit read its fields freely, so it must be a plain table (and so
-- must VERSION): a metatable's __index could raise at any later read.
local function readManifest(rec, compiled)
  local fn, why = loadScript(rec, "Info.lua", MANIFEST_SIZE_LIMIT, compiled)
  if not fn then return nil, why, nil end
  local token = enterSlice(hidden[rec].owner, "Info.lua", MANIFEST_INSTRUCTION_LIMIT, MANIFEST_STOP)
  local ok, result, trace, where = pcallTraceback(fn)
  local stop = leaveSlice(token)
  if stop ~= nil and ok then ok, result = false, stop end
  if not ok then return nil, internalText(errorText(result), where), trace end
  if type(result) ~= "table" then
    return nil, format("Info.lua returned %s, not a table", type(result)), nil
  end
  if getmetatable(result) ~= nil then
    return nil, "Info.lua returned a table with a metatable, not a plain table", nil
  end
  local version = rawget(result, "VERSION")
  if type(version) == "table" and getmetatable(version) ~= nil then
    return nil, "Info.lua: VERSION must be a plain table, not one with a metatable", nil
  end
  return result
end

-- What a load starts without. Only what is set is cleared: Lua 5.1 gives a
-- nil stored under a key that a table lacks a slot of its own, and rehashes
-- a full table for it.
local LOAD_STATE = { "broken", "incompatible", "duplicateOf", "loaded", "handler", "initialised", "view" }

-- (Re)loads a record from its folder: a new environment, the manifest, the
-- status; runs the init script of an enabled plug-in. compiled: Info.lua
-- as the folder's scan compiled it, if it did; fresh: rec is new.
local function load(rec, compiled, fresh)
  local st = hidden[rec]
  for i = 1, #LOAD_STATE do
    local key = LOAD_STATE[i]
    if st[key] ~= nil then st[key] = nil end
  end
  local handle = newHandle(rec, rec.id)
  st.handle = handle
  st.env = newEnvironment(rec, handle)
  -- A new record's list is still its own empty one.
  if not fresh then rec.errors = {} end

  local loadStart = clock()
  local info, problem, trace = readManifest(rec, compiled)
  st.loadSeconds = clock() - loadStart
  if info == nil then
    st.broken = true
    rec.info = {}
    rec.enabled = false
    recordFailure(rec, Z(BROKEN_MANIFEST), problem, trace, "reading Info.lua")
    return
  end

  local id = info.ZpPluginIdentifier
  if type(id) == "string" and #id > IDENTIFIER_LIMIT then
    st.broken = true
    rec.info = {}
    rec.enabled = false
    recordFailure(rec, Z(BROKEN_MANIFEST), format("Info.lua: ZpPluginIdentifier has %d bytes, more than the %d an"
      .. " identifier may have", #id, IDENTIFIER_LIMIT), nil, "reading Info.lua")
    return
  end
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
  -- A new record that nobody has reached yet (its code may have unwrapped
  -- its handle) has no observers: its fields are written to its store.
  local fields = fresh and not st.reached and VoObservations.rawTable(rec) or rec
  fields.id = id
  reindex(rec)
  handleIds[handle] = id

  local warnings
  local function warn(text)
    warnings = warnings or {}
    warnings[#warnings + 1] = "Info.lua: " .. text
  end
  local unknown, named = 0, nil
  for key in next, info do
    if not CHECKED_KEYS[key] and type(key) == "string" and sub(key, 1, 2) == "Zp" then
      unknown = unknown + 1
      named = named or {}
      if unknown <= UNKNOWN_KEY_WARNINGS then named[unknown] = key end
    end
  end
  if named ~= nil then
    sort(named)
    for _, key in ipairs(named) do warn(format("unknown key '%s'", cut(key, NAME_LIMIT, true))) end
  end
  if unknown > UNKNOWN_KEY_WARNINGS then
    warn(format("%d more unknown keys (%d in all)", unknown - UNKNOWN_KEY_WARNINGS, unknown))
  end
  local name = info.ZpPluginName
  if name ~= nil and type(name) ~= "string" then
    warn("ZpPluginName must be a string")
    name = nil
  elseif name ~= nil and #name > NAME_LIMIT then
    warn(format("ZpPluginName has %d bytes, more than the %d a name may have; it is shown cut", #name, NAME_LIMIT))
    name = cut(name, NAME_LIMIT, true)
  end
  if name ~= nil and escapeControls(name) ~= name then
    name = escapeControls(name)
    warn(format("ZpPluginName holds control characters; it is shown as %s", name))
  end
  if info.ZpPluginInfoUrl ~= nil and type(info.ZpPluginInfoUrl) ~= "string" then
    warn("ZpPluginInfoUrl must be a string")
  end
  for i = 1, #SCRIPT_KEYS do
    local key = SCRIPT_KEYS[i]
    local value = info[key]
    if value ~= nil and type(value) ~= "string" then warn(key .. " must name a script of the plug-in") end
  end
  local versionString, localized = versionTexts(info.VERSION, warn)
  local incompatible = compatibility(info, warn)
  if incompatible ~= nil then st.incompatible = incompatible end

  fields.info = info
  fields.name = name
  st.owner.label = (name or id) .. " (" .. id .. ")"
  fields.versionString = versionString
  fields.localizedVersionString = localized
  fields.enabled = st.incompatible == nil and not disabledSet()[id]
  if warnings ~= nil then
    local list = copyList(rec.errors)
    local user = Z("$$$/VoSdkPluginLoader/Error/ManifestWarning=The plug-in's Info.lua has a problem.")
    for _, text in ipairs(warnings) do list[#list + 1] = newError(user, text) end
    fields.errors = list
  end
  updateStatus(rec, fields)
end

-- Runs the init script once per load of an enabled, valid plug-in.
local function initialise(rec)
  local st = hidden[rec]
  if st.initialised or not rec.enabled or not rec.isValidPlugin then return end
  st.initialised = true
  local script = rec.info.ZpInitPlugin
  if type(script) ~= "string" then return end
  local initStart = clock()
  local ok = runScript(rec, script, Z("$$$/VoSdkPluginLoader/Error/Init=The plug-in could not be started."))
  st.loadSeconds = st.loadSeconds + (clock() - initStart)
  if not ok then
    st.broken = true
    rec.enabled = false
    updateStatus(rec)
  end
end

-- Record methods -----------------------------------------------------------

local function recordPcall(rec, scriptName)
  local st = checkSelf("pcall", rec)
  if rec.reloadOnEachUse then st.loaded, st.handler = nil, nil end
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
  local name = rawget(context, "name")
  native.addErrorHandler(context, function(info)
    recordFailure(rec, message or Z("$$$/VoSdkPluginLoader/Error/Context=An operation of the plug-in failed."),
      info.message, info.traceback, "in " .. tostring(name), info.where)
  end)
  -- What runs under the plug-in's logger is the plug-in's code.
  native.bindContextSlice(context, hidden[rec].owner, tostring(name))
end

-- A stop that no catcher recorded (a task's, a timer's, an observer's).
helpers.setStopRecorder(function(owner, text)
  local user = find(text, "(Plugins.memoryLimit)", 1, true)
    and Z("$$$/VoSdkPluginLoader/Error/OutOfMemory=The plug-in's code asked for too much memory and was stopped.")
    or Z("$$$/VoSdkPluginLoader/Error/Stopped=The plug-in's code ran too long and was stopped.")
  recordFailure(owner.record, user, text)
end)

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

-- name: the folder's name, when the caller has it. The fields a load sets
-- later are named (nil) so that the table is made at its final size.
local function newRecord(path, fromStandard, name)
  local rec = VoObservations.wrapTable {
    id = path, path = path, info = {}, errors = {}, name = nil, versionString = nil,
    status = "broken", statusMessage = "", enabled = false, isValidPlugin = false,
    loadedFromStandardSearchPath = fromStandard,
    localizedVersionString = Z("$$$/VoSdkPluginLoader/Version/Unknown=Unknown version"),
    serverRunning = false, reloadOnEachUse = false,
    pcall = recordPcall,
    attachErrorLoggerToContext = attachErrorLoggerToContext,
    saveErrorLogToFile = saveErrorLogToFile,
  }
  -- The owner of the plug-in's code for the instruction budget; it also
  -- gathers the main thread's time in that code (mainSeconds).
  name = name or folderName(path)
  hidden[rec] = { folderName = name, owner = { label = name, mainSeconds = 0, record = rec }, loadSeconds = 0,
    handle = nil, env = nil, position = nil, indexedId = nil, initialised = nil }
  return rec
end

-- A record for a remembered folder that is gone or no longer a plug-in.
local function missingRecord(path, fromStandard, why)
  local rec = newRecord(path, fromStandard)
  local st = hidden[rec]
  st.handle = newHandle(rec, path)
  st.env = newEnvironment(rec, st.handle)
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

-- Listed once loaded, so that it is indexed once, by its identifier; the
-- init script runs listed.
local function addLoaded(rec, compiled)
  load(rec, compiled, true)
  addRecord(rec)
  initialise(rec)
end

local function loadAll()
  -- The scan resolves each folder once and reads and compiles the plain
  -- plug-in folders' manifests itself; the others take checkFolder's way.
  for _, dir in ipairs(native.searchDirs()) do
    local names, canonicals, chunks = native.scanPluginFolder(dir, MANIFEST_SIZE_LIMIT)
    if not names then
      log:error(format("cannot read the plug-in folder %s: %s", dir, canonicals))
    else
      for i = 1, #names do
        local canonical = canonicals[i]
        if canonical then
          addLoaded(newRecord(canonical, true, names[i]), chunks[i])
        else
          local path = dir .. "/" .. names[i]
          if native.kind(path) == "directory" then
            local canonical2, why2 = checkFolder(path)
            if canonical2 then addLoaded(newRecord(canonical2, true))
            else addRecord(missingRecord(path, true, why2)) end
          end
        end
      end
    end
  end
  for _, path in ipairs(installedPaths()) do
    if type(path) == "string" then
      local canonical, why = checkFolder(path)
      if canonical then addLoaded(newRecord(canonical, false))
      else addRecord(missingRecord(path, false, why)) end
    end
  end
end

-- While the plug-ins load, what the loader makes stays (the records and
-- their state) and little else is left: a collection then marks the
-- growing list again and frees almost nothing. The collector waits ten
-- times as long between cycles for the load's duration, and is back at
-- its own pace, with a cycle begun, when it ends.
local LOAD_PAUSE = 1000

local function start()
  if started then return end
  started = true
  local pause = collectgarbage("setpause", LOAD_PAUSE)
  local ok, e = pcallTraceback(loadAll)
  collectgarbage("setpause", pause)
  collectgarbage("step", 0)
  if not ok then error(e, 0) end
end

-- Operations -----------------------------------------------------------------

function Loader.allPlugins()
  start()
  local list = listedRecords()
  local i = 0
  return function()
    i = i + 1
    local rec = list[i]
    if rec ~= nil then return i, rec end
  end
end

function Loader.installPluginAtPath(path)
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
  if isListedPath(folderName(canonical), canonical) then
    log:error(format("installPluginAtPath: %s is already installed", canonical))
    return nil
  end
  local rec = newRecord(canonical, false)
  load(rec, nil, true)
  local st = hidden[rec]
  if st.duplicateOf ~= nil then
    log:error(format("installPluginAtPath: cannot install %s: the plug-in '%s' is already loaded from %s",
      canonical, rec.id == canonical and tostring(rec.info.ZpPluginIdentifier) or rec.id, tostring(st.duplicateOf.path)))
    return nil
  end
  addRecord(rec)
  local paths = copyList(installedPaths())
  paths[#paths + 1] = canonical
  setInstalledPaths(paths)
  initialise(rec)
  log:info(format("installed %s from %s", rec.id, canonical))
  announce()
  return rec
end

-- Who follows reloads and removals (onPluginChanged), in the order they
-- came; each is told fn(rec, change, cause).
local changeListeners = {}

-- Tells every listener that `rec` was "reloaded" or "removed"; `cause`
-- is the reloader's word for why ("edited" from the folder watch). The
-- listeners are the host's own and are called as its observers are,
-- unprotected: one that rebuilds a dialog may wait for a question's answer.
local function announceChange(rec, change, cause)
  local listeners = changeListeners
  for i = 1, #listeners do listeners[i](rec, change, cause) end
end

-- fn(rec, change, cause) after every reload and removal; returns the
-- function that stops it. For the host's code only: a plug-in's function
-- would run outside its instruction budget, so it is refused.
function Loader.onPluginChanged(fn)
  if type(fn) ~= "function" then
    error(format("bad argument #1 to 'VoSdkPluginLoader.onPluginChanged' (function expected, got %s)", type(fn)), 2)
  end
  if ownerOf(fn) ~= nil then
    error("VoSdkPluginLoader.onPluginChanged: a plug-in's function cannot follow the loader", 2)
  end
  local entry = function(...) return fn(...) end
  changeListeners[#changeListeners + 1] = entry
  return function()
    local kept = {}
    for i = 1, #changeListeners do
      if changeListeners[i] ~= entry then kept[#kept + 1] = changeListeners[i] end
    end
    changeListeners = kept
  end
end

local function stopServer(rec)
  local st = hidden[rec]
  if st.server ~= nil then
    st.server:stop()
    st.server = nil
  end
  httpsServers[rec] = nil
  rec.serverRunning = false
end

function Loader.uninstallPlugin(rec)
  start()
  rec = checkRecord("uninstallPlugin", rec)
  if rec.loadedFromStandardSearchPath then
    error(format("VoSdkPluginLoader.uninstallPlugin: '%s' is in the standard plug-in folder and cannot be uninstalled",
      rec.name or rec.id), 2)
  end
  if hidden[rec].position == nil then
    error(format("VoSdkPluginLoader.uninstallPlugin: '%s' is not installed", rec.name or rec.id), 2)
  end
  stopServer(rec)
  removeRecord(rec)
  local paths = installedPaths()
  local kept, n = {}, 0
  for i = 1, #paths do
    local p = paths[i]
    if p ~= rec.path then
      n = n + 1
      kept[n] = p
    end
  end
  setInstalledPaths(n > 0 and kept or nil)
  if rec.isValidPlugin then rememberEnabled(rec.id, true) end
  log:info(format("uninstalled %s (%s)", rec.id, rec.path))
  announce()
  announceChange(rec, "removed")
end

function Loader.enablePlugin(rec)
  start()
  rec = checkRecord("enablePlugin", rec)
  if not rec.isValidPlugin then
    log:info(format("enablePlugin: '%s' is %s and cannot be enabled", rec.id, rec.status))
    return
  end
  rememberEnabled(rec.id, true)
  forgetServiceSwitchOff(rec.id)
  rec.enabled = true
  updateStatus(rec)
  initialise(rec)
end

function Loader.disablePlugin(rec)
  start()
  rec = checkRecord("disablePlugin", rec)
  if not rec.isValidPlugin then return end
  rememberEnabled(rec.id, false)
  rec.enabled = false
  updateStatus(rec)
end

local function reload(rec)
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

-- `cause`, optional, is passed on to the listeners.
function Loader.reloadPlugin(rec, cause)
  start()
  rec = checkRecord("reloadPlugin", rec)
  reload(rec)
  announceChange(rec, "reloaded", cause)
end

-- HTTP dispatch (plugin_dispatch.lua) on the records' hidden state.
local dispatch = dispatchHalf {
  hidden = hidden, Z = Z, recordPcall = recordPcall, recordFailure = recordFailure,
  budgetedCall = budgetedCall,
}.dispatch

-- Plugins.httpRequestHeadSeconds: how long a client may take to send a
-- request head (nil: the server's default of 10 s).
local function headSeconds()
  local seconds = VoConfiguration.Plugins.httpRequestHeadSeconds
  if seconds == nil then return nil end
  if type(seconds) ~= "number" or not (seconds > 0 and seconds <= 3600) then
    log:error(format("Plugins.httpRequestHeadSeconds must be a number of seconds from 0 to 3600, not %s; using 10",
      tostring(seconds)))
    return nil
  end
  return seconds
end

-- Plugins.httpTLS: whether the servers speak https with the profile's own
-- certificate (off unless true).
local function serverTLS()
  local tls = VoConfiguration.Plugins.httpTLS
  if tls ~= nil and type(tls) ~= "boolean" then
    log:error(format("Plugins.httpTLS must be true or false, not %s; the server speaks plain HTTP", tostring(tls)))
    return false
  end
  return tls == true
end

function Loader.startHttpHandlerForPlugin(rec, passphrase)
  start()
  rec = checkRecord("startHttpHandlerForPlugin", rec)
  if type(passphrase) ~= "string" or not find(passphrase, "^%d%d%d%d%d%d$") then
    error("VoSdkPluginLoader.startHttpHandlerForPlugin: the pass phrase must be six digits", 2)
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
  local tls = serverTLS()
  local server, port, fingerprint, pin
  server, port, fingerprint, pin = http.start {
    passphrase = passphrase,
    addresses = addresses,
    headSeconds = headSeconds(),
    tls = tls,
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
  httpsServers[rec] = fingerprint and { fingerprint = fingerprint, pin = pin } or nil
  log:info(format("the HTTP handler of '%s' listens on %s, port %d", rec.id, concat(addresses, " and "), port))
  if fingerprint then
    log:info(format("the HTTP handler of '%s' speaks https; its certificate's SHA-256 fingerprint is %s "
      .. "(public key pin %s)", rec.id, fingerprint, pin))
  end
  return port
end

-- The certificate of the plug-in's running https server:
-- { fingerprint = "AB:CD:...", pin = "sha256//..." }, or nil.
function Loader.httpServerCertificate(rec)
  start()
  rec = checkRecord("httpServerCertificate", rec)
  local certificate = httpsServers[rec]
  return certificate and { fingerprint = certificate.fingerprint, pin = certificate.pin } or nil
end

-- Every running https server, for the page: { name, id, fingerprint } by
-- identifier.
function Loader.httpServerCertificates()
  local list = {}
  for rec, certificate in next, httpsServers do
    list[#list + 1] = { name = rec.name or rec.id, id = rec.id, fingerprint = certificate.fingerprint }
  end
  sort(list, function(a, b) return a.id < b.id end)
  return list
end

function Loader.removeHttpHandlerForPlugin(rec)
  start()
  rec = checkRecord("removeHttpHandlerForPlugin", rec)
  stopServer(rec)
end

function Plugin.unwrap(handle)
  local rec = handles[handle]
  if rec == nil then
    error(format("bad argument #1 to 'unwrap' (plug-in handle expected, got %s)", type(handle)), 2)
  end
  hidden[rec].reached = true
  return rec
end

-- A plug-in gets read-only views of the records, and its own preferences
-- by the identifier it loaded as (the handle's, which no plug-in writes).
sandbox.imports.setRecords {
  isRecord = function(t) return hidden[t] ~= nil end,
  loader = Loader, plugin = Plugin,
  identity = function(env)
    local rec = owners[env]
    local st = rec and hidden[rec]
    return st and st.handle and handleIds[st.handle]
  end,
  ownRecord = function(env) return owners[env] end,
}

-- For zephyn.pluginCosts: what each listed plug-in has cost the host.
local function costs()
  start()
  local out = {}
  for i, rec in ipairs(listedRecords()) do
    local st = hidden[rec]
    out[i] = {
      identifier = rec.id, name = rec.name,
      loadSeconds = st.loadSeconds, mainSeconds = st.owner.mainSeconds,
      memoryBytes = nil,  -- a plug-in's objects share one heap with the host's
      requests = st.requests or 0,
    }
  end
  return out
end

-- The plug-in folders that appeared in the search folders since the start
-- (zephyn.rescanPluginFolders, for --watch), each added once it has its
-- Info.lua; answers how many were added.
local function rescan()
  start()
  local added = 0
  for _, dir in ipairs(native.searchDirs()) do
    for _, entry in ipairs(native.list(dir) or {}) do
      local path = dir .. "/" .. entry
      if isPluginFolderName(entry) and native.kind(path) == "directory" then
        local canonical = checkFolder(path)
        if canonical and not isListedPath(folderName(canonical), canonical) then
          addLoaded(newRecord(canonical, true))
          log:info(format("found the plug-in folder %s in %s", entry, dir))
          added = added + 1
        end
      end
    end
  end
  if added > 0 then announce() end
  return added
end


-- What the host publishes and what its commands read.
---@class PluginLoaderHalf
---@field VoSdkPluginLoader table  the loader's module
---@field VoZpPlugin table  the record handles' module
---@field start fun()  loads the plug-ins, once
---@field listedRecords fun(): table[]  the listed records in load order
---@field escapeControls fun(text: any, lines: boolean|nil): any  a plug-in's text as it may be shown
---@field costs fun(): table[]  zephyn.pluginCosts
---@field rescan fun(): integer  zephyn.rescanPluginFolders
---@field searchFolders fun(): string[]  zephyn.pluginSearchFolders
local M = {}
M.VoSdkPluginLoader = Loader
M.VoZpPlugin = Plugin
M.start = start
M.listedRecords = listedRecords
M.escapeControls = escapeControls
M.costs = costs
M.rescan = rescan
M.searchFolders = function() return native.searchDirs() end

return M
