-- The host services the SDK modules rely on: VoWorkspace, ZpErrors and
-- ZpApplication, called directly on the main thread.

local function pack(...) return { n = select("#", ...), ... } end

describe("VoWorkspace", function()
  describe("shellExecute on the real backend", { platform = "mac" }, function()
    local cases = {
      { "plain words", "a b  c", { "a", "b", "c" } },
      { "quotes group", '"b c" d', { "b c", "d" } },
      { "an escaped quote", [[d\"e]], { 'd"e' } },
      { "backslashes before a quote halve", [["x\\" y]], { [[x\]], "y" } },
      { "other backslashes stay", [[C:\dir\ "q"]], { [[C:\dir\]], "q" } },
      { "a doubled quote inside quotes", [["say ""hi"""]], { 'say "hi"' } },
      { "an empty quoted argument", [[a "" b]], { "a", "", "b" } },
    }
    for _, case in ipairs(cases) do
      it("splits the parameters as Windows programs do: " .. case[1], function()
        local status, output, errors = import("VoWorkspace").shellExecute("printf", '"%s|" ' .. case[2], false, "open", true)
        assert.equal(0, status)
        assert.equal(table.concat(case[3], "|") .. "|", output)
        assert.equal("", errors)
      end)
    end

    it("returns nothing for a program it does not wait for", function()
      assert.same({ n = 0 }, pack(import("VoWorkspace").shellExecute("true", nil, false, "open", false)))
    end)

    it("refuses what this host cannot do", function()
      local VoWorkspace = import "VoWorkspace"
      local cases = {
        { { "no-such-program-here", "", false, "open", true },
          "VoWorkspace.shellExecute: cannot run 'no-such-program-here': No such file or directory" },
        { { "true", "", false, "runas", true },
          "VoWorkspace.shellExecute: the verb 'runas' cannot be carried out: this host has no elevation" },
        { { "true", "", false, "print", true }, "VoWorkspace.shellExecute: unknown verb 'print' (\"open\" expected)" },
        { { 42 }, "bad argument #1 to 'VoWorkspace.shellExecute' (string expected, got number)" },
        { { "true", "", "yes" }, "bad argument #3 to 'VoWorkspace.shellExecute' (boolean expected, got string)" },
        { { "true\0x" }, "bad argument #1 to 'VoWorkspace.shellExecute' (string without NUL bytes expected)" },
        { { "true", "a\0b" }, "bad argument #2 to 'VoWorkspace.shellExecute' (string without NUL bytes expected)" },
      }
      for _, case in ipairs(cases) do
        assert.has_error(function() VoWorkspace.shellExecute(unpack(case[1], 1, 5)) end, case[2])
      end
    end)
  end)

  describe("shellExecute of cmd on the real backend", { platform = "win" }, function()
    local fakeWine = zephyn.specDir .. "/fixtures/wine/wine"

    it("runs the Windows command interpreter through Wine, quiet and without its installers",
      { config = { Workspace = { wine = fakeWine } } }, function()
      local VoWorkspace = import "VoWorkspace"
      local cases = {
        { "cmd", '/c echo "a b" & ver', "cmd|/c|echo|a b|&|ver|" },
        { "CMD.EXE", "/c dir", "CMD.EXE|/c|dir|" },
        { [[C:\Windows\System32\cmd.exe]], "/c ver", [[C:\Windows\System32\cmd.exe|/c|ver|]] },
      }
      local prefix = "WINEPREFIX=" .. os.getenv("XDG_DATA_HOME") .. "/zephyn/wine\n"
      for _, case in ipairs(cases) do
        assert.same({ case[1], 0, case[3] .. "\nWINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=\n", prefix },
          { case[1], VoWorkspace.shellExecute(case[1], case[2], false, "open", true) })
      end
    end)

    -- A prefix of this spec's own (a spec file is read again for each case,
    -- so the path is a fixed one).
    local own = os.getenv("XDG_DATA_HOME") .. "/host-services-spec/own"

    local function shellExecuteInPrefix(prefix)
      local _, _, errorOutput = import("VoWorkspace").shellExecute("cmd", "/c ver", false, "open", true)
      assert.equal("WINEPREFIX=" .. prefix .. "\n", errorOutput)
      assert.equal(0, os.execute("test -d '" .. prefix .. "/drive_c'"))
    end

    it("runs it in the prefix Workspace.winePrefix names, made on first use, with Wine's messages kept out",
      { config = { Workspace = { wine = fakeWine, winePrefix = own } } }, function()
      os.execute("rm -rf '" .. own .. "'")
      finally(function() os.execute("rm -rf '" .. own .. "'") end)
      shellExecuteInPrefix(own)
      -- made once: the second command line runs in it as it is
      shellExecuteInPrefix(own)
    end)

    it("runs it by default in the host's own prefix under XDG_DATA_HOME, never the user's",
      { config = { Workspace = { wine = fakeWine } } }, function()
      shellExecuteInPrefix(os.getenv("XDG_DATA_HOME") .. "/zephyn/wine")
    end)

    it("names the missing Wine", { config = { Workspace = { wine = "/no/such/wine" } } }, function()
      assert.has_error(function() import("VoWorkspace").shellExecute("cmd", "/c ver", false, "open", true) end,
        "VoWorkspace.shellExecute: cannot run 'cmd': Windows command lines run through Wine on this host, "
          .. "and '/no/such/wine' was not found (Debian's package wine provides it; Workspace.wine names another)")
    end)
  end)

  describe("safeExecute on the real backend", function()
    it("runs the command line with /bin/sh as it is", function()
      assert.same({ n = 3, 0, "$HOME 'x'\n", "" },
        pack(import("VoWorkspace").safeExecute([[printf '%s\n' "\$HOME 'x'"]])))
      assert.same({ n = 3, 127, "", "" }, pack(import("VoWorkspace").safeExecute("no-such-command-here 2>/dev/null")))
    end)

    it("returns when the command line's own process ends, and ends what it left running", function()
      local cases = {
        { "a child holding the pipes", "sleep 30 & echo $!" },
        { "a child writing elsewhere", "sleep 30 >/dev/null 2>&1 & echo $!" },
      }
      for _, case in ipairs(cases) do
        local started = os.time()
        local status, output = import("VoWorkspace").safeExecute(case[2])
        assert.same({ case[1], 0, true }, { case[1], status, os.time() - started < 10 })
        local pid = assert(output:match("^(%d+)\n$"), output)
        local gone = false
        for _ = 1, 50 do
          gone = os.execute("kill -0 " .. pid .. " 2>/dev/null") ~= 0
          if gone then break end
          os.execute("sleep 0.1")
        end
        assert.is_true(gone, case[1])
      end
    end)

    it("stops a command line that runs longer than Workspace.commandTimeout",
      { config = { Workspace = { commandTimeout = 0.5 } } }, function()
      local started = os.time()
      local ok, message = pcall(import("VoWorkspace").safeExecute, "sleep 30")
      assert.same({ false, "VoWorkspace.safeExecute: the command line was stopped after 0.5 s, " ..
        "the time-out set by Workspace.commandTimeout", true },
        { ok, (tostring(message):gsub("^[^:\n]*:%d+: ", "")), os.time() - started < 10 })
      assert.same({ n = 3, 0, "quick\n", "" }, pack(import("VoWorkspace").safeExecute("echo quick")))
    end)

    it("refuses a command line that is not a string", function()
      assert.has_error(function() import("VoWorkspace").safeExecute() end,
        "bad argument #1 to 'VoWorkspace.safeExecute' (string expected, got no value)")
    end)

    it("refuses a command line with a NUL byte rather than run the part before it", function()
      local path = os.tmpname()
      finally(function() os.remove(path) end)
      assert.has_error(function() import("VoWorkspace").safeExecute("rm -f '" .. path .. "'\0.part") end,
        "bad argument #1 to 'VoWorkspace.safeExecute' (string without NUL bytes expected)")
      local kept = assert(io.open(path))
      kept:close()
    end)
  end)

  describe("showing a file and opening a web address", function()
    it("refuses addresses that are not http or https, and files that are not there, before running anything", function()
      local VoWorkspace = import "VoWorkspace"
      local cases = {
        { VoWorkspace.openUrlInBrowser, { "file:///etc/passwd" },
          "VoWorkspace.openUrlInBrowser: only http and https addresses can be opened, not 'file:///etc/passwd'" },
        { VoWorkspace.openUrlInBrowser, { "httpx://example.com" },
          "VoWorkspace.openUrlInBrowser: only http and https addresses can be opened, not 'httpx://example.com'" },
        { VoWorkspace.openUrlInBrowser, { "--help" },
          "VoWorkspace.openUrlInBrowser: only http and https addresses can be opened, not '--help'" },
        { VoWorkspace.openUrlInBrowser, { "https://example.com/\na" },
          "VoWorkspace.openUrlInBrowser: the address holds a control character" },
        { VoWorkspace.openUrlInBrowser, { "https://a\0b" },
          "bad argument #1 to 'VoWorkspace.openUrlInBrowser' (string without NUL bytes expected)" },
        { VoWorkspace.openUrlInBrowser, {}, "bad argument #1 to 'VoWorkspace.openUrlInBrowser' (string expected, got no value)" },
        { VoWorkspace.showFileInOSShellApp, { "/no/such/folder" },
          "VoWorkspace.showFileInOSShellApp: cannot show '/no/such/folder': No such file or directory" },
        { VoWorkspace.showFileInOSShellApp, { n = 1 }, "bad argument #1 to 'VoWorkspace.showFileInOSShellApp' (string expected, got nil)" },
      }
      for _, case in ipairs(cases) do
        assert.has_error(function() case[1](unpack(case[2], 1, case[2].n or #case[2])) end, case[3])
      end
    end)

    it("names the file browser of the platform in the button title", function()
      assert.equal("Show in Explorer", import("VoWorkspace").showInOSShellAppTitleNoAccel)
    end)

    it("names the Finder on a Mac host", { platform = "mac" }, function()
      assert.equal("Show in Finder", import("VoWorkspace").showInOSShellAppTitleNoAccel)
    end)

    describe("on the recording backend", { config = { Workspace = { backend = "recording" } } }, function()
      it("records the file and the address as given, after the same checks", function()
        local VoWorkspace = import "VoWorkspace"
        assert.same({ n = 0 }, pack(VoWorkspace.showFileInOSShellApp(zephyn.specDir)))
        assert.same({ n = 0 }, pack(VoWorkspace.openUrlInBrowser("HTTPS://example.com/a b")))
        assert.has_error(function() VoWorkspace.openUrlInBrowser("ftp://example.com") end,
          "VoWorkspace.openUrlInBrowser: only http and https addresses can be opened, not 'ftp://example.com'")
        assert.same({
          { operation = "showFileInOSShellApp", path = zephyn.specDir, thread = "main" },
          { operation = "openUrlInBrowser", url = "HTTPS://example.com/a b", thread = "main" },
        }, zephyn.workspaceRequests())
      end)

      it("raises the configured error", { config = { Workspace = { result = { error = "no browser" } } } }, function()
        assert.has_error(function() import("VoWorkspace").openUrlInBrowser("http://example.com") end, "no browser")
      end)
    end)
  end)

  describe("the recording backend", { config = { Workspace = { backend = "recording" } } }, function()
    it("records calls from the main thread and answers with the defaults", function()
      local VoWorkspace = import "VoWorkspace"
      assert.same({ n = 3, 0, "", "" }, pack(VoWorkspace.safeExecute("rm -rf /nowhere")))
      assert.same({ n = 0 }, pack(VoWorkspace.shellExecute("notepad.exe", nil, true, nil, false)))
      assert.same({
        { operation = "safeExecute", commandLine = "rm -rf /nowhere", thread = "main" },
        { operation = "shellExecute", program = "notepad.exe", show = true, wait = false, thread = "main" },
      }, zephyn.workspaceRequests())
    end)

    it("refuses what the real backend refuses and records nothing of it", function()
      local VoWorkspace = import "VoWorkspace"
      assert.has_error(function() VoWorkspace.safeExecute("a\0b") end,
        "bad argument #1 to 'VoWorkspace.safeExecute' (string without NUL bytes expected)")
      assert.has_error(function() VoWorkspace.shellExecute("cmd", "/c", 1) end,
        "bad argument #3 to 'VoWorkspace.shellExecute' (boolean expected, got number)")
      assert.same({}, zephyn.workspaceRequests())
    end)
  end)
end)

describe("ZpErrors.throwUserError", function()
  it("raises an error that the error dialog shows with exactly its text", function()
    local text = "Line one.\nLine two: 100% \"quoted\""
    local ok, err = import("ZpFunctionContext").pcallWithContext("user error", function(context)
      import("ZpDialogs").attachErrorDialogToFunctionContext(context)
      import("ZpErrors").throwUserError(text)
    end)
    assert.is_false(ok)
    assert.equal(text, tostring(err))
    assert.is_true(import("ZpErrors").isUserError(err))
    assert.same({ { kind = "error", text = text } }, zephyn.dialogs())
  end)

  it("tells user errors from others", function()
    local isUserError = import("ZpErrors").isUserError
    for _, value in ipairs({ "text", { message = "x" }, 1 }) do
      assert.is_false(isUserError(value))
    end
  end)

  it("refuses a text that is not a string", function()
    assert.has_error(function() import("ZpErrors").throwUserError(42) end,
      "bad argument #1 to 'ZpErrors.throwUserError' (string expected, got number)")
  end)
end)

describe("ZpApplication.versionTable", function()
  it("gives 7.0.1 build 1142117 by default, a new table each time", function()
    local ZpApplication = import "ZpApplication"
    local version = ZpApplication.versionTable()
    assert.same({ major = 7, minor = 0, revision = 1, build = 1142117 }, version)
    version.major = 99
    assert.equal(7, ZpApplication.versionTable().major)
  end)

  it("takes the version from the configuration", { config = { Application = { major = 8, minor = 2 } } }, function()
    assert.same({ major = 8, minor = 2, revision = 1, build = 1142117 }, import("ZpApplication").versionTable())
  end)
end)
