-- Contributes sections to the Plug-in Manager.
return {
  ZpPluginIdentifier = "com.zephyn.examples.infoprovider",
  ZpPluginName = "Info Provider",
  ZpSdkVersion = 7.0,
  VERSION = { major = 2, minor = 0, revision = 0, display = "2.0 beta" },
  ZpPluginInfoUrl = "https://example.com/infoprovider",
  ZpPluginInfoProvider = "PluginInfoProvider.lua",
}
