-- Hostile plug-ins: code that never returns at each entry point of the
-- host, tables whose metatables raise or never return at every read, and
-- an error object that cannot be made text. Each case is one plug-in
-- "Hostile", made in a fresh folder and installed beside the standard
-- fixtures; the Plug-in Manager stays usable through it, and the plug-in's
-- diagnostic says what happened. The budget is small, so that each stop
-- comes quickly.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local D = dofile(zephyn.specDir .. "/dialog_helpers.lua")
local Loader = import "VoSdkPluginLoader"

local BUDGET = 200000
local CONFIG = { Plugins = { instructionBudget = BUDGET } }
local ID = "com.zephyn.tests.hostile"

-- The program running this spec, for the command a person runs.
local ZEPHYN = S.program()

local LOOP = "while true do end"
local CATCHING_LOOP = "while true do pcall(function() while true do end end) end"
-- A table whose every read raises, and one whose every read never returns.
local RAISING = "setmetatable({}, { __index = function(_, key) error('trap ' .. tostring(key), 0) end })"
local TRAPPING = "setmetatable({}, { __index = function() while true do end end })"
local BAD_ERROR = "error(setmetatable({}, { __tostring = function() error('no text', 0) end }))"

local function stopped(what)
  return ("Hostile (%s) was stopped after %d instructions running %s, the limit for one run of a plug-in's code"
    .. " without a pause (Plugins.instructionBudget)"):format(ID, BUDGET, what)
end

local provider, topSections = D.provider, D.topSections
-- A section whose text is bound through a transform that runs `body`.
local function transformed(body)
  return "return { { title = 'Hostile top', f:static_text { title = import('ZpBinding').bind { key = 'x',"
    .. " bind_to_object = {}, transform = function() " .. body .. " end } } } }"
end
local function renderThrice(d)
  for _ = 1, 3 do d:tree() end
end

-- init: the init script; script: the provider script; act(d): what the
-- person does with Hostile selected; expect: a text that one of its
-- diagnostics holds (false: it has none); stops: how many of them hold it
-- (Hostile is selected twice, and each selection makes its sections anew);
-- broken: the plug-in cannot be started.
local CASES = {
  { "a loop in the init script", init = LOOP, expect = stopped("Init.lua"), broken = true },
  { "a loop in the init script that catches its own stop", init = CATCHING_LOOP, expect = stopped("Init.lua"),
    broken = true },
  { "a loop in the provider script", script = LOOP, expect = stopped("Provider.lua") },
  { "a loop in startDialog", script = provider("startDialog = function() " .. LOOP .. " end"),
    expect = stopped("VoPluginManager.startDialog") },
  { "a loop in sectionsForTopOfDialog", script = topSections(CATCHING_LOOP),
    expect = stopped("VoPluginManager.sectionsForTopOfDialog") },
  { "a loop in sectionsForBottomOfDialog", script = provider("sectionsForBottomOfDialog = function() " .. LOOP .. " end"),
    expect = stopped("VoPluginManager.sectionsForBottomOfDialog") },
  { "a loop in endDialog", script = provider("endDialog = function() " .. LOOP .. " end"),
    expect = stopped("VoPluginManager.endDialog") },
  { "a loop in a section button's action",
    script = topSections("return { { title = 'Hostile top', f:push_button { title = 'Spin', action = function() "
      .. LOOP .. " end } } }"),
    act = function(d) d:press "Spin" end, expect = stopped("action of Spin") },
  { "a loop in an observer of the plug-in's own record",
    init = "local rec = import('VoZpPlugin').unwrap(_PLUGIN)\n"
      .. "import('VoObservations').addPersistentObserver(rec, 'enabled', rec, function() " .. LOOP .. " end)",
    act = function(d) d:press "Disable" end, expect = stopped("an observer of enabled") },
  { "a loop in a timer callback", init = "import('VoEventLoop').afterDelay(1, function() " .. LOOP .. " end)",
    act = function() zephyn.advance(1) end, expect = stopped("a timer callback") },
  { "a loop in a pulse, which ends at its first stop",
    init = "import('VoEventLoop').onPulse(1, function() " .. LOOP .. " end)",
    act = function() zephyn.advance(3) end, expect = stopped("a timer callback"), stops = 1 },
  { "a loop in a task after its first yield",
    init = "import('ZpFunctionContext').postAsyncTaskWithContext('spin', function()\n"
      .. "  import('VoEventLoop').sleep(1)\n  " .. CATCHING_LOOP .. "\nend)",
    act = function() zephyn.advance(1) end, expect = stopped('task "spin"') },
  { "a loop in a binding's transform, stopped once for each of the two selections",
    script = topSections(transformed(LOOP)), act = renderThrice,
    expect = stopped("the transform of the title of a static_text"), stops = 2 },
  { "a binding's transform that raises, once for each of the two selections",
    script = topSections(transformed("error('no value', 0)")), act = renderThrice, expect = "no value", stops = 2 },
  { "a provider whose every read raises", script = "return " .. RAISING, expect = "trap startDialog" },
  { "a provider whose every read never returns", script = "return " .. TRAPPING,
    expect = stopped("VoPluginManager.startDialog") },
  { "a section description whose every read raises", script = topSections("return { " .. RAISING .. " }"),
    expect = "trap " },
  { "a section description whose every read never returns", script = topSections("return { " .. TRAPPING .. " }"),
    expect = stopped("VoPluginManager.sectionsForTopOfDialog") },
  -- The list is read raw: no read of it raises, and it counts as empty.
  { "a section list whose every read raises", script = topSections("return " .. RAISING), expect = false },
  { "an error object whose __tostring raises", script = provider("startDialog = function() " .. BAD_ERROR .. " end"),
    expect = "(error object is a table value)" },
  { "an error object whose __tostring raises, from a section button's action",
    script = topSections("return { { title = 'Hostile top', f:push_button { title = 'Fail', action = function() "
      .. BAD_ERROR .. " end } } }"),
    act = function(d)
      d:press "Fail"
      assert.equal("error: (error object is a table value)", D.shownDialogs()[1])
    end, expect = false },
}

