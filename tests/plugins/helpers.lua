-- Shared by the plug-in loader specs: dofile(zephyn.specDir .. "/helpers.lua").
local H = {}

H.EXAMPLES = "examples/plugins"
H.FIXTURES = "tests/plugins/fixtures"

local function shellQuote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
H.quote = shellQuote

local function capture(command)
  local p = assert(io.popen(command))
  local out = p:read("*a")
  p:close()
  return out
end
H.capture = capture

function H.abs(path) return (capture("realpath " .. shellQuote(path)):gsub("\n$", "")) end

-- A fresh folder, removed after the case.
function H.tempDir(finally)
  local dir = (capture("mktemp -d"):gsub("\n$", ""))
  finally(function() os.execute("rm -rf " .. shellQuote(dir)) end)
  return dir
end

-- Copies a plug-in folder into `dir`; returns the copy's path.
function H.copyPlugin(source, dir)
  local name = source:match("([^/]+)$")
  assert(os.execute("cp -R " .. shellQuote(source) .. " " .. shellQuote(dir .. "/" .. name)) == 0)
  return dir .. "/" .. name
end

function H.writeFile(path, text)
  local f = assert(io.open(path, "w"))
  f:write(text)
  f:close()
end

function H.readFile(path)
  local f = io.open(path, "r")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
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
