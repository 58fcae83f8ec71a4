-- Runs a command line on a worker thread from a task when it loads.
-- On the reference host (Linux) run it as a Mac host, where command lines
-- go to /bin/sh; on a Windows host they go to cmd:
--   zephyn run --platform mac examples/plugins/CommandLine.zpplugin/run.lua
return {
  ZpPluginIdentifier = "com.zephyn.examples.commandline",
  ZpPluginName = "Command Line",
  ZpSdkVersion = 7.0,
  VERSION = { major = 1, minor = 0, revision = 0 },
  ZpInitPlugin = "Init.lua",
}
