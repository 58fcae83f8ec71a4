-- Questions and modal dialogs of the view toolkit, and the headless
-- backend with its driver. The C++ half (questions.cpp) runs this chunk
-- with its natives, the view core's internals and the dialogs module's
-- recording `message`; it puts the functions it returns under `dialogs`
-- into VoDialogs and sets `view` as the `zephyn.view` table.
--
-- A question (a message, an open or a save panel, and the further kinds
-- other host modules ask through `ask`) has an id, a kind and settings.
-- Asked inside a task, it waits until the active backend (or a test)
-- answers it; asked outside a task, it takes an answer queued for its kind,
-- else its default. Every question is recorded.

---@param natives table  questions.cpp: canYield, wait (question), wake (question), runReadyTasks
---@param view ViewInternals  the view core's internals (view.lua)
---@param recordMessage fun(text: string, info: string|nil, style: string|nil)  records a message for zephyn.dialogs()
local natives, view, recordMessage = ...
local canYield, wait, wake, runReadyTasks = natives.canYield, natives.wait, natives.wake, natives.runReadyTasks

local EventLoop = import "VoEventLoop"

local type, pairs, ipairs, error, tostring, setmetatable = type, pairs, ipairs, error, tostring, setmetatable
local format, remove = string.format, table.remove

