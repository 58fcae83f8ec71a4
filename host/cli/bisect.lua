-- zephyn bisect STEP: one step of the search of the plug-in at fault
-- (zephyn.pluginBisect); returns where it then stands, as text, or nil
-- and the reason for a refused step. The plug-ins are
-- first switched as the stored round wants, in case a run stopped
-- between storing and switching.
---@param step string  start, yes, no, keep, cancel or status
local step = ...
local format, concat, ipairs, tostring = string.format, table.concat, ipairs, tostring

local Bisect = zephyn.pluginBisect()
Bisect.useServiceStatus(import "VoServiceStatus")

local STEPS = {
  start = Bisect.start,
  yes = function() return Bisect.answer(true) end,
  no = function() return Bisect.answer(false) end,
  keep = Bisect.keep,
  cancel = Bisect.cancel,
  status = Bisect.status,
}

local function names(items)
  local out = {}
  for i, item in ipairs(items or {}) do out[i] = item.name end
  return concat(out, ", ")
end

local function plural(n, one, many) return format("%d %s", n, n == 1 and one or many) end

local function killedLine(v)
  if v.killed and v.killed[1] then return "Left switched off by the service: " .. names(v.killed) .. ".\n" end
  return ""
end

local function text(v, previous)
  if v.phase == "asking" then
    return format("Round %d, at most %s to go. %s still suspected.\n", v.round,
        plural(v.roundsLeft, "round", "rounds"), plural(v.suspects, "plug-in is", "plug-ins are"))
      .. "Switched off for this round: " .. names(v.off) .. ".\n" .. killedLine(v)
      .. "Try the application now. Does the problem still happen? Answer with `zephyn bisect yes` or "
      .. "`zephyn bisect no`; `zephyn bisect cancel` stops and switches every plug-in back.\n"
  elseif v.phase == "found" then
    local name = v.culprit.name
    return format("%s is at fault: the problem went away when it was switched off.\n", name)
      .. format("Every other plug-in is back as it was. `zephyn bisect keep` keeps %s switched off; "
        .. "`zephyn bisect cancel` switches it back on.\n", name) .. killedLine(v)
  elseif v.phase == "none" then
    return "No plug-in is at fault: the problem still happened with every suspected plug-in switched off. "
      .. "Every plug-in is back as it was.\n" .. killedLine(v)
  elseif v.phase == "gone" then
    return "No plug-in can be named: the plug-ins still suspected were removed or switched off by the service "
      .. "during the search. Every plug-in is back as it was.\n" .. killedLine(v)
  elseif previous == "found" and step == "keep" then
    return "The plug-in at fault stays switched off; every other plug-in is back as it was.\n"
  elseif previous ~= "idle" and step == "cancel" then
    return "Every plug-in is back as it was.\n"
  end
  return "No search for the plug-in at fault is running; `zephyn bisect start` starts one.\n"
end

-- A refused step: nil and the reason.
local function runStep()
  local run = STEPS[step]
  if run == nil then return nil, format("bisect: unknown step '%s'", step) end
  local previous = Bisect.resume().phase
  local ok, v = pcall(run)
  if not ok then return nil, (tostring(v):gsub("^[^:\n]+%.lua:%d+: ", "")) end
  local out = text(v, previous)
  -- An outcome without a choice left has been read once it is printed.
  if v.phase == "none" or v.phase == "gone" then Bisect.cancel() end
  return out
end

---@class BisectStep
---@field text string|nil  where the bisect then stands
---@field refusal string|nil  why the step was refused
local M = {}
M.text, M.refusal = runStep()

return M
