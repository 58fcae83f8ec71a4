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
local VoObservations = import "VoObservations"
local VoStringUtils = import "VoStringUtils"
local VoView = import "VoView"
local logger = import "ZpLogger" ("VoPluginManager")

local format, find, match, sub = string.format, string.find, string.match, string.sub
local assert, rawset, sort, tonumber, pcall = assert, rawset, table.sort, tonumber, pcall
local pairs, ipairs, rawget, setmetatable, type, floor = pairs, ipairs, rawget, setmetatable, type, math.floor

local SDK_TEST_PLUGIN_ID = "com.tavix.zephyn.sdk.tests"
local SELECTED_PATH_PREF = "VoPluginManager_selectedPluginPath"

local factory = VoView.osFactory()

-- {======================================================================
-- Columns

-- A translation that is not a number keeps the default after the key's
-- "=", so that a bad translation cannot keep the dialog from opening.
local LIST_WIDTH = "$$$/VoPluginManager/PluginColumnWidth=200"
local listWidth = tonumber(ZSTR(LIST_WIDTH)) or tonumber(match(LIST_WIDTH, "=(.*)$"))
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

-- A row is drawn anew only when told (announces_row_changes): any write
-- to its record does. The observer is the row, held weakly, so that the
-- rows of a closed list let go of their records.
-- A write to a name or path changes the order: the next rebuild sorts
-- every record again (see updatedOrder).
local orderWrites = 0
local ORDER_KEYS = { name = true, path = true, id = true }

local function recordChanged(row, _, key)
  if ORDER_KEYS[key] then orderWrites = orderWrites + 1 end
  VoView.rowChanged(row)
end

local function watchedRow(plugin)
  local row = VoSdkPlugin_proxy(plugin)
  VoObservations.addObserver(plugin, "ALL", row, recordChanged)
  return row
end

-- Each list keeps its rows across rebuilds, one per record, so that a
-- rebuild wraps and watches only the records it has not seen (a rebuild
-- at 10,000 plug-ins would otherwise make 10,000 rows and observers of
-- garbage). Keyed weakly by the property table: the rows go with the
-- dialog.
local rowCaches = setmetatable({}, { __mode = "k" })

local function rowCacheOf(props)
  local cache = rowCaches[props]
  if cache == nil then
    cache = { rows = {}, pass = {}, count = 0, round = 0 }
    rowCaches[props] = cache
  end
  return cache
end

-- The row of `plugin` in `cache`, marked as used in this round.
local function cachedRow(cache, plugin)
  local row = cache.rows[plugin]
  if row == nil then
    row = watchedRow(plugin)
    cache.rows[plugin] = row
    cache.count = cache.count + 1
  end
  cache.pass[plugin] = cache.round
  return row
end

-- Lets go of the rows of records this round did not list.
local function dropUnused(cache, used)
  if cache.count == used then return end
  local rows, pass, round = cache.rows, cache.pass, cache.round
  for plugin in pairs(rows) do
    if pass[plugin] ~= round then
      rows[plugin], pass[plugin] = nil, nil
      cache.count = cache.count - 1
    end
  end
end

-- The order of comparePluginRows: named rows by name; equal names, and
-- rows without names (which come after all named ones), by path, so that
-- the order is strict and does not depend on the loader's order.
--
-- The records are filed by name (the unnamed ones by path) and only the
-- distinct names are sorted, with compareUnicodeStrings itself as the
-- comparison, so that sorting calls the host's collation directly and
-- runs no Lua function per comparison. Records that share a name are put
-- in path order among themselves.

-- Files `record` under `key`: filed[key] is its first record, shared[key]
-- (made at the second) the list of all of them.
local function file(filed, keys, shared, key, record)
  local first = filed[key]
  if first == nil then
    filed[key] = record
    keys[#keys + 1] = key
  else
    local group = shared[key]
    if group == nil then
      shared[key] = { first, record }
    else
      group[#group + 1] = record
    end
  end
end

local function byPath(a, b) return (a.path or "") < (b.path or "") end

-- Appends to `out` the records filed under each of the sorted `keys`, in
-- the order of the keys, those of one key in path order.
local function appendInOrder(out, keys, filed, shared)
  local n = #out
  for k = 1, #keys do
    local key = keys[k]
    local group = shared[key]
    if group == nil then
      n = n + 1
      out[n] = filed[key]
    else
      sort(group, byPath)
      for i = 1, #group do out[n + i] = group[i] end
      n = n + #group
    end
  end
end

-- {======================================================================
-- Selection and rebuild

local PluginListView = {}

-- Remembering the selection is a convenience: when the profile cannot
-- take it (a full disk), the selection still changes and the failure is
-- logged.
function PluginListView.rememberSelectedPath(path)
  local ok, message = pcall(function() VoPreferences.user[SELECTED_PATH_PREF] = path end)
  if not ok then logger:error("the selection is not remembered: " .. tostring(message)) end
end

function PluginListView.updateSelectedPluginFromTable(props)
  if props.selectedIndex == nil then props.selectedIndex = 1 end
  local plugins = props.plugins
  local row = plugins and plugins[props.selectedIndex]
  local plugin = row and row.plugin or nil
  props.selectedPlugin = plugin
  PluginListView.rememberSelectedPath(plugin and plugin.path or nil)
end

-- Every listed record in display order, sorted anew; `remembered` gets
-- the records at the remembered path.
local function sortedOrder(rememberedPath, remembered)
  local named, names, sharedNames = {}, {}, {}
  local unnamed, paths, sharedPaths = {}, {}, {}
  for _, plugin in VoSdkPluginLoader.allPlugins() do
    if plugin.id ~= SDK_TEST_PLUGIN_ID then
      local name, path = plugin.name, plugin.path or ""
      if name then
        file(named, names, sharedNames, name, plugin)
      else
        file(unnamed, paths, sharedPaths, path, plugin)
      end
      if path == rememberedPath then remembered[plugin] = true end
    end
  end
  sort(names, VoStringUtils.compareUnicodeStrings)
  sort(paths)
  local order = {}
  appendInOrder(order, names, named, sharedNames)
  appendInOrder(order, paths, unnamed, sharedPaths)
  return order
end

-- The order of sortedOrder for two records; nil for two it cannot tell
-- apart (which it leaves in any order).
local function before(a, b)
  local an, bn = a.name, b.name
  if an ~= nil and bn ~= nil and an ~= bn then return VoStringUtils.compareUnicodeStrings(an, bn) end
  if an ~= nil and bn == nil then return true end
  if an == nil and bn ~= nil then return false end
  local ap, bp = a.path or "", b.path or ""
  if ap == bp then return nil end
  return ap < bp
end

-- Where `record` goes in `order` (records in display order): the first
-- place whose record comes after it; nil when one ties with it.
local function placeOf(order, n, record)
  local low, high = 1, n + 1
  while low < high do
    local middle = floor((low + high) / 2)
    local after = before(record, order[middle])
    if after == nil then return nil end
    if after then high = middle else low = middle + 1 end
  end
  return low
end

-- An add or remove changes a few records of a long list: the last order
-- without the records gone and with the new ones put in their places,
-- when no listed record's name or path changed since; nil when the list
-- must be sorted anew (see sortedOrder).
local kFewChanges = 16

local function updatedOrder(cache, rememberedPath, remembered)
  local last = cache.list
  if last == nil or cache.orderWrites ~= orderWrites then return nil end
  local rows, pass, round = cache.rows, cache.pass, cache.round
  local added, listed = {}, 0
  for _, plugin in VoSdkPluginLoader.allPlugins() do
    if plugin.id ~= SDK_TEST_PLUGIN_ID then
      listed = listed + 1
      if rows[plugin] ~= nil then
        pass[plugin] = round
      else
        added[#added + 1] = plugin
        if #added > kFewChanges then return nil end
      end
      if (plugin.path or "") == rememberedPath then remembered[plugin] = true end
    end
  end
  if cache.count - (listed - #added) > kFewChanges then return nil end
  local order, n = {}, 0
  for i = 1, #last do
    local row = last[i]
    local plugin = type(row) == "table" and rawget(row, "plugin")
    if not plugin then return nil end
    if pass[plugin] == round then
      n = n + 1
      order[n] = plugin
    end
  end
  for _, plugin in ipairs(added) do
    local place = placeOf(order, n, plugin)
    if place == nil then return nil end
    for i = n, place, -1 do order[i + 1] = order[i] end
    order[place], n = plugin, n + 1
  end
  return order
end

function PluginListView.rebuildPluginList(props)
  local rememberedPath = VoPreferences.user[SELECTED_PATH_PREF]
  local previousIndex = props.selectedIndex
  local cache = rowCacheOf(props)
  cache.round = cache.round + 1

  local remembered = {}  -- the records at the remembered path
  local order = updatedOrder(cache, rememberedPath, remembered)
  if order == nil then
    remembered = {}
    order = sortedOrder(rememberedPath, remembered)
  end

  -- The records in display order, then wrapped in place.
  local rows, found = order, nil
  for i = 1, #rows do
    local plugin = rows[i]
    if remembered[plugin] then found = i end
    rows[i] = cachedRow(cache, plugin)
  end
  dropUnused(cache, #rows)
  cache.list, cache.orderWrites = rows, orderWrites
  props.plugins = rows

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
    -- the filter on the page matches it
    row_identifier = "id",
    announces_row_changes = true,
    columns = columns,
    delegate = delegate,
    value = VoView.bind(key),
    bindToObject = props,
  }
end

return PluginListView
