-- Each plug-in's own view of the standard libraries and the global
-- functions (plugin_loader.cpp runs it with the event loop's helpers and
-- the loader's natives). A plug-in's environment falls back on its view,
-- never on the host's globals. The view reads the global functions
-- through, keeping each once read (a plug-in's assignment lands in its own
-- environment), and gives the plug-in its own copies of the library tables
-- (string, table, math, os, io, coroutine, arg), each made at its first
-- use, so a change it makes to them is its own; its import and
-- zephyn.require give its own views of the modules (plugin_imports.lua),
-- and its export refuses; of the host's zephyn table it reads only what
-- tells it about the host. The functions that reach past the view are its
-- own versions: getfenv and getmetatable hand out none of the host's
-- environments or shared metatables (the string metatable, a file's),
-- setfenv changes only the plug-in's own functions, loadstring and its kin
-- load into the plug-in's environment, debug keeps what reaches no further
-- than the plug-in's own code and cannot touch the instruction budget's
-- hook, and newproxy makes no userdata with a metatable (a finalizer would
-- run wherever the collector steps, with hooks off).
---@param helpers table  the event loop's helpers: hookThread, environmentKind
---@param native table  the loader's natives: refusedExit
---@param imports PluginImports  the plug-ins' views of modules (plugin_imports.lua)
local helpers, native, imports = ...
local hookThread, environmentKind = helpers.hookThread, helpers.environmentKind
local refusedExit, loadChunk = native.refusedExit, native.loadChunk
local type, next, error, rawequal, rawset, rawget, select = type, next, error, rawequal, rawset, rawget, select
local setmetatable, getmetatable, realGetfenv, realSetfenv = setmetatable, getmetatable, getfenv, setfenv
local realNewproxy = newproxy
local tostring, open, stdin = tostring, io.open, io.stdin
local getinfo, traceback, getupvalue, setupvalue = debug.getinfo, debug.traceback, debug.getupvalue, debug.setupvalue
local debugGetmetatable = debug.getmetatable
local create, resume = coroutine.create, coroutine.resume
local concat = table.concat
local format, upper, match = string.format, string.upper, string.match
local setlocale = os.setlocale
local globals, package = _G, package

-- The host's library tables that a view copies, and the one it reads
-- through (the host fills it in as it runs). The globals' other tables (a
-- spec's) are the host's to share; module writes into the host's globals,
-- and Lua's require loads as the host's code and gives package.loaded's
-- tables themselves (_G, os): a plug-in's require is its environment's.
local COPIED = { "string", "table", "math", "os", "io", "coroutine", "arg" }
local READ_THROUGH = { zephyn = true }
local LEFT_OUT = { module = true, require = true }
-- The name of each host library table.
local LIBRARY_NAME = {}
for _, name in next, COPIED do
  if type(globals[name]) == "table" then LIBRARY_NAME[globals[name]] = name end
end
for name in next, READ_THROUGH do LIBRARY_NAME[globals[name]] = name end

local function copy(t)
  local c = {}
  for k, v in next, t do c[k] = v end
  return c
end

-- The results of a wrapped coroutine, or its error raised again where the
-- caller called it (level 4: past the wrapper's and its steps' tail calls).
local function unwrapped(ok, ...)
  if ok then return ... end
  local why = ...
  if type(why) == "string" or type(why) == "number" then error(why, 4) end
  error(why, 0)
end

-- Functions of a view that hold nothing of their plug-in ------------------

local function pluginNewproxy(kind)
  if kind ~= nil and kind ~= false then
    error("newproxy: a plug-in cannot make a userdata with a metatable (its finalizer would run outside "
      .. "the plug-in's instruction budget)", 2)
  end
  return realNewproxy(false)
end

-- Coroutines: counted in the slice that resumes them, whatever made them.
local function pluginCreate(f)
  local thread = create(f)
  hookThread(thread)
  return thread
end

local function pluginResume(thread, ...)
  hookThread(thread)
  return resume(thread, ...)
end

-- The steps of a wrapped coroutine (see BUILDERS.coroutine).
local function wrappedSteps(f)
  local thread = pluginCreate(f)
  return function(...)
    hookThread(thread)
    return unwrapped(resume(thread, ...))
  end
end

-- The locale is the process's: a plug-in may read it, not change it (it
-- changes how every thread formats and reads numbers).
local function pluginSetlocale(locale, category)
  if locale ~= nil then error("os.setlocale: a plug-in cannot change the host's locale", 2) end
  return setlocale(nil, category)
end

-- How the collector runs is the host's: a plug-in may collect, step and
-- count, not stop it or change its pace.
local HOST_COLLECTOR = { stop = true, setpause = true, setstepmul = true }
local realCollectgarbage = collectgarbage
local function pluginCollectgarbage(option, ...)
  if HOST_COLLECTOR[option] then
    error(("collectgarbage: a plug-in cannot change how the host collects garbage ('%s')"):format(option), 2)
  end
  return realCollectgarbage(option, ...)
end


local function debugSethook()
  error("debug.sethook: a plug-in cannot set hooks (its code runs under the host's instruction budget)", 2)
end

local function debugGethook() return nil end

-- What a view changes in its copy of a library.
local PATCHES = {
  os = { exit = refusedExit, setlocale = pluginSetlocale },
  coroutine = { create = pluginCreate, resume = pluginResume },
}

-- The function a level or a function argument names, or 0 for level 0;
-- level 1 is the caller of the function `depth` levels above this one.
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

-- Whether fn is the Lua function of the view's plug-in: neither the host's
-- nor another plug-in's.
local function own(state, fn)
  if type(fn) ~= "function" then return false end
  local info = getinfo(fn, "S")
  if info == nil or info.what == "C" then return false end
  local kind = environmentKind(realGetfenv(fn))
  return kind == nil or rawequal(kind, state.owner)
end

-- Parts of a view made at their first use -------------------------------
-- Each builder gets the view's state { env =, owner =, view = } and
-- returns the value of that global.

local BUILDERS = {}

for _, name in next, COPIED do
  BUILDERS[name] = function()
    local library = globals[name]
    if type(library) ~= "table" then return library end
    local mine = copy(library)
    for key, value in next, PATCHES[name] or {} do mine[key] = value end
    return mine
  end
end

-- The function coroutine.wrap gives is the plug-in's (its environment),
-- so that wherever the host calls it (an observer's callback) it runs as
-- the plug-in's code, in its budget, its failure its diagnostic. Its one
-- upvalue, which the plug-in's debug reaches, is its steps, the host's.
local copiedCoroutine = BUILDERS.coroutine
BUILDERS.coroutine = function(state)
  local mine, env = copiedCoroutine(), state.env
  mine.wrap = function(f)
    if type(f) ~= "function" then
      error(("bad argument #1 to 'wrap' (function expected, got %s)"):format(type(f)), 2)
    end
    local steps = wrappedSteps(f)
    return realSetfenv(function(...) return steps(...) end, env)
  end
  return mine
end

-- The default input and output files are the plug-in's own: io.output
-- and io.input change them for it alone.
BUILDERS.io = function()
  local io = globals.io
  local mine = copy(io)
  local input, output = io.stdin, io.stdout
  local function choose(current, file, mode, fname)
    if file == nil then return current end
    if type(file) == "string" then
      local opened, why = io.open(file, mode)
      if not opened then error(("bad argument #1 to '%s' (%s)"):format(fname, why), 3) end
      return opened
    end
    if io.type(file) ~= "file" then error(("bad argument #1 to '%s' (file expected)"):format(fname), 3) end
    return file
  end
  mine.input = function(file)
    input = choose(input, file, "r", "input")
    return input
  end
  mine.output = function(file)
    output = choose(output, file, "w", "output")
    return output
  end
  mine.read = function(...) return input:read(...) end
  mine.write = function(...) return output:write(...) end
  mine.lines = function(name, ...)
    if name == nil then return input:lines() end
    return io.lines(name, ...)
  end
  mine.close = function(file)
    if file == nil then return output:close() end
    return io.close(file)
  end
  return mine
end

-- What a plug-in reads of the host's zephyn table: what tells it about
-- the host. The rest drives the host (its pages, the bisect, virtual
-- time, the questions' answers) and is for the host's own code and specs.
local PLUGIN_ZEPHYN = { platform = true, now = true, memory = true }
-- The toolkit modules that put the records themselves into the tables a
-- caller hands them (the Plug-in Manager's list: its rows, the selection),
-- by resource name (upper case, as the toolkits find them).
local RECORD_MODULES = { PLUGINLISTVIEW = true }

BUILDERS.zephyn = function(state)
  local host = globals.zephyn
  local env = state.env
  local viewing = {
    -- A toolkit's own modules only, never what Lua's standard require
    -- finds on its path, which would run as the host's code.
    require = function(name, toolkit)
      -- The name as the toolkits read it: up to a zero byte.
      local read = type(name) == "string" and match(name, "^%Z*")
      if read and RECORD_MODULES[upper(read)] then
        error(format("zephyn.require: the module '%s' holds the plug-in records themselves; a plug-in cannot"
          .. " reach it", read), 2)
      end
      local module = host.toolkitModule(name, toolkit)
      if module == nil then
        error(format("zephyn.require: a plug-in reaches a toolkit's own modules only, not '%s'", name), 2)
      end
      return imports.view(env, module)
    end,
    toolkits = function()
      local manifests = host.toolkits()
      for id, manifest in next, manifests do manifests[id] = imports.view(env, manifest) end
      return manifests
    end,
  }
  return setmetatable({}, { __index = function(_, key)
    local mine = viewing[key]
    if mine ~= nil then return mine end
    if PLUGIN_ZEPHYN[key] then return host[key] end
  end })
end

-- Modules reach a plug-in as views of its own (plugin_imports.lua).
BUILDERS.import = function(state) return imports.importFor(state.env) end
BUILDERS.export = function() return imports.refusedExport end

-- _G is the environment, even once the plug-in removed it from its view.
BUILDERS._G = function(state) return state.env end
BUILDERS.newproxy = function() return pluginNewproxy end
BUILDERS.collectgarbage = function() return pluginCollectgarbage end

BUILDERS.getfenv = function(state)
  local env, owner = state.env, state.owner
  return function(f)
    local fn = target(f, "getfenv", 2)
    if fn == 0 then return env end
    local e = realGetfenv(fn)
    local kind = environmentKind(e)
    if kind ~= nil and not rawequal(kind, owner) then return env end
    return e
  end
end

-- A table a plug-in makes an environment of becomes one of its
-- environments: the functions that have it stay the plug-in's (for its
-- budget, its tasks, timers, observers and diagnostics) wherever they run.
BUILDERS.setfenv = function(state)
  return function(f, t)
    local fn = target(f, "setfenv", 2)
    if type(t) ~= "table" then error(("bad argument #2 to 'setfenv' (table expected, got %s)"):format(type(t)), 2) end
    if fn == 0 then error("setfenv: a plug-in cannot change the thread's globals", 2) end
    if not own(state, fn) then error("setfenv: a plug-in can change the environment of its own functions only", 2) end
    local kind = environmentKind(t)
    if kind == nil then
      state.adopt(t)
    elseif not rawequal(kind, state.owner) then
      error("setfenv: the table is an environment of another plug-in's or of the host's", 2)
    end
    return realSetfenv(fn, t)
  end
end

-- The metatables the plug-in set itself (setmetatable, debug.setmetatable);
-- any other is the host's or another plug-in's, shared by all its values
-- (every colour of the view toolkit).
local function ownMetatables(state)
  local metas = state.ownMetatables
  if metas == nil then
    metas = setmetatable({}, { __mode = "k" })
    state.ownMetatables = metas
  end
  return metas
end

-- setmetatable as the standard one checks it (n: how many arguments),
-- its errors at level 3: the caller of the function that calls it (not in
-- tail position, whose frame Lua 5.1 would count without a line).
local function setOwnMetatable(metas, n, t, mt)
  if type(t) ~= "table" then
    error(format("bad argument #1 to 'setmetatable' (table expected, got %s)", n == 0 and "no value" or type(t)), 3)
  end
  if mt ~= nil and type(mt) ~= "table" then error("bad argument #2 to 'setmetatable' (nil or table expected)", 3) end
  local before = debugGetmetatable(t)
  if before ~= nil and rawget(before, "__metatable") ~= nil then error("cannot change a protected metatable", 3) end
  if mt ~= nil then metas[mt] = true end
  return setmetatable(t, mt)
end

BUILDERS.setmetatable = function(state)
  local metas = ownMetatables(state)
  return function(...)
    local t = setOwnMetatable(metas, select("#", ...), ...)
    return t
  end
end

-- Metatables of other values than tables are shared by every value of
-- their kind (every string, every file), and so are those of tables that
-- the plug-in did not set (but for its environment's): the plug-in gets
-- its own copy, whose library tables are its own.
BUILDERS.getmetatable = function(state)
  local metas = ownMetatables(state)
  local shadows = setmetatable({}, { __mode = "k" })
  local function shadowOf(mt)
    local shadow = shadows[mt]
    if shadow == nil then
      shadow = {}
      for k, v in next, mt do
        if v == mt then v = shadow
        elseif LIBRARY_NAME[v] then v = state.view[LIBRARY_NAME[v]]
        elseif type(v) == "table" then v = copy(v) end
        shadow[k] = v
      end
      shadows[mt] = shadow
    end
    return shadow
  end
  return function(value)
    local mt = getmetatable(value)
    if type(mt) ~= "table" or (type(value) == "table" and (metas[mt] or rawequal(value, state.env))) then return mt end
    return shadowOf(mt)
  end
end

-- A chunk loads as the loader loads the plug-in's scripts: precompiled
-- bytes are walked first (loadChunk), since Lua's own loader allocates by
-- the counts they claim.
local function loadInto(env, text, name)
  local fn, why = loadChunk(text, name)
  if fn then realSetfenv(fn, env) end
  return fn, why
end

local function checkText(value, n, fname)
  local kind = type(value)
  if kind ~= "string" and kind ~= "number" then
    error(format("bad argument #%d to '%s' (string expected, got %s)", n, fname, kind), 3)
  end
  return tostring(value)
end

BUILDERS.loadstring = function(state)
  local env = state.env
  return function(text, name)
    text = checkText(text, 1, "loadstring")
    if name == nil then name = text else name = checkText(name, 2, "loadstring") end
    return loadInto(env, text, name)
  end
end

BUILDERS.load = function(state)
  local loadstring = state.view.loadstring
  return function(reader, name)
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
    return loadstring(concat(pieces), name or "=(load)")
  end
end

-- The file is read once, so that what is walked is what loads; a first
-- line starting with '#' is skipped, its line end kept.
BUILDERS.loadfile = function(state)
  local env = state.env
  return function(path)
    local text, name
    if path == nil then
      text, name = stdin:read("*a") or "", "=stdin"
    else
      path = checkText(path, 1, "loadfile")
      local file, why = open(path, "rb")
      if not file then return nil, "cannot open " .. why end
      local read, failed = file:read("*a")
      file:close()
      if not read then return nil, format("cannot read %s: %s", path, tostring(failed)) end
      text, name = read, "@" .. path
    end
    if text:sub(1, 1) == "#" then text = text:gsub("^[^\n]*", "", 1) end
    return loadInto(env, text, name)
  end
end

BUILDERS.dofile = function(state)
  local loadfile = state.view.loadfile
  return function(path)
    local fn, why = loadfile(path)
    if not fn then error(why, 2) end
    return fn()
  end
end

BUILDERS.debug = function(state)
  local view = state.view
  local function ownFunction(fname, fn)
    if not own(state, fn) then error(("%s: a plug-in can reach into its own functions only"):format(fname), 3) end
    return fn
  end
  return {
    traceback = traceback,
    getinfo = function(...)
      local thread = ...
      local r
      if type(thread) == "thread" then
        r = getinfo(...)
      else
        local f, what = ...
        if type(f) == "number" then f = f + 1 end
        r = getinfo(f, what)
      end
      if r ~= nil and r.func ~= nil and not own(state, r.func) then r.func = nil end
      return r
    end,
    getfenv = view.getfenv,
    setfenv = view.setfenv,
    getmetatable = view.getmetatable,
    setmetatable = function(value, mt)
      if type(value) ~= "table" then error("debug.setmetatable: a plug-in can set the metatable of a table only", 2) end
      local t = setOwnMetatable(ownMetatables(state), 2, value, mt)
      return t
    end,
    getupvalue = function(fn, i) return getupvalue(ownFunction("debug.getupvalue", fn), i) end,
    setupvalue = function(fn, i, v) return setupvalue(ownFunction("debug.setupvalue", fn), i, v) end,
    sethook = debugSethook,
    gethook = debugGethook,
  }
end

BUILDERS.package = function(state)
  local view = state.view
  local loaded = { _G = state.env }
  for _, name in next, { "string", "table", "math", "os", "io", "coroutine", "debug" } do loaded[name] = view[name] end
  return { loaded = loaded, path = package.path, cpath = package.cpath, config = package.config }
end

---@class PluginSandbox
local M = {}

-- The plug-ins' views of modules, for the loader to tell of its records.
M.imports = imports

-- The view of the plug-in `owner` (the budget's owner) whose environment
-- is env: the table env falls back on. adopt(t) makes t another
-- environment of the plug-in's.
---@param env table
---@param owner any
---@param adopt fun(t: table)
---@return table view
function M.newView(env, owner, adopt)
  local view = { _G = env }
  local state = { env = env, owner = owner, view = view, adopt = adopt }
  return setmetatable(view, { __index = function(_, key)
    local made = rawget(view, key)
    if made ~= nil then return made end
    local build = BUILDERS[key]
    if build ~= nil then
      local value = build(state)
      rawset(view, key, value)
      return value
    end
    if LEFT_OUT[key] then return nil end
    local value = globals[key]
    -- A global function is kept in the view once read, so that the next
    -- read costs what a read of the globals does.
    if type(value) == "function" then rawset(view, key, value) end
    return value
  end })
end

return M
