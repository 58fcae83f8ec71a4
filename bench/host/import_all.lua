-- Imports every module the SDK exports (those built so far); used by
-- runtime_bench.lua to time a host's start.
local manifest = zephyn.toolkits()["com.tavix.vo.sdk"]
for name in pairs(manifest.VoExports) do
	pcall(import, name)
end
