-- VoClass: the class system of the toolkit and the plug-ins (see
-- voclass.cpp). voclass.cpp runs it with a function giving a value's address.
---@param address fun(t: table): string  the value's address, as tostring shows it
local address = ...
local type, error, format, rawget, rawset, setmetatable, getmetatable, tostring, pairs =
  type, error, string.format, rawget, rawset, setmetatable, getmetatable, tostring, pairs

---@class VoClass
---@overload fun(name: string): fun(methods: table): table
---@overload fun(name: string, methods: table): table
local M = {}

-- A class refers to its instance metatable, so classOfMeta keeps both
-- (no ephemerons in Lua 5.1): classes are meant to live for the whole run.
local nameOf = setmetatable({}, { __mode = "k" })      -- class or instance metatable -> name
local classOfMeta = setmetatable({}, { __mode = "k" }) -- instance metatable -> class

local COPIED_METAMETHODS = {
  "__tostring", "__eq", "__lt", "__le", "__concat", "__call", "__len", "__unm",
  "__add", "__sub", "__mul", "__div", "__mod", "__pow",
}

local function describeKey(key)
  if type(key) == "string" then return format("%q", key) end
  return tostring(key)
end

local function fieldSet(name, declared)
  local fields = {}
  if declared == nil then return fields end
  if type(declared) ~= "table" then
    error(format("VoClass %q: __fields must be a table, got %s", name, type(declared)), 3)
  end
  for k, v in pairs(declared) do
    if type(k) == "number" then
      fields[v] = true
    elseif v then
      fields[k] = true
    end
  end
  return fields
end

local function makeClass(name, methods)
  if type(methods) ~= "table" then
    error(format("VoClass %q: methods must be a table, got %s", name, type(methods)), 2)
  end
  local fields = fieldSet(name, rawget(methods, "__fields"))

  local instanceMeta = {}
  instanceMeta.__index = function(self, key)
    local value = methods[key]
    if value ~= nil then return value end
    local index = methods.__index
    if type(index) == "function" then return index(self, key) end
    return nil
  end
  instanceMeta.__newindex = function(self, key, value)
    if fields[key] then
      rawset(self, key, value)
      return
    end
    local newindex = methods.__newindex
    if type(newindex) == "function" then
      newindex(self, key, value)
      return
    end
    error(format("%s: cannot assign %s (not in __fields)", name, describeKey(key)), 2)
  end
  instanceMeta.__tostring = function(self)
    return format("%s: %s", name, address(self))
  end
  for _, event in pairs(COPIED_METAMETHODS) do
    local f = rawget(methods, event)
    if type(f) == "function" then instanceMeta[event] = f end
  end

  local class = setmetatable({}, {
    __index = methods,
    __newindex = methods,
    __call = function(_, value)
      local instance = setmetatable({}, instanceMeta)
      local init = methods.init
      if type(init) == "function" then init(instance, value) end
      return instance
    end,
    __tostring = function() return "VoClass " .. name end,
  })
  nameOf[class] = name
  nameOf[instanceMeta] = name
  classOfMeta[instanceMeta] = class
  return class
end

-- The name of a class or of an instance of one; nil for anything else.
---@param value any
---@return string|nil
function M.className(value)
  if type(value) ~= "table" then return nil end
  local name = nameOf[value]
  if name ~= nil then return name end
  local meta = getmetatable(value)
  return meta ~= nil and nameOf[meta] or nil
end

-- The class of an instance, or nil.
---@param value any
---@return table|nil
function M.classOf(value)
  if type(value) ~= "table" then return nil end
  local meta = getmetatable(value)
  return meta ~= nil and classOfMeta[meta] or nil
end

setmetatable(M, {
  -- VoClass(name) gives a function of the methods table;
  -- VoClass(name, methods) makes the class at once.
  __call = function(_, name, methods)
    if type(name) ~= "string" then
      error(format("bad argument #1 to 'VoClass' (string expected, got %s)", type(name)), 2)
    end
    if methods ~= nil then return makeClass(name, methods) end
    return function(m) return makeClass(name, m) end
  end,
})

return M
