-- zephyn plugins --costs: what each plug-in has cost this host so far
-- (zephyn.pluginCosts), as a table, the most main-thread time first. Its
-- `...` is empty.
local format, sort, concat, ipairs, tostring = string.format, table.sort, table.concat, ipairs, tostring

local Loader = import "VoSdkPluginLoader"

local function bytes(n)
  if n == nil then return "-" end
  if n < 1024 then return format("%d B", n) end
  if n < 1024 * 1024 then return format("%.1f KiB", n / 1024) end
  return format("%.1f MiB", n / (1024 * 1024))
end

local function byTime(a, b)
  if a.mainSeconds ~= b.mainSeconds then return a.mainSeconds > b.mainSeconds end
  if a.loadSeconds ~= b.loadSeconds then return a.loadSeconds > b.loadSeconds end
  return tostring(a.identifier) < tostring(b.identifier)
end

local function costsText()
  for _ in Loader.allPlugins() do end  -- every plug-in loaded before the figures are read
  local rows = {}
  for i, c in ipairs(zephyn.pluginCosts()) do rows[i] = c end
  if rows[1] == nil then return "no plug-ins\n" end
  sort(rows, byTime)

  local lines = { format("%10s %10s %10s %8s  %s", "main ms", "load ms", "memory", "requests", "plug-in") }
  local unattributed = false
  for _, c in ipairs(rows) do
    local label = c.name ~= nil and format("%s (%s)", c.name, c.identifier) or tostring(c.identifier)
    unattributed = unattributed or c.memoryBytes == nil
    lines[#lines + 1] = format("%10.2f %10.2f %10s %8d  %s", c.mainSeconds * 1000, c.loadSeconds * 1000,
      bytes(c.memoryBytes), c.requests, label)
  end
  if unattributed then
    lines[#lines + 1] = "memory -: not attributable (the plug-in's objects share the host's Lua heap)"
  end
  return concat(lines, "\n") .. "\n"
end

---@class PluginCostsText
---@field text string  the table, for stdout
local M = {}
M.text = costsText()

return M
