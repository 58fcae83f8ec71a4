-- The view toolkit's user operations (press, tick, type, select,
-- collapse, expand), which the headless driver and every backend use.
--
-- Run by view.lua with the views' readers and writers.
---@class ViewOpsDeps
---@field natives table  view.cpp's natives: loop (ownerOf, enterSlice, leaveSlice)
---@field emit fun(event: table)  tells every listener of event
---@field isView fun(value: any): boolean  whether value is a view
---@field resolve fun(v: table, name: string): any  a view's setting as it is now, bindings read
---@field store fun(v: table, name: string, value: any, op: string)  writes a view's setting
---@field rowsOf fun(v: table): table  a table view's rows
---@field rowCount fun(rows: table): integer  how many rows
---@field viewsById table  id -> view
---@field collapsedById table  a section's id -> collapsed
local deps = ...
local ownerOf, enterSlice, leaveSlice = deps.natives.loop.ownerOf, deps.natives.loop.enterSlice, deps.natives.loop.leaveSlice
local emit, isView, resolve, store = deps.emit, deps.isView, deps.resolve, deps.store
local rowsOf, rowCount, viewsById, collapsedById = deps.rowsOf, deps.rowCount, deps.viewsById, deps.collapsedById

local FunctionContext = import "ZpFunctionContext"
local EventLoop = import "VoEventLoop"
local Dialogs = import "VoDialogs"

local type, error, tostring, setmetatable = type, error, tostring, setmetatable
local format, floor = string.format, math.floor

-- {======================================================================
-- User operations

local closers = setmetatable({}, { __mode = "k" })  -- dialog view -> close(result)

local function rootOf(v)
  while v.parent do v = v.parent end
  return v
end

local function dialogOf(v)
  while v do
    if closers[v] then return v end
    v = v.parent
  end
  return nil
end

local function titleOf(v)
  local title = resolve(v, "title")
  if type(title) == "string" then return title end
  return tostring(v)
end

local function describe(v)
  local title = resolve(v, "title")
  if type(title) == "string" then return format("'%s'", title) end
  return tostring(v)
end

-- Is the view shown and usable: it and every container above it visible
-- and enabled, and no collapsed section above it.
local function usable(v, op)
  local node = v
  while node do
    if not resolve(node, "visible") then error(format("%s: %s is hidden", op, describe(v)), 3) end
    if not resolve(node, "enabled") then error(format("%s: %s is disabled", op, describe(v)), 3) end
    if node ~= v and node.kind == "section" and node.state.collapsed then
      error(format("%s: %s is in a collapsed section", op, describe(v)), 3)
    end
    node = node.parent
  end
end

local runningActions = 0

-- Runs a view's action as a task in its own function context, with the
-- error dialog attached, so that it can wait for a question.
local function postAction(v, fn, what)
  runningActions = runningActions + 1
  FunctionContext.postAsyncTaskWithContext("VoView " .. what .. ": " .. titleOf(v), function(context)
    Dialogs.attachErrorDialogToFunctionContext(context)
    -- A plug-in's action runs as a slice of its instruction budget.
    local owner = ownerOf(fn)
    local token = owner ~= nil and enterSlice(owner, what .. " of " .. titleOf(v)) or nil
    local ok, e = EventLoop.pcall(fn, v)
    local stop = token ~= nil and leaveSlice(token) or nil
    if stop ~= nil then ok, e = false, stop end
    runningActions = runningActions - 1
    if not ok then error(e, 0) end
  end)
end

local function checkView(v, op, kinds)
  if type(v) == "string" then v = viewsById[v] end
  if not isView(v) then error(format("%s: view expected, got %s", op, type(v)), 3) end
  if kinds and not kinds[v.kind] then error(format("%s: %s is not a %s", op, tostring(v), kinds[1]), 3) end
  return v
end

local PRESSABLE = { "button", push_button = true, square_button = true, radio_button = true }

local ops = {}

-- press: a button's action (as a task); a button with `default` true and
-- no action closes its dialog; a view with `mouse_down` gets that called.
function ops.press(v)
  v = checkView(v, "press")
  local action = v.settings.action
  local mouseDown = v.settings.mouse_down
  if not PRESSABLE[v.kind] and type(mouseDown) ~= "function" then
    error(format("press: %s cannot be pressed", tostring(v)), 2)
  end
  usable(v, "press")
  if type(action) == "function" then
    postAction(v, action, "action")
  elseif type(mouseDown) == "function" then
    postAction(v, mouseDown, "mouse_down")
  elseif v.settings.default or v.settings.dismiss then
    local dialog = dialogOf(v)
    if dialog then closers[dialog](v.settings.dismiss or "ok") end
  end
end

-- tick: sets a checkbox's value (toggles it without a state), then runs
-- its action.
function ops.tick(v, state)
  v = checkView(v, "tick", { "checkbox", checkbox = true })
  usable(v, "tick")
  local checked = v.settings.checked_value
  if checked == nil then checked = true end
  local unchecked = v.settings.unchecked_value
  if unchecked == nil then unchecked = false end
  if state == nil then state = resolve(v, "value") ~= checked end
  store(v, "value", state and checked or unchecked, "tick")
  if type(v.settings.action) == "function" then postAction(v, v.settings.action, "action") end
end

-- type: the user types a new text into an edit field.
function ops.type(v, text)
  v = checkView(v, "type", { "edit field", edit_field = true, password_field = true })
  if type(text) ~= "string" then error("type: text expected, got " .. type(text), 2) end
  usable(v, "type")
  if v.settings.editable == false then error(format("type: %s is not editable", tostring(v)), 2) end
  store(v, "value", text, "type")
end

-- select: the user selects a row of a table view, or none.
function ops.select(v, index)
  v = checkView(v, "select", { "table view", table_view = true })
  usable(v, "select")
  if index == nil then
    if v.settings.allows_empty_selection == false then
      error(format("select: %s does not allow an empty selection", tostring(v)), 2)
    end
  else
    local n = rowCount(rowsOf(v))
    if type(index) ~= "number" or index ~= floor(index) or index < 1 or index > n then
      error(format("select: row %s out of range 1 to %d", tostring(index), n), 2)
    end
  end
  store(v, "selected_index", index, "select")
end

local function setCollapsed(v, collapsed, op)
  v = checkView(v, op, { "section", section = true })
  v.state.collapsed = collapsed
  local id = v.settings.id
  if type(id) == "string" then collapsedById[id] = collapsed end
  emit({ type = "value", view = v.id, setting = "collapsed", value = collapsed })
end

function ops.collapse(v) setCollapsed(v, true, "collapse") end
function ops.expand(v) setCollapsed(v, false, "expand") end
---@class ViewOps
---@field closers table  dialog view -> close(result)
---@field rootOf fun(v: table): table  the root of a view's tree
---@field ops table  the user operations by name
---@field setCollapsed fun(v: table, collapsed: boolean, op: string)  a section's collapsed state
---@field runningActions fun(): integer  how many posted actions run
local M = {}
M.closers = closers
M.rootOf = rootOf
M.ops = ops
M.setCollapsed = setCollapsed
M.runningActions = function() return runningActions end

return M
