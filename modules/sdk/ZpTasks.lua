-- ZpTasks: asynchronous tasks for plug-ins, pausing and yielding inside
-- them, and command lines run on a worker thread while the task waits.
--
-- The four scheduler operations are the host's own functions, read once
-- here and stored unchanged.
--
-- `import`, `WIN_ENV` and `pcall` are left global on purpose: the worker
-- functions below run in a Lua state of their own on a worker thread, so
-- they must capture no local of this module and find these there.

local export = export
local assert, type = assert, type

local VoEventLoop = import "VoEventLoop"
local ZpFunctionContext = import "ZpFunctionContext"

-- On a worker thread: runs the command line through the shell service, by
-- cmd on Windows. The command line goes to cmd as it is.
local function runCommandLine(commandLine)
  local VoWorkspace = import "VoWorkspace"
  if WIN_ENV then
    return VoWorkspace.shellExecute("cmd", "/c " .. commandLine, false, "open", true)
  end
  return VoWorkspace.safeExecute(commandLine)
end

-- On a worker thread: runs the command line elevated. A refusal or any
-- other failure of the shell service is swallowed, and nothing returned.
local function runCommandLineAsAdministrator(commandLine)
  if WIN_ENV then
    local VoWorkspace = import "VoWorkspace"
    pcall(VoWorkspace.shellExecute, "cmd", "/c " .. commandLine, false, "runas", true)
  end
end

local function startAsyncTask(func, name)
  assert(type(func) == "function", "ZpTasks.startAsyncTask: first parameter must be a function")
  ZpFunctionContext.postAsyncTaskWithContext(name or "untitled task", function(context)
    import("VoDialogs").attachErrorDialogToFunctionContext(context)
    func()
  end)
end

local function startAsyncTaskWithoutErrorHandler(func, name)
  assert(type(func) == "function",
    "ZpTasks.startAsyncTaskWithoutErrorHandler: first parameter must be a function")
  ZpFunctionContext.postAsyncTaskWithContext(name or "untitled task", function()
    func()
  end)
end

local function execute(commandLine)
  return import("VoWorkerThreads").call {
    params = { commandLine },
    func = runCommandLine,
  }
end

local function executeWithRunAsVerb(commandLine)
  assert(WIN_ENV, "Win only")
  return import("VoWorkerThreads").call {
    params = { commandLine },
    func = runCommandLineAsAdministrator,
  }
end

local ZpTasks = {
  startAsyncTask = startAsyncTask,
  startAsyncTaskWithoutErrorHandler = startAsyncTaskWithoutErrorHandler,
  pcall = VoEventLoop.pcall,
  canYield = VoEventLoop.canYieldToScheduler,
  sleep = VoEventLoop.sleep,
  yield = VoEventLoop.yieldToScheduler,
  execute = execute,
  executeWithRunAsVerb = executeWithRunAsVerb,
}

export "ZpTasks" (ZpTasks)
