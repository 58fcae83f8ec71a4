-- Installs this plug-in on a fresh profile; its init script starts the
-- tasks, and zephyn run returns when they have finished.
local here = arg[0]:match("^(.*)/[^/]*$") or "."
local record = import("VoSdkPluginLoader").installPluginAtPath(here)
assert(record, "the plug-in did not install")
print(record.name .. ": " .. record.status)
