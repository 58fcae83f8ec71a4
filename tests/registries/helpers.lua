-- Shared by the registry specs.
local H = {}

-- The keys of a table, sorted.
function H.sortedKeys(t)
  local keys = {}
  for key in pairs(t) do
    keys[#keys + 1] = key
  end
  table.sort(keys)
  return keys
end

return H
