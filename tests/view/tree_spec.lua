-- The plain-data tree that a backend shows agrees with what the driver
-- lets a person do.

local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local VoView = import "VoView"

local f = VoView.osFactory()
local bind = VoView.bind

local openTable = S.openTable

local function settingsOf(tree, title)
  if tree.settings.title == title then return tree.settings end
  for _, child in ipairs(tree.children) do
    local found = settingsOf(child, title)
    if found then return found end
  end
end

describe("the tree for backends", function()
  it("shows enabled and visible as the driver takes them, also for a key written nil", function()
    local props = openTable()
    local root = f:column {
      bind_to_object = props,
      f:push_button { title = "Never written", enabled = bind "Enabled" },
      f:push_button { title = "Written nil", enabled = bind "installed" },
      f:push_button { title = "Written true", enabled = bind "ready" },
      f:static_text { title = "Hidden", visible = bind "shown" },
    }
    props.installed = nil
    props.ready = true
    props.shown = nil
    local d = zephyn.view.driver(root)
    local tree = zephyn.view.tree(root)
    local cases = {
      { "Never written", "enabled", true },
      { "Written nil", "enabled", false },
      { "Written true", "enabled", true },
      { "Hidden", "visible", false },
    }
    for _, case in ipairs(cases) do
      local title, setting, expected = case[1], case[2], case[3]
      assert.equal(expected, settingsOf(tree, title)[setting], title)
      assert.equal(expected, d:value({ title = title }, setting) and true or false, title)
    end
    assert.has_error(function() d:press "Written nil" end, "press: 'Written nil' is disabled")
  end)
end)

describe("a backend's tree with a row cache", function()
  -- A table of rows { label }, whose delegate counts the rows it draws.
  local function countingTable(props, announces)
    local drawn = {}
    local list = f:table_view {
      bind_to_object = props,
      value = bind "rows",
      selected_index = bind "selected",
      row_identifier = "key",
      announces_row_changes = announces,
      columns = { { id = "label", type = "custom", width = 100 } },
      delegate = { drawCustomCell = function(_, context, value, rect, selected)
        drawn[#drawn + 1] = value
        import("VoCoreGraphics").VoCGBridge_ShowTextInRect(context, rect, value, { bold = selected })
      end },
    }
    return list, drawn
  end

  it("draws a row again only when its value or the selection changes, and gives what the driver gives", function()
    local props = openTable()
    props.rows = { { label = "a", key = "k1" }, { label = "b", key = "k2" }, { label = "c", key = "k3" } }
    props.selected = 1
    local list, drawn = countingTable(props, nil)
    local cache = {}
    local function turn()
      for i = #drawn, 1, -1 do drawn[i] = nil end
      return zephyn.view.tree(list, cache)
    end
    local cases = {
      { "the first time, every row", function() end, { "a", "b", "c" } },
      { "nothing changed, no row", function() end, {} },
      { "the selection moved, its two rows", function() props.selected = 3 end, { "a", "c" } },
      { "a value changed in place, its row", function() props.rows[2].label = "B" end, { "B" } },
      { "a row added, that row", function() props.rows[4] = { label = "d" } end, { "d" } },
    }
    for _, case in ipairs(cases) do
      case[2]()
      local node = turn()
      assert.same(case[3], drawn, case[1])
      local plain = zephyn.view.tree(list)
      assert.same(plain.rows, node.rows, case[1])
    end
    local identifiers = {}
    for i, row in ipairs(turn().rows) do identifiers[i] = row.identifier end
    assert.same({ "k1", "k2", "k3" }, identifiers)
  end)

  it("never changes the rows and keys it gave at an earlier turn", function()
    local props = openTable()
    props.rows = { { label = "a", key = "k1" }, { label = "b", key = "k2" }, { label = "c", key = "k3" } }
    props.selected = 1
    local list = countingTable(props, nil)
    local cache = {}
    local function make(row) return row.cells.label.drawn[1].text .. (row.selected and "*" or "") end
    local given = {}
    local changes = {
      function() end,
      function() props.selected = 3 end,
      function() props.rows[2].label = "B" end,
      function() props.rows[4] = { label = "d", key = "k4" } end,
      function() props.rows[4] = nil end,
      function() table.remove(props.rows, 1) end,
    }
    for turn, change in ipairs(changes) do
      change()
      local node = zephyn.view.tree(list, cache, make)
      given[turn] = { rows = node.rows, keys = node.rowKeys,
                      copy = { rows = { unpack(node.rows) }, keys = { unpack(node.rowKeys) } } }
    end
    assert.same({ "B", "c" }, given[#given].rows)
    for turn, g in ipairs(given) do
      assert.same(g.copy, { rows = g.rows, keys = g.keys }, "turn " .. turn)
    end
  end)

  it("reads no row of an announcing table until it is announced, and keeps what make gave", function()
    local props = openTable()
    props.rows = { { label = "a" }, { label = "b" } }
    local list, drawn = countingTable(props, true)
    local cache, made = {}, 0
    local function make(row) made = made + 1 return row.cells.label.drawn[1].text end
    assert.same({ "a", "b" }, zephyn.view.tree(list, cache, make).rows)
    props.rows[1].label = "A"
    assert.same({ "a", "b" }, zephyn.view.tree(list, cache, make).rows, "not announced")
    VoView.rowChanged(props.rows[1])
    assert.same({ "A", "b" }, zephyn.view.tree(list, cache, make).rows, "announced")
    assert.same({ 3, { "a", "b", "A" } }, { made, drawn })
    assert.has_error(function() VoView.rowChanged(1) end, "VoView.rowChanged: row expected, got number")
  end)
end)
