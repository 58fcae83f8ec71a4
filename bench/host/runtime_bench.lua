-- Host runtime benchmark:
--   zephyn run bench/host/runtime_bench.lua [ZEPHYN] [ROUNDS]
-- ZEPHYN is the zephyn program (default build/host/zephyn), run from the
-- repository root. Reports, in one run:
--   - starting a host and importing every exported module, from the
--     library's chunks and from the module sources (--toolkit-source);
--   - one observed write with 1, 10 and 100 observers;
--   - a preference read and a preference write.
local zephynProgram = arg[1] or "build/host/zephyn"
local rounds = tonumber(arg[2]) or 30

local VoObservations = import "VoObservations"
local VoPreferences = import "VoPreferences"

local function median(samples)
	table.sort(samples)
	return samples[math.floor((#samples + 1) / 2)]
end

-- Wall time of `command`, median of `rounds` runs, in milliseconds.
local function timeCommand(command)
	local samples = {}
	for i = 1, rounds do
		local started = zephyn.now()
		local ok = os.execute(command .. " >/dev/null 2>&1")
		assert(ok == 0 or ok == true, "benchmark command failed: " .. command)
		samples[i] = (zephyn.now() - started) * 1000
	end
	return median(samples)
end

-- CPU time per call of `f(n)` doing n operations, in microseconds.
local function perCall(n, f)
	local started = os.clock()
	f(n)
	return (os.clock() - started) / n * 1e6
end

local function report(what, value, unit)
	print(("%-52s %10.3f %s"):format(what, value, unit))
end

-- The exported modules that import on this host; a module whose chunk the
-- library does not carry yet is left out, and the report says so.
local exported, importable, missing = {}, {}, {}
for name in pairs(zephyn.toolkits()["com.tavix.vo.sdk"].VoExports) do
	exported[#exported + 1] = name
end
table.sort(exported)
for _, name in ipairs(exported) do
	local ok, err = pcall(import, name)
	if ok then
		importable[#importable + 1] = name
	else
		missing[#missing + 1] = name .. " (" .. tostring(err) .. ")"
	end
end
print(("importing %d of %d exported modules: %s"):format(#importable, #exported, table.concat(importable, ", ")))
for _, why in ipairs(missing) do
	print("  left out: " .. why)
end

local importAll = "bench/host/import_all.lua " .. table.concat(importable, " ")
local fromLibrary = timeCommand(zephynProgram .. " run " .. importAll)
local fromSources = timeCommand(zephynProgram .. " run --toolkit-source . " .. importAll)
report("start host + import exported modules (library chunks)", fromLibrary, "ms")
report("start host + import exported modules (sources)", fromSources, "ms")
report("  sources / chunks", fromSources / fromLibrary, "x")

for _, count in ipairs { 0, 1, 10, 100 } do
	local observed = VoObservations.makeTable()
	local observers = {}
	local calls = 0
	for i = 1, count do
		observers[i] = {}
		VoObservations.addObserver(observed, "value", observers[i], function() calls = calls + 1 end)
	end
	local n = count >= 100 and 2e4 or 2e5
	report(("observed write, %d observers"):format(count), perCall(n, function(n)
		for i = 1, n do observed.value = i end
	end), "us")
	assert(calls == count * n, "every observer is called once per write")
end

local prefs = VoPreferences.user
prefs.benchNumber = 1
prefs.benchRecord = { status = "ok", message_title = "T", message_body = "B", timestamp = 1700000000 }
report("preference read (number)", perCall(2e4, function(n)
	for _ = 1, n do local _ = prefs.benchNumber end
end), "us")
report("preference read (service-status record)", perCall(2e4, function(n)
	for _ = 1, n do local _ = prefs.benchRecord end
end), "us")
local samples = {}
for i = 1, 200 do
	local started = zephyn.now()
	prefs.benchNumber = i
	samples[i] = (zephyn.now() - started) * 1e6
end
report("preference write (durable, wall time)", median(samples), "us")
