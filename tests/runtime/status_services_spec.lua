-- The host services the service-status checker builds on: the UI language
-- code, the application's internal version, and os.time on a virtual clock.

describe("VoZString.getISOLanguageCode", function()
  local cases = { { "en", "en" }, { "de", "de" }, { "zh_CN", "zh_CN" }, { "zh-TW", "zh_TW" } }
  for _, case in ipairs(cases) do
    it(("gives %s for --language %s"):format(case[2], case[1]), { language = case[1] }, function()
      assert.equal(case[2], import("VoZString").getISOLanguageCode())
    end)
  end
  it("gives nil for an empty language", { language = "" }, function()
    assert.is_nil(import("VoZString").getISOLanguageCode())
  end)
end)

describe("VoVersion.INTERNAL_VERSION", function()
  it("is the version ZpApplication.versionTable reports", { config = { Application = { major = 8, minor = 2, build = 5 } } }, function()
    local v = import("VoVersion").INTERNAL_VERSION
    assert.same(import("ZpApplication").versionTable(),
      { major = v.major, minor = v.minor, revision = v.revision, build = v.build })
    assert.same({ 8, 2, 1, 5 }, { v.major, v.minor, v.revision, v.build })
  end)

  it("is read-only", function()
    local v = import("VoVersion").INTERNAL_VERSION
    assert.has_error(function() v.major = 9 end, "VoVersion.INTERNAL_VERSION is read-only: cannot set 'major'")
    assert.equal(7, v.major)
  end)
end)

describe("os.time on a virtual clock", function()
  it("starts at 2026-01-01 00:00:00 UTC and follows zephyn.advance", function()
    local start = os.time()
    assert.equal(1767225600, start)
    assert.equal("2026-01-01 00:00:00", os.date("!%Y-%m-%d %H:%M:%S"))
    zephyn.advance(90.5)
    assert.equal(start + 90, os.time())
    assert.equal("2026-01-01 00:01:30", os.date("!%Y-%m-%d %H:%M:%S"))
    assert.equal(os.date("%c", start + 90), os.date())
    assert.equal(90, os.difftime(os.time(), start))
  end)

  it("leaves os.time with a table and os.date with a time as Lua has them", function()
    local later = os.time { year = 2030, month = 6, day = 1, hour = 12 }
    assert.equal(2030, os.date("*t", later).year)
    assert.equal("1970-01-01", os.date("!%Y-%m-%d", 0))
    assert.equal(2026, os.date("!*t").year)
  end)
end)
