-- The view tree as the browser page draws it: the nodes of View.tree (its
-- row cache gives the rows' texts) filed as JSON texts, and the diff from
-- what the page has to what it should show.
--
-- Run by web_view.lua with the JSON helpers and the protocol's keys.
---@param json WebJson  web_json.lua
---@param keys WebKeys  the keys of the page's messages (web/protocol.js)
local json, keys = ...
local array, encode, field, object = json.array, json.encode, json.field, json.object
local cjsonEncode, kEmptyArray = json.encodeRaw, json.emptyArray

local type, pairs, ipairs, next, tostring = type, pairs, ipairs, next, tostring
local concat = table.concat

local N, R = keys.node, keys.rows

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
-- the node's id. With `alone` (a node of View.tree's `alone`), only the
-- node is filed: its children are their ids.
local function shape(node, nodes, shared, alone)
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
  for i, child in ipairs(node.children or {}) do children[i] = alone and child.id or shape(child, nodes, shared) end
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
  if n.rows then props[#props + 1] = field(N.rows, "[" .. concat(n.rows, ",") .. "]") end
  local children = {}
  for i, child in ipairs(n.children) do children[i] = nodeText(nodes, child) end
  return object({ field(N.id, cjsonEncode(id)), field(N.kind, cjsonEncode(n.kind)), field(N.props, object(props)),
                  field(N.children, "[" .. concat(children, ",") .. "]") })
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
  -- the row cache gives the last pass's lists again when nothing changed
  if before == after and beforeKeys == afterKeys then return nil end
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
  local removed, fields = nb - head - tail, { field(R.count, tostring(na)) }
  if tail == 0 then
    for i = head + 1, na do set[#set + 1] = "[" .. i .. "," .. after[i] .. "]" end
  elseif removed > 0 or na - head - tail > 0 then
    fields[2] = field(R.splice, "[" .. (head + 1) .. "," .. removed .. ",["
      .. concat(after, ",", head + 1, na - tail) .. "]]")
  end
  if not set[1] and not fields[2] and nb == na then return nil end
  fields[#fields + 1] = field(R.set, "[" .. concat(set, ",") .. "]")
  return object(fields)
end

-- Appends to `changes` what turns node `id` of `old` into that of `new`,
-- then the same for its kept children. A node that is the same table in
-- both (not made anew) has the same props and rows.
local function diffNode(old, new, id, changes)
  local o, n = old[id], new[id]
  local idText = cjsonEncode(id)
  if o ~= n then
    local props = {}
    for k, text in pairs(n.props) do
      if o.props[k] ~= text then props[#props + 1] = field(k, text) end
    end
    for k in pairs(o.props) do
      if n.props[k] == nil then props[#props + 1] = field(k, "null") end
    end
    if props[1] then changes[#changes + 1] = object({ field(N.id, idText), field(N.props, object(props)) }) end

    if n.rows then
      local rows = rowsChange(o.rows or {}, o.rowKeys or {}, n.rows, n.rowKeys or {})
      if rows then changes[#changes + 1] = object({ field(N.id, idText), field(N.rows, rows) }) end
    end
  end

  local sameChildren = #o.children == #n.children
  for i, child in ipairs(n.children) do
    if o.children[i] ~= child or not kept(old, new, child) then sameChildren = false break end
  end
  if not sameChildren then
    local list = {}
    for i, child in ipairs(n.children) do
      list[i] = kept(old, new, child) and object({ field(N.ref, cjsonEncode(child)) }) or nodeText(new, child)
    end
    changes[#changes + 1] = object({ field(N.id, idText), field(N.children, "[" .. concat(list, ",") .. "]") })
  end
  for _, child in ipairs(n.children) do
    if kept(old, new, child) then diffNode(old, new, child, changes) end
  end
end

---@class WebTree
---@field pageValue fun(value: any): any  a plain value of the tree as the page takes it
---@field sharedSet fun(): table  a table's new sets of styles and images
---@field pageRow fun(row: table, columns: table[], scale: number, shared: table): string  a row's JSON text
---@field shape fun(node: table, nodes: table, shared: table, alone: boolean?): any  files a node (and its subtree); its id
---@field nodeText fun(nodes: table, id: any): string  a node's JSON text with its subtree
---@field kept fun(old: table, new: table, id: any): boolean  whether the page keeps node id
---@field diffNode fun(old: table, new: table, id: any, changes: string[])  appends the changes of node id
local M = {}
M.pageValue = pageValue
M.sharedSet = sharedSet
M.pageRow = pageRow
M.shape = shape
M.nodeText = nodeText
M.kept = kept
M.diffNode = diffNode

return M