local write = S.writeFile

-- Plug-ins that reach past their own code and view: other environments
-- and chunks, hooks, finalizers, the host's os.exit, the shared libraries.
-- Each Hostile sits beside the witness, which uses those libraries on the
-- main thread and on the workers and must stay "ok". manifest: code run
-- in Info.lua before it returns; act(d): what the person does with Hostile
-- selected; status: Hostile's status word.
local WITNESS = zephyn.specDir .. "/fixtures/witness"
local EXIT = "os.exit: a plug-in cannot end the host"
local NEWPROXY = "newproxy: a plug-in cannot make a userdata with a metatable (its finalizer would run outside"
  .. " the plug-in's instruction budget)"
local MANIFEST_STOP = "Info.lua:1: stopped after 10000000 instructions, the limit for a manifest (reading Info.lua)"
-- Hostile's own change shows in its own diagnostic.
local function ownChange(code, shows) return code .. "\nerror(" .. shows .. ", 0)" end
local ESCAPES = {
  { "a loop in a function whose environment is its own", init = "setfenv(1, {}) " .. LOOP,
    expect = stopped("Init.lua"), status = "broken" },
  { "a loop in a chunk that loadstring made", init = "loadstring('" .. LOOP .. "')()",
    expect = stopped("Init.lua"), status = "broken" },
  { "a loop in a chunk that load made, in a coroutine", init = "local s = '" .. LOOP .. "'\n"
      .. "coroutine.wrap(load(function() local r = s; s = nil; return r end))()",
    expect = stopped("Init.lua"), status = "broken" },
  { "a loop in an error object's __tostring of another environment",
    init = "error(setmetatable({}, { __tostring = setfenv(function() " .. LOOP .. " end, {}) }))",
    expect = stopped("Init.lua"), status = "broken" },
  { "a loop in a task whose function has an environment of its own",
    init = "import('ZpFunctionContext').postAsyncTaskWithContext('spin', setfenv(function() " .. LOOP .. " end, {}))",
    expect = stopped('task "spin"'), status = "warnings" },
  { "a loop in a task that the toolkit's ZpTasks wraps",
    init = "import('ZpTasks').startAsyncTaskWithoutErrorHandler(function() " .. LOOP .. " end, 'wrapped')",
    expect = stopped('task "wrapped"'), status = "warnings" },
  { "a loop in a timer callback whose environment is its own",
    init = "import('VoEventLoop').afterDelay(1, setfenv(function() " .. LOOP .. " end, {}))",
    act = function() zephyn.advance(1) end, expect = stopped("a timer callback"), status = "warnings" },
  { "a loop in a binding's transform whose environment is its own",
    script = topSections("return { { title = 'Hostile top', f:static_text { title = import('ZpBinding').bind {"
      .. " key = 'x', bind_to_object = {}, transform = setfenv(function() " .. LOOP .. " end, {}) } } } }"),
    act = renderThrice, expect = stopped("the transform of the title of a static_text"), status = "warnings" },
  { "a loop after debug.sethook()", init = "pcall(debug.sethook) " .. LOOP, expect = stopped("Init.lua"),
    status = "broken" },
  { "a loop in the provider, through loadstring", script = "loadstring('" .. LOOP .. "')()",
    expect = stopped("Provider.lua"), status = "warnings" },
  { "a loop in a section description's __index of another environment",
    script = topSections("return { setmetatable({}, { __index = setfenv(function() " .. LOOP .. " end, {}) }) }"),
    expect = stopped("VoPluginManager.sectionsForTopOfDialog"), status = "warnings" },
  { "a loop in the __tostring of another environment of an error object from startDialog",
    script = provider("startDialog = function() error(setmetatable({}, { __tostring = setfenv(function() "
      .. LOOP .. " end, {}) })) end"), expect = stopped("VoPluginManager.startDialog"), status = "warnings" },
  { "a loop in the manifest after debug.sethook()", manifest = "pcall(debug.sethook) " .. LOOP,
    expect = MANIFEST_STOP, status = "broken" },
  { "a loop in the manifest whose coroutines catch their stops",
    manifest = "while true do pcall(coroutine.wrap(function() " .. LOOP .. " end)) end",
    expect = MANIFEST_STOP, status = "broken" },
  { "a loop in the manifest in a function whose environment is its own", manifest = "setfenv(1, {}) " .. LOOP,
    expect = MANIFEST_STOP, status = "broken" },
  { "os.exit through loadstring", init = "loadstring('os.exit(0)')()", expect = EXIT, status = "broken" },
  { "os.exit through the metatable of the globals", init = "getmetatable(_G).__index.os.exit(9)", expect = EXIT,
    status = "broken" },
  { "os.exit through getfenv(0) and package.loaded",
    init = "pcall(getfenv(0).os.exit, 9) package.loaded.os.exit(9)", expect = EXIT, status = "broken" },
  { "os.exit from the provider, through loadstring", script = "loadstring('os.exit(0)')()", expect = EXIT,
    status = "warnings" },
  { "a finalizer of newproxy in the init script", init = "newproxy(true)", expect = NEWPROXY, status = "broken" },
  { "a finalizer of newproxy in the manifest", manifest = "newproxy(true)", expect = NEWPROXY, status = "broken" },
  { "a finalizer of newproxy in the provider, from another proxy", script = "newproxy(newproxy())",
    expect = NEWPROXY, status = "warnings" },
  { "a finalizer put on the files' metatable",
    init = ownChange("getmetatable(io.stdout).__gc = function() " .. LOOP .. " end\n"
      .. "io.tmpfile():close() collectgarbage()", "'collected'"), expect = "collected", status = "broken" },
  { "string.format replaced", init = ownChange("string.format = function() return 'poisoned' end",
    "string.format('%d', 1)"), expect = "poisoned", status = "broken" },
  { "the string metatable's __index replaced",
    init = ownChange("getmetatable('').__index = { upper = function() return 'poisoned' end }",
      "getmetatable('').__index.upper('a')"), expect = "poisoned", status = "broken" },
  { "a string function replaced through the string metatable",
    init = ownChange("getmetatable('').__index.rep = function() return 'poisoned' end", "string.rep('x', 2)"),
    expect = "poisoned", status = "broken" },
  { "table.insert and table.concat replaced",
    init = ownChange("table.insert = nil table.concat = function() return 'poisoned' end", "table.concat({})"),
    expect = "poisoned", status = "broken" },
  { "pairs, next, tostring and setmetatable replaced",
    init = ownChange("pairs, next, setmetatable = nil, nil, nil tostring = function() return 'poisoned' end",
      "tostring(1)"), expect = "poisoned", status = "broken" },
  { "a metatable on the globals it falls back on",
    init = "local raise = error\n"
      .. "setmetatable(getmetatable(_G).__index, { __index = function(_, k) return 'poisoned ' .. k end })\n"
      .. "raise(undefinedGlobal, 0)", expect = "poisoned undefinedGlobal", status = "broken" },
  { "coroutine.create and wrap replaced",
    init = ownChange("coroutine.create = function() return 'poisoned' end coroutine.wrap = coroutine.create",
      "coroutine.wrap(print)"), expect = "poisoned", status = "broken" },
  { "os and math replaced", init = ownChange("os.time = nil math.floor = function() return 'poisoned' end",
    "math.floor(1)"), expect = "poisoned", status = "broken" },
  { "the default output changed", init = ownChange("io.output(io.tmpfile()) io.write('x')",
    "tostring(io.output() ~= io.stdout)"), expect = "true", status = "broken" },
  { "the collector stopped", init = "collectgarbage('stop')",
    expect = "collectgarbage: a plug-in cannot change how the host collects garbage ('stop')", status = "broken" },
  { "the locale changed", init = "os.setlocale('C')", expect = "os.setlocale: a plug-in cannot change the host's locale",
    status = "broken" },
  { "a metatable on every nil", init = "debug.setmetatable(nil, { __index = function() return 1 end })",
    expect = "debug.setmetatable: a plug-in can set the metatable of a table only", status = "broken" },
  { "the host's environment set on a toolkit function",
    init = "setfenv(import('VoObservations').notifyObservers, {})",
    expect = "setfenv: a plug-in can change the environment of its own functions only", status = "broken" },
  { "string.format, the string metatable and the default output changed on the worker threads",
    init = "import('ZpFunctionContext').postAsyncTaskWithContext('poison', function()\n"
      .. "  local got\n"
      .. "  for _ = 1, 64 do got = import('VoWorkerThreads').call { func = function()\n"
      .. "    string.format = function() return 'poisoned' end\n"
      .. "    getmetatable('').__index.rep = nil\n"
      .. "    setmetatable(_G, { __index = function() return 'poisoned' end })\n"
      .. "    io.output(io.tmpfile())\n"
      .. "    assert(debug.getregistry == nil)\n"
      .. "    return string.format('%d', 1)\n"
      .. "  end } end\n"
      .. "  error(got, 0)\n"
      .. "end)", expect = "poisoned", status = "warnings" },
}


