-- zephyn killswitch simulate: how long a kill takes to reach a fleet of
-- clients, and what the fleet asks of the service, on virtual time.
--
-- Each simulated client follows the checker: at the start of a session it
-- asks when it has no answer younger than the cache duration, then once per
-- period while the session lasts (VoServiceStatus.checkAllPlugins asks for
-- every table plug-in each time). A kill is published at the origin at one
-- moment; an edge cache (a CDN) serves each answer for its time to live, so
-- each edge takes the kill at its first refresh after that moment. A client
-- is reached at its first request that gets the kill.
--
-- Populations:
--   day      a session a day per client, starting at a time of day spread
--            over the day with a share in a morning peak, with a daily
--            jitter and a session length of its own; two days of warm-up
--            before the kill
--   uniform  clients that keep running, started at times uniform over one
--            period before the kill (the closed form: with no CDN, a kill
--            reaches the share x of them after x periods)
--
-- A sample of clients is simulated; each stands for clients/sample of the
-- fleet. Reach is a share, so it needs no scaling; request rates are scaled,
-- and the origin's rate behind a CDN is computed from the scaled rate at
-- each edge and answer path (a path an edge is asked for at rate r costs
-- the origin r / (1 + r * ttl), one fetch per expiry), not counted from
-- the sample.

local tonumber, ipairs, error, pairs = tonumber, ipairs, error, pairs
local floor, ceil, sqrt, log, cos, pi, huge, max, min =
  math.floor, math.ceil, math.sqrt, math.log, math.cos, math.pi, math.huge, math.max, math.min
local format, match = string.format, string.match
local write = io.write

local DAY = 86400
local WARM_UP_DAYS = 2
local REACH = { 0.5, 0.99, 0.999 }

