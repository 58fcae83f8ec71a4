local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"

describe("zephyn.pluginCosts", { plugins = { H.EXAMPLES } }, function()
  it("gives every listed plug-in, in load order, with its load and main-thread time", function()
    local costs = zephyn.pluginCosts()
    local i = 0
    for _, rec in Loader.allPlugins() do
      i = i + 1
      local c = costs[i]
      assert.are.same({ rec.id, rec.name, nil, 0 }, { c.identifier, c.name, c.memoryBytes, c.requests })
      assert.is_true(c.loadSeconds >= 0 and c.mainSeconds >= 0)
    end
    assert.are.equal(i, #costs)
  end)

  it("charges the main thread's time in a plug-in's code to that plug-in", function()
    local hello = H.byId("com.zephyn.examples.hello")
    local before = zephyn.pluginCosts()
    hello.reloadOnEachUse = true
    assert.is_true((hello:pcall("Init.lua")))
    local after = zephyn.pluginCosts()
    for i, c in ipairs(after) do
      if c.identifier == hello.id then
        assert.is_true(c.mainSeconds > before[i].mainSeconds)
      else
        assert.are.equal(before[i].mainSeconds, c.mainSeconds)
      end
    end
  end)
end)
