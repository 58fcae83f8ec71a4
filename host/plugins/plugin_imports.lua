-- What a plug-in's import and zephyn.require give: the plug-in's own view
-- of each module, so that what it writes into a module (a replaced
-- function, a field of a nested table, a metamethod, a rawset into a
-- read-only proxy) stays its own, while the host, the toolkits and the
-- other plug-ins keep calling the real tables (plugin_sandbox.lua builds
-- these for each plug-in at its first use of them).
--
-- A view is made at the plug-in's first import of the module and kept for
-- the plug-in's life:
--   * a plain table is copied field by field, its nested tables viewed in
--     turn (so pairs, next, # and rawget work on it as on the module);
--   * a table whose metatable is guarded by __metatable (VoConfiguration,
--     preference tables) is an empty table with a copy of that metatable,
--     whose table __index is read through views; the plug-in never reaches
--     the real metatable, so the copy is as good as the real one;
--   * a module table with a metatable of its own (VoClass, a class, VoColor),
--     and a class inside a module, gets a copy of it without __newindex, so
--     that the plug-in's writes stay in its view, and whose __index and
--     __tostring see the real table;
--   * a nested table with a metatable (an instance, such as a colour) keeps
--     its metatable, which its class's own checks compare.
-- Observing a view observes the module itself, so a plug-in hears the
-- loader's "pluginListChanged" as it always did, and VoClass names a
-- class's view and gives it as an instance's class. The toolkits'
-- manifests, which VoToolkitLoader and zephyn.toolkits hand out, are
-- viewed the same way.
--
-- What one plug-in could write there for the host or another plug-in to
-- use is not handed out as it is:
--   * a plug-in record (from VoSdkPluginLoader, VoZpPlugin.unwrap, an
--     observation) reaches a plug-in as a read-only view of the record,
--     whose tables (info, errors) are copies made at each read and whose
--     methods act on the record, the plug-in's own only; the loader's
--     functions take the view for the record, and onPluginChanged refuses;
--   * an observer of a view is told the view, never the table behind it;
--   * ZpPrefs.prefsForPlugin opens the plug-in's own preferences only,
--     without the keys the host's kill switch keeps there.
local type, next, error, pcall, rawequal, select = type, next, error, pcall, rawequal, select
local setmetatable, getmetatable, debugGetmetatable = setmetatable, getmetatable, debug.getmetatable
local setfenv, getfenv, toText = setfenv, getfenv, tostring
local find, format = string.find, string.format
local import = import

local VoObservations = import "VoObservations"
local VoClass = import "VoClass"
local VoToolkitLoader = import "VoToolkitLoader"
local VoPreferences = import "VoPreferences"
local ZpPrefs = import "ZpPrefs"

-- The preference keys of its own that the kill switch keeps per plug-in
-- (modules/servicestatus/VoServiceStatus.lua): a plug-in that wrote a
-- far-future issue time there would have every later answer refused.
local HOST_PREFERENCE_KEYS = {
  KillSwitchResponse = true, KillSwitchIssued = true, KillSwitchSwitchedOff = true,
}
-- And in the user's: the choice the guard against switching off too much
-- made for a set of answers, which would keep a kill from happening.
local HOST_USER_KEYS = { KillSwitchConfirmChoice = true }

local weakKeys = { __mode = "k" }
-- Each plug-in environment's views: the real table -> its view.
local viewsOf = setmetatable({}, weakKeys)
-- Every view of a module itself -> the module.
local realOf = setmetatable({}, weakKeys)

-- The key in a cache of its environment, held weakly (no real table is
-- this one): the cache is the value of its environment's key in viewsOf.
local ENV = {}
local weakValues = { __mode = "v" }

local viewOf

local function copyFields(real, view, cache)
  for key, value in next, real do view[key] = viewOf(value, cache) end
end

-- A module table's own metatable, for its view: metamethods only (not the
-- marks other modules keep there), no __newindex.
local function ownMetatable(real, meta, cache)
  local mine = {}
  for key, value in next, meta do
    if type(key) == "string" and find(key, "^__") and key ~= "__newindex" then mine[key] = value end
  end
  local index = meta.__index
  if type(index) == "table" then
    mine.__index = viewOf(index, cache)
  elseif type(index) == "function" then
    mine.__index = function(_, key) return viewOf(index(real, key), cache) end
  end
  local tostring = meta.__tostring
  if type(tostring) == "function" then mine.__tostring = function() return tostring(real) end end
  return mine
