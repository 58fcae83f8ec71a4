-- PluginListView: the rows, their order, the status lights and texts, the
-- selection and its memory, the table view and its drawn cells.

local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local FIXTURES = "tests/pluginmanager/fixtures/list"
local NAMES, STATUS, SDK, ADDED = FIXTURES .. "/names", FIXTURES .. "/status", FIXTURES .. "/sdk", FIXTURES .. "/added"
local ORDER = FIXTURES .. "/order"
local SELECTED_PATH = "VoPluginManager_selectedPluginPath"

local VoObservations = import "VoObservations"
local VoPreferences = import "VoPreferences"
local VoSdkPluginLoader = import "VoSdkPluginLoader"
local ZpBinding = import "ZpBinding"
local ZpFunctionContext = import "ZpFunctionContext"
local VoPanel = import "VoPanel"
local VoColor = import "VoColor"

local function ListView() return zephyn.require "PluginListView" end

local absolute = S.abs

-- Runs fn(props) inside a function context with the dialog's property
-- table and its observer of the selection, as the dialog sets them up.
local function withTable(fn)
  return ZpFunctionContext.callWithContext("spec", function(context)
    local props = ZpBinding.makePropertyTable("com.tavix.vo.internal", context)
    ListView().rebuildPluginList(props)
    VoObservations.addObserver(props, "selectedIndex", props, ListView().updateSelectedPluginFromTable)
    return fn(props)
  end)
end

local function names(props)
  local list = {}
  for i, row in ipairs(props.plugins) do list[i] = row.plugin.name or "(" .. row.path:match("[^/]+$") .. ")" end
  return list
end

local function byId(id)
  for _, record in VoSdkPluginLoader.allPlugins() do if record.id == id then return record end end
end

describe("the rows", function()
  it("never list the SDK's test plug-in, also when it is the only one", { plugins = { SDK } }, function()
    withTable(function(props)
      assert.same({}, props.plugins)
      assert.is_nil(props.selectedPlugin)
      assert.is_nil(VoPreferences.user[SELECTED_PATH])
    end)
  end)

  it("come in ICU name order, ties by path, unnamed plug-ins last by path", { plugins = { NAMES } }, function()
    withTable(function(props)
      assert.same({ "alpha", "Alpha", "Ängel", "apple", "Émile", "Same", "Same", "zebra", "Бета", "日本",
                    "(UnnamedA.zpplugin)", "(UnnamedB.zpplugin)" }, names(props))
      assert.truthy(props.plugins[6].path:match("SameA%.zpplugin$"))
      assert.truthy(props.plugins[7].path:match("SameB%.zpplugin$"))
    end)
  end)

  it("show an unnamed plug-in by its folder name", { plugins = { NAMES } }, function()
    withTable(function(props)
      assert.equal("UnnamedA.zpplugin\tbroken", props.plugins[11].nameAndStatus)
    end)
  end)

  local lights = {
    { "Ok", "ok", "pim_greenlight.png", "Installed and running" },
    { "Warnings", "warnings", "pim_yellowlight.png", "Installed; may not work" },
    { "Broken.zpplugin", "broken", "pim_redlight.png", "Installed but not working" },
    { "Incompatible", "incompatible", "pim_redlight.png", "Incompatible" },
    { "Disabled", "disabled", "pim_greylight.png", "Disabled" },
  }
  it("give each status word its light and short status",
    { plugins = { STATUS }, prefs = { VoSdkPluginLoader_disabledPlugins = { ["com.zephyn.tests.list.disabled"] = true } } },
    function()
      withTable(function(props)
        local rows = {}
        for _, row in ipairs(props.plugins) do rows[row.plugin.name or row.path:match("[^/]+$")] = row end
        local tableView = ListView().make(props, "plugins")
        local d = zephyn.view.driver(tableView)
        for _, case in ipairs(lights) do
          local name, word, light, short = case[1], case[2], case[3], case[4]
          local row = rows[name]
          assert.equal(word, row.plugin.status, name)
          assert.equal(light, row.status.name, name)
          local index
          for i, r in ipairs(props.plugins) do if r == row then index = i end end
          local drawn = d:cells(tableView, index).nameAndStatus.drawn
          assert.same({ name, short }, { drawn[1].text, drawn[2].text }, name)
        end
      end)
    end)

  it("read the record's current values, an unknown word giving no light and no short status",
    { plugins = { STATUS } }, function()
      withTable(function(props)
        local row
        for _, r in ipairs(props.plugins) do if r.plugin.name == "Ok" then row = r end end
        local record = row.plugin
        assert.same({ "pim_greenlight.png", record.path, record.id, true },
          { row.status.name, row.path, row.id, row.enabled })
        VoSdkPluginLoader.disablePlugin(record)
        assert.same({ "pim_greylight.png", false, "Ok\tdisabled" }, { row.status.name, row.enabled, row.nameAndStatus })
        record.status = "sleeping"
        assert.is_nil(row.status)
        assert.is_nil(row.__space)
        local tableView = ListView().make(props, "plugins")
        local index
        for i, r in ipairs(props.plugins) do if r == row then index = i end end
        local drawn = zephyn.view.driver(tableView):cells(tableView, index).nameAndStatus.drawn
        assert.same({ "Ok", "" }, { drawn[1].text, drawn[2].text })
      end)
    end)
end)

