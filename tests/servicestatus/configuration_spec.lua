-- VoServiceStatus reads its configuration once, when it loads: the server
-- address, the cache duration and the product name; and builds request
-- URLs from them, the host's version, the platform and the UI language.
local H = dofile(zephyn.specDir .. "/helpers.lua")

local DEFAULT_ADDRESS = "https://status.zephyn.tavix.com/api/service_status/"

-- The delay of the repeating check that checkAllPlugins arms: the cache
-- duration.
local function cacheDuration()
  local EventLoop = import "VoEventLoop"
  local delays = {}
  stub(EventLoop, "afterDelay", function(seconds) delays[#delays + 1] = seconds end)
  stub(import("ZpFunctionContext"), "postAsyncTaskWithContext")
  import("VoServiceStatus").checkAllPlugins()
  EventLoop.afterDelay:revert()
  import("ZpFunctionContext").postAsyncTaskWithContext:revert()
  return delays[1]
end

describe("VoServiceStatus configuration", function()
  describe("the cache duration", function()
    local cases = {
      { "59 is below the floor", 59, 86400 },
      { "60 is the floor", 60, 60 },
      { "a number given as text is refused", "600", 86400 },
      { "a larger number is taken", 3600, 3600 },
    }
    for _, case in ipairs(cases) do
      it(case[1], { config = { KillSwitch = { StatusCacheDuration = case[2] } } }, function()
        assert.equal(case[3], cacheDuration())
      end)
    end
    it("is 86400 when not set", function()
      assert.equal(86400, cacheDuration())
    end)
  end)

  describe("the product name and the server address", function()
    local cases = {
      { "an absent product is zephyn", {}, H.ADDRESS .. "zephyn/" },
      { "a numeric product is zephyn", { ProductName = 5 }, H.ADDRESS .. "zephyn/" },
      { "the empty product is used as it is", { ProductName = "" }, H.ADDRESS .. "/" },
      { "another product", { ProductName = "zephyn-classic" }, H.ADDRESS .. "zephyn-classic/" },
      { "an address that is not a URL gives the default", { ServerAddress = "status.example.com/api/" }, DEFAULT_ADDRESS .. "zephyn/" },
      { "an address of another scheme gives the default", { ServerAddress = "ftp://status.example.com/" }, DEFAULT_ADDRESS .. "zephyn/" },
      { "an address that is not a string gives the default", { ServerAddress = 8080 }, DEFAULT_ADDRESS .. "zephyn/" },
      { "the address is used as it is, without a separator", { ServerAddress = "http://status.example.com/v2" }, "http://status.example.com/v2zephyn/" },
    }
    for _, case in ipairs(cases) do
      it(case[1], H.options({ config = { KillSwitch = case[2] } }), function()
        local url = import("VoServiceStatus").concatUrl("flickr", "2.1")
        assert.equal(case[3] .. "7.0:v2.1/win/en_us/flickr.json", url)
      end)
    end

    it("the default address is https", function()
      local url = import("VoServiceStatus").concatUrl("flickr", nil)
      assert.equal(DEFAULT_ADDRESS .. "zephyn/7.0:v1.0.0.0/win/en_us/flickr.json", url)
      assert.truthy(import("VoHttpClient").isValidUrl(DEFAULT_ADDRESS))
    end)

    local validated = {
      { "an address that is a string is validated once", "http://other.test/api/", 1 },
      { "an address that is not a string is not validated", 8080, 0 },
    }
    for _, case in ipairs(validated) do
      it(case[1], H.options({ config = { KillSwitch = { ServerAddress = case[2] } } }), function()
        local isValidUrl = spy.on(import("VoHttpClient"), "isValidUrl")
        import "VoServiceStatus"
        assert.spy(isValidUrl).was_called(case[3])
        if case[3] > 0 then assert.spy(isValidUrl).was_called_with(case[2]) end
      end)
    end

    it("is read once: later changes of the answer of isValidUrl change nothing", H.options(), function()
      local Status = import "VoServiceStatus"
      stub(import("VoHttpClient"), "isValidUrl", false)
      assert.equal(H.ADDRESS, Status.concatUrl("k", "1"):sub(1, #H.ADDRESS))
    end)
  end)
end)

describe("VoServiceStatus.locale", function()
  local cases = {
    { "DE", "de_de" }, { "pt", "pt_br" }, { "zh_TW", "zh_tw" }, { "zh-CN", "zh_cn" },
    { "ja", "ja_jp" }, { "ru", "en_us" }, { "en_GB", "en_us" }, { "", "en_us" },
  }
  for _, case in ipairs(cases) do
    it(("gives %s for the language '%s'"):format(case[2], case[1]), { language = case[1] }, function()
      assert.equal(case[2], import("VoServiceStatus").locale())
    end)
  end
end)

describe("VoServiceStatus.concatUrl", H.options({ language = "de" }), function()
  it("builds the request URL character for character", function()
    local Status = import "VoServiceStatus"
    assert.equal(H.ADDRESS .. "zephyn/7.0:v2.1/win/de_de/K.json", Status.concatUrl("K", "2.1"))
    assert.equal(H.ADDRESS .. "zephyn/7.0:v1.0.0.0/win/de_de/K.json", Status.concatUrl("K", nil))
  end)

  it("names the Mac platform", { platform = "mac" }, function()
    assert.equal(H.ADDRESS .. "zephyn/7.0:v2.1/mac/de_de/K.json", import("VoServiceStatus").concatUrl("K", "2.1"))
  end)

  it("takes the host's version and escapes nothing", { config = { Application = { major = 8, minor = 2 } } }, function()
    assert.equal(H.ADDRESS .. "zephyn/8.2:v2.0 beta/win/de_de/a b.json", import("VoServiceStatus").concatUrl("a b", "2.0 beta"))
  end)

  it("asks locale through the module table", function()
    local Status = import "VoServiceStatus"
    stub(Status, "locale", "xx_yy")
    assert.equal(H.ADDRESS .. "zephyn/7.0:v3/win/xx_yy/K.json", Status.concatUrl("K", "3"))
  end)
end)

describe("VoServiceStatus.checkValidSvc", function()
  local cases = {
    { "flickr", "flickr" }, { "com.tavix.zephyn.flickr", "flickr" }, { "com.tavix.zephyn.tether", "tether" },
    { "Flickr", nil }, { "COM.TAVIX.ZEPHYN.FLICKR", nil }, { "com.example.outside", nil }, { nil, nil }, { 42, nil },
  }
  for _, case in ipairs(cases) do
    it(("gives %s for %s (case matters)"):format(tostring(case[2]), tostring(case[1])), function()
      assert.equal(case[2], import("VoServiceStatus").checkValidSvc(case[1]))
    end)
  end

  it("has 8 rows of unique lower-case keys and reverse-domain identifiers", function()
    local rows = H.sourceServices()
    assert.equal(8, #rows)
    local Status = import "VoServiceStatus"
    local keys, ids = {}, {}
    for _, row in ipairs(rows) do
      local key, id = row.key, row.id
      assert.equal(key, Status.checkValidSvc(key))
      assert.equal(key, Status.checkValidSvc(id))
      assert.truthy(key:match("^[a-z]+$") and id:match("^[a-z]+%.[a-z]+%.[a-z.]+$"))
      assert.is_nil(keys[key] or ids[id])
      keys[key], ids[id] = true, true
    end
  end)
end)
