// The instruction budget of plug-in code (see budget.h). The C++ side keeps
// the slices; owners, the environment -> owner table, the stops that wait
// to be recorded and the recorder live in registry tables.
#include "runtime/budget.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/configuration.h"
#include "runtime/host_environments.h"
#include "runtime/logger.h"
#include "runtime/lua_util.h"
#include "runtime/memory_ceiling.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

char kBudgetKey;    // the budget's userdata
char kOwnersKey;    // ref -> owner
char kEnvsKey;      // environment -> owner, weak keys
char kPendingKey;   // array of { owner =, text = }: stops not yet recorded
char kRecorderKey;  // recorder(owner, text)

using Clock = std::chrono::steady_clock;

}  // namespace

struct Budget {
    long long limit = 0;  // 0: not read yet
    int pending = 0;      // entries in kPendingKey
    SliceStack main;
    SliceStack* current = &main;
    Clock::time_point last = Clock::now();
    std::uint64_t next_id = 1;
};

namespace {

Budget* budget_of(lua_State* L) {
    push_registry_slot(L, &kBudgetKey);
    auto* b = static_cast<Budget*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return b;
}

// The memory ceiling's view of the running stack (memory_watch_code):
// plug-in code runs that has not been refused yet; after its first
// refusal the slice unwinds on the host's reserve.
bool plugin_code_bounded(const void* data, std::uint64_t refusals) {
    SliceStack* current = *static_cast<SliceStack* const*>(data);
    return current && !current->empty() && current->back().refusals == refusals;
}

int budget_gc(lua_State* L) {
    memory_watch_code(L, nullptr, nullptr);
    static_cast<Budget*>(lua_touserdata(L, 1))->~Budget();
    return 0;
}

// Plugins.instructionBudget, read at the first slice.
long long limit_of(lua_State* L, Budget* b) {
    if (b->limit != 0) return b->limit;
    b->limit = kDefaultInstructionBudget;
    if (read_whole_setting(L, "Plugins.instructionBudget", kBudgetStep, 1e15, b->limit) == WholeSetting::Refused) {
        log_host_error(L, "VoSdkPluginLoader",
                       lua_pushfstring(L, "Plugins.instructionBudget must be a whole number of at least %d; using %d",
                                       kBudgetStep, int(kDefaultInstructionBudget)));
        lua_pop(L, 1);
    }
    return b->limit;
}

void push_owner(lua_State* L, int owner) {
    push_registry_slot(L, &kOwnersKey);
    lua_rawgeti(L, -1, owner);
    lua_remove(L, -2);
}

// Adds the time since the last boundary to the running slice's owner.
void charge(lua_State* L, Budget* b) {
    Clock::time_point now = Clock::now();
    if (!b->current->empty()) {
        int owner = b->current->back().owner;
        push_owner(L, owner);
        if (lua_istable(L, -1)) {
            lua_pushliteral(L, "mainSeconds");
            lua_rawget(L, -2);
            double seconds = lua_tonumber(L, -1) + std::chrono::duration<double>(now - b->last).count();
            lua_pop(L, 1);
            lua_pushliteral(L, "mainSeconds");
            lua_pushnumber(L, seconds);
            lua_rawset(L, -3);
        }
        lua_pop(L, 1);
    }
    b->last = now;
}

// [-0, +1, m] "<label> was stopped after N instructions running <what>, the limit ...",
// or the slice's own text.
const char* push_stop_text(lua_State* L, Budget* b, const Slice& s) {
    if (!s.text.empty()) {
        lua_pushlstring(L, s.text.data(), s.text.size());
        return lua_tostring(L, -1);
    }
    push_owner(L, s.owner);
    const char* label = "a plug-in";
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "label");
        lua_rawget(L, -2);
        if (lua_type(L, -1) == LUA_TSTRING) label = lua_tostring(L, -1);
    } else {
        lua_pushnil(L);
    }
    // stack: owner, label
    if (s.memory) {
        push_memory_limit_text(L);
        lua_pushfstring(L, "%s was stopped running %s: it asked for more memory than %s allows", label,
                        s.what.c_str(), lua_tostring(L, -1));
        lua_replace(L, -4);
        lua_pop(L, 2);
        return lua_tostring(L, -1);
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "%lld", b->limit);
    lua_pushfstring(L, "%s was stopped after %s instructions running %s, the limit for one run of a "
                       "plug-in's code without a pause (Plugins.instructionBudget)",
                    label, limit, s.what.c_str());
    lua_replace(L, -3);
    lua_pop(L, 1);
    return lua_tostring(L, -1);
}

