-- zephyn.watchPlugins: a plug-in reloads when a file in its folder
-- changes, once per burst of writes; the Plug-in Manager shows it again.
-- The file-system events are real (each wait for them is bounded); the
-- window that merges them runs on the virtual clock.
local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"
local ZpFunctionContext = import "ZpFunctionContext"

local WINDOW = 0.5

local PROVIDER = [[
return {
  sectionsForTopOfDialog = function(f)
    return { { id = "main", title = %q, f:static_text { title = "from the provider" } } }
  end,
}
]]

-- A plug-in of its own in a fresh folder: Watched.zpplugin.
local function makePlugin(finally)
  local path = H.tempDir(finally) .. "/Watched.zpplugin"
  assert(os.execute("mkdir " .. H.quote(path)) == 0)
  H.writeFile(path .. "/Info.lua", [[
return {
  ZpPluginIdentifier = "com.zephyn.tests.watched",
  ZpPluginName = "Watched",
  VERSION = { major = 1 },
  ZpSdkVersion = 7.0,
  ZpInitPlugin = "Init.lua",
  ZpPluginInfoProvider = "Provider.lua",
}
]])
  H.writeFile(path .. "/Init.lua", "return true\n")
  H.writeFile(path .. "/Provider.lua", PROVIDER:format("First"))
  return assert(Loader.installPluginAtPath(path))
end

-- A search folder of its own, made empty by the case that names it.
local SEARCH = os.tmpname()
os.remove(SEARCH)

local APPEARED = [[
return {
  ZpPluginIdentifier = "com.zephyn.tests.appeared",
  ZpPluginName = "Appeared",
  VERSION = { major = 1 },
  ZpSdkVersion = 7.0,
}
]]

local function watch(finally)
  local watcher = zephyn.watchPlugins { window = WINDOW }
  finally(watcher.stop)
  return watcher
end

-- Waits (in real time, boundedly) until the watcher has been told of every
-- change made so far: until a quarter of a second passes without one.
-- Returns how many changes it saw.
local function settle(watcher)
  local seen = 0
  for _ = 1, 40 do
    ZpFunctionContext.postAsyncTaskWithContext("next change", function() watcher.nextChange() end)
    if not zephyn.waitForTasks(0.25) then return seen end
    seen = seen + 1
  end
  error("the changes did not settle")
end

