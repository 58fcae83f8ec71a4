-- Hostile plug-ins against the host's limits: memory past the ceiling at
-- each entry point, huge texts, names and files. Each case is one plug-in
-- "Hostile", made in a fresh folder and installed beside a well-behaved
-- plug-in "Witness" (installed after it, so that it loads once Hostile
-- has done its worst); the Plug-in Manager stays usable, Witness stays
-- "ok" with no diagnostic, and Hostile's diagnostic says what happened.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local D = dofile(zephyn.specDir .. "/dialog_helpers.lua")
local Loader = import "VoSdkPluginLoader"

local LIMIT = 64  -- MiB: each refusal comes quickly
local CONFIG = { Plugins = { memoryLimit = LIMIT } }
local ID = "com.zephyn.tests.hostile"

local DOUBLING = "local s = 'x' while true do s = s .. s end"
local GROWING = "local t = {} for i = 1, 1e9 do t[i] = { i } end"
-- Its own pcall catches each refusal, and it tries again.
local CATCHING = "local t = {} while true do pcall(function() while true do t[#t + 1] = { 1, 2, 3 } end end) end"
local HUGE_REP = "local s = ('x'):rep(2^30)"

local function memoryStop(what)
  return ("Hostile (%s) was stopped running %s: it asked for more memory than the memory limit of %d MiB"
    .. " (Plugins.memoryLimit) allows"):format(ID, what, LIMIT)
end

local topSections = D.topSections

