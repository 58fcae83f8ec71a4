local M = {}

function M.text(who)
  return "Hello, " .. who .. "!"
end

return M