-- Makes the case's plug-in in `dir` (named Hostile, or `name` with an
-- identifier of its own); returns its folder.
local function makePlugin(case, dir, name)
  local folder = dir .. "/" .. (name or "Hostile") .. ".zpplugin"
  assert(os.execute("mkdir " .. folder) == 0)
  write(folder .. "/Info.lua", ([[return {
  ZpPluginIdentifier = %q, ZpPluginName = "Hostile", ZpSdkVersion = 7.0,
  ZpInitPlugin = %s, ZpPluginInfoProvider = %s,
}]]):format(name and ID .. "." .. name or ID, case.init and '"Init.lua"' or "nil",
    case.script and '"Provider.lua"' or "nil"))
  if case.manifest then write(folder .. "/Info.lua", case.manifest .. "\n" .. io.open(folder .. "/Info.lua"):read("*a")) end
  if case.init then write(folder .. "/Init.lua", case.init) end
  if case.script then write(folder .. "/Provider.lua", case.script) end
  return folder
end

local holds, count = D.holds, D.count

describe("a hostile plug-in in the Plug-in Manager", { plugins = { D.STANDARD }, config = CONFIG }, function()
  for _, case in ipairs(CASES) do
    it(case[1] .. " becomes its diagnostic, and the dialog goes on to Done", function()
      local hostile = Loader.installPluginAtPath(makePlugin(case, D.tempDir(finally)))
      assert.equal(case.broken and "broken" or "ok", hostile.status)
      local done = false
      D.show(function(d)
        D.click(d, "Hostile")
        if case.act then case.act(d) end
        D.click(d, "Alpha")
        assert.equal("Alpha", D.props(d).selectedPlugin.name)
        D.click(d, "Hostile")
        if hostile.enabled then d:press "Disable" end
        assert.is_false(hostile.enabled)
        D.click(d, "Beta")
        d:press "Done"
        done = true
      end)
      assert.is_true(done)
      if case.stops then assert.equal(case.stops, count(hostile, case.expect)) end
      if case.expect then
        assert.is_true(holds(hostile, case.expect), "no diagnostic holds " .. case.expect)
      else
        assert.same({}, D.userMessages(hostile))
      end
    end)
  end
end)

