-- VoEventLoop's Lua half: tasks as coroutines, the task-safe pcall, and the
-- helpers other modules share. event_loop.cpp runs it with the thread -> task
-- table and canYieldToScheduler.
---@param task_of table<thread, any>  thread -> its task (weak keys)
---@param can_yield fun(): boolean  canYieldToScheduler
local task_of, can_yield = ...
local create, resume, yield, status, running =
    coroutine.create, coroutine.resume, coroutine.yield, coroutine.status, coroutine.running
local getinfo, getmetatable, traceback = debug.getinfo, debug.getmetatable, debug.traceback
local type, rawget, tostring, select, unpack, pcall, xpcall =
    type, rawget, tostring, select, unpack, pcall, xpcall

local function error_text(e)
    if type(e) == "string" then return e end
    if type(e) == "table" and type(rawget(e, "message")) == "string" then
        return rawget(e, "message")
    end
    local mt = getmetatable(e)
    if type(e) == "number" or (type(mt) == "table" and rawget(mt, "__tostring")) then
        local ok, text = pcall(tostring, e)
        if ok and type(text) == "string" then return text end
    end
    return "(error object is a " .. type(e) .. " value)"
end

-- "file:line" of the innermost Lua function at or above `level` that has
-- line information, or nil when that is one of the host's own halves
-- ("@host/..."): those are the plumbing around the code that failed (a
-- protected call's wrapper, a check of a value it returned), and a place
-- there would point a plug-in's author at nothing they wrote.
local function where(thread, level)
    while true do
        local info
        if thread then info = getinfo(thread, level, "Sl") else info = getinfo(level, "Sl") end
        if not info then return nil end
        if info.what ~= "C" and (info.currentline or -1) > 0 then
            if info.source:sub(1, 6) == "@host/" then return nil end
            return info.short_src .. ":" .. info.currentline
        end
        level = level + 1
    end
end

-- A coroutine running f, or nil when f cannot be called (as pcall says).
local function start(f)
    if type(f) == "function" then
        if getinfo(f, "S").what ~= "C" then return create(f) end
    else
        local mt = getmetatable(f)
        if not (mt and mt.__call) then return nil end
    end
    return create(function(...) return f(...) end)
end

-- Runs f in a coroutine of its own and passes its yields on to the
-- coroutine that called, so that the task can sleep inside.
local function through(co, ok, ...)
    if not ok then return false, (...) end
    if status(co) == "dead" then return true, ... end
    return through(co, resume(co, yield(...)))
end

local function task_pcall(f, ...)
    if not can_yield() then return pcall(f, ...) end
    local co = start(f)
    if not co then return false, "attempt to call a " .. type(f) .. " value" end
    task_of[co] = task_of[running()]
    return through(co, resume(co, ...))
end

local function through_traceback(co, ok, ...)
    if not ok then
        return false, (...), traceback(co), where(co, 0)
    end
    if status(co) == "dead" then return true, ... end
    return through_traceback(co, resume(co, yield(...)))
end

-- plain_traceback makes no closure per call: the function it calls, its
-- arguments, and what the handler saw of an error are handed over here and
-- taken at once (a call nested in f is over by then).
local plain_f, plain_args, plain_n
local plain_trace, plain_at

local function plain_handler(e)
    plain_trace, plain_at = traceback("", 2):sub(2), where(nil, 3)
    return e
end

local function plain_call()
    local f, args, n = plain_f, plain_args, plain_n
    plain_f, plain_args = nil, nil
    if n == 0 then return f() end
    return f(unpack(args, 1, n))
end

local function plain_done(ok, ...)
    if ok then return true, ... end
    local trace, at = plain_trace, plain_at
    plain_trace, plain_at = nil, nil
    return false, (...), trace, at
end

local function plain_traceback(f, ...)
    local n = select("#", ...)
    plain_f, plain_n = f, n
    plain_args = n > 0 and { ... } or nil
    return plain_done(xpcall(plain_call, plain_handler))
end

local function pcall_traceback(f, ...)
    if not can_yield() then return plain_traceback(f, ...) end
    local co = start(f)
    if not co then return false, "attempt to call a " .. type(f) .. " value", traceback("", 2):sub(2), where(nil, 3) end
    task_of[co] = task_of[running()]
    return through_traceback(co, resume(co, ...))
end

-- A task's base must be a Lua function: Lua 5.1 cannot resume a thread
-- whose base C function yielded.
local function call(f, ...) return f(...) end

-- The traceback of a thread that an error ended, and where it happened.
local function trace_of(co)
    return traceback(co), where(co, 0)
end

local function task_error(co, name, e)
    return "task \"" .. name .. "\" failed: " .. error_text(e) .. "\n" .. traceback(co)
end

---@class EventLoopHelpers
---@field pcall fun(f: function, ...): boolean, ...  the task-safe pcall
---@field pcallTraceback fun(f: function, ...): boolean, ...  pcall with the error's text, traceback and place
---@field errorText fun(e: any): string
---@field call fun(f: function, ...): ...
---@field taskError fun(co: thread, name: string, e: any): string
---@field traceOf fun(co: thread): string, string|nil
local M = {}
M.pcall = task_pcall
M.pcallTraceback = pcall_traceback
M.errorText = error_text
M.call = call
M.taskError = task_error
M.traceOf = trace_of

return M
