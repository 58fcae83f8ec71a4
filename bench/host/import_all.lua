-- Imports the exported modules named as arguments (all the SDK exports
-- when none are named); any failure fails the run. runtime_bench.lua times
-- a host's start with it.
local names = { ... }
if #names == 0 then
	for name in pairs(zephyn.toolkits()["com.tavix.vo.sdk"].VoExports) do
		names[#names + 1] = name
	end
end
for _, name in ipairs(names) do
	import(name)
end
