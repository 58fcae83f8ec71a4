-- ZpLogger: named loggers, messages of any values, levels and destination.

local function messages()
  local list = {}
  for i, entry in ipairs(zephyn.logged()) do
    list[i] = entry.logger .. " " .. entry.level .. " " .. entry.message
  end
  return list
end

describe("ZpLogger", function()
  it("logs as a method and as a plain function", function()
    local log = import "ZpLogger" ("Spec")
    log:info("method")
    log.info("dot")
    log.error("failed")
    assert.same({ "Spec info method", "Spec info dot", "Spec error failed" }, messages())
  end)

  it("joins values of any type into one message", function()
    local log = import "ZpLogger" ("Spec")
    local shown = setmetatable({}, { __tostring = function() return "shown" end })
    log:info("a", 1, nil, true, shown)
    log:info()
    assert.same({ "Spec info a 1 nil true shown", "Spec info " }, messages())
  end)

  it("gives one logger per name", function()
    local ZpLogger = import "ZpLogger"
    assert.equal(ZpLogger "A", ZpLogger "A")
    assert.are_not.equal(ZpLogger "A", ZpLogger "B")
    assert.equal("A", ZpLogger("A").name)
  end)

  describe("levels", function()
    local cases = {
      { "info by default", nil, { "Spec info i", "Spec warning w", "Spec error e" } },
      { "debug", "debug", { "Spec debug d", "Spec info i", "Spec warning w", "Spec error e" } },
      { "warning", "warning", { "Spec warning w", "Spec error e" } },
      { "error", "error", { "Spec error e" } },
      { "none", "none", {} },
    }
    for _, case in ipairs(cases) do
      it(case[1], { config = { Logging = { level = case[2] } } }, function()
        local log = import "ZpLogger" ("Spec")
        log:debug("d")
        log:info("i")
        log:warning("w")
        log:error("e")
        assert.same(case[3], messages())
      end)
    end
  end)

  -- The describe blocks run again for each case, in the same process: the
  -- path must not vary within a run, and two runs at once (two checkouts)
  -- must not share it, so it names the process.
  local stat = assert(io.open("/proc/self/stat"))
  local pid = stat:read("*n")
  stat:close()
  local path = ("%s/zephyn-logger-spec-%d.log"):format(os.getenv("TMPDIR") or "/tmp", pid)
  it("writes to the configured file", { config = { Logging = { file = path } } }, function()
    finally(function() os.remove(path) end)
    import "ZpLogger" ("Spec"):info("to the file", 42)
    local f = assert(io.open(path))
    local text = f:read("*a")
    f:close()
    assert.matches("%d%d%d%d%-%d%d%-%d%d %d%d:%d%d:%d%d info Spec: to the file 42\n$", text)
  end)

  it("needs a name", function()
    local ok, err = pcall(import "ZpLogger", nil)
    assert.is_false(ok)
    assert.equal("bad argument #1 to 'ZpLogger' (string expected, got nil)", err)
  end)
end)
