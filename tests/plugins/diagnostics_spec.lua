local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"
local ZpFunctionContext = import "ZpFunctionContext"

local function messages(rec)
  local out = {}
  for i, e in ipairs(rec.errors) do out[i] = { e.userMessage, e.internalMessage } end
  return out
end

describe("plug-in diagnostics", function()
  describe("attachErrorLoggerToContext", function()
    it("turns each error that ends the context into a message of the plug-in, oldest first", function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      local _, probe = rec:pcall("Probe.lua")
      ZpFunctionContext.pcallWithContext("VoPluginManager.startDialog", function(context)
        rec:attachErrorLoggerToContext(context, "Could not open dialog for plug-in.")
        probe.fail()
      end)
      ZpFunctionContext.pcallWithContext("VoPluginManager.endDialog", function(context)
        rec:attachErrorLoggerToContext(context, "Could not close dialog for plug-in.")
        error({ message = "a table error" })
      end)
      ZpFunctionContext.pcallWithContext("VoPluginManager.sectionsForTopOfDialog", function(context)
        rec:attachErrorLoggerToContext(context, "Could not create info sections for plug-in.")
      end)
      local list = messages(rec)
      assert.are.same({ "Could not open dialog for plug-in.",
        "Probe.zpplugin/Probe.lua:9: probe failed (in VoPluginManager.startDialog)" }, list[1])
      assert.are.equal("Could not close dialog for plug-in.", list[2][1])
      assert.truthy(list[2][2]:match("^a table error at tests/plugins/diagnostics_spec%.lua:%d+ %(in VoPluginManager%.endDialog%)$"),
        list[2][2])
      assert.are.equal(2, #list)
      assert.are.equal("warnings", rec.status)
    end)

    it("refuses what is not a function context", function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      assert.are.equal("bad argument #1 to 'attachErrorLoggerToContext' (function context expected, got table)",
        H.errorOf(rec.attachErrorLoggerToContext, rec, {}, "text"))
      assert.are.equal("calling 'attachErrorLoggerToContext' on bad self (plug-in record expected, got another table)",
        H.errorOf(rec.attachErrorLoggerToContext, {}, {}, "text"))
    end)
  end)

  describe("saveErrorLogToFile", function()
    it("writes the time, user message and internal message of each entry", function()
      local dir = H.tempDir(finally)
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      rec:pcall("Fails.lua")
      rec:pcall("Missing.lua")
      rec:saveErrorLogToFile(dir .. "/log.txt")
      local text = H.readFile(dir .. "/log.txt")
      local stamp = "%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d UTC"
      text = text:gsub(stamp, "<time>")
      local header = table.concat({
        "Diagnostic log of Probe (com.zephyn.tests.probe)",
        "Path: " .. H.abs(H.FIXTURES .. "/Probe.zpplugin"),
        "Version: 1.0.0",
        "Status: warnings: The plug-in is enabled but reported problems. See its diagnostic messages.",
        "Saved: <time>",
        "Messages: 2",
        "",
        "[1] <time> A script of the plug-in failed.",
        "    Probe.zpplugin/Fails.lua:1: fails on purpose (running Fails.lua)",
        "    stack traceback:",
      }, "\n")
      assert.are.equal(header, text:sub(1, #header))
      assert.truthy(text:find("\n[2] <time> A script of the plug-in failed.\n" ..
        "    no file Missing.lua in the plug-in folder (loading Missing.lua)\n", 1, true))
    end)

    it("replaces a file whole and leaves nothing behind when the write fails", function()
      local dir = H.tempDir(finally)
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      H.writeFile(dir .. "/log.txt", "old log")
      rec:saveErrorLogToFile(dir .. "/log.txt")
      assert.truthy(H.readFile(dir .. "/log.txt"):find("^Diagnostic log of Probe"))
      os.execute("mkdir " .. H.quote(dir .. "/taken"))
      local cases = {
        { dir .. "/missing/log.txt", "saveErrorLogToFile: cannot write " .. dir .. "/missing/log.txt: No such file or directory" },
        { dir .. "/taken", "saveErrorLogToFile: cannot write " .. dir .. "/taken: Is a directory" },
      }
      for _, c in ipairs(cases) do assert.are.equal(c[2], H.errorOf(rec.saveErrorLogToFile, rec, c[1])) end
      assert.are.equal("log.txt\ntaken\n", H.capture("ls -A " .. H.quote(dir)))
      assert.are.equal("bad argument #1 to 'saveErrorLogToFile' (path expected, got nil)",
        H.errorOf(rec.saveErrorLogToFile, rec))
    end)
  end)

  describe("a task that the plug-in's code posts", function()
    -- A plug-in whose functions post tasks that fail, each in its own way.
    local function tasksPlugin(dir)
      local folder = dir .. "/Tasks.zpplugin"
      assert(os.execute("mkdir " .. folder) == 0)
      H.writeFile(folder .. "/Info.lua", [[return { ZpPluginIdentifier = "com.zephyn.tests.tasks",
        ZpPluginName = "Tasks", ZpSdkVersion = 7.0, VERSION = { major = 1, minor = 0, revision = 0 } }]])
      H.writeFile(folder .. "/Tasks.lua", [[
local ZpTasks = import "ZpTasks"
return {
  shown = function() ZpTasks.startAsyncTask(function() error("shown failed", 0) end, "shown") end,
  quiet = function() ZpTasks.startAsyncTaskWithoutErrorHandler(function() error("quiet failed", 0) end, "quiet") end,
  nested = function()
    ZpTasks.startAsyncTaskWithoutErrorHandler(function()
      import("ZpFunctionContext").postAsyncTaskWithContext("inner", function() error("inner failed", 0) end)
    end, "outer")
  end,
}
]])
      local rec = Loader.installPluginAtPath(folder)
      local _, tasks = rec:pcall("Tasks.lua")
      return rec, tasks
    end

    local function loopLog()
      local out = {}
      for _, e in ipairs(zephyn.logged()) do
        if e.logger == "VoEventLoop" then out[#out + 1] = e.message:match("^(task \"[^\"]*\" failed: [^\n]*)") end
      end
      return out
    end

    local function errorDialogs()
      local out = {}
      for _, d in ipairs(zephyn.dialogs()) do
        if d.kind == "error" then out[#out + 1] = { d.text, d.info } end
      end
      return out
    end

    local cases = {
      { "with an error dialog: the dialog names the plug-in", "shown",
        { { "shown failed", "The task “shown” of the plug-in “Tasks” failed." } }, {} },
      { "without one: it is still logged as any task's", "quiet",
        {}, { 'task "quiet" failed: quiet failed' } },
      { "from inside a task of its own", "nested",
        {}, { 'task "inner" failed: inner failed' } },
    }
    for _, case in ipairs(cases) do
      it("becomes a diagnostic message of the plug-in, " .. case[1], function()
        local rec, tasks = tasksPlugin(H.tempDir(finally))
        tasks[case[2]]()
        zephyn.runTasks()
        local name = case[2] == "nested" and "inner" or case[2]
        assert.same(case[3], errorDialogs())
        assert.same(case[4], loopLog())
        local list = messages(rec)
        assert.equal(1, #list)
        assert.equal("The task “" .. name .. "” of the plug-in “Tasks” failed.", list[1][1])
        assert.matches("^" .. name .. " failed at Tasks%.zpplugin/Tasks%.lua:%d+ %(in the task " .. name .. "%)$",
          list[1][2])
        assert.equal("warnings", rec.status)
      end)
    end

    it("is not the plug-in's when the host's own code posts it", function()
      local rec = tasksPlugin(H.tempDir(finally))
      ZpFunctionContext.postAsyncTaskWithContext("host's", function() error("host's failed", 0) end)
      zephyn.runTasks()
      assert.same({}, rec.errors)
      assert.same({ 'task "host\'s" failed: host\'s failed' }, loopLog())
    end)
  end)
end)