// The slice is stopped: its stop waits to be recorded.
void stop(lua_State* L, Budget* b, Slice& s) {
    s.stopped = true;
    push_registry_slot(L, &kPendingKey);
    lua_createtable(L, 0, 2);
    push_owner(L, s.owner);
    lua_setfield(L, -2, "owner");
    push_stop_text(L, b, s);
    lua_setfield(L, -2, "text");
    lua_rawseti(L, -2, int(lua_objlen(L, -2)) + 1);
    lua_pop(L, 1);
    ++b->pending;
}

// A refusal of the memory ceiling since the innermost slice started stops
// it, and only it.
bool check_memory(lua_State* L, Budget* b) {
    if (b->current->empty()) return false;
    Slice& top = b->current->back();
    std::uint64_t refusals = memory_refusals(L);
    if (top.refusals == refusals || top.stopped) return false;
    // The slices around it count from now; it keeps its own start, which
    // gives its unwinding the host's reserve (memory_ceiling.cpp).
    for (std::size_t i = 0; i + 1 < b->current->size(); ++i) (*b->current)[i].refusals = refusals;
    top.memory = true;
    stop(L, b, top);
    return true;
}

// Whether the function at `level` is the plug-ins' code: a Lua function
// whose environment is not one of the host's. Whatever environment a
// plug-in gave its code, or however it loaded it, that code is not the
// host's: the host's environments are never handed to plug-ins.
bool plugin_code_at(lua_State* L, int level) {
    lua_Debug ar;
    if (!lua_getstack(L, level, &ar) || !lua_getinfo(L, "f", &ar)) return false;
    if (lua_iscfunction(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_getfenv(L, -1);
    push_host_environments(L);
    lua_insert(L, -2);
    lua_rawget(L, -2);
    bool host = lua_toboolean(L, -1);
    lua_pop(L, 3);
    return !host;
}

long long limit_for(const Budget* b, const Slice& s) { return s.limit > 0 ? s.limit : b->limit; }

void budget_hook(lua_State* L, lua_Debug*) {
    Budget* b = budget_of(L);
    if (!b) return;
    bool every_instruction = lua_gethookcount(L) == 1;
    check_memory(L, b);
    if (b->current->empty() || !b->current->back().stopped) {
        if (every_instruction) {
            lua_sethook(L, budget_hook, LUA_MASKCOUNT, kBudgetStep);
            return;
        }
        if (b->current->empty()) return;
        Slice& top = b->current->back();
        top.used += kBudgetStep;
        if (top.used <= limit_for(b, top)) return;
        stop(L, b, top);
    }
    // Stopped: every instruction of plug-in code raises, whoever's it is
    // and whatever its environment; the host's code unwinds as usual.
    const Slice& top = b->current->back();
    if (!every_instruction) lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
    if (!plugin_code_at(L, 0)) return;
    luaL_where(L, 0);
    push_stop_text(L, b, top);
    lua_concat(L, 2);
    lua_error(L);
}

// The slice starts on L: L gets the hook unless it has one.
void hook_thread(lua_State* L, Slice& s) {
    if (lua_gethook(L) != nullptr) return;
    lua_sethook(L, budget_hook, LUA_MASKCOUNT, kBudgetStep);
    s.hooked = L;
}

// The slice ends on L: off comes the hook it put on L.
void release_slice(lua_State* L, Slice& s) {
    if (s.hooked == L && lua_gethook(L) == budget_hook) lua_sethook(L, nullptr, 0, 0);
    budget_release(L, s.owner);
}

// Starts a slice of the owner under the new reference `owner` on the
// running stack of L's state; returns its id.
std::uint64_t push_slice(lua_State* L, Budget* b, int owner, const char* what, long long limit = 0,
                         const char* text = nullptr) {
    limit_of(L, b);
    charge(L, b);
    Slice s;
    s.owner = owner;
    s.what = what;
    s.limit = limit;
    if (text) s.text = text;
    s.id = b->next_id++;
    s.refusals = memory_refusals(L);
    hook_thread(L, s);
    b->current->push_back(std::move(s));
    return b->current->back().id;
}

// {======================================================================
// Lua helpers

int budget_owner_of_lua(lua_State* L) {
    lua_settop(L, 1);
    if (!lua_isfunction(L, 1) || lua_iscfunction(L, 1)) return 0;
    lua_getfenv(L, 1);
    push_registry_slot(L, &kEnvsKey);
    lua_insert(L, -2);
    lua_rawget(L, -2);
    return 1;
}

int budget_set_owner(lua_State* L) {
    check_table(L, 1, "setOwner");
    check_table(L, 2, "setOwner");
    push_registry_slot(L, &kEnvsKey);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_rawset(L, -3);
    return 0;
}

// enterSlice(owner, what[, limit, text]): a slice with a limit of its own
// (instructions) is stopped with `text` rather than the budget's message.
int budget_enter_slice(lua_State* L) {
    check_table(L, 1, "enterSlice");
    const char* what = check_string(L, 2, "enterSlice");
    long long limit = 0;
    const char* text = nullptr;
    if (!lua_isnoneornil(L, 3)) {
        limit = static_cast<long long>(luaL_checknumber(L, 3));
        text = check_string(L, 4, "enterSlice");
        if (limit < kBudgetStep) return arg_error(L, 3, "enterSlice", "a limit of at least 10000 expected");
    }
    Budget* b = budget_of(L);
    if (!b) return 0;
    push_registry_slot(L, &kOwnersKey);
    lua_pushvalue(L, 1);
    int owner = luaL_ref(L, -2);
    lua_pop(L, 1);
    lua_pushnumber(L, lua_Number(push_slice(L, b, owner, what, limit, text)));
    return 1;
}

// hookThread(co): a coroutine without a hook gets the budget's, so that
// it is counted in whatever slice resumes it.
int budget_hook_thread(lua_State* L) {
    lua_State* co = lua_tothread(L, 1);
    if (co && lua_gethook(co) == nullptr) lua_sethook(co, budget_hook, LUA_MASKCOUNT, kBudgetStep);
    return 0;
}

// environmentKind(env) -> "host" | the owner | nil.
int budget_environment_kind(lua_State* L) {
    lua_settop(L, 1);
    push_host_environments(L);
    lua_pushvalue(L, 1);
    lua_rawget(L, -2);
    if (lua_toboolean(L, -1)) {
        lua_pushliteral(L, "host");
        return 1;
    }
    push_registry_slot(L, &kEnvsKey);
    lua_pushvalue(L, 1);
    lua_rawget(L, -2);
    return 1;
}

int budget_leave_slice(lua_State* L) {
    auto id = std::uint64_t(luaL_checknumber(L, 1));
    Budget* b = budget_of(L);
    if (!b) return 0;
    SliceStack& stack = *b->current;
    std::size_t at = stack.size();
    while (at > 0 && stack[at - 1].id != id) --at;
    if (at == 0) return 0;
    charge(L, b);
    if (stack.size() == at) check_memory(L, b);
    bool stopped = stack[at - 1].stopped;
    bool memory = stack[at - 1].memory;
    if (stopped) push_stop_text(L, b, stack[at - 1]);
    while (stack.size() >= at) {
        release_slice(L, stack.back());
        stack.pop_back();
    }
    if (memory) lua_gc(L, LUA_GCCOLLECT, 0);
    return stopped ? 1 : 0;
}

int budget_take_stop(lua_State* L) {
    const char* text = check_string(L, 2, "takeStop");
    push_registry_slot(L, &kPendingKey);
    int pending = lua_gettop(L);
    int n = int(lua_objlen(L, pending));
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, pending, i);
        lua_getfield(L, -1, "owner");
        lua_getfield(L, -2, "text");
        bool match = lua_rawequal(L, -2, 1) && lua_isstring(L, -1) && std::strstr(text, lua_tostring(L, -1));
        lua_pop(L, 3);
        if (match) {
            for (int j = i; j < n; ++j) {
                lua_rawgeti(L, pending, j + 1);
                lua_rawseti(L, pending, j);
            }
            lua_pushnil(L);
            lua_rawseti(L, pending, n);
            --budget_of(L)->pending;
            lua_pushboolean(L, 1);
            return 1;
        }
    }
    lua_pushboolean(L, 0);
    return 1;
}

