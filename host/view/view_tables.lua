-- The view toolkit's tables: a table view's rows, columns and cells, its
-- rows as plain data, and the row cache through which a backend draws
-- only the rows that changed.
--
-- Run by view.lua with the views' readers, the scale and the plain data.
---@class ViewTablesDeps
---@field viewValues ViewValues  view_values.lua
---@field viewImages ViewImages  view_images.lua
---@field scale ViewScale  view_scale.lua
---@field viewPlain ViewPlain  view_plain.lua
---@field resolve fun(v: table, name: string): any  a view's setting as it is now, bindings read
---@field callGiven fun(v: table, what: string, name: string, fn: function, ...): boolean, any  calls a function a view was given
---@field newList fun(n: integer): table  an empty table with room for n values
local deps = ...
local makeRect, imageMeta, colorMeta = deps.viewValues.makeRect, deps.viewValues.imageMeta, deps.viewValues.colorMeta
local pointMeta, shareMeta = deps.viewValues.pointMeta, deps.viewValues.shareMeta
local newDrawingContext, uiScale = deps.viewImages.newDrawingContext, deps.scale.get
local plain, plainTable = deps.viewPlain.plain, deps.viewPlain.plainTable
local resolve, callGiven, newList = deps.resolve, deps.callGiven, deps.newList

local Observations = import "VoObservations"

local type, pairs, ipairs, error, tostring = type, pairs, ipairs, error, tostring
local setmetatable, getmetatable, rawequal = setmetatable, getmetatable, rawequal
local format, concat, maxn = string.format, table.concat, table.maxn
local huge, collectgarbage = math.huge, collectgarbage

