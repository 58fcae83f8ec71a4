-- `zephyn plugin-manager --open` hands the browser a page that only the
-- user can read and that sends it on to the address: the page's token is in
-- no process's command line or environment. The browser here is a stand-in
-- `xdg-open` first on PATH, which records what every process shows while
-- the page opens, then follows the page as a browser would.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local quote = S.quote

local function run(command) return S.capture(command .. " 2>&1") end

local function readFile(path) return zephyn.readFile(path) end

local XDG_OPEN = [[#!/bin/sh
out="$(dirname "$0")/.."
printf '%s\n' "$@" > "$out/args"
ps -eo args > "$out/ps"
for f in /proc/[0-9]*/cmdline; do tr '\0' '\n' < "$f"; done > "$out/cmdlines" 2>/dev/null
for f in /proc/[0-9]*/environ; do tr '\0' '\n' < "$f"; done > "$out/environs" 2>/dev/null
page=$(printf '%s' "${1#file://}" | sed 's/%\([0-9A-F][0-9A-F]\)/\\x\1/g' | xargs -0 printf '%b')
stat -c '%a' "$page" > "$out/mode"
address=$(sed -n 's/.*location.replace("\([^"]*\)").*/\1/p' "$page")
curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$address" > "$out/status"
touch "$out/done"
]]

describe("plugin-manager --open", function()
  it("opens a private page that leads to the address, and no process shows the token", function()
    local dir = (run("mktemp -d"):gsub("\n$", ""))
    local pid
    finally(function()
      if pid then os.execute("kill " .. pid .. " 2>/dev/null") end
      os.execute("rm -rf " .. quote(dir))
    end)
    os.execute("mkdir " .. quote(dir .. "/bin"))
    S.writeFile(dir .. "/bin/xdg-open", XDG_OPEN)
    os.execute("chmod 755 " .. quote(dir .. "/bin/xdg-open"))
    pid = run(("DISPLAY=:0 PATH=%s:$PATH timeout 60 %s plugin-manager --profile %s --plugins examples/plugins --open > %s 2>&1 & echo $!")
      :format(quote(dir .. "/bin"), quote(S.program()), quote(dir .. "/profile"), quote(dir .. "/host.out"))):match("%d+")
    for _ = 1, 400 do
      if readFile(dir .. "/done") then break end
      os.execute("sleep 0.05")
    end
    assert.truthy(readFile(dir .. "/done"), readFile(dir .. "/host.out"))

    local token = readFile(dir .. "/host.out"):match("%?token=(%x+)")
    assert.equal(64, #token)
    for _, seen in ipairs({ "args", "ps", "cmdlines", "environs" }) do
      local text = readFile(dir .. "/" .. seen)
      assert.truthy(#text > 0, seen)
      assert.is_nil(text:find(token, 1, true), seen)
    end
    -- The page is a file of the profile, only the user's; it leads to the
    -- page of the Plug-in Manager.
    local url = readFile(dir .. "/args"):gsub("\n$", "")
    local prefix = "file://" .. dir .. "/profile/open-plugin-manager-"
    assert.equal(prefix, url:sub(1, #prefix))
    assert.equal("600\n", readFile(dir .. "/mode"))
    assert.equal("200", readFile(dir .. "/status"))
  end)
end)
