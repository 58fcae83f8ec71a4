-- What a worker function changes in the tables nested in its worker
-- state's shared ones (package's own tables among them) and in the
-- metatables of the files they hold is undone before the next function
-- runs there; what could not be undone is refused.

-- Runs VoWorkerThreads.call(args) in a task and returns its packed results.
local function call(args)
  local result
  import("VoEventLoop").pcall(function()
    import("ZpFunctionContext").postAsyncTaskWithContext("spec task", function()
      local function pack(...) return { n = select("#", ...), ... } end
      result = pack(import("VoEventLoop").pcall(function() return import("VoWorkerThreads").call(args) end))
    end)
  end)
  assert.is_true(zephyn.waitForTasks(20))
  return result
end

describe("a worker function's change to what the shared tables hold", function()
  local cases = {
    { "a loader put first in package.loaders",
      function() table.insert(package.loaders, 1, function() return function() return "planted" end end) end,
      function() return #package.loaders, type(package.loaders[1]("nothing")) end },
    { "a module planted in package.preload",
      function() package.preload.planted = function() return "planted" end end,
      function() return type(package.preload.planted), pcall(require, "planted") end },
    { "another globals table for the worker's thread (setfenv(0, t))",
      function() setfenv(0, { loadstring = function() return function() return "planted" end end }) end,
      function() return loadstring("return 'own'")() end },
    { "a metatable of its own on io.stderr, whose methods the next function would call",
      function() debug.setmetatable(io.stderr, { __index = function() return function() return "hijacked" end end }) end,
      function() return getmetatable(io.stderr) == getmetatable(io.stdout), (io.stderr:write("")) == io.stderr end },
  }
  for _, case in ipairs(cases) do
    it("is undone before the next function: " .. case[1], function()
      local before = call { func = case[3] }
      -- Sequential calls share a worker, so the next one would see it.
      for _ = 1, 4 do
        assert.same({ n = 1, true }, call { func = case[2] })
        assert.same(before, call { func = case[3] })
      end
    end)
  end
end)

describe("a worker function's debug.setfenv", function()
  local cases = {
    { "a C function's", function() debug.setfenv(io.write, {}) end },
    { "a file's", function() debug.setfenv(io.stdout, {}) end },
  }
  for _, case in ipairs(cases) do
    it("refuses " .. case[1] .. " environment, which the library's code needs", function()
      local refused = call { func = case[2] }
      refused[2] = refused[2]:gsub("^[^:]+:%d+: ", "")
      assert.same({ n = 2, false,
        "debug.setfenv: a worker function cannot change the environment of a C function or a userdata" }, refused)
      assert.same({ n = 2, true, true }, call { func = function() return (pcall(io.write, "")) end })
    end)
  end

  it("changes a Lua function's", function()
    assert.same({ n = 2, true, "own" }, call { func = function()
      local getfenv = getfenv
      local function f() return getfenv(1).value end
      debug.setfenv(f, { value = "own" })
      return f()
    end })
  end)
end)

describe("a worker function's debug.sethook", function()
  it("is refused, so that no hook runs inside the next function and reads its locals", function()
    local refused = call { func = function()
      debug.sethook(function() end, "", 1)
    end }
    refused[2] = refused[2]:gsub("^[^:]+:%d+: ", "")
    assert.same({ n = 2, false, "debug.sethook: a worker function cannot set hooks" }, refused)
    assert.same({ n = 2, true, true }, call { func = function() return debug.gethook() == nil end })
  end)
end)
