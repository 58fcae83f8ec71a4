-- VoPluginManager: the Plug-in Manager, a modal dialog that lists every
-- plug-in the loader knows, adds and removes plug-ins, and shows the
-- selected plug-in in a column of sections: the plug-in's own top
-- sections, the status section, the author tools section and the
-- plug-in's own bottom sections.
--
-- Every view of one opening binds to one property table. The list view
-- keeps the rows and the selection there; `refreshPluginProperties` copies
-- the selected record into it at every change of the selection and of any
-- field of that record. A selected plug-in's info provider is started when
-- the plug-in becomes selected and ended when it stops being selected or
-- the dialog closes; its functions run in protected contexts with the
-- plug-in's error logger attached, so that their failures become
-- diagnostic messages of that plug-in and never stop the dialog. The
-- provider is the plug-in's table: each of its members is read inside the
-- context that calls it, since a metatable of the plug-in's may raise.

local import, export, require = import, export, require
local ZSTR = ZSTR
local assert, error, type, tonumber, pairs, ipairs = assert, error, type, tonumber, pairs, ipairs
local getmetatable, setmetatable = getmetatable, setmetatable
local format, gsub, match = string.format, string.gsub, string.match
local insert = table.insert

local VoColor = import "VoColor"
local VoConfiguration = import "VoConfiguration"
local VoDialogs = import "VoDialogs"
local VoObservations = import "VoObservations"
local VoPanel = import "VoPanel"
local VoPoint = import "VoPoint"
local VoPreferences = import "VoPreferences"
local VoSdkPluginLoader = import "VoSdkPluginLoader"
local VoSectionedDialog = import "VoSectionedDialog"
local VoView = import "VoView"
local ZpBinding = import "ZpBinding"
local ZpFunctionContext = import "ZpFunctionContext"
local ZpView = import "ZpView"

local PluginListView = require "PluginListView"
local PluginManagerStatusSection = require "PluginManagerStatusSection"
local PluginManagerDiagnosticsSection = require "PluginManagerDiagnosticsSection"

local TOOLKIT_ID = "com.tavix.vo.internal"
local CONTEXT_NAME = "Plug-in Manager dialog"
local EXCHANGE_URL = "https://www.tavix.com/go/zephyn_exchange"

local WELL_WIDTH = "$$$/locale_metric/VoPluginManager/well_holder/width=600"
local WELL_HEIGHT = "$$$/locale_metric/VoPluginManager/well_holder/height=400"
local COLUMN_WIDTH_MAC = "$$$/locale_metric/VoPluginManager/PresetColumnWidth/Mac=200"
local COLUMN_WIDTH_WIN = "$$$/locale_metric/VoPluginManager/PresetColumnWidth/Win=200"

local TITLE = "$$$/VoPluginManager/Title=Zephyn Plug-in Manager"
local ADD = "$$$/VoPluginManager/AddPluginButton=Add"
local REMOVE = "$$$/VoPluginManager/DeletePresetButton=Remove"
local EXCHANGE = "$$$/VoPluginManager/PluginExchange=Tavix Add-ons..."
local DONE = "$$$/VoPluginManager/Done=Done"
local NO_PLUGINS = "$$$/VoPluginManager/NoPluginsAdded=No Plug-ins Added"
local NO_PLUGINS_MESSAGE =
  "$$$/VoPluginManager/NoPluginsAdded/Message=No Zephyn plug-ins have been added on this computer."
local NO_PLUGINS_HINT = "$$$/VoPluginManager/NoPluginsAdded/Hint=Press the ^[Add^] button below to add plug-ins."
local PANEL_TITLE_MAC = "$$$/VoPluginManager=Add Zephyn Plug-in"
local PANEL_PROMPT = "$$$/VoPluginManager/Prompt=Add Plug-in"
local PANEL_TITLE_WIN =
  "$$$/VoPluginManager/Win=Add a Zephyn Plug-in^n^n Please select a folder whose name ends with ^[.zpplugin^]."
local PANEL_TITLE_VISTA =
  "$$$/VoPluginManager/WinVistaOrLater=Add a Zephyn Plug-in. Please select a folder whose name ends with ^[.zpplugin^]."
