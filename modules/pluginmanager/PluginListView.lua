-- PluginListView: the list on the left of the Plug-in Manager. One row for
-- every plug-in the loader knows (except the SDK's own test plug-in),
-- sorted by name, each with a status light and a two-line cell of name and
-- short status. The list and the selection live in the dialog's property
-- table (plugins, selectedIndex, selectedPlugin); the selected plug-in's
-- path is remembered in the user preferences.

local VoClass = import "VoClass"
local VoColor = import "VoColor"
local VoCoreGraphics = import "VoCoreGraphics"
local VoDrawingUtils = import "VoDrawingUtils"
local VoPanel = import "VoPanel"
local VoPreferences = import "VoPreferences"
local VoSdkPluginLoader = import "VoSdkPluginLoader"
local VoStringUtils = import "VoStringUtils"
local VoView = import "VoView"

local format, find, match, sub = string.format, string.find, string.match, string.sub
local assert, rawset, sort, tonumber = assert, rawset, table.sort, tonumber

local SDK_TEST_PLUGIN_ID = "com.tavix.zephyn.sdk.tests"
local SELECTED_PATH_PREF = "VoPluginManager_selectedPluginPath"

local factory = VoView.osFactory()

-- {======================================================================
-- Columns

local listWidth = tonumber(ZSTR "$$$/VoPluginManager/PluginColumnWidth=200")
if WIN_ENV then listWidth = listWidth - 5 end

local columns = {
  { id = "status", title = "Status", width = 36, enabled = false, type = "image" },
  { id = "nameAndStatus", title = "Name", width = listWidth - 3 - 5 - 36, resizable = true, type = "custom" },
}
if WIN_ENV then
  columns[#columns + 1] = { id = "__space", title = "", width = 5, minWidth = 0 }
end

-- {======================================================================
-- Status words

local function light(fileName)
  return VoDrawingUtils.nativeImageFromBundleForFileNamed(_BUNDLE, fileName, false)
end

local greenLight = light "pim_greenlight.png"
local greyLight = light "pim_greylight.png"
local yellowLight = light "pim_yellowlight.png"
local redLight = light "pim_redlight.png"

local statusLights = {
  ok = greenLight,
  warnings = yellowLight,
  broken = redLight,
  incompatible = redLight,
  disabled = greyLight,
}

local shortStatusTexts = {
  ok = ZSTR "$$$/VoPluginManager/ShortStatus/OK=Installed and running",
  warnings = ZSTR "$$$/VoPluginManager/ShortStatus/Warnings=Installed; may not work",
  broken = ZSTR "$$$/VoPluginManager/ShortStatus/Broken=Installed but not working",
  incompatible = ZSTR "$$$/VoPluginManager/ShortStatus/Incompatible=Incompatible",
  disabled = ZSTR "$$$/VoPluginManager/ShortStatus/Disabled=Disabled",
}

local function shortStatus(word)
  return word and shortStatusTexts[word] or ""
end

-- The last part of a path: the folder name shown for a plug-in whose
-- record has no name (its manifest did not load).
local function folderName(path)
  if path == nil then return "" end
  return match(path, "([^/\\]+)[/\\]*$") or path
end

-- {======================================================================
-- Rows

local VoSdkPlugin_proxy = VoClass "VoSdkPlugin_proxy" {
  init = function(self, plugin)
    rawset(self, "plugin", plugin)
  end,

  __index = function(self, key)
    local plugin = self.plugin
    if key == "status" then
      local word = plugin.status
      return word and statusLights[word] or nil
    elseif key == "nameAndStatus" then
      local name = plugin.name
      if name == nil then name = folderName(plugin.path) end
      return format("%s\t%s", name, plugin.status or "")
    elseif key == "__space" then
      return nil
    end
    return plugin[key]
  end,
}

-- The order of comparePluginRows: named rows by name; equal names, and
-- rows without names (which come after all named ones), by path, so that
-- the order is strict and does not depend on the loader's order. The sort
-- runs over the names (false for none) and paths of the rows, read into
-- arrays while the rows are made, so that comparing does not walk from row
-- to record every time (which makes large lists slow once the records no
-- longer fit in the processor's cache). Gives the sorted rows and, in the
-- same order, their paths.
local function sortPluginRows(rows, names, paths)
  local order = {}
  for i = 1, #rows do order[i] = i end
  sort(order, function(i, j)
    local na, nb = names[i], names[j]
    if na ~= nb then
      if not na then return false end
      if not nb then return true end
      return VoStringUtils.compareUnicodeStrings(na, nb)
    end
    return paths[i] < paths[j]
  end)
  local sortedRows, sortedPaths = {}, {}
  for k = 1, #order do
    local i = order[k]
    sortedRows[k], sortedPaths[k] = rows[i], paths[i]
  end
  return sortedRows, sortedPaths
end

-- {======================================================================
-- Selection and rebuild

local PluginListView = {}

function PluginListView.updateSelectedPluginFromTable(props)
  if props.selectedIndex == nil then props.selectedIndex = 1 end
  local plugins = props.plugins
  local row = plugins and plugins[props.selectedIndex]
  local plugin = row and row.plugin or nil
  props.selectedPlugin = plugin
  VoPreferences.user[SELECTED_PATH_PREF] = plugin and plugin.path or nil
end

function PluginListView.rebuildPluginList(props)
  local rememberedPath = VoPreferences.user[SELECTED_PATH_PREF]
  local previousIndex = props.selectedIndex

  local rows, names, paths = {}, {}, {}
  for _, plugin in VoSdkPluginLoader.allPlugins() do
    if plugin.id ~= SDK_TEST_PLUGIN_ID then
      local n = #rows + 1
      rows[n] = VoSdkPlugin_proxy(plugin)
      names[n] = plugin.name or false
      paths[n] = plugin.path or ""
    end
  end
  rows, paths = sortPluginRows(rows, names, paths)
  props.plugins = rows

  local found
  for i = 1, #rows do
    if paths[i] == rememberedPath then found = i end
  end
  if found then
    props.selectedIndex = found
  elseif previousIndex ~= nil then
    props.selectedIndex = previousIndex > #rows and #rows or previousIndex
  else
    props.selectedIndex = 1
  end

  PluginListView.updateSelectedPluginFromTable(props)
end

-- {======================================================================
-- Cells

local nameColor = VoColor(0.15)
local statusColorFlagged = VoColor(0.4)
local statusColor = VoColor(0.6)

local function drawCustomCell(_, context, value, rect, flag)
  value = value or ""
  local name, word = value, ""
  local tab = find(value, "\t", 1, true)
  if tab then
    name, word = sub(value, 1, tab - 1), sub(value, tab + 1)
  end

  local style = {
    font = VoPanel.table_font,
    color = nameColor,
    alignment = "left",
    truncation = "tail",
    shadow = VoPanel.dark_text_shadow,
  }
  local r = rect:mutableCopy()
  r.xmax = r.xmax - VoView.applyUIScale(10)
  r.ymin = r.ymin + VoView.applyUIScale(5)
  r.ymax = r.ymax - VoView.applyUIScale(17)
  VoCoreGraphics.VoCGBridge_ShowTextInRect(context, r, name, style)

  local step = VoView.applyUIScale(15)
  r.ymin = r.ymin + step
  r.ymax = r.ymax + step
  style.font = VoPanel.content_font_small
  style.color = flag and statusColorFlagged or statusColor
  style.shadow = nil
  VoCoreGraphics.VoCGBridge_ShowTextInRect(context, r, shortStatus(word), style)
end

local delegate = { drawCustomCell = drawCustomCell }

-- {======================================================================
-- The table view

function PluginListView.make(props, key)
  assert(key, "PluginListView.make: missing key for the plug-in rows")
  if props.selectedIndex == nil then props.selectedIndex = 1 end
  return factory:table_view {
    auto_resize = "width",
    autoresize_columns = true,
    no_column_headers = true,
    highlight_on_rollover = true,
    allows_multiple_selection = false,
    allows_empty_selection = true,
    width = listWidth,
    row_height = 40,
    focus_ring = false,
    background_color = VoColor(1),
    selection_color = VoColor(0.66, 0.86, 0.91),
    selection_color_bottom = VoColor(0.53, 0.73, 0.77),
    highlighted_row_color = VoPanel.table_rollover_color,
    shadow = VoPanel.dark_text_shadow,
    selected_text_color = VoColor(0.02),
    selected_text_shadow = VoPanel.table_selection_text_shadow,
    selected_index = VoView.bind "selectedIndex",
    columns = columns,
    delegate = delegate,
    value = VoView.bind(key),
    bindToObject = props,
  }
end

return PluginListView
