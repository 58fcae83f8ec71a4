// The scheduler from the host's side: the order of timers and sleepers on
// the virtual clock however time is advanced, tasks that wait on real
// libuv work, and run_event_loop on the real clock.
#include "runtime/event_loop.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/host.h"
#include "runtime/host_wait.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

// The library path comes from the ZEPHYN_TEST_DLL macro, which the build must define; hosts made
// here differ only in the kind of clock.
zephyn::HostOptions options(bool virtual_time) {
    zephyn::HostOptions o;
    o.sdk_library = ZEPHYN_TEST_DLL;
    o.virtual_time = virtual_time;
    return o;
}

// Runs `code` and returns its result as text, or "error: <message>".
std::string eval(lua_State* L, const std::string& code) {
    // The call is skipped when loading fails, so in both cases the message is on top of the stack.
    if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || zephyn::pcall_traceback(L, 0, 1) != 0) {
        std::string message = "error: " + zephyn::to_std_string(L, -1);
        lua_settop(L, 0);
        return message;
    }
    // A chunk that returns nothing still yields one nil, because one result is requested. It
    // becomes "", so setup code can be checked with ASSERT_EQ("", ...).
    std::string result = lua_isnil(L, -1) ? "" : zephyn::to_std_string(L, -1);
    lua_settop(L, 0);
    return result;
}

// Calls a C++ entry point of the scheduler protected; "" or the error.
template <class F>
std::string protect(lua_State* L, F f) {
    // lua_cpcall needs a plain function pointer, so the lambda below cannot capture f and reaches
    // it through this static. Each callable type gets its own copy of the pointer, set again on
    // every call; a nested call with the same type would overwrite it.
    static F* body;
    body = &f;
    int status = lua_cpcall(L, [](lua_State*) -> int { (*body)(); return 0; }, nullptr);
    if (status == 0) return "";
    std::string message = zephyn::to_std_string(L, -1);
    lua_settop(L, 0);
    return message;
}

// {======================================================================
// A test-only host service: hostWait (seconds, value [, how]) parks the
// task on a real libuv timer and then resumes it with the value, or fails
// it with the value as the error ("fail"), or fails it by raising inside
// the push ("raise"). "now" resumes before the task parks; "never" parks
// with nothing to wake it. A negative delay returns at once, unwaited.

struct Job {
    // libuv keeps a pointer to this handle while it is open, so the Job must stay at one heap
    // address and may be freed only after the handle is closed.
    uv_timer_t timer;
    zephyn::WaitTicket ticket;
    std::string value;
    std::string how;
};

// Jobs whose timer has not fired. A closing host closes their handles
// without a callback, so the fixture frees what is left once it is gone.
std::set<Job*> running_jobs;

// Call this only after the host is gone: until then its loop still refers to the timers inside
// these jobs.
void free_abandoned_jobs() {
    for (Job* job : running_jobs) delete job;
    running_jobs.clear();
}

// Delivers the outcome chosen by `how`. The push functions borrow job->value by reference, so they
// must run before this returns; the "now" path of host_wait deletes the job straight afterwards.
void finish(Job* job) {
    const std::string& value = job->value;
    if (job->how == "fail") {
        zephyn::fail_waiting_task(job->ticket, [&](lua_State* L) {
            lua_pushlstring(L, value.data(), value.size());
            return 1;
        });
    } else if (job->how == "raise") {
        zephyn::resume_waiting_task(job->ticket, [](lua_State* L) { return luaL_error(L, "cannot push"); });
    } else {
        // Two results show that a wake-up can carry several values: hostWait(0.02, "done") returns
        // "done" and 2.
        zephyn::resume_waiting_task(job->ticket, [&](lua_State* L) {
            lua_pushlstring(L, value.data(), value.size());
            lua_pushinteger(L, 2);
            return 2;
        });
    }
}

