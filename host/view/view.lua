-- The view toolkit's headless core: views, factories and sections, tied
-- with the halves it runs for the values and the look constants, property
-- tables and bindings, images and custom drawing, the user-interface
-- scale, plain data, tables and their row cache, the plain-data tree,
-- listeners and mount, the user operations and finding views. The C++ half
-- (view.cpp) runs this chunk with its natives and those halves and
-- publishes the module tables it returns under `modules`.
--
-- Every view is a table { id, kind, settings, children, parent, state }:
-- `settings` holds every setting as it was given (unknown ones too), array
-- items become `children`. A setting may hold a binding (VoView.bind),
-- which is read through the view's bound object each time it is needed, so
-- a view always shows the bound value as it is now.

---@param natives table  view.cpp: imageInfo, imageBytes, newList, loop (the event loop's helpers)
---@param valuesHalf fun(): ViewValues  view_values.lua, not yet run
---@param imagesHalf fun(natives: table, viewValues: ViewValues): ViewImages  view_images.lua, not yet run
---@param findHalf fun(deps: ViewFindDeps): ViewFind  view_find.lua, not yet run
---@param bindingsHalf fun(viewValues: ViewValues): ViewBindings  view_bindings.lua, not yet run
---@param mountHalf fun(deps: ViewMountDeps): ViewMount  view_mount.lua, not yet run
---@param opsHalf fun(deps: ViewOpsDeps): ViewOps  view_ops.lua, not yet run
---@param scaleHalf fun(): ViewScale  view_scale.lua, not yet run
---@param plainHalf fun(deps: ViewPlainDeps): ViewPlain  view_plain.lua, not yet run
---@param tablesHalf fun(deps: ViewTablesDeps): ViewTables  view_tables.lua, not yet run
---@param treeHalf fun(deps: ViewTreeDeps): ViewTree  view_tree.lua, not yet run
local natives, valuesHalf, imagesHalf, findHalf, bindingsHalf, mountHalf, opsHalf,
      scaleHalf, plainHalf, tablesHalf, treeHalf = ...
local ownerOf = natives.loop.ownerOf

local Observations = import "VoObservations"
local FunctionContext = import "ZpFunctionContext"

-- Values: colours, points, rectangles, images, shares and the host's look.
local viewValues = valuesHalf()
local shareMeta, isA = viewValues.shareMeta, viewValues.isA
local VoColor, VoPoint, VoPanel = viewValues.VoColor, viewValues.VoPoint, viewValues.VoPanel
-- Images and custom drawing.
local viewImages = imagesHalf(natives, viewValues)
local bundleImage, imageResource, imagePng = viewImages.bundleImage, viewImages.imageResource, viewImages.imagePng
local showTextInRect = viewImages.showTextInRect
-- Property tables and bindings.
local viewBindings = bindingsHalf(viewValues)
local propertyTableInfo, makePropertyTable, written =
  viewBindings.propertyTableInfo, viewBindings.makePropertyTable, viewBindings.written
local bindingMeta, bind, isBinding = viewBindings.bindingMeta, viewBindings.bind, viewBindings.isBinding
-- The user-interface scale, which its half alone holds.
local scale = scaleHalf()

local type, pairs, ipairs, error, tostring = type, pairs, ipairs, error, tostring
local setmetatable, rawget, rawset = setmetatable, rawget, rawset
local format, maxn = string.format, table.maxn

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

-- Plain data (view_plain.lua)
local viewPlain = plainHalf({ viewValues = viewValues, bindingMeta = bindingMeta, isBinding = isBinding,
                              viewMeta = viewMeta, isView = isView, resolve = resolve, DEFAULTS = DEFAULTS,
                              VIEW_SETTINGS = VIEW_SETTINGS })
local plain = viewPlain.plain

-- Tables, their cells and the row cache (view_tables.lua)
local viewTables = tablesHalf({ viewValues = viewValues, viewImages = viewImages, scale = scale,
                                viewPlain = viewPlain, resolve = resolve, callGiven = callGiven,
                                newList = natives.newList })
local rowsOf, rowCount, cellsOf, rowChanged =
  viewTables.rowsOf, viewTables.rowCount, viewTables.cellsOf, viewTables.rowChanged

-- The tree as plain data (view_tree.lua)
local tree = treeHalf({ viewPlain = viewPlain, viewTables = viewTables, childrenOf = childrenOf }).tree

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
    applyUIScale = scale.applyUIScale,
    osFactory = osFactoryOf(name),
    column = maker("column", name),
    row = maker("row", name),
  }
end

---@type table<string, table>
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
---@class ViewInternals
---@field isView fun(value: any): boolean  whether value is a view
---@field viewById fun(id: string): table|nil  a view by its id, while it lives
---@field resolve fun(v: table, name: string): any  a view's setting as it is now, bindings read
---@field childrenOf fun(v: table): table[]  the views a view shows
---@field boundObject fun(v: table): table|nil  the object a view's bindings read
---@field tree fun(v: table, rowCache: table|nil, make: function|nil, later: any, alone: boolean|nil): table  the tree under v as plain data
---@field plain fun(value: any): any  a value as plain data
---@field cells fun(v: table, index: integer): table|nil  a table view's cells of one row
---@field rowCount fun(v: table): integer  how many rows a table view has
---@field rowChanges fun(): integer  how many rows were announced changed (VoView.rowChanged), so far
---@field findAll fun(root: table, query: string|table): table[]  the views under root that match query
---@field rootOf fun(v: table): table  the root of a view's tree
---@field ops table  the user operations by name
---@field mount fun(root: table)  watches a shown view tree
---@field unmount fun(root: table)  stops watching it
---@field emit fun(event: table)  tells every listener of event
---@field addListener fun(fn: fun(event: table)): function  a backend's listener; returns what removes it
---@field closers table  dialog view -> close(result)
---@field imagePng fun(image: table, scale: number): string|nil  an image's PNG bytes
---@field runningActions fun(): integer  how many posted actions run
---@field setUIScale fun(scale: number)  sets the user-interface scale
---@field uiScale fun(): number  the user-interface scale now
---@field propertyTableInfo fun(t: any): table|nil  a property table's { toolkit, context, written, ended }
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
  rowChanges = viewTables.rowChanges,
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
  setUIScale = scale.set,
  uiScale = scale.get,
  propertyTableInfo = propertyTableInfo,
}

---@class ViewHalf
---@field modules table<string, table>  the toolkit's modules by name, which view.cpp publishes
---@field internals ViewInternals  for the other host halves
local M = {}
M.modules = modules
M.internals = internals

return M
