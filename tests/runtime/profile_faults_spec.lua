-- A profile under faults, through the command a person runs: a full disk
-- (a small tmpfs, which needs root to mount), and a --profile folder that
-- belongs to another user (which needs root to make). Where the machine
-- does not allow the set-up, the case says why and checks nothing.

local S = dofile(zephyn.specDir .. "/../support/helpers.lua")

-- The program running this spec, for the command a person runs.
local ZEPHYN = S.program()

local function capture(command)
  local p = assert(io.popen(command .. " 2>&1; echo status $?"))
  local text = p:read("*a")
  p:close()
  local body, status = text:match("^(.-)status (%d+)\n$")
  return body, tonumber(status)
end

local function isRoot() return capture("id -u") == "0\n" end

-- `zephyn run --profile PROFILE` of `script`; its output and status.
local function run(dir, profile, script, extra)
  S.writeFile(dir .. "/script.lua", script)
  return capture(("%s run --profile '%s' %s '%s'"):format(ZEPHYN, profile, extra or "", dir .. "/script.lua"))
end

describe("a profile on a full disk", function()
  it("is still read, and each write fails saying the disk is full and what was not saved", function()
    local dir = S.tempDir(finally)
    local disk = dir .. "/disk"
    assert(os.execute("mkdir '" .. disk .. "'") == 0)
    if not isRoot() or os.execute(("mount -t tmpfs -o size=1m tmpfs '%s' 2>/dev/null"):format(disk)) ~= 0 then
      print("skipped: mounting a small tmpfs needs root (the full-disk case was not run)")
      return
    end
    finally(function() os.execute("umount '" .. disk .. "'") end)
    local profile = disk .. "/profile"
    assert.same({ "stored\n", 0 }, { run(dir, profile, "import('VoPreferences').user.answer = 42 print('stored')") })
    os.execute(("dd if=/dev/zero of='%s/fill' bs=4k 2>/dev/null"):format(disk))

    local database = profile .. "/preferences.sqlite3"
    assert.same({ "42\n", 0 }, { run(dir, profile, "print(import('VoPreferences').user.answer)") })
    local out, status = run(dir, profile, "local ok, e = pcall(function() import('VoPreferences').user.other = 1 end)"
      .. " print(e)")
    assert.same({ ("VoPreferences.user.other was not saved: the disk is full: cannot write the preference database %s"
      .. " (it was full when zephyn started)\n"):format(database), 0 }, { out, status })

    -- The Plug-in Manager goes on: its selection is not remembered, and
    -- disabling a plug-in says what it could not save.
    out, status = run(dir, profile, [[
zephyn.view.onModalDialog(function(d)
  d:select(d:find { kind = "table_view" }, 2)
  d:press "Disable"
  d:press "Done"
end)
import("VoPluginManager").showPluginManager()
print("closed")]], "--plugins tests/pluginmanager/fixtures/standard")
    assert.equal(0, status, out)
    assert.truthy(out:find("closed\n", 1, true), out)
    assert.truthy(out:find("VoPreferences.user.VoSdkPluginLoader_disabledPlugins was not saved: the disk is full",
      1, true), out)
    assert.is_nil(out:find("stack traceback", 1, true), out)
  end)
end)

describe("a --profile of another user", function()
  -- make(dir, other): the profile to name, given a folder of another user.
  local cases = {
    { "a folder of another user", make = function(_, other) return other end, shown = "%s" },
    { "a symbolic link to one", make = function(dir, other)
        assert(os.execute(("ln -s '%s' '%s/link'"):format(other, dir)) == 0)
        return dir .. "/link"
      end, shown = "%s/link (a symbolic link to %s)" },
  }
  for _, case in ipairs(cases) do
    it("is refused when it is " .. case[1] .. ", and nothing is left in it", function()
      local dir = S.tempDir(finally)
      local other = dir .. "/other"
      assert(os.execute("mkdir '" .. other .. "'") == 0)
      if not isRoot() or os.execute(("chown 65534:65534 '%s'"):format(other)) ~= 0 then
        print("skipped: giving a folder to another user needs root (the case was not run)")
        return
      end
      local profile = case.make(dir, other)
      local out, status = capture(("%s plugins --profile '%s'"):format(ZEPHYN, profile))
      local shown = case.shown:format(dir, other)
      if case.shown == "%s" then shown = other end
      assert.same({ ("zephyn: cannot use the profile folder %s: it belongs to another user (user id 65534), and zephyn"
        .. " uses only a profile of the user it runs as; choose another with --profile DIR or --temporary-profile\n")
        :format(shown), 1 }, { out, status })
      assert.same({ "", 0 }, { capture(("ls -A '%s'"):format(other)) })
    end)
  end
end)
