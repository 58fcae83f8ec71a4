-- VoWorkerThreads.call: the round trip of one call at a time, and the rate
-- of 100 calls in flight against it, for a trivial function and for two
-- jobs that compute: a loop of about 10 us on one core, and one of about
-- 100 us (run a tenth as many times).
--   zephyn run bench/sdk/worker_bench.lua [calls]
--
-- "100 in flight": 100 tasks, each calling again as soon as its call
-- returns, so that 100 calls are always queued or running. "A task per
-- call": batches of 100 new tasks that call once each, which adds the
-- cost of posting and ending a task to every call. Wall-clock times, best
-- of five rounds.
--
-- The main thread's share: its processor time (the kernel's count for the
-- thread, /proc/self/task/PID/schedstat, which a spell off the core does
-- not inflate) per trivial call with 100 in flight, against the floor of
-- the same Lua-side work in bare Lua on the same thread: 100 coroutines,
-- each building a call's two argument tables as the caller does and
-- yielding them (the task parking), resumed with its result (the task
-- woken), the parameters copied into a table (the copy to the worker) and
-- the result out of one (the copy back). The floor leaves out what only a
-- hand-off to another thread needs: the wait's ticket, the job, the rings
-- and the scheduler's records, and the memory that moves between cores.
-- The main thread's time includes its polling for finished jobs. Both are
-- measured in alternate rounds, a floor round over five times the calls
-- (a round of the floor is short, and its figures spread), and the medians
-- of nine rounds compared, with the spread of each beside it. Pinning the
-- main thread to its core left the floor's spread as it was and raised the
-- calls' share (the core is shared with whatever else runs), so it is not
-- pinned. Goal: at most 1.5 times the floor.

local calls = tonumber((...)) or 20000
local VoWorkerThreads = import "VoWorkerThreads"
local ZpFunctionContext = import "ZpFunctionContext"
local VoEventLoop = import "VoEventLoop"

local now = zephyn.now
local inFlight = 100
local rounds = 5
local shareRounds = 9

local function loop(x, n)
  local sum = 0
  for i = 1, n do sum = sum + i % 7 end
  return x + sum
end

local functions = {
  { name = "trivial function", func = function(x) return x end, arg = 0, calls = calls },
  { name = "10 us job", func = loop, arg = 1000, calls = calls },
  { name = "100 us job", func = loop, arg = 10000, calls = calls / 10 },
}

local function call(f, i)
  return VoWorkerThreads.call { params = { i, f.arg }, func = f.func }
end

-- Waits in the calling task until done() is true, without keeping the
-- main thread busy meanwhile.
local function waitFor(done)
  while not done() do VoEventLoop.sleep(0.001) end
end

local shapes = {
  { name = "one call at a time", run = function(f)
      for i = 1, f.calls do call(f, i) end
    end },
  { name = "100 in flight", run = function(f)
      local left = inFlight
      for t = 1, inFlight do
        ZpFunctionContext.postAsyncTaskWithContext("caller " .. t, function()
          for i = 1, f.calls / inFlight do call(f, i) end
          left = left - 1
        end)
      end
      waitFor(function() return left == 0 end)
    end },
  { name = "a task per call, 100 at a time", run = function(f)
      local batches, finished = f.calls / inFlight, false
      local function batch(b)
        local left = inFlight
        for t = 1, inFlight do
          ZpFunctionContext.postAsyncTaskWithContext("caller " .. t, function()
            call(f, t)
            left = left - 1
            if left > 0 then return end
            if b == batches then finished = true else batch(b + 1) end
          end)
        end
      end
      batch(1)
      waitFor(function() return finished end)
    end },
}

-- The fastest of five rounds of each shape. The rounds of the shapes
-- take turns, so that a slower spell of a shared machine falls on all.
local function fastest(f)
  local best = {}
  for _ = 1, rounds do
    for s, shape in ipairs(shapes) do
      collectgarbage("collect")
      local start = now()
      shape.run(f)
      best[s] = math.min(best[s] or math.huge, now() - start)
    end
  end
  return best