local function reloadLog()
  local out = {}
  for _, line in ipairs(H.loaderLog()) do
    if line:find("reloaded", 1, true) then out[#out + 1] = line end
  end
  return out
end

describe("zephyn.watchPlugins", function()
  it("reloads a plug-in once per burst of writes, when the window after the last has passed", function()
    local rec = makePlugin(finally)
    local watcher = watch(finally)
    H.writeFile(rec.path .. "/Init.lua", "return 1\n")
    H.writeFile(rec.path .. "/Init.lua", "return 2\n")
    assert.is_true(settle(watcher) > 0)
    zephyn.advance(0.3)
    H.writeFile(rec.path .. "/Init.lua", "return 3\n")
    H.writeFile(rec.path .. "/extra.lua", "return 4\n")
    assert.is_true(settle(watcher) > 0)
    zephyn.advance(WINDOW - 0.01)
    assert.equal(0, watcher.reloads(rec.path))
    zephyn.advance(0.01)
    assert.equal(1, watcher.reloads(rec.path))
    assert.same({ "info: reloaded Watched after a change to Init.lua, extra.lua: ok" }, reloadLog())

    H.writeFile(rec.path .. "/Init.lua", "return 5\n")
    settle(watcher)
    zephyn.advance(WINDOW)
    assert.equal(2, watcher.reloads(rec.path))
    zephyn.advance(10 * WINDOW)
    assert.equal(2, watcher.reloads(rec.path))
  end)

  it("shows a broken edit's error with file and line, and recovers at the next good edit", function()
    local rec = makePlugin(finally)
    local watcher = watch(finally)
    H.writeFile(rec.path .. "/Init.lua", "local greeting = \n")
    settle(watcher)
    zephyn.advance(WINDOW)
    local message = "Watched.zpplugin/Init.lua:2: unexpected symbol near '<eof>' (loading Init.lua)"
    assert.same({ "broken", 1, "The plug-in could not be started.", message },
      { rec.status, #rec.errors, rec.errors[1].userMessage, rec.errors[1].internalMessage })

    H.writeFile(rec.path .. "/Init.lua", "error('no greeting')\n")
    settle(watcher)
    zephyn.advance(WINDOW)
    assert.same({ "broken", "Watched.zpplugin/Init.lua:1: no greeting (running Init.lua)" },
      { rec.status, rec.errors[1].internalMessage })

    H.writeFile(rec.path .. "/Init.lua", "return true\n")
    settle(watcher)
    zephyn.advance(WINDOW)
    assert.same({ "ok", {}, true }, { rec.status, rec.errors, rec.enabled })
    assert.same({
      "info: reloaded Watched after a change to Init.lua: broken: " .. message,
      "info: reloaded Watched after a change to Init.lua: broken: Watched.zpplugin/Init.lua:1: no greeting (running Init.lua)",
      "info: reloaded Watched after a change to Init.lua: ok",
    }, reloadLog())
  end)

  it("watches a folder made in the plug-in's folder, and one made again under the same name", function()
    local rec = makePlugin(finally)
    local watcher = watch(finally)
    local lib = rec.path .. "/lib"
    assert(os.execute("mkdir " .. H.quote(lib)) == 0)
    settle(watcher)
    H.writeFile(lib .. "/util.lua", "return 1\n")
    assert.is_true(settle(watcher) > 0)
    zephyn.advance(WINDOW)
    assert(os.execute("rm -r " .. H.quote(lib)) == 0)
    settle(watcher)
    assert(os.execute("mkdir " .. H.quote(lib)) == 0)
    settle(watcher)
    zephyn.advance(WINDOW)
    H.writeFile(lib .. "/util.lua", "return 2\n")
    assert.is_true(settle(watcher) > 0)
    zephyn.advance(WINDOW)
    assert.same({
      "info: reloaded Watched after a change to lib, lib/util.lua: ok",
      "info: reloaded Watched after a change to lib: ok",
      "info: reloaded Watched after a change to lib/util.lua: ok",
    }, reloadLog())
  end)

  it("adds a plug-in folder made in a watched search folder once it has its Info.lua, and watches it",
      { plugins = { SEARCH } }, function()
    -- the folder named when the cases were gathered
    local search = zephyn.pluginSearchFolders()[1]
    assert(os.execute("mkdir " .. H.quote(search)) == 0)
    finally(function() os.execute("rm -rf " .. H.quote(search)) end)
    local watcher = watch(finally)
    local function listed()
      for _, rec in Loader.allPlugins() do
        if rec.id == "com.zephyn.tests.appeared" then return rec end
      end
      return nil
    end
    local path = search .. "/Appeared.zpplugin"
    assert(os.execute("mkdir " .. H.quote(path)) == 0)
    settle(watcher)
    zephyn.advance(WINDOW)
    zephyn.runTasks()
    assert.is_nil(listed())
    H.writeFile(path .. "/Info.lua", APPEARED)
    settle(watcher)
    zephyn.advance(WINDOW)
    zephyn.runTasks()
    local rec = listed()
    assert.same({ "ok", true }, { rec and rec.status, rec and rec.loadedFromStandardSearchPath })
    -- a folder already listed is not added again
    assert.equal(0, zephyn.rescanPluginFolders())
    -- found once, and its own watch reloads it at a save
    H.writeFile(path .. "/Info.lua", APPEARED .. "\n")
    settle(watcher)
    zephyn.advance(WINDOW)
    zephyn.runTasks()
    local count = 0
    for _, r in Loader.allPlugins() do if r.id == rec.id then count = count + 1 end end
    assert.same({ 1, 1 }, { count, watcher.reloads(rec.path) })
  end)

  it("follows plug-ins installed and uninstalled after it started", function()
    local watcher = watch(finally)
    local rec = makePlugin(finally)
    H.writeFile(rec.path .. "/Init.lua", "return 1\n")
    settle(watcher)
    zephyn.advance(WINDOW)
    assert.equal(1, watcher.reloads(rec.path))
    Loader.uninstallPlugin(rec)
    H.writeFile(rec.path .. "/Init.lua", "return 2\n")
    assert.equal(0, settle(watcher))
    zephyn.advance(WINDOW)
    assert.equal(0, watcher.reloads(rec.path))
  end)

  it("rebuilds the sections of the plug-in the Plug-in Manager shows, with its new error", function()
    local rec = makePlugin(finally)
    local watcher = watch(finally)
    -- The Plug-in Manager follows the edits as the plugin-manager command has it do.
    finally(Loader.onPluginChanged(function(r, change, cause)
      if change == "reloaded" and cause == "edited" then zephyn.view.showAgain("selectedPlugin", r) end
    end))
    local function titles(d)
      local list = {}
      for i, section in ipairs(d:children(d:find { kind = "well_holder" })) do list[i] = d:value(section, "title") end
      return list
    end
    local seen = {}
    zephyn.view.onModalDialog(function(d)
      seen[1] = titles(d)
      H.writeFile(rec.path .. "/Provider.lua", PROVIDER:format("Second"))
      settle(watcher)
      zephyn.advance(WINDOW)
      seen[2] = titles(d)
      H.writeFile(rec.path .. "/Provider.lua", "return {\n")
      settle(watcher)
      zephyn.advance(WINDOW)
      seen[3] = titles(d)
      seen[4] = d:exists { kind = "static_text",
        title = "Watched.zpplugin/Provider.lua:2: unexpected symbol near '<eof>' (loading Provider.lua)" }
      H.writeFile(rec.path .. "/Provider.lua", PROVIDER:format("Third"))
      settle(watcher)
      zephyn.advance(WINDOW)
      seen[5] = titles(d)
      d:press "Done"
    end)
    import("VoPluginManager").showPluginManager()
    assert.same({
      { "First", "Status", "Plug-in Author Tools" },
      { "Second", "Status", "Plug-in Author Tools" },
      { "Status", "Plug-in Author Tools" },
      true,
      { "Third", "Status", "Plug-in Author Tools" },
    }, seen)
    assert.same({
      "info: reloaded Watched after a change to Provider.lua: ok",
      "info: reloaded Watched after a change to Provider.lua: warnings: " ..
        "Watched.zpplugin/Provider.lua:2: unexpected symbol near '<eof>' (loading Provider.lua)",
      "info: reloaded Watched after a change to Provider.lua: ok",
    }, reloadLog())
  end)
end)
