-- PluginManagerStatusSection: the Plug-in Manager's status section for the
-- selected plug-in (where it lives, its version, web site and status, the
-- Enable and Disable buttons) and, for a plug-in that runs an HTTP handler,
-- the Server group in which the user starts its server and pairs a client.
--
-- The module keeps no state of its own. What it shows comes from the
-- dialog's property table and the selected plug-in record; the pairing
-- state (port, pass phrase, countdown, timer) lives on each plug-in record,
-- so that several plug-ins can pair at once while the table shows the
-- selected one. Button actions read the table when they run, never when
-- the section was built.

local import, ZSTR = import, ZSTR
local assert, floor, format, type = assert, math.floor, string.format, type
local concat = table.concat

local VoSdkPluginLoader = import "VoSdkPluginLoader"
local VoWorkspace = import "VoWorkspace"
local VoColor = import "VoColor"
local VoSectionedDialog = import "VoSectionedDialog"
local VoView = import "VoView"

local f = VoView.osFactory()
local bind, share = VoView.bind, VoView.share

local PAIRING_SECONDS = 30
local PASS_PHRASE_DIGITS = 6

local synopsisByStatus = {
  ok = "$$$/VoPluginManager/Status/Synopsis/OK=Plug-in is enabled",
  disabled = "$$$/VoPluginManager/Status/Synopsis/Disabled=Plug-in is disabled",
  warnings = "$$$/VoPluginManager/Status/Synopsis/Warnings=Plug-in is enabled",
  broken = "$$$/VoPluginManager/Status/Synopsis/Broken=Plug-in is malfunctioning",
}

local function text(value)
  if type(value) == "string" then return value end
end

