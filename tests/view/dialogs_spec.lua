-- VoDialogs and ZpDialogs on the headless backend.

describe("dialogs", function()
  it("records messages of both modules in order", function()
    import("VoDialogs").message("One")
    import("ZpDialogs").message("Two", "More text", "critical")
    assert.same({
      { kind = "message", text = "One" },
      { kind = "message", text = "Two", info = "More text", style = "critical" },
    }, zephyn.dialogs())
  end)

  it("records error dialogs", function()
    local shown = setmetatable({}, { __tostring = function() return "an error object" end })
    import("VoDialogs").showErrorDialog("Failed", "Details")
    import("ZpDialogs").showError(shown)
    import("ZpDialogs").showError("file.lua:3: boom")
    assert.same({
      { kind = "error", text = "Failed", info = "Details" },
      { kind = "error", text = "an error object" },
      { kind = "error", text = "file.lua:3: boom" },
    }, zephyn.dialogs())
  end)

  it("shares attachErrorDialogToFunctionContext between the modules", function()
    local attach = import("VoDialogs").attachErrorDialogToFunctionContext
    assert.is_function(attach)
    assert.equal(attach, import("ZpDialogs").attachErrorDialogToFunctionContext)
  end)

  it("shows the error that ends a context with the error dialog attached", function()
    local ok, err = import("ZpFunctionContext").pcallWithContext("spec", function(context)
      import("VoDialogs").attachErrorDialogToFunctionContext(context)
      error("boom", 0)
    end)
    assert.same({ false, "boom" }, { ok, err })
    assert.same({ { kind = "error", text = "boom" } }, zephyn.dialogs())
  end)

  it("checks the text", function()
    local ok, err = pcall(import("VoDialogs").message, nil)
    assert.is_false(ok)
    assert.equal("bad argument #1 to 'message' (string expected, got nil)", err)
  end)

  it("hands out copies of the records", function()
    import("VoDialogs").message("One")
    zephyn.dialogs()[1].text = "changed"
    assert.equal("One", zephyn.dialogs()[1].text)
  end)
end)
