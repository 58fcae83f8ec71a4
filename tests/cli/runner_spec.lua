-- zephyn test itself: a fresh host per case, case options, the order of
-- the handlers around a case, and the tasks a case leaves ready.
-- (Failure output and exit status: runner_test.cpp.)

describe("the test runner", function()
  describe("gives every case a fresh host", function()
    -- Each case finds nothing that the other left, whichever runs first,
    -- then leaves a global and a published module of its own.
    for _, which in ipairs { "one case", "another case" } do
      it("in which " .. which .. " sees nothing left behind and leaves a global and a published module", function()
        assert.is_nil(rawget(_G, "leftByTheFirstCase"))
        assert.is_false((pcall(import, "LeftBehind")))
        leftByTheFirstCase = true
        export "LeftBehind" (true)
        assert.is_true(rawget(_G, "leftByTheFirstCase"))
        assert.is_true(import "LeftBehind")
      end)
    end
  end)

  describe("case options", { platform = "mac" }, function()
    it("apply from the describe block", function()
      assert.is_true(MAC_ENV)
      assert.is_false(WIN_ENV)
    end)

    it("give way to the case's own", { platform = "win" }, function()
      assert.is_true(WIN_ENV)
      assert.is_false(MAC_ENV)
    end)

    describe("merge configuration", { config = { KillSwitch = { ProductName = "Outer", ServerAddress = "x" } } }, function()
      it("key by key", { config = { KillSwitch = { ProductName = "Inner" }, Plugins = { allowZippedPlugins = false } } }, function()
        local config = import "VoConfiguration"
        assert.equal("Inner", config.KillSwitch.ProductName)
        assert.equal("x", config.KillSwitch.ServerAddress)
        assert.is_false(config.Plugins.allowZippedPlugins)
      end)
    end)

    it("set preferences before the toolkit loads", { prefs = { SpecKey = { nested = { 1, 2 } }, SpecFlag = true } }, function()
      local user = import("VoPreferences").user
      assert.same({ nested = { 1, 2 } }, user.SpecKey)
      assert.is_true(user.SpecFlag)
    end)

    describe("merge preferences", { prefs = { Kept = "outer", Replaced = "outer" } }, function()
      it("key by key", { prefs = { Replaced = { "inner" } } }, function()
        local user = import("VoPreferences").user
        assert.equal("outer", user.Kept)
        assert.same({ "inner" }, user.Replaced)
      end)
    end)

    it("are all in place when the toolkits load", {
      toolkits = { "fixtures/runner/seen_at_load" },
      platform = "win",
      language = "de",
      translations = "../runtime/fixtures/translations",
      config = { KillSwitch = { ProductName = "Seen" } },
      prefs = { SpecSeen = { 1 } },
    }, function()
      assert.same({ platform = "win", text = "Hallo x!", config = "Seen", pref = { 1 } },
        zephyn.toolkits()["com.example.runner"].seenAtLoad)
    end)
  end)

  for _, platform in ipairs { "win", "mac" } do
    it("sets WIN_ENV and MAC_ENV for " .. platform, { platform = platform }, function()
      assert.same({ platform == "win", platform == "mac" }, { WIN_ENV, MAC_ENV })
    end)
  end

  describe("before_each and after_each", function()
    -- Made anew in each case's host, as the describe blocks run again there.
    local order = {}
    before_each(function() order[#order + 1] = "outer before" end)
    after_each(function()
      assert.same({ "outer before", "inner before", "body", "inner after" }, order)
    end)

    describe("inside", function()
      before_each(function() order[#order + 1] = "inner before" end)
      after_each(function() order[#order + 1] = "inner after" end)

      it("run outer first before the body and inner first after it", function()
        assert.same({ "outer before", "inner before" }, order)
        order[#order + 1] = "body"
      end)
    end)
  end)

  it("runs the tasks that are ready once the body returns", function()
    local ran = false
    import("ZpFunctionContext").postAsyncTaskWithContext("spec task", function() ran = true end)
    assert.is_false(ran)
    finally(function() assert.is_true(ran) end)
  end)
end)
