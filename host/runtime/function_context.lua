-- ZpFunctionContext's Lua half. function_context.cpp runs it with the event
-- loop's helpers and logError (logger, text); it returns the module and the
-- internals for the C++ side.
---@param helpers table  the event loop's helpers: pcallTraceback, errorText, postFinishedTask, taskFailed, traceOf, ownerOf, enterSlice, leaveSlice
---@param log_error fun(logger: string, text: string)
local helpers, log_error = ...
local pcall_traceback, error_text, post_finished_task, task_failed, trace_of =
    helpers.pcallTraceback, helpers.errorText, helpers.postFinishedTask, helpers.taskFailed, helpers.traceOf
local owner_of, enter_slice, leave_slice = helpers.ownerOf, helpers.enterSlice, helpers.leaveSlice
local setmetatable, type, error, tostring, rawget = setmetatable, type, error, tostring, rawget
local getmetatable = debug.getmetatable

local Context = {}
-- A context's state sits in its own metatable under this key, so that a
-- handler that refers to the context does not keep it alive (a weak table
-- context -> state would: Lua 5.1 has no ephemerons).
local STATE = {}

local function tostring_context(c)
    return "function context \"" .. rawget(getmetatable(c), STATE).name .. "\""
end

local function new_context(name)
    local p = { name = name, cleanup = {}, errors = {}, ended = false }
    return setmetatable({ name = name }, { __index = Context, __tostring = tostring_context, [STATE] = p })
end

-- The state of a context, or nil for any other value.
local function state_of(c)
    if type(c) ~= "table" then return nil end
    local mt = getmetatable(c)
    return mt ~= nil and rawget(mt, STATE) or nil
end

-- Set by the plug-in loader: given a task's name, as its poster posts it,
-- nil or a function that takes the error that ends the task for the one
-- whose code posted it and returns the text that names it.
local task_owner

-- The state of an open context, or an error at the caller's caller.
local function open_state(c, op)
    local p = state_of(c)
    if not p then
        error(op .. ": function context expected, got " .. type(c) .. " (call it as context:" .. op .. "(fn))", 3)
    end
    if p.ended then error(op .. ": the context \"" .. p.name .. "\" has ended", 3) end
    return p
end

