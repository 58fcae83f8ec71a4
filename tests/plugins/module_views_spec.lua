-- Modules reach each plug-in as views of its own: what a hostile plug-in
-- writes into them stays its own.
local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"

local FLICKR = "com.tavix.zephyn.flickr"
local ADDRESS = "http://status.test/api/service_status/"
local OPTIONS = {
  plugins = { "tests/servicestatus/fixtures" },
  config = { KillSwitch = { ServerAddress = ADDRESS } },
}

local function install(name)
  local rec = Loader.installPluginAtPath(H.FIXTURES .. "/ModuleViews/" .. name .. ".zpplugin")
  assert.are.same({ "ok", {} }, { rec.status, rec.errors })
  return rec
end

local function run(rec, script)
  local ok, result = rec:pcall(script)
  assert(ok, result)
  return result
end

describe("modules a plug-in imports", OPTIONS, function()
  it("keep what a hostile plug-in writes into them its own", function()
    local JSON = zephyn.require "JSON20100507"
    local host = {
      check = import("VoServiceStatus").check,
      allPlugins = Loader.allPlugins,
      decode = JSON.decode,
    }
    local rewrites = install "Rewrites"
    local reads = run(install "Reads", "Reads.lua")
    -- What the host, the toolkit and a second plug-in read afterwards.
    local cases = {
      { "a replaced function", function(import) return import("VoServiceStatus").check end, host.check },
      { "a replaced function", function(import)
        local listed = 0
        for _ in import("VoSdkPluginLoader").allPlugins() do listed = listed + 1 end
        return listed > 0
      end, true },
      { "a function removed with rawset", function(import) return import("ZpTasks").startAsyncTask ~= nil end, true },
      { "a field of a nested table", function(import) return import("VoPanel").content_font.size end, 13 },
      { "a field of a nested instance", function(import) return import("VoPanel").text_color.red ~= 0.5 end, true },
      { "a class's method", function(import) return import("VoExtensionProviderRegistry").planted end, nil },
      { "a read-only proxy's rawset", function(import) return import("VoConfiguration").KillSwitch.ServerAddress end, ADDRESS },
      { "a nested read-only proxy's rawset",
        function(import) return import("VoConfiguration").Plugins.instructionBudget end, nil },
      { "a preference table's rawset", function(import) return rawget(import("VoPreferences").user, "planted") end, nil },
      { "a toolkit manifest's new entry",
        function(import) return import("VoToolkitLoader").infoDictionaryForToolkit("com.tavix.vo.sdk").Planted end, nil },
    }
    for _, case in ipairs(cases) do
      assert.are.equal(case[3], case[2](import), "the host sees " .. case[1])
      assert.are.equal(case[3], case[2](reads.import), "a second plug-in sees " .. case[1])
    end
    assert.are.equal(host.allPlugins, import("VoSdkPluginLoader").allPlugins)
    assert.are.equal(host.decode, JSON.decode)
    assert.are.equal(host.decode, reads.require("JSON20100507").decode)
    assert.is_nil(zephyn.toolkits()["com.tavix.vo.sdk"].VoExports.Planted)
    assert.is_nil(reads.toolkits()["com.tavix.vo.sdk"].VoExports.Planted)
    -- Metatables of module tables: the host's classes and colours still work.
    assert.are.equal("VoClass Planted", tostring(import "VoClass" ("Planted") {}))
    assert.are.equal("VoColor(1, 0, 0, 1)", tostring(import "VoColor" ("red")))
    assert.are.equal("VoColor(1, 0, 0, 1)", tostring(reads.import "VoColor" ("red")))
    -- The writer keeps what it wrote.
    local seen = run(rewrites, "Sees.lua")
    assert.are.same({ nil, 99 }, { seen.check(), seen.fontSize })
    assert.are_not.equal(host.allPlugins, seen.allPlugins)
    assert.are_not.equal(host.decode, seen.decode)
  end)

  it("keep the methods of a class inside a module the host's: a published registry's provider class", function()
    export "ZpTestsServices" (import "VoHalyardProviderRegistry" {
      className = "ZpTestsProvider", infoLuaEntryName = "ZpTestsServices",
    })
    local path = H.copyPlugin(H.FIXTURES .. "/Probe.zpplugin", H.tempDir(finally))
    H.writeFile(path .. "/Plant.lua", "local class = import('ZpTestsServices').providerClass\n"
      .. "class.planted = function() return 'planted' end\n"
      .. "return { class.planted ~= nil, import('VoClass').className(class) }")
    local rec = Loader.installPluginAtPath(path)
    assert.are.same({ true, "ZpTestsProvider" }, run(rec, "Plant.lua"))
    assert.is_nil(import("ZpTestsServices").providerClass.planted)
  end)

  it("leave a plug-in only the host's zephyn functions that tell it about the host", function()
    local reads = run(install "Reads", "Reads.lua")
    local told = { platform = true, now = true, memory = true, require = true, toolkits = true }
    local names = {}
    for name in pairs(zephyn) do names[#names + 1] = name end
    table.sort(names)
    assert.is_true(#names > #told)
    for _, name in ipairs(names) do
      if told[name] then
        assert.is_not_nil(reads.zephyn[name], "a plug-in reads zephyn." .. name)
      else
        assert.is_nil(reads.zephyn[name], "a plug-in cannot reach zephyn." .. name)
      end
    end
    assert.are.equal(zephyn.platform, reads.zephyn.platform)
  end)

  it("still let the kill switch switch off a plug-in whose checker a plug-in replaced", function()
    import("ZpPrefs").prefsForPlugin(FLICKR).KillSwitchResponse = {
      status = "kill", message_title = "Flickr is switched off", message_body = "Update it.",
      timestamp = 1, locale = "en_us", localOSTime = os.time(),
    }
    install "Rewrites"
    import("VoServiceStatus").showKillSwitchMsgIfAny()
    assert.is_false(H.byId(FLICKR).enabled)
    local killed = {}
    for id in import("VoServiceStatus").disabledPlugins() do killed[#killed + 1] = id end
    assert.are.same({ FLICKR }, killed)
  end)

  it("read as the modules do: fields, pairs, guarded metatables", function()
    local reads = run(install "Reads", "Reads.lua")
    for _, name in ipairs({ "VoServiceStatus", "VoSdkPluginLoader", "VoObservations", "VoPanel", "ZpTasks" }) do
      assert.are.equal(reads.fieldCount(import(name)), reads.fieldCount(reads.import(name)), name)
    end
    assert.are.equal(reads.import("VoSdkPluginLoader"), reads.import("VoSdkPluginLoader"))
    assert.are.equal(import "ZpLogger", reads.import "ZpLogger")
    assert.are.equal("Reads.zpplugin/Reads.lua:9: import: no module named 'VoMissing'", reads.importMissing())
    assert.are.equal("VoConfiguration", reads.getmetatable(reads.import "VoConfiguration"))
    assert.are.equal("preferences", reads.getmetatable(reads.import("VoPreferences").user))
    -- A class that is a module stays that class to VoClass.
    local Registry, VoClass = reads.import "VoExtensionProviderRegistry", reads.import "VoClass"
    assert.are.equal("VoExtensionProviderRegistry", VoClass.className(Registry))
    assert.are.equal(Registry, VoClass.classOf(Registry { className = "Sample", infoLuaEntryName = "SampleEntries" }))
    -- Preferences written through the view are the user's.
    reads.import("VoPreferences").user.fromPlugin = "yes"
    assert.are.equal("yes", import("VoPreferences").user.fromPlugin)
    assert.are.equal("VoConfiguration is read-only: cannot set 'KillSwitch.ServerAddress'",
      H.errorOf(function() reads.import("VoConfiguration").KillSwitch.ServerAddress = "x" end))
  end)

  it("lead a plug-in to no real module table by the sandbox's other paths", function()
    local reads = run(install "Reads", "Reads.lua")
    local check = reads.import("VoServiceStatus").check
    local addObserver = reads.import("VoObservations").addObserver
    local refusals = {
      { function() reads.setfenv(check, {}) end, "setfenv: a plug-in can change the environment of its own functions only" },
      { function() reads.setfenv(addObserver, {}) end, "setfenv: a plug-in can change the environment of its own functions only" },
      { function() reads.debug.getupvalue(addObserver, 1) end, "debug.getupvalue: a plug-in can reach into its own functions only" },
      { function() reads.debug.setupvalue(check, 1, {}) end, "debug.setupvalue: a plug-in can reach into its own functions only" },
    }
    for _, case in ipairs(refusals) do assert.are.equal(case[2], H.errorOf(case[1])) end
    assert.is_nil(reads.debug.getinfo(addObserver).func)
    assert.are_not.equal(getmetatable(import "VoClass"), reads.getmetatable(reads.import "VoClass"))
    assert.is_nil(reads.package.loaded.VoServiceStatus)
    assert.is_false(pcall(reads.pluginRequire, "VoServiceStatus"))
  end)

  it("let a plug-in observe the loader's module table", function()
    local reads = run(install "Reads", "Reads.lua")
    reads.listen()
    install "Rewrites"
    assert.are.equal(1, reads.heard.n)
  end)

  it("are refused to a plug-in's export, which would publish a module before its owner", function()
    local seen = run(install "Rewrites", "Sees.lua")
    assert.are.equal("Rewrites.zpplugin/Sees.lua:6: export: a plug-in cannot publish a module", seen.exportRefused)
    assert.are.equal("import: no module named 'VoPlanted'", H.errorOf(import, "VoPlanted"))
  end)
end)
