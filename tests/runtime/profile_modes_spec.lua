-- What the host writes in a profile is the user's alone: files 0600 and
-- the folder 0700 whatever the umask, and an existing folder that others
-- may read or write is reported once. Each case runs `zephyn run` as a
-- person does, under the umask it names.

local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local quote = S.quote

-- The command's output (stdout and stderr) and exit status.
local function run(command)
  local p = assert(io.popen(command .. " 2>&1; echo \"exit $?\""))
  local out = p:read("*a")
  p:close()
  local text, status = out:match("^(.-)exit (%d+)\n$")
  return text, tonumber(status)
end

-- The program running this spec, quoted for the shell.
local function zephynProgram() return quote(S.program()) end

local function zephyn(words) return run(zephynProgram() .. " " .. words) end

local function tempDir() return S.tempDir(finally) end

-- A script that writes a preference and a log line, then lists the modes
-- of the profile's files while the database is open (its -wal and -shm
-- files exist only then).
local SCRIPT = [[
import("VoPreferences").user.choice = "kept"
import("ZpLogger")("spec"):info("written")
local p = assert(io.popen("cd '" .. arg[1] .. "' && stat -c '%n %a' * ."))
io.write(p:read("*a"))
p:close()
]]

local function writeScript(dir)
  local f = assert(io.open(dir .. "/write.lua", "wb"))
  f:write(SCRIPT)
  f:close()
  return dir .. "/write.lua"
end

local PRIVATE = table.concat({
  "preferences.sqlite3 600", "preferences.sqlite3-shm 600", "preferences.sqlite3-wal 600",
  "zephyn.lock 600", "zephyn.log 600", ". 700", "",
}, "\n")

describe("a profile's files", function()
  for _, umask in ipairs({ "022", "000" }) do
    it("are 0600 and its folder 0700 under umask " .. umask, function()
      local dir = tempDir()
      local script = writeScript(dir)
      -- A folder and its parents that the host makes; the umask is set
      -- before the host starts.
      local profile = dir .. "/state/zephyn/profile"
      local out, status = run("umask " .. umask .. "; " .. zephynProgram() .. " run --profile " .. quote(profile)
        .. " --log-file " .. quote(profile .. "/zephyn.log") .. " " .. quote(script) .. " " .. quote(profile))
      assert.equal(0, status, out)
      assert.equal(PRIVATE, out)
      -- Reopened, the database still is the user's alone.
      local modes = run("stat -c '%a' " .. quote(profile .. "/preferences.sqlite3") .. " " .. quote(profile .. "/zephyn.lock"))
      assert.equal("600\n600\n", modes)
    end)
  end

  it("of an older host, readable by others, are made private when the host writes them", function()
    local dir = tempDir()
    local profile = dir .. "/profile"
    assert.equal(0, select(2, zephyn("run --profile " .. quote(profile) .. " " .. quote(writeScript(dir)) .. " " .. quote(profile))))
    os.execute("chmod 644 " .. quote(profile .. "/preferences.sqlite3") .. " " .. quote(profile .. "/zephyn.lock"))
    local out, status = run("umask 022; " .. zephynProgram() .. " run --profile " .. quote(profile) .. " "
      .. quote(dir .. "/write.lua") .. " " .. quote(profile))
    assert.equal(0, status, out)
    assert.truthy(out:find("preferences.sqlite3 600\n", 1, true), out)
    assert.truthy(out:find("zephyn.lock 600\n", 1, true), out)
  end)
end)

describe("an existing profile folder", function()
  local cases = {
    { "that others may read is reported, naming it", "755", true },
    { "that the group may write is reported", "730", true },
    { "that is private is not reported", "700", false },
  }
  for _, case in ipairs(cases) do
    it(case[1], function()
      local dir = tempDir()
      local profile = dir .. "/profile"
      os.execute("mkdir " .. quote(profile) .. " && chmod " .. case[2] .. " " .. quote(profile))
      local out, status = zephyn("run --profile " .. quote(profile) .. " " .. quote(writeScript(dir)) .. " " .. quote(profile))
      assert.equal(0, status, out)
      local warning = "zephyn: warning: the profile folder " .. profile .. " may be read or written by other users (mode 0"
        .. case[2] .. "); chmod 700 '" .. profile .. "' makes it private\n"
      local _, count = out:gsub(warning:gsub("%p", "%%%0"), "")
      assert.equal(case[3] and 1 or 0, count, out)
      -- The folder is the user's choice: reported, not changed.
      assert.equal(case[2] .. "\n", (run("stat -c '%a' " .. quote(profile))))
    end)
  end
end)
