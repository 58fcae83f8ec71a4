-- Loads and runs, with warnings: a misspelled key and no SDK version.
return {
  ZpPluginIdentifier = "com.zephyn.examples.warnings",
  ZpPluginName = "Warnings",
  VERSION = { major = 0, minor = 9 },
  ZpPluginInfoURL = "https://example.com/warnings",
}
