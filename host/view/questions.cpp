// Questions and modal dialogs: loads questions.lua with the natives that
// let a task wait for an answer, puts its functions into VoDialogs (and the
// panels and presentModalDialog into ZpDialogs) and sets zephyn.view. That
// happens when the view toolkit opens (open_view_toolkit), on first use:
// until then VoDialogs and ZpDialogs keep their fields aside, so that the
// first read or write of any field of theirs opens the toolkit, and reading
// or setting zephyn.view does the same.
#include <cstring>
#include <new>

#include "runtime/event_loop.h"
#include "runtime/host_lua.h"
#include "runtime/host_wait.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "view/view.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

char kQuestionsKey;
// Until the toolkit opens: { [VoDialogs] = its fields, [ZpDialogs] = its fields, [zephyn] = {} }
char kFirstUseKey;
constexpr const char* kDialogsMeta = "zephyn.view.dialogsFirstUse";
constexpr const char* kZephynMeta = "zephyn.view.zephynFirstUse";

int qst_can_yield(lua_State* L) {
    lua_pushboolean(L, can_yield_to_scheduler(L));
    return 1;
}

// [-1, +0, e] wait (question): parks the task until wake (question). The ticket is
// kept in the question's field `ticket`.
int qst_wait(lua_State* L) {
    check_table(L, 1, "wait");
    WaitTicket ticket = begin_host_wait(L, "VoDialogs");
    void* slot = lua_newuserdata(L, sizeof(WaitTicket));
    new (slot) WaitTicket(ticket);
    lua_setfield(L, 1, "ticket");
    return park_task(L, ticket);
}

int qst_push_nothing(lua_State*) { return 0; }

// [-1, +0, e] wake (question): the task waiting on the question goes on.
int qst_wake(lua_State* L) {
    check_table(L, 1, "wake");
    lua_getfield(L, 1, "ticket");
    auto* slot = static_cast<WaitTicket*>(lua_touserdata(L, -1));
    if (!slot) return 0;
    WaitTicket ticket = *slot;
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setfield(L, 1, "ticket");
    resume_waiting_task(ticket, qst_push_nothing);
    return 0;
}

int qst_run_ready_tasks(lua_State* L) {
    run_ready_tasks(L, true);  // a busy task is not the person's error
    return 0;
}

// [-0, +0, e] Copies every field of the table on top into the table at `target`
// (without `message` when `skip_message`).
void copy_fields(lua_State* L, int target, bool skip_message) {
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        if (skip_message && lua_type(L, -2) == LUA_TSTRING && std::strcmp(lua_tostring(L, -2), "message") == 0) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_settable(L, target);
    }
}

// __index and __newindex of VoDialogs and ZpDialogs until the toolkit
// opens; opening gives the table its fields back and takes the hooks off.
int dialogs_first_index(lua_State* L) {
    lua_settop(L, 2);
    open_view_toolkit(L);
    lua_rawget(L, 1);
    return 1;
}

int dialogs_first_newindex(lua_State* L) {
    lua_settop(L, 3);
    open_view_toolkit(L);
    lua_rawset(L, 1);
    return 0;
}

bool is_view_key(lua_State* L, int index) {
    return lua_type(L, index) == LUA_TSTRING && std::strcmp(lua_tostring(L, index), "view") == 0;
}

// __index and __newindex of zephyn until the toolkit opens: only `view` opens it.
int zephyn_first_index(lua_State* L) {
    lua_settop(L, 2);
    if (!is_view_key(L, 2)) return 0;
    open_view_toolkit(L);
    lua_rawget(L, 1);
    return 1;
}

int zephyn_first_newindex(lua_State* L) {
    lua_settop(L, 3);
    if (is_view_key(L, 2)) open_view_toolkit(L);
    lua_rawset(L, 1);
    return 0;
}

void new_first_use_meta(lua_State* L, const char* name, lua_CFunction index, lua_CFunction newindex) {
    luaL_newmetatable(L, name);
    lua_pushcfunction(L, index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pop(L, 1);
}

// [-1, +0, e] Pops a table and gives it the metatable `meta` until the
// toolkit opens; with `hold`, its fields are kept aside till then in the
// first-use table at `first_use`.
void hold_fields(lua_State* L, int first_use, const char* meta, bool hold) {
    int t = lua_gettop(L);
    lua_pushvalue(L, t);
    lua_newtable(L);
    int fields = lua_gettop(L);
    if (hold) {
        lua_pushnil(L);
        while (lua_next(L, t)) {
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, fields);
            lua_pushvalue(L, -1);
            lua_pushnil(L);
            lua_rawset(L, t);  // clearing a field during the traversal is allowed
        }
    }
    lua_rawset(L, first_use);
    luaL_getmetatable(L, meta);
    lua_setmetatable(L, t);
    lua_pop(L, 1);
}

}  // namespace

void restore_view_dialog_tables(lua_State* L) {
    push_registry_slot(L, &kFirstUseKey);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushnil(L);
    set_registry_slot(L, &kFirstUseKey);
    int first_use = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, first_use)) {
        // stack: first_use, table, fields
        lua_pushnil(L);
        lua_setmetatable(L, -3);
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, -5);
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

void push_view_questions(lua_State* L) {
    open_view_toolkit(L);
    push_registry_slot(L, &kQuestionsKey);
}

int load_view_questions(lua_State* L) {
    push_published(L, "VoDialogs");  // 1
    push_published(L, "ZpDialogs");  // 2
    if (!lua_istable(L, 1) || !lua_istable(L, 2)) return luaL_error(L, "view questions: VoDialogs is not open");
    const luaL_Reg natives[] = {
        {"canYield", qst_can_yield},
        {"wait", qst_wait},
        {"wake", qst_wake},
        {"runReadyTasks", qst_run_ready_tasks},
        {nullptr, nullptr},
    };
    load_host_lua(L, "view/questions.lua");
    lua_newtable(L);
    luaL_register(L, nullptr, natives);
    push_view_internals(L);
    lua_getfield(L, 1, "message");
    lua_call(L, 3, 1);
    // stack: VoDialogs, ZpDialogs, half
    lua_getfield(L, 3, "questions");
    set_registry_slot(L, &kQuestionsKey);
    lua_getfield(L, 3, "view");
    set_zephyn_field(L, "view");
    lua_getfield(L, 3, "dialogs");
    copy_fields(L, 1, false);
    copy_fields(L, 2, true);
    lua_pop(L, 4);
    return 0;
}

int open_view_questions(lua_State* L) {
    new_first_use_meta(L, kDialogsMeta, dialogs_first_index, dialogs_first_newindex);
    new_first_use_meta(L, kZephynMeta, zephyn_first_index, zephyn_first_newindex);
    lua_newtable(L);  // 1: the first-use table
    push_published(L, "VoDialogs");
    push_published(L, "ZpDialogs");
    if (!lua_istable(L, 2) || !lua_istable(L, 3)) return luaL_error(L, "view questions: VoDialogs is not open");
    hold_fields(L, 1, kDialogsMeta, true);
    hold_fields(L, 1, kDialogsMeta, true);
    push_zephyn_table(L);
    hold_fields(L, 1, kZephynMeta, false);
    set_registry_slot(L, &kFirstUseKey);
    return 0;
}

}  // namespace zephyn
