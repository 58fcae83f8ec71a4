-- The browser backend of the view toolkit: shows the modal dialogs and the
-- questions of the view toolkit as a web page served on loopback
-- (web_server.h), keeps the page live and turns what the person does there
-- into the toolkit's user operations (View.act).
--
-- The page gets the whole state as one event-stream message ("state") when
-- it connects and again after every turn of the loop in which something it
-- shows changed: { seq, dialog = <node>, questions = { ... }, errors =
-- { ... }, notices = { ... }, closed }.
-- A node is { id, kind, props, children }: the view's settings as they are
-- now (colours as { r, g, b, a }, shared widths as `width_group`), a table
-- view's rows with the delegate's drawing, a section's collapsed state.
--
-- The page sends POST /api/action with one operation of the headless
-- driver as JSON: { op = "press" | "tick" | "type" | "select" | "collapse"
-- | "expand", view = id, state | text | index } or { op = "answer",
-- question = id, answer = ... }.
--
-- A dialog ends when it is closed (Done), or when no page has been
-- connected for kGraceSeconds after the last one went: a reload or a
-- brief loss of the connection keeps it open, a closed tab ends it.

local natives = ...   -- web_view.cpp: start, runUntil, setWorkspacePage, profile (the line naming the host's profile)

local EventLoop = import "VoEventLoop"
local View = zephyn.view   -- the toolkit's side for backends (questions.lua)
local logger = import "ZpLogger" ("VoView")

local type, pairs, ipairs, next, tostring, tonumber, error, pcall = type, pairs, ipairs, next, tostring, tonumber, error, pcall
local format, char, concat, remove, floor, huge, getenv =
  string.format, string.char, table.concat, table.remove, math.floor, math.huge, os.getenv

local kGraceSeconds = 10

-- {======================================================================
-- JSON, for the messages with the page

local escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
                  ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }

local function quote(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    return escapes[c] or format("\\u%04x", c:byte())
  end) .. '"'
end

-- A table is an array when its keys are exactly 1..n (an empty table is
-- an array).
local function isArray(t)
  local n = 0
  for k in pairs(t) do
    if type(k) ~= "number" or k < 1 or k % 1 ~= 0 then return false end
    n = n + 1
  end
  for i = 1, n do if t[i] == nil then return false end end
  return true
end

local encode

local function encodeInto(value, out)
  local t = type(value)
  if t == "string" then
    out[#out + 1] = quote(value)
  elseif t == "number" then
    if value ~= value or value == huge or value == -huge then out[#out + 1] = "null"
    elseif value % 1 == 0 and value > -1e15 and value < 1e15 then out[#out + 1] = format("%d", value)
    else out[#out + 1] = format("%.14g", value) end
  elseif t == "boolean" then
    out[#out + 1] = tostring(value)
  elseif t == "table" then
    if isArray(value) then
      out[#out + 1] = "["
      for i = 1, #value do
        if i > 1 then out[#out + 1] = "," end
        encodeInto(value[i], out)
      end
      out[#out + 1] = "]"
    else
      out[#out + 1] = "{"
      local first = true
      for k, v in pairs(value) do
        if type(k) == "string" or type(k) == "number" then
          if not first then out[#out + 1] = "," end
          first = false
          out[#out + 1] = quote(tostring(k))
          out[#out + 1] = ":"
          encodeInto(v, out)
        end
      end
      out[#out + 1] = "}"
    end
  else
    out[#out + 1] = "null"
  end
end

function encode(value)
  local out = {}
  encodeInto(value, out)
  return concat(out)
end

-- Decodes the small JSON documents the page sends; null gives nil (an
-- absent key). Raises "bad JSON at N" for anything else.
local function decode(text)
  local at = 1
  local function fail() error(format("bad JSON at %d", at), 0) end
  local function space() at = text:find("[^ \t\r\n]", at) or #text + 1 end
  local value
  local function str()
    local out = {}
    at = at + 1
    while true do
      local c = text:sub(at, at)
      if c == "" then fail() end
      if c == '"' then at = at + 1 return concat(out) end
      if c == "\\" then
        local e = text:sub(at + 1, at + 1)
        local simple = { b = "\b", f = "\f", n = "\n", r = "\r", t = "\t", ['"'] = '"', ["\\"] = "\\", ["/"] = "/" }
        if simple[e] then
          out[#out + 1] = simple[e]
          at = at + 2
        elseif e == "u" then
          local code = tonumber(text:sub(at + 2, at + 5), 16)
          if not code then fail() end
          at = at + 6
          if code >= 0xD800 and code <= 0xDBFF and text:sub(at, at + 1) == "\\u" then
            local low = tonumber(text:sub(at + 2, at + 5), 16)
            if low and low >= 0xDC00 and low <= 0xDFFF then
              code = 0x10000 + (code - 0xD800) * 0x400 + (low - 0xDC00)
              at = at + 6
            end
          end
          if code < 0x80 then out[#out + 1] = char(code)
          elseif code < 0x800 then out[#out + 1] = char(0xC0 + floor(code / 64), 0x80 + code % 64)
          elseif code < 0x10000 then
            out[#out + 1] = char(0xE0 + floor(code / 4096), 0x80 + floor(code / 64) % 64, 0x80 + code % 64)
          else
            out[#out + 1] = char(0xF0 + floor(code / 262144), 0x80 + floor(code / 4096) % 64,
                                        0x80 + floor(code / 64) % 64, 0x80 + code % 64)
          end
        else
          fail()
        end
      else
        local stop = text:find('["\\]', at) or #text + 1
        out[#out + 1] = text:sub(at, stop - 1)
        at = stop
      end
    end
  end
  function value()
    space()
    local c = text:sub(at, at)
    if c == "{" then
      local t = {}
      at = at + 1
      space()
      if text:sub(at, at) == "}" then at = at + 1 return t end
      while true do
        space()
        if text:sub(at, at) ~= '"' then fail() end
        local k = str()
        space()
        if text:sub(at, at) ~= ":" then fail() end
        at = at + 1
        t[k] = value()
        space()
        local d = text:sub(at, at)
        at = at + 1
        if d == "}" then return t end
        if d ~= "," then fail() end
      end
    elseif c == "[" then
      local t, n = {}, 0
      at = at + 1
      space()
      if text:sub(at, at) == "]" then at = at + 1 return t end
      while true do
        n = n + 1
        t[n] = value()
        space()
        local d = text:sub(at, at)
        at = at + 1
        if d == "]" then return t end
        if d ~= "," then fail() end
      end
    elseif c == '"' then
      return str()
    elseif text:sub(at, at + 3) == "true" then at = at + 4 return true
    elseif text:sub(at, at + 4) == "false" then at = at + 5 return false
    elseif text:sub(at, at + 3) == "null" then at = at + 4 return nil
    else
      local number = text:match("^-?%d+%.?%d*[eE]?[-+]?%d*", at)
      if not number or number == "" or not tonumber(number) then fail() end
      at = at + #number
      return tonumber(number)
    end
  end
  local result = value()
  space()
  if at <= #text then fail() end
  return result
end

-- {======================================================================
-- The view tree as the page draws it

-- Plain values of the tree (View.tree) as the page takes them.
local function pageValue(value)
  if type(value) ~= "table" then return value end
  if type(value.color) == "table" and next(value) == "color" and next(value, "color") == nil then
    local c = value.color
    return { r = c.red or 0, g = c.green or 0, b = c.blue or 0, a = c.alpha or 1 }
  end
  if type(value.point) == "table" and next(value, next(value)) == nil then
    return { x = value.point.x or 0, y = value.point.y or 0 }
  end
  if type(value.rect) == "table" and next(value, next(value)) == nil then
    local r = value.rect
    return { xmin = r.xmin, ymin = r.ymin, xmax = r.xmax, ymax = r.ymax }
  end
  local out = {}
  for k, v in pairs(value) do out[k] = pageValue(v) end
  return out
end

local function imageOf(value)
  if type(value) == "table" and type(value.image) == "table" then
    local i = value.image
    return { source = i.source, toolkit = i.toolkit, name = i.name, width = i.width, height = i.height }
  end
  return nil
end

-- One drawn cell: the drawing ops with their rectangles in CSS pixels.
local function drawnOps(drawn, scale)
  local ops = {}
  for _, op in ipairs(drawn or {}) do
    if type(op) == "table" and op.op == "text" then
      local r = op.rect or {}
      if type(r.rect) == "table" then r = r.rect end
      if r[1] and not r.xmin then r = { xmin = r[1], ymin = r[2], xmax = r[3], ymax = r[4] } end
      local x0, y0 = (r.xmin or 0) / scale, (r.ymin or 0) / scale
      ops[#ops + 1] = { op = "text", text = tostring(op.text or ""),
                        rect = { x0, y0, ((r.xmax or 0) / scale) - x0, ((r.ymax or 0) / scale) - y0 },
                        style = pageValue(op.style or {}) }
    end
  end
  return ops
end

local function tableRows(node, settings, scale)
  local rows = {}
  local columns = type(settings.columns) == "table" and settings.columns or {}
  for _, row in ipairs(node.rows or {}) do
    local cells = {}
    for _, column in ipairs(columns) do
      local value = row.cells and row.cells[column.id]
      local cell = { column = column.id, width = column.width or 0 }
      if type(value) == "table" and value.drawn then
        cell.drawn = drawnOps(value.drawn, scale)
      elseif imageOf(value) then
        cell.image = imageOf(value)
      elseif type(value) == "string" or type(value) == "number" then
        cell.drawn = { { op = "text", text = tostring(value), rect = { 2, 2, (column.width or 0) - 4, 16 } } }
      end
      cells[#cells + 1] = cell
    end
    rows[#rows + 1] = { cells = cells }
  end
  return rows
end

local function widthGroup(settings)
  if type(settings.width) == "table" and settings.width.share then return settings.width.share end
  if type(settings.shared) == "table" and type(settings.shared.width) == "string" then return settings.shared.width end
  return nil
end

-- A node of the tree (View.tree) as the page draws it.
local function pageNode(node, scale)
  local s = node.settings or {}
  local props = {}
  for k, v in pairs(s) do
    if v ~= "<object>" and v ~= "<function>" then props[k] = pageValue(v) end
  end
  -- A view other than a button that a press reaches (a text with mouse_down).
  props.pressable = s.mouse_down == "<function>" or nil
  props.width_group = widthGroup(s)
  if props.width_group then props.width = nil end
  props.image = imageOf(s.value) or imageOf(s.image)
  if node.kind == "section" then props.collapsed = node.collapsed and true or false end
  if node.kind == "checkbox" then
    local checked = s.checked_value
    if checked == nil then checked = true end
    props.value = s.value == checked
  end
  if node.kind == "table_view" then
    props.rows = tableRows(node, s, scale)
    props.columns = nil
    local titles = {}
    for _, column in ipairs(type(s.columns) == "table" and s.columns or {}) do
      if type(column.title) == "string" and column.title ~= "" then titles[#titles + 1] = column.title end
    end
    props.label = props.label or (#titles > 0 and concat(titles, ", ")) or nil
  end
  local children = {}
  for i, child in ipairs(node.children or {}) do children[i] = pageNode(child, scale) end
  return { id = node.id, kind = node.kind, props = props, children = children }
end

-- {======================================================================
-- Questions as the page shows them

local panelSettings = {
  title = "title", prompt = "prompt", message = "message",
  canChooseFiles = "can_choose_files", canChooseDirectories = "can_choose_directories",
  allowsMultipleSelection = "allows_multiple_selection", fileTypes = "file_types",
  initialDirectory = "initial_directory", requiredFileType = "required_file_type",
  allowsOtherFileTypes = "allows_other_file_types", canCreateDirectories = "can_create_directories",
  nameFieldStringValue = "name_field_value", nameFieldValue = "name_field_value",
}

-- The key of a "don't show again" choice in a question's default answer.
local function doNotShowKey(default)
  if type(default) ~= "table" then return nil end
  for k in pairs(default) do
    if type(k) == "string" and (k:lower():find("notshow") or k:lower():find("dontshow")) then return k end
  end
  return nil
end

local function pageQuestion(q)
  local s = q.settings or {}
  if q.kind == "openPanel" or q.kind == "savePanel" then
    local out = { id = q.id, kind = q.kind == "openPanel" and "open" or "save", home = getenv("HOME") }
    for from, to in pairs(panelSettings) do
      if s[from] ~= nil then out[to] = pageValue(s[from]) end
    end
    -- The choose button's own text where the panel has one.
    if type(s.chooseSelectedText) == "string" then out.prompt = s.chooseSelectedText end
    if type(out.file_types) == "string" then out.file_types = { out.file_types } end
    return out
  end
  local default = (View.question(q.id) or {}).default  -- the plain copy has no default
  local key = doNotShowKey(default)
  local title = s.title or s.message_title or s.messageTitle
  local text = s.text or s.message or s.message_body or s.messageBody
  return {
    id = q.id, kind = "message", title = title, text = text, info = s.info ~= "" and s.info or nil,
    style = s.style, dont_show_again = key and (s.doNotShowText or s.dontShowAgainText or true) or nil,
    answer_template = pageValue(default), dont_show_again_key = key,
  }
end

-- {======================================================================
-- The backend

local server          -- the web server, once started
local shown = {}      -- the dialogs shown, oldest first; the page shows the last
local seq = 0
local dirty = false
local closed = false  -- the last dialog has closed and none is shown

-- The host's error dialogs (an action that failed, say) are records, not
-- questions: the page shows those that came while a dialog is shown, each
-- until the person dismisses it there. (Earlier ones, such as a plug-in's
-- failure as the host started, went to stderr.)
local errors = {}
local dialogsSeen = 0

local function collectErrors()
  local records = zephyn.dialogs()
  for i = dialogsSeen + 1, #records do
    local r = records[i]
    if r.kind == "error" then
      errors[#errors + 1] = { id = "e" .. i, text = r.text, info = r.info ~= "" and r.info or nil }
      dirty = true
    end
  end
  dialogsSeen = #records
end

-- What VoWorkspace hands to the page: { id, kind = "open", url } (a new
-- tab) or { id, kind = "show", path } (a folder's path), each sent once, in
-- the next state that reaches a page.
local notices, noticeCount = {}, 0

local function handOff(kind, target)
  noticeCount = noticeCount + 1
  local notice = { id = "n" .. noticeCount, kind = kind }
  if kind == "open" then notice.url = target else notice.path = target end
  notices[#notices + 1] = notice
  dirty = true
end

local function snapshot(withNotices)
  seq = seq + 1
  local state = { seq = seq, questions = {}, errors = errors, profile = natives.profile }
  if withNotices and notices[1] then state.notices = notices end
  local top = shown[#shown]
  if top then
    local scale = View.uiScale()
    state.dialog = pageNode(View.tree(top), scale)
  else
    state.closed = closed
  end
  for _, q in ipairs(View.pendingQuestions()) do state.questions[#state.questions + 1] = pageQuestion(q) end
  return encode(state)
end

local function reply(id, status, body, contentType)
  server:answer(id, status, contentType or "application/json", body)
end

local allowedOps = { press = true, tick = true, type = true, select = true, collapse = true, expand = true, answer = true }

-- POST /api/action: one operation of the driver.
local function perform(request)
  local ok, o = pcall(decode, request.body)
  if not ok or type(o) ~= "table" then return 400, encode({ error = "an operation as JSON expected" }) end
  if not allowedOps[o.op] then return 400, encode({ error = "unknown operation " .. tostring(o.op) }) end
  local operation = { op = o.op }
  if o.op == "answer" then
    if type(o.question) ~= "string" then return 400, encode({ error = "answer: question expected" }) end
    operation.question, operation.answer = o.question, o.answer
  else
    if type(o.view) ~= "string" then return 400, encode({ error = o.op .. ": view expected" }) end
    operation.view = o.view
    if o.op == "tick" then operation.state = o.state end
    if o.op == "type" then operation.text = o.text end
    if o.op == "select" then operation.index = o.index end
  end
  local done, e = pcall(View.act, operation)
  dirty = true
  if not done then return 409, encode({ error = tostring(e) }) end
  return 200, encode({ ok = true })
end

-- GET /image/<toolkit>/<name>?scale=1|2: a toolkit's icon.
local function image(request)
  local toolkit, name = request.path:match("^/image/([^/]+)/([^/]+)$")
  local scale = request.query.scale == "2" and 2 or 1
  local bytes = toolkit and View.imageBytes({ source = "bundle", toolkit = toolkit, name = name }, scale)
  if not bytes and scale == 2 then
    bytes = View.imageBytes({ source = "bundle", toolkit = toolkit, name = name }, 1)
  end
  if not bytes then return 404, "no such image\n", "text/plain; charset=utf-8" end
  return 200, bytes, "image/png"
end

local function route(item)
  if item.path == "/api/action" and item.method == "POST" then return perform(item) end
  if item.path == "/api/state" then return 200, snapshot() end
  if item.path == "/api/costs" then return 200, encode(zephyn.pluginCosts()) end
  if item.path:match("^/image/") then return image(item) end
  return 404, encode({ error = "no such path" })
end

-- Every request is answered, also when its handling fails: its connection
-- waits for the answer.
local function handle(item)
  if item.kind == "opened" then
    local ok, state = pcall(snapshot)
    if ok then server:send(item.id, "state", state) else logger:error("the page's state: " .. tostring(state)) end
  elseif item.kind == "request" then
    local ok, status, body, contentType = pcall(route, item)
    if not ok then
      logger:error(item.path .. ": " .. tostring(status))
      status, body, contentType = 500, encode({ error = "the host failed to answer" }), nil
    end
    reply(item.id, status, body, contentType)
  end
end

-- One turn: the page's requests, then the new state if something changed.
local function serve()
  collectErrors()
  while true do
    local item = server:next()
    if not item then break end
    handle(item)
  end
  if dirty and server:streams() > 0 then
    dirty = false
    local ok, state = pcall(snapshot, true)
    if ok then
      server:broadcast("state", state)
      notices = {}
    else
      logger:error("the page's state: " .. tostring(state))
    end
  end
end

local function pageGone()
  local idle = server:secondsWithoutPage()
  return idle ~= nil and idle >= kGraceSeconds
end

local function closeForGonePage(dialog)
  if View.openDialogs()[1] then
    pcall(View.act, { op = "close", view = dialog.id, result = "closed" })
  end
end

local backend = {}

function backend.presentModalDialog(dialog, dialogHandle)
  if #shown == 0 then dialogsSeen = #zephyn.dialogs() end
  shown[#shown + 1] = dialog
  closed = false
  dirty = true
  local function finished()
    serve()
    if not dialogHandle:isOpen() then return true end
    if pageGone() then closeForGonePage(dialog) end
    return not dialogHandle:isOpen()
  end
  if EventLoop.canYieldToScheduler() then
    while not finished() do EventLoop.sleep(0.05) end
  else
    natives.runUntil(finished)
  end
  for i = #shown, 1, -1 do if shown[i] == dialog then remove(shown, i) end end
  closed = #shown == 0
  dirty = true
  serve()
end

function backend.onQuestion()
  dirty = true
end

function backend.onClose()
  dirty = true
end

local stopListening

-- Starts the server and makes the page the toolkit's backend; returns the
-- address to open. Again: the same address.
local function start()
  if server then return server:address() end
  server = natives.start()
  natives.setWorkspacePage(handOff)
  View.setBackend(backend)
  stopListening = View.listen(function() dirty = true end)
  return server:address()
end

-- Tells the page that nothing more is shown, then stops the server.
local function stop()
  if not server then return end
  closed = true
  dirty = true
  serve()
  if stopListening then stopListening() end
  natives.setWorkspacePage(nil)
  View.setBackend(nil)
  server:stop()
  server = nil
end

return { start = start, stop = stop, encode = encode, decode = decode, graceSeconds = kGraceSeconds }
