-- The view toolkit's listeners and mount: what a backend learns of a
-- shown view tree as it changes.
--
-- Run by view.lua with the views' readers.
---@class ViewMountDeps
---@field boundObject fun(v: table): table|nil  the object a view's bindings read
---@field plain fun(value: any): any  a value as plain data
---@field resolve fun(v: table, name: string): any  a view's setting as it is now, bindings read
---@field isBinding fun(value: any): boolean  whether value is a binding
---@field isA fun(value: any, meta: table): boolean  whether value is a table with metatable meta
---@field conditionalMeta table  a conditional item's metatable
---@field childrenOf fun(v: table): table[]  the views a view shows
local deps = ...
local boundObject, plain, resolve, isBinding = deps.boundObject, deps.plain, deps.resolve, deps.isBinding
local isA, conditionalMeta, childrenOf = deps.isA, deps.conditionalMeta, deps.childrenOf

local Observations = import "VoObservations"

local type, pairs, ipairs, error, rawget, rawset = type, pairs, ipairs, error, rawget, rawset
local remove = table.remove

-- {======================================================================
-- Listeners: backends learn of every change of a bound value of a shown
-- view tree (mount) as { type = "value", view =, setting =, value = }, and
-- of a change of which views a container shows as { type = "tree", root =,
-- view = the container }. A listener added with { values = false } reads
-- no `value` (a table view's is the whole list of rows as plain data), so
-- while every listener is such, the value is not made.

local listeners = {}
local readsValue = {}   -- for each listener, whether it reads `value`
local valueReaders = 0  -- how many do

local function emit(event)
  for i = 1, #listeners do listeners[i](event) end
end

local function addListener(fn, options)
  if type(fn) ~= "function" then error("listen: function expected, got " .. type(fn), 2) end
  if options ~= nil and type(options) ~= "table" then error("listen: options table expected, got " .. type(options), 2) end
  local reads = not (options and options.values == false)
  local n = #listeners + 1
  listeners[n], readsValue[n] = fn, reads
  if reads then valueReaders = valueReaders + 1 end
  return function()
    for i = #listeners, 1, -1 do
      if listeners[i] == fn then
        if readsValue[i] then valueReaders = valueReaders - 1 end
        remove(listeners, i)
        remove(readsValue, i)
      end
    end
  end
end

-- Settings whose change alters which views are shown.
local STRUCTURAL = { sections = true }

-- A mounted root view's { token, objects } sits in the view under this
-- key: the observers on its objects refer to the root.
local MOUNT = {}

local unmount
local function mount(root)
  unmount(root)
  local m = { token = {}, objects = {} }
  rawset(root, MOUNT, m)
  local function watch(v, name, b)
    local object = b.bind_to_object
    if object == nil then object = boundObject(v) end
    if type(object) ~= "table" then return end
    m.objects[object] = true
    for _, key in ipairs(b.keys) do
      Observations.addPersistentObserver(object, key, m.token, function()
        if STRUCTURAL[name] then
          mount(root)
          emit({ type = "tree", root = root.id, view = v.id })
        elseif listeners[1] ~= nil then
          -- the value is made only for a listener that reads it: for a
          -- table view it is the whole list of rows
          local value
          if valueReaders > 0 then value = plain(resolve(v, name)) end
          emit({ type = "value", view = v.id, setting = name, value = value })
        end
      end)
    end
  end
  local function walk(v)
    for name, raw in pairs(v.settings) do
      if isBinding(raw) then watch(v, name, raw) end
    end
    for _, item in ipairs(v.children) do
      if isA(item, conditionalMeta) and isBinding(item.condition) then
        -- a bound condition changes the items shown
        local object = item.condition.bind_to_object or boundObject(v)
        if type(object) == "table" then
          m.objects[object] = true
          for _, key in ipairs(item.condition.keys) do
            Observations.addPersistentObserver(object, key, m.token, function()
              mount(root)
              emit({ type = "tree", root = root.id, view = v.id })
            end)
          end
        end
      end
    end
    for _, child in ipairs(childrenOf(v)) do walk(child) end
  end
  walk(root)
end

function unmount(root)
  local m = rawget(root, MOUNT)
  if not m then return end
  rawset(root, MOUNT, nil)
  for object in pairs(m.objects) do Observations.removeObserver(object, m.token) end
end

---@class ViewMount
---@field emit fun(event: table)  tells every listener of event
---@field addListener fun(fn: fun(event: table), options: table|nil): function  a backend's listener ({ values = false }: it reads no value); returns what removes it
---@field mount fun(root: table)  watches a shown view tree
---@field unmount fun(root: table)  stops watching it
local M = {}
M.emit = emit
M.addListener = addListener
M.mount = mount
M.unmount = unmount

return M
