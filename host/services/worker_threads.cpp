// VoWorkerThreads.call on libuv's thread pool (see worker_threads.h).
//
// A call dumps the function and captures its parameters on the main
// thread, parks the task and queues the job. On a pool thread the job takes
// a worker state (or makes one), loads the function there, runs it and
// captures its results or its error. Back on the main thread the task is
// resumed with copies of them. A job owns everything it carries, and the
// host's pool of worker states lives as long as its last job.
#include "services/worker_threads.h"

#include <uv.h>

#include <memory>
#include <mutex>
#include <new>

#include "runtime/errors.h"
#include "runtime/event_loop.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "services/plain_values.h"
#include "services/workspace.h"

extern "C" {
#include <lualib.h>
}

namespace zephyn {

namespace {

constexpr const char* kCall = "VoWorkerThreads.call";
constexpr const char* kPoolKey = "zephyn.workerthreads";
constexpr const char* kPoolMeta = "zephyn.workerthreads.pool";
constexpr const char* kWorkerModulesKey = "zephyn.worker.modules";
// Main state: function -> its dumped chunk, with weak keys, so that a
// function called again is not dumped again.
constexpr const char* kDumpsKey = "zephyn.workerthreads.dumps";
// Worker state: dumped chunk -> the function loaded from it, so that an
// unchanged function is loaded once per worker state.
constexpr const char* kLoadedKey = "zephyn.worker.loaded";
constexpr int kMaxLoaded = 64;  // functions kept per worker state

// {======================================================================
// Worker states

struct WorkerPool {
    Platform platform = Platform::Win;
    std::shared_ptr<WorkspaceService> workspace;

    std::mutex mutex;
    std::vector<lua_State*> idle;

    ~WorkerPool() {
        for (lua_State* W : idle) lua_close(W);
    }
};

using PoolPtr = std::shared_ptr<WorkerPool>;

int worker_import(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, kWorkerModulesKey);
    lua_getfield(L, -1, name);
    if (lua_isnil(L, -1))
        return luaL_error(L,
                          "import: no module named '%s' on a worker thread "
                          "(a worker has VoWorkspace and ZpErrors)",
                          name);
    return 1;
}

// os.exit on a worker: ending the process from a pool thread would abort
// the host in the pool's shut-down, so it raises instead.
int worker_os_exit(lua_State* W) { return luaL_error(W, "os.exit: a worker function cannot end the host"); }

int setup_worker_state(lua_State* W) {
    auto* pool = static_cast<WorkerPool*>(lua_touserdata(W, 1));
    lua_settop(W, 0);
    luaL_openlibs(W);
    lua_pushboolean(W, pool->platform == Platform::Win);
    lua_setglobal(W, "WIN_ENV");
    lua_pushboolean(W, pool->platform == Platform::Mac);
    lua_setglobal(W, "MAC_ENV");
    lua_register(W, "import", worker_import);
    lua_getglobal(W, "os");
    lua_pushcfunction(W, worker_os_exit);
    lua_setfield(W, -2, "exit");
    lua_pop(W, 1);

    // stack: modules
    lua_newtable(W);
    push_errors_module(W);
    lua_setfield(W, -2, "ZpErrors");
    if (pool->workspace) {
        push_worker_workspace(W, pool->workspace.get());
        lua_setfield(W, -2, "VoWorkspace");
    }
    lua_setfield(W, LUA_REGISTRYINDEX, kWorkerModulesKey);
    return 0;
}

// An idle worker state, or a new one; null with `error` set on failure.
lua_State* acquire_state(WorkerPool& pool, std::string& error) {
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (!pool.idle.empty()) {
            lua_State* W = pool.idle.back();
            pool.idle.pop_back();
            return W;
        }
    }
    lua_State* W = luaL_newstate();
    if (!W) {
        error = std::string(kCall) + ": cannot make a Lua state for the worker";
        return nullptr;
    }
    if (lua_cpcall(W, setup_worker_state, &pool) != 0) {
        error = std::string(kCall) + ": cannot set up the worker: " + to_std_string(W, -1);
        lua_close(W);
        return nullptr;
    }
    return W;
}

void release_state(WorkerPool& pool, lua_State* W) {
    lua_settop(W, 0);
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.idle.push_back(W);
}

// {======================================================================
// Jobs

struct Job {
    uv_work_t request;
    WaitTicket ticket;
    PoolPtr pool;
    std::string chunk;  // the dumped function
    PlainValues params;

    // filled on the worker
    bool failed = false;
    bool user_error = false;   // error_text is a user error's text
    bool plain_error = false;  // the error value is results
    std::string error_text;
    PlainValues results;
};

