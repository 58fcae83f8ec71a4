// VoWorkerThreads.call on a pool of the host's own threads (see
// worker_threads.h).
//
// A call dumps the function (once per function) and captures its
// parameters on the main thread, parks the task and queues the job. A pool
// thread takes it and runs it in the Lua state that the thread owns,
// loading the function there once, and captures its results or its error.
// Finished jobs go back in batches: the first job of a batch wakes the main
// loop through the pool's one uv_async handle, whose callback resumes the
// tasks of every job finished by then.
//
// The main thread never waits on a lock the threads contend for: jobs go
// out through a ring that it alone fills (job_handoff.h), and come back
// through a ring that it alone empties, all of a batch at once, asking for
// their memory together before it reads them. It counts the chunks' holders
// without atomic operations, and its Lua state takes its bytes from the
// memory count a batch at a time (memory_ceiling.h), since a locked
// instruction also waits for its writes to the jobs to reach the threads.
//
// The pool has one thread per core that the host may run on (at least
// four, so that a few long calls do not hold up the others), each started
// when a job finds no thread free. A call's job goes into the ring at once,
// where a polling thread may take it; sleeping threads are woken at the end
// of the turn (a prepare handle), or every few calls in a long turn, at most
// four at a time; a woken thread wakes the next while jobs are left. A
// thread that finished a job polls the ring for a while before it sleeps
// (longer while it keeps being woken soon after it slept), so that a task
// calling again and again, or a burst of calls, finds it awake without a
// kernel wake-up; likewise the main thread, with nothing else to do shortly
// after a call, polls for finished jobs (a host poller) before it blocks in
// the loop, and a job finished meanwhile needs no wake-up of the loop.
#include "services/worker_threads.h"

#include <pthread.h>
#include <signal.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "runtime/event_loop.h"
#include "runtime/host.h"
#include "runtime/host_wait.h"
#include "runtime/lua_util.h"
#include "runtime/memory_ceiling.h"
#include "runtime/platform_module.h"
#include "services/job_handoff.h"
#include "services/plain_values.h"
#include "services/worker_isolation.h"
#include "services/workspace.h"

extern "C" {
#include <lualib.h>
}

namespace zephyn {

namespace {

constexpr const char* kCall = "VoWorkerThreads.call";
constexpr const char* kPoolMeta = "zephyn.workerthreads.pool";
constexpr const char* kChunkMeta = "zephyn.workerthreads.chunk";
char kWorkerModulesKey;
// Registry slots (push_registry_slot) of the main state, read by every call:
char kPoolKey;   // the pool's holder
char kDumpsKey;  // function -> its Chunk, with weak keys, so that a function
                 // called again is not dumped again
// ... and of a worker state:
char kLoadedKey;  // chunk id -> the function loaded from it, so that an
                  // unchanged function is loaded once per worker state
constexpr int kMaxLoaded = 64;  // functions kept per worker state

constexpr unsigned kMinThreads = 4;
constexpr std::size_t kSpareJobs = 256;  // delivered jobs kept for reuse
constexpr std::size_t kDoneBatch = 1024;  // finished jobs taken at a time
// How long a thread that finished a job polls the queue before it sleeps.
constexpr auto kPollFor = std::chrono::microseconds(50);
// ... and at most, for a thread that keeps being woken soon after it slept;
// a sleep shorter than kShortSleep counts as soon.
constexpr auto kMaxPollFor = std::chrono::microseconds(800);
constexpr auto kShortSleep = std::chrono::milliseconds(2);
// Sleeping threads that the main thread wakes for the jobs of a turn; each
// woken thread wakes the next while jobs are left over.
constexpr int kFirstWakes = 4;
// Calls after which a long turn wakes threads without waiting for its end,
// so that they work while the turn goes on.
constexpr std::size_t kWakeAfter = 16;
// When the host ends: how long the queued and running jobs may go on, and
// then how long a stopped one may take to end, before its thread is left
// behind (docs/limits.md).
constexpr auto kEndGrace = std::chrono::seconds(2);
constexpr auto kStopGrace = std::chrono::seconds(1);
// How long after the latest call the main thread, with nothing else to do,
// polls for finished jobs before it blocks in the loop.
constexpr auto kMainPollFor = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// {======================================================================
// Jobs

// A dumped function, shared by the jobs that call it. `id` names it in the
// worker states, so that they find it loaded without comparing its bytes.
// Its holders (the function's box in kDumpsKey and the jobs that call it)
// are counted on the main thread alone, without an atomic operation, in a
// cache line away from what the threads read.
struct Chunk {
    alignas(64) std::string bytes;
    std::uint64_t id = 0;
    alignas(64) std::size_t holders = 1;
};

// On the main thread.
void hold_chunk(Chunk* chunk) noexcept { ++chunk->holders; }
void release_chunk(Chunk* chunk) noexcept {
    if (chunk && --chunk->holders == 0) delete chunk;
}

// What the worker fills comes first, in the line that the main thread reads
// first when it delivers the job.
struct alignas(64) Job {
    // filled on the worker
    Job* next = nullptr;  // in the finished jobs' overflow (DoneStack)
    bool failed = false;
    bool user_error = false;   // error_text is a user error's text
    bool plain_error = false;  // the error value is results
    bool out_of_memory = false;  // refused past the host's memory limit (memory_ceiling.h)
    PlainValues results;
    std::string error_text;

