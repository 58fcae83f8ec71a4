-- VoObservations: observable tables and observers of keys (see
-- observations.cpp for the rules).
---@param helpers table  the event loop's helpers: ownerOf, enterSlice, leaveSlice, flushStops, pcall
local helpers = ...
local type, error, format, next, rawget, rawset, rawequal, setmetatable, getmetatable =
  type, error, string.format, next, rawget, rawset, rawequal, setmetatable, getmetatable
local debugGetmetatable, debugSetmetatable = debug.getmetatable, debug.setmetatable
local ownerOf, enterSlice, leaveSlice, flushStops, taskPcall =
  helpers.ownerOf, helpers.enterSlice, helpers.leaveSlice, helpers.flushStops, helpers.pcall

---@class VoObservations
local M = {}

-- Marks the metatables of observable tables; holds their observations.
local PROXY = {}
-- Marks, in the metatable of any other observed table, the weak-keyed
-- table that holds its observations. Reachable only through that metatable,
-- it goes with a table whose observer refers to the table (Lua 5.1 has no
-- ephemerons, so one weak-keyed table of this module would keep it); a
-- table without a metatable is given an empty one of its own for this.
local PLAIN = {}
local weakKey = { __mode = "k" }
local weakValue = { __mode = "v" }

local ALL = "ALL"
local nextSeq = 1  -- the next entry's seq

-- The observations of one table, byKey: byKey[key] = array of entries,
-- replaced (never changed) on every add and remove, so that a round can
-- walk the array it started with. Entries are numbered (seq) in the order
-- they were added, by one count for all tables, so that the observations
-- of a table are one table besides the entries: a list watches every
-- record it shows.
-- An entry: { key, callback, seq, observer (persistent) or holder (weak,
-- holder[1] is the observer), removed }.
local function observationsOf(t, create)
  local meta = debugGetmetatable(t)
  if meta ~= nil and rawget(meta, PROXY) then
    local obs = meta.observations
    if obs == nil and create then
      obs = {}
      meta.observations = obs
    end
    return obs
  end
  if meta == nil then
    if not create then return nil end
    meta = {}
    debugSetmetatable(t, meta)
  end
  local byTable = rawget(meta, PLAIN)
  if byTable == nil then
    if not create then return nil end
    byTable = setmetatable({}, weakKey)
    rawset(meta, PLAIN, byTable)
  end
  local obs = byTable[t]
  if obs == nil and create then
    obs = {}
    byTable[t] = obs
  end
  return obs
end

local function observerOf(entry)
  local observer = entry.observer
  if observer == nil and entry.holder ~= nil then observer = entry.holder[1] end
  return observer
end

