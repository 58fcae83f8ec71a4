-- The floor of the plug-in loader: what loading a folder of plug-ins costs
-- in bare lua5.1 with LuaFileSystem, for loader_bench.lua to compare the
-- host's loader with.
--   lua5.1 bench/plugins/minimal_loader.lua FOLDER
-- Lists FOLDER, and for each *.zpplugin folder in it (sorted) reads its
-- Info.lua and runs it in an environment of its own under a count hook,
-- then indexes the record by identifier. Prints "load SECONDS" (processor
-- time, as the host's figure) and "peak KB" (VmHWM).
local lfs = require("lfs")

local LIMIT = 10000000
local dir = assert(arg[1], "usage: minimal_loader.lua FOLDER")

local function stop() error("stopped after " .. LIMIT .. " instructions", 2) end

local started = os.clock()
local names = {}
for name in lfs.dir(dir) do
  if name:find("%.zpplugin$") then names[#names + 1] = name end
end
table.sort(names)
local records, byId = {}, {}
for _, name in ipairs(names) do
  local path = dir .. "/" .. name
  if lfs.attributes(path, "mode") == "directory" then
    local file = io.open(path .. "/Info.lua", "rb")
    if file then
      local text = file:read("*a")
      file:close()
      local fn = loadstring(text, "@" .. name .. "/Info.lua")
      if fn then
        setfenv(fn, setmetatable({}, { __index = _G }))
        debug.sethook(stop, "", LIMIT)
        local ok, info = pcall(fn)
        debug.sethook()
        if ok and type(info) == "table" and type(info.ZpPluginIdentifier) == "string" then
          local rec = { path = path, id = info.ZpPluginIdentifier, name = info.ZpPluginName, info = info }
          records[#records + 1] = rec
          byId[rec.id] = rec
        end
      end
    end
  end
end
print("load", os.clock() - started)
print("count", #records)
for line in io.lines("/proc/self/status") do
  local kb = line:match("^VmHWM:%s*(%d+)")
  if kb then print("peak", kb) end
end
