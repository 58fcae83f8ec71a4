-- VoConfiguration: named sub-tables, values from files and --set, and no
-- writes.

local NAMED = { "Plugins", "KillSwitch", "sdkDeprecation", "Application", "Logging" }

-- The error of fn (...), without the "file:line: " of where it was raised.
local function failure(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok)
  return (err:gsub("^[^:]+:%d+: ", ""))
end

describe("VoConfiguration", function()
  it("has the named sub-tables even when nothing is configured", function()
    local config = import "VoConfiguration"
    for _, name in ipairs(NAMED) do
      assert.is_table(config[name])
    end
    assert.is_nil(config.KillSwitch.StatusCacheDuration)
    assert.is_nil(config.Unknown)
  end)

  it("reads typed values from a configuration file", { config_files = { "fixtures/config/sample.conf" } }, function()
    local config = import "VoConfiguration"
    assert.equal(3600, config.KillSwitch.StatusCacheDuration)
    assert.equal('https://status.example.com/"v1"', config.KillSwitch.ServerAddress)
    assert.is_true(config.Plugins.allowZippedPlugins)
    assert.equal(-12.5, config.Application.Window.width)
  end)

  it("lets a single setting replace the file's", {
    config_files = { "fixtures/config/sample.conf" },
    config = { KillSwitch = { StatusCacheDuration = 60, ProductName = "Zephyn Test" } },
  }, function()
    local config = import "VoConfiguration"
    assert.equal(60, config.KillSwitch.StatusCacheDuration)
    assert.equal("Zephyn Test", config.KillSwitch.ProductName)
    assert.equal('https://status.example.com/"v1"', config.KillSwitch.ServerAddress)
  end)

  describe("refuses every write, naming the key", function()
    local function set(t, key, value) t[key] = value end
    local cases = {
      { "a new top-level key", function(c) return c end, "Extra",
        "VoConfiguration is read-only: cannot set 'Extra'" },
      { "a named sub-table", function(c) return c end, "KillSwitch",
        "VoConfiguration is read-only: cannot set 'KillSwitch'" },
      { "a leaf", function(c) return c.KillSwitch end, "StatusCacheDuration",
        "VoConfiguration is read-only: cannot set 'KillSwitch.StatusCacheDuration'" },
      { "a nested leaf", function(c) return c.Application.Window end, "width",
        "VoConfiguration is read-only: cannot set 'Application.Window.width'" },
    }
    for _, case in ipairs(cases) do
      it("for " .. case[1], { config_files = { "fixtures/config/sample.conf" } }, function()
        local config = import "VoConfiguration"
        local target = case[2](config)
        local before = target[case[3]]
        assert.equal(case[4], failure(set, target, case[3], 1))
        assert.equal(before, target[case[3]])
      end)
    end

    it("and its metatable", function()
      local config = import "VoConfiguration"
      assert.equal("cannot change a protected metatable", failure(setmetatable, config.Plugins, nil))
    end)
  end)
end)