describe("the rows across rebuilds", function()
  it("stay one object per record, and each still announces its record's changes once", { plugins = { NAMES } },
    function()
      local VoView = import "VoView"
      local rowChanged, announced = VoView.rowChanged, {}
      VoView.rowChanged = function(row)
        announced[row] = (announced[row] or 0) + 1
        return rowChanged(row)
      end
      finally(function() VoView.rowChanged = rowChanged end)
      withTable(function(props)
        local before = {}
        for _, row in ipairs(props.plugins) do before[row.plugin] = row end
        assert.truthy(VoSdkPluginLoader.installPluginAtPath(ADDED .. "/Added0.zpplugin"))
        ListView().rebuildPluginList(props)
        ListView().rebuildPluginList(props)
        local added
        for _, row in ipairs(props.plugins) do
          if before[row.plugin] then assert.equal(before[row.plugin], row) else added = row end
        end
        assert.equal("Added 0", added.plugin.name)
        local zebra = before[byId "com.zephyn.tests.list.zebra"]
        zebra.plugin.status = "warnings"
        added.plugin.status = "warnings"
        assert.same({ 1, 1 }, { announced[zebra], announced[added] })
      end)
    end)

  it("let go of a removed record's row", { plugins = { NAMES } }, function()
    local gone = setmetatable({}, { __mode = "k" })
    withTable(function(props)
      assert.truthy(VoSdkPluginLoader.installPluginAtPath(ADDED .. "/Added0.zpplugin"))
      ListView().rebuildPluginList(props)
      -- in a function of its own, so that no register of this one holds the record
      local function removeAdded()
        local record = byId "com.zephyn.tests.list.added0"
        for _, row in ipairs(props.plugins) do if row.plugin == record then gone[row] = true end end
        assert.is_not_nil(next(gone))
        VoSdkPluginLoader.uninstallPlugin(record)
      end
      removeAdded()
      ListView().rebuildPluginList(props)
      collectgarbage("collect")
      assert.is_nil(next(gone))
    end)
  end)
end)

describe("the order across adds and removes", function()
  it("is that of a list built anew: names, ties of a name, unnamed plug-ins, a removal, a rename",
    { plugins = { NAMES } }, function()
      local function paths(props)
        local list = {}
        for i, row in ipairs(props.plugins) do list[i] = row.plugin.path end
        return list
      end
      local function install(folder) assert.truthy(VoSdkPluginLoader.installPluginAtPath(ORDER .. folder)) end
      withTable(function(props)
        local cases = {
          { "a named plug-in added", function() install "/Middle.zpplugin" end },
          { "one of a listed name", function() install "/SameC.zpplugin" end },
          { "an unnamed one", function() install "/UnnamedC.zpplugin" end },
          { "one removed", function() VoSdkPluginLoader.uninstallPlugin(byId "com.zephyn.tests.list.middle") end },
          { "a listed one renamed", function() byId("com.zephyn.tests.list.zebra").name = "Aardvark" end },
        }
        for _, case in ipairs(cases) do
          case[2]()
          ListView().rebuildPluginList(props)
          assert.same(withTable(paths), paths(props), case[1])
        end
        assert.same({ "Aardvark", "alpha", "Alpha" }, { names(props)[1], names(props)[2], names(props)[3] })
      end)
    end)
end)