    WaitTicket ticket;
    Chunk* chunk = nullptr;  // held (hold_chunk)
    PlainValues params;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { release_chunk(chunk); }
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

// A worker thread's Lua state and how many functions it keeps loaded.
struct WorkerState {
    lua_State* W = nullptr;
    int loaded = 0;
    Job* job = nullptr;  // the job being run
    // The function whose calls may have changed W's shared tables since
    // they were last put back: another function's call puts them back first.
    bool changed = false;
    std::uint64_t changed_by = 0;
    // Set while the thread hands a finished job over, so that a host that
    // leaves the thread behind first lets it finish that (stop_threads).
    alignas(64) std::atomic<bool> handing_over{false};
};

// Pushes the job's function, loaded once per worker state: the kept
// functions start again when kMaxLoaded are kept.
void push_job_function(lua_State* W, WorkerState& ws, const Chunk& chunk) {
    push_registry_slot(W, &kLoadedKey);
    if (!lua_istable(W, -1) || ws.loaded >= kMaxLoaded) {
        lua_pop(W, 1);
        lua_newtable(W);
        lua_pushvalue(W, -1);
        set_registry_slot(W, &kLoadedKey);
        ws.loaded = 0;
    }
    // stack: loaded
    lua_pushnumber(W, lua_Number(chunk.id));
    lua_rawget(W, -2);
    if (lua_isnil(W, -1)) {
        lua_pop(W, 1);
        if (luaL_loadbuffer(W, chunk.bytes.data(), chunk.bytes.size(), "=VoWorkerThreads.call") != 0)
            lua_error(W);
        lua_pushnumber(W, lua_Number(chunk.id));
        lua_pushvalue(W, -2);
        lua_rawset(W, -4);
        ++ws.loaded;
    }
    lua_remove(W, -2);
}

int collect_garbage(lua_State* W) {
    lua_gc(W, LUA_GCCOLLECT, 0);
    return 0;
}

// Put on a worker state whose function still runs when the host has ended:
// every instruction raises, so that no pcall of the function holds on.
void worker_stop_hook(lua_State* W, lua_Debug*) {
    luaL_error(W, "%s: the host is ending; the worker function was stopped", kCall);
}

// Runs on W (through cached_cpcall) with the worker state as light userdata.
int run_on_worker(lua_State* W) {
    auto* ws = static_cast<WorkerState*>(lua_touserdata(W, 1));
    Job* job = ws->job;
    lua_settop(W, 0);
    push_job_function(W, *ws, *job->chunk);
    // stack: func, env, metatable (a fresh environment for every call, and
    // a metatable of its own, so that a call that changes it changes no
    // other call's)
    lua_newtable(W);
    lua_createtable(W, 0, 1);
    lua_pushvalue(W, LUA_GLOBALSINDEX);
    lua_setfield(W, -2, "__index");
    lua_setmetatable(W, -2);
    lua_setfenv(W, 1);
    job->params.push(W);
    int status = lua_pcall(W, job->params.size(), LUA_MULTRET, 0);
    if (status == LUA_ERRMEM) {
        // Said in run(), outside Lua: this state has no memory to spare.
        job->failed = job->out_of_memory = true;
        return 0;
    }
    if (status != 0) {
        capture_error(W, *job);
        return 0;
    }
    if (!job->results.capture(W, 1, lua_gettop(W), "result", job->error_text)) fail_results(*job);
    return 0;
}

// Hands the job's results or its error to its waiting task; on the main
// thread.
void deliver(Job& job) {
    if (!job.failed) {
        resume_waiting_task(job.ticket, [&job](lua_State* L) {
            job.results.push(L);
            return job.results.size();
        });
        return;
    }
    fail_waiting_task(job.ticket, [&job](lua_State* L) {
        if (job.plain_error)
            job.results.push(L);
        else if (job.user_error)
            push_user_error(L, job.error_text.data(), job.error_text.size());
        else
            lua_pushlstring(L, job.error_text.data(), job.error_text.size());
        return 1;
    });
}

// {======================================================================
// Worker states

struct StateSetup {
    Platform platform;
    WorkspaceService* workspace;
    MemoryCeiling* memory;  // the host's: workers count against its limit
};

int worker_import(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    push_registry_slot(L, &kWorkerModulesKey);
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
    auto* setup = static_cast<StateSetup*>(lua_touserdata(W, 1));
    lua_settop(W, 0);
    luaL_openlibs(W);
    lua_pushboolean(W, setup->platform == Platform::Win);
    lua_setglobal(W, "WIN_ENV");
    lua_pushboolean(W, setup->platform == Platform::Mac);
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
    if (setup->workspace) {
        push_worker_workspace(W, setup->workspace);
        lua_setfield(W, -2, "VoWorkspace");
    }
    set_registry_slot(W, &kWorkerModulesKey);
    keep_worker_tables(W, &kWorkerModulesKey);
    return 0;
}

// A new worker state, or null with `error` set.
lua_State* new_worker_state(StateSetup setup, std::string& error) {
    lua_State* W = new_limited_state(setup.memory, false);
    if (!W) {
        error = std::string(kCall) + ": cannot make a Lua state for the worker";
        return nullptr;
    }
    if (lua_cpcall(W, setup_worker_state, &setup) != 0) {
        error = std::string(kCall) + ": cannot set up the worker: " + to_std_string(W, -1);
        close_limited_state(W);
        return nullptr;
    }
    return W;
}

// {======================================================================
// The pool

void close_async(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }
void close_prepare(uv_handle_t* handle) { delete reinterpret_cast<uv_prepare_t*>(handle); }

class WorkerPool;

// Every pool of the process, so that a process that exits (os.exit on the
// main thread) first lets their threads finish the queued jobs and end,
// before the statics that those jobs may use are destroyed. Never freed,
// so that it outlives every static.
std::mutex& live_pools_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::vector<WorkerPool*>& live_pools() {
    static auto* pools = new std::vector<WorkerPool*>;
    return *pools;
}
void stop_live_pools();

class WorkerPool {
public:
    WorkerPool(uv_loop_t* loop, Platform platform, std::shared_ptr<WorkspaceService> workspace,
               MemoryCeiling* memory)
        : setup_{platform, workspace.get(), memory},
          workspace_(std::move(workspace)),
          max_threads_(std::max(kMinThreads, uv_available_parallelism())) {
        spare_jobs_.reserve(kSpareJobs);  // so that recycle never allocates
        batch_.reserve(kDoneBatch);       // nor a take of the finished jobs
        posted_.reserve(kSpareJobs);
        async_ = new uv_async_t;
        if (int rc = uv_async_init(loop, async_, on_async); rc != 0) {
            delete async_;
            throw std::runtime_error(std::string("cannot make the wake-up handle: ") + uv_strerror(rc));
        }
        async_->data = this;
        uv_unref(reinterpret_cast<uv_handle_t*>(async_));
        prepare_ = new uv_prepare_t;
        uv_prepare_init(loop, prepare_);
        prepare_->data = this;
        uv_unref(reinterpret_cast<uv_handle_t*>(prepare_));
        static std::once_flag exit_hook;
        std::call_once(exit_hook, [] { std::atexit(stop_live_pools); });
        std::lock_guard<std::mutex> lock(live_pools_mutex());
        live_pools().push_back(this);
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // When the host closes: every queued job still runs, then the threads
    // end; the tasks of jobs that finish now are not woken. Only for a pool
    // whose threads have ended (stop_threads).
    ~WorkerPool() {
        forget();
        for (batch_.clear(); done_.take(batch_, kDoneBatch) > 0; batch_.clear())
            for (Job* job : batch_) delete job;
        for (Job* job = done_.take_overflow(); job;) {
            Job* next = job->next;
            delete job;
            job = next;
        }
        for (Job* job : posted_) delete job;
        for (Job* job : spare_jobs_) delete job;
        uv_close(reinterpret_cast<uv_handle_t*>(async_), close_async);
        uv_close(reinterpret_cast<uv_handle_t*>(prepare_), close_prepare);
    }

    // A job to fill, one of those delivered before when there are; null when
    // out of memory. On the main thread.
    Job* new_job() noexcept {
        if (spare_jobs_.empty()) return new (std::nothrow) Job();
        Job* job = spare_jobs_.back();
        spare_jobs_.pop_back();
        return job;
    }

    // Takes back a job that will not run, or whose results were delivered,
    // keeping its buffers for the next call. On the main thread.
    void recycle(Job* job) noexcept {
        if (spare_jobs_.size() >= kSpareJobs) {
            delete job;
            return;
        }
        job->ticket = WaitTicket{};
        release_chunk(job->chunk);
        job->chunk = nullptr;
        job->failed = job->user_error = job->plain_error = false;
        job->error_text.clear();
        job->params.clear();
        job->results.clear();
        spare_jobs_.push_back(job);
    }

    // No longer one of the live pools.
    void forget() {
        std::lock_guard<std::mutex> lock(live_pools_mutex());
        auto& pools = live_pools();
        pools.erase(std::remove(pools.begin(), pools.end(), this), pools.end());
    }

    // Lets the threads finish the queued jobs, and waits for them to end:
    // kEndGrace, then the functions still running are stopped at their
    // next Lua instruction, and after kStopGrace more a thread still busy
    // (inside a C function) is left behind, and so is the pool. True when
    // every thread ended. On the main thread.
    bool stop_threads() {
        // Jobs that found the queue full go once the threads have taken
        // others; not after kEndGrace.
        auto give_up = std::chrono::steady_clock::now() + kEndGrace;
        for (flush_posted(); !posted_.empty() && std::chrono::steady_clock::now() < give_up; flush_posted())
            std::this_thread::yield();
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_seq_cst);
        work_.notify_all();
        auto all_ended = [this] { return ended_ == threads_.size(); };
        if (!ended_cv_.wait_for(lock, kEndGrace, all_ended)) {
            {
                std::lock_guard<std::mutex> states(states_mutex_);
                interrupting_ = true;
                for (WorkerState* ws : states_)
                    if (ws->W) lua_sethook(ws->W, worker_stop_hook, LUA_MASKCOUNT, 1);
            }
            ended_cv_.wait_for(lock, kStopGrace, all_ended);
        }
        bool ended = all_ended();
        lock.unlock();
        if (!ended) {
            // A thread that gets done later wakes no one; one handing a job
            // over now is let finish.
            abandoned_.store(true, std::memory_order_seq_cst);
            {
                std::lock_guard<std::mutex> states(states_mutex_);
                for (WorkerState* ws : states_)
                    while (ws->handing_over.load(std::memory_order_seq_cst)) std::this_thread::yield();
            }
            for (std::thread& t : threads_) t.detach();
        } else {
            for (std::thread& t : threads_) t.join();
        }
        threads_.clear();
        ended_ = 0;
        return ended;
    }

