-- The memory ceiling of the host's allocator: Plugins.memoryLimit bounds
-- the bytes of every Lua state of the host (the main state and its
-- workers); an allocation past it fails with Lua's "not enough memory",
-- and the host goes on. (What a plug-in's code gets past it is in
-- tests/pluginmanager/hostile_limits_spec.lua.)
local MiB = 1048576
local LIMIT = 64

local function doubled() local s = "x" while true do s = s .. s end end

local function inTask(f)
  local result
  import("ZpFunctionContext").postAsyncTaskWithContext("spec task", function()
    result = { import("VoEventLoop").pcall(f) }
  end)
  assert.is_true(zephyn.waitForTasks(20))
  return result
end

describe("the memory ceiling", { config = { Plugins = { memoryLimit = LIMIT } } }, function()
  it("is Plugins.memoryLimit, in MiB", function()
    assert.equal(LIMIT * MiB, zephyn.memory().limit)
  end)

  it("refuses the allocation past it, and the state allocates again once the garbage is collected", function()
    local refusals = zephyn.memory().refusals
    local table_of = function() local t = {} for i = 1, 1e9 do t[i] = { i } end return t end
    for _, hog in ipairs { doubled, table_of, function() return ("x"):rep(2 ^ 30) end } do
      -- Nothing here may allocate before the collection.
      local ok, message = pcall(hog)
      collectgarbage()
      assert.same({ false, "not enough memory" }, { ok, message })
      assert.is_true(zephyn.memory().inUse < LIMIT * MiB / 2)
    end
    assert.equal(refusals + 3, zephyn.memory().refusals)
    assert.equal(8 * MiB, #("y"):rep(8 * MiB))
  end)

  it("counts the worker states too: a worker function past it fails in the calling task", function()
    local result = inTask(function()
      return import("VoWorkerThreads").call { func = function() local s = "x" while true do s = s .. s end end }
    end)
    assert.same({ false, "VoWorkerThreads.call: the worker function asked for more memory than the memory limit of"
      .. " 64 MiB (Plugins.memoryLimit) allows" }, result)
    local after = inTask(function()
      return import("VoWorkerThreads").call { func = function() return #("z"):rep(1000) end }
    end)
    assert.same({ true, 1000 }, after)
  end)
end)

describe("the memory ceiling by default", function()
  it("is at most 2 GiB and leaves room for the toolkit", function()
    local limit = zephyn.memory().limit
    assert.is_true(limit <= 2048 * MiB and limit >= 64 * MiB, tostring(limit))
  end)
end)

describe("a bad Plugins.memoryLimit", function()
  for _, value in ipairs { 8, 100.5, "lots" } do
    it("(" .. tostring(value) .. ") is logged, and the default kept", { config = { Plugins = { memoryLimit = value } } },
      function()
      local default = zephyn.memory().limit
      local found = false
      for _, record in ipairs(zephyn.logged()) do
        if record.message == ("Plugins.memoryLimit must be a whole number of MiB of at least 32; using %d")
            :format(default / MiB) then
          found = true
        end
      end
      assert.is_true(found)
    end)
  end
end)
