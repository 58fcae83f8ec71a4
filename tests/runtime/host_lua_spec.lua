-- The host's Lua halves load under their file names: a traceback passing
-- through them names the file under host/ and the line, which holds
-- the code that ran.

local VoObservations = import "VoObservations"

-- The text of line `n` of a file, read from the source root (where specs run).
local function lineOf(path, n)
  local text = assert(zephyn.readFile(path))
  local i = 0
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do
    i = i + 1
    if i == n then return line end
  end
end

describe("the host's Lua halves", function()
  it("a traceback through host Lua names its file and line", function()
    local t = VoObservations.makeTable({})
    local observer = {}
    local traceback
    VoObservations.addObserver(t, "x", observer, function() traceback = debug.traceback() end)
    t.x = 1
    local line = traceback:match("\n%s*host/runtime/observations%.lua:(%d+): in function")
    assert.is_not_nil(line, traceback)
    assert.matches("entry%.callback%(", lineOf("host/runtime/observations.lua", tonumber(line)))
  end)
end)