-- {======================================================================
-- Settings

-- name -> { default, kind }; their help is the command line's table of
-- options (host/cli/options.cpp), which also lists the defaults.
local OPTIONS = {
  clients = { 10000000, "count" },
  sample = { 100000, "count" },
  ["cache-duration"] = { 86400, "seconds" },
  period = { nil, "seconds" },
  ttl = { 0, "seconds" },
  edges = { 50, "count" },
  paths = { 576, "count" },
  plugins = { 8, "count" },
  signed = { "no", "yes/no" },
  start = { "day", "day/uniform" },
  peak = { 0.3, "share" },
  ["peak-at"] = { "09:00", "HH:MM" },
  ["peak-minutes"] = { 60, "minutes" },
  ["jitter-minutes"] = { 30, "minutes" },
  ["session-hours"] = { 8, "hours" },
  ["kill-at"] = { "10:00", "HH:MM" },
  horizon = { 3 * DAY, "seconds" },
  step = { 60, "seconds" },
  seed = { 1, "count" },
}

local function clock(text, name)
  local h, m = match(text, "^(%d%d?):(%d%d)$")
  if not h or tonumber(h) > 23 or tonumber(m) > 59 then
    error({ usage = "simulate: --" .. name .. " needs HH:MM, not " .. text })
  end
  return tonumber(h) * 3600 + tonumber(m) * 60
end

local function settingsOf(given)
  local settings = {}
  for name, option in pairs(OPTIONS) do
    local value, kind = given[name], option[2]
    if value == nil then
      value = option[1]
    elseif kind == "count" or kind == "seconds" or kind == "minutes" or kind == "hours" or kind == "share" then
      local number = tonumber(value)
      if not number or number < 0 or (kind == "count" and number ~= floor(number))
        or (kind == "share" and number > 1) then
        error({ usage = "simulate: --" .. name .. " needs " .. kind .. ", not " .. value })
      end
      value = number
    elseif kind == "yes/no" or kind == "day/uniform" then
      local a, b = match(kind, "^(%a+)/(%a+)$")
      if value ~= a and value ~= b then error({ usage = "simulate: --" .. name .. " needs " .. a .. " or " .. b }) end
    end
    settings[name] = value
  end
  settings.period = settings.period or settings["cache-duration"]
  for _, name in ipairs({ "clients", "sample", "period", "edges", "paths", "plugins", "step" }) do
    if settings[name] <= 0 then error({ usage = "simulate: --" .. name .. " needs more than 0" }) end
  end
  settings["peak-at"] = clock(settings["peak-at"], "peak-at")
  settings["kill-at"] = clock(settings["kill-at"], "kill-at")
  return settings
end

-- {======================================================================
-- The model

-- Park and Miller's minimal standard generator: the same numbers wherever
-- it runs.
local function generator(seed)
  local x = seed % 2147483646 + 1
  local rng = {}
  function rng.uniform()
    x = x * 16807 % 2147483647
    return x / 2147483647
  end
  function rng.normal()
    return sqrt(-2 * log(rng.uniform())) * cos(2 * pi * rng.uniform())
  end
  return rng
end

-- Runs the model; the figures: reach times (seconds after the kill, or
-- nil when not within the horizon), request rates, and what was modelled.
---@param s table  the settings
---@return table figures
local function simulate(s)
  local rng = generator(s.seed)
  local period, cache, ttl = s.period, s["cache-duration"], s.ttl
  local uniform = s.start == "uniform"
  local kill = uniform and period or WARM_UP_DAYS * DAY + s["kill-at"]
  local stop = kill + s.horizon
  local step = s.step
  local cells = s.edges * s.paths
  local perCheck = s.plugins * (s.signed == "yes" and 2 or 1)

  -- Where each edge cache takes the kill: its first refresh after it.
  local phases = {}
  local function visibleAt(cell)
    if ttl <= 0 then return kill end
    local phase = phases[cell]
    if not phase then
      phase = rng.uniform() * ttl
      phases[cell] = phase
    end
    return kill + (phase - kill) % ttl
  end

  local buckets = ceil(s.horizon / step) + 1
  local running, reached = {}, {}
  for b = 0, buckets do running[b] = 0; reached[b] = 0 end
  -- The first grid point at or after time t.
  local function grid(t)
    return min(buckets, max(0, ceil((t - kill) / step)))
  end
  local function mark(counts, from, to)
    if to <= kill or from >= stop then return end
    local a, b = grid(from), grid(to)
    counts[a] = counts[a] + 1
    counts[b] = counts[b] - 1
  end

  local minutes = {}
  local function request(t)
    local m = floor(t / 60)
    minutes[m] = (minutes[m] or 0) + perCheck
  end

  for _ = 1, s.sample do
    local cell = floor(rng.uniform() * cells)
    local visible = visibleAt(cell)
    local killedAt = huge
    local lastFetch
    local function fetch(t)
      request(t)
      lastFetch = t
      if t >= visible and t < killedAt then killedAt = t end
    end
    local sessions = {}
    if uniform then
      sessions[1] = { rng.uniform() * period, stop }
    else
      local timeOfDay
      if rng.uniform() < s.peak then
        timeOfDay = (s["peak-at"] + rng.normal() * s["peak-minutes"] * 60) % DAY
      else
        timeOfDay = rng.uniform() * DAY
      end
      local length = s["session-hours"] * 3600 * (0.5 + rng.uniform())
      local day = 0
      while day * DAY < stop do
        local start = day * DAY + timeOfDay + rng.normal() * s["jitter-minutes"] * 60
        sessions[#sessions + 1] = { start, start + length }
        day = day + 1
      end
    end
    for _, session in ipairs(sessions) do
      local start, finish = session[1], session[2]
      if lastFetch == nil or start - lastFetch > cache then fetch(start) end
      local t = start + period
      while t < finish and t < stop do
        fetch(t)
        t = t + period
      end
      mark(running, start, finish)
      if killedAt < finish then mark(reached, max(start, killedAt), finish) end
    end
  end

  -- Reach of the running clients at each grid point.
  local times = {}
  local run, got = 0, 0
  for b = 0, buckets - 1 do
    run, got = run + running[b], got + reached[b]
    local share = run > 0 and got / run or 0
    for i, target in ipairs(REACH) do
      if times[i] == nil and share >= target then times[i] = b * step end
    end
  end

  -- Request rates over the simulated time after the warm-up, per minute.
  local scale = s.clients / s.sample
  local from = floor((uniform and period or WARM_UP_DAYS * DAY) / 60)
  local to = floor(stop / 60) - 1
  local edgeSum, edgePeak, originSum, originPeak = 0, 0, 0, 0
  for m = from, to do
    local edge = (minutes[m] or 0) * scale / 60
    local origin = edge
    if ttl > 0 then
      local perCell = edge / cells
      origin = cells * perCell / (1 + perCell * ttl)
    end
    edgeSum, originSum = edgeSum + edge, originSum + origin
    edgePeak, originPeak = max(edgePeak, edge), max(originPeak, origin)
  end
  local count = to - from + 1
  return {
    times = times, scale = scale,
    edge = { mean = edgeSum / count, peak = edgePeak },
    origin = { mean = originSum / count, peak = originPeak },
  }
end

-- {======================================================================
-- The report

local function duration(seconds)
  if seconds == nil then return "not within the horizon" end
  local h, m = floor(seconds / 3600), floor(seconds % 3600 / 60)
  return format("%d s (%d h %02d min)", seconds, h, m)
end

local function rate(x)
  return x >= 100 and format("%.0f", x) or format("%.3g", x)
end

local function report(s, figures)
  write(format("fleet: %d clients (%d simulated, each for %g), population %s\n",
    s.clients, s.sample, figures.scale, s.start))
  write(format("checker: period %d s, cache duration %d s, %d requests per check\n", s.period, s["cache-duration"],
    s.plugins * (s.signed == "yes" and 2 or 1)))
  if s.ttl > 0 then
    write(format("CDN: time to live %d s, %d edges, %d answer paths\n", s.ttl, s.edges, s.paths))
  else
    write("CDN: none (clients ask the origin)\n")
  end
  for i, target in ipairs(REACH) do
    write(format("time to reach %g%% of running clients: %s\n", target * 100, duration(figures.times[i])))
  end
  write(format("requests per second at the edge: mean %s, peak %s\n", rate(figures.edge.mean), rate(figures.edge.peak)))
  write(format("requests per second at the origin: mean %s, peak %s\n", rate(figures.origin.mean),
    rate(figures.origin.peak)))
end

---@param words string[]  the words after "simulate"
---@param parseOptions function  killswitch.lua's option parser
---@return integer status
local function run(words, parseOptions)
  local known = {}
  for name in pairs(OPTIONS) do known[name] = true end
  local given, operands = parseOptions(words, known, "simulate")
  if #operands > 0 then error({ usage = "simulate takes options only, not " .. operands[1] }) end
  local settings = settingsOf(given)
  report(settings, simulate(settings))
  return 0
end

---@class KillswitchSimulation
local M = {}
M.run = run
M.simulate = simulate

return M