// Captures the error value on top of W into the job. Only Lua calls that
// cannot raise happen while C++ temporaries live.
void capture_error(lua_State* W, Job& job) {
    job.failed = true;
    std::size_t len = 0;
    if (const char* text = user_error_text(W, -1, &len)) {
        job.user_error = true;
        job.error_text.assign(text, len);
        return;
    }
    if (job.results.capture(W, -1, 1, "error", job.error_text)) {
        job.plain_error = true;
        return;
    }
    push_tostring(W, -1);  // may run __tostring, which may raise
    const char* text = lua_tolstring(W, -1, &len);
    job.error_text.assign(text, len);
    lua_pop(W, 1);
}

void fail_results(Job& job) noexcept {
    job.failed = true;
    try {
        job.error_text = std::string(kCall) + ": " + job.error_text + " back from the worker thread";
    } catch (...) {
    }
}

// Runs on W (through lua_cpcall) with the job as light userdata.
int run_on_worker(lua_State* W) {
    auto* job = static_cast<Job*>(lua_touserdata(W, 1));
    lua_settop(W, 0);
    // stack: func (from the worker's functions, or loaded and kept there;
    // their table counts them in its field n, which no chunk can be named,
    // and starts again when full)
    lua_getfield(W, LUA_REGISTRYINDEX, kLoadedKey);
    if (lua_istable(W, -1))
        lua_getfield(W, -1, "n");
    else
        lua_pushnil(W);
    if (!lua_istable(W, -2) || lua_tointeger(W, -1) >= kMaxLoaded) {
        lua_pop(W, 2);
        lua_newtable(W);
        lua_pushvalue(W, -1);
        lua_setfield(W, LUA_REGISTRYINDEX, kLoadedKey);
        lua_pushinteger(W, 0);
    }
    int kept = static_cast<int>(lua_tointeger(W, -1));
    lua_pop(W, 1);
    // stack: loaded
    lua_pushlstring(W, job->chunk.data(), job->chunk.size());
    lua_pushvalue(W, -1);
    lua_rawget(W, -3);
    if (lua_isnil(W, -1)) {
        lua_pop(W, 1);
        if (luaL_loadbuffer(W, job->chunk.data(), job->chunk.size(), "=VoWorkerThreads.call") != 0)
            return lua_error(W);
        // stack: loaded, chunk, func
        lua_pushvalue(W, -2);
        lua_pushvalue(W, -2);
        lua_rawset(W, -5);
        lua_pushinteger(W, kept + 1);
        lua_setfield(W, -4, "n");
    }
    lua_replace(W, 1);
    lua_settop(W, 1);
    // stack: func, env, metatable (a fresh environment for every call)
    lua_newtable(W);
    lua_createtable(W, 0, 1);
    lua_pushvalue(W, LUA_GLOBALSINDEX);
    lua_setfield(W, -2, "__index");
    lua_setmetatable(W, -2);
    lua_setfenv(W, 1);
    job->params.push(W);
    if (lua_pcall(W, job->params.size(), LUA_MULTRET, 0) != 0) {
        capture_error(W, *job);
        return 0;
    }
    if (!job->results.capture(W, 1, lua_gettop(W), "result", job->error_text)) fail_results(*job);
    return 0;
}

void work(uv_work_t* request) {
    auto* job = static_cast<Job*>(request->data);
    try {
        lua_State* W = acquire_state(*job->pool, job->error_text);
        if (!W) {
            job->failed = true;
            return;
        }
        if (lua_cpcall(W, run_on_worker, job) != 0) {
            job->failed = true;
            job->error_text = to_std_string(W, -1);
        }
        release_state(*job->pool, W);
    } catch (const std::exception& e) {
        job->failed = true;
        job->error_text = std::string(kCall) + ": " + e.what();
    }
}

void after_work(uv_work_t* request, int status) {
    std::shared_ptr<Job> job(static_cast<Job*>(request->data));
    if (status == UV_ECANCELED) {
        fail_waiting_task(job->ticket, [](lua_State* L) {
            lua_pushfstring(L, "%s: the call was cancelled", kCall);
            return 1;
        });
        return;
    }
    if (!job->failed) {
        resume_waiting_task(job->ticket, [job](lua_State* L) {
            job->results.push(L);
            return job->results.size();
        });
        return;
    }
    fail_waiting_task(job->ticket, [job](lua_State* L) {
        if (job->plain_error)
            job->results.push(L);
        else if (job->user_error)
            push_user_error(L, job->error_text.data(), job->error_text.size());
        else
            lua_pushlstring(L, job->error_text.data(), job->error_text.size());
        return 1;
    });
}

int worker_pool_gc(lua_State* L) {
    static_cast<PoolPtr*>(lua_touserdata(L, 1))->~PoolPtr();
    return 0;
}

