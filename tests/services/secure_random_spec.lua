-- VoSecureRandom: uniform numbers from the operating system's random source.
describe("VoSecureRandom.uniform", function()
  it("gives distinct numbers from 0 up to, not including, 1, spread evenly", function()
    local uniform = import("VoSecureRandom").uniform
    local seen, distinct, sum, low = {}, 0, 0, 0
    local n = 20000
    for _ = 1, n do
      local u = uniform()
      assert.is_true(u >= 0 and u < 1, tostring(u))
      if not seen[u] then seen[u], distinct = true, distinct + 1 end
      sum = sum + u
      if u < 0.1 then low = low + 1 end
    end
    -- Mean 0.5 with a standard deviation of 0.002, a tenth below 0.1 with
    -- one of 42 draws: the bounds lie beyond six of them.
    assert.equal(n, distinct)
    assert.is_true(math.abs(sum / n - 0.5) < 0.0125, tostring(sum / n))
    assert.is_true(math.abs(low - n / 10) < 260, tostring(low))
  end)
end)
