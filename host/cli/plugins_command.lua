-- The text of `zephyn plugins`, made from the loader's records in load
-- order. plugins_command.cpp runs it with the loader's internals
-- (plugin_loader.h) and prints what it returns.
---@param loader table  the loader's internals (plugin_loader.lua): start, listedRecords, escapeControls
local loader = ...
local format, gsub = string.format, string.gsub
local concat = table.concat
local ipairs = ipairs
local start, listedRecords, escapeControls = loader.start, loader.listedRecords, loader.escapeControls

local function listing()
  start()
  local out = {}
  for _, rec in ipairs(listedRecords()) do
    -- A record without a name (a manifest that did not load) has its path as id.
    -- Every text is shown with its controls escaped, so that none can
    -- move the cursor or reorder the listing.
    local label = rec.name ~= nil and format("%s (%s)", rec.name, rec.id) or rec.id
    out[#out + 1] = escapeControls(format("%-12s %s %s", rec.status, label, rec.localizedVersionString))
    out[#out + 1] = "             " .. escapeControls(rec.statusMessage)
    out[#out + 1] = "             " .. escapeControls(rec.path .. (rec.loadedFromStandardSearchPath and "" or " (installed)"))
    for _, e in ipairs(rec.errors) do
      out[#out + 1] = "             ! " .. escapeControls(e.userMessage)
      out[#out + 1] = "               " .. (gsub(escapeControls(e.internalMessage, true), "\n", "\n               "))
    end
  end
  if out[1] == nil then out[1] = "no plug-ins" end
  return concat(out, "\n") .. "\n"
end

---@class PluginsListing
---@field text string  the listing, for stdout
local M = {}
M.text = listing()

return M