-- Drops removed entries and those whose weak observer is gone.
local function prune(obs)
  for key, list in next, obs do
    local kept, changed = {}, false
    for i = 1, #list do
      local e = list[i]
      if e.removed or observerOf(e) == nil then
        e.removed = true
        changed = true
      else
        kept[#kept + 1] = e
      end
    end
    if changed then obs[key] = kept[1] ~= nil and kept or nil end
  end
end

-- A plug-in's callback runs as a slice of its instruction budget; a stop
-- becomes its diagnostic and does not reach the writer.
local function call(entry, observed, key, newValue, oldValue)
  local observer = observerOf(entry)
  if observer == nil then return true end
  local owner = entry.owner
  if owner == nil then
    entry.callback(observer, observed, key, newValue, oldValue)
    return false
  end
  local token = enterSlice(owner, "an observer of " .. (type(key) == "string" and key or "a " .. type(key) .. " key"))
  local ok, e = taskPcall(entry.callback, observer, observed, key, newValue, oldValue)
  if leaveSlice(token) ~= nil then
    flushStops()
  elseif not ok then
    error(e, 0)
  end
  return false
end

-- One round: the entries of `key` and of "ALL", merged by age.
local function notify(observed, obs, key, newValue, oldValue)
  local byKey = obs
  local a = byKey[key]
  local b = key ~= ALL and byKey[ALL] or nil
  local dead = false
  if b == nil or a == nil then
    local list = a or b
    if list == nil then return end
    for i = 1, #list do
      local e = list[i]
      if not e.removed and call(e, observed, key, newValue, oldValue) then dead = true end
    end
  else
    local i, j = 1, 1
    local ea, eb = a[1], b[1]
    while ea ~= nil or eb ~= nil do
      local e
      if eb == nil or (ea ~= nil and ea.seq < eb.seq) then
        e = ea
        i = i + 1
        ea = a[i]
      else
        e = eb
        j = j + 1
        eb = b[j]
      end
      if not e.removed and call(e, observed, key, newValue, oldValue) then dead = true end
    end
  end
  if dead then prune(obs) end
end

local function observedWrite(t, key, value)
  local meta = getmetatable(t)
  local store = meta.__index
  local old = store[key]
  if rawequal(old, value) then return end
  store[key] = value
  local obs = meta.observations
  if obs ~= nil then notify(t, obs, key, value, old) end
end

local function storeOf(t)
  local meta = debugGetmetatable(t)
  if meta ~= nil and rawget(meta, PROXY) then return meta.__index end
  return nil
end

local function checkTable(fname, arg, value, what)
  if type(value) ~= "table" then
    error(format("bad argument #%d to '%s' (%s expected, got %s)", arg, fname, what, type(value)), 3)
  end
end

---@param initial table|nil  the first keys and values
---@return table observable
function M.makeTable(initial)
  if initial ~= nil then checkTable("makeTable", 1, initial, "table") end
  local store = {}
  if initial ~= nil then
    for k, v in next, storeOf(initial) or initial do store[k] = v end
  end
  return setmetatable({}, { [PROXY] = true, __index = store, __newindex = observedWrite })
end

-- An observable table whose store is t itself, not a copy: for a caller
-- that made t and writes it no more.
---@param t table  a plain table
---@return table observable
function M.wrapTable(t)
  checkTable("wrapTable", 1, t, "table")
  return setmetatable({}, { [PROXY] = true, __index = t, __newindex = observedWrite })
end

---@param t any
---@return boolean
function M.isObservable(t)
  return type(t) == "table" and storeOf(t) ~= nil
end

-- The store behind an observable table (its writes are not observed), or
-- the table itself for any other table.
---@param t table
---@return table
function M.rawTable(t)
  checkTable("rawTable", 1, t, "table")
  return storeOf(t) or t
end

---@param t table
---@return function, table, any
function M.pairs(t)
  checkTable("pairs", 1, t, "table")
  return next, storeOf(t) or t, nil
end

local function ipairsStep(t, i)
  i = i + 1
  local v = t[i]
  if v ~= nil then return i, v end
end

---@param t table
---@return function, table, integer
function M.ipairs(t)
  checkTable("ipairs", 1, t, "table")
  return ipairsStep, storeOf(t) or t, 0
end

---@param t table
---@return integer
function M.len(t)
  checkTable("len", 1, t, "table")
  return #(storeOf(t) or t)
end

local function add(fname, observed, key, observer, callback, persistent)
  checkTable(fname, 1, observed, "table")
  if key == nil then
    error(format("bad argument #2 to '%s' (key expected, got nil)", fname), 3)
  end
  if observer == nil then
    error(format("bad argument #3 to '%s' (observer expected, got nil)", fname), 3)
  end
  if type(callback) ~= "function" then
    error(format("bad argument #4 to '%s' (function expected, got %s)", fname, type(callback)), 3)
  end
  local obs = observationsOf(observed, true)
  local list = obs[key] or {}
  for i = 1, #list do
    local e = list[i]
    if not e.removed and e.callback == callback and rawequal(observerOf(e), observer) then
      if persistent and e.observer == nil then
        e.observer = observer
        e.holder = nil
      end
      return
    end
  end
  local entry = { key = key, callback = callback, seq = nextSeq, owner = ownerOf(callback) }
  nextSeq = nextSeq + 1
  if persistent then
    entry.observer = observer
  else
    entry.holder = setmetatable({ observer }, weakValue)
  end
  local copy = {}
  for i = 1, #list do copy[i] = list[i] end
  copy[#copy + 1] = entry
  obs[key] = copy
  prune(obs)
end

---@param observed table
---@param key any  a key, or "ALL"
---@param observer any
---@param callback function
function M.addObserver(observed, key, observer, callback)
  add("addObserver", observed, key, observer, callback, false)
end

---@param observed table
---@param key any  a key, or "ALL"
---@param observer any
---@param callback function
function M.addPersistentObserver(observed, key, observer, callback)
  add("addPersistentObserver", observed, key, observer, callback, true)
end

---@param observed table
---@param observer any
function M.removeObserver(observed, observer)
  checkTable("removeObserver", 1, observed, "table")
  local obs = observationsOf(observed, false)
  if obs == nil then return end
  for _, list in next, obs do
    for i = 1, #list do
      local e = list[i]
      if rawequal(observerOf(e), observer) then e.removed = true end
    end
  end
  prune(obs)
end

---@param observed table
---@param key any
function M.notifyObservers(observed, key)
  checkTable("notifyObservers", 1, observed, "table")
  if key == nil then
    error("bad argument #2 to 'notifyObservers' (key expected, got nil)", 2)
  end
  local obs = observationsOf(observed, false)
  if obs == nil then return end
  local store = storeOf(observed) or observed
  notify(observed, obs, key, rawget(store, key), nil)
end

return M
