-- The view toolkit's values (colours, points, rectangles, images, shared
-- widths) and the host's look constants.
--
-- Run by view.lua, with nothing.
local type, error, tostring = type, error, tostring
local setmetatable, getmetatable = setmetatable, getmetatable
local format = string.format

-- {======================================================================
-- Values: colours, points, rectangles, fonts, images, shares

local colorMeta = {}
colorMeta.__index = colorMeta
function colorMeta.__tostring(c)
  return format("VoColor(%g, %g, %g, %g)", c.red, c.green, c.blue, c.alpha)
end
function colorMeta.__eq(a, b)
  return a.red == b.red and a.green == b.green and a.blue == b.blue and a.alpha == b.alpha
end

local NAMED_COLORS = {
  black = { 0, 0, 0 }, white = { 1, 1, 1 }, red = { 1, 0, 0 }, green = { 0, 1, 0 }, blue = { 0, 0, 1 },
  yellow = { 1, 1, 0 }, gray = { 0.5, 0.5, 0.5 }, grey = { 0.5, 0.5, 0.5 },
}

local function level(op, value, what)
  if type(value) ~= "number" or value ~= value or value < 0 or value > 1 then
    error(format("%s: %s from 0 to 1 expected, got %s", op, what, tostring(value)), 3)
  end
  return value
end

-- VoColor(grey), VoColor(red, green, blue [, alpha]), VoColor(name [, alpha])
local function makeColor(a, b, c, d)
  local r, g, bl, alpha
  if type(a) == "string" then
    local named = NAMED_COLORS[a]
    if not named then error(format("VoColor: unknown colour name '%s'", a), 2) end
    r, g, bl, alpha = named[1], named[2], named[3], b
  elseif b == nil then
    r = level("VoColor", a, "grey level")
    g, bl = r, r
  else
    r, g, bl, alpha = level("VoColor", a, "red"), level("VoColor", b, "green"), level("VoColor", c, "blue"), d
  end
  if alpha == nil then alpha = 1 end
  level("VoColor", alpha, "alpha")
  return setmetatable({ red = r, green = g, blue = bl, alpha = alpha }, colorMeta)
end

local VoColor = setmetatable({}, { __call = function(_, ...) return makeColor(...) end })

local pointMeta = {}
pointMeta.__index = pointMeta
function pointMeta.__tostring(p) return format("VoPoint(%g, %g)", p.x, p.y) end
function pointMeta.__eq(a, b) return a.x == b.x and a.y == b.y end

local VoPoint = setmetatable({}, {
  __call = function(_, x, y)
    if type(x) ~= "number" or type(y) ~= "number" then
      error(format("VoPoint: numbers x and y expected, got %s and %s", type(x), type(y)), 2)
    end
    return setmetatable({ x = x, y = y }, pointMeta)
  end,
})

-- Rectangles in the drawing context's units; ymin is the top edge.
local rectMeta = {}
rectMeta.__index = rectMeta
local function makeRect(xmin, ymin, xmax, ymax)
  return setmetatable({ xmin = xmin, ymin = ymin, xmax = xmax, ymax = ymax }, rectMeta)
end
function rectMeta.mutableCopy(r) return makeRect(r.xmin, r.ymin, r.xmax, r.ymax) end
function rectMeta.__tostring(r) return format("rect(%g, %g, %g, %g)", r.xmin, r.ymin, r.xmax, r.ymax) end

local imageMeta = {}
imageMeta.__index = imageMeta
function imageMeta.__tostring(i) return format("image %s/%s", i.source, i.name) end

local shareMeta = {}
shareMeta.__index = shareMeta
function shareMeta.__tostring(s) return "shared width " .. s.share end
function shareMeta.__eq(a, b) return a.share == b.share end

local function isA(value, meta) return type(value) == "table" and getmetatable(value) == meta end

-- The host's look. Fonts are { name =, size =, weight = }; shadows
-- { offset = VoPoint, color = VoColor, blur = }.
local UI_FACE = MAC_ENV and "Helvetica Neue" or "Segoe UI"
local VoPanel = {
  ui_font_face = UI_FACE,
  ui_font = { name = UI_FACE, size = 12 },
  ui_font_bold = { name = UI_FACE, size = 12, weight = "bold" },
  content_font = { name = UI_FACE, size = 13 },
  content_font_small = { name = UI_FACE, size = 11 },
  content_font_bold = { name = UI_FACE, size = 13, weight = "bold" },
  table_font = { name = UI_FACE, size = 12, weight = "bold" },
  table_rollover_color = makeColor(0.93, 0.96, 0.98),
  dark_text_shadow = { offset = setmetatable({ x = 0, y = 1 }, pointMeta), color = makeColor(1, 1, 1, 0.6), blur = 0 },
  light_text_shadow = { offset = setmetatable({ x = 0, y = -1 }, pointMeta), color = makeColor(0, 0, 0, 0.5), blur = 0 },
  table_selection_text_shadow = {
    offset = setmetatable({ x = 0, y = 1 }, pointMeta), color = makeColor(1, 1, 1, 0.4), blur = 1,
  },
  text_color = makeColor(0),
  disabled_text_color = makeColor(0.55),
  background_color = makeColor(0.93),
}

---@class ViewValues
---@field colorMeta table  VoColor's values' metatable
---@field pointMeta table  VoPoint's values' metatable
---@field rectMeta table  a rectangle's metatable
---@field makeRect fun(xmin: number, ymin: number, xmax: number, ymax: number): table  a rectangle
---@field imageMeta table  an image's metatable
---@field shareMeta table  a shared width's metatable
---@field isA fun(value: any, meta: table): boolean  whether value is a table with metatable meta
---@field VoColor table  the colour module (callable)
---@field VoPoint table  the point module (callable)
---@field VoPanel table  the host's look constants
local M = {}
M.colorMeta = colorMeta
M.pointMeta = pointMeta
M.rectMeta = rectMeta
M.makeRect = makeRect
M.imageMeta = imageMeta
M.shareMeta = shareMeta
M.isA = isA
M.VoColor = VoColor
M.VoPoint = VoPoint
M.VoPanel = VoPanel

return M
