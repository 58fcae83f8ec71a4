-- ZpTasks on the built library: tasks, the scheduler functions, and
-- command lines on the recording and the real shell backend.

local RECORDING = { Workspace = { backend = "recording" } }

-- Runs f as a task and waits for the worker jobs it starts; returns what
-- f returned, packed.
local function inTask(f)
  local result
  import("ZpTasks").startAsyncTaskWithoutErrorHandler(function()
    result = { n = 0 }
    local function pack(...) return { n = select("#", ...), ... } end
    result = pack(f())
  end, "spec task")
  assert.is_true(zephyn.waitForTasks(20))
  return result
end

-- The names of the tasks posted through ZpFunctionContext.
local function recordPostedNames()
  local ZpFunctionContext = import "ZpFunctionContext"
  local post = ZpFunctionContext.postAsyncTaskWithContext
  local names = {}
  ZpFunctionContext.postAsyncTaskWithContext = function(name, body)
    names[#names + 1] = name
    return post(name, body)
  end
  return names
end

local errorDialogs = dofile(zephyn.specDir .. "/helpers.lua").errorDialogs

local function taskFailures()
  local list = {}
  for _, entry in ipairs(zephyn.logged()) do
    if entry.logger == "VoEventLoop" and entry.level == "error" then
      list[#list + 1] = entry.message:match("^[^\n]*")
    end
  end
  return list
end

describe("ZpTasks", function()
  it("has the eight fields, the scheduler's own functions among them", function()
    local ZpTasks, VoEventLoop = import "ZpTasks", import "VoEventLoop"
    local count = 0
    for _ in pairs(ZpTasks) do count = count + 1 end
    assert.equal(8, count)
    assert.equal(VoEventLoop.pcall, ZpTasks.pcall)
    assert.equal(VoEventLoop.canYieldToScheduler, ZpTasks.canYield)
    assert.equal(VoEventLoop.sleep, ZpTasks.sleep)
    assert.equal(VoEventLoop.yieldToScheduler, ZpTasks.yield)
    for _, name in ipairs({ "startAsyncTask", "startAsyncTaskWithoutErrorHandler", "execute", "executeWithRunAsVerb" }) do
      assert.equal("function", type(ZpTasks[name]))
    end
  end)

  for _, start in ipairs({ "startAsyncTask", "startAsyncTaskWithoutErrorHandler" }) do
    describe(start, function()
      it("posts tasks by name, \"untitled task\" without one", function()
        local names = recordPostedNames()
        local ZpTasks = import "ZpTasks"
        local calls = 0
        local function count() calls = calls + 1 end
        assert.same({}, { ZpTasks[start](count, "named") })
        ZpTasks[start](count)
        ZpTasks[start](count, false)
        assert.same({ "named", "untitled task", "untitled task" }, names)
        assert.equal(0, calls)
        zephyn.runTasks()
        assert.equal(3, calls)
      end)

      it("calls the function with no arguments", function()
        local count
        import("ZpTasks")[start](function(...) count = select("#", ...) end, "no arguments")
        zephyn.runTasks()
        assert.equal(0, count)
      end)

      it("refuses a first argument that is not a function and posts nothing", function()
        local names = recordPostedNames()
        local message = "ZpTasks." .. start .. ": first parameter must be a function"
        for _, value in ipairs({ "f", 1, {} }) do
          assert.has_error(function() import("ZpTasks")[start](value, "x") end, message)
        end
        assert.has_error(function() import("ZpTasks")[start]() end, message)
        assert.same({}, names)
      end)

      it("lets the task sleep and yield", function()
        local ZpTasks = import "ZpTasks"
        local steps = {}
        ZpTasks[start](function()
          steps[#steps + 1] = ZpTasks.canYield()
          ZpTasks.yield()
          ZpTasks.sleep(5)
          steps[#steps + 1] = zephyn.now()
        end, "sleeper")
        zephyn.advance(10)
        assert.same({ true, 5 }, steps)
      end)
    end)
  end

  describe("an error in a task", function()
    it("is shown in the error dialog for startAsyncTask", function()
      import("ZpTasks").startAsyncTask(function() error("it failed", 0) end, "failing")
      zephyn.runTasks()
      assert.same({ "it failed" }, errorDialogs())
    end)

    it("shows a user error with exactly its text", function()
      import("ZpTasks").startAsyncTask(function() import("ZpErrors").throwUserError("Shown as it is.") end)
      zephyn.runTasks()
      assert.same({ "Shown as it is." }, errorDialogs())
    end)

    it("is only logged for startAsyncTaskWithoutErrorHandler", function()
      import("ZpTasks").startAsyncTaskWithoutErrorHandler(function() error("it failed", 0) end, "failing")
      zephyn.runTasks()
      assert.same({}, errorDialogs())
      assert.same({ 'task "failing" failed: it failed' }, taskFailures())
    end)
  end)

  describe("execute", function()
    local LINE = 'echo "a b" & dir C:\\ > out.txt'
    local config = {
      Workspace = { backend = "recording", result = { status = 5, output = "out", errorOutput = "err" } },
    }

    it("asks cmd on Windows, with the command line as it is", { platform = "win", config = config }, function()
      local result = inTask(function() return import("ZpTasks").execute(LINE) end)
      assert.same({ n = 3, 5, "out", "err" }, result)
      assert.same({ {
        operation = "shellExecute", program = "cmd", parameters = "/c " .. LINE,
        show = false, verb = "open", wait = true, thread = "worker",
      } }, zephyn.workspaceRequests())
    end)

    it("asks safeExecute elsewhere", { platform = "mac", config = config }, function()
      local result = inTask(function() return import("ZpTasks").execute(LINE) end)
      assert.same({ n = 3, 5, "out", "err" }, result)
      assert.same({ { operation = "safeExecute", commandLine = LINE, thread = "worker" } },
        zephyn.workspaceRequests())
    end)

    it("passes on the shell service's error", { platform = "mac",
      config = { Workspace = { backend = "recording", result = { error = "no shell" } } } }, function()
      local result = inTask(function() return import("ZpTasks").pcall(import("ZpTasks").execute, "x") end)
      assert.same({ n = 2, false, "no shell" }, result)
    end)

    describe("on the real backend", { platform = "mac" }, function()
      it("gives the exit status and the output of a real command", function()
        local cases = {
          { "echo hello", { n = 3, 0, "hello\n", "" } },
          { "echo oops >&2; exit 3", { n = 3, 3, "", "oops\n" } },
          { "kill -TERM $$", { n = 3, 128 + 15, "", "" } },
        }
        local results = inTask(function()
          local list = {}
          for i, case in ipairs(cases) do
            list[i] = { n = 3, import("ZpTasks").execute(case[1]) }
          end
          return list
        end)[1]
        for i, case in ipairs(cases) do
          assert.same(case[2], results[i], case[1])
        end
      end)

      it("ends a command that runs longer than the configured time-out",
        { config = { Workspace = { commandTimeout = 1 } } }, function()
        local result = inTask(function() return import("ZpTasks").pcall(import("ZpTasks").execute, "sleep 100000") end)
        assert.same({ n = 2, false, "VoWorkspace.safeExecute: the command line was stopped after 1 s, " ..
          "the time-out set by Workspace.commandTimeout" }, result)
      end)

      it("runs on a worker thread while other tasks go on", function()
        -- The command waits for a file that another task writes; were the
        -- main thread blocked, it would give up after 10 seconds.
        local path = os.tmpname()
        os.remove(path)
        finally(function() os.remove(path) end)
        local ZpTasks = import "ZpTasks"
        local order = {}
        local output
        ZpTasks.startAsyncTask(function()
          local _, out = ZpTasks.execute(
            "i=0; while [ ! -s '" .. path .. "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; cat '" .. path .. "'")
          output = out
          order[#order + 1] = "command"
        end, "command")
        ZpTasks.startAsyncTask(function()
          local f = assert(io.open(path, "w"))
          f:write("written by a task")
          f:close()
          order[#order + 1] = "writer"
        end, "writer")
        assert.is_true(zephyn.waitForTasks(20))
        assert.equal("written by a task", output)
        assert.same({ "writer", "command" }, order)
      end)
    end)

    it("runs cmd through Wine on the real backend under Windows", { platform = "win",
      config = { Workspace = { wine = zephyn.specDir .. "/fixtures/wine/wine" } } }, function()
      local result = inTask(function() return import("ZpTasks").execute("echo x") end)
      -- the stand-in tells on stderr the prefix it ran in: the host's own
      assert.same({ n = 3, 0, "cmd|/c|echo|x|\nWINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=\n",
        "WINEPREFIX=" .. os.getenv("XDG_DATA_HOME") .. "/zephyn/wine\n" }, result)
    end)
  end)

  describe("executeWithRunAsVerb", function()
    it("asks cmd with the verb runas and returns nothing", { platform = "win",
      config = { Workspace = { backend = "recording", result = { status = 0, output = "done" } } } }, function()
      local result = inTask(function() return import("ZpTasks").executeWithRunAsVerb("net stop x") end)
      assert.same({ n = 0 }, result)
      assert.same({ {
        operation = "shellExecute", program = "cmd", parameters = "/c net stop x",
        show = false, verb = "runas", wait = true, thread = "worker",
      } }, zephyn.workspaceRequests())
    end)

    it("swallows the shell's error", { platform = "win",
      config = { Workspace = { backend = "recording", result = { error = "elevation refused" } } } }, function()
      local result = inTask(function() return import("ZpTasks").executeWithRunAsVerb("net stop x") end)
      assert.same({ n = 0 }, result)
      assert.equal(1, #zephyn.workspaceRequests())
    end)

    it("raises \"Win only\" elsewhere and asks nothing", { platform = "mac", config = RECORDING }, function()
      assert.has_error(function() import("ZpTasks").executeWithRunAsVerb("x") end, "Win only")
      assert.same({}, zephyn.workspaceRequests())
    end)
  end)
end)
