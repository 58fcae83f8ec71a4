-- VoClass: instances, the lookup order, what an assignment does, class names.

local VoClass = import "VoClass"

-- The message of the error that f raises, without its position.
local function errorOf(f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok)
  return (tostring(err):gsub("^[^:]+:%d+: ", ""))
end

describe("VoClass", function()
  describe("instances", function()
    it("are made by calling the class with one value, which init receives", function()
      local seen = {}
      local Point = VoClass "Point" {
        init = function(self, value) seen.self, seen.value, seen.count = self, value, select("#", self, value) end,
      }
      local value = {}
      local p = Point(value)
      assert.equal(p, seen.self)
      assert.equal(value, seen.value)
      assert.equal(2, seen.count)
      assert.is_table(p)
    end)

    it("need no init, and the class may be made in one call", function()
      local Plain = VoClass("Plain", { answer = 42 })
      assert.equal(42, Plain("ignored").answer)
      assert.are_not.equal(Plain(), Plain())
    end)
  end)

  describe("lookup", function()
    it("goes from the instance to the methods to __index", function()
      local index = spy.new(function(self, key) return "computed " .. key end)
      local Thing = VoClass "Thing" {
        init = function(self) rawset(self, "own", "instance"); rawset(self, "shared", "instance") end,
        shared = "method",
        method = "method",
        __index = function(...) return index(...) end,
      }
      local t = Thing()
      for key, expected in pairs { own = "instance", shared = "instance", method = "method", other = "computed other" } do
        assert.equal(expected, t[key])
      end
      assert.spy(index).was.called(1)
      assert.spy(index).was.called_with(t, "other")
    end)

    it("reads nil for unknown keys without __index, and ignores an __index that is not a function", function()
      assert.is_nil(VoClass "A" {}().missing)
      assert.is_nil(VoClass "B" { __index = { missing = 1 } }().missing)
    end)

    it("reads methods the methods table inherits through its metatable", function()
      local base = { greet = function() return "hello" end }
      local Derived = VoClass "Derived" (setmetatable({}, { __index = base }))
      assert.equal("hello", Derived():greet())
    end)
  end)

  describe("assignment", function()
    local newindex
    local Record
    before_each(function()
      newindex = spy.new(function() end)
      Record = VoClass "Record" {
        __fields = { "name", "size" },
        __newindex = function(...) newindex(...) end,
      }
    end)

    it("stores keys listed in __fields", function()
      local r = Record()
      r.name, r.size = "n", 3
      assert.equal("n", rawget(r, "name"))
      assert.equal(3, rawget(r, "size"))
      assert.spy(newindex).was_not.called()
      local Set = VoClass "Set" { __fields = { name = true, off = false } }
      local s = Set()
      s.name = "kept"
      assert.equal("kept", rawget(s, "name"))
      assert.equal('Set: cannot assign "off" (not in __fields)', errorOf(function() s.off = 1 end))
    end)

    it("sends any other new key to __newindex, which decides whether it is stored", function()
      local r = Record()
      r.color = "red"
      assert.spy(newindex).was.called_with(r, "color", "red")
      assert.is_nil(rawget(r, "color"))
    end)

    it("raises an error naming the class and the key when there is no __newindex", function()
      local Closed = VoClass "Closed" { __fields = { "open" } }
      local c = Closed()
      assert.equal('Closed: cannot assign "other" (not in __fields)', errorOf(function() c.other = 1 end))
      assert.equal("Closed: cannot assign 3 (not in __fields)", errorOf(function() c[3] = true end))
      assert.is_nil(rawget(c, "other"))
    end)

    it("lets rawset store any key", function()
      local Closed = VoClass "Closed" { __newindex = function() error("refused") end }
      local c = Closed()
      rawset(c, "secret", 1)
      assert.equal(1, c.secret)
    end)
  end)

  -- The registry and provider classes of the extension provider registry,
  -- in small: declared fields on one, a read-only descriptor view on the other.
  describe("read-only objects", function()
    local function makeRegistry()
      local Registry = VoClass "Registry" {
        __fields = { "_providers", "providerClass" },
        init = function(self, className)
          local registry = self
          self.providerClass = VoClass(className) {
            init = function(provider, desc)
              rawset(provider, "desc", desc)
              registry._providers = registry._providers or {}
              registry._providers[desc.id] = provider
            end,
            __index = function(provider, key) return rawget(provider, "desc")[key] end,
            __newindex = function() error(("Can't write to %s"):format(className), 2) end,
            label = function(provider) return provider.id .. ":" .. provider.title end,
          }
        end,
      }
      return Registry("Provider")
    end

    it("read their descriptor through __index and refuse writes", function()
      local registry = makeRegistry()
      local p = registry.providerClass { id = "a", title = "Alpha" }
      assert.equal(p, registry._providers.a)
      assert.equal("Alpha", p.title)
      assert.equal("a:Alpha", p:label())
      assert.equal("Can't write to Provider", errorOf(function() p.title = "other" end))
      assert.equal("Alpha", p.title)
    end)
  end)

  describe("names", function()
    it("are given by className for a class and its instances, and by tostring", function()
      local Point = VoClass "Point" {}
      local p = Point()
      assert.equal("Point", VoClass.className(Point))
      assert.equal("Point", VoClass.className(p))
      assert.equal(Point, VoClass.classOf(p))
      assert.equal("VoClass Point", tostring(Point))
      assert.matches("^Point: 0?x?%x+$", tostring(p))
      for _, other in ipairs { {}, "Point", 1, setmetatable({}, {}) } do
        assert.is_nil(VoClass.className(other))
        assert.is_nil(VoClass.classOf(other))
      end
    end)

    it("give way to the class's own metamethods", function()
      local Named = VoClass "Named" {
        __tostring = function(self) return "named " .. self.n end,
        __eq = function(a, b) return a.n == b.n end,
        __fields = { "n" },
      }
      local a, b = Named(), Named()
      a.n, b.n = 1, 1
      assert.equal("named 1", tostring(a))
      assert.is_true(a == b)
    end)
  end)

  describe("misuse", function()
    it("raises errors that say what was wrong", function()
      assert.equal("bad argument #1 to 'VoClass' (string expected, got nil)", errorOf(VoClass))
      assert.equal('VoClass "X": methods must be a table, got number', errorOf(function() VoClass "X" (5) end))
      assert.equal('VoClass "X": __fields must be a table, got string',
        errorOf(function() VoClass "X" { __fields = "name" } end))
    end)
  end)
end)