describe("the selection", function()
  it("is restored by path when the list is built anew", { plugins = { NAMES } }, function()
    VoPreferences.user[SELECTED_PATH] = absolute(NAMES .. "/Zebra.zpplugin")
    withTable(function(props)
      assert.equal(8, props.selectedIndex)
      assert.equal("zebra", props.selectedPlugin.name)
    end)
  end)

  it("selects the first row when the remembered plug-in is gone", { plugins = { NAMES } }, function()
    VoPreferences.user[SELECTED_PATH] = "/nowhere/Gone.zpplugin"
    withTable(function(props)
      assert.same({ 1, "alpha" }, { props.selectedIndex, props.selectedPlugin.name })
      assert.equal(props.selectedPlugin.path, VoPreferences.user[SELECTED_PATH])
    end)
  end)

  it("follows the plug-in across a rebuild and stays when the list is unchanged", { plugins = { NAMES } }, function()
    withTable(function(props)
      props.selectedIndex = 3
      local angel = props.selectedPlugin
      assert.equal("Ängel", angel.name)
      ListView().rebuildPluginList(props)
      assert.same({ 3, angel }, { props.selectedIndex, props.selectedPlugin })
      assert.truthy(VoSdkPluginLoader.installPluginAtPath(ADDED .. "/Added0.zpplugin"))
      ListView().rebuildPluginList(props)
      assert.same({ 4, angel }, { props.selectedIndex, props.selectedPlugin })
    end)
  end)

  local function installAll()
    for _, name in ipairs { "Added1", "Added2", "Added3" } do
      assert.truthy(VoSdkPluginLoader.installPluginAtPath(ADDED .. "/" .. name .. ".zpplugin"))
    end
  end

  it("moves to the row that takes the removed plug-in's place", function()
    installAll()
    withTable(function(props)
      props.selectedIndex = 2
      VoSdkPluginLoader.uninstallPlugin(props.selectedPlugin)
      ListView().rebuildPluginList(props)
      assert.same({ 2, "Added 3" }, { props.selectedIndex, props.selectedPlugin.name })
      assert.equal(props.selectedPlugin.path, VoPreferences.user[SELECTED_PATH])
    end)
  end)

  it("moves to the last row when the list shrank below it, and to none when the list is empty", function()
    installAll()
    withTable(function(props)
      props.selectedIndex = 3
      VoSdkPluginLoader.uninstallPlugin(props.selectedPlugin)
      ListView().rebuildPluginList(props)
      assert.same({ 2, "Added 2" }, { props.selectedIndex, props.selectedPlugin.name })
      VoSdkPluginLoader.uninstallPlugin(byId "com.zephyn.tests.list.added1")
      VoSdkPluginLoader.uninstallPlugin(byId "com.zephyn.tests.list.added2")
      ListView().rebuildPluginList(props)
      assert.same({}, props.plugins)
      assert.is_nil(props.selectedPlugin)
      assert.is_nil(VoPreferences.user[SELECTED_PATH])
    end)
  end)

  it("of an empty list is nothing", function()
    withTable(function(props)
      assert.same({}, props.plugins)
      assert.same({ 1 }, { props.selectedIndex })
      assert.is_nil(props.selectedPlugin)
    end)
  end)

  it("goes back to the first row when the user clears it", { plugins = { NAMES } }, function()
    withTable(function(props)
      local tableView = ListView().make(props, "plugins")
      local d = zephyn.view.driver(tableView)
      d:select(tableView, 5)
      assert.equal("Émile", props.selectedPlugin.name)
      d:select(tableView, nil)
      assert.same({ 1, "alpha" }, { props.selectedIndex, props.selectedPlugin.name })
      assert.equal(props.selectedPlugin.path, VoPreferences.user[SELECTED_PATH])
    end)
  end)
end)

