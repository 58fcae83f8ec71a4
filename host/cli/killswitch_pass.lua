-- `zephyn plugins` with KillSwitch.ServerAddress set: starts the kill
-- switch's first pass (VoServiceStatus.checkAllPlugins), which the command
-- runs to its end before listing the plug-ins (its task; the plug-ins' own
-- tasks are not waited for, plugins_command.cpp), and gives the step
-- (showMessages) that then shows the message of every plug-in the pass
-- switched off. Its `...` is empty.
local VoServiceStatus = import "VoServiceStatus"

VoServiceStatus.checkAllPlugins()

---@class KillswitchPass
local M = {}

-- Shows the message of every plug-in the pass switched off.
function M.showMessages()
  for id in VoServiceStatus.disabledPlugins() do
    VoServiceStatus.showKillSwitchForPlugin(id)
  end
end

return M
