local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"
local Observations = import "VoObservations"
local Prefs = import "VoPreferences"

local HELLO = "com.zephyn.examples.hello"

local function folder(path) return path:match("([^/]+)/*$") end

describe("VoSdkPluginLoader", function()
  describe("the standard search path", { plugins = { H.EXAMPLES } }, function()
    it("loads every plug-in folder in name order, each with its status word and sentence", function()
      local expected = {
        { "Broken.zpplugin", "broken", false, false,
          "The plug-in could not be loaded. See its diagnostic messages." },
        { "CommandLine.zpplugin", "ok", true, true, "The plug-in is enabled and running." },
        { "Hello.zpplugin", "ok", true, true, "The plug-in is enabled and running." },
        { "HttpEcho.zpplugin", "ok", true, true, "The plug-in is enabled and running." },
        { "Incompatible.zpplugin", "incompatible", false, false,
          "The plug-in needs SDK version 9.0 or later; this is version 7.0." },
        { "InfoProvider.zpplugin", "ok", true, true, "The plug-in is enabled and running." },
        { "Tether.zpplugin", "ok", true, true, "The plug-in is enabled and running." },
        { "Warnings.zpplugin", "warnings", true, true,
          "The plug-in is enabled but reported problems. See its diagnostic messages." },
      }
      local plugins = H.plugins()
      assert.are.equal(#expected, #plugins)
      for i, e in ipairs(expected) do
        local rec = plugins[i]
        assert.are.equal(H.abs(H.EXAMPLES .. "/" .. e[1]), rec.path)
        assert.are.same({ e[1], e[2], e[3], e[4], e[5] },
          { e[1], rec.status, rec.enabled, rec.isValidPlugin, rec.statusMessage })
        assert.is_true(rec.loadedFromStandardSearchPath)
      end
    end)

    it("explains warnings and a broken manifest in diagnostic messages", function()
      local warnings = H.byId("com.zephyn.examples.warnings")
      assert.are.same({
        { "The plug-in's Info.lua has a problem.", "Info.lua: unknown key 'ZpPluginInfoURL'" },
        { "The plug-in's Info.lua has a problem.", "Info.lua: ZpSdkVersion is missing; assuming 7.0" },
      }, { { warnings.errors[1].userMessage, warnings.errors[1].internalMessage },
           { warnings.errors[2].userMessage, warnings.errors[2].internalMessage } })
      local broken = H.plugins()[1]
      assert.are.equal(broken.path, broken.id)
      assert.are.equal(1, #broken.errors)
      assert.are.equal("The plug-in's Info.lua could not be loaded.", broken.errors[1].userMessage)
      assert.are.equal("Broken.zpplugin/Info.lua:5: '}' expected (to close '{' at line 2) near 'ZpSdkVersion' (reading Info.lua)",
        broken.errors[1].internalMessage)
    end)

    it("refuses to uninstall a plug-in of the standard search path", function()
      local announced = H.countAnnouncements()
      assert.are.equal("VoSdkPluginLoader.uninstallPlugin: 'Hello' is in the standard plug-in folder and cannot be uninstalled",
        H.errorOf(Loader.uninstallPlugin, H.byId(HELLO)))
      assert.are.equal(8, #H.plugins())
      assert.are.equal(0, announced.n)
    end)

    it("iterates over a snapshot: a change during the walk does not disturb it", function()
      local seen = 0
      for i, rec in Loader.allPlugins() do
        seen = seen + 1
        assert.are.equal("number", type(i))
        if seen == 1 then Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin") end
      end
      assert.are.equal(8, seen)
      assert.are.equal(9, #H.plugins())
    end)
  end)

  describe("a search folder with links and odd plug-in folders", { plugins = { H.FIXTURES .. "/Scan" } }, function()
    it("follows links that stay inside and refuses the rest with the reason", function()
      local scan = H.FIXTURES .. "/Scan/"
      local expected = {
        { scan .. "InfoFolder.zpplugin", "broken",
          "no Info.lua: Info.lua is not a file (" .. scan .. "InfoFolder.zpplugin)" },
        { H.abs(scan .. "InsideLink.zpplugin"), "ok" },
        -- a linked plug-in folder is listed by the folder it leads to
        { H.abs(H.FIXTURES .. "/ScanTargets/Target.zpplugin"), "ok" },
        { scan .. "NoInfo.zpplugin", "broken",
          "no Info.lua: no file Info.lua in the plug-in folder (" .. scan .. "NoInfo.zpplugin)" },
        { scan .. "OutsideInfo.zpplugin", "broken",
          "no Info.lua: refused Info.lua: it leads outside the plug-in folder (" .. scan .. "OutsideInfo.zpplugin)" },
        { H.abs(scan .. "Plain.zpplugin"), "ok" },
        { H.abs(scan .. "Syntax.zpplugin"), "broken",
          "Syntax.zpplugin/Info.lua:2: unexpected symbol near '<eof>' (reading Info.lua)" },
      }
      -- a dangling link and a file named like a plug-in folder are no plug-ins
      local plugins = H.plugins()
      assert.are.equal(#expected, #plugins)
      for i, e in ipairs(expected) do
        local rec = plugins[i]
        assert.are.same(e, { rec.path, rec.status, rec.errors[1] and rec.errors[1].internalMessage })
      end
    end)
  end)

  describe("several folders on the standard search path", { plugins = { H.EXAMPLES, H.FIXTURES } }, function()
    it("load folder after folder; a repeated identifier gives the later folder a broken record", function()
      local plugins = H.plugins()
      local hello, duplicate = H.byId(HELLO), plugins[9]
      assert.are.same({ "Hello.zpplugin", "DuplicateHello.zpplugin" },
        { hello.path:match("[^/]+$"), duplicate.path:match("[^/]+$") })
      assert.are.same({ "ok", "broken", false }, { hello.status, duplicate.status, duplicate.enabled })
      assert.are.equal("another plug-in with the identifier 'com.zephyn.examples.hello' is loaded from " ..
        hello.path .. " (reading Info.lua)", duplicate.errors[1].internalMessage)
      for _, rec in ipairs(plugins) do assert.is_true(rec.loadedFromStandardSearchPath) end
    end)
  end)

  describe("records", { plugins = { H.EXAMPLES } }, function()
    it("hold every field of the data model", function()
      local rec = H.byId(HELLO)
      assert.are.same({
        id = HELLO, name = "Hello", path = H.abs(H.EXAMPLES .. "/Hello.zpplugin"),
        status = "ok", enabled = true, isValidPlugin = true, loadedFromStandardSearchPath = true,
        versionString = "1.2.0.17", localizedVersionString = "1.2.0 (build 17)",
        serverRunning = false, reloadOnEachUse = false, errors = {},
        url = "https://example.com/hello", identifier = HELLO,
      }, {
        id = rec.id, name = rec.name, path = rec.path, status = rec.status, enabled = rec.enabled,
        isValidPlugin = rec.isValidPlugin, loadedFromStandardSearchPath = rec.loadedFromStandardSearchPath,
        versionString = rec.versionString, localizedVersionString = rec.localizedVersionString,
        serverRunning = rec.serverRunning, reloadOnEachUse = rec.reloadOnEachUse, errors = rec.errors,
        url = rec.info.ZpPluginInfoUrl, identifier = rec.info.ZpPluginIdentifier,
      })
      for _, method in ipairs({ "pcall", "attachErrorLoggerToContext", "saveErrorLogToFile" }) do
        assert.are.equal("function", type(rec[method]))
      end
    end)

    it("give version texts from the manifest's VERSION", function()
      local cases = {
        { "com.zephyn.examples.infoprovider", "2.0.0", "2.0 beta" },
        { "com.zephyn.examples.warnings", "0.9.0", "0.9.0" },
        { "com.zephyn.examples.httpecho", "1.0.0", "1.0.0" },
      }
      for _, c in ipairs(cases) do
        local rec = H.byId(c[1])
        assert.are.same(c, { c[1], rec.versionString, rec.localizedVersionString })
      end
    end)

    it("notify observers of ALL of every change, by the loader or by the toolkit", function()
      local rec = H.byId(HELLO)
      local seen = {}
      Observations.addPersistentObserver(rec, "ALL", seen, function(s, _, key, value) s[#s + 1] = { key, value } end)
      Loader.disablePlugin(rec)
      rec.pairingPort = 4711
      rec._pairingTimeRemaining = 30
      assert.are.same({
        { "enabled", false },
        { "statusMessage", "The plug-in is disabled." },
        { "status", "disabled" },
        { "pairingPort", 4711 },
        { "_pairingTimeRemaining", 30 },
      }, seen)
    end)

    it("notify what the plug-in's own manifest observes of its record while it loads", function()
      local path = H.tempDir(finally) .. "/Watcher.zpplugin"
      os.execute("mkdir " .. H.quote(path))
      H.writeFile(path .. "/Info.lua", "seen = {}\n"
        .. "import('VoObservations').addPersistentObserver(import('VoZpPlugin').unwrap(_PLUGIN), 'ALL', seen,\n"
        .. "  function(s, _, key) s[#s + 1] = key end)\n"
        .. "return { ZpPluginIdentifier = 'com.zephyn.tests.watcher', ZpPluginName = 'Watcher', ZpSdkVersion = 7.0 }")
      H.writeFile(path .. "/Seen.lua", "return table.concat(seen, ' ')")
      local rec = Loader.installPluginAtPath(path)
      assert.are.same({ true, "id info name enabled isValidPlugin statusMessage status" }, { rec:pcall("Seen.lua") })
    end)

    it("keep the fields the toolkit stores on them", function()
      local rec = H.byId(HELLO)
      local timer = { stop = function() end }
      local fields = {
        pairingPort = 4711, pairingPassPhrase = "123456", ip_address = "192.0.2.7",
        _pairingTimeRemaining = 29, _pairingTimer = timer, reloadOnEachUse = true,
      }
      local seen = {}
      Observations.addPersistentObserver(rec, "ALL", seen, function(s, _, key, value) s[key] = value end)
      for key, value in pairs(fields) do rec[key] = value end
      local kept = {}
      for key in pairs(fields) do kept[key] = rec[key] end
      assert.are.same(fields, kept)
      assert.are.same(fields, seen)
    end)
  end)

  describe("the collector", { plugins = { H.EXAMPLES } }, function()
    it("is back at the host's pace once the plug-ins are loaded", function()
      local pause = collectgarbage("setpause", 150)
      H.plugins()
      assert.are.equal(150, collectgarbage("setpause", pause))
    end)
  end)

  describe("the SDK versions a manifest supports", function()
    -- This host provides SDK 7.0 and runs plug-ins written for 5.0 or later.
    local cases = {
      { "the current SDK", "ZpSdkVersion = 7.0", "ok", "The plug-in is enabled and running." },
      { "the oldest supported SDK", "ZpSdkVersion = 5.0", "ok", "The plug-in is enabled and running." },
      { "a newer SDK that still runs on this one", "ZpSdkVersion = 8.0, ZpSdkMinimumVersion = 6.5", "ok",
        "The plug-in is enabled and running." },
      { "a newer SDK only", "ZpSdkVersion = 7.5", "incompatible",
        "The plug-in needs SDK version 7.5 or later; this is version 7.0." },
      { "a newer minimum", "ZpSdkVersion = 7.0, ZpSdkMinimumVersion = 7.1", "incompatible",
        "The plug-in needs SDK version 7.1 or later; this is version 7.0." },
      { "an SDK too old", "ZpSdkVersion = 4.0", "incompatible",
        "The plug-in was written for SDK version 4.0, which this version (7.0) no longer supports." },
    }
    it("decide whether the plug-in is incompatible", function()
      local dir = H.tempDir(finally)
      for i, c in ipairs(cases) do
        local path = ("%s/Sdk%d.zpplugin"):format(dir, i)
        os.execute("mkdir " .. H.quote(path))
        H.writeFile(path .. "/Info.lua", ("return { ZpPluginIdentifier = 'com.zephyn.tests.sdk%d', %s }"):format(i, c[2]))
        local rec = Loader.installPluginAtPath(path)
        assert.are.same({ c[1], c[3], c[4], c[3] == "ok", c[3] == "ok" },
          { c[1], rec.status, rec.statusMessage, rec.enabled, rec.isValidPlugin })
      end
    end)
  end)

  describe("onPluginChanged", function()
    it("tells its listeners of each reload with its cause and of each removal, until they stop", function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      local told = {}
      local stop = Loader.onPluginChanged(function(r, change, cause)
        told[#told + 1] = { r == rec, change, cause }
      end)
      finally(stop)
      Loader.reloadPlugin(rec)
      Loader.reloadPlugin(rec, "edited")
      Loader.uninstallPlugin(rec)
      stop()
      Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      assert.are.same({ { true, "reloaded" }, { true, "reloaded", "edited" }, { true, "removed" } }, told)
    end)

    it("tells no one of a reload or removal the loader refused", function()
      local told = 0
      finally(Loader.onPluginChanged(function() told = told + 1 end))
      for _, call in ipairs { { Loader.reloadPlugin, {} }, { Loader.uninstallPlugin, {} } } do
        assert.is_false(pcall(call[1], call[2]))
      end
      assert.are.equal(0, told)
      assert.are.equal("bad argument #1 to 'VoSdkPluginLoader.onPluginChanged' (function expected, got nil)",
        H.errorOf(Loader.onPluginChanged))
    end)

    it("refuses a plug-in's own function, which would run outside its budget", function()
      local path = H.tempDir(finally) .. "/Follower.zpplugin"
      assert(os.execute("mkdir " .. H.quote(path)) == 0)
      H.writeFile(path .. "/Info.lua", [[
return { ZpPluginIdentifier = "com.zephyn.tests.follower", ZpPluginName = "Follower", VERSION = { major = 1 },
  ZpSdkVersion = 7.0, ZpInitPlugin = "Init.lua" }
]])
      H.writeFile(path .. "/Init.lua", [[
import("VoSdkPluginLoader").onPluginChanged(function() while true do end end)
return true
]])
      local rec = assert(Loader.installPluginAtPath(path))
      local last = rec.errors[#rec.errors]
      assert.matches("VoSdkPluginLoader.onPluginChanged: a plug-in's function cannot follow the loader",
        tostring(last and last.internalMessage), 1, true)
      Loader.reloadPlugin(rec)
    end)
  end)

  describe("installPluginAtPath", function()
    it("installs a plug-in folder, remembers its path and announces the change", function()
      local announced = H.countAnnouncements()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      assert.are.equal("com.zephyn.tests.probe", rec.id)
      assert.are.equal("ok", rec.status)
      assert.is_false(rec.loadedFromStandardSearchPath)
      assert.are.equal(rec, H.plugins()[1])
      assert.are.same({ H.abs(H.FIXTURES .. "/Probe.zpplugin") }, Prefs.user.VoSdkPluginLoader_installedPlugins)
      assert.are.equal(1, announced.n)
    end)

    it("returns nil, logs the reason and changes nothing for a path it cannot install", function()
      local file = H.abs(H.FIXTURES .. "/Probe.zpplugin/Info.lua")
      local cases = {
        { "no path", nil, "error: installPluginAtPath: no path given (nil)" },
        { "a missing folder", "/nonexistent/Gone.zpplugin",
          "error: installPluginAtPath: cannot install /nonexistent/Gone.zpplugin: No such file or directory" },
        { "a file", file, "error: installPluginAtPath: cannot install " .. file .. ": not a folder" },
        { "a folder without the suffix", H.FIXTURES .. "/NotAPlugin",
          "error: installPluginAtPath: cannot install " .. H.FIXTURES ..
          "/NotAPlugin: not a plug-in folder (its name must end in .zpplugin or .zpdevplugin)" },
        { "a folder without Info.lua", H.FIXTURES .. "/Empty.zpplugin",
          "error: installPluginAtPath: cannot install " .. H.FIXTURES ..
          "/Empty.zpplugin: no Info.lua: no file Info.lua in the plug-in folder" },
        { "an installed folder", H.FIXTURES .. "/ProbeTwin.zpplugin",
          "error: installPluginAtPath: " .. H.abs(H.FIXTURES .. "/ProbeTwin.zpplugin") .. " is already installed" },
        { "an installed identifier", H.FIXTURES .. "/DuplicateHello.zpplugin",
          "error: installPluginAtPath: cannot install " .. H.abs(H.FIXTURES .. "/DuplicateHello.zpplugin") ..
          ": the plug-in 'com.zephyn.examples.hello' is already loaded from " .. H.abs(H.EXAMPLES .. "/Hello.zpplugin") },
      }
      assert.is_not_nil(Loader.installPluginAtPath(H.EXAMPLES .. "/Hello.zpplugin"))
      assert.is_not_nil(Loader.installPluginAtPath(H.FIXTURES .. "/ProbeTwin.zpplugin"))
      local remembered = Prefs.user.VoSdkPluginLoader_installedPlugins
      local announced = H.countAnnouncements()
      for _, c in ipairs(cases) do
        local before = #H.loaderLog()
        assert.is_nil(Loader.installPluginAtPath(c[2]), c[1])
        local log = H.loaderLog()
        assert.are.same({ c[1], before + 1, c[3] }, { c[1], #log, log[#log] })
      end
      assert.are.equal(2, #H.plugins())
      assert.are.same(remembered, Prefs.user.VoSdkPluginLoader_installedPlugins)
      assert.are.equal(0, announced.n)
    end)

    it("gives a broken record with a diagnostic message for a manifest that fails", function()
      local cases = {
        { "RaisingManifest.zpplugin", "RaisingManifest.zpplugin/Info.lua:1: no manifest today (reading Info.lua)" },
        { "NoTable.zpplugin", "Info.lua returned string, not a table (reading Info.lua)" },
        { "NoIdentifier.zpplugin",
          "Info.lua: ZpPluginIdentifier must be a string of letters, digits, '.', '_' and '-' (reading Info.lua)" },
      }
      for _, c in ipairs(cases) do
        local rec = Loader.installPluginAtPath(H.FIXTURES .. "/" .. c[1])
        assert.are.same({ c[1], "broken", false, false, 1 },
          { c[1], rec.status, rec.enabled, rec.isValidPlugin, #rec.errors })
        assert.are.equal("The plug-in's Info.lua could not be loaded.", rec.errors[1].userMessage)
        assert.are.equal(c[2], rec.errors[1].internalMessage)
      end
      assert.are.equal(3, #H.plugins())
    end)

    it("gives a broken record when the init script raises", function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/FailingInit.zpplugin")
      assert.are.same({ "broken", false, false }, { rec.status, rec.enabled, rec.isValidPlugin })
      assert.are.equal("The plug-in could not be started.", rec.errors[1].userMessage)
      assert.are.equal("FailingInit.zpplugin/Init.lua:1: cannot start (running Init.lua)", rec.errors[1].internalMessage)
    end)
  end)

  describe("a manifest or init script that misbehaves", function()
    local HOSTILE = H.FIXTURES .. "/Hostile"
    local BROKEN = "The plug-in's Info.lua could not be loaded."
    local cases = {
      { "IndexRaises.zpplugin", BROKEN, "Info.lua returned a table with a metatable, not a plain table (reading Info.lua)" },
      { "VersionRaises.zpplugin", BROKEN, "Info.lua: VERSION must be a plain table, not one with a metatable (reading Info.lua)" },
      { "Oversized.zpplugin", BROKEN, "Oversized.zpplugin/Info.lua: function main: constant count 16777217 " ..
        "does not fit the 27 bytes left (reading Info.lua)" },
      { "NeverReturns.zpplugin", BROKEN,
        "NeverReturns.zpplugin/Info.lua:1: stopped after 10000000 instructions, the limit for a manifest (reading Info.lua)" },
      { "ExitsInInit.zpplugin", "The plug-in could not be started.",
        "ExitsInInit.zpplugin/Init.lua:1: os.exit: a plug-in cannot end the host (running Init.lua)" },
    }

    it("makes that plug-in broken with a message, and the next one still installs", function()
      for _, c in ipairs(cases) do
        local rec = Loader.installPluginAtPath(HOSTILE .. "/" .. c[1])
        assert.are.same({ c[1], "broken", false, 1, c[2], c[3] },
          { c[1], rec.status, rec.enabled, #rec.errors, rec.errors[1].userMessage, rec.errors[1].internalMessage })
      end
      local works = Loader.installPluginAtPath(HOSTILE .. "/Works.zpplugin")
      assert.are.equal("ok", works.status)
    end)

    it("does not stop the standard search path or the installed plug-ins", { plugins = { HOSTILE } }, function()
      Prefs.user.VoSdkPluginLoader_installedPlugins = { H.abs(H.EXAMPLES .. "/Hello.zpplugin") }
      local statuses = {}
      for _, rec in ipairs(H.plugins()) do statuses[folder(rec.path)] = rec.status end
      assert.are.same({
        ["ExitsInInit.zpplugin"] = "broken", ["IndexRaises.zpplugin"] = "broken",
        ["NeverReturns.zpplugin"] = "broken", ["VersionRaises.zpplugin"] = "broken",
        ["Oversized.zpplugin"] = "broken",
        ["Works.zpplugin"] = "ok", ["Hello.zpplugin"] = "ok",
      }, statuses)
    end)

    it("give one version text for a number however it is written and however large", function()
      local dir = H.tempDir(finally)
      local versions = {
        { "{ major = 999, minor = 1000, revision = 2147483647 }", "999.1000.2147483647" },
        { "{ major = '3', minor = 0x10 }", "3.16.0" },
        { "{ major = 1, minor = -0, revision = 2.0 }", "1.0.2" },
      }
      for i, v in ipairs(versions) do
        local path = ("%s/Version%d.zpplugin"):format(dir, i)
        os.execute("mkdir " .. H.quote(path))
        H.writeFile(path .. "/Info.lua", ("return { ZpPluginIdentifier = 'com.zephyn.tests.version%d', "
          .. "ZpSdkVersion = 7.0, VERSION = %s }"):format(i, v[1]))
        local rec = Loader.installPluginAtPath(path)
        assert.are.same({ v[1], "ok", v[2], v[2] }, { v[1], rec.status, rec.versionString, rec.localizedVersionString })
      end
    end)

    it("warns about VERSION and SDK numbers that make no sense and keeps the texts sane", function()
      local dir = H.tempDir(finally)
      local manifests = {
        { "major = 1e300", "VERSION = { major = 1e300 }", nil, "Unknown version",
          "Info.lua: VERSION.major must be a whole number from 0 to 2147483647" },
        { "minor = -1", "VERSION = { major = 1, minor = -1, revision = 0.5 }", "1.0.0", "1.0.0",
          "Info.lua: VERSION.minor must be a whole number from 0 to 2147483647",
          "Info.lua: VERSION.revision must be a whole number from 0 to 2147483647" },
        { "minor = false", "VERSION = { major = 1, minor = false }", "1.0.0", "1.0.0",
          "Info.lua: VERSION.minor must be a whole number from 0 to 2147483647" },
        { "build = {}", "VERSION = { major = 2, build = {} }", "2.0.0", "2.0.0",
          "Info.lua: VERSION.build must be a whole number from 0 to 2147483647 or a string" },
        { "ZpSdkVersion = 0/0", "VERSION = { major = 1 }, ZpSdkVersion = 0/0", "1.0.0", "1.0.0",
          "Info.lua: ZpSdkVersion must be a finite number; assuming 7.0" },
        { "ZpSdkMinimumVersion = 1/0", "VERSION = { major = 1 }, ZpSdkMinimumVersion = 1/0", "1.0.0", "1.0.0",
          "Info.lua: ZpSdkMinimumVersion must be a finite number" },
      }
      for i, m in ipairs(manifests) do
        local path = ("%s/Numbers%d.zpplugin"):format(dir, i)
        os.execute("mkdir " .. H.quote(path))
        local sdk = m[2]:find("ZpSdkVersion", 1, true) and "" or "ZpSdkVersion = 7.0, "
        H.writeFile(path .. "/Info.lua",
          ("return { ZpPluginIdentifier = 'com.zephyn.tests.numbers%d', %s%s }"):format(i, sdk, m[2]))
        local rec = Loader.installPluginAtPath(path)
        local messages = {}
        for _, e in ipairs(rec.errors) do messages[#messages + 1] = e.internalMessage end
        assert.are.same({ m[1], "warnings", m[3], m[4], { unpack(m, 5) } },
          { m[1], rec.status, rec.versionString, rec.localizedVersionString, messages })
      end
    end)
  end)

  describe("uninstallPlugin", function()
    it("forgets the plug-in, deletes no file and announces the change", function()
      local probe = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      local twin = Loader.installPluginAtPath(H.FIXTURES .. "/ProbeTwin.zpplugin")
      Loader.disablePlugin(probe)
      local announced = H.countAnnouncements()
      Loader.uninstallPlugin(probe)
      assert.are.same({ twin }, H.plugins())
      assert.are.same({ H.abs(H.FIXTURES .. "/ProbeTwin.zpplugin") }, Prefs.user.VoSdkPluginLoader_installedPlugins)
      assert.is_nil(Prefs.user.VoSdkPluginLoader_disabledPlugins)
      assert.is_not_nil(H.readFile(H.FIXTURES .. "/Probe.zpplugin/Info.lua"))
      assert.are.equal(1, announced.n)
    end)

    it("raises for a value that is not one of its records", function()
      local probe = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      Loader.uninstallPlugin(probe)
      local cases = {
        { probe, "VoSdkPluginLoader.uninstallPlugin: 'Probe' is not installed" },
        { "Probe", "bad argument #1 to 'uninstallPlugin' (plug-in record expected, got string)" },
        { {}, "bad argument #1 to 'uninstallPlugin' (plug-in record expected, got another table)" },
      }
      for _, c in ipairs(cases) do assert.are.equal(c[2], H.errorOf(Loader.uninstallPlugin, c[1])) end
    end)
  end)

  describe("enablePlugin and disablePlugin", { plugins = { H.EXAMPLES } }, function()
    it("change enabled and the status, and remember the choice", function()
      local rec = H.byId(HELLO)
      Loader.disablePlugin(rec)
      assert.are.same({ false, "disabled", "The plug-in is disabled.", true },
        { rec.enabled, rec.status, rec.statusMessage, rec.isValidPlugin })
      assert.are.same({ [HELLO] = true }, Prefs.user.VoSdkPluginLoader_disabledPlugins)
      Loader.enablePlugin(rec)
      assert.are.same({ true, "ok" }, { rec.enabled, rec.status })
      assert.is_nil(Prefs.user.VoSdkPluginLoader_disabledPlugins)
      local warnings = H.byId("com.zephyn.examples.warnings")
      Loader.disablePlugin(warnings)
      Loader.enablePlugin(warnings)
      assert.are.equal("warnings", warnings.status)
    end)

    it("leave a plug-in that is not valid as it is", function()
      for _, rec in ipairs({ H.byId("com.zephyn.examples.incompatible"), H.plugins()[1] }) do
        local status = rec.status
        Loader.enablePlugin(rec)
        Loader.disablePlugin(rec)
        assert.are.same({ status, false }, { rec.status, rec.enabled })
      end
      assert.is_nil(Prefs.user.VoSdkPluginLoader_disabledPlugins)
    end)

    it("start a disabled plug-in remembered as such only when it is enabled",
      { prefs = { VoSdkPluginLoader_disabledPlugins = { ["com.zephyn.tests.probe"] = true } } }, function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      assert.are.equal("disabled", rec.status)
      Loader.enablePlugin(rec)
      local ok, probe = rec:pcall("Probe.lua")
      assert.is_true(ok)
      assert.are.equal(1, probe.initRuns)
      Loader.disablePlugin(rec)
      Loader.enablePlugin(rec)
      assert.are.equal(1, select(2, rec:pcall("Probe.lua")).initRuns)
    end)
  end)

  describe("reloadPlugin", function()
    it("loads the manifest and scripts anew, clearing earlier messages", function()
      local dir = H.tempDir(finally)
      local path = H.copyPlugin(H.FIXTURES .. "/Probe.zpplugin", dir)
      local rec = Loader.installPluginAtPath(path)
      assert.are.equal(1, select(2, rec:pcall("Probe.lua")).helper.loads)
      assert.is_false((rec:pcall("Fails.lua")))
      assert.are.equal("warnings", rec.status)

      H.writeFile(path .. "/Info.lua", "return {")
      Loader.reloadPlugin(rec)
      assert.are.same({ "broken", 1 }, { rec.status, #rec.errors })

      H.writeFile(path .. "/Info.lua", 'return { ZpPluginIdentifier = "com.zephyn.tests.probe", ZpPluginName = "Probe 2", ZpSdkVersion = 7.0, ZpInitPlugin = "Init.lua" }')
      H.writeFile(path .. "/helper.lua", "return { value = 43 }")
      Loader.reloadPlugin(rec)
      assert.are.same({ "ok", "Probe 2", 0 }, { rec.status, rec.name, #rec.errors })
      local _, probe = rec:pcall("Probe.lua")
      assert.are.same({ 1, 43 }, { probe.initRuns, probe.helper.value })
    end)

    it("with reloadOnEachUse, gives each use fresh copies of the required scripts", function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      local first = select(2, rec:pcall("Probe.lua")).helper
      assert.are.equal(first, select(2, rec:pcall("Probe.lua")).helper)
      rec.reloadOnEachUse = true
      assert.are_not.equal(first, select(2, rec:pcall("Probe.lua")).helper)
    end)

    it("lets an earlier load's handle go once nothing holds it", function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      local old = setmetatable({ select(2, rec:pcall("Probe.lua")).handle }, { __mode = "v" })
      Loader.reloadPlugin(rec)
      collectgarbage("collect")
      collectgarbage("collect")
      assert.is_nil(old[1])
      assert.are.equal(rec, import("VoZpPlugin").unwrap(select(2, rec:pcall("Probe.lua")).handle))
    end)
  end)
end)
