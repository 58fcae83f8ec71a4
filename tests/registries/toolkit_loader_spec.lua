-- The host's VoToolkitLoader over the SDK toolkit and the fixture toolkits.

local FIXTURES = { "fixtures/single", "fixtures/failing" }

local function loader()
  return import "VoToolkitLoader"
end

-- The loader's logged failures, without their tracebacks.
local function loggedFailures()
  local failures = {}
  for _, record in ipairs(zephyn.logged()) do
    if record.logger == "VoToolkitLoader" and record.level == "error" then
      failures[#failures + 1] = record.message:match("^(.-)\nstack traceback:") or record.message
    end
  end
  return failures
end

local sortedKeys = dofile(zephyn.specDir .. "/helpers.lua").sortedKeys

describe("VoToolkitLoader", function()
  it("lists the SDK toolkit and every further toolkit by identifier", { toolkits = FIXTURES }, function()
    assert.same({ "com.example.failing", "com.example.single", "com.tavix.vo.sdk" }, sortedKeys(loader().toolkitIDs()))
  end)

  it("gives each toolkit's manifest, with the keys of its own", { toolkits = FIXTURES }, function()
    local VoToolkitLoader = loader()
    local sdk = VoToolkitLoader.infoDictionaryForToolkit("com.tavix.vo.sdk")
    assert.equal("com.tavix.vo.sdk", sdk.VoToolkitIdentifier)
    assert.equal(1142117, sdk.VERSION.build)
    assert.equal("SingleProviders.register", VoToolkitLoader.infoDictionaryForToolkit("com.example.single").ZpTestProviders)
    assert.is_nil(VoToolkitLoader.infoDictionaryForToolkit("com.example.none"))
    assert.has_error(function() VoToolkitLoader.infoDictionaryForToolkit(42) end,
      "bad argument #1 to 'VoToolkitLoader.infoDictionaryForToolkit' (string expected, got number)")
  end)

  describe("pcallFunctionFromToolkitByID", function()
    it("calls a function of a toolkit's module, running the module once", { toolkits = FIXTURES }, function()
      local registry = import "VoExtensionProviderRegistry" { className = "P", infoLuaEntryName = "ZpTestProviders" }
      export "ZpTestProviders" (registry)
      registry:providers()
      local VoToolkitLoader = loader()
      assert.is_true(VoToolkitLoader.pcallFunctionFromToolkitByID("com.example.single", "SingleProviders.register"))
      local first = registry:providerById("com.example.single.service")
      assert.is_true(VoToolkitLoader.pcallFunctionFromToolkitByID("com.example.single", "SingleProviders.register"))
      assert.are_not.equal(first, registry:providerById("com.example.single.service"))
      assert.equal(zephyn.require("SingleProviders", "com.example.single"),
        zephyn.require("SingleProviders", "com.example.single"))
    end)

    it("reports and logs every failure, and never raises", { toolkits = FIXTURES }, function()
      local VoToolkitLoader = loader()
      local cases = {
        { "com.example.failing", "FailingProviders.fails", "contribution failed on purpose" },
        { "com.example.failing", "FailingProviders.noSuchFunction",
          "'FailingProviders.noSuchFunction' of toolkit 'com.example.failing' is a nil, not a function" },
        { "com.example.failing", "NoSuchModule.register", "toolkit 'com.example.failing' has no module 'NoSuchModule'" },
        { "com.example.failing", "string.format", "toolkit 'com.example.failing' has no module 'string'" },
        { "com.example.failing", 42, "the function name is a number, not a string" },
        { "com.example.none", "SingleProviders.register", "no toolkit 'com.example.none' is loaded" },
        { "com.example.single", "SingleProviders", "'SingleProviders' of toolkit 'com.example.single' is a table, not a function" },
      }
      for i, case in ipairs(cases) do
        local ok, err = VoToolkitLoader.pcallFunctionFromToolkitByID(case[1], case[2])
        assert.is_false(ok)
        assert.equal(case[3], err)
        assert.equal("contribution '" .. tostring(case[2]) .. "' of toolkit '" .. case[1] .. "' failed: " .. case[3],
          loggedFailures()[i])
      end
      assert.equal(#cases, #loggedFailures())
    end)

    it("passes an error value that is not a string through", { toolkits = FIXTURES }, function()
      local failure = { reason = "table error" }
      local FailingProviders = zephyn.require("FailingProviders", "com.example.failing")
      FailingProviders.throwsTable = function() error(failure) end
      local ok, err = loader().pcallFunctionFromToolkitByID("com.example.failing", "FailingProviders.throwsTable")
      assert.is_false(ok)
      assert.equal(failure, err)
      assert.same({ "contribution 'FailingProviders.throwsTable' of toolkit 'com.example.failing' failed: (table)" },
        loggedFailures())
    end)
  end)
end)
