-- Finding views in a view tree by id, kind or the values of their
-- settings, for the headless driver.
--
-- Run by view.lua with the views' readers.
---@class ViewFindDeps
---@field resolve fun(v: table, name: string): any  a view's setting as it is now, bindings read
---@field childrenOf fun(v: table): table[]  the views a view shows
local deps = ...
local resolve, childrenOf = deps.resolve, deps.childrenOf

local type, pairs, ipairs = type, pairs, ipairs

local function matches(v, query)
  if type(query) == "string" then
    return v.id == query or v.settings.id == query or resolve(v, "title") == query
  end
  for k, want in pairs(query) do
    local have
    if k == "id" then
      if v.id ~= want and v.settings.id ~= want then return false end
    elseif k == "kind" then
      if v.kind ~= want then return false end
    else
      have = resolve(v, k)
      if have ~= want then return false end
    end
  end
  return true
end

local function findAll(root, query)
  local found = {}
  local function walk(v)
    if matches(v, query) then found[#found + 1] = v end
    for _, child in ipairs(childrenOf(v)) do walk(child) end
  end
  walk(root)
  return found
end
---@class ViewFind
---@field findAll fun(root: table, query: string|table): table[]  the views under root (root too) that match query
local M = {}
M.findAll = findAll

return M
