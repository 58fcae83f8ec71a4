-- Shared by the plug-in loader specs: dofile(zephyn.specDir .. "/helpers.lua").
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local H = {}

H.EXAMPLES = "examples/plugins"
H.FIXTURES = "tests/plugins/fixtures"

local shellQuote = S.quote
H.quote, H.capture, H.abs, H.tempDir = S.quote, S.capture, S.abs, S.tempDir
H.writeFile, H.readFile, H.program = S.writeFile, S.readFile, S.program

-- Copies a plug-in folder into `dir`; returns the copy's path.
function H.copyPlugin(source, dir)
  local name = source:match("([^/]+)$")
  assert(os.execute("cp -R " .. shellQuote(source) .. " " .. shellQuote(dir .. "/" .. name)) == 0)
  return dir .. "/" .. name
end

function H.plugins()
  local list = {}
  for _, rec in (import "VoSdkPluginLoader").allPlugins() do list[#list + 1] = rec end
  return list
end

function H.byId(id)
  for _, rec in ipairs(H.plugins()) do if rec.id == id then return rec end end
end

-- The message of the error fn raises, without its "file:line: " prefix.
function H.errorOf(fn, ...)
  local ok, e = pcall(fn, ...)
  assert(not ok, "an error was expected")
  return (tostring(e):gsub("^[^:\n]*:%d+: ", ""))
end

-- The messages the loader logged, oldest first.
function H.loaderLog()
  local out = {}
  for _, r in ipairs(zephyn.logged()) do
    if r.logger == "VoSdkPluginLoader" then out[#out + 1] = r.level .. ": " .. r.message end
  end
  return out
end

-- Counts the loader's announcements.
function H.countAnnouncements()
  local Observations = import "VoObservations"
  local counter = { n = 0 }
  Observations.addPersistentObserver(import "VoSdkPluginLoader", "pluginListChanged", counter,
    function(c) c.n = c.n + 1 end)
  return counter
end

return H
