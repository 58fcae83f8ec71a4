-- zephyn plugin-manager, once the page's server runs: as the application
-- does when it starts, the service's notices stored from the last check
-- (shown in the page, over the dialog), then a new service-status check of
-- every plug-in (its requests go on while the dialog is shown), then the
-- Plug-in Manager until the person presses Done. With `watch`, each
-- plug-in is reloaded when a file in its folder changes, and the Plug-in
-- Manager selects it again, as choosing another and coming back would, so
-- that its info provider runs anew and its sections are rebuilt.
---@param watch boolean  whether to reload a plug-in when a file in its folder changes
---@param pageNotes fun(): PluginManagerPage  plugin_manager_page.lua, not yet run
local watch, pageNotes = ...
local ServiceStatus = import "VoServiceStatus"
local PluginManager = import "VoPluginManager"
local Loader = import "VoSdkPluginLoader"
local ZpFunctionContext = import "ZpFunctionContext"

local function showEdited(rec, change, cause)
  if change == "reloaded" and cause == "edited" then zephyn.view.showAgain("selectedPlugin", rec) end
end

-- A task, so that each message waits for the person's answer in the page.
ZpFunctionContext.postAsyncTaskWithContext("KillSwitch Stored Messages", function()
  ServiceStatus.showKillSwitchMsgIfAny()
end)
-- A bisect that a restart interrupted: its round's plug-ins are switched
-- again before the service's check and the page.
local Bisect = zephyn.pluginBisect()
Bisect.useServiceStatus(ServiceStatus)
local resumed, why = pcall(Bisect.resume)
if not resumed then import("ZpLogger")("VoSdkPluginLoader"):error("bisect: cannot resume: " .. tostring(why)) end
local stopShowing = Loader.onPluginChanged(showEdited)
local watcher = watch and zephyn.watchPlugins() or nil
ServiceStatus.checkAllPlugins()
local notes = pageNotes()
PluginManager.showPluginManager()
notes.stop()
if watcher then watcher.stop() end
stopShowing()
