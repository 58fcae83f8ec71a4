-- Shared by the service-status specs: dofile(zephyn.specDir .. "/helpers.lua").
--
-- The endpoint is zephyn.testServer under the host name "status.test":
-- every case's configuration names http://status.test/api/service_status/,
-- and the server started by the case answers for that name.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local H = {}

H.FIXTURES = "tests/servicestatus/fixtures"
H.HOST = "status.test"
H.ADDRESS = "http://status.test/api/service_status/"
H.FLICKR = "com.tavix.zephyn.flickr"
H.MAIL = "com.tavix.zephyn.mail"
H.OUTSIDE = "com.example.outside"
H.DO_NOT_SHOW = "NOtShowKillSwitchAnyMore"

-- Case options: the fixture plug-ins, the test address, debug logging.
function H.options(more)
  local options = {
    plugins = { H.FIXTURES },
    config = { KillSwitch = { ServerAddress = H.ADDRESS }, Logging = { level = "debug" } },
  }
  for k, v in pairs(more or {}) do
    if k == "config" then
      for group, values in pairs(v) do
        options.config[group] = options.config[group] or {}
        for key, value in pairs(values) do options.config[group][key] = value end
      end
    else
      options[k] = v
    end
  end
  return options
end

-- The request path of a service key on this host (version 7.0, Windows,
-- en_us unless told).
function H.path(key, pluginVersion, locale)
  return "/api/service_status/zephyn/7.0:v" .. (pluginVersion or "1.0.0.0") .. "/win/"
    .. (locale or "en_us") .. "/" .. key .. ".json"
end
H.FLICKR_PATH = H.path("flickr", "2.1.0")
H.MAIL_PATH = H.path("mail")

-- The case's servers, kept until its host closes: a case that reaches its
-- server only by the host name would otherwise lose it to the collector.
local servers = {}

-- A test server for "status.test" with these routes, bounded in requests
-- and run time.
function H.server(routes, options)
  local settings = { hostName = H.HOST, routes = routes or {}, maxRequests = 50, maxSeconds = 30 }
  for k, v in pairs(options or {}) do settings[k] = v end
  local server = zephyn.testServer(settings)
  servers[#servers + 1] = server
  return server
end

-- A 200 answer carrying the JSON text of `record`.
function H.json(record)
  return { status = 200, body = zephyn.require("JSON20100507").encode(record),
           headers = { ["Content-Type"] = "application/json" } }
end

-- Runs fn(...) as a task and waits (at most 20 s of real time) until it and
-- the host work it waits on are done; returns fn's results, or raises its
-- error.
function H.inTask(fn, ...)
  local args, n = { ... }, select("#", ...)
  local outcome
  import("ZpFunctionContext").postAsyncTaskWithContext("spec task", function()
    outcome = { import("VoEventLoop").pcall(fn, unpack(args, 1, n)) }
  end)
  assert(zephyn.waitForTasks(20), "the task still waits on the host")
  assert(outcome, "the task did not finish")
  if not outcome[1] then error(outcome[2], 0) end
  return unpack(outcome, 2)
end

function H.check(args)
  return H.inTask(function() return import("VoServiceStatus").check(args) end)
end

function H.plugin(id)
  for _, rec in (import "VoSdkPluginLoader").allPlugins() do
    if rec.id == id then return rec end
  end
end

function H.prefs(id) return import("ZpPrefs").prefsForPlugin(id) end

-- A stored answer, received `age` seconds ago (0 by default).
function H.store(id, record, age)
  local stored = {}
  for k, v in pairs(record) do stored[k] = v end
  stored.locale = stored.locale or "en_us"
  stored.localOSTime = os.time() - (age or 0)
  H.prefs(id).KillSwitchResponse = stored
  return stored
end

-- What a logger logged, oldest first, as "level: message".
function H.logged(logger)
  local list = {}
  for _, r in ipairs(zephyn.logged()) do
    if r.logger == logger then list[#list + 1] = r.level .. ": " .. r.message end
  end
  return list
end

-- The dialogs shown, as { kind, text, info }.
function H.dialogs()
  local list = {}
  for _, d in ipairs(zephyn.dialogs()) do list[#list + 1] = { d.kind, d.text, d.info } end
  return list
end

-- Commands run as a person runs them.
H.quote = S.quote

-- The command's output (stdout and stderr) and exit status.
function H.run(command)
  local p = assert(io.popen(command .. " 2>&1; echo \"exit $?\""))
  local out = p:read("*a")
  p:close()
  local text, status = out:match("^(.-)exit (%d+)\n$")
  return text, tonumber(status)
end

-- `zephyn WORDS` with the program running this spec: its output and status.
function H.zephyn(words)
  return H.run(H.quote(S.program()) .. " " .. words)
end

-- The module's own service table, { { key =, id = }, ... }, as its source
-- (read from the repository root, where specs run) holds it.
function H.sourceServices()
  local source = assert(zephyn.readFile("modules/servicestatus/VoServiceStatus.lua"))
  local block = assert(source:match("\nlocal SERVICES = (%b{})"), "no SERVICES table in VoServiceStatus.lua")
  return assert(loadstring("return " .. block))()
end

return H
