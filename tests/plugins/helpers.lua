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

-- One curl request (never through a proxy, limited to 5 s, its run to
-- 20 s) while the host answers on this thread: { code, head, body, exit }.
-- options: method, headers, body, address, scheme ("http"), pin (a key
-- the server's must be, its certificate otherwise unchecked).
function H.curl(port, path, options)
  options = options or {}
  local parts = { "curl -s --noproxy '*' --max-time 5 -D -" }
  if options.pin then parts[#parts + 1] = "--insecure --pinnedpubkey " .. shellQuote(options.pin) end
  if options.method then parts[#parts + 1] = "-X " .. options.method end
  for _, h in ipairs(options.headers or {}) do parts[#parts + 1] = "-H " .. shellQuote(h) end
  if options.body then parts[#parts + 1] = "--data-binary " .. shellQuote(options.body) end
  parts[#parts + 1] = shellQuote(("%s://%s:%d%s"):format(options.scheme or "http", options.address or "127.0.0.1",
    port, path))
  local out = assert(zephyn.runWhileServingHttp(table.concat(parts, " ") .. '; echo "#curl $?"', 20))
  local exit = tonumber(out:match("#curl (%d+)\n$"))
  out = out:gsub("#curl %d+\n$", "")
  local head, body = out:match("^(.-)\r\n\r\n(.*)$")
  return { code = head and tonumber(head:match("^HTTP/%S+ (%d+)")), head = head, body = body, exit = exit }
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
