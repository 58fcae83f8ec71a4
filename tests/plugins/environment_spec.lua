local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"
local VoZpPlugin = import "VoZpPlugin"

local function probe(rec)
  local ok, result = rec:pcall("Probe.lua")
  assert(ok, result)
  return result
end

describe("plug-in environments", function()
  it("give each plug-in its own globals, apart from the global table", function()
    local a = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
    local b = Loader.installPluginAtPath(H.FIXTURES .. "/ProbeTwin.zpplugin")
    local pa, pb = probe(a), probe(b)
    assert.are.same({ "com.zephyn.tests.probe", "com.zephyn.tests.probetwin" }, { pa.shared, pb.shared })
    assert.are_not.equal(pa.env, pb.env)
    assert.are.equal(pa.env, pa.env._G)
    assert.is_nil(rawget(_G, "shared"))
    assert.is_nil(rawget(_G, "initRuns"))
    assert.are_not.equal(string, pa.env.string)
    assert.are.equal(string.format, pa.env.string.format)
    assert.are_not.equal(import, pa.env.import)
    assert.are_not.equal(import "VoObservations", pa.env.import "VoObservations")
    assert.are.equal(import("VoObservations").makeTable, pa.env.import("VoObservations").makeTable)
  end)

  it("show _PLUGIN, the plug-in's handle, to its own code only", function()
    local a = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
    local b = Loader.installPluginAtPath(H.FIXTURES .. "/ProbeTwin.zpplugin")
    local ha, hb = probe(a).handle, probe(b).handle
    assert.is_nil(rawget(_G, "_PLUGIN"))
    assert.is_nil(_PLUGIN)
    assert.are.equal(a, VoZpPlugin.unwrap(ha))
    assert.are.equal(b, VoZpPlugin.unwrap(hb))
    assert.are.same({ "com.zephyn.tests.probe", "plug-in com.zephyn.tests.probe" }, { ha.id, tostring(ha) })
    assert.are.equal("a plug-in handle is read-only", H.errorOf(function() ha.id = "other" end))
  end)

  it("stay with a plug-in's functions when other code calls them later", function()
    -- The info provider example, called as the Plug-in Manager calls it.
    local rec = Loader.installPluginAtPath(H.EXAMPLES .. "/InfoProvider.zpplugin")
    local ok, provider = rec:pcall(rec.info.ZpPluginInfoProvider)
    assert.is_true(ok)
    local factory = {
      row = function(_, items) return { "row", items[1] } end,
      static_text = function(_, settings) return { "static_text", settings.title } end,
    }
    local props = import("VoObservations").makeTable()
    provider.startDialog(props)
    assert.are.same({
      { title = "Info Provider", { "row", { "static_text", "Hello from com.zephyn.examples.infoprovider" } } },
    }, provider.sectionsForTopOfDialog(factory, props))
    assert.are.same({
      { title = "About", { "row", { "static_text", "A sample plug-in for the Zephyn SDK." } } },
    }, provider.sectionsForBottomOfDialog(factory, props))
    provider.endDialog(props)
    assert.is_nil(props.greeting)
  end)

  it("make each environment's view at its first global, its own even for an environment of an earlier load",
    function()
      -- No init script: neither load reads a global before the probes do.
      local dir = H.tempDir(finally)
      local paths = {}
      for i, name in ipairs({ "Lazy", "LazyTwin" }) do
        paths[i] = dir .. "/" .. name .. ".zpplugin"
        os.execute("mkdir " .. H.quote(paths[i]))
        H.writeFile(paths[i] .. "/Info.lua", ("return { ZpPluginIdentifier = 'com.zephyn.tests.%s', "
          .. "ZpSdkVersion = 7.0 }"):format(name:lower()))
        H.writeFile(paths[i] .. "/Keep.lua",
          "return function() return _G, getmetatable(_G).__index, string, getfenv(print) end")
        H.writeFile(paths[i] .. "/Poison.lua",
          "getmetatable(_G).__index = function() return 'poisoned' end\nreturn undefinedGlobal")
      end
      local rec = Loader.installPluginAtPath(paths[1])
      local twin = Loader.installPluginAtPath(paths[2])
      local _, before = rec:pcall("Keep.lua")
      Loader.reloadPlugin(rec)
      local _, after = rec:pcall("Keep.lua")
      local env1, view1, string1, fenv1 = before()
      local env2, view2, string2, fenv2 = after()
      assert.are_not.equal(env1, env2)
      assert.are.same({ "table", "table" }, { type(view1), type(view2) })
      assert.are_not.equal(view1, view2)
      assert.are_not.equal(string1, string2)
      assert.are.same({ env1, env2, env1, env2 }, { view1._G, view2._G, fenv1, fenv2 })
      -- What one plug-in does to its environment's metatable stays its own.
      assert.are.same({ true, "poisoned" }, { twin:pcall("Poison.lua") })
      local env3, view3 = after()
      assert.is_true(env3 == env2 and view3 == view2)
      assert.are.equal(string.format, string2.format)
    end)

  it("let VoZpPlugin.unwrap take handles only", function()
    local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
    for _, value in ipairs({ rec, {}, "com.zephyn.tests.probe" }) do
      assert.are.equal("bad argument #1 to 'unwrap' (plug-in handle expected, got " .. type(value) .. ")",
        H.errorOf(VoZpPlugin.unwrap, value))
    end
  end)

  describe("require", function()
    it("runs a plug-in's own script once and returns its result", function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      local p = probe(rec)
      assert.are.same({ true, { value = 42, loads = 1 } }, { p.tryRequire("helper") })
      assert.are.equal(p.helper, select(2, p.tryRequire("helper")))
      assert.are.same({ true, string }, { p.tryRequire("string") })
    end)

    it("resolves inside the plug-in's folder only", function()
      local dir = H.tempDir(finally)
      local path = H.copyPlugin(H.FIXTURES .. "/Probe.zpplugin", dir)
      H.writeFile(dir .. "/outside.lua", "return 'outside'")
      os.execute("mkdir " .. H.quote(path .. "/lib"))
      H.writeFile(path .. "/lib/inner.lua", "return 'inner'")
      os.execute("ln -s " .. H.quote(dir .. "/outside.lua") .. " " .. H.quote(path .. "/escape.lua"))
      os.execute("ln -s lib/inner.lua " .. H.quote(path .. "/alias.lua"))
      os.execute("ln -s .. " .. H.quote(path .. "/up"))
      local p = probe(Loader.installPluginAtPath(path))
      local cases = {
        { "lib.inner", true, "inner" },
        { "alias", true, "inner" },
        { "escape", false, "require: cannot load 'escape': refused escape.lua: it leads outside the plug-in folder" },
        { "up.outside", false, "require: cannot load 'up.outside': refused up/outside.lua: it leads outside the plug-in folder" },
        { "../outside.lua", false, "require: cannot load '../outside.lua': refused a path with '..': ../outside.lua" },
        { "/etc/hosts", false, "require: cannot load '/etc/hosts': refused an absolute path: /etc/hosts.lua" },
        { "lib..inner", false, "require: cannot load 'lib..inner': refused a path with an empty or '.' part: lib//inner.lua" },
        { "missing", false, "require: cannot load 'missing': no file missing.lua in the plug-in folder" },
      }
      for _, c in ipairs(cases) do
        assert.are.same(c, { c[1], p.tryRequire(c[1]) })
      end
    end)

    it("is the plug-in's own only: once it is removed, no require of the host's stands behind it", function()
      local path = H.copyPlugin(H.FIXTURES .. "/Probe.zpplugin", H.tempDir(finally))
      H.writeFile(path .. "/Removed.lua", "require = nil\nreturn type(require)")
      H.writeFile(path .. "/Adopted.lua", "local t = setmetatable({}, { __index = getmetatable(_G).__index })\n"
        .. "return type(setfenv(function() return require end, t)())")
      local rec = Loader.installPluginAtPath(path)
      assert.are.same({ { true, "nil" }, { true, "nil" } }, { { rec:pcall("Adopted.lua") }, { rec:pcall("Removed.lua") } })
    end)
  end)

  describe("the record's pcall", function()
    it("runs a script in the plug-in's environment and records a failure on the plug-in", function()
      local rec = Loader.installPluginAtPath(H.FIXTURES .. "/Probe.zpplugin")
      assert.are.same({ false, "Probe.zpplugin/Fails.lua:1: fails on purpose" }, { rec:pcall("Fails.lua") })
      assert.are.same({ false, "refused a path with '..': ../Hello.zpplugin/Info.lua" },
        { rec:pcall("../Hello.zpplugin/Info.lua") })
      assert.are.same({
        { "A script of the plug-in failed.", "Probe.zpplugin/Fails.lua:1: fails on purpose (running Fails.lua)" },
        { "A script of the plug-in failed.",
          "refused a path with '..': ../Hello.zpplugin/Info.lua (loading ../Hello.zpplugin/Info.lua)" },
      }, { { rec.errors[1].userMessage, rec.errors[1].internalMessage },
           { rec.errors[2].userMessage, rec.errors[2].internalMessage } })
      assert.are.equal("warnings", rec.status)
    end)
  end)
  describe("a plug-in's view of the libraries", function()
    -- Each case is a script of the plug-in that returns what it saw.
    local cases = {
      { "loadstring loads into the plug-in's environment", "return loadstring('return _PLUGIN.id')()",
        "com.zephyn.tests.probe" },
      { "and so does load", "local s = 'return _PLUGIN.id'\n"
        .. "return load(function() local r = s; s = nil; return r end)()", "com.zephyn.tests.probe" },
      { "getfenv gives its environment for the thread, its level and a host function",
        "return getfenv(0) == _G and getfenv(1) == _G and getfenv(print) == _G", true },
      { "setfenv changes its own function and returns it",
        "local function f() return x end\nreturn setfenv(f, { x = 5 }) == f and f()", 5 },
      { "setfenv changes its own level", "return (function() setfenv(1, { y = 6 }) return y end)()", 6 },
      { "the string metatable's __index is its string", "return getmetatable('').__index == string", true },
      { "string methods work", "return ('%d'):format(3)", "3" },
      { "coroutine.wrap passes every value both ways",
        "local f = coroutine.wrap(function(a, b) local c = coroutine.yield(a + b, 'y') return c, nil, 3 end)\n"
        .. "local s, y = f(1, 2)\nlocal c, n, t = f('c')\nreturn table.concat({ s, y, c, tostring(n), t }, ',')",
        "3,y,c,nil,3" },
      { "coroutine.wrap raises a coroutine's error where it was called",
        "local f = coroutine.wrap(function() error('inner') end)\n"
        .. "local _, e = pcall(function()\n  f()\nend)\nreturn e",
        "Probe.zpplugin/View9.lua:3: Probe.zpplugin/View9.lua:1: inner" },
      { "debug.getinfo gives its own functions, not the host's",
        "local function f() return debug.getinfo(1, 'f').func end\n"
        .. "return f() ~= nil and debug.getinfo(print, 'f').func == nil", true },
      { "newproxy makes userdata without a metatable", "return getmetatable(newproxy()) == nil", true },
      { "require and package.loaded give its own libraries",
        "return require('string') == string and require('debug') == debug and package.loaded.os == os", true },
      { "os.setlocale reads the locale", "return type(os.setlocale())", "string" },
      { "io.write writes to its own default output",
        "local f = io.tmpfile()\nio.output(f)\nio.write('a', 1)\nf:seek('set')\nlocal r = f:read('*a')\n"
        .. "io.output(io.stdout)\nf:close()\nreturn r", "a1" },
      { "and io.read reads its own default input",
        "local f = io.tmpfile()\nf:write('line')\nf:seek('set')\nio.input(f)\nlocal r = io.read()\n"
        .. "io.input(io.stdin)\nreturn r", "line" },
      { "collectgarbage collects and counts", "collectgarbage()\nreturn type(collectgarbage('count'))", "number" },
    }

    it("works for the plug-in's own code as the standard functions do", function()
      local path = H.copyPlugin(H.FIXTURES .. "/Probe.zpplugin", H.tempDir(finally))
      for i, c in ipairs(cases) do H.writeFile(path .. "/View" .. i .. ".lua", c[2]) end
      local rec = Loader.installPluginAtPath(path)
      for i, c in ipairs(cases) do
        assert.are.same({ c[1], true, c[3] }, { c[1], rec:pcall("View" .. i .. ".lua") })
      end
    end)

    it("walks a precompiled chunk before loading it, as the loader does the plug-in's scripts", function()
      local path = H.copyPlugin(H.FIXTURES .. "/Probe.zpplugin", H.tempDir(finally))
      local bad = H.abs(path) .. "/Bad.luac"
      H.writeFile(bad, H.readFile("tests/runtime/fixtures/oversized/Oversized.lua"))
      local read = ("local f = io.open(%q, 'rb')\nlocal s = f:read('*a')\nf:close()\n"):format(bad)
      local why = "function main: constant count 16777217 does not fit the 27 bytes left"
      local cases = {
        { "loadstring", read .. "return select(2, loadstring(s, '=bad'))", "bad: " .. why },
        { "load", read .. "return select(2, load(function() local r = s; s = nil; return r end, '=bad'))",
          "bad: " .. why },
        { "loadfile", ("return select(2, loadfile(%q))"):format(bad), bad .. ": " .. why },
        { "dofile", ("return select(2, pcall(dofile, %q))"):format(bad), bad .. ": " .. why },
      }
      for i, c in ipairs(cases) do H.writeFile(path .. "/Chunk" .. i .. ".lua", c[2]) end
      local rec = Loader.installPluginAtPath(path)
      for i, c in ipairs(cases) do
        assert.are.same({ c[1], true, c[3] }, { c[1], rec:pcall("Chunk" .. i .. ".lua") })
      end
    end)
  end)
end)
