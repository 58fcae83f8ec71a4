-- VoWorkerThreads.call: functions on worker threads, values copied both
-- ways, errors raised again in the calling task.

-- Runs f as a task, waits for its worker jobs, and returns the packed
-- results of VoEventLoop.pcall(f).
local function inTask(f)
  local result
  import("VoEventLoop").pcall(function()
    import("ZpFunctionContext").postAsyncTaskWithContext("spec task", function()
      local function pack(...) return { n = select("#", ...), ... } end
      result = pack(import("VoEventLoop").pcall(f))
    end)
  end)
  assert.is_true(zephyn.waitForTasks(20))
  return result
end

local function call(args)
  return inTask(function() return import("VoWorkerThreads").call(args) end)
end

describe("VoWorkerThreads.call", function()
  describe("copying", function()
    it("passes parameters and returns results as plain values", function()
      local result = call {
        params = { 1.5, "a\0b", true, { list = { 1, 2, 3 }, [10] = { deep = { "x" } } } },
        func = function(n, s, b, t)
          return n * 2, s .. "!", not b, t.list[3] + t[10].deep[1]:len(), nil, t
        end,
      }
      assert.same({ n = 7, true, 3, "a\0b!", false, 4, nil,
        { list = { 1, 2, 3 }, [10] = { deep = { "x" } } } }, result)
    end)

    it("keeps shared and cyclic tables so", function()
      local shared = { "s" }
      local cyclic = {}
      cyclic.self = cyclic
      local result = call {
        params = { { a = shared, b = shared }, cyclic },
        func = function(t, c) return t.a == t.b, c.self == c, c end,
      }
      assert.is_true(result[2])
      assert.is_true(result[3])
      local back = result[4]
      assert.equal(back, back.self)
    end)

    it("calls a function of no parameters and no results", function()
      assert.same({ n = 1, true }, call { func = function(...) assert(select("#", ...) == 0) end })
    end)

    it("returns more results than a Lua stack starts with", function()
      local result = call { params = { 500 }, func = function(n)
        local t = {}
        for i = 1, n do t[i] = i end
        return unpack(t)
      end }
      assert.equal(501, result.n)
      assert.equal(500, result[501])
    end)
  end)

  describe("functions", function()
    it("runs each of more distinct functions than a worker keeps loaded", function()
      -- Each chunk differs, and every one is called twice, so that calls
      -- find their function both loaded and after the worker started over.
      local functions = {}
      for i = 1, 150 do
        functions[i] = assert(loadstring("return function(x) return x + " .. i .. " end"))()
      end
      local result = inTask(function()
        local sums = {}
        for round = 1, 2 do
          for i, f in ipairs(functions) do
            sums[#sums + 1] = import("VoWorkerThreads").call { params = { round * 1000 }, func = f } - i
          end
        end
        return sums
      end)
      assert.is_true(result[1])
      for k, sum in ipairs(result[2]) do assert.equal(k <= 150 and 1000 or 2000, sum) end
    end)
  end)

  describe("waiting", function()
    it("lets timers fire and other tasks run while the calling task waits", function()
      -- The worker waits for a file that a timer and then a task write;
      -- were the main thread blocked, it would give up after 20 seconds.
      local path = os.tmpname()
      os.remove(path)
      finally(function() os.remove(path) end)
      local function append(text)
        local f = assert(io.open(path, "a"))
        f:write(text)
        f:close()
      end
      local VoEventLoop = import "VoEventLoop"
      local ZpFunctionContext = import "ZpFunctionContext"
      local result
      ZpFunctionContext.postAsyncTaskWithContext("waiter", function()
        result = { VoEventLoop.pcall(import("VoWorkerThreads").call, {
          params = { path },
          func = function(p)
            for _ = 1, 2000 do
              local f = io.open(p)
              local text = f and f:read("*a")
              if f then f:close() end
              if text == "timer,task" then return text end
              os.execute("sleep 0.01")
            end
            return "gave up"
          end,
        }) }
      end)
      VoEventLoop.afterDelay(1, function()
        append("timer,")
        ZpFunctionContext.postAsyncTaskWithContext("writer", function() append("task") end)
      end)
      zephyn.advance(1)
      assert.is_true(zephyn.waitForTasks(30))
      assert.same({ true, "timer,task" }, result)
    end)

    it("gives every one of many calls in flight its own results", function()
      -- More calls than the pool has threads, all queued in one round.
      local ZpFunctionContext = import "ZpFunctionContext"
      local results, count = {}, 200
      import("VoEventLoop").pcall(function()
        for i = 1, count do
          ZpFunctionContext.postAsyncTaskWithContext("caller " .. i, function()
            results[i] = import("VoWorkerThreads").call { params = { i }, func = function(n) return n * n end }
          end)
        end
      end)
      assert.is_true(zephyn.waitForTasks(20))
      for i = 1, count do assert.equal(i * i, results[i]) end
    end)

    it("gives every call its results when more are queued or finished than the rings hold", function()
      -- 3000 calls in one round, of about 50 us each: past the 1024 slots
      -- each way, the rest wait on the main thread's side or in the
      -- finished jobs' overflow.
      local ZpFunctionContext = import "ZpFunctionContext"
      local function job(n)
        local x = 0
        for i = 1, 20000 do x = x + i end
        return -n, x
      end
      local results, count = {}, 3000
      import("VoEventLoop").pcall(function()
        for i = 1, count do
          ZpFunctionContext.postAsyncTaskWithContext("caller", function()
            results[i] = import("VoWorkerThreads").call { params = { i }, func = job }
          end)
        end
      end)
      assert.is_true(zephyn.waitForTasks(20))
      for i = 1, count do assert.equal(-i, results[i]) end
    end)

    it("wakes every waiting task whenever its call is posted or finishes", function()
      -- Rounds of 1 to 8 calls of 0 to about 200 us, each round waited for
      -- and followed by 0 to about 2 ms of work on the main thread, so that
      -- calls come while threads poll, go to sleep or sleep, and finish
      -- while the main thread polls, goes to block or blocks. A wake-up
      -- lost on either side leaves a call waiting, and waitForTasks gives
      -- up.
      local ZpFunctionContext = import "ZpFunctionContext"
      local VoWorkerThreads = import "VoWorkerThreads"
      local function spin(n, value)
        local x = 0
        for i = 1, n do x = x + i end
        return value, x
      end
      local seed = 7
      local function random(n)
        seed = seed * 16807 % 2147483647
        return seed % n
      end
      local results = {}
      for round = 1, 300 do
        local expected = {}
        import("VoEventLoop").pcall(function()
          for c = 1, 1 + random(8) do
            local n = random(3) == 0 and 0 or random(60000)
            expected[c] = c
            ZpFunctionContext.postAsyncTaskWithContext("caller", function()
              results[c] = VoWorkerThreads.call { params = { n, c }, func = spin }
            end)
          end
        end)
        assert.is_true(zephyn.waitForTasks(20), "round " .. round)
        assert.same(expected, results)
        results = {}
        spin(random(4) == 0 and 0 or random(700000))
      end
    end)
  end)

  describe("the worker's state", function()
    for _, platform in ipairs({ "win", "mac" }) do
      it("has the platform's globals on " .. platform, { platform = platform }, function()
        local result = call {
          func = function()
            return WIN_ENV, MAC_ENV, type(import("VoWorkspace").safeExecute), type(import("ZpErrors").throwUserError)
          end,
        }
        assert.same({ n = 5, true, platform == "win", platform == "mac", "function", "function" }, result)
      end)
    end

    it("keeps one call's globals and environment from the next", function()
      local first = call { func = function()
        leaked = "yes"
        getmetatable(getfenv(1)).__index = nil  -- this call's own view of the globals
        return leaked
      end }
      local second = call { func = function() return leaked, type(print) end }
      assert.same({ n = 2, true, "yes" }, first)
      assert.same({ n = 3, true, nil, "function" }, second)
    end)

    it("imports only the worker's modules", function()
      local result = call { func = function() return import "VoDialogs" end }
      assert.is_false(result[1])
      assert.matches("import: no module named 'VoDialogs' on a worker thread", result[2], 1, true)
    end)
  end)

  describe("errors", function()
    it("raises the worker's error again in the calling task", function()
      local cases = {
        { function() error("plain", 0) end, "plain" },
        { function() error({ code = 7 }) end, { code = 7 } },
        { function() error(setmetatable({}, { __tostring = function() return "shown" end })) end, "shown" },
        { function() local x = nil; return x.field end, "attempt to index local 'x' (a nil value)" },
      }
      for _, case in ipairs(cases) do
        local result = call { func = case[1] }
        assert.is_false(result[1])
        if type(case[2]) == "string" then
          assert.equal(case[2], (result[2]:gsub("^[^:]*:%d+: ", "")))
        else
          assert.same(case[2], result[2])
        end
      end
    end)

    it("raises an error for os.exit on the worker, and the host goes on", function()
      for _, code in ipairs { 0, 3 } do
        local result = call { params = { code }, func = function(c) os.exit(c) end }
        assert.same({ false, "os.exit: a worker function cannot end the host" },
          { result[1], (tostring(result[2]):gsub("^[^:]*:%d+: ", "")) })
      end
      assert.same({ n = 2, true, 4 }, call { func = function() return 2 + 2 end })
    end)

    it("keeps a user error a user error", function()
      local result = call { func = function() import("ZpErrors").throwUserError("For the user.") end }
      assert.is_false(result[1])
      assert.is_true(import("ZpErrors").isUserError(result[2]))
      assert.equal("For the user.", tostring(result[2]))
    end)

    local upvalue = 1
    local cases = {
      { "a call without named arguments", "f", "VoWorkerThreads.call: must use named arguments syntax" },
      { "a missing func", {}, "VoWorkerThreads.call: func must be a Lua function, got nil" },
      { "a C function", { func = print }, "VoWorkerThreads.call: func must be a Lua function, got a C function" },
      { "a function with upvalues", { func = function() return upvalue end },
        "VoWorkerThreads.call: func must not use upvalues: it runs in a Lua state of its own and may use only its parameters" },
      { "params that are not a table", { params = "x", func = function() end },
        "VoWorkerThreads.call: params must be a table, got string" },
      { "a function among the params", { params = { 1, { f = print } }, func = function() end },
        "VoWorkerThreads.call: params[2].f is a function, which cannot be copied to a worker thread" },
      { "a table with a metatable among the params", { params = { setmetatable({}, {}) }, func = function() end },
        "VoWorkerThreads.call: params[1] is a table with a metatable, which cannot be copied to a worker thread" },
      { "a function key among the params", { params = { { [print] = 1 } }, func = function() end },
        "VoWorkerThreads.call: params[1][function key] is a function, which cannot be copied to a worker thread" },
      { "a function among the results", { func = function() return 1, { co = coroutine.create(function() end) } end },
        "VoWorkerThreads.call: result[2].co is a thread, which cannot be copied back from the worker thread" },
    }
    for _, case in ipairs(cases) do
      it("refuses " .. case[1], function()
        local result = call(case[2])
        assert.same({ n = 2, false }, { n = 2, result[1] })
        assert.equal(case[3], (result[2]:gsub("^[^:]*:%d+: ", "")))
      end)
    end

    it("refuses a call from outside a task", function()
      assert.has_error(function() import("VoWorkerThreads").call { func = function() end } end,
        "VoWorkerThreads.call: must be called inside a task")
    end)

    it("refuses a call inside a plain pcall of a task", function()
      local result = inTask(function()
        return pcall(import("VoWorkerThreads").call, { func = function() end })
      end)
      assert.same({ n = 3, true, false,
        "VoWorkerThreads.call: cannot yield inside pcall or a C function (use VoEventLoop.pcall)" }, result)
    end)
  end)
end)
