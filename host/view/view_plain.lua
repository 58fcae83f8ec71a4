-- The view toolkit's plain data: values and a view's settings as
-- JSON-able tables, for the tree that backends and the driver read.
--
-- Run by view.lua with the views' readers and the values' metatables.
---@class ViewPlainDeps
---@field viewValues ViewValues  view_values.lua
---@field bindingMeta table  a binding's metatable
---@field isBinding fun(value: any): boolean  whether value is a binding
---@field viewMeta table  a view's metatable
---@field isView fun(value: any): boolean  whether value is a view
---@field resolve fun(v: table, name: string): any  a view's setting as it is now, bindings read
---@field DEFAULTS table  setting -> the value a bound setting takes while its key was never written
---@field VIEW_SETTINGS table  the settings that hold a view shown inside their view
local deps = ...
local viewValues = deps.viewValues
local colorMeta, pointMeta, rectMeta = viewValues.colorMeta, viewValues.pointMeta, viewValues.rectMeta
local imageMeta, shareMeta = viewValues.imageMeta, viewValues.shareMeta
local bindingMeta, isBinding, viewMeta, isView = deps.bindingMeta, deps.isBinding, deps.viewMeta, deps.isView
local resolve, DEFAULTS, VIEW_SETTINGS = deps.resolve, deps.DEFAULTS, deps.VIEW_SETTINGS

local type, pairs, getmetatable = type, pairs, getmetatable

-- {======================================================================
-- Plain data

local OBJECT_SETTINGS = { bind_to_object = true, bindToObject = true, delegate = true }

local plain

local function plainTable(t, seen)
  if seen[t] then return "<cycle>" end
  seen[t] = true
  local out = {}
  for k, value in pairs(t) do
    if type(k) == "string" or type(k) == "number" then out[k] = plain(value, seen) end
  end
  seen[t] = nil
  return out
end

-- A value as JSON-able data: views as { view = id }, colours, points,
-- images and shares as one-key tables, functions and observable objects as
-- markers.
function plain(value, seen)
  local t = type(value)
  if t ~= "table" then
    if t == "function" then return "<function>" end
    if t == "userdata" or t == "thread" then return "<" .. t .. ">" end
    return value
  end
  local meta = getmetatable(value)
  if meta == viewMeta then return { view = value.id } end
  if meta == colorMeta then
    return { color = { red = value.red, green = value.green, blue = value.blue, alpha = value.alpha } }
  end
  if meta == pointMeta then return { point = { x = value.x, y = value.y } } end
  if meta == rectMeta then return { rect = { xmin = value.xmin, ymin = value.ymin, xmax = value.xmax, ymax = value.ymax } } end
  if meta == imageMeta then
    return { image = { source = value.source, toolkit = value.toolkit, name = value.name,
                       width = value.width, height = value.height } }
  end
  if meta == shareMeta then return { share = value.share } end
  if meta == bindingMeta then return { binding = plainTable(value.keys, {}) } end
  -- observable tables, class instances and other objects of their own
  if meta ~= nil then return "<object>" end
  return plainTable(value, seen or {})
end

local function bindingInfo(b)
  return { keys = plainTable(b.keys, {}), key = b.key, operation = b.operation ~= nil or nil }
end

-- `skip` names a setting left out (a table's rows, which go as rows).
local function plainSettings(v, skip)
  local out, bound = {}, nil
  for name, raw in pairs(v.settings) do
    if type(name) == "string" then
      if name == skip then
        if isBinding(raw) then bound = bound or {} bound[name] = bindingInfo(raw) end
      elseif OBJECT_SETTINGS[name] then
        out[name] = "<object>"
      elseif isBinding(raw) then
        bound = bound or {}
        bound[name] = bindingInfo(raw)
        local value = resolve(v, name)
        -- A binding that gives nothing for `enabled` or `visible` once its
        -- key was written leaves the view disabled or hidden, as `usable`
        -- takes it; the tree says so rather than showing the default.
        if value == nil and DEFAULTS[name] ~= nil then value = false end
        out[name] = plain(value)
      elseif VIEW_SETTINGS[name] and isView(raw) then
        out[name] = { view = raw.id }
      else
        out[name] = plain(resolve(v, name))
      end
    end
  end
  for name, value in pairs(v.state) do
    if out[name] == nil and v.settings[name] == nil then out[name] = plain(value) end
  end
  for name, value in pairs(DEFAULTS) do
    if out[name] == nil then out[name] = value end
  end
  return out, bound
end

---@class ViewPlain
---@field plain fun(value: any, seen: table|nil): any  a value as JSON-able data
---@field plainTable fun(t: table, seen: table): table  a table's string and number keys, each value plain
---@field plainSettings fun(v: table, skip: string|nil): table, table|nil  a view's settings as shown now, and its bindings
local M = {}
M.plain = plain
M.plainTable = plainTable
M.plainSettings = plainSettings

return M
