-- Shared by the SDK specs.
local H = {}

-- The texts of the error dialogs shown so far, oldest first.
function H.errorDialogs()
  local list = {}
  for _, dialog in ipairs(zephyn.dialogs()) do
    if dialog.kind == "error" then list[#list + 1] = dialog.text end
  end
  return list
end

return H
