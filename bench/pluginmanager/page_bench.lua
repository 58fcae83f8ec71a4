-- The browser backend of the Plug-in Manager at 10 and 10 000 plug-ins:
-- what the host spends and pushes for one select, one Disable and one
-- section collapsed (which leaves the list alone), and its memory with the
-- page's state against the loader's alone.
-- Run with: zephyn run bench/pluginmanager/page_bench.lua [rounds]
--
-- The script writes the plug-ins (one Info.lua each) into temporary search
-- folders and runs itself again on a host started with them; that run
-- shows the real Plug-in Manager headless and serves its page through a
-- stand-in of the web server (the backend's own spec hook), so that what
-- is measured is the host's side alone: the operation as the page posts
-- it, the turn that diffs the state and writes the patch. In each of
-- `rounds` rounds it selects another plug-in, presses Disable, then Enable,
-- collapses the first section and expands it again, adds a plug-in (which sorts into the middle of the list and is selected)
-- and removes it again;
-- times are processor milliseconds (the driver's operation and the turn),
-- medians of the rounds; bytes are the patch's, and the first state's once
-- (with the rows that follow it in the next turns).
-- Memory is the process's resident size (VmRSS) after the loader has
-- loaded, with the dialog shown and its page's state kept, and after the
-- rounds (with its peak, VmHWM, since the start), and the Lua heap's share
-- of the first two (collectgarbage "count"). The
-- browser's side (click to sections drawn) is page_bench.cjs.

local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")
local median = B.median
local shellQuote = B.shellQuote
local writeFile = B.writeFile
local zephynProgram = B.zephynProgram

local SIZES = { 10, 10000 }
local MEASURE = "--measure"
local kGoalBytes = 16 * 1024
local kGoalMemory = 1.5
local kGoalMemorySmall = 2
local kGoalChangeMs = 100
local kGoalFirstMs = 500

local function writePlugin(dir, serial)
  local folder = string.format("%s/P%05d.zpplugin", dir, serial)
  assert(os.execute("mkdir -p " .. shellQuote(folder)) == 0, "cannot make " .. folder)
  writeFile(folder .. "/Info.lua", string.format(
    "return {\n  ZpPluginIdentifier = %q,\n  ZpPluginName = %q,\n  ZpSdkVersion = 7.0,\n  VERSION = { major = 1 },\n}\n",
    string.format("com.example.bench.p%05d", serial), string.format("Bench plug-in %05d", (serial * 7919) % 10007)))
end

local function generateAndRun(script, rounds)
  local root = os.tmpname()
  os.remove(root)
  for _, size in ipairs(SIZES) do
    local dir = string.format("%s/set%d", root, size)
    for serial = 1, size do writePlugin(dir, serial) end
    local command = { shellQuote(zephynProgram()), "run", "--set", "Logging.level=none",
                      "--profile", shellQuote(root .. "/profile" .. size), "--plugins", shellQuote(dir),
                      shellQuote(script), MEASURE, tostring(rounds), tostring(size) }
    local pipe = assert(io.popen(table.concat(command, " ")))
    for line in pipe:lines() do print(line) end
    pipe:close()
  end
  os.execute("rm -rf " .. shellQuote(root))
end

local now = os.clock

-- The resident size now (VmRSS), or its peak so far (VmHWM).
local function residentKB(field)
  local file = io.open("/proc/self/status")
  if not file then return nil end
  local text = file:read("*a")
  file:close()
  return tonumber(text:match((field or "VmRSS") .. ":%s*(%d+)"))
end

-- A stand-in of the web server: keeps what was sent.
local function standIn()
  local server = { queue = {}, sent = {}, answers = {}, nextId = 0 }
  function server:next() return table.remove(self.queue, 1) end
  function server:answer(id, status, _, body) self.answers[id] = { status = status, body = body } end
  function server:send(_, event, data) self.sent[#self.sent + 1] = { event = event, bytes = #data } return true end
  function server:secondsWithoutPage() return nil end
  return server
end

local function measure(rounds, size)
  local cjson = require "cjson"
  local loaded = 0
  for _ in import("VoSdkPluginLoader").allPlugins() do loaded = loaded + 1 end
  assert(loaded >= size, string.format("expected %d plug-ins, got %d", size, loaded))
  collectgarbage("collect")
  local loaderKB, loaderHeapKB = residentKB(), collectgarbage("count")
  local server = standIn()
  local turn, finish = zephyn.webView().serveThrough(server)
  local results = { select = {}, disable = {}, selectBytes = {}, disableBytes = {}, add = {}, addBytes = {},
                    remove = {}, removeBytes = {}, collapse = {}, collapseBytes = {} }
  local extra = os.tmpname()
  os.remove(extra)
  local Loader, prefs = import("VoSdkPluginLoader"), import("VoPreferences").user

  -- The loader's side of Add (the plug-in chosen, installed, remembered
  -- as the selection) or of Remove, then the turn that pushes the row.
  local function change(operation)
    server.sent = {}
    local start = now()
    local result = operation()
    turn()
    local ms = (now() - start) * 1000
    local bytes = 0
    for _, m in ipairs(server.sent) do bytes = bytes + m.bytes end
    return ms, bytes, result
  end

  local function act(operation)
    server.nextId = server.nextId + 1
    server.queue[#server.queue + 1] = { kind = "request", id = server.nextId, method = "POST", path = "/api/action",
                                        query = {}, headers = {}, body = cjson.encode(operation) }
    server.sent = {}
    local start = now()
    turn()
    local ms = (now() - start) * 1000
    local answer = server.answers[server.nextId]
    assert(answer.status == 200, "the operation was refused: " .. answer.body)
    local bytes = 0
    for _, m in ipairs(server.sent) do bytes = bytes + m.bytes end
    return ms, bytes, server.sent[1] and server.sent[1].event
  end

  zephyn.view.onModalDialog(function(handle)
    server.queue[1] = { kind = "opened", id = 1, query = { patches = "1" } }
    local start = now()
    turn()
    local firstMs = (now() - start) * 1000
    local fullBytes = server.sent[1].bytes
    -- a long list's other rows follow, a share per turn
    local fillTurns, fillBytes = 0, 0
    start = now()
    repeat
      server.sent = {}
      turn()
      for _, m in ipairs(server.sent) do fillBytes = fillBytes + m.bytes end
      fillTurns = fillTurns + (server.sent[1] and 1 or 0)
    until not server.sent[1]
    local fillMs = (now() - start) * 1000
    collectgarbage("collect")
    local pageKB, pageHeapKB = residentKB(), collectgarbage("count")
    -- the views are found as a test finds them: the plain tree of every
    -- row (handle:tree()) is the bench's own garbage, not the host's
    local list = handle:find({ kind = "table_view" })
    for round = 1, rounds do
      local index = math.floor(size * round / (rounds + 1)) + 1
      local ms, bytes, event = act({ op = "select", view = list.id, index = index })
      assert(event == "patch", "a select sent a " .. tostring(event))
      results.select[round], results.selectBytes[round] = ms, bytes
      local disable = handle:find({ kind = "push_button", title = "Disable" })
      ms, bytes = act({ op = "press", view = disable.id })
      results.disable[round], results.disableBytes[round] = ms, bytes
      local enable = handle:find({ kind = "push_button", title = "Enable" })
      act({ op = "press", view = enable.id })
      local section = handle:find({ kind = "section" })
      ms, bytes = act({ op = "collapse", view = section.id })
      results.collapse[round], results.collapseBytes[round] = ms, bytes
      act({ op = "expand", view = section.id })

      writePlugin(extra, size + round)
      local folder = string.format("%s/P%05d.zpplugin", extra, size + round)
      local plugin
      ms, bytes, plugin = change(function()
        prefs.VoPluginManager_selectedPluginPath = folder
        return assert(Loader.installPluginAtPath(folder), "the plug-in was not installed")
      end)
      results.add[round], results.addBytes[round] = ms, bytes
      ms, bytes = change(function() Loader.uninstallPlugin(plugin) end)
      results.remove[round], results.removeBytes[round] = ms, bytes
    end
    collectgarbage("collect")
    local afterKB, peakKB = residentKB(), residentKB("VmHWM")
    print(string.format("%6d plug-ins: first state %8.1f KB in %7.1f ms (goal: first rows shown at most %d ms "
      .. "after the page loads); the other rows in %d turns, %7.1f ms, %8.1f KB", size, fullBytes / 1024, firstMs,
      kGoalFirstMs, fillTurns, fillMs, fillBytes / 1024))
    print(string.format("        host memory %6.1f MB with the page, %6.1f MB the loader alone (%.2f x, goal at most %.1f x)",
      pageKB / 1024, loaderKB / 1024, pageKB / loaderKB, size <= 10 and kGoalMemorySmall or kGoalMemory))
    print(string.format("        of which the Lua heap %6.1f MB with the page, %6.1f MB the loader alone (after a full collection)",
      pageHeapKB / 1024, loaderHeapKB / 1024))
    print(string.format("        select:  %7.1f ms, %7.1f KB pushed (median of %d)", median(results.select),
      median(results.selectBytes) / 1024, rounds))
    print(string.format("        Disable: %7.1f ms, %7.1f KB pushed (median of %d; goal at most %d KB)",
      median(results.disable), median(results.disableBytes) / 1024, rounds, kGoalBytes / 1024))
    print(string.format("        collapse: %6.1f ms, %7.1f KB pushed (median of %d)", median(results.collapse),
      median(results.collapseBytes) / 1024, rounds))
    print(string.format("        add:     %7.1f ms, %7.1f KB pushed (median of %d; goal at most %d ms, %d KB)",
      median(results.add), median(results.addBytes) / 1024, rounds, kGoalChangeMs, kGoalBytes / 1024))
    print(string.format("        remove:  %7.1f ms, %7.1f KB pushed (median of %d; goal at most %d ms, %d KB)",
      median(results.remove), median(results.removeBytes) / 1024, rounds, kGoalChangeMs, kGoalBytes / 1024))
    print(string.format("        after the adds and removes: host memory %6.1f MB (%.2f x the loader alone, goal at most %.1f x)",
      afterKB / 1024, afterKB / loaderKB, size <= 10 and kGoalMemorySmall or kGoalMemory))
    print(string.format("        peak host memory %6.1f MB (%.2f x the loader alone)", peakKB / 1024, peakKB / loaderKB))
    os.execute("rm -rf " .. shellQuote(extra))
    handle:close()
  end)
  import("VoPluginManager").showPluginManager()
  zephyn.view.onModalDialog(nil)
  finish()
end

if arg[1] == MEASURE then
  measure(tonumber(arg[2]), tonumber(arg[3]))
else
  generateAndRun(arg[0], tonumber(arg[1]) or 5)
end