    // Queues the job, which the pool owns from then on; on the main thread.
    // False with the message in `error` when no thread can run it. The
    // sleeping threads for the jobs of one turn of the main thread are woken
    // together when the turn is over (flush_posted, from a prepare handle),
    // with a few wake-ups at most for all of them.
    bool submit(Job* job, std::string& error) {
        if (threads_.empty()) {
            if (!start_thread()) {
                error = std::string(kCall) + ": cannot start a worker thread";
                return false;
            }
        }
        // A polling thread may take it at once; the wake-ups wait for the
        // end of the turn, or for kWakeAfter more calls in a long one.
        if (!posted_.empty() || !queue_.push(job)) posted_.push_back(job);
        if (unflushed_++ == 0) uv_prepare_start(prepare_, on_prepare);
        if (in_flight_++ == 0) uv_ref(reinterpret_cast<uv_handle_t*>(async_));
        if (unflushed_ >= kWakeAfter) flush_posted();
        return true;
    }

    // Moves the posted jobs to the queue. For those that no polling thread
    // will take it wakes up to kFirstWakes sleeping threads, each of which
    // wakes the next (pass_on), and starts threads when there are too few.
    // On the main thread.
    void flush_posted() noexcept {
        uv_prepare_stop(prepare_);
        if (unflushed_ == 0) return;
        unflushed_ = 0;
        std::size_t n = 0;
        while (n < posted_.size() && queue_.push(posted_[n])) ++n;
        queue_.publish();
        posted_.erase(posted_.begin(), posted_.begin() + std::ptrdiff_t(n));
        // A full queue: the rest go once threads have taken some, which
        // then finish and wake the loop.
        if (!posted_.empty()) {
            unflushed_ = posted_.size();
            uv_prepare_start(prepare_, on_prepare);
        }
        last_flush_ = std::chrono::steady_clock::now();
        // seq_cst, against a thread going to sleep (take): either it sees
        // the jobs published, or this sees it sleeping.
        int queued = int(queue_.pending());
        int uncovered = queued - polling_.load(std::memory_order_seq_cst);
        int sleeping = sleeping_.load(std::memory_order_seq_cst);
        if (uncovered > 0 && sleeping > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int woken = 0; woken < kFirstWakes && woken < uncovered && woken < sleeping; ++woken)
                work_.notify_one();
        }
        while (int(queue_.pending()) - polling_.load(std::memory_order_seq_cst) -
                       sleeping_.load(std::memory_order_seq_cst) >
                   0 &&
               threads_.size() < max_threads_ && start_thread()) {
        }
    }

