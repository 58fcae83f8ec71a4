-- Cost of the kill switch. Run with:
--   zephyn run bench/servicestatus/servicestatus_bench.lua [rounds]
--
-- Plug-ins load when the host first asks for them and the checker reads
-- its configuration once, so the script works in two steps: it writes 1000
-- plug-in folders (8 of them with identifiers of the service table) into a
-- temporary folder and runs itself again on a host with that folder as the
-- plug-in search path and the service address on the local test server
-- (zephyn.testServer, loopback); that run measures:
--
--   1. check with favorPrefsStatus for a table plug-in with a stored answer
--      (the status section's call), and for a plug-in outside the table:
--      microseconds of processor time per call, median of `rounds` runs of
--      1000 calls;
--   2. checkAllPlugins' first pass over the 1000 plug-ins, with nothing
--      stored (8 requests to the local server), and again with every
--      answer stored and fresh (no request): milliseconds of real time from
--      the call until the pass's task has ended, median of `rounds` passes
--      each (the stored answers are removed before each cold pass).

local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")
local median = B.median
local shellQuote = B.shellQuote
local writeFile = B.writeFile
local zephynProgram = B.zephynProgram

local PLUGINS = 1000
local CALLS = 1000
local MEASURE = "--measure"
local TABLE = {
  flickr = "com.tavix.zephyn.flickr", ftp = "com.tavix.zephyn.ftpupload",
  mail = "com.tavix.zephyn.mail", disk = "com.tavix.zephyn.harddrive",
  tether = "com.tavix.zephyn.tether", geotag = "com.tavix.zephyn.geotag",
  print = "com.tavix.zephyn.printshop", gallery = "com.tavix.zephyn.webgallery",
}
local HOST = "status.test"
local ADDRESS = "http://status.test/api/service_status/"

local function writePlugins(dir)
  local ids = {}
  for _, id in pairs(TABLE) do ids[#ids + 1] = id end
  table.sort(ids)
  for i = #ids + 1, PLUGINS do ids[i] = string.format("com.example.bench%04d", i) end
  for i, id in ipairs(ids) do
    local folder = string.format("%s/P%04d.zpplugin", dir, i)
    assert(os.execute("mkdir -p " .. shellQuote(folder)) == 0)
    writeFile(folder .. "/Info.lua", string.format(
      "return { ZpPluginIdentifier = %q, ZpPluginName = %q, ZpSdkVersion = 7.0,\n" ..
      "  VERSION = { major = 1, minor = 0, revision = 0 } }\n", id, "Bench " .. i))
  end
end

local function setUp(rounds)
  local dir = io.popen("mktemp -d"):read("*l")
  writePlugins(dir)
  local self = arg[0]
  local command = string.format("%s run --plugins %s --set KillSwitch.ServerAddress=%s %s %s %d",
    shellQuote(zephynProgram()), shellQuote(dir), ADDRESS, shellQuote(self), MEASURE, rounds)
  local status = os.execute(command)
  os.execute("rm -rf " .. shellQuote(dir))
  assert(status == 0, "the measuring run failed")
end

-- Microseconds of processor time per call of f, median of `rounds` runs.
local function perCall(rounds, f)
  local samples = {}
  for r = 1, rounds do
    collectgarbage("collect")
    local start = os.clock()
    for _ = 1, CALLS do f() end
    samples[r] = (os.clock() - start) * 1e6 / CALLS
  end
  return median(samples)
end

-- Milliseconds of real time of checkAllPlugins' first pass.
local function firstPass(Status)
  local start = zephyn.now()
  Status.checkAllPlugins()
  assert(zephyn.waitForTasks(60), "the first pass did not end")
  return (zephyn.now() - start) * 1000
end

local function measure(rounds)
  local routes = {}
  for key in pairs(TABLE) do
    routes["/api/service_status/zephyn/7.0:v1.0.0/win/en_us/" .. key .. ".json"] = {
      status = 200, body = '{"status":"ok","locale":"en_us","timestamp":1}' }
  end
  local server = zephyn.testServer { hostName = HOST, routes = routes, maxRequests = 8 * (rounds + 2), maxSeconds = 300 }
  local Status = import "VoServiceStatus"
  local Loader = import "VoSdkPluginLoader"
  local ZpPrefs = import "ZpPrefs"
  local count = 0
  for _ in Loader.allPlugins() do count = count + 1 end
  assert(count == PLUGINS, "expected " .. PLUGINS .. " plug-ins, found " .. count)

  local cold, warm = {}, {}
  for r = 1, rounds do
    for _, id in pairs(TABLE) do ZpPrefs.prefsForPlugin(id).KillSwitchResponse = nil end
    local before = server:requestCount()
    cold[r] = firstPass(Status)
    assert(server:requestCount() - before == 8, "the cold pass must ask 8 times")
    before = server:requestCount()
    warm[r] = firstPass(Status)
    assert(server:requestCount() == before, "the warm pass must not ask")
  end

  local inTable = perCall(rounds, function() Status.check { pluginId = TABLE.flickr, favorPrefsStatus = true } end)
  local outside = perCall(rounds, function() Status.check { pluginId = "com.example.bench0500", favorPrefsStatus = true } end)
  server:stop()

  print(string.format("check, favorPrefsStatus, table plug-in:      %8.1f us per call", inTable))
  print(string.format("check, favorPrefsStatus, outside the table:  %8.2f us per call", outside))
  print(string.format("checkAllPlugins first pass, 1000 plug-ins, 8 requests: %8.1f ms", median(cold)))
  print(string.format("checkAllPlugins first pass, 1000 plug-ins, all fresh:  %8.1f ms", median(warm)))
  print(string.format("(medians of %d rounds)", rounds))
end

local first, second = ...
if first == MEASURE then
  measure(tonumber(second) or 5)
else
  setUp(tonumber(first) or 5)
end
