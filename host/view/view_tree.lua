-- The view tree as plain data, which backends and the headless driver
-- read: each view's settings and bindings as shown now, a table's rows,
-- and the views each one shows.
--
-- Run by view.lua with the views' readers, the plain data and the tables.
---@class ViewTreeDeps
---@field viewPlain ViewPlain  view_plain.lua
---@field viewTables ViewTables  view_tables.lua
---@field childrenOf fun(v: table): table[]  the views a view shows
local deps = ...
local plainSettings = deps.viewPlain.plainSettings
local rowsOf, rowCount, plainRow, cachedRows =
  deps.viewTables.rowsOf, deps.viewTables.rowCount, deps.viewTables.plainRow, deps.viewTables.cachedRows
local childrenOf = deps.childrenOf

local ipairs = ipairs

-- {======================================================================
-- The tree

-- The tree as plain data. With `rowCache` (a table the caller keeps and
-- passes again) and `make`, a table view's rows are cachedRows' (with
-- their keys as `rowKeys` and how many wait for `later` as `rowsWaiting`)
-- and its `value` is left out of its settings. With `alone`, the view's
-- children are only { id, kind }.
local function tree(v, rowCache, make, later, alone)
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
  for _, child in ipairs(childrenOf(v)) do
    node.children[#node.children + 1] = alone and { id = child.id, kind = child.kind } or tree(child, rowCache, make, later)
  end
  return node
end

---@class ViewTree
---@field tree fun(v: table, rowCache: table|nil, make: function|nil, later: any, alone: boolean|nil): table  the tree under v as plain data
local M = {}
M.tree = tree

return M