end

-- Seconds of processor time of the main thread (nil where the kernel does
-- not count them per thread).
local mainThreadSeconds
do
  local stat = io.open("/proc/self/stat")
  local pid = stat and stat:read("*l"):match("^(%d+)")
  if stat then stat:close() end
  local path = pid and "/proc/self/task/" .. pid .. "/schedstat"
  local probe = path and io.open(path)
  if probe then
    probe:close()
    mainThreadSeconds = function()
      local f = io.open(path)
      local ns = f:read("*l"):match("^(%d+)")
      f:close()
      return tonumber(ns) / 1e9
    end
  end
end

-- The bare-Lua floor of the main thread's share of n trivial calls with
-- 100 in flight: seconds of its processor time.
local function floorSeconds(f, n)
  local unpack, create, resume, yield = unpack, coroutine.create, coroutine.resume, coroutine.yield
  local callers = {}
  for t = 1, inFlight do
    callers[t] = create(function()
      for i = 1, n / inFlight do
        yield({ params = { i, f.arg }, func = f.func })
      end
    end)
  end
  local start = mainThreadSeconds()
  local pending = {}
  for t = 1, inFlight do
    local _, request = resume(callers[t])
    pending[t] = request
  end
  local live = inFlight
  while live > 0 do
    for t = 1, inFlight do
      local request = pending[t]
      if request then
        local params = request.params
        local copy = { unpack(params, 1, #params) }  -- to the worker
        local result = { copy[1] }                   -- and back
        local _, nextRequest = resume(callers[t], result[1])
        pending[t] = nextRequest
        if nextRequest == nil then live = live - 1 end
      end
    end
  end
  return mainThreadSeconds() - start
end

local function cores()
  local pipe = io.popen("nproc")
  local n = pipe and tonumber(pipe:read("*l"))
  if pipe then pipe:close() end
  return n or 0
end

ZpFunctionContext.postAsyncTaskWithContext("worker benchmark", function()
  print(string.format("%d calls per round (a tenth for the 100 us job), %d cores for this process",
    calls, cores()))
  local goals = {}
  for _, f in ipairs(functions) do
    for i = 1, 200 do call(f, i) end  -- start the pool and load the function everywhere
    local best = fastest(f)
    for s, shape in ipairs(shapes) do
      print(string.format("%-18s %-32s %7.2f us/call %9.0f calls/s %6.2fx one at a time",
        f.name, shape.name, best[s] * 1e6 / f.calls, f.calls / best[s], best[1] / best[s]))
    end
    if f == functions[1] then
      goals[#goals + 1] = string.format("round trip of a trivial call: %.2f us (goal <= 15 us)",
        best[1] * 1e6 / f.calls)
      if mainThreadSeconds then
        local main, floor = {}, {}
        for r = 1, shareRounds do
          collectgarbage("collect")
          local start = mainThreadSeconds()
          shapes[2].run(f)
          main[r] = mainThreadSeconds() - start
          collectgarbage("collect")
          floor[r] = floorSeconds(f, 5 * f.calls) / 5
        end
        table.sort(main)
        table.sort(floor)
        local middle = (shareRounds + 1) / 2
        local m, fl = main[middle], floor[middle]
        local us = 1e6 / f.calls
        goals[#goals + 1] = string.format("main thread per trivial call, 100 in flight: %.2f us (%.2f-%.2f), " ..
          "bare-Lua floor %.2f us (%.2f-%.2f), %.2fx (goal <= 1.5x)", m * us, main[1] * us,
          main[shareRounds] * us, fl * us, floor[1] * us, floor[shareRounds] * us, m / fl)
      end
    end
    goals[#goals + 1] = string.format("%s, 100 in flight: %.2fx one at a time (goal >= 3x on 4 or more cores)",
      f.name, best[1] / best[2])
  end
  print()
  for _, line in ipairs(goals) do print(line) end
end)
