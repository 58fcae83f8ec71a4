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
end)
