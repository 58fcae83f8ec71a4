-- The view toolkit's user-interface scale, which a backend sets and the
-- toolkit's drawing reads. This half is its one owner: every other half
-- reads it through `get`, so none keeps a stale copy.
--
-- Run by view.lua, with nothing.
local type, error = type, error

-- {======================================================================
-- The user-interface scale

local uiScale = 1

local function applyUIScale(n)
  if type(n) ~= "number" then error("VoView.applyUIScale: number expected, got " .. type(n), 2) end
  return n * uiScale
end

local function setUIScale(scale)
  if type(scale) ~= "number" or scale <= 0 then error("setUIScale: positive number expected", 2) end
  uiScale = scale
end

---@class ViewScale
---@field get fun(): number  the scale now (1 by default)
---@field set fun(scale: number)  sets it; a positive number
---@field applyUIScale fun(n: number): number  VoView.applyUIScale: n times the scale
local M = {}
M.get = function() return uiScale end
M.set = setUIScale
M.applyUIScale = applyUIScale

return M
