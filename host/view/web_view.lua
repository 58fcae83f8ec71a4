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
-- other stream gets a full state at every change. The messages' keys are
-- web/protocol.js's (the page imports the same file).
--
-- Only what changed is shaped anew: the views View.listen named since the
-- last push (and the subtree of a container whose children changed), the
-- views an operation acted on, and the tables whose rows can change
-- unheard. The first state, another dialog or scale, a failed push and a
-- change that names no view shape all. What was shaped is diffed against
-- what was sent last, by the JSON text of every prop and every row; a row
-- whose cell values and selection did not change keeps its text from the
-- last turn (View.tree's row cache), so that it costs a comparison of
-- those values and of interned strings.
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
-- (the full state), POST /api/page/<name> and the other routes of
-- setPage (which also gives the messages' `page`), GET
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

---@param natives table  web_view.cpp: start, runUntil, listFolder, makeFolder, pathKind, setWorkspacePage, profile, protocol
---@param jsonHalf fun(): WebJson  web_json.lua, not yet run
---@param treeHalf fun(json: WebJson, keys: WebKeys): WebTree  web_tree.lua, not yet run
---@param panelsHalf fun(natives: table, json: WebJson, pageValue: function): WebPanels  web_panels.lua, not yet run
local natives, jsonHalf, treeHalf, panelsHalf = ...

local EventLoop = import "VoEventLoop"
local View = zephyn.view   -- the toolkit's side for backends (questions.lua)
local logger = import "ZpLogger" ("VoView")

local type, pairs, ipairs, next, tostring, error, pcall = type, pairs, ipairs, next, tostring, error, pcall
local gsub, match = string.gsub, string.match
local concat, remove = table.concat, table.remove
local collectgarbage = collectgarbage

local json = jsonHalf()

---@class WebKeys  the keys of the page's messages, as web/protocol.js defines them
---@field event table<string, string>  the event stream's message kinds
---@field message table<string, string>  the keys of a state and of a patch
---@field node table<string, string>  the keys of a node and of a change
---@field rows table<string, string>  the keys of a table's rows change
local keys = json.decode(match(natives.protocol or "", "export const keys = Object%.freeze%((%b{})%);") or "")
if type(keys) ~= "table" then error("web view: the page's protocol.js gives no keys", 0) end
local E, K = keys.event, keys.message

local pageTree = treeHalf(json, keys)
local panels = panelsHalf(natives, json, pageTree.pageValue)
local array, encode, decode, field, object = json.array, json.encode, json.decode, json.field, json.object
local sharedSet, pageRow, shape, nodeText, kept, diffNode =
  pageTree.sharedSet, pageTree.pageRow, pageTree.shape, pageTree.nodeText, pageTree.kept, pageTree.diffNode
local pageQuestion, refusedAnswer, setLastFolder = panels.pageQuestion, panels.refusedAnswer, panels.setLastFolder
local parentOf, absolute = panels.parentOf, panels.absolute
local files, makeFolder, exists = panels.files, panels.makeFolder, panels.exists

local kGraceSeconds = 10

-- {======================================================================
-- The state, what was sent of it, and the streams

local server          -- the web server, once started
local dirty = false   -- something the page shows may have changed, no view named: all is shaped anew
local due = false     -- a push is due for what `changed` names, or beside the tree
-- What View.listen named since the last push: views whose settings
-- changed, and containers whose children changed.
local changed = { views = {}, trees = {} }
local lost = false    -- a push failed half-way: the next shapes all anew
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
  dirty, closed, ended, rowsWaiting = true, false, false, false
  due, lost, changed = false, false, { views = {}, trees = {} }
  setLastFolder(nil)
end

local function collectErrors()
  local records = zephyn.dialogs()
  for i = dialogsSeen + 1, #records do
    local r = records[i]
    if r.kind == "error" then
      errors[#errors + 1] = { id = "e" .. i, text = r.text, info = r.info ~= "" and r.info or nil }
      due = true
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
  due = true
end

local function topDialog()
  local open = View.openDialogs()
  for i = #open, 1, -1 do
    if not closing[open[i]] then return open[i] end
  end
  return nil
end

-- The rows of a table that keeps what it made (View.tree's row cache),
-- and the shared sets of its styles and images, made into page rows.
local function rowMaker(shared, lastShared)
  local scale = View.uiScale()
  return function(row, columns, id)
    local set = shared[id] or lastShared[id] or sharedSet()
    shared[id] = set
    return pageRow(row, columns, scale, set)
  end
end

-- Every node of the top dialog shaped anew: the first state, another
-- dialog, another scale, and any change no view was named for.
local function shapeAll(now, top)
  -- the caches of the tables shown last time; those shown now are kept
  local last, lastShared = sent.rowCache or {}, sent.shared or {}
  local rowCache, shared = setmetatable({}, { __index = last }), {}
  -- a long list's first state carries the rows near its selection;
  -- the others follow in the next turns
  local tree = View.tree(top, rowCache, rowMaker(shared, lastShared), "null")
  for id in pairs(rowCache) do shared[id] = shared[id] or lastShared[id] end
  now.nodes = {}
  now.root = shape(tree, now.nodes, shared)
  now.rowCache, now.shared = setmetatable(rowCache, nil), shared
end

-- Whether a node shaped alone shows the children the page has.
local function sameChildren(node, nodes)
  local before = sent.nodes[node.id].children
  if #before ~= #node.children then return false end
  for i, child in ipairs(node.children) do
    if before[i] ~= child.id or nodes[child.id] == nil or nodes[child.id].kind ~= child.kind then return false end
  end
  return true
end

-- Shapes anew only what changed since the last push: the containers whose
-- children changed with their subtrees, the views named alone, and the
-- tables whose rows may have changed unannounced (a table that does not
-- announce its row changes, or whose rows were announced, or whose rows
-- are still being drawn). A view no longer shown needs nothing: the
-- root no longer reaches it.
local function shapeChanged(now, changes)
  local nodes, rowCache, shared = {}, sent.rowCache, sent.shared
  for id, node in pairs(sent.nodes) do nodes[id] = node end
  local make = rowMaker(shared, shared)
  local rowsAnnounced = View.rowChanges() ~= sent.rowChanges
  for id, node in pairs(sent.nodes) do
    if node.kind == "table_view" and (node.props.announces_row_changes ~= "true" or rowsAnnounced
                                      or (node.rowsWaiting or 0) > 0) then
      changes.views[id] = true
    end
  end
  -- the views of a subtree shaped anew need nothing more
  local made = {}
  local function madeAll(tree)
    made[tree.id] = true
    for _, child in ipairs(tree.children) do madeAll(child) end
  end
  local function shapeSubtree(id)
    local tree = View.tree(id, rowCache, make, "null")
    if tree then
      shape(tree, nodes, shared)
      madeAll(tree)
    end
  end
  for id in pairs(changes.trees) do
    if sent.nodes[id] and not made[id] then shapeSubtree(id) end
  end
  for id in pairs(changes.views) do
    if sent.nodes[id] and not made[id] then
      local tree = View.tree(id, rowCache, make, "null", true)
      if tree and sameChildren(tree, nodes) then
        shape(tree, nodes, shared, true)
      elseif tree then
        shapeSubtree(id)
      end
    end
  end
  -- what the root reaches now, so that a view removed is forgotten
  local reached = {}
  local function reach(id)
    local node = nodes[id]
    reached[id] = node
    for _, child in ipairs(node.children) do reach(child) end
  end
  reach(sent.root)
  for id in pairs(rowCache) do
    if not reached[id] then rowCache[id], shared[id] = nil, nil end
  end
  now.nodes, now.root, now.rowCache, now.shared = reached, sent.root, rowCache, shared
end

-- What the page would show now, in the form of `sent`; `changes` the
-- views changed since the last push, or nil for all.
local function current(changes)
  local now = { closed = closed, ended = ended }
  local top = topDialog()
  if top then
    -- rows announced from here on are the next push's
    local rowChanges = View.rowChanges()
    if changes and sent.root and top == sent.top and View.uiScale() == sent.scale then
      shapeChanged(now, changes)
    else
      shapeAll(now, top)
    end
    now.top, now.scale, now.rowChanges = top, View.uiScale(), rowChanges
    for _, node in pairs(now.nodes) do
      if (node.rowsWaiting or 0) > 0 then now.rowsWaiting = true end
    end
  else
    now.nodes = {}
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
  local fields = { field(K.seq, tostring(sent.seq)) }
  if sent.root then fields[#fields + 1] = field(K.dialog, nodeText(sent.nodes, sent.root)) end
  fields[#fields + 1] = field(K.questions, sent.questions)
  fields[#fields + 1] = field(K.errors, sent.errors)
  fields[#fields + 1] = field(K.notices, sent.notices)
  fields[#fields + 1] = field(K.certificates, sent.certificates or "[]")
  fields[#fields + 1] = field(K.page, sent.page)
  fields[#fields + 1] = field(K.profile, encode(natives.profile))
  fields[#fields + 1] = field(K.closed, tostring(sent.closed))
  fields[#fields + 1] = field(K.ended, tostring(sent.ended))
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
  if now.questions ~= sent.questions then fields[#fields + 1] = field(K.questions, now.questions) end
  if now.errors ~= sent.errors then fields[#fields + 1] = field(K.errors, now.errors) end
  if now.notices ~= sent.notices then fields[#fields + 1] = field(K.notices, now.notices) end
  if now.certificates ~= sent.certificates then fields[#fields + 1] = field(K.certificates, now.certificates) end
  if now.page ~= sent.page then fields[#fields + 1] = field(K.page, now.page) end
  if now.closed ~= sent.closed then fields[#fields + 1] = field(K.closed, tostring(now.closed)) end
  if now.ended ~= sent.ended then fields[#fields + 1] = field(K.ended, tostring(now.ended)) end
  if not changes[1] and not fields[1] then return "" end
  fields[#fields + 1] = field(K.seq, tostring(sent.seq + 1))
  fields[#fields + 1] = field(K.base, tostring(sent.seq))
  fields[#fields + 1] = field(K.changes, "[" .. concat(changes, ",") .. "]")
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
  if server:send(id, E.state, text, seq) == false then
    answeredRefusal(id)
    -- refused again: the next change sends a state anew, not a patch
    local queued = server:send(id, E.state, text, seq)
    if queued == false then answeredRefusal(id) end
    if stream then stream.needsState = queued == false or nil end
  elseif stream then
    stream.needsState = nil
  end
end

-- Brings `sent` up to date and sends every stream what changed.
local function update()
  local changes = not (dirty or lost) and changed or nil
  dirty, due, rowsWaiting, changed, lost = false, false, false, { views = {}, trees = {} }, true
  local now = current(changes)
  -- rows still to draw: the next turn draws more of them
  rowsWaiting = now.rowsWaiting == true
  if rowsWaiting then due = true end
  local patch = sent.seq > 0 and patchText(now) or nil
  lost = false
  if patch == "" then return end
  now.seq = sent.seq + 1
  sent = now
  for id, stream in pairs(streams) do
    -- a patch that a slow reader's backlog dropped is made good by a state
    local queued
    if patch and stream.patches and not stream.needsState then
      queued = server:send(id, E.patch, patch, tostring(sent.seq))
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
    due = true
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
  -- an operation on a view the page has changes that view (an unbound
  -- setting is not heard); what its action changes is heard. Only those
  -- ids are kept, however many the page names.
  if not operation.view then dirty = true
  elseif sent.nodes[operation.view] then changed.views[operation.view], due = true, true end
  -- the toolkit's message without the place in the host that raised it
  if not done then return 409, encode({ error = (gsub(tostring(e), "^[^:\n]+%.lua:%d+: ", "")) }) end
  if o.op == "answer" and o.answer ~= nil then
    local path = type(o.answer) == "table" and o.answer[1] or o.answer
    if absolute(path) then setLastFolder(parentOf(path)) end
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

local routes = {
  ["/api/action"] = perform,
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

-- While the page is served, the host is a long-lived one whose turns (a
-- list of 10,000 rows redrawn in shares, an add or remove) leave garbage
-- in bursts: the collector starts a cycle soon after the last one and
-- finishes it fast, so that the heap stays near what the host keeps
-- instead of doubling between cycles (2x the memory of the loader alone
-- after some adds and removes; with these, 1.4x). The host's own settings
-- come back when the page's side ends.
local kPagePause, kPageStepMul = 110, 1000
local collectorBefore

local function collectForThePage()
  if collectorBefore then return end
  collectorBefore = { pause = collectgarbage("setpause", kPagePause),
                      stepmul = collectgarbage("setstepmul", kPageStepMul) }
end

local function collectAsBefore()
  if not collectorBefore then return end
  collectgarbage("setpause", collectorBefore.pause)
  collectgarbage("setstepmul", collectorBefore.stepmul)
  collectorBefore = nil
end

-- One turn: the page's requests, then what changed.
local function serve()
  local wasWaiting = rowsWaiting
  collectErrors()
  while true do
    local item = server:next()
    if not item then break end
    local ok, e = pcall(handle, item)
    if not ok then logger:error("the page's " .. tostring(item.kind) .. ": " .. tostring(e)) end
  end
  if (dirty or due) and next(streams) ~= nil then
    local ok, e = pcall(update)
    if not ok then logger:error("the page's state: " .. tostring(e)) end
  end
  -- a long list's first rows and shares are drawn with the host's own
  -- settings (they step the collector themselves)
  if rowsWaiting then collectAsBefore() elseif sent.root then collectForThePage() end
  -- once a long list is drawn: what its shares left is freed, and the
  -- allocator gives it back to the system
  if wasWaiting and not rowsWaiting then
    collectgarbage("collect")
    natives.trimHeap()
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
  due = true
end

function backend.onClose(dialog)
  closing[dialog] = true
  dirty = true
end

local stopListening

-- A change of a view's setting or of a container's children names the
-- view; a question is beside the tree; anything else shapes all anew.
local function heard(event)
  local kind = event.type
  if kind == "value" and event.view ~= nil then
    changed.views[event.view] = true
  elseif kind == "tree" and event.view ~= nil then
    changed.trees[event.view] = true
  elseif kind ~= "question" then
    dirty = true
  end
  due = true
end

local function listen()
  reset()
  -- heard reads no values: a list's rows are not made plain for it
  stopListening = View.listen(heard, { values = false })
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
  collectAsBefore()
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
-- routes under /api/ besides the backend's (a request other than GET
-- marks the page for a push), and the page's modules that scripts.js
-- loads. Again with nil: none.
local function setPage(info, extra, own)
  own = own or {}
  local added = {}
  for path, handler in pairs(own.routes or {}) do
    if type(path) ~= "string" or not match(path, "^/api/[%w%-/]+$") or match(path, "^/api/page/") or routes[path] then
      error("web view: setPage: " .. tostring(path) .. " cannot be a route of the page", 2)
    end
    added[path] = function(request)
      local status, answer = handler(request)
      -- a request that may have changed the host goes out to the pages
      if request.method ~= "GET" then dirty = true end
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

---@class WebView
---@field start fun(): string  starts the server and becomes the backend; the page's address
---@field stop fun()  tells the page that the host ends, then stops the server
---@field serveThrough fun(double: table): function, function  for specs: one turn, and the end of the host
---@field setPage fun(info: function?, extra: table?, own: table?)  what the page shows beside the dialog
---@field list fun(t: table): table|string  t as a JSON list, also when empty
---@field graceSeconds number  how long a dialog waits for a page to come back
local M = {}
M.start = start
M.stop = stop
M.serveThrough = serveThrough
M.setPage = setPage
M.list = array
M.graceSeconds = kGraceSeconds

return M