end

-- A guarded metatable's copy, whose table __index is read through views.
local function guardedMetatable(meta, cache)
  local mine = {}
  for key, value in next, meta do mine[key] = value end
  local index = meta.__index
  if type(index) == "table" then
    mine.__index = function(_, key) return viewOf(index[key], cache) end
  end
  return mine
end

-- What the loader tells of its records (setRecords): which tables are
-- records, the loader's two modules, and the identifier a plug-in's
-- environment loaded as.
local records = {
  isRecord = function() return false end, identity = function() return nil end, ownRecord = function() return nil end,
}

-- A table of the record's, copied afresh at each read (cycles kept).
local function copied(value, seen)
  if type(value) ~= "table" then return value end
  local copy = seen[value]
  if copy ~= nil then return copy end
  copy = {}
  seen[value] = copy
  for key, v in next, value do copy[copied(key, seen)] = copied(v, seen) end
  return copy
end

-- A record's methods act for its plug-in: on another plug-in's record,
-- one would forge that plug-in's errors or run its scripts.
local function ownTarget(cache, self, name)
  local target = realOf[self] or self
  if records.isRecord(target) then
    local own = records.ownRecord(cache[ENV][1])
    if not rawequal(target, own) then
      error(format("plug-in record: a plug-in calls the methods of its own record only (%s), not %s of '%s'",
        toText(own and own.id), name, toText(target.id)), 3)
    end
  end
  return target
end

local function recordView(rec, cache)
  local view, methods = {}, {}
  cache[rec] = view
  realOf[view] = rec
  return setmetatable(view, {
    __index = function(_, key)
      local value = rec[key]
      local kind = type(value)
      if kind == "table" then return copied(value, {}) end
      if kind ~= "function" then return value end
      local method = methods[value]
      if method == nil then
        local name = toText(key)
        method = function(self, ...) return value(ownTarget(cache, self, name), ...) end
        methods[value] = method
      end
      return method
    end,
    __newindex = function(_, key)
      error(format("a plug-in record is read-only to plug-ins: cannot set '%s'", toText(key)), 2)
    end,
    __tostring = function() return "plug-in record " .. toText(rec.id) end,
    __metatable = "plug-in record",
  })
end

-- The values a host function takes for what a plug-in hands it, and the
-- plug-in's views of what it gives back (an iterator's steps too).
local function realArgs(...)
  local n = select("#", ...)
  if n == 0 then return end
  if n == 1 then
    local a = ...
    return realOf[a] or a
  end
  local a, b = ...
  if n == 2 then return realOf[a] or a, realOf[b] or b end
  return realOf[a] or a, realOf[b] or b, realArgs(select(3, ...))
end

local presented
local function presentedFunction(f, cache)
  return function(...) return presented(cache, f(realArgs(...))) end
end
local function present(value, cache)
  if type(value) == "function" then return presentedFunction(value, cache) end
  if records.isRecord(value) then return cache[value] or recordView(value, cache) end
  return value
end
function presented(cache, ...)
  local n = select("#", ...)
  if n == 0 then return end
  local a, b = ...
  if n == 1 then return present(a, cache) end
  if n == 2 then return present(a, cache), present(b, cache) end
  return present(a, cache), present(b, cache), presented(cache, select(3, ...))
end

-- The loader's functions that give records; the others only take them,
-- through one function for every plug-in.
local GIVES_RECORDS = { allPlugins = true, installPluginAtPath = true, unwrap = true }
-- Following the loader is the host's: the follower is told the records
-- themselves, outside any instruction budget, and a plug-in's code reaches
-- it also through a function of the host's making (a wrapped coroutine).
local function refusedFollowing()
  error("VoSdkPluginLoader.onPluginChanged: a plug-in's function cannot follow the loader", 2)
