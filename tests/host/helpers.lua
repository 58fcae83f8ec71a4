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

return H
