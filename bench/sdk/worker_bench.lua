-- VoWorkerThreads.call: the round-trip cost of one call with a trivial
-- function, and the throughput of 100 calls in flight from 100 tasks.
--   zephyn run bench/sdk/worker_bench.lua [rounds]

local rounds = tonumber((...)) or 2000
local VoWorkerThreads = import "VoWorkerThreads"
local ZpFunctionContext = import "ZpFunctionContext"

local function trivial(x) return x end

local clock = os.clock
local now = zephyn.now

local function report(label, calls, seconds)
  print(string.format("%-40s %8d calls %9.3f ms %9.1f us/call %10.0f calls/s",
    label, calls, seconds * 1000, seconds * 1e6 / calls, calls / seconds))
end

ZpFunctionContext.postAsyncTaskWithContext("round trips", function()
  for _ = 1, 50 do VoWorkerThreads.call { params = { 1 }, func = trivial } end  -- warm the worker states
  local start, cpu = now(), clock()
  for i = 1, rounds do VoWorkerThreads.call { params = { i }, func = trivial } end
  report("one call at a time (wall)", rounds, now() - start)
  report("one call at a time (process CPU)", rounds, clock() - cpu)

  local tasks, batches = 100, math.max(1, math.floor(rounds / 100))
  local start2 = now()
  for _ = 1, batches do
    local left = tasks
    for t = 1, tasks do
      ZpFunctionContext.postAsyncTaskWithContext("caller " .. t, function()
        VoWorkerThreads.call { params = { t }, func = trivial }
        left = left - 1
      end)
    end
    while left > 0 do import("VoEventLoop").sleep(0) end
  end
  report("100 tasks, 100 calls in flight", tasks * batches, now() - start2)
end)
