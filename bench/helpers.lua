-- Shared by the benchmarks, each loading it by its own path:
--   local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")
-- Times are processor time (os.clock).

local function median(samples)
  table.sort(samples)
  local n = #samples
  if n % 2 == 1 then return samples[(n + 1) / 2] end
  return (samples[n / 2] + samples[n / 2 + 1]) / 2
end

-- Milliseconds of one call of f. Garbage of earlier rounds is collected
-- first, so that it is not charged to this one.
local function milliseconds(f)
  collectgarbage("collect")
  local start = os.clock()
  f()
  return (os.clock() - start) * 1000
end

-- Calls of fn per second of processor time, run at least once and for at
-- least `seconds`; garbage of earlier rounds is collected first.
local function runsPerSecond(fn, seconds)
  collectgarbage()
  local runs, elapsed = 0, 0
  local start = os.clock()
  repeat
    fn()
    runs = runs + 1
    elapsed = os.clock() - start
  until elapsed >= seconds
  return runs / elapsed
end

-- `text` as one word for the shell.
local function shellQuote(text)
  return "'" .. text:gsub("'", "'\\''") .. "'"
end

local function writeFile(path, text)
  local file = assert(io.open(path, "w"))
  file:write(text)
  file:close()
end

-- The zephyn program running this script: the parent of the shell that
-- io.popen starts.
local function zephynProgram()
  local pipe = assert(io.popen("readlink /proc/$PPID/exe"))
  local path = pipe:read("*l")
  pipe:close()
  return assert(path and path ~= "" and path, "cannot find the zephyn program")
end

return {
  median = median,
  milliseconds = milliseconds,
  runsPerSecond = runsPerSecond,
  shellQuote = shellQuote,
  writeFile = writeFile,
  zephynProgram = zephynProgram,
}
