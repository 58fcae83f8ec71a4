-- Each plug-in's own view of the standard libraries and the global
-- functions (plugin_loader.cpp runs it with the event loop's helpers). A
-- plug-in's environment falls back on its view, never on the host's
-- globals: its view holds copies of the library tables (string, table,
-- math, os, io, coroutine, arg) and of the global functions, so a change
-- it makes to them is its own. The functions that reach past the view are
-- its own versions: getfenv and getmetatable hand out none of the host's
-- environments or shared metatables (the string metatable, a file's),
-- setfenv changes only the plug-in's own functions, loadstring and its
-- kin load into the plug-in's environment, debug keeps what reaches no
-- further than the plug-in's own code and cannot touch the instruction
-- budget's hook, and newproxy makes no userdata with a metatable (a
-- finalizer would run wherever the collector steps, with hooks off).
local helpers = ...
local hookThread, environmentKind = helpers.hookThread, helpers.environmentKind
local type, next, error, rawequal = type, next, error, rawequal
local setmetatable, getmetatable, realGetfenv, realSetfenv = setmetatable, getmetatable, getfenv, setfenv
local realLoadstring, realLoadfile, realNewproxy = loadstring, loadfile, newproxy
local getinfo, traceback, getupvalue, setupvalue = debug.getinfo, debug.traceback, debug.getupvalue, debug.setupvalue
local create, resume = coroutine.create, coroutine.resume
local concat = table.concat
local setlocale = os.setlocale
local globals, package = _G, package

-- Globals a plug-in's view leaves out: module writes into the host's
-- globals and package.loaded.
local LEFT_OUT = { module = true, _G = true, debug = true, package = true }
-- The host's tables that a plug-in's view copies, and those it reads
-- through (the host fills them in as it runs). Other tables in the
-- globals (a spec's) are the host's to share.
local COPIED = { string = true, table = true, math = true, os = true, io = true, coroutine = true, arg = true }
local READ_THROUGH = { zephyn = true }

local function copy(t)
  local c = {}
  for k, v in next, t do c[k] = v end
  return c
end

-- The results of a wrapped coroutine, or its error raised again where the
-- caller called it (level 3: past the wrapper's tail call).
local function unwrapped(ok, ...)
  if ok then return ... end
  local why = ...
  if type(why) == "string" or type(why) == "number" then error(why, 3) end
  error(why, 0)
end

local function readThrough(t)
  return setmetatable({}, { __index = function(_, key) return t[key] end })
end

local M = {}

-- The view of the plug-in `owner` (the budget's owner) whose environment
-- is env: the table env falls back on.
function M.newView(env, owner)
  local view = {}
  local libraries = {}  -- a host table -> the plug-in's copy
  for key, value in next, globals do
    if (COPIED[key] or READ_THROUGH[key]) and type(value) == "table" then
      local own = READ_THROUGH[key] and readThrough(value) or copy(value)
      libraries[value] = own
      view[key] = own
    elseif type(value) ~= "table" and not LEFT_OUT[key] then
      view[key] = value
    end
  end
  view._G = env

  -- Whether fn is the plug-in's own Lua function: neither the host's nor
  -- another plug-in's.
  local function own(fn)
    if type(fn) ~= "function" then return false end
    local info = getinfo(fn, "S")
    if info == nil or info.what == "C" then return false end
    local kind = environmentKind(realGetfenv(fn))
    return kind == nil or rawequal(kind, owner)
  end

  -- The function a level or a function argument names; level 1 is the
  -- caller of the function `depth` levels above this one.
  local function target(f, name, depth)
    if f == nil then f = 1 end
    if type(f) == "number" then
      if f < 0 then error(("bad argument #1 to '%s' (level must be non-negative)"):format(name), depth + 1) end
      if f == 0 then return 0 end
      local info = getinfo(f + depth, "f")
      if info == nil then error(("bad argument #1 to '%s' (invalid level)"):format(name), depth + 1) end
      if info.func == nil then error(("no function environment for tail call at level %d"):format(f), depth + 1) end
      return info.func
    end
    if type(f) ~= "function" then
      error(("bad argument #1 to '%s' (number expected, got %s)"):format(name, type(f)), depth + 1)
    end
    return f
  end

  local function pluginGetfenv(f)
    local fn = target(f, "getfenv", 2)
    if fn == 0 then return env end
    local e = realGetfenv(fn)
    local kind = environmentKind(e)
    if kind ~= nil and not rawequal(kind, owner) then return env end
    return e
  end

  local function pluginSetfenv(f, t)
    local fn = target(f, "setfenv", 2)
    if type(t) ~= "table" then error(("bad argument #2 to 'setfenv' (table expected, got %s)"):format(type(t)), 2) end
    if fn == 0 then error("setfenv: a plug-in cannot change the thread's globals", 2) end
    if not own(fn) then error("setfenv: a plug-in can change the environment of its own functions only", 2) end
    return realSetfenv(fn, t)
  end

  -- Metatables of other values than tables are shared by every value of
  -- their kind (every string, every file): the plug-in gets its own copy.
  local shadows = setmetatable({}, { __mode = "k" })
  local function shadowOf(mt)
    local shadow = shadows[mt]
    if shadow == nil then
      shadow = {}
      for k, v in next, mt do
        if v == mt then v = shadow
        elseif libraries[v] then v = libraries[v]
        elseif type(v) == "table" then v = copy(v) end
        shadow[k] = v
      end
      shadows[mt] = shadow
    end
    return shadow
  end

  local function pluginGetmetatable(value)
    local mt = getmetatable(value)
    if type(value) ~= "table" and type(mt) == "table" then return shadowOf(mt) end
    return mt
  end

  local function withEnv(fn, ...)
    if fn then realSetfenv(fn, env) end
    return fn, ...
  end

  local function pluginLoadstring(text, name) return withEnv(realLoadstring(text, name)) end

  local function pluginLoad(reader, name)
    if type(reader) ~= "function" then
      error(("bad argument #1 to 'load' (function expected, got %s)"):format(type(reader)), 2)
    end
    local pieces = {}
    while true do
      local piece = reader()
      if piece == nil or piece == "" then break end
      if type(piece) ~= "string" then return nil, "reader function must return a string" end
      pieces[#pieces + 1] = piece
    end
    return pluginLoadstring(concat(pieces), name or "=(load)")
  end

  local function pluginLoadfile(path) return withEnv(realLoadfile(path)) end

  local function pluginDofile(path)
    local fn, why = pluginLoadfile(path)
    if not fn then error(why, 2) end
    return fn()
  end

  local function pluginNewproxy(kind)
    if kind ~= nil and kind ~= false then
      error("newproxy: a plug-in cannot make a userdata with a metatable (its finalizer would run outside "
        .. "the plug-in's instruction budget)", 2)
    end
    return realNewproxy(false)
  end

  -- Coroutines: counted in the slice that resumes them, whatever made them.
  local co = view.coroutine
  local function pluginCreate(f)
    local thread = create(f)
    hookThread(thread)
    return thread
  end
  co.create = pluginCreate
  co.resume = function(thread, ...)
    hookThread(thread)
    return resume(thread, ...)
  end
  co.wrap = function(f)
    if type(f) ~= "function" then
      error(("bad argument #1 to 'wrap' (function expected, got %s)"):format(type(f)), 2)
    end
    local thread = pluginCreate(f)
    return function(...)
      hookThread(thread)
      return unwrapped(resume(thread, ...))
    end
  end

  local function pluginGetinfo(...)
    local thread = ...
    local r
    if type(thread) == "thread" then
      r = getinfo(...)
    else
      local f, what = ...
      if type(f) == "number" then f = f + 1 end
      r = getinfo(f, what)
    end
    if r ~= nil and r.func ~= nil and not own(r.func) then r.func = nil end
    return r
  end

  local function ownFunction(fname, fn)
    if not own(fn) then error(("%s: a plug-in can reach into its own functions only"):format(fname), 3) end
    return fn
  end

  view.debug = {
    traceback = traceback,
    getinfo = pluginGetinfo,
    getfenv = pluginGetfenv,
    setfenv = pluginSetfenv,
    getmetatable = pluginGetmetatable,
    setmetatable = function(value, mt)
      if type(value) ~= "table" then
        error("debug.setmetatable: a plug-in can set the metatable of a table only", 2)
      end
      return setmetatable(value, mt)
    end,
    getupvalue = function(fn, i) return getupvalue(ownFunction("debug.getupvalue", fn), i) end,
    setupvalue = function(fn, i, v) return setupvalue(ownFunction("debug.setupvalue", fn), i, v) end,
    sethook = function()
      error("debug.sethook: a plug-in cannot set hooks (its code runs under the host's instruction budget)", 2)
    end,
    gethook = function() return nil end,
  }
  view.getfenv, view.setfenv, view.getmetatable = pluginGetfenv, pluginSetfenv, pluginGetmetatable
  view.loadstring, view.load, view.loadfile, view.dofile = pluginLoadstring, pluginLoad, pluginLoadfile, pluginDofile
  view.newproxy = pluginNewproxy

  local loaded = { _G = env }
  for _, name in next, { "string", "table", "math", "os", "io", "coroutine", "debug" } do loaded[name] = view[name] end
  view.package = { loaded = loaded, path = package.path, cpath = package.cpath, config = package.config }
  -- The locale is the process's: a plug-in may read it, not change it
  -- (it changes how every thread formats and reads numbers).
  view.os.setlocale = function(locale, category)
    if locale ~= nil then error("os.setlocale: a plug-in cannot change the host's locale", 2) end
    return setlocale(nil, category)
  end

  -- The other globals are read through (the host's own tables among
  -- them stay out of reach).
  return setmetatable(view, { __index = function(_, key)
    if LEFT_OUT[key] or COPIED[key] or READ_THROUGH[key] then return nil end
    return globals[key]
  end })
end

return M
