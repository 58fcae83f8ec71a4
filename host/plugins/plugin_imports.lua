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
--   * a module table with a metatable of its own (VoClass, a class, VoColor)
--     gets a copy of it without __newindex, so that the plug-in's writes
--     stay in its view, and whose __index and __tostring see the real table;
--   * a nested table with a metatable (an instance, such as a colour) keeps
--     its metatable, which its class's own checks compare.
-- Observing a view observes the module itself, so a plug-in hears the
-- loader's "pluginListChanged" as it always did, and VoClass names a
-- class's view and gives it as an instance's class. The toolkits'
-- manifests, which VoToolkitLoader and zephyn.toolkits hand out, are
-- viewed the same way.
local type, next, error, pcall, rawequal = type, next, error, pcall, rawequal
local setmetatable, getmetatable, debugGetmetatable = setmetatable, getmetatable, debug.getmetatable
local find = string.find
local import = import

local VoObservations = import "VoObservations"
local VoClass = import "VoClass"
local VoToolkitLoader = import "VoToolkitLoader"

local weakKeys = { __mode = "k" }
-- Each plug-in environment's views: the real table -> its view.
local viewsOf = setmetatable({}, weakKeys)
-- Every view of a module itself -> the module.
local realOf = setmetatable({}, weakKeys)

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

-- The observation functions act on the module a view shows; every
-- plug-in's view of VoObservations holds the same ones.
local observing = {}
for _, name in next, { "addObserver", "addPersistentObserver", "removeObserver", "notifyObservers" } do
  local real = VoObservations[name]
  observing[name] = function(observed, ...) return real(realOf[observed] or observed, ...) end
end

-- VoClass names and finds the classes a plug-in sees as views.
local className, classOf = VoClass.className, VoClass.classOf
local function viewClassName(value) return className(realOf[value] or value) end

-- The view of value in a plug-in's cache; top: a module itself.
function viewOf(value, cache, top)
  if type(value) ~= "table" then return value end
  local view = cache[value]
  if view ~= nil then return view end
  view = {}
  cache[value] = view
  if top then realOf[view] = value end
  local meta = debugGetmetatable(value)
  copyFields(value, view, cache)
  if rawequal(value, VoObservations) then
    for name, f in next, observing do view[name] = f end
  elseif rawequal(value, VoToolkitLoader) then
    -- The manifests are the ones the registries read their contributions
    -- from: a plug-in reads its own copies.
    local infoDictionaryForToolkit = value.infoDictionaryForToolkit
    view.infoDictionaryForToolkit = function(id) return viewOf(infoDictionaryForToolkit(id), cache, true) end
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
  elseif top then
    setmetatable(view, ownMetatable(value, meta, cache))
  else
    setmetatable(view, meta)
  end
  return view
end

local function cacheOf(env)
  local cache = viewsOf[env]
  if cache == nil then
    cache = {}
    viewsOf[env] = cache
  end
  return cache
end

---@class PluginImports
local M = {}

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
