// Running tasks (see tasks.h).
//
// A host wait yields from the service's C function, so its wake-up values
// become that function's results. A failed wait cannot raise from a C
// frame that is gone; instead the waiting thread resumes with a one-shot
// count hook that raises the error at the caller's next instruction (as
// lua.c raises "interrupted!"), and then restores the thread's own hook.
#include "runtime/tasks.h"

#include <cstdio>

#include "runtime/budget.h"
#include "runtime/configuration.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/scheduler.h"
#include "runtime/yield_check.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

// A task that keeps yielding (without sleeping or waiting on the host):
// past kBusyYields yields in a row, on a real clock, each further yield
// pauses it for kBusyPause seconds (the other tasks run meanwhile), so
// that a polling loop does not hold a core; past Plugins.taskYieldLimit
// yields in a row it is stopped.
constexpr long long kBusyYields = 100;
constexpr double kBusyPause = 0.01;
constexpr long long kDefaultYieldLimit = 1000000;

void end_task(Scheduler* s, std::uint64_t id) {
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) return;
    lua_State* L = host_thread(s);
    unref(L, &kTasksKey, it->second.ref);
    unref(L, &kTasksKey, it->second.finish_ref);
    unref(L, &kWakesKey, it->second.wake_ref);
    budget_release_stack(L, it->second.slices);
    s->tasks.erase(it);
}

int loop_format_task_error(lua_State* L) {
    // stack: thread, name, error
    push_helper(L, "taskError");
    lua_insert(L, 1);
    lua_call(L, 3, 1);
    return 1;
}

void report_task_error(Scheduler* s, Task& t) {
    ++s->failed_tasks;
    lua_State* L = host_thread(s);
    lua_State* co = t.co;
    // stack (co): ..., error
    lua_pushcfunction(L, loop_format_task_error);
    push_registry_slot(L, &kTasksKey);
    lua_rawgeti(L, -1, t.ref);
    lua_remove(L, -2);
    lua_pushlstring(L, t.name.data(), t.name.size());
    lua_xmove(co, L, 1);
    if (lua_pcall(L, 3, 1, 0) != 0) {
        lua_pop(L, 1);
        lua_pushfstring(L, "task \"%s\" failed", t.name.c_str());
    }
    log_host_error(L, kLoggerName, lua_tostring(L, -1));
    lua_pop(L, 1);
}

void raise_hook(lua_State* L, lua_Debug*) {
    push_registry_slot(L, &kSchedulerKey);
    auto* s = static_cast<Scheduler*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    SavedHook saved{nullptr, 0, 0};
    auto it = s->raising.find(L);
    if (it != s->raising.end()) {
        saved = it->second;
        s->raising.erase(it);
    }
    lua_sethook(L, saved.hook, saved.mask, saved.count);
    push_registry_slot(L, &kRaiseKey);
    lua_pushthread(L);
    lua_rawget(L, -2);
    lua_pushthread(L);
    lua_pushnil(L);
    lua_rawset(L, -4);
    lua_remove(L, -2);
    lua_error(L);
}

// Moves the wake-up values stored under `ref` onto co's stack and returns
// how many; for a failed wait, arms `waited` to raise the error instead.
int push_wake_values(Scheduler* s, lua_State* co, int ref, lua_State* waited) {
    push_registry_slot(co, &kWakesKey);
    lua_rawgeti(co, -1, ref);
    luaL_unref(co, -2, ref);
    lua_remove(co, -2);
    int table = lua_gettop(co);
    lua_getfield(co, table, "failed");
    bool failed = lua_toboolean(co, -1);
    lua_pop(co, 1);
    if (failed && waited) {
        push_registry_slot(co, &kRaiseKey);
        lua_pushthread(waited);
        lua_xmove(waited, co, 1);
        lua_rawgeti(co, table, 1);
        lua_rawset(co, -3);
        lua_settop(co, table - 1);
        s->raising[waited] = SavedHook{lua_gethook(waited), lua_gethookmask(waited), lua_gethookcount(waited)};
        lua_sethook(waited, raise_hook, LUA_MASKCOUNT, 1);
        return 0;
    }
    lua_getfield(co, table, "n");
    int n = int(lua_tointeger(co, -1));
    lua_pop(co, 1);
    luaL_checkstack(co, n + 1, "VoEventLoop: too many wake-up values");
    for (int i = 1; i <= n; ++i) lua_rawgeti(co, table, i);
    lua_remove(co, table);
    return n;
}

