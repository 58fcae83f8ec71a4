-- The view toolkit's property tables (ZpBinding.makePropertyTable, which
-- remember their writes and end with their function context) and
-- bindings (VoView.bind).
--
-- Run by view.lua with the toolkit's values.
---@param viewValues ViewValues  view_values.lua
local viewValues = ...
local isA = viewValues.isA

local Observations = import "VoObservations"

local type, pairs, error, setmetatable, getmetatable, rawget, rawset =
  type, pairs, error, setmetatable, getmetatable, rawget, rawset
local concat = table.concat

-- {======================================================================
-- Property tables

-- A property table's { toolkit, context, written = { key = true }, ended }
-- sits in its own metatable under this key: a weak table keyed by the
-- property table would never let it go, since its context's handlers
-- (and its own observers) refer to it.
local PROPERTY_INFO = {}

local function propertyTableInfo(t)
  local meta = type(t) == "table" and getmetatable(t)
  return type(meta) == "table" and rawget(meta, PROPERTY_INFO) or nil
end

local function makePropertyTable(toolkit, context)
  if type(toolkit) ~= "string" then
    error("ZpBinding.makePropertyTable: toolkit identifier expected, got " .. type(toolkit), 2)
  end
  if type(context) ~= "table" or type(context.addCleanupHandler) ~= "function" then
    error("ZpBinding.makePropertyTable: function context expected, got " .. type(context), 2)
  end
  local t = Observations.makeTable()
  local meta = getmetatable(t)
  local write = meta.__newindex
  local info = { toolkit = toolkit, context = context, written = {}, ended = false }
  meta.__newindex = function(self, key, value)
    if info.ended then return end
    info.written[key] = true
    return write(self, key, value)
  end
  rawset(meta, PROPERTY_INFO, info)
  context:addCleanupHandler(function()
    info.ended = true
    meta.observations = nil
  end)
  return t
end

-- Whether anything ever wrote `key` of `object`. Property tables remember
-- their writes (a key written nil counts); for other tables a key counts
-- as written while it holds a value.
local function written(object, key)
  local info = propertyTableInfo(object)
  if info then return info.written[key] == true end
  return object[key] ~= nil
end

-- {======================================================================
-- Bindings

local bindingMeta = {}
bindingMeta.__index = bindingMeta
function bindingMeta.__tostring(b)
  return "binding to " .. concat(b.keys, ", ")
end

-- VoView.bind "key", or VoView.bind { key =, keys =, transform =,
-- operation =, bind_to_object = }.
local function bind(spec)
  local b
  if type(spec) == "string" then
    b = { key = spec }
  elseif type(spec) == "table" then
    b = {}
    for k, v in pairs(spec) do b[k] = v end
    if b.key == nil and type(b[1]) == "string" then b.key = b[1] end
    b[1] = nil
    if b.bind_to_object == nil then b.bind_to_object = b.bindToObject end
    b.bindToObject = nil
  else
    error("VoView.bind: key or binding table expected, got " .. type(spec), 2)
  end
  if b.keys == nil then
    if b.key == nil then error("VoView.bind: a key or keys expected", 2) end
    b.keys = { b.key }
  elseif type(b.keys) ~= "table" or b.keys[1] == nil then
    error("VoView.bind: keys must be a non-empty list", 2)
  end
  if b.operation ~= nil and type(b.operation) ~= "function" then
    error("VoView.bind: operation must be a function", 2)
  end
  if b.transform ~= nil and type(b.transform) ~= "function" then
    error("VoView.bind: transform must be a function", 2)
  end
  return setmetatable(b, bindingMeta)
end

local function isBinding(value) return isA(value, bindingMeta) end

---@class ViewBindings
---@field propertyTableInfo fun(t: any): table|nil  a property table's { toolkit, context, written, ended }
---@field makePropertyTable fun(toolkit: string, context: table): table  ZpBinding.makePropertyTable
---@field written fun(object: table, key: any): boolean  whether anything ever wrote key of object
---@field bindingMeta table  a binding's metatable
---@field bind fun(spec: string|table): table  VoView.bind
---@field isBinding fun(value: any): boolean  whether value is a binding
local M = {}
M.propertyTableInfo = propertyTableInfo
M.makePropertyTable = makePropertyTable
M.written = written
M.bindingMeta = bindingMeta
M.bind = bind
M.isBinding = isBinding

return M