// Arguments are checked before anything is allocated, since a Lua error raised later would skip
// the cleanup of a Job.
int host_wait(lua_State* L) {
    double seconds = luaL_checknumber(L, 1);
    luaL_checkstring(L, 2);
    const char* how = luaL_optstring(L, 3, "");
    if (seconds < 0) {
        lua_pushliteral(L, "unwaited");
        return 1;
    }
    // Raises when the caller cannot yield, for example outside a task or inside a plain pcall, so
    // it has to come before the Job exists and the timer starts. The name passed here prefixes
    // those messages.
    zephyn::WaitTicket ticket = zephyn::begin_host_wait(L, "hostWait");
    // The strings are copied because the job outlives this call's use of the Lua stack.
    auto* job = new Job{{}, ticket, lua_tostring(L, 2), how};
    // The ticket is dropped without being resumed, so the task stays parked and still counts as
    // pending.
    if (job->how == "never") {
        delete job;
        return zephyn::park_task(L, ticket);
    }
    // Here the wake-up arrives before park_task is called, and the task must still receive its
    // values instead of sleeping forever.
    if (job->how == "now") {
        finish(job);
        delete job;
        return zephyn::park_task(L, ticket);
    }
    uv_timer_init(zephyn::host_uv_loop(L), &job->timer);
    job->timer.data = job;
    running_jobs.insert(job);
    // The callback runs only when the loop is run, so it cannot fire before the task parks below.
    // The delay is cut to whole milliseconds (0.0015 s becomes 1), and the repeat of 0 makes the
    // timer fire once.
    uv_timer_start(&job->timer, [](uv_timer_t* t) {
        auto* job = static_cast<Job*>(t->data);
        // From here the close callback owns the job. Left in the set, it could be deleted a second
        // time by free_abandoned_jobs.
        running_jobs.erase(job);
        finish(job);
        // uv_close finishes later, and the handle lives inside the Job, so the delete waits for
        // the close callback.
        uv_close(reinterpret_cast<uv_handle_t*>(t), [](uv_handle_t* h) { delete static_cast<Job*>(h->data); });
    }, std::uint64_t(seconds * 1000), 0);
    return zephyn::park_task(L, ticket);
}

void add_host_wait(lua_State* L) {
    lua_pushcfunction(L, host_wait);
    lua_setglobal(L, "hostWait");
}

// Posts `body` (Lua source of a function) as a task.
void post(lua_State* L, const char* name, const std::string& body) {
    // Prefixing "return" turns the function source into a chunk whose single result is the
    // function, which is what post_task takes from the stack. A failed ASSERT leaves only this
    // helper, not the test that called it.
    std::string code = "return " + body;
    ASSERT_EQ(0, luaL_loadbuffer(L, code.data(), code.size(), "=task"));
    ASSERT_EQ(0, lua_pcall(L, 0, 1, 0));
    zephyn::post_task(L, 0, name);
    ASSERT_EQ(0, lua_gettop(L));
}