int budget_flush_lua(lua_State* L) {
    if (Budget* b = budget_of(L)) budget_flush(L, b);
    return 0;
}

int budget_set_recorder(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, 1);
    set_registry_slot(L, &kRecorderKey);
    return 0;
}

int flush_protected(lua_State* L) {
    push_registry_slot(L, &kPendingKey);
    lua_newtable(L);
    set_registry_slot(L, &kPendingKey);
    int pending = lua_gettop(L);
    push_registry_slot(L, &kRecorderKey);
    int recorder = lua_gettop(L);
    for (int i = 1, n = int(lua_objlen(L, pending)); i <= n; ++i) {
        if (!lua_isfunction(L, recorder)) break;
        lua_pushvalue(L, recorder);
        lua_rawgeti(L, pending, i);
        lua_getfield(L, -1, "owner");
        lua_getfield(L, -2, "text");
        lua_remove(L, -3);
        if (pcall_traceback(L, 2, 0) != 0) {
            log_host_error(L, "VoSdkPluginLoader", lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    return 0;
}

// Whether plug-in code runs: a slice on the running stack, or a plug-in's
// function anywhere on L's stack.
bool plugin_code_running(lua_State* L) {
    Budget* b = budget_of(L);
    if (b && !b->current->empty()) return true;
    lua_Debug ar;
    for (int level = 0; lua_getstack(L, level, &ar); ++level) {
        if (plugin_code_at(L, level)) return true;
    }
    return false;
}

// The process's os.exit, guarded: whatever path plug-in code took to the
// real function (another chunk, a metatable), it refuses.
int guarded_exit(lua_State* L) {
    if (plugin_code_running(L)) return luaL_error(L, "os.exit: a plug-in cannot end the host");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

void guard_exit(lua_State* L) {
    lua_getfield(L, LUA_GLOBALSINDEX, "os");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, "exit");
    lua_pushcclosure(L, guarded_exit, 1);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
}

}  // namespace

Budget* install_budget(lua_State* L) {
    if (Budget* b = budget_of(L)) return b;
    auto* b = static_cast<Budget*>(lua_newuserdata(L, sizeof(Budget)));
    new (b) Budget();
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, budget_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    set_registry_slot(L, &kBudgetKey);
    for (const void* key : {&kOwnersKey, &kPendingKey}) {
        lua_newtable(L);
        set_registry_slot(L, key);
    }
    push_weak_table(L, "k");
    set_registry_slot(L, &kEnvsKey);
    memory_watch_code(L, plugin_code_bounded, &b->current);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    mark_host_environment(L, -1);
    lua_pop(L, 1);
    guard_exit(L);
    return b;
}

int budget_owner_of(lua_State* L, int index) {
    index = abs_index(L, index);
    if (!lua_isfunction(L, index)) return LUA_NOREF;
    if (!lua_iscfunction(L, index)) {
        lua_getfenv(L, index);
        push_registry_slot(L, &kEnvsKey);
        lua_insert(L, -2);
        lua_rawget(L, -2);
        lua_remove(L, -2);
    } else {
        lua_pushnil(L);
    }
    // Any other function posted from a slice (the toolkit's wrapper of a
    // plug-in's function, a C function) runs on behalf of that slice's
    // owner.
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        Budget* b = budget_of(L);
        if (!b || b->current->empty()) return LUA_NOREF;
        push_owner(L, b->current->back().owner);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            return LUA_NOREF;
        }
    }
    push_registry_slot(L, &kOwnersKey);
    lua_insert(L, -2);
    int ref = luaL_ref(L, -2);
    lua_pop(L, 1);
    return ref;
}

