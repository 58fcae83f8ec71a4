-- The toolkit manifest: the host's toolkit loader runs this chunk and reads
-- the identifier, the exported modules and the version.
return {
	VoToolkitIdentifier = "com.tavix.vo.sdk",

	VoExports = {
		VoExtensionProviderRegistry = "VoExtensionProviderRegistry.lua",
		VoPluginManager = "VoPluginManager.lua",
		VoHalyardProviderRegistry = "VoHalyardProviderRegistry.lua",
		VoHalyardSettings = "VoHalyardSettings.lua",
		ZpTasks = "ZpTasks.lua",
		VoServiceStatus = "VoServiceStatus.lua",
		VoSdkDeprecationUtils = "VoSdkDeprecationUtils.lua",
	},

	VERSION = { major = 7, minor = 0, revision = 1, build = 1142117 },
}