constexpr const char* kPrelude = R"(
    VoEventLoop = import "VoEventLoop"
    trace = {}
    function note(what) trace[#trace + 1] = what .. "@" .. zephyn.now() end
    function traced() return table.concat(trace, " ") end
    function errors()
        local list = {}
        for _, e in ipairs(zephyn.logged()) do
            if e.level == "error" then list[#list + 1] = e.logger .. ": " .. e.message:match("^[^\n]*") end
        end
        return table.concat(list, " | ")
    end
)";

// Each test begins with a fresh host on a virtual clock; a test that needs real time calls
// start(false), which replaces that host and its Lua state.
class EventLoop : public ::testing::Test {
protected:
    void SetUp() override { start(true); }
    void TearDown() override {
        host_.reset();
        free_abandoned_jobs();
    }

    void start(bool virtual_time) {
        // The old host goes first, then its leftover jobs, whose timers its loop was still using.
        // Globals, tasks and timers of the earlier state are lost, so the prelude and hostWait are
        // installed again.
        host_.reset();
        free_abandoned_jobs();
        host_ = std::make_unique<zephyn::Host>(options(virtual_time));
        L = host_->state();
        add_host_wait(L);
        ASSERT_EQ("", eval(L, kPrelude));
    }

    std::unique_ptr<zephyn::Host> host_;
    // Borrowed from host_: it dangles once the host is reset, and start() sets it anew.
    lua_State* L = nullptr;
};

// {======================================================================
// Order on the virtual clock

TEST_F(EventLoop, TimersAndSleepersFireInTheSameOrderHoweverTimeIsAdvanced) {
    constexpr const char* kSetup = R"(
        VoEventLoop.onPulse(0.5, function() note("p") end)
        local once = VoEventLoop.afterDelay(1, function() note("never") end)
        VoEventLoop.afterDelay(1, function() note("d") end)
        VoEventLoop.afterDelay(0.75, function() note("stop"); once:stop() end)
    )";
    // Events due together run in the order they were armed. At 1, "d" was armed during setup, t1
    // when the task first ran, and the pulse was re-armed at 0.5, hence d, t1, p. "never" is
    // missing because the timer at 0.75 stops it.
    const char* kExpected = "t0@0 p@0.5 stop@0.75 d@1 t1@1 p@1 t2@1.5 p@1.5 p@2";
    const std::vector<std::vector<double>> steps = {
        {2}, {0.5, 0.5, 0.5, 0.5}, {0.25, 1.75}, {0.1, 0.2, 0.7, 0, 1}, {0.3, 0.45, 0.25, 1},
    };
    for (const auto& advances : steps) {
        start(true);
        ASSERT_EQ("", eval(L, kSetup));
        post(L, "sleeper", R"(function()
            note("t0"); VoEventLoop.sleep(1); note("t1"); VoEventLoop.sleep(0.5); note("t2")
        end)");
        for (double seconds : advances)
            ASSERT_EQ("", protect(L, [&] { zephyn::advance_clock(L, seconds); }));
        EXPECT_EQ(kExpected, eval(L, "return traced()"));
        EXPECT_EQ(2, zephyn::clock_now(L));
        // The pulse is still armed at this point, so timers do not count as pending tasks.
        EXPECT_EQ(0, zephyn::pending_task_count(L));
    }
}

TEST_F(EventLoop, PostTaskPassesArgumentsAndLogsTheErrorThatEndsATask) {
    // The loaded chunk is itself the task function, with its two arguments pushed above it. Level
    // 0 in error() keeps the position out of the message, so the log can be compared exactly.
    ASSERT_EQ(0, luaL_loadstring(L, "local a, b = ...; note(a .. b); error('failed', 0)"));
    lua_pushstring(L, "x");
    lua_pushstring(L, "y");
    zephyn::post_task(L, 2, "native");
    // Posting only queues the task; it has not run yet.
    EXPECT_EQ(1, zephyn::pending_task_count(L));
    ASSERT_EQ("", protect(L, [&] { zephyn::run_ready_tasks(L); }));
    EXPECT_EQ("xy@0", eval(L, "return traced()"));
    EXPECT_EQ("VoEventLoop: task \"native\" failed: failed", eval(L, "return errors()"));
    EXPECT_EQ(0, zephyn::pending_task_count(L));
}

TEST_F(EventLoop, ARealClockCannotBeAdvanced) {
    start(false);
    EXPECT_EQ("zephyn.advance: the clock is real; only virtual time can be advanced",
              protect(L, [&] { zephyn::advance_clock(L, 1); }));
}

// {======================================================================
// Waiting on the host

