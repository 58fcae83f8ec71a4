-- Broken: this manifest does not compile.
return {
  ZpPluginIdentifier = "com.zephyn.examples.broken",
  ZpPluginName = "Broken"
  ZpSdkVersion = 7.0,
}