void budget_release(lua_State* L, int owner) {
    if (owner == LUA_NOREF || owner == LUA_REFNIL) return;
    push_registry_slot(L, &kOwnersKey);
    if (lua_istable(L, -1)) luaL_unref(L, -1, owner);
    lua_pop(L, 1);
}

void budget_push(lua_State* L, int owner, const char* what) {
    Budget* b = budget_of(L);
    if (!b) return;
    push_registry_slot(L, &kOwnersKey);
    lua_rawgeti(L, -1, owner);
    int copy = luaL_ref(L, -2);
    lua_pop(L, 1);
    push_slice(L, b, copy, what);
}

bool budget_pop(lua_State* L) {
    Budget* b = budget_of(L);
    if (!b || b->current->empty()) return false;
    charge(L, b);
    check_memory(L, b);
    Slice& top = b->current->back();
    bool stopped = top.stopped;
    bool memory = top.memory;
    if (stopped) push_stop_text(L, b, top);
    release_slice(L, top);
    b->current->pop_back();
    if (memory) lua_gc(L, LUA_GCCOLLECT, 0);
    return stopped;
}

SliceStack* budget_enter(lua_State* L, Budget* b, SliceStack* stack, lua_State* thread) {
    SliceStack* previous = b->current;
    if (!previous->empty()) charge(L, b);
    b->current = stack;
    if (stack->empty()) return previous;
    b->last = Clock::now();
    std::uint64_t refusals = memory_refusals(L);
    for (Slice& s : *stack) {
        s.used = 0;
        s.stopped = false;
        s.memory = false;
        s.refusals = refusals;
    }
    if (lua_gethook(thread) == nullptr) lua_sethook(thread, budget_hook, LUA_MASKCOUNT, kBudgetStep);
    limit_of(L, b);
    return previous;
}

