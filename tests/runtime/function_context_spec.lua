-- ZpFunctionContext: contexts, their cleanup and error handlers, the error
-- dialog, and tasks posted with a context.

local ZpFunctionContext = import "ZpFunctionContext"
local VoEventLoop = import "VoEventLoop"
local VoDialogs = import "VoDialogs"

local errors_logged = dofile(zephyn.specDir .. "/helpers.lua").errorsLogged

local function error_dialogs()
  local texts = {}
  for _, d in ipairs(zephyn.dialogs()) do
    if d.kind == "error" then texts[#texts + 1] = d.text end
  end
  return texts
end

local function bare(message)
  return (tostring(message):gsub("^[^\n:]+:%d+: ", ""))
end

-- Calls f with a context through each way of running one and returns
-- what the caller saw.
local ways = {
  call = function(name, f) return pcall(ZpFunctionContext.callWithContext, name, f) end,
  pcall = function(name, f) return ZpFunctionContext.pcallWithContext(name, f) end,
  task = function(name, f)
    ZpFunctionContext.postAsyncTaskWithContext(name, f)
    zephyn.runTasks()
  end,
}

describe("ZpFunctionContext", function()
  describe("callWithContext", function()
    it("passes a named context and returns every result", function()
      local seen
      local results = { ZpFunctionContext.callWithContext("Spec.call", function(context)
        seen = context.name
        return 1, nil, 3
      end) }
      assert.equal("Spec.call", seen)
      assert.same({ 1, nil, 3 }, results)
    end)

    it("raises the very error value again", function()
      local raised = { code = 1 }
      local ok, err = pcall(ZpFunctionContext.callWithContext, "x", function() error(raised) end)
      assert.is_false(ok)
      assert.equal(raised, err)
    end)

    it("lets f sleep inside a task", function()
      local trace = {}
      ZpFunctionContext.postAsyncTaskWithContext("outer", function()
        local v = ZpFunctionContext.callWithContext("inner", function(context)
          context:addCleanupHandler(function() trace[#trace + 1] = "cleanup@" .. zephyn.now() end)
          VoEventLoop.sleep(2)
          return "slept"
        end)
        trace[#trace + 1] = v
      end)
      zephyn.advance(2)
      assert.same({ "cleanup@2", "slept" }, trace)
    end)
  end)

  describe("pcallWithContext", function()
    it("returns true and the results, or false and the error value", function()
      assert.same({ true, "a", "b" }, { ZpFunctionContext.pcallWithContext("x", function() return "a", "b" end) })
      local raised = { message = "m" }
      local ok, err = ZpFunctionContext.pcallWithContext("x", function() error(raised) end)
      assert.is_false(ok)
      assert.equal(raised, err)
    end)
  end)

  describe("cleanup handlers", function()
    for way, run in pairs(ways) do
      it("run in reverse order when the context ends, also by an error (" .. way .. ")", function()
        local trace = {}
        for _, failing in ipairs { false, true } do
          run("ctx", function(context)
            for i = 1, 2 do
              context:addCleanupHandler(function(ok, message)
                trace[#trace + 1] = i .. " " .. tostring(ok) .. " " .. bare(message)
              end)
            end
            if failing then error("failed") end
          end)
        end
        assert.same({ "2 true nil", "1 true nil", "2 false failed", "1 false failed" }, trace)
      end)
    end

    it("each run protected: a failing handler is logged and the others still run", function()
      local ran = {}
      local results = { ZpFunctionContext.pcallWithContext("Spec.cleanup", function(context)
        context:addCleanupHandler(function() ran[#ran + 1] = "first added" end)
        context:addCleanupHandler(function() error("handler broke") end)
        context:addCleanupHandler(function() ran[#ran + 1] = "last added" end)
        return "result"
      end) }
      assert.same({ true, "result" }, results)
      assert.same({ "last added", "first added" }, ran)
      local logged = errors_logged()
      assert.equal(1, #logged)
      assert.matches('^ZpFunctionContext: cleanup handler of "Spec.cleanup" failed: [^\n]*: handler broke\nstack traceback:', logged[1])
    end)

    it("cannot be added once the context has ended", function()
      local kept
      ZpFunctionContext.callWithContext("done", function(context) kept = context end)
      local ok, err = pcall(kept.addCleanupHandler, kept, function() end)
      assert.is_false(ok)
      assert.equal('addCleanupHandler: the context "done" has ended', bare(err))
    end)
  end)

  describe("error handlers", function()
    it("get the error's value, text, place and traceback, in the order added, before cleanup", function()
      local trace, info = {}, nil
      ZpFunctionContext.pcallWithContext("ctx", function(context)
        context:addCleanupHandler(function() trace[#trace + 1] = "cleanup" end)
        context:addErrorHandler(function(i) info = i; trace[#trace + 1] = "first" end)
        context:addErrorHandler(function() trace[#trace + 1] = "second" end)
        local t = nil
        return t.field
      end)
      assert.same({ "first", "second", "cleanup" }, trace)
      assert.equal("ctx", info.context.name)
      assert.matches("^tests/runtime/function_context_spec.lua:%d+$", info.where)
      assert.equal(info.where .. ": attempt to index local 't' (a nil value)", info.message)
      assert.equal(info.message, info.error)
      assert.matches("^stack traceback:\n", info.traceback)
    end)

    for way, run in pairs(ways) do
      it("find the place of an error that is not a string in the raising function (" .. way .. ")", function()
        local info
        local function raise() error({ message = "user text" }) end
        local line = debug.getinfo(raise, "S").linedefined
        run("ctx", function(context)
          context:addErrorHandler(function(i) info = i end)
          raise()
        end)
        assert.equal("user text", info.message)
        assert.equal("tests/runtime/function_context_spec.lua:" .. line, info.where)
      end)
    end

    it("do not run when the context ends without an error", function()
      local ran = false
      ZpFunctionContext.callWithContext("ok", function(context)
        context:addErrorHandler(function() ran = true end)
      end)
      assert.is_false(ran)
    end)

    local misuse = {
      { "addErrorHandler", { 1 }, "addErrorHandler: function expected, got number" },
      { "addCleanupHandler", {}, "addCleanupHandler: function expected, got nil" },
    }
    for _, case in ipairs(misuse) do
      it(case[1] .. " checks its handler and its context", function()
        ZpFunctionContext.callWithContext("ctx", function(context)
          local ok, err = pcall(context[case[1]], context, unpack(case[2]))
          assert.is_false(ok)
          assert.equal(case[3], bare(err))
          ok, err = pcall(context[case[1]], function() end)
          assert.is_false(ok)
          assert.equal(case[1] .. ": function context expected, got function (call it as context:" ..
            case[1] .. "(fn))", bare(err))
        end)
      end)
    end
  end)

  describe("the error dialog", function()
    local shown = {
      { "a string with its place", function() error("plain") end, "^[^\n]*function_context_spec.lua:%d+: plain$" },
      { "a string raised at level 0 exactly", function() error("exact text", 0) end, "^exact text$" },
      { "a table's message exactly", function() error({ message = "user text" }) end, "^user text$" },
      { "another value as its tostring", function()
        error(setmetatable({}, { __tostring = function() return "shown" end }))
      end, "^shown$" },
      { "a value whose tostring fails by its type", function()
        error(setmetatable({}, { __tostring = function() error("no text") end }))
      end, "^%(error object is a table value%)$" },
    }
    for _, case in ipairs(shown) do
      it("shows " .. case[1], function()
        ZpFunctionContext.pcallWithContext("ctx", function(context)
          VoDialogs.attachErrorDialogToFunctionContext(context)
          case[2]()
        end)
        local texts = error_dialogs()
        assert.equal(1, #texts)
        assert.matches(case[3], texts[1])
      end)
    end

    for way, run in pairs(ways) do
      it("shows the error once however often attached (" .. way .. ")", function()
        run("ctx", function(context)
          VoDialogs.attachErrorDialogToFunctionContext(context)
          VoDialogs.attachErrorDialogToFunctionContext(context)
          error("once", 0)
        end)
        assert.same({ "once" }, error_dialogs())
        assert.same({}, errors_logged())
      end)
    end

    it("needs a context", function()
      local ok, err = pcall(VoDialogs.attachErrorDialogToFunctionContext, {})
      assert.is_false(ok)
      assert.equal("attachErrorDialogToFunctionContext: function context expected, got table", bare(err))
    end)
  end)

  describe("postAsyncTaskWithContext", function()
    it("returns at once and runs f later as a task that can sleep and yield", function()
      local trace = {}
      local results = { ZpFunctionContext.postAsyncTaskWithContext("Spec.task", function(context)
        trace[#trace + 1] = context.name
        VoEventLoop.yieldToScheduler()
        VoEventLoop.sleep(1)
        trace[#trace + 1] = "woke"
      end) }
      assert.same({}, results)
      assert.same({}, trace)
      zephyn.runTasks()
      assert.same({ "Spec.task" }, trace)
      zephyn.advance(1)
      assert.same({ "Spec.task", "woke" }, trace)
    end)

    it("runs cleanup handlers when a task ends by an error after sleeping", function()
      local cleaned
      ZpFunctionContext.postAsyncTaskWithContext("Spec.task", function(context)
        context:addCleanupHandler(function(ok, message) cleaned = { ok, bare(message) } end)
        VoEventLoop.sleep(1)
        error("late failure")
      end)
      zephyn.advance(1)
      assert.same({ false, "late failure" }, cleaned)
    end)

    for _, case in ipairs {
      { "returned", function() end, true },
      { "raised", function() error("broke", 0) end, false },
    } do
      it("lets the handlers of a task that " .. case[1] .. " sleep before the task ends", function()
        local trace = {}
        ZpFunctionContext.postAsyncTaskWithContext("Spec.task", function(context)
          context:addErrorHandler(function() trace[#trace + 1] = "error handler" end)
          context:addCleanupHandler(function(ok)
            VoEventLoop.sleep(1)
            trace[#trace + 1] = "cleaned " .. tostring(ok) .. "@" .. zephyn.now()
          end)
          case[2]()
        end)
        zephyn.runTasks()
        local started = zephyn.now()
        local expected = case[3] and {} or { "error handler" }
        assert.same(expected, trace)
        zephyn.advance(1)
        expected[#expected + 1] = "cleaned " .. tostring(case[3]) .. "@" .. (started + 1)
        assert.same(expected, trace)
      end)
    end

    it("gives error handlers the traceback of the task's own code", function()
      local info
      ZpFunctionContext.postAsyncTaskWithContext("Spec.task", function(context)
        context:addErrorHandler(function(i) info = i end)
        local function deep() error("deep failure") end
        deep()
      end)
      zephyn.runTasks()
      assert.matches("^stack traceback:\n", info.traceback)
      assert.matches("in function 'deep'", info.traceback)
      assert.not_matches("host/runtime/", info.traceback)
      assert.matches("function_context_spec.lua:%d+$", info.where)
    end)

    it("logs an error of a task with no error handler, naming the task", function()
      ZpFunctionContext.postAsyncTaskWithContext("Spec.unhandled", function() error("nobody listens") end)
      zephyn.runTasks()
      local logged = errors_logged()
      assert.equal(1, #logged)
      assert.matches('^VoEventLoop: task "Spec.unhandled" failed: [^\n]*: nobody listens\nstack traceback:', logged[1])
    end)

    it("logs a failing error handler and still runs the rest", function()
      local ran = false
      ZpFunctionContext.postAsyncTaskWithContext("Spec.task", function(context)
        context:addErrorHandler(function() error("handler broke", 0) end)
        context:addErrorHandler(function() ran = true end)
        error("task broke", 0)
      end)
      zephyn.runTasks()
      assert.is_true(ran)
      assert.same({ 'ZpFunctionContext: error handler of "Spec.task" failed: handler broke\nstack traceback:' },
        { (errors_logged()[1]:match("^[^\n]*\n[^\n]*")) })
      assert.equal(1, #errors_logged())
    end)
  end)

  describe("arguments", function()
    for _, op in ipairs { "callWithContext", "pcallWithContext", "postAsyncTaskWithContext" } do
      it("of " .. op .. " are checked before anything runs", function()
        local ran = false
        local f = function() ran = true end
        local full = "ZpFunctionContext." .. op
        local _, err = pcall(ZpFunctionContext[op], nil, f)
        assert.equal("bad argument #1 to '" .. full .. "' (string expected, got nil)", bare(err))
        _, err = pcall(ZpFunctionContext[op], "name", "f")
        assert.equal("bad argument #2 to '" .. full .. "' (function expected, got string)", bare(err))
        zephyn.runTasks()
        assert.is_false(ran)
      end)
    end
  end)
end)

describe("ZpFunctionContext's memory", { plugins = { "examples/plugins" } }, function()
  it("collects contexts whose handlers refer to them, the plug-in error logger's too", function()
    local Loader = import "VoSdkPluginLoader"
    local hello
    for _, rec in Loader.allPlugins() do
      if rec.id == "com.zephyn.examples.hello" then hello = rec end
    end
    local alive = setmetatable({}, { __mode = "k" })
    collectgarbage("collect")
    local before = collectgarbage("count")
    for _ = 1, 20000 do
      ZpFunctionContext.pcallWithContext("self-referring", function(context)
        alive[context] = true
        context:addErrorHandler(function() return context end)
        context:addCleanupHandler(function() return context end)
        hello:attachErrorLoggerToContext(context)
      end)
    end
    collectgarbage("collect")
    collectgarbage("collect")
    assert.is_nil(next(alive))
    assert.is_true(collectgarbage("count") - before < 200, collectgarbage("count") - before .. " KB kept")
  end)
end)