function Context.addCleanupHandler(c, fn)
    local p = open_state(c, "addCleanupHandler")
    if type(fn) ~= "function" then error("addCleanupHandler: function expected, got " .. type(fn), 2) end
    p.cleanup[#p.cleanup + 1] = fn
end

function Context.addErrorHandler(c, fn)
    local p = open_state(c, "addErrorHandler")
    if type(fn) ~= "function" then error("addErrorHandler: function expected, got " .. type(fn), 2) end
    p.errors[#p.errors + 1] = fn
end

local function where_of(e, at)
    if type(e) == "string" then
        local w = e:match("^(.-:%d+): ")
        if w then return w end
    end
    return at
end

local function handler_failed(p, kind, e, trace)
    log_error("ZpFunctionContext", kind .. " handler of \"" .. p.name .. "\" failed: " .. error_text(e) ..
        "\n" .. tostring(trace))
end

-- Runs a handler protected; a plug-in's handler as a slice of its
-- instruction budget.
local function run_handler(p, fn, ...)
    local owner = owner_of(fn)
    if owner == nil then return pcall_traceback(fn, ...) end
    local token = enter_slice(owner, "a handler of the function context \"" .. p.name .. "\"")
    local hok, he, htrace = pcall_traceback(fn, ...)
    local stop = leave_slice(token)
    if stop ~= nil then return false, stop, htrace end
    return hok, he, htrace
end

-- Ends the context: whether an error handler took the error, and the
-- outcome (a stopped slice of a plug-in's code fails the context).
local function finish(c, ok, e, trace, at)
    local p = state_of(c)
    p.ended = true
    local message
    if not ok then message = error_text(e) end
    if p.slice ~= nil then
        local stop = leave_slice(p.slice)
        p.slice = nil
        if stop ~= nil then ok, e, message = false, stop, stop end
    end
    if not ok then
        local info = { context = c, error = e, message = message, where = where_of(e, at), traceback = trace }
        if p.attribute then
            local aok, about, atrace = pcall_traceback(p.attribute, info)
            if aok then info.about = about else handler_failed(p, "owner", about, atrace) end
        end
        for i = 1, #p.errors do
            local hok, he, htrace = run_handler(p, p.errors[i], info)
            if not hok then handler_failed(p, "error", he, htrace) end
        end
    end
    for i = #p.cleanup, 1, -1 do
        local hok, he, htrace = run_handler(p, p.cleanup[i], ok, message)
        if not hok then handler_failed(p, "cleanup", he, htrace) end
    end
    return #p.errors > 0, ok, e
end

local function check_call(op, name, f)
    if type(name) ~= "string" then
        error("bad argument #1 to '" .. op .. "' (string expected, got " .. type(name) .. ")", 3)
    end
    if type(f) ~= "function" then
        error("bad argument #2 to '" .. op .. "' (function expected, got " .. type(f) .. ")", 3)
    end
end

---@class ZpFunctionContext
local Module = {}

local function call_done(c, ok, ...)
    if ok then
        local _, still, stop = finish(c, true)
        if not still then error(stop, 0) end
        return ...
    end
    local e, trace, at = ...
    local _, _, final = finish(c, false, e, trace, at)
    error(final, 0)
end

---@param name string
---@param f fun(context: table): ...
---@return ...
function Module.callWithContext(name, f)
    check_call("ZpFunctionContext.callWithContext", name, f)
    local c = new_context(name)
    return call_done(c, pcall_traceback(f, c))
end

local function pcall_done(c, ok, ...)
    if ok then
        local _, still, stop = finish(c, true)
        if not still then return false, stop end
        return true, ...
    end
    local e, trace, at = ...
    local _, _, final = finish(c, false, e, trace, at)
    return false, final
end

---@param name string
---@param f fun(context: table): ...
---@return boolean ok
---@return ...
function Module.pcallWithContext(name, f)
    check_call("ZpFunctionContext.pcallWithContext", name, f)
    local c = new_context(name)
    return pcall_done(c, pcall_traceback(f, c))
end

-- A task's function runs as the task's own coroutine, so that its yields
-- pass straight to the scheduler. Once it has returned or raised, the
-- scheduler goes on in the task with this finisher, which ends the context;
-- after an error it gets the thread that the error ended.
local function task_finisher(c, name)
    return function(ok, e, co)
        if ok then
            finish(c, true)
            return
        end
        local trace, at = trace_of(co)
        local taken, _, final = finish(c, false, e, trace, at)
        if not taken then
            task_failed("task \"" .. name .. "\" failed: " .. error_text(final) .. "\n" .. tostring(trace))
        end
    end
end

---@param name string
---@param f fun(context: table)
function Module.postAsyncTaskWithContext(name, f)
    check_call("ZpFunctionContext.postAsyncTaskWithContext", name, f)
    local c = new_context(name)
    if task_owner then state_of(c).attribute = task_owner(name) end
    post_finished_task(name, task_finisher(c, name), f, c)
end

local internals = {}

function internals.isContext(c) return state_of(c) ~= nil end

-- nil, or why a handler cannot be added
function internals.refusal(c)
    local p = state_of(c)
    if not p then return "function context expected, got " .. type(c) end
    if p.ended then return "the context \"" .. p.name .. "\" has ended" end
end

-- With `once`, a function already among the context's error handlers is not
-- added again.
function internals.addErrorHandler(c, fn, once)
    local errors = state_of(c).errors
    if once then
        for i = 1, #errors do
            if errors[i] == fn then return end
        end
    end
    errors[#errors + 1] = fn
end

function internals.setTaskOwner(fn) task_owner = fn end

-- The rest of an open context's function runs as a slice of `owner`'s
-- instruction budget, until the context ends.
function internals.bindSlice(c, owner, what)
    local p = state_of(c)
    if p ~= nil and not p.ended and p.slice == nil then p.slice = enter_slice(owner, what) end
end

internals.errorText = error_text

---@class FunctionContextHalf
---@field module ZpFunctionContext  published as ZpFunctionContext
---@field internals table  for function_context.cpp: isContext, refusal, addErrorHandler, setTaskOwner, bindSlice, errorText
local M = {}
M.module = Module
M.internals = internals

return M
