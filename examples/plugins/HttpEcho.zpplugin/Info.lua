-- Runs an HTTP handler that a paired client can call.
return {
  ZpPluginIdentifier = "com.zephyn.examples.httpecho",
  ZpPluginName = "HTTP Echo",
  ZpSdkVersion = 7.0,
  VERSION = { major = 1, minor = 0, revision = 0 },
  ZpHttpHandler = "HttpHandler.lua",
}
