// Questions and modal dialogs: loads questions.lua with the natives that
// let a task wait for an answer, puts its functions into VoDialogs (and the
// panels and presentModalDialog into ZpDialogs) and sets zephyn.view.
#include <cstring>
#include <new>

#include "runtime/event_loop.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "view/view.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

constexpr const char* kQuestionsKey = "zephyn.view.questions";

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
    run_ready_tasks(L);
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

}  // namespace

void push_view_questions(lua_State* L) { lua_getfield(L, LUA_REGISTRYINDEX, kQuestionsKey); }

int open_view_questions(lua_State* L) {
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
    lua_call(L, 3, 3);
    // stack: VoDialogs, ZpDialogs, dialogs, zephyn.view, internals
    lua_setfield(L, LUA_REGISTRYINDEX, kQuestionsKey);
    set_zephyn_field(L, "view");
    lua_pushvalue(L, -1);
    copy_fields(L, 1, false);
    lua_pop(L, 1);
    copy_fields(L, 2, true);
    lua_pop(L, 3);
    return 0;
}

}  // namespace zephyn
