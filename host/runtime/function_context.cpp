// ZpFunctionContext. The contexts are Lua (function_context.lua):
// callWithContext and the rest must go on after f sleeps or yields inside a
// task, and in Lua 5.1 only a Lua frame can continue after a yield.
#include "runtime/function_context.h"

#include <string>

#include "runtime/event_loop.h"
#include "runtime/host_lua.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

char kInternalsKey;

void push_internal(lua_State* L, const char* name) {
    push_registry_slot(L, &kInternalsKey);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
}

int ctx_log_error(lua_State* L) {
    const char* logger = check_string(L, 1, "logError");
    const char* text = check_string(L, 2, "logError");
    log_host_error(L, logger, text);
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

bool is_function_context(lua_State* L, int index) {
    index = abs_index(L, index);
    push_internal(L, "isContext");
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
    bool yes = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return yes;
}

void add_context_error_handler(lua_State* L, int context, const char* op, bool once) {
    context = abs_index(L, context);
    // stack: ..., fn
    if (!lua_isfunction(L, -1)) luaL_error(L, "%s: function expected, got %s", op, luaL_typename(L, -1));
    check_open_context(L, context, op);
    push_internal(L, "addErrorHandler");
    lua_pushvalue(L, context);
    lua_pushvalue(L, -3);
    lua_pushboolean(L, once);
    lua_call(L, 3, 0);
    lua_pop(L, 1);
}

void set_task_owner(lua_State* L) {
    push_internal(L, "setTaskOwner");
    lua_insert(L, -2);
    lua_call(L, 1, 0);
}

void push_error_text(lua_State* L, int index) {
    index = abs_index(L, index);
    push_internal(L, "errorText");
    lua_pushvalue(L, index);
    lua_call(L, 1, 1);
}

void bind_context_slice(lua_State* L, int context, int owner, const char* what) {
    context = abs_index(L, context);
    owner = abs_index(L, owner);
    push_internal(L, "bindSlice");
    lua_pushvalue(L, context);
    lua_pushvalue(L, owner);
    lua_pushstring(L, what);
    lua_call(L, 3, 0);
}

int open_function_context(lua_State* L) {
    load_host_lua(L, "runtime/function_context.lua");
    push_event_loop_helpers(L);
    if (!lua_istable(L, -1)) return luaL_error(L, "ZpFunctionContext: VoEventLoop is not open");
    lua_pushcfunction(L, ctx_log_error);
    lua_call(L, 2, 1);
    // stack: half
    lua_getfield(L, -1, "internals");
    set_registry_slot(L, &kInternalsKey);
    lua_getfield(L, -1, "module");
    lua_remove(L, -2);
    // stack: module
    publish(L, "ZpFunctionContext");
    return 0;
}

}  // namespace zephyn
