-- The plain-data tree that a backend shows agrees with what the driver
-- lets a person do.

local VoView = import "VoView"
local ZpBinding = import "ZpBinding"

local f = VoView.osFactory()
local bind = VoView.bind

local function openTable()
  local context = { addCleanupHandler = function() end }
  return ZpBinding.makePropertyTable("com.tavix.vo.internal", context)
end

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
