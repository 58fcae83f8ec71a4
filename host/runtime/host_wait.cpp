// Host waits (see host_wait.h): tickets, and waking the parked task with
// the values of the work, straight onto its stack or, before it parked or
// for a failure, packed in the registry until it resumes (tasks.cpp).
#include "runtime/host_wait.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "runtime/lua_util.h"
#include "runtime/scheduler.h"
#include "runtime/yield_check.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

struct WakeRequest {
    const PushValues* push;
    bool failed;
    int ref;
    lua_State* task;  // push_wake: the parked task's thread
    int count;        // push_wake: how many values it got
};

int loop_call_push(lua_State* L) {
    auto* r = static_cast<WakeRequest*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    return with_cpp_errors(L, [&] { return (*r->push)(L); });
}

// Packs { n =, failed =, values... } from r->push into kWakesKey; an
// error in the push fails the wait with it.
int pack_wake(lua_State* L) {
    auto* r = static_cast<WakeRequest*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_pushcfunction(L, loop_call_push);
    lua_pushlightuserdata(L, r);
    bool failed = r->failed;
    if (lua_pcall(L, 1, LUA_MULTRET, 0) != 0) failed = true;
    if (failed) lua_settop(L, 1);  // the one error value
    int n = lua_gettop(L);
    lua_createtable(L, n, 2);
    lua_insert(L, 1);
    for (int i = n; i >= 1; --i) lua_rawseti(L, 1, i);
    lua_pushinteger(L, n);
    lua_setfield(L, 1, "n");
    lua_pushboolean(L, failed);
    lua_setfield(L, 1, "failed");
    r->ref = ref_into(L, &kWakesKey);
    return 0;
}

// The common wake-up, a parked task that gets values: r->push's values go
// straight onto the task's stack, above its yield, where its resume takes
// them as arguments. An error in the push is left on top.
int push_wake(lua_State* L) {
    auto* r = static_cast<WakeRequest*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    int n = with_cpp_errors(L, [&] { return (*r->push)(L); });
    if (!lua_checkstack(r->task, n + LUA_MINSTACK)) return luaL_error(L, "VoEventLoop: too many wake-up values");
    lua_xmove(L, r->task, n);
    r->count = n;
    return 0;
}

// The push may run code that posts tasks or begins waits, which may rehash
// the maps: entries are looked up again after it.
void wake_task(const WaitTicket& ticket, const PushValues& push, bool failed) {
    Scheduler* s = ticket.scheduler;
    if (!s || s->closing) return;
    auto w = s->waits.find(ticket.id);
    if (w == s->waits.end() || w->second.wake_ref != LUA_NOREF) return;
    lua_State* L = host_thread(s);
    std::uint64_t task = w->second.task;
    lua_State* thread = w->second.thread;
    auto t = task == 0 ? s->tasks.end() : s->tasks.find(task);
    if (t != s->tasks.end() && !failed) {
        Task* parked = &t->second;  // a reference stays valid through a rehash
        WakeRequest direct{&push, false, LUA_NOREF, parked->co, 0};
        if (cached_cpcall(L, push_wake, &direct) == 0) {
            if (auto done = s->waits.find(ticket.id); done != s->waits.end()) drop_wait(s, done);
            --s->waiting;
            parked->nargs = direct.count;
            make_ready(s, task, *parked);
            return;
        }
        // The wait fails with the push's error instead.
        std::string error = to_std_string(L, -1);
        lua_pop(L, 1);
        wake_task(ticket, [&error](lua_State* L) {
            lua_pushlstring(L, error.data(), error.size());
            return 1;
        }, true);
        return;
    }
    WakeRequest r{&push, failed, LUA_NOREF, nullptr, 0};
    if (cached_cpcall(L, pack_wake, &r) != 0) {
        std::fprintf(stderr, "VoEventLoop: cannot wake a task: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
        return;
    }
    w = s->waits.find(ticket.id);
    if (task == 0 && w != s->waits.end()) {
        w->second.wake_ref = r.ref;  // woken before it parked
        return;
    }
    if (w == s->waits.end()) {
        unref(L, &kWakesKey, r.ref);
        return;
    }
    drop_wait(s, w);
    t = s->tasks.find(task);
    if (t == s->tasks.end()) {
        unref(L, &kWakesKey, r.ref);
        return;
    }
    --s->waiting;
    t->second.wake_ref = r.ref;
    t->second.waited = thread;
    make_ready(s, task, t->second);
}

}  // namespace

WaitTicket begin_host_wait(lua_State* L, const char* operation) {
    Scheduler* s = scheduler_of(L);
    check_can_yield(L, operation);
    WaitTicket t{s, s->next_id++};
    add_wait(s, t.id).thread = L;
    return t;
}

int park_task(lua_State* L, const WaitTicket& ticket) { return yield_to_scheduler(L, kWait, lua_Number(ticket.id)); }

void cancel_host_wait(const WaitTicket& ticket) {
    Scheduler* s = ticket.scheduler;
    if (!s) return;
    auto w = s->waits.find(ticket.id);
    if (w == s->waits.end() || w->second.task != 0) return;
    if (!s->closing && w->second.wake_ref != LUA_NOREF) unref(host_thread(s), &kWakesKey, w->second.wake_ref);
    drop_wait(s, w);
}

void add_host_poller(lua_State* L, HostPoller poll, void* data) {
    Scheduler* s = scheduler_of(L);
    with_cpp_errors(L, [&] {
        s->pollers.emplace_back(poll, data);
        return 0;
    });
}

void remove_host_poller(lua_State* L, HostPoller poll, void* data) {
    push_registry_slot(L, &kSchedulerKey);
    auto* s = static_cast<Scheduler*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!s) return;
    auto& p = s->pollers;
    p.erase(std::remove(p.begin(), p.end(), std::make_pair(poll, data)), p.end());
}

void resume_waiting_task(const WaitTicket& ticket, const PushValues& push) { wake_task(ticket, push, false); }

void fail_waiting_task(const WaitTicket& ticket, const PushValues& push_error) {
    wake_task(ticket, push_error, true);
}

int waiting_task_count(lua_State* L) { return scheduler_of(L)->waiting; }

}  // namespace zephyn
