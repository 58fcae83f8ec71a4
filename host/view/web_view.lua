-- The browser backend of the view toolkit: shows the modal dialogs and the
-- questions of the view toolkit as a web page served on loopback
-- (web_server.h), keeps the page live and turns what the person does there
-- into the toolkit's user operations (View.act).
--
-- The page's event stream (/events) gets the whole state once, as a
-- "state" message: { seq, dialog = <node>, questions = [...], errors =
-- [...], notices = [...], certificates = [...], profile, closed, ended }.
-- A node is { id, kind, props, children }: the view's settings as they are now (colours as
-- { r, g, b, a }, shared widths as `width_group`), a table view's rows
-- (`props.rows`, each { cells = [...], identifier } with the delegate's
-- drawing, which names its text styles and images by place in the table's
-- `styles` and `images` props; null for a row of a long list still to be
-- drawn, which a later turn sends), a section's collapsed state. After that,
-- every turn of the loop in which something changed sends a "patch":
-- { seq, base, changes = [...], questions?, errors?, notices?,
-- certificates?, closed?, ended? }, each change keyed by view id:
-- { id, props } (the props that changed, a removed one as null),
-- { id, children } (the new child list, { ref = id } for a node the page
-- has), { id, rows = { count, splice = [at, removed, [row, ...]]?, set =
-- [[index, row], ...] } } (rows kept by their identifier, so that a row
-- added or removed is one row in the splice). Every message
-- carries its seq as the SSE id; a page that reconnects with the current
-- seq as Last-Event-ID gets nothing until the next change, any other page
-- a full state. A page takes patches when it opens /events?patches=1; any
-- other stream gets a full state at every change. The state is diffed
-- against what was sent last, by the JSON text of every prop and every
-- row; a row whose cell values and selection did not change keeps its
-- text from the last turn (View.tree's row cache), so that it costs a
-- comparison of those values and of interned strings.
--
-- `notices` are what VoWorkspace hands to the page while it runs: { id,
-- kind = "open", url } (an address for a new tab) or { id, kind = "show",
-- path } (a folder's path to show), { id, kind = "shown", path } (a folder
-- the desktop's launcher opened), each sent in one message only;
-- `certificates` the plug-ins' running https servers (Plugins.httpTLS),
-- { name, id, fingerprint } each, which the page shows below the dialog
-- while the pairing panel shows the pass phrase, so that the user can
-- compare it with what a client pins;
-- `profile` is the line naming the host's profile.
--
-- Requests: POST /api/action with one operation of the headless driver
-- as JSON ({ op = "press" | "tick" | "type" | "select" | "collapse" |
-- "expand", view = id, state | text | index }, { op = "answer", question
-- = id, answer = ... }, { op = "dismiss", error = id }), GET /api/state
-- (the full state), GET and POST /api/bisect (zephyn.pluginBisect, for the
-- search of the plug-in at fault), POST /api/page/<name> and the other
-- routes of setPage (which also gives the messages' `page`), GET
-- /api/scripts (the page's own scripts that setPage names, which
-- scripts.js loads), /image/<toolkit>/<name>,
-- and the file chooser's routes, which answer only while an open or save
-- panel is pending:
-- GET /api/files?path= (a folder's listing), POST /api/mkdir?path= (save
-- panels with canCreateDirectories), GET /api/exists?path= (save panels).
--
-- A dialog ends when it is closed (Done), or when no page has been
-- connected for kGraceSeconds after the last one went: a reload or a
-- brief loss of the connection keeps it open, a closed tab ends it.

local natives = ...   -- web_view.cpp: start, runUntil, listFolder, makeFolder, pathKind, setWorkspacePage, profile

local EventLoop = import "VoEventLoop"
local View = zephyn.view   -- the toolkit's side for backends (questions.lua)
local logger = import "ZpLogger" ("VoView")
local cjson = require("cjson").new()

local type, pairs, ipairs, next, tostring, error, pcall = type, pairs, ipairs, next, tostring, error, pcall
local concat, remove, getenv = table.concat, table.remove, os.getenv
local find, gsub, match, lower, sub = string.find, string.gsub, string.match, string.lower, string.sub

local kGraceSeconds = 10

-- {======================================================================
-- JSON, for the messages with the page (lua-cjson)

cjson.encode_invalid_numbers("null")
cjson.encode_sparse_array(true)
cjson.decode_max_depth(64)

local cjsonEncode, cjsonDecode, null = cjson.encode, cjson.decode, cjson.null

-- lua-cjson writes an empty table as {}; where the page expects a list,
-- array(t) puts this marker in its place, which encode writes as []. The
-- marker holds a table's address, which no outside text can know.
local kEmptyArray = "\0[]" .. tostring({})
local emptyArrayText = cjsonEncode(kEmptyArray)
local emptyArrayPattern = gsub(emptyArrayText, "%p", "%%%0")

local function array(t)
  if t[1] == nil then return kEmptyArray end
  return t
end

local function encode(value)
  local text = cjsonEncode(value)
  if find(text, emptyArrayText, 1, true) then text = gsub(text, emptyArrayPattern, "[]") end
  return text
end

local function withoutNulls(value)
  if value == null then return nil end
  if type(value) == "table" then
    for k, v in pairs(value) do value[k] = withoutNulls(v) end
  end
  return value
end

-- The page's small documents; JSON null gives nil (an absent key).
local function decode(text)
  local ok, value = pcall(cjsonDecode, text)
  if not ok then return nil end
  return withoutNulls(value)
end

local function field(key, json) return cjsonEncode(key) .. ":" .. json end
local function object(fields) return "{" .. concat(fields, ",") .. "}" end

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

-- The styles and images a table's rows draw with, each sent once, in the
-- table's `styles` and `images` props: a row's text op and image cell
-- name theirs by place. Places are kept while the table is shown, so that
-- a row sent earlier still reads right. Each is { list = { value },
-- places = { JSON text -> place } }.
local function sharedSet()
  return { styles = { list = {}, places = {} }, images = { list = {}, places = {} } }
end

local function placeOf(set, value)
  local text = encode(value)
  local place = set.places[text]
  if place == nil then
    place = #set.list + 1
    set.list[place] = value
    set.places[text] = place
  end
  return place
end

-- One drawn cell: the drawing ops with their rectangles in CSS pixels.
local function drawnOps(drawn, scale, styles)
  local ops = {}
  for _, op in ipairs(drawn or {}) do
    if type(op) == "table" and op.op == "text" then
      local r = op.rect or {}
      if type(r.rect) == "table" then r = r.rect end
      if r[1] and not r.xmin then r = { xmin = r[1], ymin = r[2], xmax = r[3], ymax = r[4] } end
      local x0, y0 = (r.xmin or 0) / scale, (r.ymin or 0) / scale
      ops[#ops + 1] = { op = "text", text = tostring(op.text or ""),
                        rect = { x0, y0, ((r.xmax or 0) / scale) - x0, ((r.ymax or 0) / scale) - y0 },
                        style = placeOf(styles, pageValue(op.style or {})) }
    end
  end
  return array(ops)
end

-- A row of the tree (View.tree) as its JSON text for the page.
local function pageRow(row, columns, scale, shared)
  local cells = {}
  for _, column in ipairs(columns) do
    local value = row.cells and row.cells[column.id]
    local cell = { column = column.id, width = column.width or 0 }
    if type(value) == "table" and value.drawn then
      cell.drawn = drawnOps(value.drawn, scale, shared.styles)
    elseif imageOf(value) then
      cell.image = placeOf(shared.images, imageOf(value))
    elseif type(value) == "string" or type(value) == "number" then
      cell.drawn = { { op = "text", text = tostring(value), rect = { 2, 2, (column.width or 0) - 4, 16 } } }
    end
    cells[#cells + 1] = cell
  end
  local identifier = row.identifier ~= nil and tostring(row.identifier) or nil
  return encode({ cells = array(cells), identifier = identifier })
end

local function widthGroup(settings)
  if type(settings.width) == "table" and settings.width.share then return settings.width.share end
  if type(settings.shared) == "table" and type(settings.shared.width) == "string" then return settings.shared.width end
  return nil
end

-- Files a node of the tree (View.tree, its rows already JSON texts) and
-- its subtree as the page draws them into `nodes`: id -> { id, kind, props
-- = { key -> JSON text }, children = { id, ... }, rows = { JSON text, ... }
-- (a table view) }. `shared` is the tables' shared sets by id. Returns
-- the node's id.
local function shape(node, nodes, shared)
  local s = node.settings or {}
  local isTable = node.kind == "table_view"
  local props = {}
  for k, v in pairs(s) do
    -- a table's value is its rows, which go as rows
    if v ~= "<object>" and v ~= "<function>" and not (isTable and (k == "value" or k == "columns")) then
      props[k] = pageValue(v)
    end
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
  local rows, rowKeys
  if isTable then
    rows, rowKeys = node.rows, node.rowKeys
    local set = shared[node.id]
    props.styles = set and array(set.styles.list) or kEmptyArray
    props.images = set and array(set.images.list) or kEmptyArray
    local titles = {}
    for _, column in ipairs(type(s.columns) == "table" and s.columns or {}) do
      if type(column.title) == "string" and column.title ~= "" then titles[#titles + 1] = column.title end
    end
    props.label = props.label or (#titles > 0 and concat(titles, ", ")) or nil
  end
  local texts = {}
  for k, v in pairs(props) do texts[k] = encode(v) end
  local children = {}
  for i, child in ipairs(node.children or {}) do children[i] = shape(child, nodes, shared) end
  local id = node.id
  nodes[id] = { id = id, kind = node.kind, props = texts, children = children, rows = rows, rowKeys = rowKeys,
                rowsWaiting = isTable and node.rowsWaiting or nil }
  return id
end

-- The JSON text of node `id` of `nodes` with its subtree.
local function nodeText(nodes, id)
  local n = nodes[id]
  local props = {}
  for k, text in pairs(n.props) do props[#props + 1] = field(k, text) end
  if n.rows then props[#props + 1] = '"rows":[' .. concat(n.rows, ",") .. "]" end
  local children = {}
  for i, child in ipairs(n.children) do children[i] = nodeText(nodes, child) end
  return object({ field("id", cjsonEncode(id)), field("kind", cjsonEncode(n.kind)), field("props", object(props)),
                  '"children":[' .. concat(children, ",") .. "]" })
end

-- A node the page has kept: sent before, of the same kind.
local function kept(old, new, id)
  return old[id] ~= nil and old[id].kind == new[id].kind
end

-- What turns a table's rows `before` (their keys `beforeKeys`, see
-- View.tree) into `after`, as the JSON text of { count, splice?, set },
-- or nil when they are the same: the rows kept at both ends (by key) stay,
-- splice = [at, removed, [row, ...]] replaces those between, then set =
-- [[index, row], ...] (indices after the splice) gives the kept rows that
-- were drawn anew. A row added or removed is one row in the splice, not
-- every row after it. Rows added or removed at the end need no splice:
-- they are set, or cut by the count.
local function rowsChange(before, beforeKeys, after, afterKeys)
  local nb, na = #before, #after
  local shorter = nb < na and nb or na
  local head = 0
  while head < shorter and beforeKeys[head + 1] == afterKeys[head + 1] do head = head + 1 end
  local tail = 0
  while tail < shorter - head and beforeKeys[nb - tail] == afterKeys[na - tail] do tail = tail + 1 end
  local set = {}
  for i = 1, head do
    if before[i] ~= after[i] then set[#set + 1] = "[" .. i .. "," .. after[i] .. "]" end
  end
  for k = 0, tail - 1 do
    local i = na - k
    if before[nb - k] ~= after[i] then set[#set + 1] = "[" .. i .. "," .. after[i] .. "]" end
  end
  local removed, fields = nb - head - tail, { field("count", tostring(na)) }
  if tail == 0 then
    for i = head + 1, na do set[#set + 1] = "[" .. i .. "," .. after[i] .. "]" end
  elseif removed > 0 or na - head - tail > 0 then
    fields[2] = field("splice", "[" .. (head + 1) .. "," .. removed .. ",["
      .. concat(after, ",", head + 1, na - tail) .. "]]")
  end
  if not set[1] and not fields[2] and nb == na then return nil end
  fields[#fields + 1] = '"set":[' .. concat(set, ",") .. "]"
  return object(fields)
end

-- Appends to `changes` what turns node `id` of `old` into that of `new`,
-- then the same for its kept children.
local function diffNode(old, new, id, changes)
  local o, n = old[id], new[id]
  local idText = cjsonEncode(id)
  local props = {}
  for k, text in pairs(n.props) do
    if o.props[k] ~= text then props[#props + 1] = field(k, text) end
  end
  for k in pairs(o.props) do
    if n.props[k] == nil then props[#props + 1] = field(k, "null") end
  end
  if props[1] then changes[#changes + 1] = object({ field("id", idText), field("props", object(props)) }) end

  if n.rows then
    local rows = rowsChange(o.rows or {}, o.rowKeys or {}, n.rows, n.rowKeys or {})
    if rows then changes[#changes + 1] = object({ field("id", idText), field("rows", rows) }) end
  end

  local sameChildren = #o.children == #n.children
  for i, child in ipairs(n.children) do
    if o.children[i] ~= child or not kept(old, new, child) then sameChildren = false break end
  end
  if not sameChildren then
    local list = {}
    for i, child in ipairs(n.children) do
      list[i] = kept(old, new, child) and object({ field("ref", cjsonEncode(child)) }) or nodeText(new, child)
    end
    changes[#changes + 1] = object({ field("id", idText), '"children":[' .. concat(list, ",") .. "]" })
  end
  for _, child in ipairs(n.children) do
    if kept(old, new, child) then diffNode(old, new, child, changes) end
  end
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

local lastFolder  -- where the person last chose something in a panel

-- The key of a "don't show again" choice in a question's default answer.
local function doNotShowKey(default)
  if type(default) ~= "table" then return nil end
  for k in pairs(default) do
    if type(k) == "string" and (k:lower():find("notshow") or k:lower():find("dontshow")) then return k end
  end
  return nil
end

local function fileTypesOf(settings)
  local types = settings.fileTypes
  if type(types) == "string" then types = { types } end
  if type(types) ~= "table" then return {} end
  local out = {}
  for _, t in ipairs(types) do
    if type(t) == "string" then out[#out + 1] = lower(t) end
  end
  return out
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
    out.file_types = s.fileTypes ~= nil and array(fileTypesOf(s)) or nil
    out.initial_directory = out.initial_directory or lastFolder
    if out.kind == "save" and (out.name_field_value or "") == "" then
      local required = type(s.requiredFileType) == "string" and s.requiredFileType or nil
      out.name_field_value = required and "Untitled." .. required or "Untitled"
    end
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
-- Panels: the answers they take and the file chooser's routes

local function parentOf(path)
  local parent = match(path, "^(.*)/[^/]*$")
  if parent == "" then return "/" end
  return parent
end

local function extensionOf(path)
  return lower(match(path, "%.([^./]*)$") or "")
end

local function typesText(types)
  local dotted = {}
  for i, t in ipairs(types) do dotted[i] = "." .. t end
  return concat(dotted, " or ")
end

local function absolute(path)
  return type(path) == "string" and sub(path, 1, 1) == "/" and not find(path, "%z")
end

-- Why the page's answer to panel q is refused, or nil. A cancel (nil)
-- is always taken.
local function refusedAnswer(q, answer)
  if answer == nil then return nil end
  local s = q.settings or {}
  if q.kind == "openPanel" then
    if type(answer) ~= "table" or answer[1] == nil then return "answer: a list of paths expected" end
    if answer[2] ~= nil and not s.allowsMultipleSelection then return "answer: this panel chooses one item" end
    local types = fileTypesOf(s)
    for _, path in ipairs(answer) do
      if not absolute(path) then return "answer: an absolute path expected" end
      local kind = natives.pathKind(path)
      if not kind then return "answer: no such file or folder: " .. path end
      if kind == "folder" and not s.canChooseDirectories then return "answer: " .. path .. " is a folder; this panel chooses files" end
      if kind == "file" and s.canChooseFiles == false then return "answer: " .. path .. " is a file; this panel chooses folders" end
      if types[1] then
        local typed = false
        for _, t in ipairs(types) do typed = typed or extensionOf(path) == t end
        if not typed then return "answer: " .. path .. " is not a " .. typesText(types) .. " " .. kind end
      end
    end
  elseif q.kind == "savePanel" then
    if not absolute(answer) then return "answer: an absolute path expected" end
    if natives.pathKind(parentOf(answer)) ~= "folder" then return "answer: no such folder: " .. parentOf(answer) end
    if natives.pathKind(answer) == "folder" then return "answer: " .. answer .. " is a folder" end
    local required = type(s.requiredFileType) == "string" and lower(s.requiredFileType) or nil
    if required and s.allowsOtherFileTypes ~= true and extensionOf(answer) ~= required then
      return "answer: " .. answer .. " does not end in ." .. required
    end
  end
  return nil
end

-- A pending panel of `kinds` that allows `allowed(settings)` (the one the
-- request names as `question`, when it names one), and whether any panel
-- of those kinds is pending.
local function pendingPanel(request, kinds, allowed)
  local any = false
  local named = request.query.question
  for _, q in ipairs(View.pendingQuestions()) do
    if kinds[q.kind] and (named == nil or named == q.id) then
      any = true
      if not allowed or allowed(q.settings or {}) then return q, true end
    end
  end
  return nil, any
end

local anyPanel = { openPanel = true, savePanel = true }
local savePanel = { savePanel = true }

local function folderPath(request, operation)
  local path = request.query.path
  if not absolute(path) then return nil, 400, encode({ error = operation .. ": an absolute path is needed" }) end
  return path
end

-- GET /api/files?path=: a folder's listing, folders first, while a panel is shown.
local function files(request)
  if request.method ~= "GET" then return 405, encode({ error = "files: use GET" }) end
  if not pendingPanel(request, anyPanel) then return 409, encode({ error = "files: no open or save panel is shown" }) end
  local path, status, body = folderPath(request, "files")
  if not path then return status, body end
  local listing, why = natives.listFolder(path)
  if not listing then return 200, encode({ path = path, error = why }) end
  listing.entries = array(listing.entries)
  return 200, encode(listing)
end

-- POST /api/mkdir?path=: a new folder, for a save panel that allows it.
local function makeFolder(request)
  if request.method ~= "POST" then return 405, encode({ error = "mkdir: use POST" }) end
  local panel, any = pendingPanel(request, anyPanel, function(s) return s.canCreateDirectories == true end)
  if not panel then
    if any then return 403, encode({ error = "mkdir: this panel does not make folders" }) end
    return 409, encode({ error = "mkdir: no open or save panel is shown" })
  end
  local path, status, body = folderPath(request, "mkdir")
  if not path then return status, body end
  local done, why = natives.makeFolder(path)
  if not done then return 200, encode({ path = path, error = why }) end
  return 200, encode({ ok = true, path = path })
end

-- GET /api/exists?path=: what a save panel would overwrite.
local function exists(request)
  if request.method ~= "GET" then return 405, encode({ error = "exists: use GET" }) end
  if not pendingPanel(request, savePanel) then return 409, encode({ error = "exists: no save panel is shown" }) end
  local path, status, body = folderPath(request, "exists")
  if not path then return status, body end
  local kind = natives.pathKind(path)
  return 200, encode({ path = path, exists = kind ~= nil, folder = kind == "folder" })
end

-- {======================================================================
-- The state, what was sent of it, and the streams

local server          -- the web server, once started
local dirty = false   -- something the page shows may have changed
local rowsWaiting = false  -- a long list's rows are still being drawn, a share per turn
local closed = false  -- the last dialog has closed and none is shown
local ended = false   -- the host is ending: nothing more will be shown
local closing = setmetatable({}, { __mode = "k" })  -- dialogs closed, still on View's list

-- What the pages have: seq, nodes (id -> node, see shape), root, and the
-- JSON texts of questions and errors. Every stream is at `seq`.
local sent
-- Open streams: id -> { patches = true when the page takes patches }.
local streams

-- The host's error dialogs (an action that failed, say) are records, not
-- questions: the page shows those that came while a dialog is shown, each
-- until the person dismisses it there; a dismissal is the host's, so that
-- a reload does not bring it back. (Earlier ones, such as a plug-in's
-- failure as the host started, went to stderr.)
local errors, dismissed, dialogsSeen

local function reset()
  sent = { seq = 0, nodes = {} }
  streams = {}
  errors, dismissed, dialogsSeen = {}, {}, #zephyn.dialogs()
  dirty, closed, ended, lastFolder, rowsWaiting = true, false, false, nil, false
end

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

-- What the page shows beside the toolkit's views (setPage): a plain
-- table made at every update, sent as `page` when its JSON text changed.
local pageInfo

local function pageText()
  if not pageInfo then return "null" end
  local ok, info = pcall(pageInfo)
  if not ok then
    logger:error("the page's own notes: " .. tostring(info))
    return "null"
  end
  return encode(info)
end

-- What VoWorkspace hands to the page, until the next message carries it.
local notices, noticeCount = {}, 0

local function handOff(kind, target)
  noticeCount = noticeCount + 1
  local notice = { id = "n" .. noticeCount, kind = kind }
  if kind == "open" then notice.url = target else notice.path = target end
  notices[#notices + 1] = notice
  dirty = true
end

local function topDialog()
  local open = View.openDialogs()
  for i = #open, 1, -1 do
    if not closing[open[i]] then return open[i] end
  end
  return nil
end

-- What the page would show now, in the form of `sent`.
local function current()
  local now = { nodes = {}, closed = closed, ended = ended }
  local top = topDialog()
  if top then
    -- the caches of the tables shown last time; those shown now are kept
    local last, lastShared = sent.rowCache or {}, sent.shared or {}
    local rowCache, shared = setmetatable({}, { __index = last }), {}
    local scale = View.uiScale()
    local function make(row, columns, id)
      local set = shared[id] or lastShared[id] or sharedSet()
      shared[id] = set
      return pageRow(row, columns, scale, set)
    end
    -- a long list's first state carries the rows near its selection;
    -- the others follow in the next turns
    local tree = View.tree(top, rowCache, make, "null")
    for id in pairs(rowCache) do shared[id] = shared[id] or lastShared[id] end
    now.root = shape(tree, now.nodes, shared)
    for _, node in pairs(now.nodes) do
      if (node.rowsWaiting or 0) > 0 then now.rowsWaiting = true end
    end
    now.rowCache, now.shared = setmetatable(rowCache, nil), shared
  end
  local questions = {}
  for _, q in ipairs(View.pendingQuestions()) do questions[#questions + 1] = pageQuestion(q) end
  now.questions = encode(array(questions))
  now.errors = encode(array(errors))
  now.notices = encode(array(notices))
  now.certificates = encode(array(import("VoSdkPluginLoader").httpServerCertificates()))
  notices = {}
  now.page = pageText()
  return now
end

local function stateText()
  if sent.text then return sent.text end
  local fields = { field("seq", tostring(sent.seq)) }
  if sent.root then fields[#fields + 1] = field("dialog", nodeText(sent.nodes, sent.root)) end
  fields[#fields + 1] = field("questions", sent.questions)
  fields[#fields + 1] = field("errors", sent.errors)
  fields[#fields + 1] = field("notices", sent.notices)
  fields[#fields + 1] = field("certificates", sent.certificates or "[]")
  fields[#fields + 1] = field("page", sent.page)
  fields[#fields + 1] = field("profile", encode(natives.profile))
  fields[#fields + 1] = field("closed", tostring(sent.closed))
  fields[#fields + 1] = field("ended", tostring(sent.ended))
  sent.text = object(fields)
  return sent.text
end

-- The patch from `sent` to `now`, "" when nothing changed, or nil when
-- only a full state will do (another dialog is on top).
local function patchText(now)
  if now.root ~= sent.root or (now.root and not kept(sent.nodes, now.nodes, now.root)) then return nil end
  local changes = {}
  if now.root then diffNode(sent.nodes, now.nodes, now.root, changes) end
  local fields = {}
  if now.questions ~= sent.questions then fields[#fields + 1] = field("questions", now.questions) end
  if now.errors ~= sent.errors then fields[#fields + 1] = field("errors", now.errors) end
  if now.notices ~= sent.notices then fields[#fields + 1] = field("notices", now.notices) end
  if now.certificates ~= sent.certificates then fields[#fields + 1] = field("certificates", now.certificates) end
  if now.page ~= sent.page then fields[#fields + 1] = field("page", now.page) end
  if now.closed ~= sent.closed then fields[#fields + 1] = field("closed", tostring(now.closed)) end
  if now.ended ~= sent.ended then fields[#fields + 1] = field("ended", tostring(now.ended)) end
  if not changes[1] and not fields[1] then return "" end
  fields[#fields + 1] = field("seq", tostring(sent.seq + 1))
  fields[#fields + 1] = field("base", tostring(sent.seq))
  fields[#fields + 1] = '"changes":[' .. concat(changes, ",") .. "]"
  return object(fields)
end

-- Sends a stream the full state. When the stream's reader has fallen
-- behind, the server drops what waited and refuses this one too (false):
-- the state goes again at once into the room that made, since a host that
-- is ending has no later turn in which to answer the server's "resync".
--
-- Every refusal queues one "resync" item; one that a state sent right
-- after it has answered already is counted on the stream (`answered`) and
-- skipped, since answering it again would be refused again and queue
-- another, without end, for a reader that never reads, while the other
-- pages waited.
local function answeredRefusal(id)
  local stream = streams[id]
  if stream then stream.answered = (stream.answered or 0) + 1 end
end

local function sendState(id)
  local text, seq = stateText(), tostring(sent.seq)
  local stream = streams[id]
  if server:send(id, "state", text, seq) == false then
    answeredRefusal(id)
    -- refused again: the next change sends a state anew, not a patch
    local queued = server:send(id, "state", text, seq)
    if queued == false then answeredRefusal(id) end
    if stream then stream.needsState = queued == false or nil end
  elseif stream then
    stream.needsState = nil
  end
end

-- Brings `sent` up to date and sends every stream what changed.
local function update()
  dirty, rowsWaiting = false, false
  local now = current()
  -- rows still to draw: the next turn draws more of them
  rowsWaiting = now.rowsWaiting == true
  if rowsWaiting then dirty = true end
  local patch = sent.seq > 0 and patchText(now) or nil
  if patch == "" then return end
  now.seq = sent.seq + 1
  sent = now
  for id, stream in pairs(streams) do
    -- a patch that a slow reader's backlog dropped is made good by a state
    local queued
    if patch and stream.patches and not stream.needsState then
      queued = server:send(id, "patch", patch, tostring(sent.seq))
    end
    if not queued then
      if queued == false then answeredRefusal(id) end
      sendState(id)
    end
  end
end

-- {======================================================================
-- Requests

local function reply(id, status, body, contentType)
  server:answer(id, status, contentType or "application/json", body)
end

local allowedOps = { press = true, tick = true, type = true, select = true, collapse = true, expand = true,
                     answer = true, dismiss = true }

local function dismiss(id)
  for i, e in ipairs(errors) do
    if e.id == id then
      remove(errors, i)
      dismissed[id] = true
      return true
    end
  end
  return dismissed[id] == true  -- another page dismissed it first
end

-- POST /api/action: one operation of the driver.
local function perform(request)
  if request.method ~= "POST" then return 405, encode({ error = "action: use POST" }) end
  local o = decode(request.body)
  if type(o) ~= "table" then return 400, encode({ error = "an operation as JSON expected" }) end
  if not allowedOps[o.op] then return 400, encode({ error = "unknown operation " .. tostring(o.op) }) end
  local operation = { op = o.op }
  if o.op == "dismiss" then
    if type(o.error) ~= "string" then return 400, encode({ error = "dismiss: error expected" }) end
    if not dismiss(o.error) then return 409, encode({ error = "dismiss: no error " .. o.error }) end
    dirty = true
    return 200, encode({ ok = true })
  elseif o.op == "answer" then
    if type(o.question) ~= "string" then return 400, encode({ error = "answer: question expected" }) end
    local q = View.question(o.question)
    local why = q and q.state == "pending" and refusedAnswer(q, o.answer)
    if why then return 409, encode({ error = why }) end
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
  -- the toolkit's message without the place in the host that raised it
  if not done then return 409, encode({ error = (gsub(tostring(e), "^[^:\n]+%.lua:%d+: ", "")) }) end
  if o.op == "answer" and o.answer ~= nil then
    local path = type(o.answer) == "table" and o.answer[1] or o.answer
    if absolute(path) then lastFolder = parentOf(path) end
  end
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

-- GET /api/bisect: the bisect as it stands (zephyn.pluginBisect); POST
-- { op = "start" | "answer" | "keep" | "cancel", stillHappens }: one step.
-- A refused step answers 409 with the reason and the bisect as it stands.
local bisectSteps = { start = true, answer = true, keep = true, cancel = true }

local function bisectView(v)
  for _, key in ipairs { "off", "on", "killed" } do
    if v[key] then v[key] = array(v[key]) end
  end
  return v
end

local function bisect(request)
  local Bisect = zephyn.pluginBisect()
  if request.method == "GET" then return 200, encode(bisectView(Bisect.status())) end
  if request.method ~= "POST" then return 405, encode({ error = "bisect: use GET or POST" }) end
  local o = decode(request.body)
  if type(o) ~= "table" or not bisectSteps[o.op] then
    return 400, encode({ error = "bisect: a step as JSON expected" })
  end
  if o.op == "answer" and type(o.stillHappens) ~= "boolean" then
    return 400, encode({ error = "bisect: stillHappens expected" })
  end
  local done, v = pcall(Bisect[o.op], o.stillHappens)
  dirty = true
  if not done then
    local reason = gsub(tostring(v), "^[^:\n]+%.lua:%d+: ", "")
    return 409, encode({ error = reason, bisect = bisectView(Bisect.status()) })
  end
  return 200, encode(bisectView(v))
end

local routes = {
  ["/api/action"] = perform,
  ["/api/bisect"] = bisect,
  -- before any page connected, nothing was made yet
  ["/api/state"] = function()
    if sent.seq == 0 then update() end
    return 200, stateText()
  end,
  ["/api/files"] = files,
  ["/api/mkdir"] = makeFolder,
  ["/api/exists"] = exists,
}

-- The page's own routes (setPage), and the scripts it names.
local pageRoutes, pageScripts = {}, {}

routes["/api/scripts"] = function(request)
  if request.method ~= "GET" then return 405, encode({ error = "scripts: use GET" }) end
  return 200, encode(array(pageScripts))
end

local function route(item)
  local answer = routes[item.path] or pageRoutes[item.path]
  if answer then return answer(item) end
  if item.path:match("^/image/") then return image(item) end
  return 404, encode({ error = "no such path" })
end

-- Every request is answered, also when its handling fails: its connection
-- waits for the answer.
local function handle(item)
  if item.kind == "opened" then
    local query = item.query or {}
    streams[item.id] = { patches = query.patches == "1" }
    -- A page that has the last message needs nothing until the next.
    if sent.seq == 0 then update()
    elseif item.lastEventId ~= tostring(sent.seq) then sendState(item.id) end
  elseif item.kind == "resync" then
    local stream = streams[item.id]
    if stream and (stream.answered or 0) > 0 then stream.answered = stream.answered - 1
    elseif stream then sendState(item.id) end
  elseif item.kind == "closed" then
    streams[item.id] = nil
  elseif item.kind == "request" then
    local ok, status, body, contentType = pcall(route, item)
    if not ok then
      logger:error(item.path .. ": " .. tostring(status))
      status, body, contentType = 500, encode({ error = "the host failed to answer" }), nil
    end
    reply(item.id, status, body, contentType)
  end
end

-- One turn: the page's requests, then what changed.
local function serve()
  collectErrors()
  while true do
    local item = server:next()
    if not item then break end
    local ok, e = pcall(handle, item)
    if not ok then logger:error("the page's " .. tostring(item.kind) .. ": " .. tostring(e)) end
  end
  if dirty and next(streams) ~= nil then
    local ok, e = pcall(update)
    if not ok then logger:error("the page's state: " .. tostring(e)) end
  end
  -- The full state's text serves the turn's streams; a page that needs it
  -- later gets it made again, rather than the host keeping its size.
  sent.text = nil
end

-- {======================================================================
-- The backend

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
  -- the first dialog shown: errors from before it went to stderr
  if #View.openDialogs() == 1 then dialogsSeen = #zephyn.dialogs() end
  closed = false
  dirty = true
  local canYield = EventLoop.canYieldToScheduler()
  local function finished()
    serve()
    -- between the shares of rows the page's requests are answered, but
    -- nothing else wakes this loop
    if not canYield then
      while rowsWaiting and next(streams) ~= nil and dialogHandle:isOpen() do serve() end
    end
    if not dialogHandle:isOpen() then return true end
    if pageGone() then closeForGonePage(dialog) end
    return not dialogHandle:isOpen()
  end
  if canYield then
    while not finished() do EventLoop.sleep(rowsWaiting and 0 or 0.05) end
  else
    natives.runUntil(finished)
  end
  closing[dialog] = true
  closed = topDialog() == nil
  dirty = true
  serve()
end

function backend.onQuestion()
  dirty = true
end

function backend.onClose(dialog)
  closing[dialog] = true
  dirty = true
end

local stopListening

local function listen()
  reset()
  stopListening = View.listen(function() dirty = true end)
end

-- Starts the server and makes the page the toolkit's backend; returns the
-- address to open. Again: the same address.
local function start()
  if server then return server:address() end
  server = natives.start()
  natives.setWorkspacePage(handOff)
  listen()
  View.setBackend(backend)
  return server:address()
end

-- Tells the page that the host ends and nothing more is shown.
local function finish()
  closed, ended, dirty = true, true, true
  serve()
  if stopListening then stopListening() end
  natives.setWorkspacePage(nil)
  stopListening = nil
end

-- Tells the page that the host ends, then stops the server.
local function stop()
  if not server then return end
  finish()
  View.setBackend(nil)
  server:stop()
  server = nil
end

-- What the page shows beside the dialog: `info()` answers a plain table
-- (sent as the messages' `page`), `extra` maps names to the handlers of
-- POST /api/page/<name>, each function(body) -> status, answer table.
-- `own`, optional: { routes = { path -> function(request) -> status,
-- answer table }, scripts = { file name of the page's folder, ... } },
-- routes under /api/ besides the backend's, and the page's modules that
-- scripts.js loads. Again with nil: none.
local function setPage(info, extra, own)
  own = own or {}
  local added = {}
  for path, handler in pairs(own.routes or {}) do
    if type(path) ~= "string" or not match(path, "^/api/[%w%-/]+$") or match(path, "^/api/page/") or routes[path] then
      error("web view: setPage: " .. tostring(path) .. " cannot be a route of the page", 2)
    end
    added[path] = function(request)
      local status, answer = handler(request)
      return status, encode(answer)
    end
  end
  local scripts = {}
  for i, name in ipairs(own.scripts or {}) do
    if type(name) ~= "string" or not match(name, "^[%w_%-]+%.js$") then
      error("web view: setPage: " .. tostring(name) .. " cannot be a script of the page", 2)
    end
    scripts[i] = name
  end
  pageInfo = info
  pageRoutes, pageScripts = added, scripts
  for name, handler in pairs(extra or {}) do
    pageRoutes["/api/page/" .. name] = function(request)
      if request.method ~= "POST" then return 405, encode({ error = name .. ": use POST" }) end
      local body = decode(request.body or "")
      if type(body) ~= "table" then return 400, encode({ error = name .. ": a JSON object expected" }) end
      local status, answer = handler(body)
      dirty = true
      return status, encode(answer)
    end
  end
  dirty = true
end

-- For specs: serves the page's side through `double` (a stand-in of the
-- server with next, answer, send and secondsWithoutPage) while dialogs are
-- shown by another backend; returns one turn, and the end of the host.
local function serveThrough(double)
  if server then error("web view: serveThrough: the page's server runs", 2) end
  server = double
  listen()
  return serve, function()
    finish()
    server = nil
  end
end

return { start = start, stop = stop, serveThrough = serveThrough, setPage = setPage, list = array,
         graceSeconds = kGraceSeconds }
