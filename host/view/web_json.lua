-- JSON for the browser backend's messages with the page (lua-cjson):
-- lists that stay lists when empty, and the pieces a message's text is
-- put together from.
--
-- Run by web_view.lua, with nothing.
local cjson = require("cjson").new()

local type, pairs, tostring, pcall = type, pairs, tostring, pcall
local concat = table.concat
local find, gsub = string.find, string.gsub

cjson.encode_invalid_numbers("null")
cjson.encode_sparse_array(true)
cjson.decode_max_depth(64)

local cjsonEncode, cjsonDecode, null = cjson.encode, cjson.decode, cjson.null

-- lua-cjson writes an empty table as {}; where the page expects a list,
-- array(t) puts this marker in its place, which encode writes as []. The
-- marker holds a table's address, which no outside text can know.
local kEmptyArray = "\0[]" .. tostring({})
local emptyArrayText = cjsonEncode(kEmptyArray)
local emptyArrayPattern = gsub(emptyArrayText, "%p", "%%%0")

local function array(t)
  if t[1] == nil then return kEmptyArray end
  return t
end

local function encode(value)
  local text = cjsonEncode(value)
  if find(text, emptyArrayText, 1, true) then text = gsub(text, emptyArrayPattern, "[]") end
  return text
end

local function withoutNulls(value)
  if value == null then return nil end
  if type(value) == "table" then
    for k, v in pairs(value) do value[k] = withoutNulls(v) end
  end
  return value
end

-- The page's small documents; JSON null gives nil (an absent key).
local function decode(text)
  local ok, value = pcall(cjsonDecode, text)
  if not ok then return nil end
  return withoutNulls(value)
end

local function field(key, json) return cjsonEncode(key) .. ":" .. json end
local function object(fields) return "{" .. concat(fields, ",") .. "}" end

---@class WebJson
---@field null any  JSON null as decode gives it in a list
---@field emptyArray string  the marker that encode writes as []
---@field array fun(t: table): table|string  t, or the marker when it is empty
---@field encode fun(value: any): string  value's JSON text, the marker as []
---@field decode fun(text: string): any  a document of the page, nil when it is not JSON
---@field encodeRaw fun(value: any): string  lua-cjson's own encode
---@field field fun(key: string, json: string): string  `"key":json`
---@field object fun(fields: string[]): string  `{field,...}`
local M = {}
M.null = null
M.emptyArray = kEmptyArray
M.array = array
M.encode = encode
M.decode = decode
M.encodeRaw = cjsonEncode
M.field = field
M.object = object

return M
