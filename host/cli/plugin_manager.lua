-- zephyn plugin-manager, once the page's server runs: the service-status
-- check of every plug-in (its requests go on while the dialog is shown),
-- then the Plug-in Manager, until the person presses Done.
local ServiceStatus = import "VoServiceStatus"
local PluginManager = import "VoPluginManager"

ServiceStatus.checkAllPlugins()
PluginManager.showPluginManager()