describe("the table view", function()
  for _, case in ipairs {
    { platform = "win", width = 195, columns = { "status", "nameAndStatus", "__space" }, nameWidth = 151 },
    { platform = "mac", width = 200, columns = { "status", "nameAndStatus" }, nameWidth = 156 },
  } do
    it("has the list width and columns on " .. case.platform, { platform = case.platform }, function()
      withTable(function(props)
        local tableView = ListView().make(props, "plugins")
        local s = tableView.settings
        local ids = {}
        for i, column in ipairs(s.columns) do ids[i] = column.id end
        assert.same(case.columns, ids)
        assert.same({ case.width, 36, case.nameWidth }, { s.width, s.columns[1].width, s.columns[2].width })
        assert.same({ "image", false, "custom", true }, { s.columns[1].type, s.columns[1].enabled, s.columns[2].type,
                                                         s.columns[2].resizable })
        assert.same({ 40, true, false, true, props }, { s.row_height, s.allows_empty_selection,
                                                       s.allows_multiple_selection, s.no_column_headers, s.bindToObject })
        assert.same({ VoColor(0.66, 0.86, 0.91), VoColor(0.53, 0.73, 0.77), VoPanel.table_rollover_color },
          { s.selection_color, s.selection_color_bottom, s.highlighted_row_color })
        assert.same({ "selectedIndex", "plugins" }, { s.selected_index.key, s.value.key })
      end)
    end)
  end

  it("needs the key of its rows", function()
    withTable(function(props)
      assert.has_error(function() ListView().make(props) end, "PluginListView.make: missing key for the plug-in rows")
    end)
  end)

  for _, scale in ipairs { 1, 2 } do
    it("draws the name and the short status in their bands at UI scale " .. scale, { plugins = { STATUS } }, function()
      zephyn.view.setUIScale(scale)
      withTable(function(props)
        local tableView = ListView().make(props, "plugins")
        local d = zephyn.view.driver(tableView)
        local s = scale
        local right = (151 - 10) * s
        local selected = d:cells(tableView, 1).nameAndStatus.drawn
        local other = d:cells(tableView, 2).nameAndStatus.drawn
        assert.same({
          { op = "text", text = "Disabled", rect = { xmin = 0, ymin = 5 * s, xmax = right, ymax = 23 * s },
            style = { font = VoPanel.table_font, color = VoColor(0.15), alignment = "left", truncation = "tail",
                      shadow = VoPanel.dark_text_shadow } },
          { op = "text", text = "Installed and running",
            rect = { xmin = 0, ymin = 20 * s, xmax = right, ymax = 38 * s },
            style = { font = VoPanel.content_font_small, color = VoColor(0.4), alignment = "left", truncation = "tail" } },
        }, selected)
        assert.equal(VoColor(0.6), other[2].style.color)
      end)
    end)
  end

  it("loads the four lights once", { plugins = { STATUS } }, function()
    local VoDrawingUtils = import "VoDrawingUtils"
    local load = VoDrawingUtils.nativeImageFromBundleForFileNamed
    local asked = {}
    VoDrawingUtils.nativeImageFromBundleForFileNamed = function(bundle, name, flag)
      asked[#asked + 1] = { tostring(bundle), name, flag }
      return load(bundle, name, flag)
    end
    finally(function() VoDrawingUtils.nativeImageFromBundleForFileNamed = load end)
    withTable(function(props)
      local tableView = ListView().make(props, "plugins")
      zephyn.view.tree(tableView)
      ListView().rebuildPluginList(props)
      zephyn.view.tree(tableView)
    end)
    assert.same({
      { "bundle: com.tavix.vo.sdk", "pim_greenlight.png", false }, { "bundle: com.tavix.vo.sdk", "pim_greylight.png", false },
      { "bundle: com.tavix.vo.sdk", "pim_yellowlight.png", false }, { "bundle: com.tavix.vo.sdk", "pim_redlight.png", false },
    }, asked)
  end)
end)