local COULD_NOT_LOAD = "$$$/VoSdkPlugin/Error/CouldNotLoadPlugin=An error occurred while attempting to load this plug-in."
local START_DIALOG_FAILED = "$$$/VoPluginManager/Error/StartDialogForPlugin=Could not open dialog for plug-in."
local END_DIALOG_FAILED = "$$$/VoPluginManager/Error/EndDialogForPlugin=Could not close dialog for plug-in."
local SECTIONS_FAILED =
  "$$$/VoPluginManager/Error/DialogSectionsForPlugin=Could not create info sections for plug-in."

local NO_ERRORS = "$$$/VoPluginManager/Status/NoErrors=No diagnostic messages"
local ONE_ERROR = "$$$/VoPluginManager/Status/OneError=One diagnostic message"
local MULTIPLE_ERRORS = "$$$/VoPluginManager/Status/MultipleErrors=^1 diagnostic messages"

-- Read once: a later change of the configuration needs the module loaded
-- again.
local allowZippedPlugins = VoConfiguration.Plugins.allowZippedPlugins

local FILE_TYPES = { "zpplugin", "zpdevplugin" }
if allowZippedPlugins then
  FILE_TYPES[#FILE_TYPES + 1] = "zip"
end

-- Builds the dialog's own views. Plug-ins get the SDK factory for theirs,
-- a new one for each call, so that what one writes into it reaches no
-- other plug-in's sections.
local internalFactory = VoView.osFactory()

-- A localized metric as a number. A translation that is not a number falls
-- back to the default after the key's "=", so a bad translation cannot
-- break the layout.
local function localeMetric(key)
  local value = tonumber(ZSTR(key))
  if value == nil then
    value = tonumber(match(key, "=(.*)$"))
  end
  return value
end

local function replaceDots(text)
  return (gsub(text, "%.", "_"))
end

-- A shallow copy that keeps the metatable, so that the copy of a view is
-- still a view (and refused as a section description).
local function copyTable(t)
  local copy = {}
  for k, v in pairs(t) do
    copy[k] = v
  end
  return setmetatable(copy, getmetatable(t))
end

-- Copies the selected plug-in record into the property table, key by key
-- in a fixed order, and returns the record (nil when none is selected).
-- An observer left on a record selected earlier runs this again
-- harmlessly: it always reads the current selection.
local function refreshPluginProperties(props)
  local plugin = props.selectedPlugin
  if plugin then
    local info = plugin.info
    local errors = plugin.errors
    local count = errors and #errors or 0
    local last = errors and errors[count]
    props.pluginUrl = type(info) == "table" and info.ZpPluginInfoUrl or nil
    props.pluginVersion = plugin.localizedVersionString
    props.pluginPath = plugin.path
    props.pluginStatus = plugin.statusMessage
    props.pluginEnabled = plugin.enabled == true
    props.pluginIsValid = plugin.isValidPlugin
    props.pluginIsInstalled = not plugin.loadedFromStandardSearchPath
    props.pluginPairingPort = plugin.pairingPort
    props.pluginPairingPassPhrase = plugin.pairingPassPhrase
    props.pluginServerRunning = plugin.serverRunning
    if count == 0 then
      props.pluginErrorCountMessage = ZSTR(NO_ERRORS)
    elseif count == 1 then
      props.pluginErrorCountMessage = ZSTR(ONE_ERROR)
    else
      props.pluginErrorCountMessage = ZSTR(MULTIPLE_ERRORS, count)
    end
    props.pluginLastErrorUserMessage = last and last.userMessage
    props.pluginLastErrorInternalMessage = last and last.internalMessage
    props.pluginHasErrors = count > 0
  else
    props.pluginUrl = nil
    props.pluginVersion = nil
    props.pluginPath = nil
    props.pluginStatus = nil
    props.pluginEnabled = false
    props.pluginIsValid = nil
    props.pluginIsInstalled = nil
    props.pluginPairingPort = nil
    props.pluginPairingPassPhrase = nil
    props.pluginServerRunning = nil
    props.pluginErrorCountMessage = ZSTR(NO_ERRORS)
    props.pluginLastErrorUserMessage = nil
    props.pluginLastErrorInternalMessage = nil
    props.pluginHasErrors = false
  end
  return plugin
end

-- Runs `call`, which calls into a plug-in's info provider, in a protected
-- context named `contextName` with the plug-in's error logger attached: an
-- error becomes a diagnostic message of the plug-in with the user text
-- `message`, and does not reach the dialog. Returns what pcallWithContext
-- returns.
local function callProvider(plugin, contextName, message, call)
  return ZpFunctionContext.pcallWithContext(contextName, function(context)
    plugin:attachErrorLoggerToContext(context, ZSTR(message))
    return call()
  end)
end

-- Starts the selected plug-in's info provider: a fresh provider property
-- table, the provider script run anew, then its `startDialog`.
local function startInfoProvider(props)
  local plugin = props.selectedPlugin
  local providerProps = VoObservations.makeTable()
  props.propTableForPluginInfoProvider = providerProps
  props.pluginInfoProvider = nil
  props.previousPlugin = plugin
  if not plugin then
    return
  end
  local info = plugin.info
  local script = type(info) == "table" and info.ZpPluginInfoProvider or nil
  if script == nil then
    return
  end
  local ok, result = plugin:pcall(script)
  local provider = false
  if ok and type(result) == "table" then
    provider = result
  end
  props.pluginInfoProvider = provider
  if provider then
    callProvider(plugin, "VoPluginManager.startDialog", START_DIALOG_FAILED, function()
      local startDialog = provider.startDialog
      if type(startDialog) == "function" then
        startDialog(providerProps)
      end
    end)
  end
end

-- Ends the current info provider with its `endDialog`, recorded against
-- the plug-in it was started for, and forgets it in every case.
local function endInfoProvider(props)
  local provider = props.pluginInfoProvider
  local plugin = props.previousPlugin
  if type(provider) == "table" and plugin then
    local providerProps = props.propTableForPluginInfoProvider
    callProvider(plugin, "VoPluginManager.endDialog", END_DIALOG_FAILED, function()
      local endDialog = provider.endDialog
      if type(endDialog) == "function" then
        endDialog(providerProps)
      end
    end)
  end
  props.previousPlugin = nil
  props.pluginInfoProvider = nil
  props.propTableForPluginInfoProvider = nil
end

-- Gives a section description its identifier: the plug-in's identifier
-- (or "no_plugin") and the description's own `id` (or "section_<n>"),
-- with every "." made "_".
local function makeSectionId(section, plugin, position)
  local id = section.id
  if type(id) ~= "string" then
    id = format("section_%d", position)
  end
  local prefix = "no_plugin"
  if plugin ~= nil then
    assert(type(plugin.id) == "string", "VoPluginManager.makeSectionId: the plug-in has no string id")
    prefix = replaceDots(plugin.id)
  end
  section.id = prefix .. "_" .. replaceDots(id)
end

-- A section object for a description at `position` of the section column:
-- identified on a copy, so that a provider that hands out the same tables
-- at every rebuild gets the same identifiers each time.
local function makeSection(description, plugin, position)
  local copy = copyTable(description)
  makeSectionId(copy, plugin, position)
  copy.id = "VoPluginManager_" .. copy.id
  return VoSectionedDialog.section(copy)
end

-- The sections that the provider's function `key` contributes, made into
-- section objects whose positions start after `offset`. The read of the
-- function, its call, the check of its result and the making of the
-- sections all run in the protected context: a result that is not an
-- array of tables, or a description that the sectioned dialog refuses,
-- becomes a diagnostic message of the plug-in, and the list counts as
-- empty.
local function contributedSections(plugin, provider, key, providerProps, offset)
  local contextName = "VoPluginManager." .. key
  local ok, sections = callProvider(plugin, contextName, SECTIONS_FAILED, function()
    local made = {}
    local func = provider[key]
    if type(func) ~= "function" then
      return made
    end
    local list = func(ZpView.osFactory(), providerProps)
    if list == nil then
      return made
    end
    if type(list) ~= "table" then
      error(format("%s returned a %s instead of an array of sections", contextName, type(list)), 0)
    end
    for i, description in ipairs(list) do
      if type(description) ~= "table" then
        error(format("%s returned a %s as section %d instead of a table", contextName, type(description), i), 0)
      end
      made[i] = makeSection(description, plugin, offset + i)
    end
    return made
  end)
  if not ok then
    return {}
  end
  return sections
end

local function noPluginSection()
  local f = internalFactory
  local function text(key)
    return f:static_text {
      alignment = "left",
      fill_horizontal = 1,
      size = "small",
      title = ZSTR(key),
    }
  end
  return {
    title = ZSTR(NO_PLUGINS),
    fill_horizontal = 1,
    place_horizontal = 1,
    VoView.column {
      fill_horizontal = 1,
      spacing = f.dialog_margin,
      text(NO_PLUGINS_MESSAGE),
      text(NO_PLUGINS_HINT),
    },
  }
end

-- Ends the previous info provider, starts the selected plug-in's and
-- stores the new section column: top sections, status, author tools,
-- bottom sections; only the no-plug-in section when none is selected.
local function rebuildDialogSections(props)
  endInfoProvider(props)
  startInfoProvider(props)
  local plugin = props.selectedPlugin
  local top, bottom = {}, {}
  local provider = props.pluginInfoProvider
  if type(provider) == "table" then
    local providerProps = props.propTableForPluginInfoProvider
    top = contributedSections(plugin, provider, "sectionsForTopOfDialog", providerProps, 0)
    bottom = contributedSections(plugin, provider, "sectionsForBottomOfDialog", providerProps, #top)
  end
  if not plugin then
    top = { makeSection(noPluginSection(), nil, 1) }
    bottom = {}
  end

  -- Without a selected plug-in both are absent items, which the well
  -- holder skips.
  local sections = {
    VoView.conditionalItem(plugin, PluginManagerStatusSection.make(props, plugin)),
    VoView.conditionalItem(plugin, PluginManagerDiagnosticsSection.make(props, plugin)),
  }
  for i, section in ipairs(top) do
    insert(sections, i, section)
  end
  for _, section in ipairs(bottom) do
    sections[#sections + 1] = section
  end
  props.pluginManagerDialogSections = sections
end

-- The selection changed: refresh the properties, follow every field of
-- the newly selected record, and rebuild the sections.
local function onSelectedPluginChanged(_, props)
  local plugin = refreshPluginProperties(props)
  if plugin then
    VoObservations.addObserver(plugin, "ALL", props, refreshPluginProperties)
  end
  rebuildDialogSections(props)
end

local function goToPluginsDirectory()
  import("VoWorkspace").openUrlInBrowser(EXCHANGE_URL)
end

-- The Add button: choose a plug-in, remember its folder, install it, keep
-- the permission to reach it, and select it. `windowsTitle` is the panel
-- title chosen when the dialog opened.
local function addPlugin(props, windowsTitle)
  local prefs = VoPreferences.user
  local fileTypes = copyTable(FILE_TYPES)
  local settings
  if MAC_ENV then
    settings = {
      title = ZSTR(PANEL_TITLE_MAC),
      prompt = ZSTR(PANEL_PROMPT),
      canChooseFiles = true,
      canChooseDirectories = true,
      allowsMultipleSelection = false,
      fileTypes = fileTypes,
      initialDirectory = prefs.VoPluginManager_addPluginDir,
    }
  else
    settings = {
      title = windowsTitle,
      canChooseFiles = false,
      canChooseDirectories = true,
      allowsMultipleSelection = false,
      fileTypes = fileTypes,
      initialDirectory = prefs.VoPluginManager_addPluginDir,
    }
    if WIN_ENV then
      settings.chooseSelectedText = ZSTR(PANEL_PROMPT)
    end
  end

  -- An empty list chooses nothing, as a cancel does.
  local paths = VoDialogs.runOpenPanel(settings)
  local path = paths and paths[1]
  if path == nil then
    return
  end

  prefs.VoPluginManager_addPluginDir = import("ZpPathUtils").parent(path)
  local plugin = VoSdkPluginLoader.installPluginAtPath(path)
  import("VoSecurityScopedBookmarksUtils").createBookmarkForAlreadyUserApprovedPath(path)
  if not plugin then
    VoDialogs.message(ZSTR(COULD_NOT_LOAD))
    return
  end

  -- The loader announced the new plug-in already, and that rebuild kept
  -- the old selection; with the new path remembered this one selects it.
  PluginListView.rememberSelectedPath(plugin.path)
  PluginListView.rebuildPluginList(props)
end

-- The Remove button, enabled only for a plug-in the user added: no
-- confirmation; the list follows the loader's announcement.
local function removePlugin(props)
  local plugin = props.selectedPlugin
  if plugin then
    VoSdkPluginLoader.uninstallPlugin(plugin)
  end
end

local function makeDialog(props, width, listWidth, windowsTitle)
  local f = internalFactory
  local margin = f.dialog_margin
  local spacing = f.default_spacing

  local titleRow = VoSectionedDialog.row {
    spacing = 12,
    f:static_text {
      title = ZSTR(TITLE),
      place_vertical = 0.5,
      text_color = VoColor(0.25),
      font = { name = VoPanel.content_font.name, size = 24 },
      shadow = { offset = VoPoint(0, 3), color = VoColor(0.5), blur = 4 },
    },
  }

  local listColumn = f:column {
    spacing = spacing,
    fill_vertical = 1,
    f:column {
      fill_vertical = 1,
      spacing = MAC_ENV and -2 or 1,
      f:scroll_view {
        border_type = "bezel",
        has_vertical_scroller = true,
        autohides_scrollers = true,
        fill_vertical = 1,
        width = listWidth,
        document_view = PluginListView.make(props, "plugins"),
      },
      VoSectionedDialog.row {
        spacing = MAC_ENV and -1 or 1,
        f:square_button {
          fill_horizontal = 1,
          height = 22,
          title = ZSTR(ADD),
          -- Bound to a key nothing writes: the button keeps its default,
          -- enabled state, as the no-plug-in hint needs.
          enabled = VoView.bind { key = "Enabled" },
          action = function()
            addPlugin(props, windowsTitle)
          end,
        },
        f:square_button {
          fill_horizontal = 1,
          height = 22,
          title = ZSTR(REMOVE),
          enabled = VoView.bind "pluginIsInstalled",
          action = function()
            removePlugin(props)
          end,
        },
      },
    },
  }

  local sectionColumn = f:column {
    spacing = spacing,
    fill = 1,
    size = "small",
    VoSectionedDialog.well_holder {
      height = localeMetric(WELL_HEIGHT),
      fill = 1,
      preferenceID = "VoPluginManager_dialogWell",
      sections = VoView.bind "pluginManagerDialogSections",
      bind_to_object = props,
    },
  }

  local bottomRow = VoSectionedDialog.row {
    margin_top = 0.25 * margin,
    f:push_button {
      place_vertical = 0.5,
      title = ZSTR(EXCHANGE),
      action = goToPluginsDirectory,
    },
    VoSectionedDialog.row {
      place_horizontal = 1,
      width = f.dialog_button_width,
      f:push_button {
        default = true,
        title = ZSTR(DONE),
        fill_horizontal = 1,
      },
    },
  }

  return f:dialog {
    title = ZSTR(TITLE),
    position = "alert",
    save_frame = "VoPluginManager_dialogFrame",
    bind_to_object = props,
    auto_layout = true,
    auto_resize = "height",
    resizable = "vertically",
    margin = margin,
    margin_top = 0.85 * margin,
    spacing = 0.75 * margin,
    f:row { width = width },
    titleRow,
    VoSectionedDialog.row {
      spacing = spacing,
      fill = 1,
      size = "small",
      listColumn,
      sectionColumn,
    },
    bottomRow,
  }
end

local function showPluginManager()
  local windowsTitle
  if WIN_ENV and import("VoSystemInfoWin").isVistaOrLater() then
    windowsTitle = ZSTR(PANEL_TITLE_VISTA)
  else
    windowsTitle = ZSTR(PANEL_TITLE_WIN)
  end

  ZpFunctionContext.callWithContext(CONTEXT_NAME, function(context)
    local listWidth = localeMetric(MAC_ENV and COLUMN_WIDTH_MAC or COLUMN_WIDTH_WIN)
    local width = localeMetric(WELL_WIDTH) + 2 * internalFactory.dialog_margin
      + internalFactory.default_spacing + listWidth

    local props = ZpBinding.makePropertyTable(TOOLKIT_ID, context)
    VoDialogs.attachErrorDialogToFunctionContext(context)

    PluginListView.rebuildPluginList(props)
    VoObservations.addObserver(props, "selectedIndex", props, PluginListView.updateSelectedPluginFromTable)

    local dialog = makeDialog(props, width, listWidth, windowsTitle)

    VoObservations.addPersistentObserver(props, "selectedPlugin", dialog, function(target, observed)
      onSelectedPluginChanged(target, observed)
    end)
    onSelectedPluginChanged(dialog, props)

    VoObservations.addPersistentObserver(VoSdkPluginLoader, "pluginListChanged", props,
      PluginListView.rebuildPluginList)
    context:addCleanupHandler(function()
      VoObservations.removeObserver(VoSdkPluginLoader, props)
    end)

    VoDialogs.presentModalDialog(dialog)
    endInfoProvider(props)
  end)
end

local VoPluginManager = {
  showPluginManager = showPluginManager,
  goToPluginsDirectory = goToPluginsDirectory,
}

export "VoPluginManager" (VoPluginManager)
