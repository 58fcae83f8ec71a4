-- Shared by the host specs.
local H = {}

-- The error-level log records so far, oldest first, as "logger: message".
function H.errorsLogged()
  local list = {}
  for _, entry in ipairs(zephyn.logged()) do
    if entry.level == "error" then list[#list + 1] = entry.logger .. ": " .. entry.message end
  end
  return list
end

-- The toolkit's manifest as its source (toolkit/Info.lua, read from the
-- repository root where specs run) returns it: the one list of exported
-- modules that the library's manifest must match.
function H.sourceManifest()
  local chunk = assert(loadfile("toolkit/Info.lua"))
  return chunk()
end

return H
