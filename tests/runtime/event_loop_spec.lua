-- VoEventLoop: tasks, the task-safe pcall, where a yield is possible, and
-- timers, on the virtual clock.

local VoEventLoop = import "VoEventLoop"
local ZpFunctionContext = import "ZpFunctionContext"

local function task(name, f)
  ZpFunctionContext.postAsyncTaskWithContext(name, function() f() end)
end

local errors_logged = dofile(zephyn.specDir .. "/helpers.lua").errorsLogged

-- The message without the "file:line: " prefixes of the calls.
local function bare(message)
  message = tostring(message)
  repeat
    local n
    message, n = message:gsub("^[^\n:]+:%d+: ", "")
  until n == 0
  return message
end

describe("VoEventLoop", function()
  describe("tasks", function()
    it("run in post order and interleave where they yield", function()
      local trace = {}
      for _, name in ipairs { "a", "b", "c" } do
        task(name, function()
          trace[#trace + 1] = name .. "1"
          VoEventLoop.yieldToScheduler()
          trace[#trace + 1] = name .. "2"
        end)
      end
      assert.same({}, trace)
      zephyn.runTasks()
      assert.same({ "a1", "b1", "c1", "a2", "b2", "c2" }, trace)
    end)

    it("wake by due time, then by the order they went to sleep", function()
      local trace = {}
      local sleeps = { { "late", 2 }, { "first", 1 }, { "second", 1 }, { "now", 0 } }
      for _, s in ipairs(sleeps) do
        task(s[1], function()
          VoEventLoop.sleep(s[2])
          trace[#trace + 1] = s[1] .. "@" .. zephyn.now()
        end)
      end
      zephyn.runTasks()
      assert.same({ "now@0" }, trace)
      zephyn.advance(0.5)
      assert.same({ "now@0" }, trace)
      zephyn.advance(10)
      assert.same({ "now@0", "first@1", "second@1", "late@2" }, trace)
      assert.equal(10.5, zephyn.now())
    end)

    it("counts a task's own coroutine.yield as a yield to the scheduler", function()
      local trace = {}
      task("a", function() trace[#trace + 1] = "a1"; coroutine.yield("ignored"); trace[#trace + 1] = "a2" end)
      task("b", function() trace[#trace + 1] = "b" end)
      zephyn.runTasks()
      assert.same({ "a1", "b", "a2" }, trace)
    end)

    it("logs an error that ends a task and goes on with the others", function()
      local done = false
      task("broken", function() error("boom") end)
      task("fine", function() VoEventLoop.sleep(1); done = true end)
      zephyn.advance(1)
      assert.is_true(done)
      local logged = errors_logged()
      assert.equal(1, #logged)
      assert.matches('^VoEventLoop: task "broken" failed: [^\n]*event_loop_spec.lua:%d+: boom\nstack traceback:', logged[1])
    end)

    it("stops a task that keeps yielding while the clock stands still", function()
      local spin = true
      task("spinner", function() while spin do VoEventLoop.yieldToScheduler() end end)
      local ok, err = pcall(zephyn.runTasks)
      spin = false
      assert.is_false(ok)
      assert.equal("zephyn.runTasks: tasks kept yielding for 10000 rounds without the clock moving", bare(err))
    end)

    it("refuses to drive the scheduler from inside a task or a timer", function()
      local messages = {}
      task("nested", function()
        messages[#messages + 1] = select(2, pcall(zephyn.advance, 1))
      end)
      VoEventLoop.afterDelay(0, function()
        messages[#messages + 1] = select(2, pcall(zephyn.runTasks))
      end)
      zephyn.runTasks()
      -- ready tasks first, then what is due
      assert.same({
        "zephyn.advance: cannot run the scheduler from inside a task or timer",
        "zephyn.runTasks: cannot run the scheduler from inside a task or timer",
      }, messages)
    end)
  end)

  describe("pcall", function()
    it("lets a task sleep inside the protected call, nested too", function()
      local trace = {}
      task("sleeper", function()
        local ok, a, b = VoEventLoop.pcall(function(x)
          local inner_ok, v = VoEventLoop.pcall(function()
            VoEventLoop.sleep(1)
            trace[#trace + 1] = "inner@" .. zephyn.now()
            return x + 1
          end)
          VoEventLoop.sleep(1)
          trace[#trace + 1] = "outer@" .. zephyn.now()
          return inner_ok, v
        end, 41)
        trace[#trace + 1] = tostring(ok) .. " " .. tostring(a) .. " " .. tostring(b)
      end)
      zephyn.advance(1)
      assert.same({ "inner@1" }, trace)
      zephyn.advance(1)
      assert.same({ "inner@1", "outer@2", "true true 42" }, trace)
    end)

    it("catches an error raised after a sleep", function()
      local result
      task("t", function()
        result = { VoEventLoop.pcall(function() VoEventLoop.sleep(1); error({ code = 7 }) end) }
      end)
      zephyn.advance(1)
      assert.is_false(result[1])
      assert.same({ code = 7 }, result[2])
    end)

    -- Inside a task and outside it, the same results as Lua's pcall.
    local cases = {
      { "results", function() return 1, nil, 3 end, { true, 1, nil, 3 }, 4 },
      { "no results", function() end, { true }, 1 },
      { "a string error", function() error("bad", 0) end, { false, "bad" }, 2 },
      { "a non-callable value", nil, { false, "attempt to call a nil value" }, 2 },
      { "a C function", math.max, { true, 3 }, 2, 3, 1 },
      { "a callable table", setmetatable({}, { __call = function(_, v) return v end }), { true, "v" }, 2, "v" },
    }
    for _, case in ipairs(cases) do
      it("gives " .. case[1] .. " as pcall does, in a task and outside", function()
        local args = { select(5, unpack(case)) }
        local outside = { VoEventLoop.pcall(case[2], unpack(args)) }
        local inside, n
        task("t", function()
          local function pack(...) return { ... }, select("#", ...) end
          inside, n = pack(VoEventLoop.pcall(case[2], unpack(args)))
        end)
        zephyn.runTasks()
        assert.same(case[3], outside)
        assert.same(case[3], inside)
        assert.equal(case[4], n)
      end)
    end
  end)

  describe("canYieldToScheduler", function()
    it("is true only where a task can yield", function()
      local seen = {}
      local function note(where) seen[where] = VoEventLoop.canYieldToScheduler() end
      note("main chunk")
      VoEventLoop.afterDelay(0, function() note("timer callback") end)
      task("t", function()
        note("task")
        VoEventLoop.pcall(function() note("VoEventLoop.pcall in a task") end)
        pcall(function() note("plain pcall in a task") end)
        VoEventLoop.pcall(function() pcall(function() note("plain pcall inside VoEventLoop.pcall") end) end)
        coroutine.wrap(function() note("own coroutine in a task") end)()
        table.sort({ 2, 1 }, function(a, b) note("sort comparator"); return a < b end)
      end)
      zephyn.runTasks()
      assert.same({
        ["main chunk"] = false,
        ["timer callback"] = false,
        ["task"] = true,
        ["VoEventLoop.pcall in a task"] = true,
        ["plain pcall in a task"] = false,
        ["plain pcall inside VoEventLoop.pcall"] = false,
        ["own coroutine in a task"] = false,
        ["sort comparator"] = false,
      }, seen)
      assert.equal(VoEventLoop.canYieldToScheduler, VoEventLoop.canYieldToScheduler)
    end)

    it("matches sleep and yieldToScheduler: they raise where it is false", function()
      local outside = "must be called inside a task"
      local in_pcall = "cannot yield inside pcall or a C function (use VoEventLoop.pcall)"
      local messages = {}
      local function try(where, f) messages[where] = bare(select(2, pcall(f))) end
      try("sleep in the main chunk", function() VoEventLoop.sleep(1) end)
      VoEventLoop.afterDelay(0, function() try("yield in a timer", VoEventLoop.yieldToScheduler) end)
      task("t", function()
        try("sleep in plain pcall", function() VoEventLoop.sleep(1) end)
        try("yield in own coroutine", function() coroutine.wrap(function() VoEventLoop.yieldToScheduler() end)() end)
      end)
      zephyn.runTasks()
      assert.same({
        ["sleep in the main chunk"] = "VoEventLoop.sleep: " .. outside,
        ["yield in a timer"] = "VoEventLoop.yieldToScheduler: " .. outside,
        ["sleep in plain pcall"] = "VoEventLoop.sleep: " .. in_pcall,
        ["yield in own coroutine"] = "VoEventLoop.yieldToScheduler: " .. outside,
      }, messages)
      assert.equal(0, #errors_logged())
    end)
  end)

  describe("arguments", function()
    local f = function() end
    local cases = {
      { VoEventLoop.sleep, { "1" }, "bad argument #1 to 'VoEventLoop.sleep' (number expected, got string)" },
      { VoEventLoop.sleep, { -1 }, "bad argument #1 to 'VoEventLoop.sleep' (finite seconds of 0 or more expected)" },
      { VoEventLoop.sleep, { 0 / 0 }, "bad argument #1 to 'VoEventLoop.sleep' (finite seconds of 0 or more expected)" },
      { VoEventLoop.afterDelay, { 1 }, "bad argument #2 to 'VoEventLoop.afterDelay' (function expected, got nil)" },
      { VoEventLoop.afterDelay, { math.huge, f }, "bad argument #1 to 'VoEventLoop.afterDelay' (finite seconds of 0 or more expected)" },
      { VoEventLoop.onPulse, { 0, f }, "bad argument #1 to 'VoEventLoop.onPulse' (a period greater than 0 expected)" },
      { VoEventLoop.onPulse, { nil, f }, "bad argument #1 to 'VoEventLoop.onPulse' (number expected, got nil)" },
    }
    it("are checked, naming the operation", function()
      for _, case in ipairs(cases) do
        local ok, err = pcall(case[1], unpack(case[2], 1, 2))
        assert.is_false(ok)
        assert.equal(case[3], bare(err))
      end
    end)
  end)

  describe("timers", function()
    it("fire in time order; a pulse due several times in one advance fires each time", function()
      local trace = {}
      local function note(what) return function() trace[#trace + 1] = what .. "@" .. zephyn.now() end end
      VoEventLoop.onPulse(1, note("pulse"))
      VoEventLoop.afterDelay(2.5, note("delay"))
      VoEventLoop.afterDelay(2, note("tie"))  -- armed before the pulse re-armed at 1
      task("t", function() VoEventLoop.sleep(1.5); note("task")() end)
      zephyn.advance(3)
      assert.same({ "pulse@1", "task@1.5", "tie@2", "pulse@2", "delay@2.5", "pulse@3" }, trace)
    end)

    it("run an afterDelay callback once", function()
      local calls = 0
      VoEventLoop.afterDelay(1, function() calls = calls + 1 end)
      zephyn.advance(0.999)
      assert.equal(0, calls)
      zephyn.advance(10)
      assert.equal(1, calls)
    end)

    it("stop as a method and as a plain call, twice, and before or after firing", function()
      local calls = { method = 0, dot = 0, fired = 0 }
      local method = VoEventLoop.onPulse(1, function() calls.method = calls.method + 1 end)
      local dot = VoEventLoop.afterDelay(1, function() calls.dot = calls.dot + 1 end)
      local fired = VoEventLoop.afterDelay(0.5, function() calls.fired = calls.fired + 1 end)
      zephyn.advance(0.5)
      method:stop()
      method:stop()
      dot.stop()
      fired:stop()
      zephyn.advance(5)
      assert.same({ method = 0, dot = 0, fired = 1 }, calls)
    end)

    it("stop inside their own callback", function()
      local count, pulse = 0, nil
      pulse = VoEventLoop.onPulse(1, function()
        count = count + 1
        if count == 3 then pulse:stop() end
      end)
      zephyn.advance(10)
      assert.equal(3, count)
    end)

    it("log an error in a callback and keep firing", function()
      local after = 0
      VoEventLoop.onPulse(1, function() error("pulse failed") end)
      VoEventLoop.afterDelay(2, function() after = after + 1 end)
      zephyn.advance(2)
      assert.equal(1, after)
      local logged = errors_logged()
      assert.equal(2, #logged)
      assert.matches("^VoEventLoop: timer callback failed: [^\n]*event_loop_spec.lua:%d+: pulse failed\nstack traceback:", logged[2])
    end)

    it("log an error value that is not text and keep firing the others", function()
      local trace = {}
      local cases = {
        { function() error({}) end, "%(error object is a table value%)" },
        { function() error() end, "%(error object is a nil value%)" },
        { function() error(setmetatable({}, { __tostring = function() return "described" end })) end, "described" },
        { function() error(true) end, "%(error object is a boolean value%)" },
      }
      for i, case in ipairs(cases) do VoEventLoop.afterDelay(i, case[1]) end
      VoEventLoop.afterDelay(10, function() trace[#trace + 1] = "timer" end)
      task("sleeper", function() VoEventLoop.sleep(11); trace[#trace + 1] = "task" end)
      zephyn.advance(12)
      assert.same({ "timer", "task" }, trace)
      local logged = errors_logged()
      assert.equal(#cases, #logged)
      for i, case in ipairs(cases) do
        assert.matches("^VoEventLoop: timer callback failed: " .. case[2] .. "\nstack traceback:", logged[i])
      end
    end)

    it("do not move a clock that is not advanced", function()
      local fired = false
      VoEventLoop.afterDelay(0, function() fired = true end)
      zephyn.runTasks()
      assert.is_true(fired)
      assert.equal(0, zephyn.now())
    end)
  end)
end)

describe("a task that keeps yielding", { config = { Plugins = { taskYieldLimit = 50 } } }, function()
  -- yields: how many in a row between pauses; pause(): what the task does
  -- between them; stopped: whether the limit stops it.
  local cases = {
    { "with nothing between its yields is stopped past the limit", yields = 51, stopped = true },
    { "with a plain coroutine.yield counts as yielding", yields = 51, yield = coroutine.yield, stopped = true },
    { "under its own VoEventLoop.pcall is stopped all the same", yields = 51, catching = true, stopped = true },
    { "up to the limit, then sleeping, counts afresh and goes on", yields = 50,
      pause = function() VoEventLoop.sleep(0) end, stopped = false },
  }
  for _, case in ipairs(cases) do
    it(case[1], function()
      local yield = case.yield or VoEventLoop.yieldToScheduler
      local finished = false
      task("poll", function()
        for _ = 1, 3 do
          for _ = 1, case.yields do
            if case.catching then VoEventLoop.pcall(yield) else yield() end
          end
          if case.pause then case.pause() end
        end
        finished = true
      end)
      for _ = 1, 4 do zephyn.runTasks() end
      local logged = errors_logged()
      if case.stopped then
        assert.is_false(finished)
        assert.equal(1, #logged)
        assert.matches('^VoEventLoop: task "poll" failed: task "poll" was stopped after 50 yields in a row, the limit'
          .. ' for a task that yields without sleeping or waiting %(Plugins.taskYieldLimit%)\n', logged[1])
      else
        assert.same({ true, {} }, { finished, logged })
      end
    end)
  end
end)
