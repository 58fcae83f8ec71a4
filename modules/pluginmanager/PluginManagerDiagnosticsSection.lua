-- PluginManagerDiagnosticsSection: the Plug-in Manager's section for plug-in
-- authors: reloading the selected plug-in, reloading it before each use,
-- the count and the last of its diagnostic messages, and saving its
-- diagnostic log to a text file.
--
-- The module keeps no state of its own: the messages come from the dialog's
-- property table, the actions go to the plug-in loader and to the record.

local import, ZSTR = import, ZSTR

local VoSdkPluginLoader = import "VoSdkPluginLoader"
local VoColor = import "VoColor"
local VoDialogs = import "VoDialogs"
local VoSectionedDialog = import "VoSectionedDialog"
local VoView = import "VoView"

local f = VoView.osFactory()
local bind, share = VoView.bind, VoView.share

local function label(title)
  return f:static_text {
    title = title,
    width = share "labelWidth",
    alignment = "right",
  }
end

local function spacer(width)
  return VoSectionedDialog.spacer { width = width or share "labelWidth" }
end

local function reloadSelectedPlugin(propertyTable)
  local plugin = propertyTable.selectedPlugin
  if plugin then VoSdkPluginLoader.reloadPlugin(plugin) end
end

-- A failing write raises from `saveErrorLogToFile`; the error reaches the
-- error dialog of the view action, and nothing here reports a success.
local function saveDiagnosticLog(propertyTable)
  local path = VoDialogs.runSavePanel {
    title = ZSTR "$$$/VoPluginManager/Diagnostics/Save=Save Plug-in Diagnostic Log to File",
    prompt = ZSTR "$$$/VoDialogs/Save=Save",
    allowsOtherFileTypes = false,
    requiredFileType = "txt",
    canCreateDirectories = true,
    canChooseFiles = true,
  }
  if not path then return end
  local plugin = propertyTable.selectedPlugin
  if plugin then plugin:saveErrorLogToFile(path) end
end

local function make(propertyTable)
  -- Items 3 and 4 are decided here, from the table as it is now.
  local hasErrors = propertyTable.pluginHasErrors == true
  return VoSectionedDialog.section {
    title = ZSTR "$$$/VoPluginManager/DiagnosticsSectionLabel=Plug-in Author Tools",
    id = "VoPluginManager_pluginDiagnosticsSection",
    default_collapsed = true,
    bind_to_object = propertyTable,
    synopsis = bind "pluginErrorCountMessage",

    VoView.column {
      spacing = 3,
      VoSectionedDialog.row {
        spacer(),
        f:push_button {
          title = ZSTR "$$$/VoPluginManager/Status/Reload=Reload Plug-in",
          width = share "reloadButtonWidth",
          action = function() reloadSelectedPlugin(propertyTable) end,
        },
        spacer(10),
        f:checkbox {
          title = ZSTR "$$$/VoPluginManager/Status/ReloadEachTime=Reload plug-in on each export",
          bindToObject = propertyTable.selectedPlugin,
          value = bind "reloadOnEachUse",
        },
      },
      VoSectionedDialog.row {
        margin_bottom = 5,
        spacer(),
        f:static_text {
          title = " ",
          width = share "reloadButtonWidth",
        },
        spacer(28),
        f:static_text {
          title = ZSTR "$$$/VoPluginManager/Status/PluginAuthorsOnly=(Recommended for plug-in authors only)",
        },
      },
    },

    VoSectionedDialog.row {
      spacer(),
      f:push_button {
        title = ZSTR "$$$/VoPluginManager/Diagnostics/SaveLog=Save Diagnostic Log to File...",
        enabled = bind "pluginHasErrors",
        action = function() saveDiagnosticLog(propertyTable) end,
      },
      f:static_text {
        title = bind "pluginErrorCountMessage",
        width_in_chars = 20,
        truncation = "tail",
        fill_horizontal = 1,
      },
    },

    VoView.conditionalItem(hasErrors, VoSectionedDialog.row {
      margin_top = 10,
      label(ZSTR "$$$/VoPluginManager/Diagnostics/MostRecent=Last Message:"),
      f:static_text {
        title = bind "pluginLastErrorUserMessage",
        width_in_chars = 40,
        fill_horizontal = 1,
        truncation = "middle",
      },
    }),

    VoView.conditionalItem(hasErrors, VoSectionedDialog.row {
      spacer(),
      f:static_text {
        title = bind "pluginLastErrorInternalMessage",
        text_color = VoColor(0.5),
        width_in_chars = 40,
        fill_horizontal = 1,
        height_in_lines = 3,
        resize_to_fit_text_height = true,
      },
    }),
  }
end

return {
  make = make,
}
