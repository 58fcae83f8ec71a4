-- The host services that only the Plug-in Manager asks for.
local OP = "VoSecurityScopedBookmarksUtils.createBookmarkForAlreadyUserApprovedPath"

describe("VoSystemInfoWin.isVistaOrLater", function()
  it("says the system is Vista or later", function()
    assert.is_true(import("VoSystemInfoWin").isVistaOrLater())
  end)
end)

describe(OP, function()
  local create = import("VoSecurityScopedBookmarksUtils").createBookmarkForAlreadyUserApprovedPath

  it("keeps nothing and returns nothing for a path", function()
    assert.equal(0, select("#", create("/home/me/Plugins/New.zpplugin")))
  end)

  it("refuses what is not a path", function()
    for _, case in ipairs {
      { nil, "string expected, got nil" },
      { 42, "string expected, got number" },
      { "", "empty path" },
    } do
      local ok, message = pcall(create, case[1])
      assert.same({ false, "bad argument #1 to '" .. OP .. "' (" .. case[2] .. ")" }, { ok, message })
    end
  end)
end)
