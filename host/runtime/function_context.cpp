// ZpFunctionContext. The contexts are Lua (below): callWithContext and the
// rest must go on after f sleeps or yields inside a task, and in Lua 5.1
// only a Lua frame can continue after a yield.
#include "runtime/function_context.h"

#include <string>

#include "services/dialogs.h"
#include "runtime/event_loop.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

constexpr const char* kInternalsKey = "ZpFunctionContext.internals";

// Arguments: the event loop's helpers, logError (logger, text), the error
// dialog handler. Returns the module and the internals for the C++ side.
constexpr const char* kLuaPart = R"lua(
local helpers, log_error, error_dialog = ...
local pcall_traceback, error_text, post_task, task_failed =
    helpers.pcallTraceback, helpers.errorText, helpers.postTask, helpers.taskFailed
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

local function run_task(name, f)
    local c = new_context(name)
    local ok, e, trace, at = pcall_traceback(f, c)
    if not finish(c, ok, e, trace, at) and not ok then
        task_failed("task \"" .. name .. "\" failed: " .. error_text(e) .. "\n" .. tostring(trace))
    end
end

function M.postAsyncTaskWithContext(name, f)
    check_call("ZpFunctionContext.postAsyncTaskWithContext", name, f)
    post_task(name, run_task, name, f)
end

local internals = {}

function internals.isContext(c) return private[c] ~= nil end

-- nil, or why a handler cannot be added
function internals.refusal(c)
    local p = private[c]
    if not p then return "function context expected, got " .. type(c) end
    if p.ended then return "the context \"" .. p.name .. "\" has ended" end
end

function internals.addErrorHandler(c, fn)
    local p = private[c]
    p.errors[#p.errors + 1] = fn
end

function internals.attachErrorDialog(c)
    local p = private[c]
    if p.dialog then return end
    p.dialog = true
    p.errors[#p.errors + 1] = error_dialog
end

internals.errorText = error_text

return M, internals
)lua";

void push_internal(lua_State* L, const char* name) {
    lua_getfield(L, LUA_REGISTRYINDEX, kInternalsKey);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
}

int lua_log_error(lua_State* L) {
    const char* logger = check_string(L, 1, "logError");
    const char* text = check_string(L, 2, "logError");
    log_host_error(L, logger, text);
    return 0;
}

struct DialogRequest {
    std::string text;
};

int show_error_dialog_protected(lua_State* L) {
    auto* r = static_cast<DialogRequest*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    show_dialog(L, "error", r->text);
    return 0;
}

// The error handler that attachErrorDialogToFunctionContext adds.
int error_dialog_handler(lua_State* L) {
    check_table(L, 1, "error dialog");
    lua_getfield(L, 1, "message");
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    int status = 0;
    {
        DialogRequest r{text ? std::string(text, len) : std::string()};
        status = lua_cpcall(L, show_error_dialog_protected, &r);
    }
    if (status != 0) return lua_error(L);
    return 0;
}

// Raises "<op>: <refusal>" unless a handler can be added to the value at
// `index`.
void check_open_context(lua_State* L, int index, const char* op) {
    push_internal(L, "refusal");
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
    if (!lua_isnil(L, -1)) luaL_error(L, "%s: %s", op, lua_tostring(L, -1));
    lua_pop(L, 1);
}

}  // namespace

int lua_attach_error_dialog_to_function_context(lua_State* L) {
    lua_settop(L, 1);
    check_open_context(L, 1, "attachErrorDialogToFunctionContext");
    push_internal(L, "attachErrorDialog");
    lua_pushvalue(L, 1);
    lua_call(L, 1, 0);
    return 0;
}

bool is_function_context(lua_State* L, int index) {
    index = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
    push_internal(L, "isContext");
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
    bool yes = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return yes;
}

void add_context_error_handler(lua_State* L, int context) {
    context = context < 0 && context > LUA_REGISTRYINDEX ? lua_gettop(L) + context + 1 : context;
    // stack: ..., fn
    if (!lua_isfunction(L, -1)) luaL_error(L, "addErrorHandler: function expected, got %s", luaL_typename(L, -1));
    check_open_context(L, context, "addErrorHandler");
    push_internal(L, "addErrorHandler");
    lua_pushvalue(L, context);
    lua_pushvalue(L, -3);
    lua_call(L, 2, 0);
    lua_pop(L, 1);
}

void push_error_text(lua_State* L, int index) {
    index = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
    push_internal(L, "errorText");
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
}

int open_function_context(lua_State* L) {
    if (luaL_loadbuffer(L, kLuaPart, std::char_traits<char>::length(kLuaPart), "=ZpFunctionContext") != 0)
        return lua_error(L);
    push_event_loop_helpers(L);
    if (!lua_istable(L, -1)) return luaL_error(L, "ZpFunctionContext: VoEventLoop is not open");
    lua_pushcfunction(L, lua_log_error);
    lua_pushcfunction(L, error_dialog_handler);
    lua_call(L, 3, 2);
    // stack: module, internals
    lua_setfield(L, LUA_REGISTRYINDEX, kInternalsKey);
    publish(L, "ZpFunctionContext");
    return 0;
}

}  // namespace zephyn
