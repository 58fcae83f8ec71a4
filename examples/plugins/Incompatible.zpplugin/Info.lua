-- Needs a newer SDK than this host provides.
return {
  ZpPluginIdentifier = "com.zephyn.examples.incompatible",
  ZpPluginName = "Incompatible",
  ZpSdkVersion = 9.0,
  ZpSdkMinimumVersion = 9.0,
  VERSION = { major = 3, minor = 0, revision = 1 },
}