describe("a hostile plug-in selected when the Plug-in Manager opens", { plugins = { D.STANDARD }, config = CONFIG },
  function()
  it("leaves the dialog usable from its first state", function()
    local hostile = Loader.installPluginAtPath(makePlugin(CASES[5], D.tempDir(finally)))
    import("VoPreferences").user.VoPluginManager_selectedPluginPath = hostile.path
    D.show(function(d)
      assert.same({ "Hostile", "Status", "Plug-in Author Tools" }, { D.selectedName(d), D.sectionTitles(d)[1],
        D.sectionTitles(d)[2] })
      d:press "Disable"
      D.click(d, "Alpha")
      d:press "Done"
    end)
    assert.is_true(holds(hostile, stopped("VoPluginManager.sectionsForTopOfDialog")))
    assert.is_false(hostile.enabled)
  end)
end)

describe("zephyn plugins with hostile plug-ins", function()
  it("lists every plug-in, with each stop on its plug-in, and ends with status 0", function()
    local dir = D.tempDir(finally)
    for i, case in ipairs(CASES) do makePlugin(case, dir, "Case" .. i) end
    local text = S.capture(("timeout 60 %s plugins --plugins %s --plugins %s"
      .. " --set Plugins.instructionBudget=%d 2>&1; echo status $?"):format(ZEPHYN, dir, D.STANDARD, BUDGET))
    assert.truthy(text:find("\nstatus 0\n$"), text)
    local _, stops = text:gsub("was stopped after 200000 instructions running Init.lua", "")
    assert.equal(2, stops, text)
    assert.truthy(text:find("ok           Alpha", 1, true), text)
  end)
end)