    // The host poller (see add_host_poller): soon after a call, waits a
    // little for finished jobs and delivers them.
    static bool poll(void* data) {
        auto* pool = static_cast<WorkerPool*>(data);
        if (pool->in_flight_ == 0) return false;
        pool->flush_posted();
        auto until = pool->last_flush_ + kMainPollFor;
        pool->main_polling_.store(true, std::memory_order_seq_cst);
        for (unsigned i = 0; pool->done_.empty(); ++i) {
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            cpu_relax();
        }
        return pool->deliver_done() > 0;
    }

private:
    // On the main thread. A new thread counts as polling until it first waits.
    bool start_thread() {
        // The pool's threads take no signals: they stay with the main thread.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        bool started = false;
        polling_.fetch_add(1, std::memory_order_acq_rel);
        try {
            threads_.emplace_back([this] { thread_main(); });
            started = true;
        } catch (...) {
            polling_.fetch_sub(1, std::memory_order_acq_rel);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return started;
    }

    // The next job for a thread that counts as polling, or null when the
    // pool stops and the queue is empty.
    // `spin` is how long the thread polls: it doubles (up to kMaxPollFor)
    // when the thread was woken soon after it went to sleep, since jobs
    // come at a pace that its polling would have met, and falls back to
    // kPollFor after a longer sleep.
    Job* take(std::chrono::microseconds& spin) {
        for (;;) {
            auto until = std::chrono::steady_clock::now() + spin;
            for (unsigned i = 1;; ++i) {
                // Once stopping, the queue is left only when empty.
                bool stopping = stopping_.load(std::memory_order_acquire);
                if (Job* job = queue_.pop()) {
                    polling_.fetch_sub(1, std::memory_order_seq_cst);
                    pass_on();
                    return job;
                }
                if (stopping) {
                    polling_.fetch_sub(1, std::memory_order_seq_cst);
                    return nullptr;
                }
                if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
                cpu_relax();
            }
            std::unique_lock<std::mutex> lock(mutex_);
            polling_.fetch_sub(1, std::memory_order_seq_cst);
            // seq_cst, against flush_posted: either it sees this thread
            // sleeping, or this sees its jobs published.
            sleeping_.fetch_add(1, std::memory_order_seq_cst);
            auto slept = std::chrono::steady_clock::now();
            work_.wait(lock, [this] {
                return queue_.pending() > 0 || stopping_.load(std::memory_order_seq_cst);
            });
            sleeping_.fetch_sub(1, std::memory_order_seq_cst);
            polling_.fetch_add(1, std::memory_order_seq_cst);
            lock.unlock();
            if (std::chrono::steady_clock::now() - slept < kShortSleep)
                spin = std::min(spin * 2, kMaxPollFor);
            else
                spin = kPollFor;
        }
    }

    // Once a thread took a job: while jobs are left that no polling thread
    // will take, wakes the next sleeping thread, so that a batch wakes the
    // threads it needs one after the other, off the main thread.
    void pass_on() {
        if (sleeping_.load(std::memory_order_seq_cst) == 0) return;
        if (int(queue_.pending()) <= polling_.load(std::memory_order_seq_cst)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        work_.notify_one();
    }

    void thread_main() {
        pthread_setname_np(pthread_self(), "zephyn-worker");
        WorkerState ws;
        {
            std::lock_guard<std::mutex> states(states_mutex_);
            states_.push_back(&ws);
        }
        auto spin = kPollFor;
        while (Job* job = take(spin)) {
            ws.job = job;
            run(ws);
            // Counted as polling before the main thread can see the job,
            // so that the task's next call finds this thread.
            polling_.fetch_add(1, std::memory_order_seq_cst);
            // seq_cst, against stop_threads: either it sees this thread
            // handing over, or this sees the host gone.
            ws.handing_over.store(true, std::memory_order_seq_cst);
            if (!abandoned_.load(std::memory_order_seq_cst)) {
                // The loop needs waking for the first job of a batch,
                // unless the main thread polls: deliver_done ends the
                // poll before it takes the batch, so a job pushed after
                // that sees the poll ended.
                if (done_.push(job) && !main_polling_.load(std::memory_order_seq_cst)) uv_async_send(async_);
            }
            ws.handing_over.store(false, std::memory_order_release);
        }
        {
            std::lock_guard<std::mutex> states(states_mutex_);
            states_.erase(std::remove(states_.begin(), states_.end(), &ws), states_.end());
        }
        if (ws.W) close_limited_state(ws.W);
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        ended_cv_.notify_all();
    }

    // Runs ws.job on ws.W, made first when there is none.
    void run(WorkerState& ws) noexcept {
        Job& job = *ws.job;
        try {
            if (!ws.W) {
                lua_State* W = new_worker_state(setup_, job.error_text);
                std::lock_guard<std::mutex> states(states_mutex_);
                ws.W = W;
                if (W && interrupting_) lua_sethook(W, worker_stop_hook, LUA_MASKCOUNT, 1);
            }
            if (!ws.W) {
                job.failed = true;
                return;
            }
            // What another function's calls changed in the shared tables
            // is undone before this one runs.
            if (ws.changed && ws.changed_by != job.chunk->id) {
                cached_cpcall(ws.W, restore_worker_tables, nullptr);
                lua_settop(ws.W, 0);
            }
            ws.changed = true;
            ws.changed_by = job.chunk->id;
            if (cached_cpcall(ws.W, run_on_worker, &ws) != 0) {
                job.failed = true;
                job.error_text = to_std_string(ws.W, -1);
            }
            lua_settop(ws.W, 0);
            if (job.out_of_memory)
                job.error_text = std::string(kCall) +
                                 ": the worker function asked for more memory than the memory limit of " +
                                 std::to_string(memory_limit_bytes(ws.W) >> 20) + " MiB (Plugins.memoryLimit) allows";
            // A failure may leave the garbage of a function that hit the
            // memory ceiling, which the host's other states share.
            if (job.failed && lua_cpcall(ws.W, collect_garbage, nullptr) != 0) lua_settop(ws.W, 0);
        } catch (const std::exception& e) {
            job.failed = true;
            try {
                job.error_text = std::string(kCall) + ": " + e.what();
            } catch (...) {
            }
        }
    }

    // The main thread: resumes the task of every finished job, and ends
    // a poll. Returns how many there were.
    std::size_t deliver_done() {
        main_polling_.store(false, std::memory_order_seq_cst);
        std::size_t n = 0;
        for (bool full = true; full;) {
            batch_.clear();
            full = done_.take(batch_, kDoneBatch) == kDoneBatch;
            // The threads wrote these: ask for all of them at once rather
            // than wait for each in turn.
            for (Job* job : batch_)
                for (std::size_t line = 0; line < sizeof(Job); line += 64)
                    __builtin_prefetch(reinterpret_cast<const char*>(job) + line);
            for (Job* job : batch_) {
                job->results.prefetch();
                job->params.prefetch();
            }
            for (Job* job : batch_) {
                deliver(*job);
                recycle(job);
            }
            n += batch_.size();
        }
        for (Job* job = done_.take_overflow(); job; ++n) {
            Job* next = job->next;
            deliver(*job);
            recycle(job);
            job = next;
        }
        in_flight_ -= int(n);
        if (in_flight_ == 0 && n > 0) uv_unref(reinterpret_cast<uv_handle_t*>(async_));
        return n;
    }

    static void on_async(uv_async_t* handle) { static_cast<WorkerPool*>(handle->data)->deliver_done(); }

    static void on_prepare(uv_prepare_t* handle) { static_cast<WorkerPool*>(handle->data)->flush_posted(); }

    // Fields that the threads write are kept off the lines of those that
    // the main thread uses on every call.
    const StateSetup setup_;
    const std::shared_ptr<WorkspaceService> workspace_;  // outlives every worker state
    const unsigned max_threads_;
    uv_async_t* async_ = nullptr;      // freed by its close callback
    uv_prepare_t* prepare_ = nullptr;  // flush_posted at the end of a turn; freed by its close callback

    JobRing<Job> queue_;  // the main thread posts, the threads take
    DoneRing<Job> done_;  // the threads push, the main thread takes
    alignas(64) std::atomic<int> polling_{0};  // threads that will look at the queue before they sleep
    alignas(64) std::atomic<bool> main_polling_{false};  // no wake-up needed
    std::atomic<bool> abandoned_{false};                 // threads left behind: done jobs wake no one

    alignas(64) std::mutex mutex_;  // for sleeping threads, and ended_
    std::condition_variable work_;
    std::atomic<int> sleeping_{0};
    std::atomic<bool> stopping_{false};
    std::condition_variable ended_cv_;
    std::size_t ended_ = 0;  // threads that have left thread_main
    std::mutex states_mutex_;
    std::vector<WorkerState*> states_;  // of the running threads
    bool interrupting_ = false;         // under states_mutex_

    // main thread
    alignas(64) std::vector<std::thread> threads_;
    std::vector<Job*> posted_;   // submitted, not yet queued: the queue was full
    std::size_t unflushed_ = 0;  // submitted since the last flush_posted
    std::vector<Job*> batch_;       // being delivered
    std::vector<Job*> spare_jobs_;  // delivered, kept for new calls
    int in_flight_ = 0;             // jobs submitted and not yet delivered
    std::chrono::steady_clock::time_point last_flush_;  // of the latest jobs
};

void stop_live_pools() {
    std::lock_guard<std::mutex> lock(live_pools_mutex());
    for (WorkerPool* pool : live_pools()) pool->stop_threads();
}

int worker_pool_gc(lua_State* L) {
    auto** pool = static_cast<WorkerPool**>(lua_touserdata(L, 1));
    if (*pool) {
        remove_host_poller(L, WorkerPool::poll, *pool);
        (*pool)->forget();
        // A pool with a thread left behind is left too: that thread still
        // refers to it.
        if ((*pool)->stop_threads()) delete *pool;
    }
    *pool = nullptr;
    return 0;
}

// The host's pool, made on first use (the workspace has opened by then).
WorkerPool* pool_of(lua_State* L) {
    push_registry_slot(L, &kPoolKey);
    auto** holder = static_cast<WorkerPool**>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (*holder) return *holder;
    bool made = false;
    try {
        *holder = new WorkerPool(host_uv_loop(L), host_of(L).options().platform, workspace_service(L),
                                 memory_ceiling_of(L));
        made = true;
    } catch (...) {
    }
    if (!made) luaL_error(L, "%s: cannot start the worker threads", kCall);
    add_host_poller(L, WorkerPool::poll, *holder);
    return *holder;
}

// {======================================================================
// VoWorkerThreads.call

int dump_writer(lua_State*, const void* p, size_t size, void* buffer) {
    luaL_addlstring(static_cast<luaL_Buffer*>(buffer), static_cast<const char*>(p), size);
    return 0;
}

int chunk_gc(lua_State* L) {
    auto** box = static_cast<Chunk**>(lua_touserdata(L, 1));
    release_chunk(*box);
    *box = nullptr;
    return 0;
}

// [-0, +0, e] The Chunk of the Lua function at `func`, dumped on its first
// call and kept in kDumpsKey while the function lives.
Chunk* function_chunk(lua_State* L, int func) {
    static std::atomic<std::uint64_t> next_id{1};
    push_registry_slot(L, &kDumpsKey);
    lua_pushvalue(L, func);
    lua_rawget(L, -2);
    if (auto* known = static_cast<Chunk**>(lua_touserdata(L, -1))) {
        lua_pop(L, 2);
        return *known;
    }
    lua_pop(L, 1);
    // stack: dumps, box, dump
    auto* box = static_cast<Chunk**>(lua_newuserdata(L, sizeof(Chunk*)));
    *box = nullptr;
    luaL_getmetatable(L, kChunkMeta);
    lua_setmetatable(L, -2);
    luaL_Buffer b;
    lua_pushvalue(L, func);
    luaL_buffinit(L, &b);
    if (lua_dump(L, dump_writer, &b) != 0) luaL_error(L, "%s: cannot dump func", kCall);
    luaL_pushresult(&b);
    lua_remove(L, -2);
    std::size_t len = 0;
    const char* bytes = lua_tolstring(L, -1, &len);
    with_cpp_errors(L, [&] {
        auto* chunk = new Chunk;
        std::unique_ptr<Chunk> owner(chunk);
        chunk->bytes.assign(bytes, len);
        chunk->id = next_id++;
        *box = owner.release();
        return 0;
    });
    lua_pop(L, 1);
    lua_pushvalue(L, func);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
    lua_pop(L, 2);
    return *box;
}

// Fills the job from the function's chunk and the parameters; false with
// the message in job.error_text. Never raises.
bool prepare_job(lua_State* L, Job& job, Chunk* chunk, int params, int count) noexcept {
    try {
        hold_chunk(chunk);
        job.chunk = chunk;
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

// Queues the job; false with the message in job.error_text. Never raises.
bool submit_job(WorkerPool& pool, Job& job) noexcept {
    try {
        return pool.submit(&job, job.error_text);
    } catch (const std::exception& e) {
        job.error_text = std::string(kCall) + ": " + e.what();
        return false;
    }
}

// upvalues: the strings "func" and "params", so that a call finds its
// arguments without making the key strings again
int worker_call(lua_State* L) {
    if (!lua_istable(L, 1)) return luaL_error(L, "%s: must use named arguments syntax", kCall);
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_gettable(L, 1);  // 2: func
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_gettable(L, 1);  // 3: params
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

    // stack: args, func, params; the chunk stays referenced from kDumpsKey,
    // since func is on the stack
    Chunk* chunk = function_chunk(L, 2);
    WorkerPool* pool = pool_of(L);
    WaitTicket ticket = begin_host_wait(L, kCall);
    Job* job = pool->new_job();
    if (!job) {
        cancel_host_wait(ticket);
        return luaL_error(L, "%s: out of memory", kCall);
    }
    job->ticket = ticket;
    if (!prepare_job(L, *job, chunk, 3, count) || !submit_job(*pool, *job)) {
        cancel_host_wait(ticket);
        lua_pushlstring(L, job->error_text.data(), job->error_text.size());
        pool->recycle(job);
        return lua_error(L);
    }
    return park_task(L, ticket);
}

}  // namespace

int open_worker_threads(lua_State* L) {
    // stack: pool holder
    *static_cast<WorkerPool**>(lua_newuserdata(L, sizeof(WorkerPool*))) = nullptr;
    if (luaL_newmetatable(L, kPoolMeta)) {
        lua_pushcfunction(L, worker_pool_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    set_registry_slot(L, &kPoolKey);

    if (luaL_newmetatable(L, kChunkMeta)) {
        lua_pushcfunction(L, chunk_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_pop(L, 1);
    push_weak_table(L, "k");
    set_registry_slot(L, &kDumpsKey);

    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "func");
    lua_pushliteral(L, "params");
    lua_pushcclosure(L, worker_call, 2);
    lua_setfield(L, -2, "call");
    publish(L, "VoWorkerThreads");
    return 0;
}

}  // namespace zephyn
