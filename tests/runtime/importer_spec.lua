-- import, export and require, the toolkits they reach and their bundles.

local sourceManifest = dofile(zephyn.specDir .. "/helpers.lua").sourceManifest

local FIXTURE = { toolkits = { "fixtures/importer" } }
local FIXTURE_ID = "com.example.importer"

-- The message of a failed call, as the caller would catch it.
local function failure(fn, ...)
  local ok, err = pcall(fn, ...)
  assert.is_false(ok)
  return err
end

describe("import", function()
  it("returns what the host publishes", function()
    assert.equal(import "VoConfiguration", import "VoConfiguration")
    assert.is_function(import "ZpLogger")
  end)

  it("runs a toolkit module's chunk on first use only", FIXTURE, function()
    assert.is_nil(rawget(_G, "loadsOfCached"))
    local first = import "Cached"
    assert.equal(first, import "Cached")
    assert.same({ loads = 1, argument = "Cached" }, first)
  end)

  describe("fails naming the module", function()
    local cases = {
      { "an unknown name", "Nope", "import: no module named 'Nope'" },
      { "a cycle", "CycleA", "CycleB.lua:1: import: cycle while loading 'CycleA'" },
      { "a chunk that does not export its name", "Silent",
        "import: module 'Silent' finished without exporting itself" },
      { "a chunk that raises", "Failing", "Failing cannot start" },
    }
    for _, case in ipairs(cases) do
      it("for " .. case[1], FIXTURE, function()
        assert.equal(case[3], (failure(import, case[2]):gsub("^importer/", "")))
      end)
    end

    it("for a precompiled chunk whose counts do not fit its bytes", { toolkits = { "fixtures/oversized" } }, function()
      assert.equal("import: cannot load 'Oversized' from toolkit 'com.example.oversized': " ..
        "oversized/Oversized.lua: function main: constant count 16777217 does not fit the 27 bytes left",
        failure(import, "Oversized"))
    end)

    it("for a name that is not a string", function()
      assert.equal("bad argument #1 to 'import' (string expected, got nil)", failure(import, nil))
    end)
  end)

  it("tries a failed module again on the next import", FIXTURE, function()
    assert.equal("Failing cannot start", failure(import, "Failing"))
    assert.equal("Failing cannot start", failure(import, "Failing"))
    local err = failure(import, "CycleA")
    assert.equal(err, failure(import, "CycleA"))
  end)
end)

describe("export", function()
  it("publishes the value for import", function()
    local value = {}
    export "SpecValue" (value)
    assert.equal(value, import "SpecValue")
  end)

  it("refuses a second value and a missing one", function()
    export "SpecValue" (1)
    assert.equal("export: 'SpecValue' is already exported", failure(export "SpecValue", 2))
    assert.equal("export: no value for 'Other'", failure(export "Other"))
    assert.equal("bad argument #1 to 'export' (string expected, got number)", failure(export, 1))
  end)
end)

describe("require", function()
  it("runs a toolkit's internal chunk by its upper-cased name, once", FIXTURE, function()
    local requirer = import "Requirer"
    assert.same({ loads = 1 }, requirer.helper)
    assert.equal(requirer.helper, requirer.again)
    assert.equal(requirer.helper, zephyn.require("Helper", FIXTURE_ID))
  end)

  it("falls back to Lua's require for other names", FIXTURE, function()
    assert.equal(string, import("Requirer").standard)
  end)

  it("gives true for a chunk that returns nothing", FIXTURE, function()
    assert.is_true(zephyn.require("Nothing", FIXTURE_ID))
  end)

  it("reports a cycle naming the module", FIXTURE, function()
    assert.equal("importer/RequireCycleB.lua:1: require: cycle while loading 'RequireCycleA'",
      failure(zephyn.require, "RequireCycleA", FIXTURE_ID))
    -- Nothing stays marked as loading.
    assert.equal("importer/RequireCycleB.lua:1: require: cycle while loading 'RequireCycleA'",
      failure(zephyn.require, "RequireCycleA", FIXTURE_ID))
  end)

  it("reaches the SDK's internal modules from scripts", function()
    local JSON = zephyn.require "JSON20100507"
    assert.is_function(JSON.decode)
    assert.equal(JSON, zephyn.require "JSON20100507")
  end)

  it("names an unknown toolkit", function()
    assert.equal("zephyn.require: no toolkit 'com.example.none'",
      failure(zephyn.require, "Helper", "com.example.none"))
  end)
end)

describe("toolkits", function()
  it("keep the SDK's manifest as its chunk returns it", function()
    local manifest = zephyn.toolkits()["com.tavix.vo.sdk"]
    assert.same({ major = 7, minor = 0, revision = 1, build = 1142117 }, manifest.VERSION)
    assert.same(sourceManifest().VoExports, manifest.VoExports)
  end)

  it("keep every key of a further toolkit's manifest", FIXTURE, function()
    assert.equal("kept", zephyn.toolkits()[FIXTURE_ID].ExtraKey)
  end)
end)

describe("_BUNDLE", function()
  local function png_size(bytes)
    local function u32(at)
      local a, b, c, d = bytes:byte(at, at + 3)
      return ((a * 256 + b) * 256 + c) * 256 + d
    end
    assert.equal("\137PNG", bytes:sub(1, 4))
    return u32(17), u32(21)
  end

  it("finds the SDK's icons in either case at both resolutions", function()
    assert.equal("bundle: com.tavix.vo.sdk", tostring(_BUNDLE))
    assert.equal("com.tavix.vo.sdk", _BUNDLE.identifier)
    local small = zephyn.bundleImage("pim_greenlight.png", 1)
    assert.equal(small, zephyn.bundleImage("PIM_GREENLIGHT.PNG", 1, _BUNDLE))
    assert.same({ 26, 26 }, { png_size(small) })
    assert.same({ 52, 52 }, { png_size(zephyn.bundleImage("Pim_GreenLight.png", 2)) })
    assert.equal(zephyn.bundleImage("pim_redlight~2x.png", 1), zephyn.bundleImage("pim_redlight.png", 2))
    assert.is_nil(zephyn.bundleImage("pim_bluelight.png", 1))
  end)

  it("is each toolkit's own inside its chunks", FIXTURE, function()
    local bundle = import("Requirer").bundle
    assert.equal(FIXTURE_ID, bundle.identifier)
    assert.equal("2x", zephyn.bundleImage("FIXTURE.png", 2, bundle))
    assert.equal("com.tavix.vo.sdk", _BUNDLE.identifier)
  end)

  it("checks the scale", function()
    assert.equal("bad argument #2 to 'zephyn.bundleImage' (scale 1 or 2 expected)",
      failure(zephyn.bundleImage, "pim_greenlight.png", 3))
  end)
end)
