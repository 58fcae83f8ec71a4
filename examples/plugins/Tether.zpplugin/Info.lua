-- A plug-in that ships with the application: its identifier is in the
-- kill switch's service table (service key "tether"), so the service-status
-- endpoint can switch it off or attach a notice to it (docs/kill-switch.md).
return {
  ZpPluginIdentifier = "com.tavix.zephyn.tether",
  ZpPluginName = "Tethered Capture",
  ZpSdkVersion = 7.0,
  VERSION = { major = 1, minor = 0, revision = 0 },
}