-- {=========================================================================
-- Shared pieces of the layout

local function label(title)
  return f:static_text {
    title = title,
    width = share "labelWidth",
    alignment = "right",
  }
end

local function spacer()
  return VoSectionedDialog.spacer { width = share "labelWidth" }
end

local function spinner()
  return import("VoSpinner").make {
    place_vertical = 0.5,
    width = 14,
    height = 14,
    color = VoColor("black"),
    pattern = { 20, 30, 20, 30, 20, 30, 20 },
    fade = true,
    angle_step = 15,
  }
end

-- The application's UI font face with a weight, "regular" or "bold".
local function uiFont(weight, size)
  return { name = import("VoPanel").ui_font_face, size = size, weight = weight }
end

-- A binding on `keys` whose value flows only from the property table to
-- the view: `value` is asked only then, and nothing flows back.
local function towardsView(propertyTable, keys, value)
  return bind {
    keys = keys,
    operation = function(_, _, fromTable)
      if fromTable then return value(propertyTable) end
    end,
  }
end

-- {=========================================================================
-- Pairing

-- Six digits, each the whole number nearest to 9 × u for a uniform u in
-- [0, 1) from the operating system's secure random source; 0 and 9 come
-- half as often as the others.
local function makePassPhrase()
  local VoSecureRandom = import "VoSecureRandom"
  local digits = {}
  for i = 1, PASS_PHRASE_DIGITS do
    digits[i] = floor(9 * VoSecureRandom.uniform() + 0.5)
  end
  return concat(digits)
end

local function stopPairingTimer(plugin)
  local timer = plugin._pairingTimer
  if timer then
    timer:stop()
    plugin._pairingTimer = nil
  end
end

local function endPairing(plugin)
  VoSdkPluginLoader.removeHttpHandlerForPlugin(plugin)
  plugin.pairingPort = nil
  plugin._pairingTimeRemaining = nil
end

local function clearPairingProperties(propertyTable)
  propertyTable.pluginPairingPort = nil
  propertyTable.pairingTimeRemaining = nil
end

-- Once a second for `plugin`. The record's countdown, the handler's removal
-- and the timer's end come first, and the table last: a pairing outlives
-- the dialog that started it, and nothing that the table or its views do
-- can keep a handler open. Only the plug-in shown writes into the table,
-- so that another plug-in's countdown never replaces the one on display.
local function pairingPulse(plugin, propertyTable)
  local over, remaining = true, nil
  if plugin.serverRunning then
    stopPairingTimer(plugin)
  else
    remaining = (plugin._pairingTimeRemaining or 0) - 1
    plugin._pairingTimeRemaining = remaining
    over = remaining <= 0
    if over then
      endPairing(plugin)
      stopPairingTimer(plugin)
    end
  end
  if propertyTable.selectedPlugin ~= plugin then return end
  if over then
    clearPairingProperties(propertyTable)
  else
    propertyTable.pairingTimeRemaining = remaining
  end
end

-- Start Server. When the loader gives no port there is no server to pair
-- with: no countdown runs, and the user is told.
local function startPairing(propertyTable)
  local plugin = propertyTable.selectedPlugin
  if not (plugin and type(plugin.info) == "table" and plugin.info.ZpHttpHandler and plugin.enabled) then
    return
  end
  local VoSystemInfo = import "VoSystemInfo"
  local VoEventLoop = import "VoEventLoop"

  local passPhrase = makePassPhrase()
  plugin.pairingPassPhrase = passPhrase
  propertyTable.pluginPairingPassPhrase = passPhrase

  local address = VoSystemInfo.getIPAddress()
  plugin.ip_address = address
  propertyTable.pluginIpAddress = address

  local port = VoSdkPluginLoader.startHttpHandlerForPlugin(plugin, passPhrase)
  plugin.pairingPort = port
  propertyTable.pluginPairingPort = port

  stopPairingTimer(plugin)
  if port == nil then
    endPairing(plugin)
    propertyTable.pairingTimeRemaining = nil
    import("ZpDialogs").message(
      ZSTR "$$$/VoPluginManager/Status/HttpServer/CouldNotStart=The server could not be started.",
      ZSTR "$$$/VoPluginManager/Status/HttpServer/CouldNotStartInfo=The plug-in may be disabled, or no network port could be opened. Try again later.")
    return
  end

  plugin._pairingTimeRemaining = PAIRING_SECONDS
  propertyTable.pairingTimeRemaining = PAIRING_SECONDS
  plugin._pairingTimer = VoEventLoop.onPulse(1, function()
    pairingPulse(plugin, propertyTable)
  end)
end

-- Cancel Pairing. The timer runs on to its next pulse, which finds the
-- countdown unset, removes the handler once more and stops.
local function cancelPairing(propertyTable)
  local plugin = propertyTable.selectedPlugin
  if plugin then endPairing(plugin) end
  clearPairingProperties(propertyTable)
end

-- Stop Server. The running view gives way when the loader clears the
-- plug-in's `serverRunning` and the dialog copies it into the table. A
-- click within the second after the client paired comes before the pulse
-- that ends the countdown; the timer stops here then, or it would count
-- on for a server that is gone.
local function stopServer(propertyTable)
  local plugin = propertyTable.selectedPlugin
  if plugin then
    VoSdkPluginLoader.removeHttpHandlerForPlugin(plugin)
    plugin.pairingPort = nil
    stopPairingTimer(plugin)
  end
  clearPairingProperties(propertyTable)
end

-- {=========================================================================
-- The Server group

-- "stopped", "pairing" or "running", as the table shows the selected plug-in.
local function serverState(propertyTable)
  if propertyTable.pluginServerRunning then return "running" end
  if propertyTable.pluginPairingPort ~= nil then return "pairing" end
  return "stopped"
end

local function visibleIn(propertyTable, state)
  return towardsView(propertyTable, { "pluginPairingPort", "pluginServerRunning" }, function(p)
    return serverState(p) == state
  end)
end

local function makeStoppedView(propertyTable)
  local VoCommonUI = import "VoCommonUI"
  return f:column {
    fill = 1,
    spacing = f.default_spacing,
    margin_top = 20,
    margin_bottom = 4,
    visible = visibleIn(propertyTable, "stopped"),
    f:static_text {
      title = ZSTR "$$$/VoPluginManager/Status/HttpServer/Stopped=Server is stopped",
      place_horizontal = 0.5,
    },
    f:view {
      place_horizontal = 0.5,
      fill_horizontal = 0.75,
      spacing = 4,
      margin_top = 10,
      f:row {
        spacing = 8,
        fill_vertical = 1,
        margin_top = 2,
        f:picture {
          value = VoCommonUI.imageResource("warning_small_over.png"),
          shared = { width = "icon_width" },
        },
        f:static_text {
          title = ZSTR "$$$/VoPluginManager/Status/HttpServer/Warning1=Do not run servers on public or untrusted networks^nsuch as hotels, coffee shops, or airports.",
          font = uiFont("bold", 12),
          height_in_lines = 2,
        },
      },
      f:row {
        spacing = 8,
        f:row { shared = { width = "icon_width" } },
        f:static_text {
          title = ZSTR "$$$/VoPluginManager/Status/HttpServer/Warning2=For your security, only run servers on private networks that are^nsecured behind a firewall.",
          height_in_lines = 2,
        },
      },
    },
    f:row { height = 20 },
    f:push_button {
      title = ZSTR "$$$/VoPluginManager/Status/HttpServer/StartServer=Start Server",
      place_horizontal = 1,
      place_vertical = 1,
      width = share "enableDisableButtonWidth",
      shared = { width = "pairing_buttons" },
      enabled = bind "pluginEnabled",
      action = function() startPairing(propertyTable) end,
    },
  }
end

local function makeRunningView(propertyTable)
  return f:column {
    fill = 1,
    margin_top = 60,
    margin_bottom = 4,
    visible = visibleIn(propertyTable, "running"),
    f:row {
      place_horizontal = 0.5,
      spacing = f.default_spacing,
      spinner(),
      f:static_text {
        title = ZSTR "$$$/VoPluginManager/Status/HttpServer/Running=Server is running...",
        place_vertical = 0.5,
      },
    },
    f:row { height = 10 },
    f:push_button {
      title = ZSTR "$$$/VoPluginManager/Status/HttpServer/StopServer=Stop Server",
      place_vertical = 1,
      place_horizontal = 1,
      shared = { width = "pairing_buttons" },
      action = function() stopServer(propertyTable) end,
    },
  }
end

local function pairingLabel(title)
  return f:column {
    fill_vertical = 1,
    f:static_text {
      title = title,
      place_vertical = 0.5,
      alignment = "right",
      shared = { width = "label_width" },
    },
  }
end

local function makePairingView(propertyTable)
  return f:view {
    fill = 1,
    spacing = f.default_spacing,
    margin_top = 4,
    margin_bottom = 4,
    place = "vertical",
    visible = visibleIn(propertyTable, "pairing"),
    f:static_text {
      title = ZSTR "$$$/VoPluginManager/Status/HttpServer/PairingInstructions=Enter this information into your client to pair it with Zephyn:",
      place_horizontal = 0.5,
    },
    f:row { height = 4 },
    f:row {
      fill_horizontal = 1,
      spacing = f.default_spacing,
      pairingLabel(ZSTR "$$$/VoPluginManager/Status/HttpServer/Address=Address:"),
      f:edit_field {
        place_horizontal = 0.5,
        fill_horizontal = 1,
        font = uiFont("regular", 18),
        alignment = "center",
        editable = false,
        selectable = true,
        value = towardsView(propertyTable, { "pluginIpAddress", "pluginPairingPort" }, function(p)
          if p.pluginPairingPort == nil then return "" end
          return format("%s:%s", p.pluginIpAddress or "", p.pluginPairingPort)
        end),
      },
    },
    f:row {
      fill_horizontal = 1,
      spacing = f.default_spacing,
      pairingLabel(ZSTR "$$$/VoPluginManager/Status/HttpServer/Passphrase=Passphrase:"),
      f:edit_field {
        place_horizontal = 0.5,
        fill_horizontal = 1,
        width_in_digits = 10,
        font = uiFont("regular", 42),
        value = bind "pluginPairingPassPhrase",
        alignment = "center",
        editable = false,
        selectable = true,
      },
    },
    f:row {
      fill_horizontal = 1,
      place_vertical = 1,
      spacing = f.default_spacing,
      f:row { shared = { width = "label_width" } },
      spinner(),
      f:static_text {
        title = ZSTR "$$$/VoPluginManager/Status/HttpServer/WaitingMessage=Waiting for client...",
        place_vertical = 0.5,
      },
      f:static_text {
        title = bind "pairingTimeRemaining",
        place_vertical = 0.5,
        width_in_digits = 3,
        precision = 0,
      },
      f:push_button {
        title = ZSTR "$$$/VoPluginManager/Status/HttpServer/CancelPairing=Cancel Pairing",
        place_vertical = 1,
        place_horizontal = 1,
        shared = { width = "pairing_buttons" },
        action = function() cancelPairing(propertyTable) end,
      },
    },
  }
end

-- The countdown on display is the selected plug-in's own from the start:
-- only its pulses write the table, so after coming back to a plug-in whose
-- pairing is still open the table would show another one's count until its
-- next pulse.
local function makeServerGroup(propertyTable)
  propertyTable.pairingTimeRemaining = propertyTable.selectedPlugin._pairingTimeRemaining
  return f:group_box {
    title = ZSTR "$$$/VoPluginManager/Status/HttpServer/SectionTitle=Server",
    fill = 1,
    place = "overlapping",
    f:row {
      fill = 1,
      place = "overlapping",
      makeStoppedView(propertyTable),
      makeRunningView(propertyTable),
    },
    makePairingView(propertyTable),
  }
end

-- {=========================================================================
-- Enable and Disable

-- A stored "kill" answer of the service-status checker blocks enabling and
-- shows the service's message. Title and body are the service's; only a
-- title that is missing or not text is replaced, so that the user still
-- learns why nothing happened.
local function enableSelectedPlugin(propertyTable)
  local plugin = propertyTable.selectedPlugin
  if not plugin then return end
  local answer = import("VoServiceStatus").check { pluginId = plugin.id, favorPrefsStatus = true }
  if type(answer) == "table" and answer.status == "kill" then
    import("ZpDialogs").message(
      text(answer.message_title)
        or ZSTR "$$$/VoPluginManager/Status/KillSwitch/NoTitle=This plug-in cannot be enabled at this time.",
      text(answer.message_body))
    return
  end
  VoSdkPluginLoader.enablePlugin(plugin)
end

local function disableSelectedPlugin(propertyTable)
  local plugin = propertyTable.selectedPlugin
  if plugin then VoSdkPluginLoader.disablePlugin(plugin) end
end

-- {=========================================================================
-- The section

local function hasHttpHandler(plugin)
  return plugin ~= nil and type(plugin.info) == "table" and plugin.info.ZpHttpHandler and true or false
end

local function make(propertyTable)
  -- Rows 3 and 7 are decided here, from the table and the record as they are now.
  local hasServer = hasHttpHandler(propertyTable.selectedPlugin)
  return VoSectionedDialog.section {
    title = ZSTR "$$$/VoPluginManager/StatusSectionLabel=Status",
    id = "VoPluginManager_pluginStatusSection",
    bind_to_object = propertyTable,
    synopsis = bind {
      key = "pluginStatus",
      operation = function(_, _, fromTable)
        assert(fromTable, "PluginManagerStatusSection.synopsis: the synopsis only flows to the view")
        local selected = propertyTable.selectedPlugin
        local key = selected and synopsisByStatus[selected.status]
        return key and ZSTR(key) or nil
      end,
    },

    VoSectionedDialog.row {
      label(ZSTR "$$$/VoPluginManager/Status/Path=Path:"),
      f:static_text {
        title = bind "pluginPath",
        width_in_chars = 40,
        fill_horizontal = 1,
        truncation = "middle",
      },
    },

    VoSectionedDialog.row {
      spacer(),
      f:push_button {
        title = VoWorkspace.showInOSShellAppTitleNoAccel,
        action = function() VoWorkspace.showFileInOSShellApp(propertyTable.pluginPath) end,
      },
    },

    VoView.conditionalItem(propertyTable.pluginUrl ~= nil, VoSectionedDialog.row {
      margin_top = 10,
      label(ZSTR "$$$/VoPluginManager/Status/WebSite=Web Site:"),
      f:static_text {
        title = bind "pluginUrl",
        text_color = VoColor(0, 0, 1),
        fill_horizontal = 1,
        truncation = "middle",
        mouse_down = function() VoWorkspace.openUrlInBrowser(propertyTable.pluginUrl) end,
      },
    }),

    VoSectionedDialog.row {
      label(ZSTR "$$$/VoPluginManager/Status/Version=Version:"),
      f:static_text {
        title = bind "pluginVersion",
        width_in_chars = 40,
        fill_horizontal = 1,
        truncation = "middle",
      },
    },

    VoSectionedDialog.row {
      label(ZSTR "$$$/VoPluginManager/Status/Status=Status:"),
      f:static_text {
        title = bind "pluginStatus",
        fill_horizontal = 1,
      },
    },

    VoSectionedDialog.row {
      spacing = 10,
      place_horizontal = 1,
      spacer(),
      f:push_button {
        title = ZSTR "$$$/VoPluginManager/Status/Enable=Enable",
        width = share "enableDisableButtonWidth",
        enabled = bind {
          keys = { "pluginEnabled", "pluginStatus" },
          bind_to_object = propertyTable,
          operation = function(_, _, fromTable)
            return fromTable == true and propertyTable.pluginIsValid == true
              and propertyTable.pluginEnabled == false
          end,
        },
        action = function() enableSelectedPlugin(propertyTable) end,
      },
      f:push_button {
        title = ZSTR "$$$/VoPluginManager/Status/Disable=Disable",
        width = share "enableDisableButtonWidth",
        enabled = bind "pluginEnabled",
        action = function() disableSelectedPlugin(propertyTable) end,
      },
    },

    VoView.conditionalItem(hasServer, hasServer and VoSectionedDialog.row {
      spacing = 10,
      place_horizontal = 0,
      fill_horizontal = 1,
      spacer(),
      makeServerGroup(propertyTable),
    } or nil),
  }
end

return {
  make = make,
}
