-- A plug-in that works: the manifest, an init script and a script of its
-- own that it requires.
return {
  ZpPluginIdentifier = "com.zephyn.examples.hello",
  ZpPluginName = "Hello",
  ZpSdkVersion = 7.0,
  ZpSdkMinimumVersion = 6.0,
  VERSION = { major = 1, minor = 2, revision = 0, build = 17 },
  ZpPluginInfoUrl = "https://example.com/hello",
  ZpInitPlugin = "Init.lua",
}
