-- The view toolkit's headless core: views, factories, sections, tables and
-- the plain-data tree, tied with the halves it runs for the values and the
-- look constants, property tables and bindings, images and custom drawing,
-- listeners and mount, the user operations and finding views. The C++ half
-- (view.cpp) runs this chunk with its natives and those halves and
-- publishes the module tables it returns.
--
-- Every view is a table { id, kind, settings, children, parent, state }:
-- `settings` holds every setting as it was given (unknown ones too), array
-- items become `children`. A setting may hold a binding (VoView.bind),
-- which is read through the view's bound object each time it is needed, so
-- a view always shows the bound value as it is now.

---@param natives table  view.cpp: imageInfo, imageBytes, loop (the event loop's helpers)
---@param valuesHalf fun(): ViewValues  view_values.lua, not yet run
---@param imagesHalf fun(natives: table, viewValues: ViewValues): ViewImages  view_images.lua, not yet run
---@param findHalf fun(deps: ViewFindDeps): ViewFind  view_find.lua, not yet run
---@param bindingsHalf fun(viewValues: ViewValues): ViewBindings  view_bindings.lua, not yet run
---@param mountHalf fun(deps: ViewMountDeps): ViewMount  view_mount.lua, not yet run
---@param opsHalf fun(deps: ViewOpsDeps): ViewOps  view_ops.lua, not yet run
local natives, valuesHalf, imagesHalf, findHalf, bindingsHalf, mountHalf, opsHalf = ...
local ownerOf = natives.loop.ownerOf

local Observations = import "VoObservations"
local FunctionContext = import "ZpFunctionContext"

-- Values: colours, points, rectangles, images, shares and the host's look.
local viewValues = valuesHalf()
local colorMeta, pointMeta, rectMeta, makeRect = viewValues.colorMeta, viewValues.pointMeta, viewValues.rectMeta, viewValues.makeRect
local imageMeta, shareMeta, isA = viewValues.imageMeta, viewValues.shareMeta, viewValues.isA
local VoColor, VoPoint, VoPanel = viewValues.VoColor, viewValues.VoPoint, viewValues.VoPanel
-- Images and custom drawing.
local viewImages = imagesHalf(natives, viewValues)
local bundleImage, imageResource, imagePng = viewImages.bundleImage, viewImages.imageResource, viewImages.imagePng
local newDrawingContext, showTextInRect = viewImages.newDrawingContext, viewImages.showTextInRect
-- Property tables and bindings.
local viewBindings = bindingsHalf(viewValues)
local propertyTableInfo, makePropertyTable, written =
  viewBindings.propertyTableInfo, viewBindings.makePropertyTable, viewBindings.written
local bindingMeta, bind, isBinding = viewBindings.bindingMeta, viewBindings.bind, viewBindings.isBinding

local type, pairs, ipairs, error, tostring = type, pairs, ipairs, error, tostring
local setmetatable, getmetatable, rawget, rawset = setmetatable, getmetatable, rawget, rawset
local format, concat, maxn = string.format, table.concat, table.maxn
local huge, collectgarbage = math.huge, collectgarbage

-- {======================================================================
-- The user-interface scale

local uiScale = 1

local function applyUIScale(n)
  if type(n) ~= "number" then error("VoView.applyUIScale: number expected, got " .. type(n), 2) end
  return n * uiScale
end

-- {======================================================================
-- Views

local viewMeta = {}
local View = {}
viewMeta.__index = View
function viewMeta.__tostring(v) return format("view %s (%s)", v.id, v.kind) end

local function isView(value) return isA(value, viewMeta) end

local viewsById = setmetatable({}, { __mode = "v" })
local nextViewId = 0

-- What conditionalItem gives for an absent item; containers skip it.
local ABSENT = setmetatable({}, { __tostring = function() return "absent item" end })
local conditionalMeta = {}

-- Settings that hold a view shown inside their view.
local VIEW_SETTINGS = { document_view = true }

-- The defaults a bound setting takes while its key was never written.
local DEFAULTS = { enabled = true, visible = true }

local function newView(kind, settings, op)
  if settings == nil then settings = {} end
  if type(settings) ~= "table" or isView(settings) then
    error(format("%s: settings table expected, got %s", op, isView(settings) and "a view" or type(settings)), 3)
  end
  nextViewId = nextViewId + 1
  local v = setmetatable({
    id = "v" .. nextViewId, kind = kind, settings = {}, children = {}, state = {},
  }, viewMeta)
  for k, value in pairs(settings) do
    if type(k) ~= "number" then v.settings[k] = value end
  end
  for i = 1, maxn(settings) do
    local item = settings[i]
    if item ~= nil and item ~= ABSENT then
      if isView(item) then
        item.parent = v
      elseif not isA(item, conditionalMeta) then
        error(format("%s: item %d is not a view (got %s)", op, i, type(item)), 3)
      end
      v.children[#v.children + 1] = item
    end
  end
  for name in pairs(VIEW_SETTINGS) do
    local inner = v.settings[name]
    if isView(inner) then inner.parent = v end
  end
  viewsById[v.id] = v
  return v
end

-- The object a view's bindings read: its own bind_to_object (or
-- bindToObject), else its parent's.
local function boundObject(v)
  while v do
    local s = v.settings
    local object = s.bind_to_object
    if object == nil then object = s.bindToObject end
    if object ~= nil then return object end
    v = v.parent
  end
  return nil
end

-- A plug-in's functions that failed once: every render would call them
-- again, and each failure changes the plug-in's record, which renders anew.
local failedGiven = setmetatable({}, { __mode = "k" })

-- Calls `fn`, which a view was given, as the toolkit renders or writes
-- back: ok and its first result. A plug-in's function runs in a function
-- context with the plug-in's error logger, so that it is a slice of its
-- instruction budget and its failure (a stop too) is its diagnostic; after
-- one failure it is not called again. `what`, `name` and the view say what
-- it is.
local function callGiven(v, what, name, fn, a, b, c, d, e)
  local owner = ownerOf(fn)
  if owner == nil then return true, fn(a, b, c, d, e) end
  local label = format("the %s of the %s of a %s", what, name, v.kind)
  if failedGiven[fn] then return false, label .. " failed before and is not called again" end
  local ok, result = FunctionContext.pcallWithContext(label, function(context)
    owner.record:attachErrorLoggerToContext(context)
    return (fn(a, b, c, d, e))
  end)
  if not ok then failedGiven[fn] = true end
  return ok, result
end

-- A binding's values as its operation sees them: the bound object's keys.
local function valuesOf(object)
  return setmetatable({}, { __index = function(_, key) return object[key] end })
end

-- The value of a binding now, towards the view; and whether the bound key
-- (any of the keys) was ever written.
local function readBinding(v, b, name)
  local object = b.bind_to_object
  if object == nil then object = boundObject(v) end
  if object == nil then return nil, false end
  local wrote = false
  for i = 1, #b.keys do
    if written(object, b.keys[i]) then wrote = true break end
  end
  -- A failed conversion shows as unset; the failure is the plug-in's.
  local ok, value
  if b.operation then
    ok, value = callGiven(v, "operation", name, b.operation, b, valuesOf(object), true)
  else
    value = object[b.key]
    if not b.transform then return value, wrote end
    ok, value = callGiven(v, "transform", name, b.transform, value, true)
  end
  if not ok then return nil, false end
  return value, wrote
end

-- A user's value written back through a binding.
local function writeBinding(v, b, name, value, op)
  local object = b.bind_to_object
  if object == nil then object = boundObject(v) end
  if object == nil then error(format("%s: %s has no bound object", op, tostring(v)), 3) end
  local ok = true
  if b.operation then
    ok, value = callGiven(v, "operation", name, b.operation, b, value, false)
  elseif b.transform then
    ok, value = callGiven(v, "transform", name, b.transform, value, false)
  end
  if not ok then error(format("%s: %s", op, tostring(value)), 3) end
  if b.operation and b.key == nil then return end
  object[b.key] = value
end

-- A setting as the view shows it now: a binding's current value, else a
-- value the user gave the view, else the setting as given; a setting left
-- unset (or bound to a key never written) takes its default.
local function resolve(v, name)
  local raw = v.settings[name]
  local value
  if isBinding(raw) then
    local wrote
    value, wrote = readBinding(v, raw, name)
    if value == nil and not wrote then value = DEFAULTS[name] end
    return value
  end
  value = v.state[name]
  if value == nil then value = raw end
  if value == nil then value = DEFAULTS[name] end
  return value
end

-- Sets a user-changeable setting: through its binding, or on the view.
local function store(v, name, value, op)
  local raw = v.settings[name]
  if isBinding(raw) then
    writeBinding(v, raw, name, value, op)
  else
    v.state[name] = value
  end
end

-- The items a view shows now, in order: its children whose condition
-- holds, its document view, and a well holder's bound sections.
local function childrenOf(v)
  local list = {}
  local function add(item)
    if item == nil or item == ABSENT then return end
    if isA(item, conditionalMeta) then
      local present = item.condition
      if isBinding(present) then present = readBinding(v, present, "condition") end
      if not present then return end
      item = item.item
      if not isView(item) then return end
    end
    if isView(item) then
      item.parent = v
      list[#list + 1] = item
    end
  end
  for name in pairs(VIEW_SETTINGS) do add(v.settings[name]) end
  for i = 1, #v.children do add(v.children[i]) end
  if v.kind == "well_holder" then
    local sections = resolve(v, "sections")
    if type(sections) == "table" then
      for i = 1, maxn(Observations.rawTable(sections)) do add(sections[i]) end
    end
  end
  return list
end

-- VoView.conditionalItem (condition, item): the item, or nothing when the
-- condition is false or nil. A binding as the condition is read each time
-- the container's items are listed. The order (item, condition) is also
-- taken when the first value is a view and the second is not.
local function conditionalItem(condition, item)
  if (isView(condition) or condition == ABSENT) and not isView(item) then
    condition, item = item, condition
  end
  if isBinding(condition) then
    return setmetatable({ condition = condition, item = item }, conditionalMeta)
  end
  if condition then return item end
  return ABSENT
end

local function share(name)
  if type(name) ~= "string" then error("VoView.share: name expected, got " .. type(name), 2) end
  return setmetatable({ share = name }, shareMeta)
end

-- {======================================================================
-- Factories

-- The view kinds the factory documents; any other name makes a view of
-- that kind as well, so that unknown kinds are kept.
local KINDS = {
  "dialog", "view", "row", "column", "group_box", "scroll_view", "static_text", "edit_field",
  "push_button", "square_button", "checkbox", "radio_button", "popup_menu", "picture", "spacer",
  "separator", "table_view", "spinner",
}

local FACTORY_VALUES = {
  dialog_margin = 20,
  default_spacing = 8,
  control_spacing = 10,
  label_spacing = 4,
  dialog_button_width = 90,
}

local function maker(kind, prefix)
  local op = prefix .. "." .. kind
  return function(self, settings)
    if settings == nil and type(self) == "table" and not isView(self) and rawget(self, "__factory") == nil then
      settings = self
    end
    return newView(kind, settings, op)
  end
end

local function makeFactory(prefix)
  local f = { __factory = prefix }
  for k, v in pairs(FACTORY_VALUES) do f[k] = v end
  for _, kind in ipairs(KINDS) do f[kind] = maker(kind, prefix .. ".osFactory()") end
  return setmetatable(f, {
    __index = function(t, kind)
      if type(kind) ~= "string" or kind:sub(1, 1) == "_" then return nil end
      local m = maker(kind, prefix .. ".osFactory()")
      rawset(t, kind, m)
      return m
    end,
  })
end

local function osFactoryOf(prefix)
  return function() return makeFactory(prefix) end
end

-- {======================================================================
-- Sections

-- Collapsed states remembered by section identifier for the host's life.
local collapsedById = {}

local function section(t)
  if type(t) ~= "table" or isView(t) then
    error("VoSectionedDialog.section: section table expected, got " .. (isView(t) and "a view" or type(t)), 2)
  end
  local v = newView("section", t, "VoSectionedDialog.section")
  local remembered = nil
  if v.settings.id ~= nil then remembered = collapsedById[v.settings.id] end
  if remembered == nil then remembered = v.settings.default_collapsed and true or false end
  v.state.collapsed = remembered
  return v
end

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
  local height = (v.settings.row_height or 20) * uiScale
  for c, column in ipairs(columnsOf(v)) do
    local id = column.id
    local value
    if values then value = values[c] else value = row[id] end
    if column.type == "custom" then
      local context = newDrawingContext()
      if type(delegate) == "table" and type(delegate.drawCustomCell) == "function" then
        callGiven(v, "drawCustomCell", "delegate", delegate.drawCustomCell, v, context, value,
          makeRect(0, 0, (column.width or 0) * uiScale, height), selected)
      end
      cells[id] = { drawn = context.drawn }
    else
      cells[id] = value
    end
  end
  return cells, selected
end

-- {======================================================================
-- Plain data

local OBJECT_SETTINGS = { bind_to_object = true, bindToObject = true, delegate = true }

local plain

local function plainTable(t, seen)
  if seen[t] then return "<cycle>" end
  seen[t] = true
  local out = {}
  for k, value in pairs(t) do
    if type(k) == "string" or type(k) == "number" then out[k] = plain(value, seen) end
  end
  seen[t] = nil
  return out
end

-- A value as JSON-able data: views as { view = id }, colours, points,
-- images and shares as one-key tables, functions and observable objects as
-- markers.
function plain(value, seen)
  local t = type(value)
  if t ~= "table" then
    if t == "function" then return "<function>" end
    if t == "userdata" or t == "thread" then return "<" .. t .. ">" end
    return value
  end
  local meta = getmetatable(value)
  if meta == viewMeta then return { view = value.id } end
  if meta == colorMeta then
    return { color = { red = value.red, green = value.green, blue = value.blue, alpha = value.alpha } }
  end
  if meta == pointMeta then return { point = { x = value.x, y = value.y } } end
  if meta == rectMeta then return { rect = { xmin = value.xmin, ymin = value.ymin, xmax = value.xmax, ymax = value.ymax } } end
  if meta == imageMeta then
    return { image = { source = value.source, toolkit = value.toolkit, name = value.name,
                       width = value.width, height = value.height } }
  end
  if meta == shareMeta then return { share = value.share } end
  if meta == bindingMeta then return { binding = plainTable(value.keys, {}) } end
  -- observable tables, class instances and other objects of their own
  if meta ~= nil then return "<object>" end
  return plainTable(value, seen or {})
end

local function bindingInfo(b)
  return { keys = plainTable(b.keys, {}), key = b.key, operation = b.operation ~= nil or nil }
end

-- `skip` names a setting left out (a table's rows, which go as rows).
local function plainSettings(v, skip)
  local out, bound = {}, nil
  for name, raw in pairs(v.settings) do
    if type(name) == "string" then
      if name == skip then
        if isBinding(raw) then bound = bound or {} bound[name] = bindingInfo(raw) end
      elseif OBJECT_SETTINGS[name] then
        out[name] = "<object>"
      elseif isBinding(raw) then
        bound = bound or {}
        bound[name] = bindingInfo(raw)
        local value = resolve(v, name)
        -- A binding that gives nothing for `enabled` or `visible` once its
        -- key was written leaves the view disabled or hidden, as `usable`
        -- takes it; the tree says so rather than showing the default.
        if value == nil and DEFAULTS[name] ~= nil then value = false end
        out[name] = plain(value)
      elseif VIEW_SETTINGS[name] and isView(raw) then
        out[name] = { view = raw.id }
      else
        out[name] = plain(resolve(v, name))
      end
    end
  end
  for name, value in pairs(v.state) do
    if out[name] == nil and v.settings[name] == nil then out[name] = plain(value) end
  end
  for name, value in pairs(DEFAULTS) do
    if out[name] == nil then out[name] = value end
  end
  return out, bound
end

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
  local parts = { uiScale, tostring(v.settings.row_height), tostring(v.settings.delegate) }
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
-- result is how many wait.
local function cachedRows(v, cache, make, later)
  local signature = rowsSignature(v)
  if cache.signature ~= signature then
    cache.signature, cache.byKey, cache.byPlace, cache.size = signature, {}, {}, 0
    cache.order, cache.shares = {}, nil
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
  local out, keys, values, plainColumns, used, seen, waiting = {}, {}, {}, nil, 0, 0, 0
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
      if entry ~= nil then
        entry[PASS], seen = pass, seen + 1
        out[used] = entry[MADE]
      else
        out[used] = later
      end
      keys[used] = key ~= nil and key or false
    end
  end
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

-- The tree as plain data. With `rowCache` (a table the caller keeps and
-- passes again) and `make`, a table view's rows are cachedRows' (with
-- their keys as `rowKeys` and how many wait for `later` as `rowsWaiting`)
-- and its `value` is left out of its settings.
local function tree(v, rowCache, make, later)
  local isTable = v.kind == "table_view"
  local settings, bound = plainSettings(v, rowCache and isTable and "value" or nil)
  local node = { id = v.id, kind = v.kind, settings = settings, bound = bound, children = {} }
  if v.kind == "section" then node.collapsed = v.state.collapsed end
  if isTable then
    if rowCache then
      local cache = rowCache[v.id] or {}
      rowCache[v.id] = cache
      node.rows, node.rowKeys, node.rowsWaiting = cachedRows(v, cache, make or function(row) return row end, later)
    else
      local rows = rowsOf(v)
      node.rows = {}
      for i = 1, rowCount(rows) do
        local row = rows[i]
        if row ~= nil then node.rows[#node.rows + 1] = plainRow(v, row, i) end
      end
    end
  end
  for _, child in ipairs(childrenOf(v)) do node.children[#node.children + 1] = tree(child, rowCache, make, later) end
  return node
end

-- Listeners and mount (view_mount.lua)
local viewMount = mountHalf({ boundObject = boundObject, plain = plain, resolve = resolve, isBinding = isBinding,
                              isA = isA, conditionalMeta = conditionalMeta, childrenOf = childrenOf })
local emit, addListener, mount, unmount = viewMount.emit, viewMount.addListener, viewMount.mount, viewMount.unmount

-- User operations (view_ops.lua)
local viewOps = opsHalf({ natives = natives, emit = emit, isView = isView, resolve = resolve, store = store,
                          rowsOf = rowsOf, rowCount = rowCount, viewsById = viewsById, collapsedById = collapsedById })
local closers, rootOf, ops = viewOps.closers, viewOps.rootOf, viewOps.ops

-- Finding views (view_find.lua)
local findAll = findHalf({ resolve = resolve, childrenOf = childrenOf }).findAll

-- {======================================================================
-- Modules

-- VoView (the toolkit's own) and ZpView (for plug-ins) differ only in the
-- name their views and errors carry.
local function viewModule(name)
  return {
    bind = bind,
    share = share,
    rowChanged = rowChanged,
    conditionalItem = conditionalItem,
    applyUIScale = applyUIScale,
    osFactory = osFactoryOf(name),
    column = maker("column", name),
    row = maker("row", name),
  }
end

local modules = {
  VoView = viewModule("VoView"),
  ZpView = viewModule("ZpView"),
  ZpBinding = { makePropertyTable = makePropertyTable, bind = bind },
  VoSectionedDialog = {
    section = section,
    row = maker("row", "VoSectionedDialog"),
    column = maker("column", "VoSectionedDialog"),
    spacer = maker("spacer", "VoSectionedDialog"),
    well_holder = maker("well_holder", "VoSectionedDialog"),
  },
  VoColor = VoColor,
  VoPoint = VoPoint,
  VoPanel = VoPanel,
  VoSpinner = { make = maker("spinner", "VoSpinner") },
  VoCommonUI = { imageResource = imageResource },
  VoDrawingUtils = { nativeImageFromBundleForFileNamed = bundleImage },
  VoCoreGraphics = { VoCGBridge_ShowTextInRect = showTextInRect },
}

-- For the other host halves (questions, backends, the driver).
local internals = {
  isView = isView,
  viewById = function(id) return viewsById[id] end,
  resolve = resolve,
  childrenOf = childrenOf,
  boundObject = boundObject,
  tree = tree,
  plain = plain,
  cells = function(v, index)
    local rows = rowsOf(v)
    local row = rows[index]
    if row == nil then return nil end
    return (cellsOf(v, row, index))
  end,
  rowCount = function(v) return rowCount(rowsOf(v)) end,
  findAll = findAll,
  rootOf = rootOf,
  ops = ops,
  mount = mount,
  unmount = unmount,
  emit = emit,
  addListener = addListener,
  closers = closers,
  imagePng = imagePng,
  runningActions = viewOps.runningActions,
  setUIScale = function(scale)
    if type(scale) ~= "number" or scale <= 0 then error("setUIScale: positive number expected", 2) end
    uiScale = scale
  end,
  uiScale = function() return uiScale end,
  propertyTableInfo = propertyTableInfo,
}

return modules, internals
