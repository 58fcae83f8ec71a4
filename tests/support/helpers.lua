-- What the specs of every folder share:
--   local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local S = {}

-- `s` as one word for /bin/sh.
function S.quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- The standard output of `command`, as it is.
function S.capture(command)
  local p = assert(io.popen(command))
  local out = p:read("*a")
  p:close()
  return out
end

-- The standard output of `command`, less one final newline.
function S.captureLine(command) return (S.capture(command):gsub("\n$", "")) end

-- The absolute path of an existing `path`.
function S.abs(path) return S.captureLine("realpath " .. S.quote(path)) end

-- The zephyn program that runs this spec.
local program
function S.program()
  program = program or S.captureLine("readlink /proc/$PPID/exe")
  return program
end

-- A fresh folder, removed after the case; `finally` is the case's own.
function S.tempDir(finally)
  local dir = S.captureLine("mktemp -d")
  finally(function() os.execute("rm -rf " .. S.quote(dir)) end)
  return dir
end

function S.writeFile(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- The file's text, or nil when it cannot be read.
function S.readFile(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

-- A property table on a stand-in context that stays open until `finish`:
-- returns the table and `finish`, which runs the context's clean-ups.
function S.openTable()
  local cleanups = {}
  local context = { addCleanupHandler = function(_, fn) cleanups[#cleanups + 1] = fn end }
  local props = import("ZpBinding").makePropertyTable("com.tavix.vo.internal", context)
  return props, function() for i = #cleanups, 1, -1 do cleanups[i](true) end end
end

return S