void on_yield(Scheduler* s, std::uint64_t id, Task& t) {
    lua_State* co = t.co;
    int n = lua_gettop(co);
    int kind = kYield;
    double arg = 0;
    if (n >= 3 && is_scheduler_yield(co)) {
        kind = int(lua_tointeger(co, 2));
        arg = lua_tonumber(co, 3);
    }
    lua_settop(co, 0);
    if (kind == kYield && ++t.yields > kBusyYields && !s->clock.is_virtual()) {
        kind = kSleep;
        arg = kBusyPause;
    } else if (kind != kYield) {
        t.yields = 0;
    }
    switch (kind) {
    case kSleep:
        t.state = TaskState::Sleeping;
        t.wake = Entry{s->at(s->clock.now() + arg), s->next_seq++, EntryKind::Wake, id};
        s->timeline.insert(t.wake);
        break;
    case kWait: {
        auto w = s->waits.find(std::uint64_t(arg));
        if (w == s->waits.end()) {
            // Nobody will resume this ticket: go on at once.
            log_host_error(host_thread(s), kLoggerName, "a task waited on an unknown or cancelled ticket");
            make_ready(s, id, t);
        } else if (w->second.wake_ref != LUA_NOREF) {
            t.wake_ref = w->second.wake_ref;
            t.waited = w->second.thread;
            drop_wait(s, w);
            make_ready(s, id, t);
        } else {
            w->second.task = id;
            t.state = TaskState::Waiting;
            ++s->waiting;
        }
        break;
    }
    default:
        make_ready(s, id, t);
        break;
    }
}

// The task's function has returned (status 0) or raised: the task goes on
// with its finisher, finisher(true) on the same thread, or finisher(false,
// error, the dead thread) on a new one, since a thread that raised cannot
// run again. Returns the number of arguments on t.co for its resume.
int start_finisher(Scheduler* s, std::uint64_t id, Task& t, int status) {
    lua_State* L = host_thread(s);
    lua_State* co = t.co;
    push_registry_slot(L, &kTasksKey);
    int tasks = lua_gettop(L);
    lua_rawgeti(L, tasks, t.finish_ref);
    luaL_unref(L, tasks, t.finish_ref);
    t.finish_ref = LUA_NOREF;
    if (status == 0) {
        lua_settop(co, 0);
        lua_xmove(L, co, 1);
        lua_pushboolean(co, 1);
        lua_settop(L, tasks - 1);
        return 1;
    }
    // stack (L): tasks, finisher, the dead thread, next; (co): ..., error
    lua_rawgeti(L, tasks, t.ref);
    lua_State* next = lua_newthread(L);
    lua_pushvalue(L, -1);
    lua_rawseti(L, tasks, t.ref);
    push_registry_slot(L, &kTaskOfKey);
    lua_pushvalue(L, -2);
    lua_pushnumber(L, lua_Number(id));
    lua_rawset(L, -3);
    lua_pop(L, 2);
    lua_pushvalue(L, tasks + 1);
    lua_xmove(L, next, 1);  // the finisher
    lua_pushboolean(next, 0);
    lua_xmove(co, next, 1);  // the error
    lua_xmove(L, next, 1);   // the dead thread
    lua_settop(L, tasks - 1);
    t.co = next;
    return 3;
}

// Plugins.taskYieldLimit, read at the first resume.
long long yield_limit(Scheduler* s, lua_State* L) {
    if (s->yield_limit != 0) return s->yield_limit;
    s->yield_limit = kDefaultYieldLimit;
    if (read_whole_setting(L, "Plugins.taskYieldLimit", 1, 1e15, s->yield_limit) == WholeSetting::Refused) {
        log_host_error(L, kLoggerName,
                       lua_pushfstring(L, "Plugins.taskYieldLimit must be a whole number of at least 1; using %d",
                                       int(kDefaultYieldLimit)));
        lua_pop(L, 1);
    }
    return s->yield_limit;
}

// [-0, +1, m] on t.co: the stop of a task past the yield limit, which
// then fails as if it had raised it (it is not resumed again).
void push_busy_stop(Scheduler* s, lua_State* L, Task& t) {
    char count[32];
    std::snprintf(count, sizeof count, "%lld", s->yield_limit);
    const char* label = budget_push_label(L, t.slices);
    if (label)
        lua_pushfstring(L, "%s was stopped after %s yields in a row running task \"%s\", the limit for a task that "
                           "yields without sleeping or waiting (Plugins.taskYieldLimit)",
                        label, count, t.name.c_str());
    else
        lua_pushfstring(L, "task \"%s\" was stopped after %s yields in a row, the limit for a task that yields "
                           "without sleeping or waiting (Plugins.taskYieldLimit)",
                        t.name.c_str(), count);
    lua_remove(L, -2);
    lua_xmove(L, t.co, 1);
}

