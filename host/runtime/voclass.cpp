// VoClass: the class system of the toolkit and the plug-ins.
//
//   local Point = VoClass "Point" { __fields = { "x", "y" }, init = ..., ... }
//   local p = Point(value)            -- a new instance; init(p, value) runs
//
// An instance is a plain table whose metatable belongs to its class. A key
// is looked up in the instance itself, then in the methods table (with a
// normal read, so a methods table may inherit through its own metatable),
// then through methods.__index(self, key) when that is a function.
// Assigning a key that the instance does not hold stores it when the key is
// listed in __fields (an array of names, or names as keys with a true
// value; read once, when the class is made), otherwise calls
// methods.__newindex(self, key, value) when that is a function, otherwise
// raises "<class>: cannot assign <key> (not in __fields)". rawset always
// stores. Keys the instance already holds are assigned directly, as Lua
// does for any table.
//
// The metamethods __tostring, __eq, __lt, __le, __concat, __call, __len,
// __unm and the arithmetic ones, when present in the methods table as the
// class is made, apply to its instances. Without __tostring an instance
// prints as "<class>: 0x...".
//
// The class name: VoClass.className(classOrInstance), also in tostring of
// a class ("VoClass <name>"). VoClass.classOf(instance) gives the class.
// A class reads like its methods table, and writing a key into a class
// writes it into its methods.
#include <cstdio>

#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

const char kVoClassSource[] = R"lua(
local address = ...
local type, error, format, rawget, rawset, setmetatable, getmetatable, tostring, pairs =
  type, error, string.format, rawget, rawset, setmetatable, getmetatable, tostring, pairs

local VoClass = {}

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
function VoClass.className(value)
  if type(value) ~= "table" then return nil end
  local name = nameOf[value]
  if name ~= nil then return name end
  local meta = getmetatable(value)
  return meta ~= nil and nameOf[meta] or nil
end

-- The class of an instance, or nil.
function VoClass.classOf(value)
  if type(value) ~= "table" then return nil end
  local meta = getmetatable(value)
  return meta ~= nil and classOfMeta[meta] or nil
end

return setmetatable(VoClass, {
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
)lua";

int table_address(lua_State* L) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", lua_topointer(L, 1));
    lua_pushstring(L, buf);
    return 1;
}

}  // namespace

int open_voclass(lua_State* L) {
    if (luaL_loadbuffer(L, kVoClassSource, sizeof kVoClassSource - 1, "=VoClass") != 0) return lua_error(L);
    lua_pushcfunction(L, table_address);
    lua_call(L, 1, 1);
    // stack: VoClass
    publish(L, "VoClass");
    return 0;
}

}  // namespace zephyn
