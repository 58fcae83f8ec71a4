-- Shared by the specs of the Plug-in Manager's status and author tools
-- sections: dofile(zephyn.specDir .. "/sections_helpers.lua").
local H = {}

local Loader = import "VoSdkPluginLoader"
local Observations = import "VoObservations"

H.EXAMPLES = "examples/plugins"
H.FIXTURES = "tests/pluginmanager/fixtures"
H.ECHO = "com.zephyn.examples.httpecho"
H.HELLO = "com.zephyn.examples.hello"

-- The record of a plug-in identifier, or of a folder name ("Broken.zpplugin").
function H.plugin(name)
  for _, record in Loader.allPlugins() do
    if record.id == name or record.path:sub(-#name - 1) == "/" .. name then return record end
  end
  error("no plug-in " .. name)
end

function H.install(name)
  return assert(Loader.installPluginAtPath(H.FIXTURES .. "/" .. name), "cannot install " .. name)
end

local function countText(n)
  if n == 0 then return "No diagnostic messages" end
  if n == 1 then return "One diagnostic message" end
  return n .. " diagnostic messages"
end

-- Copies the selected record into the table as the dialog's property
-- refresh does.
local function refresh(properties)
  local r = properties.selectedPlugin
  local errors = r and r.errors or {}
  local last = errors[#errors]
  properties.pluginUrl = r and r.info and r.info.ZpPluginInfoUrl
  properties.pluginVersion = r and r.localizedVersionString
  properties.pluginPath = r and r.path
  properties.pluginStatus = r and r.statusMessage
  properties.pluginEnabled = r and r.enabled == true or false
  properties.pluginIsValid = r and r.isValidPlugin
  properties.pluginIsInstalled = r and not r.loadedFromStandardSearchPath
  properties.pluginPairingPort = r and r.pairingPort
  properties.pluginPairingPassPhrase = r and r.pairingPassPhrase
  properties.pluginServerRunning = r and r.serverRunning
  properties.pluginErrorCountMessage = countText(#errors)
  properties.pluginLastErrorUserMessage = last and last.userMessage
  properties.pluginLastErrorInternalMessage = last and last.internalMessage
  properties.pluginHasErrors = #errors > 0
end

-- Selects `record` (or nothing) in `properties` and keeps the table in step
-- with every change of the record, as the dialog does.
function H.select(properties, record)
  properties.selectedPlugin = record
  refresh(properties)
  if record then Observations.addObserver(record, "ALL", properties, refresh) end
end

-- A property table of the dialog's kind, filled itself, with `record` selected.
function H.properties(record)
  local properties = Observations.makeTable()
  H.select(properties, record)
  return properties
end

-- The status section made from `properties`, and a driver for it.
function H.statusSection(properties)
  local section = zephyn.require("PluginManagerStatusSection").make(properties, properties.selectedPlugin)
  return zephyn.view.driver(section), section
end

function H.diagnosticsSection(properties)
  local section = zephyn.require("PluginManagerDiagnosticsSection").make(properties, properties.selectedPlugin)
  return zephyn.view.driver(section), section
end

-- The view of `kind` whose `setting` is bound to `key` (its first key).
function H.boundTo(handle, kind, setting, key)
  for _, v in ipairs(handle:findAll { kind = kind }) do
    local b = v.settings[setting]
    if type(b) == "table" and type(b.keys) == "table" and b.keys[1] == key then return v end
  end
  error("no " .. kind .. " with " .. setting .. " bound to " .. key)
end

-- Which of the Server group's three views is visible: "stopped",
-- "pairing", "running", joined by "+" when more than one is.
function H.serverView(handle)
  local views = {
    { "stopped", handle:find("Server is stopped").parent },
    { "pairing", handle:find("Cancel Pairing").parent.parent },
    { "running", handle:find("Stop Server").parent },
  }
  local shown = {}
  for _, entry in ipairs(views) do
    if handle:value(entry[2], "visible") then shown[#shown + 1] = entry[1] end
  end
  return table.concat(shown, "+")
end

-- The texts of the error dialogs and of the messages shown so far.
function H.dialogs(kind)
  local list = {}
  for _, dialog in ipairs(zephyn.dialogs()) do
    if dialog.kind == kind then list[#list + 1] = { dialog.text, dialog.info } end
  end
  return list
end

return H