-- {======================================================================
-- Questions

local questions = {}    -- every question asked, oldest first
local byId = {}
local queued = {}       -- answers queued by tests: { kind =, answer = }
local waitingCount = 0  -- questions a task waits on now
local nextQuestion = 0

local backend           -- the active backend; nil: the headless one

local function copy(t)
  local c = {}
  if type(t) == "table" then for k, v in pairs(t) do c[k] = v end end
  return c
end

local function settle(q, answer, by)
  q.answer, q.state, q.by = answer, "answered", by
end

-- Asks a question of `kind` with `settings`; returns the answer. `default`
-- is the answer when nobody can answer (outside a task, nothing queued).
local function ask(kind, settings, default)
  if type(kind) ~= "string" then error("ask: kind expected, got " .. type(kind), 2) end
  nextQuestion = nextQuestion + 1
  local q = { id = "q" .. nextQuestion, kind = kind, settings = copy(settings), state = "pending", default = default }
  questions[#questions + 1] = q
  byId[q.id] = q
  for i, entry in ipairs(queued) do
    if entry.kind == kind then
      remove(queued, i)
      settle(q, entry.answer, "queued")
      view.emit({ type = "question", question = q.id, kind = kind, state = q.state })
      return q.answer
    end
  end
  view.emit({ type = "question", question = q.id, kind = kind, state = "pending" })
  if backend and backend.onQuestion then backend.onQuestion(q) end
  if q.state == "pending" and canYield() then
    q.waiting = true
    waitingCount = waitingCount + 1
    while q.state == "pending" do wait(q) end
  end
  if q.state == "pending" then settle(q, default, "default") end
  return q.answer
end

-- Answers a pending question (by id, or the oldest pending one of a kind).
local function answer(which, value)
  local q = byId[which]
  if q == nil and type(which) == "table" then q = byId[which.id] end
  if q == nil then
    for _, candidate in ipairs(questions) do
      if candidate.kind == which and candidate.state == "pending" then q = candidate break end
    end
  end
  if q == nil then error(format("answer: no pending question '%s'", tostring(which)), 2) end
  if q.state ~= "pending" then error(format("answer: question %s is answered already", q.id), 2) end
  settle(q, value, "answer")
  if q.waiting then
    q.waiting = false
    waitingCount = waitingCount - 1
  end
  view.emit({ type = "question", question = q.id, kind = q.kind, state = q.state })
  if q.ticket then wake(q) end
end

local function queue(kind, value)
  if type(kind) ~= "string" then error("queueAnswer: kind expected, got " .. type(kind), 2) end
  queued[#queued + 1] = { kind = kind, answer = value }
end

local function pending()
  local list = {}
  for _, q in ipairs(questions) do if q.state == "pending" then list[#list + 1] = q end end
  return list
end

local function plainQuestion(q)
  return { id = q.id, kind = q.kind, settings = view.plain(q.settings), state = q.state,
           answer = view.plain(q.answer), by = q.by }
end

-- {======================================================================
-- VoDialogs

---@class ViewDialogs
local Dialogs = {}

-- message (text [, info [, style]]): recorded as zephyn.dialogs() shows
-- it; the answer is "ok" unless a backend or a test answers otherwise.
function Dialogs.message(text, info, style)
  local values = { text, info or "", style or "" }
  for i = 1, 3 do
    local value = values[i]
    if type(value) ~= "string" then
      error(format("bad argument #%d to 'message' (string expected, got %s)", i, type(value)), 2)
    end
  end
  recordMessage(text, info, style)
  return ask("message", { text = text, info = info, style = style }, "ok")
end

local function checkSettings(op, settings)
  if type(settings) ~= "table" then
    error(format("%s: settings table expected, got %s", op, type(settings)), 3)
  end
end

-- runOpenPanel (settings): a list of chosen paths, or nil (cancelled).
function Dialogs.runOpenPanel(settings)
  checkSettings("VoDialogs.runOpenPanel", settings)
  local result = ask("openPanel", settings, nil)
  if result ~= nil and type(result) ~= "table" then
    error("VoDialogs.runOpenPanel: the answer must be a list of paths or nil", 2)
  end
  return result
end

-- runSavePanel (settings): the chosen path, or nil (cancelled).
function Dialogs.runSavePanel(settings)
  checkSettings("VoDialogs.runSavePanel", settings)
  local result = ask("savePanel", settings, nil)
  if result ~= nil and type(result) ~= "string" then
    error("VoDialogs.runSavePanel: the answer must be a path or nil", 2)
  end
  return result
end

-- {======================================================================
-- The headless driver

local onModalDialog  -- the test's driver function, or nil

-- Runs the tasks that are ready, so that an operation's effect is visible:
-- from the main thread the host's ready tasks; from inside a task it
-- yields until the actions it started have finished or wait on a question.
local function runTasks()
  if canYield() then
    for _ = 1, 1000 do
      if view.runningActions() <= waitingCount then return end
      EventLoop.yieldToScheduler()
    end
    return
  end
  runReadyTasks()
end

local Handle = {}
local handleMeta = { __index = Handle }

local function toView(h, which, op)
  if view.isView(which) then return which end
  if type(which) == "string" then
    local v = view.viewById(which)
    if v then return v end
  end
  if type(which) == "string" or type(which) == "table" then
    local found = view.findAll(h.root, which)
    if found[1] then return found[1] end
  end
  error(format("%s: no view matches %s", op, type(which) == "string" and "'" .. which .. "'" or tostring(which)), 3)
end

function Handle:find(query) return toView(self, query, "find") end
function Handle:findAll(query) return view.findAll(self.root, query) end
function Handle:exists(query) return view.findAll(self.root, query)[1] ~= nil end
function Handle:tree() return view.tree(self.root) end
function Handle:value(which, setting)
  return view.resolve(toView(self, which, "value"), setting or "value")
end
function Handle:rowCount(which) return view.rowCount(toView(self, which, "rowCount")) end
function Handle:cells(which, index) return view.cells(toView(self, which, "cells"), index) end
function Handle:children(which) return view.childrenOf(toView(self, which, "children")) end

-- The views whose `width` is the shared width `name` (VoView.share), or
-- that name `name` in their `shared` setting's entries.
function Handle:sharing(name)
  local list = {}
  local function walk(v)
    local width = v.settings.width
    local shared = v.settings.shared
    local hit = type(width) == "table" and width.share == name
    if type(shared) == "table" then
      for _, group in pairs(shared) do if group == name then hit = true end end
    end
    if hit then list[#list + 1] = v end
    for _, child in ipairs(view.childrenOf(v)) do walk(child) end
  end
  walk(self.root)
  return list
end

local function act(h, op, which, ...)
  view.ops[op](toView(h, which, op), ...)
  runTasks()
end

function Handle:press(which) act(self, "press", which) end
function Handle:tick(which, state) act(self, "tick", which, state) end
function Handle:type(which, text) act(self, "type", which, text) end
function Handle:select(which, index) act(self, "select", which, index) end
function Handle:collapse(which) act(self, "collapse", which) end
function Handle:expand(which) act(self, "expand", which) end
function Handle:answer(which, value)
  answer(which, value)
  runTasks()
end
function Handle:questions() return pending() end
function Handle:run() runTasks() end
function Handle:close(result)
  local close = view.closers[self.root]
  if not close then error("close: " .. tostring(self.root) .. " is not an open dialog", 2) end
  close(result or "ok")
  runTasks()
end
function Handle:isOpen() return view.closers[self.root] ~= nil end

local function driver(root)
  if not view.isView(root) then error("zephyn.view.driver: view expected, got " .. type(root), 2) end
  return setmetatable({ root = root }, handleMeta)
end

-- {======================================================================
-- Modal dialogs

local openDialogs = {}

-- presentModalDialog (dialog view): hands the dialog to the active backend
-- and returns "ok" (or the result given to close) once it is closed.
function Dialogs.presentModalDialog(dialog)
  if type(dialog) == "table" and not view.isView(dialog) and view.isView(dialog.contents) then
    dialog = dialog.contents
  end
  if not view.isView(dialog) then
    error("VoDialogs.presentModalDialog: dialog view expected, got " .. type(dialog), 2)
  end
  if view.closers[dialog] then error("VoDialogs.presentModalDialog: " .. tostring(dialog) .. " is open already", 2) end
  local state = { view = dialog, result = nil }
  view.closers[dialog] = function(result)
    if state.result ~= nil then return end
    state.result = result
    view.closers[dialog] = nil
    if backend and backend.onClose then backend.onClose(dialog, result) end
  end
  openDialogs[#openDialogs + 1] = dialog
  view.mount(dialog)
  view.emit({ type = "dialog", view = dialog.id, state = "open" })
  local ok, e = EventLoop.pcall(function()
    if backend then
      backend.presentModalDialog(dialog, driver(dialog))
    elseif onModalDialog then
      onModalDialog(driver(dialog))
    end
  end)
  if view.closers[dialog] then view.closers[dialog]("ok") end
  for i = #openDialogs, 1, -1 do if openDialogs[i] == dialog then remove(openDialogs, i) end end
  view.unmount(dialog)
  view.emit({ type = "dialog", view = dialog.id, state = "closed", result = state.result })
  if not ok then error(e, 0) end
  return state.result
end

-- {======================================================================
-- zephyn.view: for tests, scripts and backends

---@class ZephynView
local Z = {}

function Z.onModalDialog(fn)
  if fn ~= nil and type(fn) ~= "function" then error("zephyn.view.onModalDialog: function expected, got " .. type(fn), 2) end
  onModalDialog = fn
end

-- A backend: { presentModalDialog (dialog, handle) returning once the
-- dialog is closed, onQuestion (question) optional, onClose (dialog,
-- result) optional }. nil restores the headless backend.
function Z.setBackend(b)
  if b ~= nil and (type(b) ~= "table" or type(b.presentModalDialog) ~= "function") then
    error("zephyn.view.setBackend: table with presentModalDialog expected", 2)
  end
  backend = b
end

Z.driver = driver
-- A view shown in an open dialog by its id, as a backend's changes name
-- them; nil for a view no longer shown, whose parent is still set.
local function shownView(id)
  local v = view.viewById(id)
  local node = v
  while node ~= nil and node.parent ~= nil do
    local parent, shown = node.parent, false
    for _, child in ipairs(view.childrenOf(parent)) do
      if child == node then shown = true break end
    end
    if not shown then return nil end
    node = parent
  end
  for _, dialog in ipairs(openDialogs) do
    if dialog == node then return v end
  end
  return nil
end

-- tree(view or id of a view shown in an open dialog, ...): nil for an id of none.
Z.tree = function(v, rowCache, make, later, alone)
  if type(v) == "string" then
    v = shownView(v)
    if v == nil then return nil end
  end
  if not view.isView(v) then error("zephyn.view.tree: view expected, got " .. type(v), 2) end
  if rowCache ~= nil and type(rowCache) ~= "table" then
    error("zephyn.view.tree: row cache table expected, got " .. type(rowCache), 2)
  end
  if make ~= nil and type(make) ~= "function" then error("zephyn.view.tree: function expected, got " .. type(make), 2) end
  return view.tree(v, rowCache, make, later, alone)
end
Z.rowChanges = view.rowChanges
Z.queueAnswer = queue
Z.answer = function(which, value)
  answer(which, value)
  if not canYield() then runReadyTasks() end
end
Z.questions = function()
  local list = {}
  for i, q in ipairs(questions) do list[i] = plainQuestion(q) end
  return list
end
Z.pendingQuestions = function()
  local list = {}
  for i, q in ipairs(pending()) do list[i] = plainQuestion(q) end
  return list
end
Z.question = function(id) return byId[id] end
Z.listen = view.addListener
Z.setUIScale = view.setUIScale
Z.uiScale = view.uiScale
Z.imageBytes = view.imagePng
Z.openDialogs = function()
  local list = {}
  for i, d in ipairs(openDialogs) do list[i] = d end
  return list
end
-- showAgain(key, value): in each open dialog whose property table (the
-- object its view is bound to) holds `value` at `key`, sets it again, as
-- choosing another and coming back would, so that what follows the key
-- is made anew. Answers how many dialogs did.
Z.showAgain = function(key, value)
  if key == nil or value == nil then error("zephyn.view.showAgain: key and value expected", 2) end
  local shown = 0
  for _, dialog in ipairs(Z.openDialogs()) do
    local props = view.boundObject(dialog)
    if type(props) == "table" and props[key] == value then
      props[key] = nil
      props[key] = value
      shown = shown + 1
    end
  end
  return shown
end
-- act { op =, view = id or view, ... }: the user operations by name, for a
-- backend that receives them as data: press, tick (state), type (text),
-- select (index), collapse, expand, answer (question, answer), close
-- (view, result).
function Z.act(o)
  if type(o) ~= "table" or type(o.op) ~= "string" then error("zephyn.view.act: operation table expected", 2) end
  if o.op == "answer" then
    answer(o.question, o.answer)
  elseif o.op == "close" then
    local v = view.isView(o.view) and o.view or view.viewById(o.view)
    local close = v and view.closers[v]
    if not close then error("zephyn.view.act: close: no open dialog " .. tostring(o.view), 2) end
    close(o.result or "ok")
  else
    local fn = view.ops[o.op]
    if not fn then error("zephyn.view.act: unknown operation '" .. o.op .. "'", 2) end
    local v = view.isView(o.view) and o.view or view.viewById(o.view)
    if not v then error("zephyn.view.act: " .. o.op .. ": no view " .. tostring(o.view), 2) end
    local argument
    if o.op == "tick" then argument = o.state elseif o.op == "type" then argument = o.text else argument = o.index end
    fn(v, argument)
  end
  runTasks()
end

-- For other host halves: the question mechanism.
---@class ViewQuestions
---@field ask fun(kind: string, settings: table|nil, default: any): any  asks a question; waits inside a task
---@field answer fun(which: string|table, value: any)  answers a pending question (by id, or the oldest of a kind)
---@field pending fun(): table[]  the questions not yet answered
---@field queue fun(kind: string, value: any)  the answer for the next question of that kind
local internals = { ask = ask, answer = answer, pending = pending, queue = queue }

---@class ViewQuestionsHalf
---@field dialogs ViewDialogs  message, runOpenPanel, runSavePanel, presentModalDialog, for VoDialogs
---@field view ZephynView  zephyn.view: the driver, the backend's side and the tests' functions
---@field questions ViewQuestions  the question mechanism, for the other host halves
local M = {}
M.dialogs = Dialogs
M.view = Z
M.questions = internals

return M
