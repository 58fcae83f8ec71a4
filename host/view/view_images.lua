-- The view toolkit's images (a toolkit's icons, the host's resources) and
-- custom drawing (a drawing context and the ops drawn into it).
--
-- Run by view.lua with its natives and the toolkit's values.
---@param natives table  view.cpp: imageInfo, imageBytes
---@param viewValues ViewValues  view_values.lua
local natives, viewValues = ...
local imageInfo, imageBytes = natives.imageInfo, natives.imageBytes
local imageMeta, isA = viewValues.imageMeta, viewValues.isA

local type, pairs, error, tostring, setmetatable = type, pairs, error, tostring, setmetatable
local format = string.format

-- {======================================================================
-- Images

local function bundleImage(bundle, name, flag)
  local op = "VoDrawingUtils.nativeImageFromBundleForFileNamed"
  if type(name) ~= "string" then error(op .. ": file name expected, got " .. type(name), 2) end
  local toolkit, width, height = imageInfo(bundle, name)
  if not toolkit then error(format("%s: no image '%s' in %s", op, name, tostring(bundle)), 2) end
  return setmetatable({
    source = "bundle", toolkit = toolkit, name = name, width = width, height = height, flag = flag,
  }, imageMeta)
end

local function imageResource(name)
  if type(name) ~= "string" then error("VoCommonUI.imageResource: name expected, got " .. type(name), 2) end
  return setmetatable({ source = "host", name = name }, imageMeta)
end

-- The PNG bytes of an image (or a plain image reference) at scale 1 or 2;
-- nil for the host's own resources, which a backend draws itself.
local function imagePng(image, scale)
  if type(image) == "table" and type(image.image) == "table" then image = image.image end
  if type(image) ~= "table" or image.source ~= "bundle" then return nil end
  return imageBytes(image.toolkit, image.name, scale == 2)
end

-- {======================================================================
-- Custom drawing

local contextMeta = {}
contextMeta.__index = contextMeta
function contextMeta.__tostring() return "drawing context" end

local function newDrawingContext()
  return setmetatable({ drawn = {} }, contextMeta)
end

local function copyTable(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

local function showTextInRect(context, rect, text, style)
  local op = "VoCoreGraphics.VoCGBridge_ShowTextInRect"
  if not isA(context, contextMeta) then error(op .. ": drawing context expected, got " .. type(context), 2) end
  if type(rect) ~= "table" then error(op .. ": rectangle expected, got " .. type(rect), 2) end
  local drawn = context.drawn
  drawn[#drawn + 1] = {
    op = "text",
    text = text == nil and "" or tostring(text),
    rect = { xmin = rect.xmin, ymin = rect.ymin, xmax = rect.xmax, ymax = rect.ymax },
    style = type(style) == "table" and copyTable(style) or {},
  }
end
---@class ViewImages
---@field bundleImage fun(bundle: any, name: string, flag: any): table  VoDrawingUtils.nativeImageFromBundleForFileNamed
---@field imageResource fun(name: string): table  VoCommonUI.imageResource
---@field imagePng fun(image: table, scale: number): string|nil  an image's PNG bytes at scale 1 or 2
---@field newDrawingContext fun(): table  a context a delegate draws into
---@field showTextInRect fun(context: table, rect: table, text: any, style: table|nil)  VoCoreGraphics.VoCGBridge_ShowTextInRect
local M = {}
M.bundleImage = bundleImage
M.imageResource = imageResource
M.imagePng = imagePng
M.newDrawingContext = newDrawingContext
M.showTextInRect = showTextInRect

return M
