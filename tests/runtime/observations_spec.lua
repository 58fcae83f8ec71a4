-- VoObservations: observable tables, observers of keys and of "ALL", plain
-- tables, and observers that change while a notification runs.

local VoObservations = import "VoObservations"
local makeTable, addObserver, addPersistentObserver, removeObserver, notifyObservers =
  VoObservations.makeTable, VoObservations.addObserver, VoObservations.addPersistentObserver,
  VoObservations.removeObserver, VoObservations.notifyObservers

local function errorOf(f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok)
  return (tostring(err):gsub("^[^:]+:%d+: ", ""))
end

-- A log of calls: log.callback(name) gives a callback that appends
-- "name key=value" to the log.
local function newLog()
  local log = {}
  function log.callback(name)
    return function(_, _, key, value)
      log[#log + 1] = ("%s %s=%s"):format(name, tostring(key), tostring(value))
    end
  end
  return log
end

describe("VoObservations", function()
  describe("observable tables", function()
    it("read and write like tables, starting from a copy of the initial table", function()
      local initial = { a = 1 }
      local t = makeTable(initial)
      initial.a = 2
      t.b = "two"
      assert.equal(1, t.a)
      assert.equal("two", t.b)
      assert.is_nil(initial.b)
      assert.is_true(VoObservations.isObservable(t))
      assert.is_false(VoObservations.isObservable(initial))
    end)

    it("can take a table as their store, not a copy, with its writes observed", function()
      local store = { a = 1 }
      local t = VoObservations.wrapTable(store)
      local log = newLog()
      addObserver(t, "ALL", log, log.callback("all"))
      t.a = 2
      assert.same({ "all a=2" }, { unpack(log) })
      assert.equal(store, VoObservations.rawTable(t))
      assert.equal("bad argument #1 to 'wrapTable' (table expected, got nil)", errorOf(VoObservations.wrapTable))
    end)

    it("are walked with VoObservations.pairs, ipairs and len, since the proxy itself is empty", function()
      local t = makeTable { "x", "y", name = "n" }
      assert.is_nil(next(t))
      assert.equal(0, #t)
      local seen = {}
      for k, v in VoObservations.pairs(t) do seen[k] = v end
      assert.same({ "x", "y", name = "n" }, seen)
      local list = {}
      for i, v in VoObservations.ipairs(t) do list[i] = v end
      assert.same({ "x", "y" }, list)
      assert.equal(2, VoObservations.len(t))
      assert.equal("n", VoObservations.rawTable(t).name)
    end)
  end)

  describe("observers", function()
    it("get the observer, the table, the key and the new and old values after a change", function()
      local t = makeTable { x = 1 }
      local target = {}
      local calls = {}
      addObserver(t, "x", target, function(...)
        calls[#calls + 1] = { n = select("#", ...), ... }
        assert.equal(select(4, ...), t.x)  -- the write is done before observers run
      end)
      t.x = 2
      t.x = 2      -- unchanged: nobody is told
      t.y = 3      -- another key
      t.x = nil
      assert.same({ { n = 5, target, t, "x", 2, 1 }, { n = 5, target, t, "x", nil, 2 } }, calls)
    end)

    it("of ALL see every key, in the order all observations were added", function()
      local t = makeTable()
      local log = newLog()
      addObserver(t, "x", log, log.callback("first"))
      addObserver(t, "ALL", log, log.callback("all"))
      addObserver(t, "x", log, log.callback("third"))
      t.x = 1
      t.y = 2
      assert.same({ "first x=1", "all x=1", "third x=1", "all y=2" }, { unpack(log) })
    end)

    it("are called by notifyObservers with the key's current value", function()
      local t = makeTable { x = 5 }
      local target = {}
      local calls = {}
      local function record(...) calls[#calls + 1] = { n = select("#", ...), ... } end
      addObserver(t, "x", target, record)
      addObserver(t, "ALL", target, record)
      notifyObservers(t, "x")
      notifyObservers(t, "other")
      assert.same({
        { n = 5, target, t, "x", 5, nil },
        { n = 5, target, t, "x", 5, nil },
        { n = 5, target, t, "other", nil, nil },
      }, calls)
    end)

    it("are added once for one observer, key and callback", function()
      local t = makeTable()
      local log = newLog()
      local callback = log.callback("once")
      addObserver(t, "x", log, callback)
      addObserver(t, "x", log, callback)
      addPersistentObserver(t, "x", log, callback)
      t.x = 1
      assert.same({ "once x=1" }, { unpack(log) })
    end)

    it("are removed by removeObserver for every key of that table only", function()
      local a, b = makeTable(), makeTable()
      local log, other = newLog(), {}
      addObserver(a, "x", log, log.callback("a.x"))
      addPersistentObserver(a, "ALL", log, log.callback("a.all"))
      addObserver(b, "x", log, log.callback("b.x"))
      addObserver(a, "x", other, function() log[#log + 1] = "other" end)
      removeObserver(a, log)
      a.x = 1
      b.x = 2
      removeObserver(makeTable(), log)  -- a table never observed
      assert.same({ "other", "b.x x=2" }, { unpack(log) })
    end)
  end)

  describe("plain tables", function()
    it("can be observed and notified; their writes are not seen", function()
      local Loader = { name = "loader" }
      local target = {}
      local calls = {}
      addPersistentObserver(Loader, "pluginListChanged", target, function(...)
        calls[#calls + 1] = { n = select("#", ...), ... }
      end)
      Loader.pluginListChanged = true
      notifyObservers(Loader, "pluginListChanged")
      assert.same({ { n = 5, target, Loader, "pluginListChanged", true, nil } }, calls)
    end)

    it("include class instances", function()
      local registry = import "VoClass" "Registry" { __newindex = function() error("read-only") end } ()
      local log = newLog()
      addObserver(registry, "serviceProviderListChanged", log, log.callback("changed"))
      notifyObservers(registry, "serviceProviderListChanged")
      assert.same({ "changed serviceProviderListChanged=nil" }, { unpack(log) })
    end)

    it("include tables whose metatable is protected", function()
      local locked = setmetatable({}, { __metatable = "locked" })
      local log = newLog()
      addObserver(locked, "x", log, log.callback("seen"))
      notifyObservers(locked, "x")
      assert.same({ "seen x=nil" }, { unpack(log) })
      assert.equal("locked", getmetatable(locked))
    end)
  end)

  describe("changes during a notification", function()
    it("skip an observer removed in the round and call one added in the round from the next change", function()
      local t = makeTable()
      local log = newLog()
      local late, removed = {}, {}
      addObserver(t, "x", log, function(_, _, _, value)
        log[#log + 1] = "first " .. value
        if value == 1 then
          removeObserver(t, removed)
          addObserver(t, "x", late, log.callback("late"))
        end
      end)
      addObserver(t, "ALL", removed, log.callback("removed"))
      t.x = 1
      t.x = 2
      assert.same({ "first 1", "first 2", "late x=2" }, { unpack(log) })
    end)

    it("let an observer remove itself", function()
      local t = makeTable()
      local count = 0
      local me = {}
      addObserver(t, "x", me, function(observer)
        count = count + 1
        removeObserver(t, observer)
      end)
      t.x = 1
      t.x = 2
      assert.equal(1, count)
    end)

    it("notify a write made by an observer at once, before the round goes on", function()
      local t = makeTable()
      local log = newLog()
      addObserver(t, "a", log, function(_, observed, _, value)
        log[#log + 1] = "a=" .. value
        observed.b = value * 10
        log[#log + 1] = "after b"
      end)
      addObserver(t, "b", log, log.callback("b"))
      addObserver(t, "a", log, log.callback("a again"))
      t.a = 1
      assert.same({ "a=1", "b b=10", "after b", "a again a=1" }, { unpack(log) })
    end)

    it("end the round when an observer fails; the error reaches the writer and the value stays", function()
      local t = makeTable()
      local log = newLog()
      addObserver(t, "x", log, function() error("observer failed", 0) end)
      addObserver(t, "x", log, log.callback("later"))
      assert.equal("observer failed", errorOf(function() t.x = 1 end))
      assert.equal(1, t.x)
      assert.same({}, { unpack(log) })
    end)
  end)

  describe("observer lifetime", function()
    -- Adds an observation whose observer only the observation and the
    -- weak probe can reach; the callback counts calls.
    local function observeWith(add, t, probe, counter)
      local observer = {}
      probe[1] = observer
      add(t, "x", observer, function() counter.calls = counter.calls + 1 end)
    end

    it("ends with the observer for addObserver and lasts for addPersistentObserver", function()
      for _, case in ipairs { { add = addObserver, calls = 1, alive = false },
                              { add = addPersistentObserver, calls = 2, alive = true } } do
        local t = makeTable()
        local probe = setmetatable({}, { __mode = "v" })
        local counter = { calls = 0 }
        observeWith(case.add, t, probe, counter)
        t.x = 1
        collectgarbage()
        collectgarbage()
        t.x = 2
        assert.equal(case.calls, counter.calls)
        assert.equal(case.alive, probe[1] ~= nil)
      end
    end)

    it("does not keep 20,000 plain tables whose observer refers to them", function()
      for _, case in ipairs { { name = "without a metatable", make = function() return {} end },
                              { name = "with one of their own", make = function() return setmetatable({}, {}) end } } do
        local alive = setmetatable({}, { __mode = "k" })
        collectgarbage("collect")
        local before = collectgarbage("count")
        for _ = 1, 20000 do
          local t = case.make()
          alive[t] = true
          addPersistentObserver(t, "x", t, function() return t end)
          addObserver(t, "ALL", { t }, function() return t end)
        end
        collectgarbage("collect")
        collectgarbage("collect")
        assert.is_nil(next(alive), case.name)
        assert.is_true(collectgarbage("count") - before < 200, case.name .. ": " .. collectgarbage("count") - before .. " KB kept")
      end
    end)
  end)

  describe("misuse", function()
    it("raises errors naming the function and the argument", function()
      local t = makeTable()
      local cases = {
        { function() makeTable(5) end, "bad argument #1 to 'makeTable' (table expected, got number)" },
        { function() addObserver(nil, "x", {}, print) end, "bad argument #1 to 'addObserver' (table expected, got nil)" },
        { function() addObserver(t, nil, {}, print) end, "bad argument #2 to 'addObserver' (key expected, got nil)" },
        { function() addPersistentObserver(t, "x", nil, print) end,
          "bad argument #3 to 'addPersistentObserver' (observer expected, got nil)" },
        { function() addObserver(t, "x", {}, "print") end, "bad argument #4 to 'addObserver' (function expected, got string)" },
        { function() removeObserver("t", {}) end, "bad argument #1 to 'removeObserver' (table expected, got string)" },
        { function() notifyObservers(t) end, "bad argument #2 to 'notifyObservers' (key expected, got nil)" },
      }
      for _, case in ipairs(cases) do
        assert.equal(case[2], errorOf(case[1]))
      end
    end)
  end)
end)