void resume_task(Scheduler* s, std::uint64_t id) {
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) return;
    Task& t = it->second;  // stays valid while other tasks come and go
    int nargs = t.nargs;
    t.nargs = 0;
    if (t.wake_ref != LUA_NOREF) {
        nargs = push_wake_values(s, t.co, t.wake_ref, t.waited);
        t.wake_ref = LUA_NOREF;
        t.waited = nullptr;
    }
    t.state = TaskState::Running;
    lua_State* L = host_thread(s);
    bool busy = t.yields > yield_limit(s, L);
    SliceStack* outside = budget_enter(L, s->budget, &t.slices, t.co);
    for (;;) {
        int status;
        if (busy) {
            busy = false;
            push_busy_stop(s, L, t);
            t.yields = 0;
            status = LUA_ERRRUN;
        } else {
            status = lua_resume(t.co, nargs);
        }
        if (status == LUA_YIELD) {
            budget_leave(L, s->budget, outside);
            on_yield(s, id, t);
            budget_flush(L, s->budget);
            return;
        }
        if (status != 0 && budget_stopped(L)) {
            // The stop, not whatever the plug-in's own handlers made of it.
            lua_pop(t.co, 1);
            lua_xmove(L, t.co, 1);
        }
        if (t.finish_ref == LUA_NOREF) {
            if (status != 0) report_task_error(s, t);
            break;
        }
        budget_restart(L);
        nargs = start_finisher(s, id, t, status);
    }
    budget_leave(L, s->budget, outside);
    end_task(s, id);
    budget_flush(L, s->budget);
}

// {======================================================================
// VoEventLoop.sleep and yieldToScheduler; upvalue 1: the scheduler

int loop_sleep(lua_State* L) {
    double seconds = check_seconds(L, 1, "VoEventLoop.sleep", false);
    check_can_yield(L, "VoEventLoop.sleep");
    return yield_to_scheduler(L, kSleep, seconds);
}

int loop_yield_to_scheduler(lua_State* L) {
    check_can_yield(L, "VoEventLoop.yieldToScheduler");
    return yield_to_scheduler(L, kYield, 0);
}

// postFinishedTask(name, finisher, f, args...)
int loop_post_finished_task(lua_State* L) {
    const char* name = check_string(L, 1, "postFinishedTask");
    if (!lua_isfunction(L, 2)) type_error(L, 2, "postFinishedTask", "function");
    if (!lua_isfunction(L, 3)) type_error(L, 3, "postFinishedTask", "function");
    lua_pushvalue(L, 2);
    int finisher = ref_into(L, &kTasksKey);
    Task& t = post_new_task(L, lua_gettop(L) - 3, name);
    t.finish_ref = finisher;
    return 0;
}

int loop_task_failed(lua_State* L) {
    const char* text = check_string(L, 1, "taskFailed");
    ++scheduler_of(L)->failed_tasks;
    log_host_error(L, kLoggerName, text);
    return 0;
}

}  // namespace

Task& post_new_task(lua_State* L, int nargs, const char* name) {
    Scheduler* s = scheduler_of(L);
    int base = lua_gettop(L) - nargs;  // the function
    int owner = budget_owner_of(L, base);
    if (!lua_isfunction(L, base) || lua_iscfunction(L, base)) {
        push_helper(L, "call");
        lua_insert(L, base);
        ++nargs;
    }
    lua_State* co = lua_newthread(L);
    // stack: f, args..., thread
    lua_insert(L, base);
    lua_xmove(L, co, nargs + 1);
    std::uint64_t id = s->next_id++;
    push_registry_slot(L, &kTaskOfKey);
    lua_pushvalue(L, -2);
    lua_pushnumber(L, lua_Number(id));
    lua_rawset(L, -3);
    lua_pop(L, 1);
    int ref = ref_into(L, &kTasksKey);
    Task& t = s->tasks[id];
    t.co = co;
    t.ref = ref;
    t.name = name ? name : "";
    t.nargs = nargs;
    if (owner != LUA_NOREF) {
        t.slices.emplace_back();
        t.slices.back().owner = owner;
        t.slices.back().what = "task \"" + t.name + "\"";
    }
    make_ready(s, id, t);
    return t;
}

void run_round(Scheduler* s) {
    for (std::size_t n = s->ready.size(); n > 0 && !s->ready.empty(); --n) {
        std::uint64_t id = s->ready.front();
        s->ready.pop_front();
        resume_task(s, id);
    }
}

bool run_until_idle(Scheduler* s) {
    for (int round = 0; !s->ready.empty(); ++round) {
        if (round == kMaxRounds) return false;
        run_round(s);
    }
    return true;
}

void set_task_functions(lua_State* L, Scheduler* s) {
    const luaL_Reg functions[] = {
        {"sleep", loop_sleep},
        {"yieldToScheduler", loop_yield_to_scheduler},
        {nullptr, nullptr},
    };
    for (const luaL_Reg* f = functions; f->name; ++f) {
        lua_pushlightuserdata(L, s);
        lua_pushcclosure(L, f->func, 1);
        lua_setfield(L, -2, f->name);
    }
}

void set_task_helpers(lua_State* L) {
    lua_pushcfunction(L, loop_post_finished_task);
    lua_setfield(L, -2, "postFinishedTask");
    lua_pushcfunction(L, loop_task_failed);
    lua_setfield(L, -2, "taskFailed");
}

}  // namespace zephyn
