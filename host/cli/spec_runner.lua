-- The spec language (describe/it) of `zephyn test`. spec_runner.cpp runs it
-- with (target): 0 collects the cases; n > 0 selects the n-th `it`. Returns
-- the test environment and the runner table.
---@param target integer  0 collects the cases; n > 0 selects the n-th `it`
local target = ...
local luassert = require "luassert"
local frames = { { name = nil, options = {}, before = {}, after = {} } }
local cases, count, selected, finalizers = {}, 0, nil, {}

local function copy(t)
  if type(t) ~= "table" then return t end
  local c = {}
  for k, v in pairs(t) do c[k] = copy(v) end
  return c
end

-- Inner options win; config merges at every level, prefs key by key.
local function deep_merge(into, from)
  for k, v in pairs(from) do
    if type(v) == "table" and type(into[k]) == "table" then deep_merge(into[k], v)
    else into[k] = copy(v) end
  end
  return into
end

local function merged_options(own)
  local merged = {}
  local layers = {}
  for i = 1, #frames do layers[#layers + 1] = frames[i].options end
  layers[#layers + 1] = own or {}
  for _, options in ipairs(layers) do
    for k, v in pairs(options) do
      if k == "config" and type(merged.config) == "table" and type(v) == "table" then
        deep_merge(merged.config, v)
      elseif k == "prefs" and type(merged.prefs) == "table" and type(v) == "table" then
        for pk, pv in pairs(v) do merged.prefs[pk] = copy(pv) end
      else
        merged[k] = copy(v)
      end
    end
  end
  return merged
end

local function split(fname, name, options, fn)
  if fn == nil and type(options) ~= "table" then options, fn = nil, options end
  if type(name) ~= "string" then
    error(("bad argument #1 to '%s' (string expected, got %s)"):format(fname, type(name)), 3)
  end
  if options ~= nil and type(options) ~= "table" then
    error(("bad argument #2 to '%s' (table expected, got %s)"):format(fname, type(options)), 3)
  end
  if type(fn) ~= "function" then
    error(("bad argument #%d to '%s' (function expected, got %s)"):format(options and 3 or 2, fname, type(fn)), 3)
  end
  return options, fn
end

local function path_of(name)
  local path = {}
  for i = 2, #frames do path[#path + 1] = frames[i].name end
  path[#path + 1] = name
  return path
end

local env = {}

function env.describe(name, options, fn)
  options, fn = split("describe", name, options, fn)
  frames[#frames + 1] = { name = name, options = options or {}, before = {}, after = {} }
  fn()
  frames[#frames] = nil
end

function env.it(name, options, fn)
  options, fn = split("it", name, options, fn)
  count = count + 1
  if target == 0 then
    cases[count] = { path = path_of(name), options = merged_options(options) }
  elseif count == target then
    local chain = {}
    for i = 1, #frames do chain[i] = frames[i] end
    selected = { body = fn, chain = chain }
  end
end

local function handler(fname)
  return function(fn)
    if type(fn) ~= "function" then
      error(("bad argument #1 to '%s' (function expected, got %s)"):format(fname, type(fn)), 2)
    end
    local list = frames[#frames][fname == "before_each" and "before" or "after"]
    list[#list + 1] = fn
  end
end
env.before_each = handler("before_each")
env.after_each = handler("after_each")

-- finally (fn): runs after the case, however it ended.
function env.finally(fn)
  if type(fn) ~= "function" then
    error(("bad argument #1 to 'finally' (function expected, got %s)"):format(type(fn)), 2)
  end
  finalizers[#finalizers + 1] = fn
end

env.assert = luassert
env.spy = require "luassert.spy"
env.stub = require "luassert.stub"
env.mock = require "luassert.mock"
env.match = require "luassert.match"
setmetatable(env, { __index = _G, __newindex = _G })

local runner = {}
function runner.cases() return cases end
function runner.selected() return selected ~= nil end
function runner.before()
  for i = 1, #selected.chain do
    for _, fn in ipairs(selected.chain[i].before) do fn() end
  end
end
function runner.body() selected.body() end
-- Every after_each runs, innermost first, then every finalizer; the first
-- error among them is raised once all have run.
function runner.after()
  local first
  local function run(fn)
    local ok, err = pcall(fn)
    if not ok and first == nil then first = err end
  end
  for i = #selected.chain, 1, -1 do
    for _, fn in ipairs(selected.chain[i].after) do run(fn) end
  end
  for i = #finalizers, 1, -1 do run(finalizers[i]) end
  if first ~= nil then error(first, 0) end
end

---@class SpecRunnerHalf
---@field env table  the test environment a spec file runs in
---@field runner table  cases, selected, before, body, after
local M = {}
M.env = env
M.runner = runner

return M