-- {======================================================================
-- Tables

local function rowsOf(v)
  local rows = resolve(v, "value")
  if type(rows) ~= "table" then return {} end
  return rows
end

local function rowCount(rows) return maxn(Observations.rawTable(rows)) end

local function columnsOf(v)
  local columns = v.settings.columns
  if type(columns) ~= "table" then return {} end
  return columns
end

-- The cells of one row: image and text columns give the row's value, a
-- custom column what the delegate drew, in a rectangle of the column's
-- width and the row's height at the current scale (xmin, ymin 0). The
-- flag passed to drawCustomCell is true for the selected row.
-- `selectedIndex` and `values` (the row's value in each column, in order)
-- may come from a caller that has read them already.
local function cellsOf(v, row, index, selectedIndex, values)
  local cells = {}
  local delegate = v.settings.delegate
  if selectedIndex == nil then selectedIndex = resolve(v, "selected_index") end
  local selected = selectedIndex == index
  local height = (v.settings.row_height or 20) * uiScale()
  for c, column in ipairs(columnsOf(v)) do
    local id = column.id
    local value
    if values then value = values[c] else value = row[id] end
    if column.type == "custom" then
      local context = newDrawingContext()
      if type(delegate) == "table" and type(delegate.drawCustomCell) == "function" then
        callGiven(v, "drawCustomCell", "delegate", delegate.drawCustomCell, v, context, value,
          makeRect(0, 0, (column.width or 0) * uiScale(), height), selected)
      end
      cells[id] = { drawn = context.drawn }
    else
      cells[id] = value
    end
  end
  return cells, selected
end

-- {======================================================================
-- Rows as plain data and the row cache

-- A row's identifier: its value under the table's `row_identifier` key.
local function identifierOf(v, row)
  local key = v.settings.row_identifier
  if key == nil then return nil end
  local value = row[key]
  if type(value) == "string" or type(value) == "number" then return value end
  return nil
end

local function plainRow(v, row, i, selectedIndex, values, identifier)
  local cells, selected = cellsOf(v, row, i, selectedIndex, values)
  local pc = {}
  for id, value in pairs(cells) do
    if type(value) == "table" and value.drawn then pc[id] = { drawn = plainTable(value.drawn, {}) }
    else pc[id] = plain(value) end
  end
  if values == nil then identifier = identifierOf(v, row) end
  return { index = i, selected = selected, identifier = identifier, cells = pc }
end

-- Values that never change in place: a cell showing one of them shows the
-- same as long as it holds the same one.
local FIXED_VALUES = { [imageMeta] = true, [colorMeta] = true, [pointMeta] = true, [shareMeta] = true }

local function fixed(value)
  return type(value) ~= "table" or FIXED_VALUES[getmetatable(value)] == true
end

-- What a table's cells depend on besides their rows: the columns, the
-- row height, the scale and the delegate.
local function rowsSignature(v)
  local parts = { uiScale(), tostring(v.settings.row_height), tostring(v.settings.delegate) }
  for _, column in ipairs(columnsOf(v)) do
    parts[#parts + 1] = format("%s/%s/%s", tostring(column.id), tostring(column.type), tostring(column.width))
  end
  return concat(parts, "|")
end

-- A list with more rows never drawn than kDrawnAtOnce, drawn with a
-- `later` value (tree), draws the rows within kNearSelection of its
-- selection and then kDrawnPerCall more per call, to its last rows; the
-- others are `later`.
local kDrawnAtOnce, kNearSelection, kDrawnPerCall = 2000, 40, 500
-- Such a share leaves garbage many times its size (in the backend too):
-- the collector steps every 64 rows drawn in one call, so that the heap
-- stays near what the host keeps. Rows drawn one at a time (a change, a
-- row added or removed) never step it.
local kRowsPerCollectorStep, kCollectorStepKB = 64, 768

-- Rows whose shown values changed in place, by when (VoView.rowChanged).
local changedAt = setmetatable({}, { __mode = "k" })
local rowChanges = 0

local function rowChanged(row)
  if type(row) ~= "table" then error("VoView.rowChanged: row expected, got " .. type(row), 2) end
  rowChanges = rowChanges + 1
  changedAt[row] = rowChanges
end

-- A table view's rows, each as `make` turns its plain row (as in tree),
-- in order, and each row's key: its identifier, or false for a row
-- without one (or with one an earlier row has), which is kept by place.
-- A row whose values (each column's, all fixed) and selection are those
-- its key had at the last call with the same `cache` keeps what was made
-- then, and its delegate is not called; so a row that moves (a row added
-- or removed before it) is not drawn again. The delegate draws from what
-- it is given, so an unchanged row draws the same. A table whose data
-- source `announces_row_changes` (VoView.rowChanged for a row whose values
-- change in place) keeps a row that is the same object, unannounced since
-- the last call, without reading it. With `later`, a long list not drawn
-- yet gives `later` for the rows that wait (see kDrawnAtOnce); the third
-- result is how many wait. The two lists are the caller's to read, never
-- to write: a pass whose rows (or keys) are those of the last one gives
-- the last one's list again, so that a turn that changes a row or two of a
-- long list leaves one list of garbage, and a turn that changes none none.
-- The first n values of list, in a new list with room for `size`.
local function copyPrefix(list, n, size)
  local copy = newList(size)
  for i = 1, n do copy[i] = list[i] end
  return copy
end

local function cachedRows(v, cache, make, later)
  local signature = rowsSignature(v)
  if cache.signature ~= signature then
    cache.signature, cache.byKey, cache.byPlace, cache.size = signature, {}, {}, 0
    cache.order, cache.shares, cache.out, cache.keys = {}, nil, nil, nil
  end
  -- entries are kept in place; those no row used this pass go at its end.
  -- `order` holds each place's entry of the last pass, rewritten as it goes.
  local byKey, byPlace, order = cache.byKey, cache.byPlace, cache.order
  local pass = (cache.pass or 0) + 1
  local announced, since, now = v.settings.announces_row_changes == true, cache.since or 0, rowChanges
  local columns = columnsOf(v)
  local count = #columns
  -- An entry is an array: the columns' values, then what was made, the
  -- row object, its selection, its identifier and key (false for none)
  -- and the last pass that used it.
  local MADE, OBJECT, SELECTED, IDENTIFIER, KEY, PASS = count + 1, count + 2, count + 3, count + 4, count + 5, count + 6
  local selectedIndex = resolve(v, "selected_index")
  local rows = rowsOf(v)
  local n = rowCount(rows)
  -- the last pass's lists, given again while this pass matches them; a
  -- list of its own from the first place that differs
  local lastOut, lastKeys = cache.out or {}, cache.keys or {}
  local out, keys, values, plainColumns, used, seen, waiting = lastOut, lastKeys, {}, nil, 0, 0, 0
  -- how many rows never drawn may be drawn in this call
  local budget, near = huge, selectedIndex or 1
  if later ~= nil and (cache.shares or n - cache.size > kDrawnAtOnce) then budget, cache.shares = kDrawnPerCall, true end
  local made = 0
  for i = 1, n do
    local row = rows[i]
    if row ~= nil then
      local selected = selectedIndex == i
      -- the same row object, unannounced, keeps its entry without being read
      local entry, key, identifier = order[i], nil, nil
      local same = announced and entry and entry[PASS] ~= pass and entry[SELECTED] == selected
        and rawequal(entry[OBJECT], row) and (changedAt[row] or 0) <= since
      if same then
        key = entry[KEY]
        if key then same = byKey[key] == entry else same = byPlace[i] == entry end
        if not key then key = nil end
      end
      if not same then
        identifier = identifierOf(v, row)
        key, entry = identifier, nil
        if key ~= nil then
          entry = byKey[key]
          if entry ~= nil and entry[PASS] == pass then key, entry = nil, nil end
        end
        if key == nil then entry = byPlace[i] end
      end
      -- an entry kept as it is (same) needs nothing
      if not same and entry == nil and budget <= 0 and (i < near - kNearSelection or i > near + kNearSelection) then
        waiting = waiting + 1
      elseif not same then
        local kept = entry ~= nil and entry[SELECTED] == selected and entry[IDENTIFIER] == (identifier or false)
        for c = 1, count do
          local value = row[columns[c].id]
          values[c] = value
          if kept and (entry[c] ~= value or not fixed(value)) then kept = false end
        end
        if kept then
          entry[OBJECT] = row
        else
          if entry == nil then
            -- made with its slots, so that it stays one small array
            entry = { false, false, false, false, false, false, false, false, false }
            cache.size, budget, made = cache.size + 1, budget - 1, made + 1
            if made % kRowsPerCollectorStep == 0 then collectgarbage("step", kCollectorStepKB) end
            if key ~= nil then byKey[key] = entry else byPlace[i] = entry end
          end
          entry[OBJECT], entry[SELECTED], entry[IDENTIFIER] = row, selected, identifier or false
          for c = 1, count do entry[c] = values[c] end
          plainColumns = plainColumns or plainTable(columns, {})
          entry[MADE] = make(plainRow(v, row, i, selectedIndex or false, values, identifier), plainColumns, v.id)
        end
        entry[KEY] = key or false
      end
      order[i] = entry or false
      used = used + 1
      local shown, shownKey = later, key ~= nil and key or false
      if entry ~= nil then
        entry[PASS], seen = pass, seen + 1
        shown = entry[MADE]
      end
      if out == lastOut and lastOut[used] ~= shown then out = copyPrefix(lastOut, used - 1, n) end
      out[used] = shown
      if keys == lastKeys and lastKeys[used] ~= shownKey then keys = copyPrefix(lastKeys, used - 1, n) end
      keys[used] = shownKey
    end
  end
  if out == lastOut and lastOut[used + 1] ~= nil then out = copyPrefix(lastOut, used, used) end
  if keys == lastKeys and lastKeys[used + 1] ~= nil then keys = copyPrefix(lastKeys, used, used) end
  cache.out, cache.keys = out, keys
  if seen ~= cache.size then
    for _, set in ipairs({ byKey, byPlace }) do
      for k, entry in pairs(set) do
        if entry[PASS] ~= pass then set[k] = nil cache.size = cache.size - 1 end
      end
    end
  end
  for i = n + 1, maxn(order) do order[i] = nil end
  cache.pass, cache.since = pass, now
  return out, keys, waiting
end

---@class ViewTables
---@field rowsOf fun(v: table): table  a table view's rows (its `value`), or an empty table
---@field rowCount fun(rows: table): integer  how many rows
---@field columnsOf fun(v: table): table  a table view's columns
---@field cellsOf fun(v: table, row: table, index: integer, selectedIndex: any, values: table|nil): table, boolean  a row's cells, and whether it is selected
---@field plainRow fun(v: table, row: table, i: integer, selectedIndex: any, values: table|nil, identifier: any): table  a row as plain data
---@field rowChanged fun(row: table)  VoView.rowChanged: the row's shown values changed in place
---@field rowChanges fun(): integer  how many rows were announced changed (rowChanged), so far
---@field cachedRows fun(v: table, cache: table, make: function, later: any): table, table, integer  the rows as made, their keys and how many wait
local M = {}
M.rowsOf = rowsOf
M.rowCount = rowCount
M.columnsOf = columnsOf
M.cellsOf = cellsOf
M.plainRow = plainRow
M.rowChanged = rowChanged
M.rowChanges = function() return rowChanges end
M.cachedRows = cachedRows

return M
