-- The page's route to the bisect, GET and POST /api/bisect, which the
-- plugin-manager command adds to its page (zephyn.pluginBisectRoute, a
-- handler for webView().setPage's own routes). GET answers the bisect as
-- it stands; POST { op = "start" | "answer" | "keep" | "cancel",
-- stillHappens } takes one step. A refused step answers 409 with the
-- reason and the bisect as it stands.
--
-- Run by plugin_bisect.cpp with the bisect module (plugin_bisect.lua).
---@param Bisect PluginBisect
local Bisect = ...
local cjson = require("cjson").new()

local type, ipairs, pcall, tostring = type, ipairs, pcall, tostring
local gsub = string.gsub

cjson.decode_max_depth(64)

local kSteps = { start = true, answer = true, keep = true, cancel = true }

-- The step a body asks for, or nil.
local function stepOf(body)
  local ok, o = pcall(cjson.decode, body or "")
  if not ok or type(o) ~= "table" or not kSteps[o.op] then return nil end
  return o
end

-- The bisect's view with its lists marked by `list`, so that they go as
-- JSON lists also when empty.
local function shaped(v, list)
  for _, key in ipairs { "off", "on", "killed" } do
    if v[key] then v[key] = list(v[key]) end
  end
  return v
end

---@class PluginBisectRoute
local M = {}

-- One request to /api/bisect: its status and answer table; `list(t)`
-- marks a table that goes as a JSON list (webView().list).
---@param request table  { method, body }
---@param list fun(t: table): any
---@return integer status
---@return table answer
function M.answer(request, list)
  if request.method == "GET" then return 200, shaped(Bisect.status(), list) end
  if request.method ~= "POST" then return 405, { error = "bisect: use GET or POST" } end
  local o = stepOf(request.body)
  if not o then return 400, { error = "bisect: a step as JSON expected" } end
  if o.op == "answer" and type(o.stillHappens) ~= "boolean" then
    return 400, { error = "bisect: stillHappens expected" }
  end
  local done, v = pcall(Bisect[o.op], o.stillHappens)
  if not done then
    local reason = gsub(tostring(v), "^[^:\n]+%.lua:%d+: ", "")
    return 409, { error = reason, bisect = shaped(Bisect.status(), list) }
  end
  return 200, shaped(v, list)
end

return M