void budget_leave(lua_State* L, Budget* b, SliceStack* previous) {
    if (!b->current->empty()) charge(L, b);
    b->current = previous;
    if (!previous->empty()) b->last = Clock::now();
}

bool budget_stopped(lua_State* L) {
    Budget* b = budget_of(L);
    if (b) check_memory(L, b);
    if (!b || b->current->empty() || !b->current->back().stopped) return false;
    push_stop_text(L, b, b->current->back());
    return true;
}

void budget_restart(lua_State* L) {
    Budget* b = budget_of(L);
    if (!b || b->current->empty()) return;
    b->current->back().used = 0;
    b->current->back().stopped = false;
    b->current->back().memory = false;
    b->current->back().refusals = memory_refusals(L);
}

void budget_release_stack(lua_State* L, SliceStack& stack) {
    for (Slice& s : stack) release_slice(L, s);
    stack.clear();
}

void budget_flush(lua_State* L, Budget* b) {
    if (b->pending == 0) return;
    b->pending = 0;
    if (lua_cpcall(L, flush_protected, nullptr) != 0) {
        log_host_error(L, "VoSdkPluginLoader", lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}

const char* budget_push_label(lua_State* L, const SliceStack& stack) {
    if (stack.empty()) {
        lua_pushnil(L);
        return nullptr;
    }
    push_owner(L, stack.front().owner);
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "label");
        lua_rawget(L, -2);
        lua_remove(L, -2);
    }
    if (lua_type(L, -1) == LUA_TSTRING) return lua_tostring(L, -1);
    lua_pop(L, 1);
    lua_pushnil(L);
    return nullptr;
}

void add_budget_helpers(lua_State* L, int index) {
    index = abs_index(L, index);
    const luaL_Reg helpers[] = {
        {"ownerOf", budget_owner_of_lua},
        {"setOwner", budget_set_owner},
        {"enterSlice", budget_enter_slice},
        {"leaveSlice", budget_leave_slice},
        {"takeStop", budget_take_stop},
        {"setStopRecorder", budget_set_recorder},
        {"flushStops", budget_flush_lua},
        {"hookThread", budget_hook_thread},
        {"environmentKind", budget_environment_kind},
        {nullptr, nullptr},
    };
    for (const luaL_Reg* h = helpers; h->name; ++h) {
        lua_pushcfunction(L, h->func);
        lua_setfield(L, index, h->name);
    }
}

}  // namespace zephyn