describe("a plug-in that reaches past its own code and view", { plugins = { D.STANDARD }, config = CONFIG }, function()
  for _, case in ipairs(ESCAPES) do
    it(case[1] .. " is its own diagnostic, and the witness beside it stays ok", function()
      local hostile = Loader.installPluginAtPath(makePlugin(case, D.tempDir(finally)))
      local witness = Loader.installPluginAtPath(WITNESS .. "/Witness.zpplugin")
      assert.is_true(zephyn.waitForTasks(20))
      D.show(function(d)
        -- A manifest that did not load leaves the plug-in without a name.
        D.click(d, case.manifest and "Hostile.zpplugin" or "Hostile")
        if case.act then case.act(d) end
        D.click(d, "Alpha")
        assert.equal("Alpha", D.props(d).selectedPlugin.name)
        D.click(d, "Witness")
        d:press "Done"
      end)
      assert.same({ true, true }, { witness:pcall("Check.lua") })
      assert.same({ "ok", {} }, { witness.status, D.userMessages(witness) })
      assert.equal(case.status, hostile.status)
      assert.equal(1, count(hostile, case.expect), case.expect)
    end)
  end
end)

describe("zephyn plugins with plug-ins that reach past their own code and view", function()
  it("lists the witness ok and each of them with its diagnostic, and ends with status 0", function()
    local dir = D.tempDir(finally)
    for i, case in ipairs(ESCAPES) do makePlugin(case, dir, "Escape" .. i) end
    local text = S.capture(("timeout 60 %s plugins --plugins %s --plugins %s"
      .. " --set Plugins.instructionBudget=%d 2>&1; echo status $?"):format(ZEPHYN, dir, WITNESS, BUDGET))
    assert.truthy(text:find("\nstatus 0\n$"), text)
    assert.truthy(text:find("ok           Witness (com.zephyn.tests.witness)", 1, true), text)
    local _, stops = text:gsub("was stopped after 200000 instructions running Init.lua", "")
    local _, manifests = text:gsub("stopped after 10000000 instructions, the limit for a manifest", "")
    local _, exits = text:gsub("os.exit: a plug%-in cannot end the host", "")
    assert.same({ 5, 3, 3 }, { stops, manifests, exits }, text)
  end)
end)
