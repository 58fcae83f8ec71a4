-- zephyn killswitch simulate, against the closed form for clients that keep
-- running, started at times uniform over one period before the kill.
--
-- Without a CDN a client is reached at its next check after the kill,
-- uniform over one period P: the share x is reached after x * P. Behind a
-- CDN of time to live T (T <= P, many edges) the edge's refresh adds a
-- second uniform delay over T, and the delay's distribution is the
-- trapezoid of the sum of the two.
--
-- Tolerance: 1% of the period plus the report's step of 60 s (100,000
-- clients simulated: the sampling error of a share is below 0.2%).
local H = dofile(zephyn.specDir .. "/helpers.lua")

local PERIOD = 86400
local TOLERANCE = 0.01 * PERIOD + 60

-- The figures the command reports.
local function simulate(options)
  local out = H.zephyn("killswitch simulate --start uniform --clients 1000000 --sample 100000 "
    .. "--cache-duration " .. PERIOD .. " --horizon " .. 2 * PERIOD .. " " .. options)
  local figures = { out = out, reach = {} }
  for share, seconds in out:gmatch("time to reach ([%d.]+)%% of running clients: (%d+) s") do
    figures.reach[share] = tonumber(seconds)
  end
  figures.edge = tonumber(out:match("requests per second at the edge: mean ([%d.]+)"))
  figures.origin = tonumber(out:match("requests per second at the origin: mean ([%d.]+)"))
  return figures
end

-- When the share x is reached, in closed form.
local function closedForm(x, ttl)
  local p = PERIOD
  if ttl == 0 then return x * p end
  if x <= ttl / (2 * p) then return math.sqrt(2 * ttl * p * x) end
  if x <= 1 - ttl / (2 * p) then return x * p + ttl / 2 end
  return ttl + p - math.sqrt(2 * ttl * p * (1 - x))
end

describe("zephyn killswitch simulate", function()
  local cases = {
    { "without a CDN", 0, "" },
    { "behind a CDN with a time to live of a quarter period", PERIOD / 4, "--ttl 21600 --edges 200 --paths 50" },
  }
  for _, case in ipairs(cases) do
    it("agrees with the closed form for uniform start times " .. case[1], function()
      local figures = simulate(case[3])
      for _, percent in ipairs({ "50", "99", "99.9" }) do
        local share = tonumber(percent) / 100
        local simulated, expected = figures.reach[percent], closedForm(share, case[2])
        assert.truthy(simulated, figures.out)
        assert.truthy(math.abs(simulated - expected) <= TOLERANCE,
          ("%s%%: simulated %d s, closed form %d s\n%s"):format(percent, simulated, expected, figures.out))
      end
      -- 1,000,000 clients, 8 requests a check, one check a period.
      local edge = 1000000 * 8 / PERIOD
      assert.truthy(math.abs(figures.edge - edge) <= 0.01 * edge, figures.out)
      -- Behind the CDN the origin serves each edge and path once per
      -- expiry (all but a little when every path is asked often).
      local origin = case[2] == 0 and edge or 200 * 50 * (edge / 10000) / (1 + edge / 10000 * case[2])
      assert.truthy(math.abs(figures.origin - origin) <= 0.01 * origin, figures.out)
    end)
  end

  it("refuses settings it cannot use", function()
    local cases = {
      { "--ttl -5", "zephyn killswitch simulate: --ttl needs seconds, not -5\n" },
      { "--start weekly", "zephyn killswitch simulate: --start needs day or uniform\n" },
      { "--kill-at 25:00", "zephyn killswitch simulate: --kill-at needs HH:MM, not 25:00\n" },
      { "--sample 0", "zephyn killswitch simulate: --sample needs more than 0\n" },
    }
    for _, case in ipairs(cases) do
      assert.same({ case[2] .. "Try 'zephyn killswitch simulate --help'.\n", 2 }, { H.zephyn("killswitch simulate " .. case[1]) })
    end
  end)
end)
