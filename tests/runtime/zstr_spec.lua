-- ZSTR: defaults, translations, arguments and escapes.

local GERMAN = { language = "de", translations = "fixtures/translations" }

describe("ZSTR", function()
  describe("without a translation", function()
    local show = setmetatable({}, { __tostring = function() return "shown" end })
    local cases = {
      { "gives the default text", { "$$$/Test/Plain=Plain text" }, "Plain text" },
      { "keeps an equal sign of the default", { "$$$/Test/Eq=a=b" }, "a=b" },
      { "takes the arguments in any order", { "$$$/Test/Args=^2 of ^1", 7, 3 }, "3 of 7" },
      { "reaches the ninth argument", { "$$$/Test/Nine=^9", 1, 2, 3, 4, 5, 6, 7, 8, 9 }, "9" },
      { "converts arguments as tostring does", { "$$$/Test/Types=^1 ^2 ^3 ^4", nil, true, show, 1.5 },
        "nil true shown 1.5" },
      { "leaves out a missing argument", { "$$$/Test/Missing=[^1]" }, "[]" },
      { "does not scan the arguments", { "$$$/Test/Once=^1", "^2^n" }, "^2^n" },
      { "breaks lines at ^n", { "$$$/Test/Lines=one^ntwo" }, "one\ntwo" },
      { "quotes with ^[ and ^]", { "$$$/Test/Quote=^[^1^]", "x" }, "\226\128\156x\226\128\157" },
      { "writes a caret for ^^", { "$$$/Test/Caret=2^^3" }, "2^3" },
      { "keeps any other caret", { "$$$/Test/Other=^x and ^" }, "^x and ^" },
      { "gives a key without default as it is", { "$$$/Test/NoDefault" }, "$$$/Test/NoDefault" },
      { "uses other text as its own default", { "plain ^1", "text" }, "plain text" },
    }
    for _, case in ipairs(cases) do
      it(case[1], function()
        assert.equal(case[3], ZSTR(unpack(case[2], 1, table.maxn(case[2]))))
      end)
    end
  end)

  describe("with a translation file", function()
    it("uses the translation with the arguments and the language's quotes", GERMAN, function()
      assert.equal("Hallo Welt!", ZSTR("$$$/Test/Greeting=Hello ^1!", "Welt"))
      assert.equal("Er sagte \226\128\158ja\226\128\156.", ZSTR("$$$/Test/Quoted=He said ^[^1^].", "ja"))
    end)

    it("falls back to the default for an untranslated key", GERMAN, function()
      assert.equal("Only English", ZSTR "$$$/Test/Untranslated=Only English")
    end)

    it("resolves locale metrics the same way", GERMAN, function()
      assert.equal(120, tonumber(ZSTR "$$$/locale_metric/Test/Width=100"))
    end)

    it("is not read for another language", { language = "fr", translations = "fixtures/translations" }, function()
      assert.equal(100, tonumber(ZSTR "$$$/locale_metric/Test/Width=100"))
      assert.equal("\194\171\194\160x\194\160\194\187", ZSTR("$$$/Test/Quote=^[^1^]", "x"))
    end)
  end)

  it("needs a string key", function()
    local ok, err = pcall(ZSTR, 42)
    assert.is_false(ok)
    assert.equal("bad argument #1 to 'ZSTR' (string expected, got number)", err)
  end)
end)
