-- Starts a task that runs a command line through ZpTasks.execute and logs
-- the exit status and the output. The main thread goes on meanwhile: a
-- second task counts the turns it gets while the command runs. A host that
-- has no Windows command interpreter (the reference host without Wine)
-- cannot start the command: the sample says so and goes on.
local ZpTasks = import "ZpTasks"
local log = import "ZpLogger" ("CommandLine")

local COMMAND = WIN_ENV and "ver" or "uname -s; sleep 0.2; echo done"

local running = true

ZpTasks.startAsyncTask(function()
  local ok, status, output, errorOutput = ZpTasks.pcall(ZpTasks.execute, COMMAND)
  -- The counting task must end even when the command could not run.
  running = false
  if not ok then
    if WIN_ENV and tostring(status):find("cannot run 'cmd'", 1, true) then
      log:info("no Windows command interpreter is present on this host, so '" .. COMMAND
        .. "' did not run:", status)
      return
    end
    error(status, 0)  -- shown in the error dialog of this task
  end
  log:info("'" .. COMMAND .. "' exited with", status)
  log:info("output:", output)
  if errorOutput and errorOutput ~= "" then
    log:info("error output:", errorOutput)
  end
end, "Command line sample")

ZpTasks.startAsyncTask(function()
  local turns = 0
  while running do
    turns = turns + 1
    ZpTasks.sleep(0.05)
  end
  log:info("the main thread had", turns, "turns while the command ran")
end, "Command line sample: meanwhile")