// The host's pool, made on first use (the workspace has opened by then).
PoolPtr* pool_of(lua_State* L) {
    Platform platform = host_of(L).options().platform;
    lua_getfield(L, LUA_REGISTRYINDEX, kPoolKey);
    auto* ptr = static_cast<PoolPtr*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (*ptr) return ptr;
    bool made = false;
    try {
        *ptr = std::make_shared<WorkerPool>();
        (*ptr)->platform = platform;
        (*ptr)->workspace = workspace_service(L);
        made = true;
    } catch (...) {
    }
    if (!made) luaL_error(L, "%s: out of memory", kCall);
    return ptr;
}

int dump_writer(lua_State*, const void* p, size_t size, void* buffer) {
    luaL_addlstring(static_cast<luaL_Buffer*>(buffer), static_cast<const char*>(p), size);
    return 0;
}

// Fills the job from the dumped chunk and the parameters; false with the
// message in job.error_text. Never raises.
bool prepare_job(lua_State* L, Job& job, int chunk, int params, int count) noexcept {
    try {
        std::size_t len = 0;
        const char* bytes = lua_tolstring(L, chunk, &len);
        job.chunk.assign(bytes, len);
        if (count == 0) return true;
        if (!lua_checkstack(L, count + 4)) {
            job.error_text = std::string(kCall) + ": too many params";
            return false;
        }
        for (int i = 1; i <= count; ++i) lua_rawgeti(L, params, i);
        bool ok = job.params.capture(L, lua_gettop(L) - count + 1, count, "params", job.error_text);
        lua_pop(L, count);
        if (!ok) job.error_text = std::string(kCall) + ": " + job.error_text + " to a worker thread";
        return ok;
    } catch (const std::exception& e) {
        job.error_text = std::string(kCall) + ": " + e.what();
        return false;
    }
}

int worker_call(lua_State* L) {
    if (!lua_istable(L, 1)) return luaL_error(L, "%s: must use named arguments syntax", kCall);
    lua_settop(L, 1);
    lua_getfield(L, 1, "func");    // 2
    lua_getfield(L, 1, "params");  // 3
    if (!lua_isfunction(L, 2) || lua_iscfunction(L, 2))
        return luaL_error(L, "%s: func must be a Lua function, got %s", kCall,
                          lua_iscfunction(L, 2) ? "a C function" : luaL_typename(L, 2));
    if (lua_getupvalue(L, 2, 1))
        return luaL_error(L,
                          "%s: func must not use upvalues: it runs in a Lua state of its own and "
                          "may use only its parameters",
                          kCall);
    if (!lua_isnil(L, 3) && !lua_istable(L, 3))
        return luaL_error(L, "%s: params must be a table, got %s", kCall, luaL_typename(L, 3));
    int count = lua_istable(L, 3) ? int(lua_objlen(L, 3)) : 0;

    // stack: args, func, params, chunk
    lua_getfield(L, LUA_REGISTRYINDEX, kDumpsKey);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        luaL_Buffer b;
        lua_pushvalue(L, 2);
        luaL_buffinit(L, &b);
        if (lua_dump(L, dump_writer, &b) != 0) return luaL_error(L, "%s: cannot dump func", kCall);
        luaL_pushresult(&b);
        lua_remove(L, -2);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -2);
        lua_rawset(L, -4);
    }
    lua_remove(L, 4);

    PoolPtr* holder = pool_of(L);
    WaitTicket ticket = begin_host_wait(L, kCall);
    Job* job = new (std::nothrow) Job();
    if (!job) {
        cancel_host_wait(ticket);
        return luaL_error(L, "%s: out of memory", kCall);
    }
    if (!prepare_job(L, *job, 4, 3, count)) {
        cancel_host_wait(ticket);
        lua_pushlstring(L, job->error_text.data(), job->error_text.size());
        delete job;
        return lua_error(L);
    }
    job->ticket = ticket;
    job->pool = *holder;
    job->request.data = job;
    int rc = uv_queue_work(host_uv_loop(L), &job->request, work, after_work);
    if (rc != 0) {
        delete job;
        cancel_host_wait(ticket);
        return luaL_error(L, "%s: cannot queue the work: %s", kCall, uv_strerror(rc));
    }
    return park_task(L, ticket);
}

}  // namespace

int open_worker_threads(lua_State* L) {
    // stack: pool holder
    new (lua_newuserdata(L, sizeof(PoolPtr))) PoolPtr();
    if (luaL_newmetatable(L, kPoolMeta)) {
        lua_pushcfunction(L, worker_pool_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kPoolKey);

    push_weak_table(L, "k");
    lua_setfield(L, LUA_REGISTRYINDEX, kDumpsKey);

    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, worker_call);
    lua_setfield(L, -2, "call");
    publish(L, "VoWorkerThreads");
    return 0;
}

}  // namespace zephyn
