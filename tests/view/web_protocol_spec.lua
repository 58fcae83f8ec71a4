-- The browser backend's protocol with its page, through a stand-in of the
-- web server: what each request answers, the state once and the patches
-- after it, reconnects and resyncs, the file chooser's routes while a
-- panel is pending, dismissals kept by the host, the host's end.

local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local VoDialogs = import "VoDialogs"
local VoView = import "VoView"
local VoCoreGraphics = import "VoCoreGraphics"
local VoSectionedDialog = import "VoSectionedDialog"
local ZpFunctionContext = import "ZpFunctionContext"
local cjson = require "cjson"

local f = VoView.osFactory()
local bind = VoView.bind

local openTable = S.openTable

local function decode(text)
  local value = cjson.decode(text)
  local function strip(v)
    if v == cjson.null then return nil end
    if type(v) == "table" then for k, x in pairs(v) do v[k] = strip(x) end end
    return v
  end
  return strip(value)
end

-- {======================================================================
-- A page: the server's stand-in, and a model of the page that applies
-- states and patches as the page does.

local function newPage(turn, server)
  local page = { server = server, turn = turn }

  function page:open(id, query, lastEventId)
    server.queue[#server.queue + 1] = { kind = "opened", id = id, query = query or { patches = "1" },
                                        lastEventId = lastEventId }
    turn()
  end

  function page:item(item)
    server.queue[#server.queue + 1] = item
    turn()
  end

  -- A request's status and decoded answer.
  function page:request(method, path, query, body)
    server.nextId = server.nextId + 1
    local id = server.nextId
    server.queue[#server.queue + 1] = { kind = "request", id = id, method = method, path = path,
                                        query = query or {}, headers = {}, body = body or "" }
    turn()
    local answer = server.answers[id]
    return answer.status, decode(answer.body)
  end

  -- A request's status and error text.
  function page:refusal(method, path, query, body)
    local status, answer = self:request(method, path, query, body)
    return { status, answer.error }
  end

  function page:act(operation)
    return self:request("POST", "/api/action", {}, cjson.encode(operation))
  end

  -- The messages sent to stream `id` since the last call.
  function page:messages(id)
    local out, keep = {}, {}
    for _, m in ipairs(server.sent) do
      if m.stream == id then out[#out + 1] = m else keep[#keep + 1] = m end
    end
    server.sent = keep
    return out
  end

  return page
end

local function newServer()
  local server = { queue = {}, sent = {}, answers = {}, nextId = 1000 }
  function server:next() return table.remove(self.queue, 1) end
  function server:answer(id, status, contentType, body)
    self.answers[id] = { status = status, contentType = contentType, body = body }
  end
  function server:send(id, event, data, seq)
    self.sent[#self.sent + 1] = { stream = id, event = event, text = data, data = decode(data), seq = seq }
    return true
  end
  function server:secondsWithoutPage() return nil end
  return server
end

-- The page's model: nodes by id, applied as protocol.md says.
local function newModel()
  local model = { nodes = {} }
  local function file(node)
    model.nodes[node.id] = node
    for i, child in ipairs(node.children) do node.children[i] = file(child) end
    return node
  end
  function model:apply(message)
    if message.event == "state" then
      self.seq, self.nodes = message.data.seq, {}
      self.state = message.data
      if message.data.dialog then file(message.data.dialog) end
      return
    end
    local p = message.data
    assert.equal(self.seq, p.base, "a patch on the page's seq")
    for _, change in ipairs(p.changes) do
      local node = assert(self.nodes[change.id], "a change of a node the page has: " .. change.id)
      if change.props then
        for k in pairs(change.props) do node.props[k] = change.props[k] end
        -- nulls came as absent keys: a prop the change names as null is gone
        local raw = cjson.decode(message.text)
        for _, c in ipairs(raw.changes) do
          if c.id == change.id and c.props then
            for k, v in pairs(c.props) do if v == cjson.null then node.props[k] = nil end end
          end
        end
      end
      if change.children then
        for i, child in ipairs(change.children) do
          node.children[i] = child.ref and assert(self.nodes[child.ref], "a kept child") or file(child)
        end
        for i = #change.children + 1, #node.children do node.children[i] = nil end
      end
      if change.rows then
        local rows = node.props.rows
        local splice = change.rows.splice
        if splice then
          for _ = 1, splice[2] do table.remove(rows, splice[1]) end
          for i, row in ipairs(splice[3]) do table.insert(rows, splice[1] + i - 1, row) end
        end
        for _, pair in ipairs(change.rows.set) do rows[pair[1]] = pair[2] end
        for i = change.rows.count + 1, #rows do rows[i] = nil end
      end
    end
    for _, key in ipairs({ "questions", "errors", "closed", "ended" }) do
      if p[key] ~= nil then self.state[key] = p[key] end
    end
    self.seq = p.seq
  end
  -- The state as the page has it, in the form of a full state.
  function model:snapshot()
    local function plain(node)
      local children = {}
      for i, child in ipairs(node.children) do children[i] = plain(child) end
      return { id = node.id, kind = node.kind, props = node.props, children = children }
    end
    local s = {}
    for k, v in pairs(self.state) do s[k] = v end
    s.seq = self.seq
    local root = self.state.dialog and self.nodes[self.state.dialog.id]
    s.dialog = root and plain(root) or nil
    return s
  end
  return model
end

-- Shows `dialog` headless while the web backend serves its page through
-- the stand-in; fn(page, handle) runs while it is shown.
local function withPage(dialog, fn)
  local server = newServer()
  local turn, finish = zephyn.webView().serveThrough(server)
  local page = newPage(turn, server)
  page.finish = finish
  local ok, e = pcall(function()
    zephyn.view.onModalDialog(function(handle) fn(page, handle) end)
    VoDialogs.presentModalDialog(dialog)
  end)
  zephyn.view.onModalDialog(nil)
  if not page.finished then finish() end
  if not ok then error(e, 0) end
  return page
end

local function inTask(fn)
  ZpFunctionContext.postAsyncTaskWithContext("spec task", fn)
  zephyn.runTasks()
end

-- A list of `n` rows drawn by a delegate (a selected row draws otherwise),
-- a button bound to `enabled`, a well of sections.
local function listDialog(props, n)
  local rows = {}
  for i = 1, n do rows[i] = { label = "Plug-in " .. i } end
  props.rows = rows
  props.enabled = true
  local list = f:table_view {
    bindToObject = props, value = bind "rows", selected_index = bind "selected", row_height = 40,
    columns = { { id = "label", title = "Name", type = "custom", width = 150 } },
    delegate = { drawCustomCell = function(_, context, value, rect, selected)
      VoCoreGraphics.VoCGBridge_ShowTextInRect(context, rect, value, { bold = selected })
    end },
  }
  local disable = f:push_button { title = "Disable", bind_to_object = props, enabled = bind "enabled",
                                  action = function() props.enabled = false end }
  local well = VoSectionedDialog.well_holder { bind_to_object = props, sections = bind "sections" }
  return f:dialog { bind_to_object = props, f:row { list, f:column { disable, well } } }, list, disable, well
end

local function changeOf(patch, id, what)
  for _, c in ipairs(patch.changes) do
    if c.id == id and c[what] then return c end
  end
  return nil
end

-- {======================================================================

describe("the page's requests", function()
  it("answer each body with its status and error text", function()
    local props = openTable()
    local dialog, list, disable = listDialog(props, 2)
    props.enabled = false
    withPage(dialog, function(page)
      local cases = {
        { "POST", "/api/action", "not json", 400, "an operation as JSON expected" },
        { "POST", "/api/action", "5", 400, "an operation as JSON expected" },
        { "POST", "/api/action", '{"op":"jump"}', 400, "unknown operation jump" },
        { "POST", "/api/action", '{"op":"press"}', 400, "press: view expected" },
        { "POST", "/api/action", '{"op":"select","view":null}', 400, "select: view expected" },
        { "POST", "/api/action", '{"op":"answer"}', 400, "answer: question expected" },
        { "POST", "/api/action", '{"op":"dismiss"}', 400, "dismiss: error expected" },
        { "POST", "/api/action", '{"op":"dismiss","error":"e9"}', 409, "dismiss: no error e9" },
        { "POST", "/api/action", '{"op":"press","view":"nothing"}', 409, "zephyn.view.act: press: no view nothing" },
        { "POST", "/api/action", cjson.encode({ op = "press", view = disable.id }), 409, "press: 'Disable' is disabled" },
        { "POST", "/api/action", '{"op":"answer","question":"q0"}', 409, "answer: no pending question 'q0'" },
        { "GET", "/api/action", "", 405, "action: use POST" },
        { "GET", "/api/files", "", 409, "files: no open or save panel is shown" },
        { "POST", "/api/mkdir", "", 409, "mkdir: no open or save panel is shown" },
        { "GET", "/api/exists", "", 409, "exists: no save panel is shown" },
        { "POST", "/api/files", "", 405, "files: use GET" },
        { "GET", "/api/nothing", "", 404, "no such path" },
      }
      for _, case in ipairs(cases) do
        local method, path, body, status, message = case[1], case[2], case[3], case[4], case[5]
        local got, answer = page:request(method, path, { path = "/" }, body)
        assert.same({ status, message }, { got, answer.error }, method .. " " .. path .. " " .. body)
      end
      assert.same({ 200, { ok = true } }, { page:act({ op = "select", view = list.id, index = 1 }) })
    end)
  end)
end)

describe("the state and its patches", function()
  it("give the whole state once, then what each turn changed, which the page's model applies", function()
    local props = openTable()
    local dialog, list, disable, well = listDialog(props, 3)
    local first = VoSectionedDialog.section { title = "First" }
    props.sections = { first }
    withPage(dialog, function(page)
      local model = newModel()
      page:open(1)
      local opened = page:messages(1)
      assert.same({ "state" }, { opened[1].event, opened[2] })
      assert.equal(tostring(opened[1].data.seq), opened[1].seq)
      model:apply(opened[1])
      local table = model.nodes[list.id]
      assert.same({ 3, "Plug-in 2" }, { #table.props.rows, table.props.rows[2].cells[1].drawn[1].text })
      assert.same({}, opened[1].data.questions)
      assert.equal("[]", opened[1].text:match('"questions":(%b[])'))

      local function step(operation)
        local status = page:act(operation)
        assert.equal(200, status)
        local messages = page:messages(1)
        assert.equal(1, #messages)
        assert.equal("patch", messages[1].event)
        model:apply(messages[1])
        local _, full = page:request("GET", "/api/state")
        assert.same(full, model:snapshot())
        return messages[1].data
      end

      -- select: the table's selection, the style first drawn with (rows
      -- name theirs by place) and the two rows drawn anew
      local patch = step({ op = "select", view = list.id, index = 2 })
      assert.same({ selected_index = 2, styles = { { bold = false }, { bold = true } } },
        changeOf(patch, list.id, "props").props)
      assert.same({ 1, 2 }, { table.props.rows[1].cells[1].drawn[1].style, table.props.rows[2].cells[1].drawn[1].style })
      local set = changeOf(patch, list.id, "rows").rows
      assert.same({ 3, 2 }, { set.count, set.set[1][1] })

      -- Disable: the button's enabled, nothing else
      patch = step({ op = "press", view = disable.id })
      assert.same({ { id = disable.id, props = { enabled = false } } }, patch.changes)

      -- a section added, then removed: the well's children, the kept one by ref
      local second = VoSectionedDialog.section { title = "Second" }
      local kept = model.nodes[well.id].children[1].id
      props.sections = { first, second }
      page.turn()
      local messages = page:messages(1)
      model:apply(messages[1])
      local children = changeOf(messages[1].data, well.id, "children").children
      assert.same({ ref = kept }, children[1])
      assert.equal("section", children[2].kind)
      props.sections = { second }
      page.turn()
      messages = page:messages(1)
      model:apply(messages[1])
      assert.equal(1, #changeOf(messages[1].data, well.id, "children").children)
      local _, full = page:request("GET", "/api/state")
      assert.same(full, model:snapshot())

      -- rows removed: the count says so
      props.rows = { { label = "Plug-in 1" } }
      page.turn()
      messages = page:messages(1)
      model:apply(messages[1])
      assert.same({ count = 1, set = {} }, changeOf(messages[1].data, list.id, "rows").rows)
      _, full = page:request("GET", "/api/state")
      assert.same(full, model:snapshot())

      -- nothing changed: nothing sent
      page.turn()
      assert.same({}, page:messages(1))
    end)
  end)

  it("send one changed row of a thousand, not the list", function()
    local props = openTable()
    local dialog, list = listDialog(props, 1000)
    withPage(dialog, function(page)
      page:open(1)
      local full = page:messages(1)[1].text
      local rows = {}
      for i = 1, 1000 do rows[i] = { label = "Plug-in " .. i } end
      rows[500] = { label = "Plug-in 500 (disabled)" }
      props.rows = rows
      page.turn()
      local patch = page:messages(1)[1]
      assert.same({ { 500 } }, { { patch.data.changes[1].rows.set[1][1] } })
      assert.equal(list.id, patch.data.changes[1].id)
      assert.is_true(#patch.text < 400, #patch.text .. " bytes")
      assert.is_true(#full > 100 * #patch.text)
    end)
  end)

  it("send a row added or removed among a thousand kept by identifier as that one row", function()
    local props = openTable()
    local dialog, list = listDialog(props, 0)
    list.settings.row_identifier = "key"
    local function keyed(skip, extra)
      local rows = {}
      for i = 1, 1000 do
        if i ~= skip then rows[#rows + 1] = { label = "Plug-in " .. i, key = "k" .. i } end
        if i == 500 and extra then rows[#rows + 1] = extra end
      end
      return rows
    end
    props.rows = keyed()
    withPage(dialog, function(page)
      local model = newModel()
      page:open(1)
      model:apply(page:messages(1)[1])
      local cases = {
        { "added after the 500th", keyed(nil, { label = "Plug-in new", key = "new" }), { 501, 0, 1 } },
        { "removed again", keyed(), { 501, 1, 0 } },
        { "the 10th removed", keyed(10), { 10, 1, 0 } },
        { "the first added back", keyed(), { 10, 0, 1 } },
      }
      for _, case in ipairs(cases) do
        props.rows = case[2]
        page.turn()
        local message = page:messages(1)[1]
        model:apply(message)
        local rows = changeOf(message.data, list.id, "rows").rows
        local splice = rows.splice
        assert.same(case[3], { splice[1], splice[2], #splice[3] }, case[1])
        assert.same({}, rows.set, case[1])
        assert.is_true(#message.text < 600, case[1] .. ": " .. #message.text .. " bytes")
        local _, full = page:request("GET", "/api/state")
        assert.same(full, model:snapshot(), case[1])
      end
    end)
  end)

  it("give a long list's first state the rows near the selection and the count, the others in the next turns", function()
    local props = openTable()
    local dialog, list = listDialog(props, 5000)
    props.selected = 3000
    withPage(dialog, function(page)
      local model = newModel()
      page:open(1)
      local opened = page:messages(1)
      local first = opened[1]
      assert.equal("state", first.event)
      for _, m in ipairs(opened) do model:apply(m) end
      local function rowsOf(node)
        if node.id == list.id then return node.props.rows end
        for _, child in ipairs(node.children) do
          local rows = rowsOf(child)
          if rows then return rows end
        end
      end
      local rows = rowsOf(cjson.decode(first.text).dialog)
      assert.equal(5000, #rows)
      local drawn = 0
      for _, row in ipairs(rows) do if row ~= cjson.null then drawn = drawn + 1 end end
      assert.is_true(drawn < 1000, drawn .. " rows drawn at once")
      for _, i in ipairs({ 2960, 3000, 3040 }) do assert.are_not.equal(cjson.null, rows[i], "row " .. i) end
      assert.is_true(#first.text < 200 * 1000, #first.text .. " bytes")

      local function drawnNow()
        local count = 0
        for _, row in ipairs(model.nodes[list.id].props.rows) do if type(row) == "table" then count = count + 1 end end
        return count
      end
      -- every share, the last one too, draws at most 500 rows and those
      -- within 40 of the selection
      local turns, before = 0, drawnNow()
      repeat
        page.turn()
        local messages = page:messages(1)
        for _, m in ipairs(messages) do model:apply(m) end
        turns = turns + 1
        local now = drawnNow()
        assert.is_true(now - before <= 500 + 81, (now - before) .. " rows drawn in turn " .. turns)
        before = now
      until not messages[1] or turns > 100
      assert.is_true(turns > 2 and turns <= 100, turns .. " turns")
      local _, full = page:request("GET", "/api/state")
      assert.same(full, model:snapshot())
      local all = model.nodes[list.id].props.rows
      for i = 1, 5000 do assert.equal("table", type(all[i]), "row " .. i) end
    end)
  end)

  it("collect garbage promptly once a long list is drawn, as the host does while its rows wait and after", function()
    local function collector()
      local pause, stepmul = collectgarbage("setpause", 200), collectgarbage("setstepmul", 200)
      collectgarbage("setpause", pause)
      collectgarbage("setstepmul", stepmul)
      return { pause, stepmul }
    end
    local own = collector()
    local props = openTable()
    local dialog = listDialog(props, 5000)
    local seen = {}
    local page = withPage(dialog, function(page)
      page:open(1)
      page:messages(1)
      seen[#seen + 1] = collector()
      repeat
        page.turn()
        local messages = page:messages(1)
      until not messages[1]
      seen[#seen + 1] = collector()
      page.finish()
      page.finished = true
      seen[#seen + 1] = collector()
    end)
    assert.is_true(page.finished)
    assert.same({ own, { 110, 1000 }, own }, seen)
  end)

  it("resume a page that reconnects with the last seq, and give any other a full state", function()
    local props = openTable()
    local dialog, _, disable = listDialog(props, 2)
    withPage(dialog, function(page)
      page:open(1)
      local seq = page:messages(1)[1].seq
      page:item({ kind = "closed", id = 1 })
      page:open(2, nil, seq)
      assert.same({}, page:messages(2))
      page:act({ op = "press", view = disable.id })
      local messages = page:messages(2)
      assert.same({ "patch", tostring(seq + 1) }, { messages[1].event, messages[1].seq })
      page:open(3, nil, seq)
      local stale = page:messages(3)
      assert.same({ "state", seq + 1 }, { stale[1].event, stale[1].data.seq })
      page:open(4)
      assert.equal("state", page:messages(4)[1].event)
    end)
  end)

  it("give a stream that fell behind a full state, and a page without patches a full state each time", function()
    local props = openTable()
    local dialog, _, disable = listDialog(props, 2)
    withPage(dialog, function(page)
      page:open(1)
      page:open(2, {})
      page:messages(1)
      page:messages(2)
      page:item({ kind = "resync", id = 1 })
      local messages = page:messages(1)
      assert.same({ 1, "state" }, { #messages, messages[1].event })
      page:act({ op = "press", view = disable.id })
      assert.equal("patch", page:messages(1)[1].event)
      local plain = page:messages(2)
      local button = plain[1].data.dialog.children[1].children[2].children[1]
      assert.same({ 1, "state", disable.id, false }, { #plain, plain[1].event, button.id, button.props.enabled })
    end)
  end)
end)

describe("the change tracking", function()
  -- A label bound to `title`, an unbound edit field, an item shown while
  -- `show` holds, a list of plain rows that does not announce changes, a
  -- bound list that does, and a section.
  local function trackedDialog(props)
    props.title, props.show, props.extraTitle = "One", true, "Extra"
    props.rows = { { label = "a" }, { label = "b" } }
    local plainRows = { { label = "x" }, { label = "y" } }
    local columns = { { id = "label", title = "Name", width = 100 } }
    local v = {
      label = f:static_text { bind_to_object = props, title = bind "title" },
      field = f:edit_field { value = "" },
      extra = f:static_text { bind_to_object = props, title = bind "extraTitle" },
      still = f:table_view { value = plainRows, columns = columns },
      announced = f:table_view { bindToObject = props, value = bind "rows", announces_row_changes = true,
                                 columns = columns },
      section = VoSectionedDialog.section { title = "S", f:static_text { title = "inside" } },
    }
    v.column = f:column { bind_to_object = props, v.label, v.field, VoView.conditionalItem(bind "show", v.extra),
                          v.still, v.announced, v.section }
    return f:dialog { bind_to_object = props, v.column }, v, plainRows
  end

  -- The tracked dialog on a page with one stream open, its first state
  -- applied to a model: fn(page, model, views, props, plainRows).
  local function withTrackedPage(fn)
    local props = openTable()
    local dialog, v, plainRows = trackedDialog(props)
    withPage(dialog, function(page)
      local model = newModel()
      page:open(1)
      model:apply(page:messages(1)[1])
      fn(page, model, v, props, plainRows)
    end)
  end

  -- The patch a turn sent, applied; then a push that shapes every view
  -- anew (setPage) must find nothing that the tracked one missed.
  local function push(page, model)
    page.turn()
    local messages = page:messages(1)
    assert.same({ 1, "patch" }, { #messages, messages[1] and messages[1].event })
    model:apply(messages[1])
    zephyn.webView().setPage(nil)
    page.turn()
    assert.same({}, page:messages(1), "a full shaping found more")
    return messages[1].data
  end

  local function cellText(node, i) return node.props.rows[i].cells[1].drawn[1].text end

  it("sends what each change made, also what the listener does not report, and nothing a full shaping would add", function()
    withTrackedPage(function(page, model, v, props, plainRows)
      local cases = {
        { "a bound setting", function() props.title = "Two" end,
          function(patch) assert.same({ title = "Two" }, changeOf(patch, v.label.id, "props").props) end },
        { "an unbound field typed into", function() page:act({ op = "type", view = v.field.id, text = "typed" }) end,
          function(patch) assert.same({ value = "typed" }, changeOf(patch, v.field.id, "props").props) end },
        { "a row changed in place in a list that does not announce it, beside a heard change", function()
            plainRows[2].label = "y2"
            props.title = "Three"
          end,
          function() assert.equal("y2", cellText(model.nodes[v.still.id], 2)) end },
        { "a row announced, beside a heard change", function()
            props.rows[1].label = "a2"
            VoView.rowChanged(props.rows[1])
            props.title = "Four"
          end,
          function() assert.equal("a2", cellText(model.nodes[v.announced.id], 1)) end },
        { "a section collapsed", function() page:act({ op = "collapse", view = v.section.id }) end,
          function(patch) assert.same({ collapsed = true }, changeOf(patch, v.section.id, "props").props) end },
        { "the list's selection", function() page:act({ op = "select", view = v.announced.id, index = 2 }) end,
          function(patch) assert.same(2, changeOf(patch, v.announced.id, "props").props.selected_index) end },
      }
      for _, case in ipairs(cases) do
        case[2]()
        local ok, e = pcall(function() case[3](push(page, model)) end)
        assert(ok, case[1] .. ": " .. tostring(e))
      end
    end)
  end)

  it("sends a view removed and shown again under its id in full, not as one the page kept", function()
    withTrackedPage(function(page, model, v, props)
      -- removed in the turn its own setting changed: it is not shaped, nor given by id
      props.show, props.extraTitle = false, "Gone"
      local children = changeOf(push(page, model), v.column.id, "children").children
      for _, child in ipairs(children) do assert.is_true(child.ref ~= v.extra.id) end
      assert.is_nil(zephyn.view.tree(v.extra.id))
      props.show = true
      children = changeOf(push(page, model), v.column.id, "children").children
      assert.same({ v.extra.id, "static_text", "Gone" }, { children[3].id, children[3].kind, children[3].props.title })
      assert.equal("Gone", zephyn.view.tree(v.extra.id).settings.title)
    end)
  end)

  it("gives a stream whose patch was refused a state with the change, then patches on that state", function()
    withTrackedPage(function(page, model, v, props)
      local send, refusals = page.server.send, 1
      page.server.send = function(self, id, event, data, seq)
        if refusals > 0 then refusals = refusals - 1 return false end
        return send(self, id, event, data, seq)
      end
      props.title = "Missed"
      page.turn()
      local messages = page:messages(1)
      assert.same({ 1, "state" }, { #messages, messages[1].event })
      model:apply(messages[1])
      assert.equal("Missed", model.nodes[v.label.id].props.title)
      props.title = "After"
      assert.same({ title = "After" }, changeOf(push(page, model), v.label.id, "props").props)
    end)
  end)
end)

describe("what the page shows beside the dialog", function()
  it("goes as `page` in the state, in a patch only when it changed, and its routes take JSON objects by POST", function()
    local props = openTable()
    local dialog = listDialog(props, 1)
    local notes, asked = { count = 1 }, nil
    zephyn.webView().setPage(function() return notes end, {
      echo = function(body) asked = body.word return 200, { word = body.word } end,
    })
    withPage(dialog, function(page)
      page:open(1)
      assert.same({ count = 1 }, page:messages(1)[1].data.page)
      props.enabled = false
      page.turn()
      assert.is_nil(page:messages(1)[1].data.page)
      notes = { count = 2 }
      props.enabled = true
      page.turn()
      assert.same({ count = 2 }, page:messages(1)[1].data.page)
      assert.same({ 200, { word = "hi" } }, { page:request("POST", "/api/page/echo", {}, '{"word":"hi"}') })
      assert.equal("hi", asked)
      for _, case in ipairs({
        { "GET", "/api/page/echo", "", { 405, "echo: use POST" } },
        { "POST", "/api/page/echo", "[1", { 400, "echo: a JSON object expected" } },
        { "POST", "/api/page/echo", "7", { 400, "echo: a JSON object expected" } },
        { "POST", "/api/page/other", "{}", { 404, "no such path" } },
      }) do
        assert.same(case[4], page:refusal(case[1], case[2], {}, case[3]))
      end
    end)
    zephyn.webView().setPage(nil)
  end)
end)

describe("the routes and scripts a command adds to the page", function()
  it("are served while it is set, and none of them once it is set again", function()
    local props = openTable()
    local dialog = listDialog(props, 1)
    local WebView = zephyn.webView()
    WebView.setPage(function() return {} end, {}, {
      routes = { ["/api/tally"] = function(request) return 200, { method = request.method } end },
      scripts = { "tally.js" },
    })
    withPage(dialog, function(page)
      assert.same({ 200, { method = "GET" } }, { page:request("GET", "/api/tally") })
      assert.same({ 200, { "tally.js" } }, { page:request("GET", "/api/scripts") })
      assert.same({ 405, "scripts: use GET" }, page:refusal("POST", "/api/scripts", {}, "{}"))
      -- the generic backend knows neither plug-in costs nor the bisect of its own
      assert.same({ 404, "no such path" }, page:refusal("GET", "/api/costs"))
      assert.same({ 404, "no such path" }, page:refusal("GET", "/api/bisect"))
      assert.same({ 404, "no such path" }, page:refusal("POST", "/api/bisect", {}, '{"op":"start"}'))
      WebView.setPage(nil)
      assert.same({ 404, "no such path" }, page:refusal("GET", "/api/tally"))
      assert.same({ 200, {} }, { page:request("GET", "/api/scripts") })
    end)
  end)

  it("may neither take the backend's routes nor name a file outside the page's folder", function()
    local WebView = zephyn.webView()
    local answer = function() return 200, {} end
    WebView.setPage(function() return { kept = true } end, {}, { scripts = { "kept.js" } })
    for _, case in ipairs {
      { { routes = { ["/api/state"] = answer } }, "/api/state cannot be a route of the page" },
      { { routes = { ["/api/page/undo"] = answer } }, "/api/page/undo cannot be a route of the page" },
      { { routes = { ["/events"] = answer } }, "/events cannot be a route of the page" },
      { { routes = { ["/api/../main.js"] = answer } }, "/api/../main.js cannot be a route of the page" },
      { { scripts = { "../main.js" } }, "../main.js cannot be a script of the page" },
      { { scripts = { "main.css" } }, "main.css cannot be a script of the page" },
    } do
      local ok, e = pcall(WebView.setPage, function() return {} end, {}, case[1])
      assert.same({ false, "web view: setPage: " .. case[2] }, { ok, (tostring(e):gsub("^[^:\n]*:%d+: ", "")) })
    end
    local props = openTable()
    withPage(listDialog(props, 1), function(page)
      page:open(1)
      assert.same({ kept = true }, page:messages(1)[1].data.page)
      assert.same({ 200, { "kept.js" } }, { page:request("GET", "/api/scripts") })
    end)
    WebView.setPage(nil)
  end)
end)

describe("a reader that never reads", function()
  it("never holds up the other pages: each of its refusals is answered once", function()
    local props = openTable()
    local dialog = listDialog(props, 2)
    withPage(dialog, function(page)
      page:open(1)
      page:open(2)
      page:messages(1)
      page:messages(2)
      -- stream 2 stops reading: the server refuses every message it would
      -- queue for it and queues a "resync", as its backlog is full
      local send, refused = page.server.send, 0
      function page.server:send(id, event, data, seq)
        if id == 2 then
          refused = refused + 1
          self.queue[#self.queue + 1] = { kind = "resync", id = 2 }
          return false
        end
        return send(self, id, event, data, seq)
      end
      for _ = 1, 3 do
        props.enabled = not props.enabled
        page.turn()
        assert.same({ "patch" }, { page:messages(1)[1].event })
      end
      -- within a bound: no resync answered twice, nothing left waiting
      page.turn()
      assert.same({ 0, true }, { #page.server.queue, refused <= 3 * 4 + 2 })
      assert.equal(nil, page:messages(1)[1])
      -- reading again, it gets a full state at the next change
      page.server.send = send
      props.enabled = not props.enabled
      page.turn()
      assert.same({ "state" }, { page:messages(2)[1].event })
    end)
  end)
end)

describe("questions and endings", function()
  it("keep a dismissed error dismissed for a page that reloads", function()
    local props = openTable()
    local dialog = listDialog(props, 1)
    withPage(dialog, function(page)
      page:open(1)
      page:messages(1)
      local failing = f:push_button { title = "Fail", action = function() error("broken action", 0) end }
      zephyn.view.driver(f:row { failing }):press(failing)
      page.turn()
      local patch = page:messages(1)[1].data
      assert.same({ { id = patch.errors[1].id, text = "broken action" } }, patch.errors)
      assert.same({ 200, { ok = true } }, { page:act({ op = "dismiss", error = patch.errors[1].id }) })
      assert.same({}, page:messages(1)[1].data.errors)
      assert.same({ 200, { ok = true } }, { page:act({ op = "dismiss", error = patch.errors[1].id }) })
      page:open(2)
      assert.same({}, page:messages(2)[1].data.errors)
    end)
  end)

  it("say when the host ends", function()
    local props = openTable()
    local dialog = listDialog(props, 1)
    local page = withPage(dialog, function(page)
      page:open(1)
      page:messages(1)
      page.finish()
      page.finished = true
    end)
    local last = page:messages(1)
    assert.same({ true, true }, { last[#last].data.closed, last[#last].data.ended })
  end)

  it("tell a page whose reader fell behind that the host ends, in a full state sent at once", function()
    local props = openTable()
    local dialog = listDialog(props, 1)
    local page = withPage(dialog, function(page)
      page:open(1)
      page:messages(1)
      -- the server drops the next message for the slow reader, as its backlog is full
      local send, dropped = page.server.send, false
      function page.server:send(id, event, data, seq)
        if not dropped then
          dropped = true
          return false
        end
        return send(self, id, event, data, seq)
      end
      page.finish()
      page.finished = true
    end)
    local last = page:messages(1)
    assert.same({ 1, "state", true, true }, { #last, last[1].event, last[1].data.closed, last[1].data.ended })
  end)
end)

describe("the file chooser", function()
  local root

  before_each(function()
    root = S.captureLine("mktemp -d")
    assert(os.execute("mkdir -p '" .. root .. "/Plain' '" .. root .. "/Tool.zpplugin' && touch '" .. root ..
      "/notes.txt' '" .. root .. "/File.zpplugin'") == 0)
  end)

  after_each(function()
    os.execute("rm -rf " .. S.quote(root))
  end)

  it("refuses what an open panel cannot take, with the reason, and remembers the folder", function()
    local props = openTable()
    local dialog = listDialog(props, 1)
    withPage(dialog, function(page)
      page:open(1)
      local chosen
      inTask(function()
        chosen = VoDialogs.runOpenPanel { canChooseFiles = false, canChooseDirectories = true, fileTypes = { "zpplugin" } }
      end)
      local q = zephyn.view.pendingQuestions()[1]
      local status, listing = page:request("GET", "/api/files", { path = root .. "/" })
      assert.same({ 200, root, { "Plain", "Tool.zpplugin", "File.zpplugin", "notes.txt" } },
        { status, listing.path, { listing.entries[1].name, listing.entries[2].name, listing.entries[3].name,
                                  listing.entries[4].name } })
      assert.same({ 403, "mkdir: this panel does not make folders" },
        page:refusal("POST", "/api/mkdir", { path = root .. "/New" }))
      assert.same({ 409, "exists: no save panel is shown" }, page:refusal("GET", "/api/exists", { path = root }))
      assert.same({ 409, "files: no open or save panel is shown" },
        page:refusal("GET", "/api/files", { path = root, question = "q0" }))
      assert.equal(200, page:request("GET", "/api/files", { path = root, question = q.id }))
      local cases = {
        { { root .. "/Plain" }, "answer: " .. root .. "/Plain is not a .zpplugin folder" },
        { { root .. "/File.zpplugin" }, "answer: " .. root .. "/File.zpplugin is a file; this panel chooses folders" },
        { { root .. "/Nothing.zpplugin" }, "answer: no such file or folder: " .. root .. "/Nothing.zpplugin" },
        { { "Tool.zpplugin" }, "answer: an absolute path expected" },
        { root .. "/Tool.zpplugin", "answer: a list of paths expected" },
        { { root .. "/Tool.zpplugin", root .. "/Tool.zpplugin" }, "answer: this panel chooses one item" },
      }
      for _, case in ipairs(cases) do
        local got, answer = page:act({ op = "answer", question = q.id, answer = case[1] })
        assert.same({ 409, case[2] }, { got, answer.error })
      end
      assert.equal(200, page:act({ op = "answer", question = q.id, answer = { root .. "/Tool.zpplugin" } }))
      zephyn.runTasks()
      assert.same({ root .. "/Tool.zpplugin" }, chosen)
      assert.equal(409, page:request("GET", "/api/files", { path = root }))

      -- the next panel opens where the last choice was made
      inTask(function() VoDialogs.runSavePanel { requiredFileType = "txt", canCreateDirectories = true } end)
      page.turn()
      local state = select(2, page:request("GET", "/api/state"))
      assert.same({ "save", root, "Untitled.txt" },
        { state.questions[1].kind, state.questions[1].initial_directory, state.questions[1].name_field_value })
    end)
  end)

  it("lets a save panel ask before overwriting, make folders, and refuses what it cannot save", function()
    local props = openTable()
    local dialog = listDialog(props, 1)
    withPage(dialog, function(page)
      page:open(1)
      local saved
      inTask(function()
        saved = VoDialogs.runSavePanel { requiredFileType = "txt", canCreateDirectories = true, nameFieldStringValue = "log.txt" }
      end)
      page.turn()
      local q = zephyn.view.pendingQuestions()[1]
      local _, state = page:request("GET", "/api/state")
      assert.equal("log.txt", state.questions[1].name_field_value)
      assert.same({ 200, { path = root .. "/notes.txt", exists = true, folder = false } },
        { page:request("GET", "/api/exists", { path = root .. "/notes.txt" }) })
      assert.same({ path = root .. "/new.txt", exists = false, folder = false },
        select(2, page:request("GET", "/api/exists", { path = root .. "/new.txt" })))
      assert.same({ 200, { ok = true, path = root .. "/Logs" } },
        { page:request("POST", "/api/mkdir", { path = root .. "/Logs" }) })
      assert.same({ 200, "File exists" }, page:refusal("POST", "/api/mkdir", { path = root .. "/Logs" }))
      assert.same({ 400, "mkdir: an absolute path is needed" }, page:refusal("POST", "/api/mkdir", { path = "Logs" }))
      local cases = {
        { root .. "/log.md", "answer: " .. root .. "/log.md does not end in .txt" },
        { root .. "/Plain", "answer: " .. root .. "/Plain is a folder" },
        { root .. "/Nothing/log.txt", "answer: no such folder: " .. root .. "/Nothing" },
        { { root .. "/log.txt" }, "answer: an absolute path expected" },
      }
      for _, case in ipairs(cases) do
        local got, answer = page:act({ op = "answer", question = q.id, answer = case[1] })
        assert.same({ 409, case[2] }, { got, answer.error })
      end
      assert.equal(200, page:act({ op = "answer", question = q.id, answer = root .. "/Logs/log.txt" }))
      zephyn.runTasks()
      assert.equal(root .. "/Logs/log.txt", saved)
    end)
  end)
end)
