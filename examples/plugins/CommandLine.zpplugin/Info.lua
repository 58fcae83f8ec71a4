-- Runs a command line on a worker thread from a task when it loads. On a
-- Windows host it goes to cmd, which the reference host runs through Wine;
-- on a Mac host to /bin/sh:
--   zephyn run examples/plugins/CommandLine.zpplugin/run.lua
--   zephyn run --platform mac examples/plugins/CommandLine.zpplugin/run.lua
return {
  ZpPluginIdentifier = "com.zephyn.examples.commandline",
  ZpPluginName = "Command Line",
  ZpSdkVersion = 7.0,
  VERSION = { major = 1, minor = 0, revision = 0 },
  ZpInitPlugin = "Init.lua",
}