end
local takingViewsOf = setmetatable({}, weakKeys)
local function takingViews(f)
  local taking = takingViewsOf[f]
  if taking == nil then
    taking = function(...) return f(realArgs(...)) end
    takingViewsOf[f] = taking
  end
  return taking
end

-- An observer's callback for what the plug-in observed: it is told that
-- (a record's values as copies), and runs as the callback's own code.
-- Kept weakly, so that the same callback added again is the same one to
-- VoObservations; the observation holds it while it lasts.
local callbacksOf = setmetatable({}, weakKeys)
local weakBoth = { __mode = "kv" }
local function telling(observed, callback)
  local byObserved = callbacksOf[callback]
  if byObserved == nil then
    byObserved = setmetatable({}, weakBoth)
    callbacksOf[callback] = byObserved
  end
  local told = byObserved[observed]
  if told == nil then
    local ofRecord = records.isRecord(realOf[observed])
    told = function(observer, _, key, new, old)
      if ofRecord then new, old = copied(new, {}), copied(old, {}) end
      return callback(observer, observed, key, new, old)
    end
    setfenv(told, getfenv(callback))
    byObserved[observed] = told
  end
  return told
end

-- The observation functions act on the module a view shows; every
-- plug-in's view of VoObservations holds the same ones.
local observing = {}
for _, name in next, { "removeObserver", "notifyObservers" } do
  local real = VoObservations[name]
  observing[name] = function(observed, ...) return real(realOf[observed] or observed, ...) end
end
for _, name in next, { "addObserver", "addPersistentObserver" } do
  local real = VoObservations[name]
  observing[name] = function(observed, key, observer, callback)
    local behind = realOf[observed]
    if behind == nil then return real(observed, key, observer, callback) end
    if type(callback) == "function" then callback = telling(observed, callback) end
    return real(behind, key, observer, callback)
  end
end

-- A view of a preference table without the host's keys; hostKeysOf
-- tells which keys each such view leaves out.
local hostKeysOf = setmetatable({}, weakKeys)
local function withoutHostKeys(prefs, keys)
  local meta = debugGetmetatable(prefs)
  local mine = {}
  for key, value in next, meta do mine[key] = value end
  local index, newindex = meta.__index, meta.__newindex
  local function refuse(key)
    error(format("%s.%s: the host's kill switch keeps this key; a plug-in can neither read nor write it",
      toText(prefs), toText(key)), 3)
  end
  mine.__index = function(t, key)
    if keys[key] then refuse(key) end
    return index(t, key)
  end
  mine.__newindex = function(t, key, value)
    if keys[key] then refuse(key) end
    return newindex(t, key, value)
  end
  local view = setmetatable({}, mine)
  hostKeysOf[view] = keys
  return view
end
local ownPreferencesOf = setmetatable({}, weakBoth)

local function prefsForPluginOf(cache)
  local holder = cache[ENV]
  return function(id)
    local own = records.identity(holder[1])
    if id ~= own then
      error(format("ZpPrefs.prefsForPlugin: a plug-in can open its own preferences only (%s), not '%s'",
        toText(own), toText(id)), 2)
    end
    local prefs = ZpPrefs.prefsForPlugin(id)
    local view = ownPreferencesOf[prefs]
    if view == nil then
      view = withoutHostKeys(prefs, HOST_PREFERENCE_KEYS)
      ownPreferencesOf[prefs] = view
    end
    return view
  end
end

-- VoPreferences.pairs lists such views only, leaving the host's keys out:
-- the store takes which preferences a table holds from its metatable, and
-- a plug-in can make a table whose metatable names any.
local realPairs = VoPreferences.pairs
local function pluginPairs(prefs)
  local keys = hostKeysOf[prefs]
  if keys == nil then
    error(format("bad argument #1 to 'pairs' (preference table expected, got %s)", type(prefs)), 2)
  end
  local step = realPairs(prefs)
  return function()
    local key, value = step()
    while key ~= nil and keys[key] do key, value = step() end
    return key, value
  end
end

-- VoClass names and finds the classes a plug-in sees as views.
local className, classOf = VoClass.className, VoClass.classOf
local function viewClassName(value) return className(realOf[value] or value) end

-- The view of value in a plug-in's cache; top: a module itself.
function viewOf(value, cache, top)
  if type(value) ~= "table" then return value end
  local view = cache[value]
  if view ~= nil then return view end
  if records.isRecord(value) then return recordView(value, cache) end
  if rawequal(value, VoPreferences.user) then
    view = withoutHostKeys(value, HOST_USER_KEYS)
    cache[value] = view
    return view
  end
  view = {}
  cache[value] = view
  local meta = debugGetmetatable(value)
  -- A class inside a module (a registry's provider class) is viewed as a
  -- module table is: its metatable writes into the class's methods.
  local ownMeta = top or (meta ~= nil and className(value) ~= nil and classOf(value) == nil)
  if ownMeta then realOf[view] = value end
  copyFields(value, view, cache)
  if rawequal(value, VoObservations) then
    for name, f in next, observing do view[name] = f end
  elseif rawequal(value, VoToolkitLoader) then
    -- The manifests are the ones the registries read their contributions
    -- from: a plug-in reads its own copies.
    local infoDictionaryForToolkit = value.infoDictionaryForToolkit
    view.infoDictionaryForToolkit = function(id) return viewOf(infoDictionaryForToolkit(id), cache, true) end
  elseif rawequal(value, ZpPrefs) then
    view.prefsForPlugin = prefsForPluginOf(cache)
  elseif rawequal(value, VoPreferences) then
    view.pairs = pluginPairs
  elseif rawequal(value, records.loader) or rawequal(value, records.plugin) then
    for key, f in next, value do
      if key == "onPluginChanged" then
        view[key] = refusedFollowing
      elseif type(f) == "function" then
        view[key] = GIVES_RECORDS[key] and presentedFunction(f, cache) or takingViews(f)
      end
    end
  elseif rawequal(value, VoClass) then
    view.className = viewClassName
    view.classOf = function(instance)
      local class = classOf(instance)
      return cache[class] or class
    end
  end
  if meta == nil then return view end
  if not rawequal(getmetatable(value), meta) then
    setmetatable(view, guardedMetatable(meta, cache))
  elseif ownMeta then
    setmetatable(view, ownMetatable(value, meta, cache))
  else
    setmetatable(view, meta)
  end
  return view
end

local function cacheOf(env)
  local cache = viewsOf[env]
  if cache == nil then
    cache = { [ENV] = setmetatable({ env }, weakValues) }
    viewsOf[env] = cache
  end
  return cache
end

---@class PluginImports
local M = {}

-- What the loader tells of its records: isRecord(t), loader and plugin
-- (its two modules), identity(env) (the identifier the plug-in of that
-- environment loaded as) and ownRecord(env) (that plug-in's record).
---@param told table
function M.setRecords(told) records = told end

-- The record behind a plug-in's view of it, so that the host's functions
-- that take records take what a plug-in hands them on; nil for any other
-- value.
---@param value any
---@return table|nil
function M.recordOf(value)
  local rec = realOf[value]
  if rec ~= nil and records.isRecord(rec) then return rec end
end

-- The plug-in's view of a value the host hands it as a module.
---@param env table  the plug-in's environment
function M.view(env, value)
  return viewOf(value, cacheOf(env), true)
end

-- The import of the plug-in whose environment is env.
---@param env table
---@return fun(name: string): any
function M.importFor(env)
  return function(name)
    local ok, value = pcall(import, name)
    if ok then return M.view(env, value) end
    -- import's own refusals name the plug-in's line, as when it called
    -- import itself; what a module's chunk raised keeps its place.
    if type(value) == "string" and (find(value, "^import: ") or find(value, "^bad argument #1 to 'import'")) then
      error(value, 2)
    end
    error(value, 0)
  end
end

-- A plug-in publishes no modules: a name it took first would be what the
-- host, the toolkits and every other plug-in import.
function M.refusedExport()
  error("export: a plug-in cannot publish a module", 2)
end

return M