TEST_F(EventLoop, ATaskWaitsOnRealWorkWhileOtherTasksRun) {
    post(L, "waiter", R"(function() local v, n = hostWait(0.02, "done"); note(v .. n) end)");
    post(L, "other", R"(function()
        for i = 1, 3 do note("other" .. i); VoEventLoop.yieldToScheduler() end
    end)");
    ASSERT_EQ("", protect(L, [&] { zephyn::run_ready_tasks(L); }));
    EXPECT_EQ(1, zephyn::waiting_task_count(L));
    EXPECT_EQ("other1@0 other2@0 other3@0", eval(L, "return traced()"));
    // The limit is measured in real time. Waiting runs the libuv work but leaves the virtual clock
    // alone, so the waiter's entry is still stamped @0.
    EXPECT_EQ("true", eval(L, "return tostring(zephyn.waitForTasks(5))"));
    EXPECT_EQ("other1@0 other2@0 other3@0 done2@0", eval(L, "return traced()"));
    EXPECT_EQ(0, zephyn::pending_task_count(L));
}

// Expected text lists the outer status, the inner status, then the first two results. A failure
// gives "true false broken nil": the inner pcall catches the error, so the outer one succeeds.
// "unwaited" is a lone result, so nil follows it.
TEST_F(EventLoop, WakeUpsReachTheCallThroughNestedTaskSafePcalls) {
    struct Case {
        const char* call;
        const char* expected;
    } cases[] = {
        {"hostWait(0.001, 'value')", "true true value 2"},
        {"hostWait(0.001, 'broken', 'fail')", "true false broken nil"},
        {"hostWait(0.001, 'x', 'raise')", "true false cannot push nil"},
        {"hostWait(0, 'early', 'now')", "true true early 2"},
        {"hostWait(-1, 'x')", "true true unwaited nil"},
    };
    for (const Case& c : cases) {
        start(true);
        post(L, "nested", std::string(R"(function()
            local ok, inner = VoEventLoop.pcall(function()
                local ok, a, b = VoEventLoop.pcall(function() return )") + c.call + R"( end)
                return tostring(ok) .. " " .. tostring(a) .. " " .. tostring(b)
            end)
            result = tostring(ok) .. " " .. inner
        end)");
        ASSERT_EQ("", protect(L, [&] { zephyn::run_ready_tasks(L); }));
        EXPECT_EQ("true", eval(L, "return tostring(zephyn.waitForTasks(5))")) << c.call;
        EXPECT_EQ(std::string(c.expected), eval(L, "return result")) << c.call;
        EXPECT_EQ(0, zephyn::pending_task_count(L)) << c.call;
    }
}

// Compares the hook function and its mask after the failure, and also checks that the line count
// keeps growing, since a hook could be registered yet no longer firing.
TEST_F(EventLoop, AFailedWaitLeavesTheTasksOwnDebugHookInPlace) {
    post(L, "hooked", R"(function()
        local lines = 0
        local hook = function() lines = lines + 1 end
        debug.sethook(hook, "l")
        local ok, err = VoEventLoop.pcall(hostWait, 0.001, "broken", "fail")
        local now = lines
        local h, mask = debug.gethook()
        debug.sethook()
        result = tostring(ok) .. " " .. err .. " " .. tostring(h == hook) .. " " .. mask .. " " ..
            tostring(lines > now)
    end)");
    ASSERT_EQ("", protect(L, [&] { zephyn::run_ready_tasks(L); }));
    EXPECT_EQ("true", eval(L, "return tostring(zephyn.waitForTasks(5))"));
    EXPECT_EQ("false broken true l true", eval(L, "return result"));
}

TEST_F(EventLoop, AWaitOutsideATaskIsAnErrorAndStartsNothing) {
    // The main state is not a task, so there is nothing to park. The second case is in a task, but
    // the plain pcall is a C call that cannot be yielded across.
    EXPECT_EQ("hostWait: must be called inside a task", eval(L, "return select(2, pcall(hostWait, 0, 'x'))"));
    post(L, "t", R"(function() message = select(2, pcall(hostWait, 0, "x")) end)");
    ASSERT_EQ("", protect(L, [&] { zephyn::run_ready_tasks(L); }));
    EXPECT_EQ("hostWait: cannot yield inside pcall or a C function (use VoEventLoop.pcall)",
              eval(L, "return message"));
    EXPECT_EQ(0, zephyn::waiting_task_count(L));
}

TEST_F(EventLoop, WaitForTasksGivesUpAtItsLimitAndTheHostStillCloses) {
    post(L, "slow", R"(function() hostWait(60, "late") end)");
    ASSERT_EQ("", protect(L, [&] { zephyn::run_ready_tasks(L); }));
    EXPECT_EQ("false", eval(L, "return tostring(zephyn.waitForTasks(0.01))"));
    EXPECT_EQ(1, zephyn::waiting_task_count(L));
    EXPECT_EQ(0, zephyn::clock_now(L));
    // The 60-second timer never fires, so its Job is still in running_jobs; TearDown frees it
    // after this reset.
    host_.reset();  // closes the loop with the work still pending
}

TEST_F(EventLoop, DrivingTheSchedulerFromATaskIsRefused) {
    post(L, "t", R"(function() message = select(2, pcall(zephyn.waitForTasks, 1)) end)");
    ASSERT_EQ("", protect(L, [&] { zephyn::run_ready_tasks(L); }));
    // The gsub removes a leading "chunk:line: " position, and the extra parentheses drop its
    // second result, the replacement count.
    EXPECT_EQ("zephyn.waitForTasks: cannot run the scheduler from inside a task or timer",
              eval(L, "return (message:gsub('^[^:]+:%d+: ', ''))"));
}

// {======================================================================
// run_event_loop

TEST_F(EventLoop, RunEventLoopOnAVirtualClockSkipsAheadToEachDueTime) {
    post(L, "sleeper", R"(function() VoEventLoop.sleep(3600); note("hour"); VoEventLoop.sleep(60); note("more") end)");
    ASSERT_EQ("", eval(L, R"(VoEventLoop.onPulse(1000, function() note("pulse") end))"));
    // Returns when the last task ends at 3660, although the pulse is still armed for 4000; a
    // repeating timer alone does not keep the loop going.
    zephyn::run_event_loop(L);
    EXPECT_EQ("pulse@1000 pulse@2000 pulse@3000 hour@3600 more@3660", eval(L, "return traced()"));
    EXPECT_EQ(0, zephyn::pending_task_count(L));
}

// The 3600-second timer would hold the test for an hour if timers kept the loop alive. The two
// tasks cover both sources of wake-ups: the scheduler's own sleep and a libuv timer.
TEST_F(EventLoop, RunEventLoopOnTheRealClockEndsWithTheLastTask) {
    start(false);
    ASSERT_EQ("", eval(L, R"(
        pulses = 0
        VoEventLoop.onPulse(0.001, function() pulses = pulses + 1 end)
        VoEventLoop.afterDelay(3600, function() note("never") end)
    )"));
    post(L, "sleeper", R"(function() VoEventLoop.sleep(0.02); VoEventLoop.yieldToScheduler(); done = "slept" end)");
    post(L, "waiter", R"(function() waited = hostWait(0.01, "waited") end)");
    zephyn::run_event_loop(L);
    EXPECT_EQ("slept waited true", eval(L, "return done .. ' ' .. waited .. ' ' .. tostring(pulses > 0)"));
    EXPECT_EQ(0, zephyn::pending_task_count(L));
    EXPECT_GE(zephyn::clock_now(L), 0.02);
}

// With no timer, sleeper or libuv work left, the loop must return rather than block. The task
// remains pending and the log reports how many were left.
TEST_F(EventLoop, RunEventLoopGivesUpOnTasksThatNothingCanWake) {
    start(false);
    post(L, "forgotten", R"(function() hostWait(0, "x", "never") end)");
    zephyn::run_event_loop(L);
    EXPECT_EQ(1, zephyn::pending_task_count(L));
    EXPECT_EQ("VoEventLoop: 1 task(s) wait on the host with nothing left to wake them", eval(L, "return errors()"));
}

}  // namespace
