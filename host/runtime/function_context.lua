-- ZpFunctionContext's Lua half. function_context.cpp runs it with the event
-- loop's helpers and logError (logger, text); it returns the module and the
-- internals for the C++ side.
local helpers, log_error = ...
local pcall_traceback, error_text, post_finished_task, task_failed, trace_of =
    helpers.pcallTraceback, helpers.errorText, helpers.postFinishedTask, helpers.taskFailed, helpers.traceOf
local setmetatable, type, error, tostring = setmetatable, type, error, tostring

local Context = {}
local meta = { __index = Context }
local private = setmetatable({}, { __mode = "k" })  -- context -> its state

function meta.__tostring(c)
    return "function context \"" .. private[c].name .. "\""
end

local function new_context(name)
    local c = setmetatable({ name = name }, meta)
    private[c] = { name = name, cleanup = {}, errors = {}, ended = false }
    return c
end

-- Set by the plug-in loader: given a task's name, as its poster posts it,
-- nil or a function that takes the error that ends the task for the one
-- whose code posted it and returns the text that names it.
local task_owner

-- The state of an open context, or an error at the caller's caller.
local function open_state(c, op)
    local p = private[c]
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

-- Ends the context; true when an error handler took the error.
local function finish(c, ok, e, trace, at)
    local p = private[c]
    p.ended = true
    local message
    if not ok then
        message = error_text(e)
        local info = { context = c, error = e, message = message, where = where_of(e, at), traceback = trace }
        if p.attribute then
            local aok, about, atrace = pcall_traceback(p.attribute, info)
            if aok then info.about = about else handler_failed(p, "owner", about, atrace) end
        end
        for i = 1, #p.errors do
            local hok, he, htrace = pcall_traceback(p.errors[i], info)
            if not hok then handler_failed(p, "error", he, htrace) end
        end
    end
    for i = #p.cleanup, 1, -1 do
        local hok, he, htrace = pcall_traceback(p.cleanup[i], ok, message)
        if not hok then handler_failed(p, "cleanup", he, htrace) end
    end
    return #p.errors > 0
end

local function check_call(op, name, f)
    if type(name) ~= "string" then
        error("bad argument #1 to '" .. op .. "' (string expected, got " .. type(name) .. ")", 3)
    end
    if type(f) ~= "function" then
        error("bad argument #2 to '" .. op .. "' (function expected, got " .. type(f) .. ")", 3)
    end
end

local M = {}

local function call_done(c, ok, ...)
    if ok then
        finish(c, true)
        return ...
    end
    local e, trace, at = ...
    finish(c, false, e, trace, at)
    error(e, 0)
end

function M.callWithContext(name, f)
    check_call("ZpFunctionContext.callWithContext", name, f)
    local c = new_context(name)
    return call_done(c, pcall_traceback(f, c))
end

local function pcall_done(c, ok, ...)
    if ok then
        finish(c, true)
        return true, ...
    end
    local e, trace, at = ...
    finish(c, false, e, trace, at)
    return false, e
end

function M.pcallWithContext(name, f)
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
        if not finish(c, false, e, trace, at) then
            task_failed("task \"" .. name .. "\" failed: " .. error_text(e) .. "\n" .. tostring(trace))
        end
    end
end

function M.postAsyncTaskWithContext(name, f)
    check_call("ZpFunctionContext.postAsyncTaskWithContext", name, f)
    local c = new_context(name)
    if task_owner then private[c].attribute = task_owner(name) end
    post_finished_task(name, task_finisher(c, name), f, c)
end

local internals = {}

function internals.isContext(c) return private[c] ~= nil end

-- nil, or why a handler cannot be added
function internals.refusal(c)
    local p = private[c]
    if not p then return "function context expected, got " .. type(c) end
    if p.ended then return "the context \"" .. p.name .. "\" has ended" end
end

-- With `once`, a function already among the context's error handlers is not
-- added again.
function internals.addErrorHandler(c, fn, once)
    local errors = private[c].errors
    if once then
        for i = 1, #errors do
            if errors[i] == fn then return end
        end
    end
    errors[#errors + 1] = fn
end

function internals.setTaskOwner(fn) task_owner = fn end

internals.errorText = error_text

return M, internals
