-- zephyn bisect: the search of the plug-in at fault from the command line,
-- one run per step on the same profile, as a person types it.
local H = dofile(zephyn.specDir .. "/../support/helpers.lua")

local ZEPHYN = (H.capture("readlink /proc/$PPID/exe"):gsub("\n$", ""))

-- A folder of plug-ins P1 ... Pn and a profile beside it.
local function setUp(n, finally)
  local dir = H.tempDir(finally)
  os.execute("mkdir " .. H.quote(dir .. "/plugins"))
  for i = 1, n do
    local folder = ("%s/plugins/P%d.zpplugin"):format(dir, i)
    os.execute("mkdir " .. H.quote(folder))
    H.writeFile(folder .. "/Info.lua", ("return { ZpPluginIdentifier = \"com.example.p%d\", ZpPluginName = \"P%d\", "
      .. "ZpSdkVersion = 7.0, ZpSdkMinimumVersion = 6.0 }\n"):format(i, i))
  end
  return dir
end

-- zephyn COMMAND ... on the folder's plug-ins and profile: its status,
-- standard output and the lines of standard error that are not the log's.
local function zephyn(dir, command)
  local out = H.capture(("%s %s --plugins %s --profile %s 2>%s; echo \"#exit $?\""):format(H.quote(ZEPHYN), command,
    H.quote(dir .. "/plugins"), H.quote(dir .. "/profile"), H.quote(dir .. "/stderr")))
  local text, status = out:match("^(.-)#exit (%d+)\n$")
  local err = {}
  for line in (H.readFile(dir .. "/stderr") or ""):gmatch("[^\n]+") do
    if not line:match("^%d%d%d%d%-%d%d%-%d%d ") then err[#err + 1] = line end
  end
  return tonumber(status), text, table.concat(err, "\n")
end

-- The status word of each plug-in, as `zephyn plugins` lists them.
local function words(dir)
  local _, text = zephyn(dir, "plugins")
  local out = {}
  for word, name in text:gmatch("\n(%a+) +(P%d) %(") do out[#out + 1] = name .. " " .. word end
  return table.concat(out, ", ")
end

describe("zephyn bisect", function()
  it("narrows the search run by run, names the plug-in at fault and keeps it off", function()
    local dir = setUp(4, finally)
    zephyn(dir, "bisect status")
    assert.same({ 0, "Round 1, at most 3 rounds to go. 4 plug-ins are still suspected.\n"
      .. "Switched off for this round: P1, P2.\n"
      .. "Try the application now. Does the problem still happen? Answer with `zephyn bisect yes` or "
      .. "`zephyn bisect no`; `zephyn bisect cancel` stops and switches every plug-in back.\n", "" },
      { zephyn(dir, "bisect start") })
    assert.equal("P1 disabled, P2 disabled, P3 ok, P4 ok", words(dir))
    local status, text = zephyn(dir, "bisect no")
    assert.same({ 0, "Switched off for this round: P1." }, { status, text:match("Switched off[^\n]*") })
    assert.same({ 0, "P2 is at fault: the problem went away when it was switched off.\n"
      .. "Every other plug-in is back as it was. `zephyn bisect keep` keeps P2 switched off; "
      .. "`zephyn bisect cancel` switches it back on.\n", "" }, { zephyn(dir, "bisect yes") })
    assert.same({ 0, "The plug-in at fault stays switched off; every other plug-in is back as it was.\n", "" },
      { zephyn(dir, "bisect keep") })
    assert.equal("P1 ok, P2 disabled, P3 ok, P4 ok", words(dir))
  end)

  it("switches every plug-in back on cancel or when no plug-in is at fault", function()
    local dir = setUp(3, finally)
    zephyn(dir, "bisect start")
    zephyn(dir, "bisect yes")
    assert.same({ 0, "Every plug-in is back as it was.\n", "" }, { zephyn(dir, "bisect cancel") })
    assert.equal("P1 ok, P2 ok, P3 ok", words(dir))
    zephyn(dir, "bisect start")
    zephyn(dir, "bisect yes")
    assert.same({ 0, "No plug-in is at fault: the problem still happened with every suspected plug-in switched off. "
      .. "Every plug-in is back as it was.\n", "" }, { zephyn(dir, "bisect yes") })
    assert.equal("P1 ok, P2 ok, P3 ok", words(dir))
    assert.same({ 0, "No search for the plug-in at fault is running; `zephyn bisect start` starts one.\n", "" },
      { zephyn(dir, "bisect") })
  end)

  it("refuses a step that does not fit, with the reason and a status of its own", function()
    local dir = setUp(1, finally)
    for _, case in ipairs {
      { "bisect yes", 1, "zephyn: bisect: no question is asked" },
      { "bisect keep", 1, "zephyn: bisect: no plug-in has been found" },
      { "bisect maybe", 2, "zephyn: bisect: unknown step 'maybe' (start, yes, no, keep, cancel or status)\n"
        .. "Try 'zephyn bisect --help'." },
      { "bisect start yes", 2, "zephyn: bisect takes one argument, not 'start' and 'yes'\nTry 'zephyn bisect --help'." },
      { "bisect start", 0, "" },
      { "bisect start", 1, "zephyn: bisect: a bisect is already running; answer its question or cancel it" },
    } do
      local status, _, err = zephyn(dir, case[1])
      assert.same({ case[1], case[2], case[3] }, { case[1], status, err })
    end
    zephyn(dir, "bisect cancel")
    os.execute("rm -r " .. H.quote(dir .. "/plugins/P1.zpplugin"))
    local status, _, err = zephyn(dir, "bisect start")
    assert.same({ 1, "zephyn: bisect: no plug-in is enabled, so none can be at fault" }, { status, err })
  end)
end)