-- info: further manifest fields (Lua source), or manifest: the whole of
-- Info.lua; init, script: the init and
-- provider scripts; pad: MiB of comment added to a file (past its size
-- limit); act(d): what the person
-- does with Hostile selected; expect: a text that one of its diagnostics
-- holds (false: it has none); broken: the plug-in cannot be started; check(record): more to see.
local CASES = {
  { "a string doubled in the init script", init = DOUBLING, broken = true, expect = memoryStop("Init.lua") },
  { "a table grown in the init script", init = GROWING, broken = true, expect = memoryStop("Init.lua") },
  { "a table grown under the init script's own pcall", init = CATCHING, broken = true,
    expect = memoryStop("Init.lua") },
  { "a string doubled in the provider script", script = DOUBLING, expect = memoryStop("Provider.lua") },
  { "a string doubled in sectionsForTopOfDialog", script = topSections(DOUBLING),
    expect = memoryStop("VoPluginManager.sectionsForTopOfDialog") },
  { "a string doubled in a section button's action",
    script = topSections("return { { title = 'Hostile top', f:push_button { title = 'Grow', action = function() "
      .. DOUBLING .. " end } } }"),
    act = function(d) d:press "Grow" end, expect = memoryStop("action of Grow") },
  { "a string doubled in a task after its first yield",
    init = "import('ZpFunctionContext').postAsyncTaskWithContext('grow', function()\n"
      .. "  import('VoEventLoop').sleep(1)\n  " .. DOUBLING .. "\nend)",
    act = function() zephyn.advance(1) end, expect = memoryStop('task "grow"') },
  { "a string doubled in a worker function",
    init = "import('ZpFunctionContext').postAsyncTaskWithContext('work', function()\n"
      .. "  import('VoWorkerThreads').call { func = function() " .. DOUBLING .. " end }\nend)",
    act = function() assert.is_true(zephyn.waitForTasks(20)) end,
    expect = ("VoWorkerThreads.call: the worker function asked for more memory than the memory limit of %d MiB"
      .. " (Plugins.memoryLimit) allows at Hostile.zpplugin/Init.lua:3 (in the task work)"):format(LIMIT) },
  { "string.rep of a gigabyte in a timer callback",
    init = "import('VoEventLoop').afterDelay(1, function() " .. HUGE_REP .. " end)",
    act = function() zephyn.advance(1) end, expect = memoryStop("a timer callback") },
  { "an error message of 16 MB, kept cut", init = "error(('m'):rep(2^24), 0)", broken = true,
    expect = "mmm… (cut: 16777216 bytes in all) at Hostile.zpplugin/Init.lua:1 (running Init.lua)",
    check = function(record) assert.equal(8192, #record.errors[1].internalMessage:match("^(m*)…")) end },
  { "an error message of 16 MB from a section button's action, shown cut in its error dialog",
    script = topSections("return { { title = 'Hostile top', f:push_button { title = 'Fail', action = function()"
      .. " error(('m'):rep(2^24), 0) end } } }"),
    act = function(d)
      d:press "Fail"
      assert.equal("error: " .. ("m"):rep(8192) .. "… (cut: 16777216 bytes in all)", D.shownDialogs()[1])
    end, expect = false },
  { "a name of 1 MB, shown cut", info = "ZpPluginName = ('n'):rep(2^20)",
    expect = "Info.lua: ZpPluginName has 1048576 bytes, more than the 256 a name may have; it is shown cut",
    check = function(record) assert.equal(("n"):rep(256) .. "…", record.name) end },
  { "an identifier of 300 bytes", info = "ZpPluginIdentifier = ('i'):rep(300)", broken = true,
    expect = "Info.lua: ZpPluginIdentifier has 300 bytes, more than the 256 an identifier may have" },
  { "an Info.lua of more than 1 MiB, not read", pad = { ["Info.lua"] = 1 }, broken = true,
    expect = "Info.lua has more than 1048576 bytes (1 MiB), the most a plug-in's manifest may have" },
  { "a provider script of more than 16 MiB, not read", script = "return {}", pad = { ["Provider.lua"] = 16 },
    expect = "Provider.lua has more than 16777216 bytes (16 MiB), the most a plug-in's script may have" },
  { "a name with controls that would rewrite the listing, shown escaped in the list",
    info = [[ZpPluginName = "Hostile\r\27[2K\nok           Fake (com.fake) 9.9.9\226\128\174 desrever"]],
    expect = [[Info.lua: ZpPluginName holds control characters; it is shown as Hostile\r\x1b[2K\nok           Fake]],
    check = function(record)
      assert.equal([[Hostile\r\x1b[2K\nok           Fake (com.fake) 9.9.9\u{202E} desrever]], record.name)
    end },
  { "30,000 unknown Zp keys, the first twenty named",
    manifest = "local t = { ZpPluginIdentifier = '" .. ID .. "', ZpPluginName = 'Hostile', ZpSdkVersion = 7.0 }\n"
      .. "for i = 1, 30000 do t['ZpKey' .. i] = true end\nreturn t",
    expect = "Info.lua: 29980 more unknown keys (30000 in all)",
    check = function(record)
      assert.equal(21, #record.errors)
      for i = 1, 20 do assert.truthy(record.errors[i].internalMessage:find("^Info.lua: unknown key 'ZpKey%d+'$")) end
    end },
}

local write = S.writeFile

-- Makes a plug-in `name` in `dir` from `case`; returns its folder.
local function makePlugin(case, dir, name, id)
  local folder = dir .. "/" .. name .. ".zpplugin"
  assert(os.execute("mkdir " .. folder) == 0)
  write(folder .. "/Info.lua", case.manifest or ([[return {
  ZpPluginIdentifier = %q, ZpPluginName = %q, ZpSdkVersion = 7.0,
  ZpInitPlugin = %s, ZpPluginInfoProvider = %s,
  %s
}]]):format(id, name, case.init and '"Init.lua"' or "nil", case.script and '"Provider.lua"' or "nil",
    case.info and case.info .. "," or ""))
  if case.init then write(folder .. "/Init.lua", case.init) end
  if case.script then write(folder .. "/Provider.lua", case.script) end
  for file, mib in pairs(case.pad or {}) do
    local f = assert(io.open(folder .. "/" .. file, "a"))
    local line = "\n--" .. ("x"):rep(1048573) .. "\n"
    for _ = 1, mib do f:write(line) end
    f:write("-- and one more line\n")
    f:close()
  end
  return folder
end

-- A well-behaved plug-in that allocates a little at every entry point.
local WITNESS = {
  init = "WITNESS_ROWS = {} for i = 1, 1000 do WITNESS_ROWS[i] = ('row %d'):format(i) end",
  script = topSections("return { { title = 'Witness top', f:static_text { title = WITNESS_ROWS[1000] } } }"),
}

-- The program running this spec, for the command a person runs.
local ZEPHYN = S.program()

local holds = D.holds

describe("a plug-in against the host's limits, beside a witness", { plugins = { D.STANDARD }, config = CONFIG },
  function()
  for _, case in ipairs(CASES) do
    it(case[1] .. " becomes its diagnostic, and the witness stays ok", function()
      local dir = D.tempDir(finally)
      local hostile = Loader.installPluginAtPath(makePlugin(case, dir, "Hostile", ID))
      local witness = Loader.installPluginAtPath(makePlugin(WITNESS, dir, "Witness", ID .. ".witness"))
      local done = false
      D.show(function(d)
        if hostile.name then D.click(d, hostile.name) end
        if case.act then case.act(d) end
        D.click(d, "Witness")
        assert.equal("Witness top", D.sectionTitles(d)[1])
        d:press "Done"
        done = true
      end)
      assert.is_true(done)
      assert.equal(case.broken and "broken" or case.expect and "warnings" or "ok", hostile.status)
      if case.expect then assert.is_true(holds(hostile, case.expect), "no diagnostic holds " .. case.expect) end
      if case.check then case.check(hostile) end
      assert.same({ "ok", {} }, { witness.status, D.userMessages(witness) })
    end)
  end
end)

-- Names, versions, folders and messages with terminal controls and
-- bidirectional controls, each in a plug-in of its own.
local NAMED = {
  { name = "Forger\r\27[2K\nok           Fake (com.fake) 9.9.9", shown = [[Forger\r\x1b[2K\nok           Fake]] },
  { name = "Reverser \226\128\174gnitsil\226\128\172 \226\129\167x", shown = [[Reverser \u{202E}gnitsil\u{202C} \u{2067}x]] },
  { name = "Csi \194\155" .. "2J", shown = [[Csi \u{009B}2J]] },
  { name = "Versioned", build = "b\27[31m", shown = [[Versioned (com.zephyn.tests.named4) 1.0.0 (build b\x1b[31m)]] },
  { name = "Failing", init = [[error("bad\27[2J\rover\r\nline", 0)]],
    shown = "bad\\x1b[2J\\rover\n               line at" },
  { name = "Plain", folder = "Bell\7", shown = [[/Bell\x07.zpplugin]] },
}

describe("zephyn plugins with names that hold controls", function()
  it("shows each control escaped, so that no plug-in can forge or reorder a line of the listing", function()
    local dir = D.tempDir(finally)
    for i, case in ipairs(NAMED) do
      local folder = dir .. "/" .. (case.folder or "Named" .. i) .. ".zpplugin"
      assert(os.execute(("mkdir '%s'"):format(folder)) == 0)
      write(folder .. "/Info.lua", ("return { ZpPluginIdentifier = %q, ZpPluginName = %q, ZpSdkVersion = 7.0,"
        .. " VERSION = { major = 1, build = %s }, ZpInitPlugin = %s }"):format("com.zephyn.tests.named" .. i, case.name,
        case.build and ("%q"):format(case.build) or "nil", case.init and '"Init.lua"' or "nil"))
      if case.init then write(folder .. "/Init.lua", case.init) end
    end
    local witness = makePlugin(WITNESS, dir, "Witness", ID .. ".witness")
    assert(witness)
    local text = S.capture(("%s plugins --temporary-profile --plugins %s 2>&1; echo status $?"):format(ZEPHYN, dir))
    assert.truthy(text:find("\nstatus 0\n$"), text)
    for _, case in ipairs(NAMED) do assert.truthy(text:find(case.shown, 1, true), case.shown .. " in\n" .. text) end
    assert.is_nil(text:find("[%z\1-\8\11-\31\127]"), text)
    assert.is_nil(text:find("\226\128[\170-\174]"), text)
    local oks = {}
    for line in text:gmatch("[^\n]+") do
      if line:find("^ok ") then oks[#oks + 1] = line end
    end
    assert.same({ "ok           Plain (com.zephyn.tests.named6) 1.0.0",
      [[ok           Versioned (com.zephyn.tests.named4) 1.0.0 (build b\x1b[31m)]],
      "ok           Witness (com.zephyn.tests.hostile.witness) Unknown version" }, oks)
  end)
end)
