-- VoStringUtils.compareUnicodeStrings on names of printable ASCII: ICU's
-- order, without loading ICU where the language leaves ASCII as the root
-- collation orders it.

local function icuLoaded()
  for line in io.lines("/proc/self/maps") do
    if line:find("libicui18n", 1, true) then return true end
  end
  return false
end

describe("the collation of plain names", function()
  it("orders printable ASCII names without loading ICU, other names with it", function()
    local less = import("VoStringUtils").compareUnicodeStrings
    assert.is_false(icuLoaded())
    local names = { "Zeta (old)", "zeta", "Bench plug-in 2", "bench plug-in 10", "Bench_plug-in", "a b", "ab", "10", "~x",
                    "Zeta" }
    table.sort(names, less)
    assert.same({ "~x", "10", "a b", "ab", "bench plug-in 10", "Bench plug-in 2", "Bench_plug-in", "zeta", "Zeta",
                  "Zeta (old)" }, names)
    assert.is_false(less("Same", "Same"))
    assert.is_false(icuLoaded())
    assert.is_true(less("Zoe", "Zoë"))
    assert.is_true(icuLoaded())
    -- a tab is ignored by the collation: the bytes decide
    assert.same({ true, false }, { less("a\tb", "ab"), less("a\tb", "a\tb") })
  end)

  it("leaves a language that orders ASCII its own way to ICU", { language = "da" }, function()
    local less = import("VoStringUtils").compareUnicodeStrings
    -- Danish sorts "aa" as å, after z
    assert.is_true(less("zz", "aa"))
    assert.is_true(icuLoaded())
  end)
end)
