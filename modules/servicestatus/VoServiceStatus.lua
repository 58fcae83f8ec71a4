-- VoServiceStatus: the plug-in kill switch. For the plug-ins of a fixed
-- table that ship with the application, it asks the maker's service-status
-- endpoint for a small JSON answer, keeps the last good answer in the
-- plug-in's preferences, disables a plug-in whose status is "kill", enables
-- it again when a later answer lifts the switch, and shows the service's
-- message. Plug-ins outside the table are never checked.
--
-- Two settings add to this, and change nothing while they are not set:
-- KillSwitch.PublicKey makes an answer count only with a valid signature
-- served beside it (ZpAnswerSignatures), and KillSwitch.confirmAbove makes
-- a pass that would switch off more of the user's enabled plug-ins than
-- that count ask the user first.
--
-- A signed answer issued before the newest one accepted for its path is
-- refused, so that an answer recorded earlier cannot be replayed to undo a
-- later one. A lift enables only the plug-ins that the checker itself
-- switched off: one that the user had disabled stays disabled.
--
-- The functions reach each other through the module table, so that one
-- replaced there is used by the others.

local import, export, require = import, export, require
local assert, error, type, ipairs, pairs, pcall, tostring = assert, error, type, ipairs, pairs, pcall, tostring
local find, lower, sub, format = string.find, string.lower, string.sub, string.format
local concat, sort, floor = table.concat, table.sort, math.floor
local time, difftime = os.time, os.difftime

local VoSdkPluginLoader = import "VoSdkPluginLoader"
local ZpPrefs = import "ZpPrefs"
local ZpFunctionContext = import "ZpFunctionContext"
local VoEventLoop = import "VoEventLoop"
local VoConfiguration = import "VoConfiguration"
local ZpHttp = import "ZpHttp"
local VoHttpClient = import "VoHttpClient"
local ZpDialogs = import "ZpDialogs"
local VoZString = import "VoZString"
local VoVersion = import "VoVersion"
local JSON = require "JSON20100507"

local logger = import "ZpLogger" ("VoServiceStatus")

local DEFAULT_SERVER_ADDRESS = "https://status.zephyn.tavix.com/api/service_status/"
local DEFAULT_CACHE_DURATION = 86400
local MINIMUM_CACHE_DURATION = 60
local DEFAULT_PRODUCT_NAME = "zephyn"
local DEFAULT_PLUGIN_VERSION = "1.0.0.0"
local RESPONSE_KEY = "KillSwitchResponse"
local DO_NOT_SHOW_WORD = "NOtShowKillSwitchAnyMore"
local CHOICE_KEY = "KillSwitchConfirmChoice"
-- Per plug-in: the newest issue time accepted, by answer path.
local ISSUED_KEY = "KillSwitchIssued"
-- Per plug-in: set while the plug-in is off because the checker switched it
-- off; UNASKED without the user's confirmation, CONFIRMED with it.
local SWITCHED_OFF_KEY = "KillSwitchSwitchedOff"
local UNASKED, CONFIRMED = "unasked", "confirmed"
local SWITCH_OFF, KEEP_ON = "off", "keep"
local NOT_AN_OBJECT = "the answer is not a JSON object"

-- Configuration, read once.
local config = VoConfiguration.KillSwitch

local serverAddress = config.ServerAddress
if type(serverAddress) ~= "string" or not VoHttpClient.isValidUrl(serverAddress) then
  serverAddress = DEFAULT_SERVER_ADDRESS
end

local cacheDuration = config.StatusCacheDuration
if type(cacheDuration) ~= "number" or not (cacheDuration >= MINIMUM_CACHE_DURATION) then -- luacheck: ignore 581 (NaN is refused too)
  cacheDuration = DEFAULT_CACHE_DURATION
end

local productName = config.ProductName
if type(productName) ~= "string" then
  productName = DEFAULT_PRODUCT_NAME
end

-- With a public key set, an answer needs its signature. A key that is set
-- but is no key refuses every answer rather than taking unsigned ones.
local publicKey = config.PublicKey
local ZpAnswerSignatures = publicKey ~= nil and import "ZpAnswerSignatures" or nil
if publicKey ~= nil and not ZpAnswerSignatures.publicKeys(publicKey) then
  logger:error("KillSwitch.PublicKey is not an Ed25519 public key (base64 of 32 bytes): every answer is refused")
end

-- With a count set, a pass that would switch off more of the user's
-- enabled plug-ins than that switches none of them before the user agrees.
local confirmAbove = config.confirmAbove
if confirmAbove ~= nil and (type(confirmAbove) ~= "number" or not (confirmAbove >= 0) -- luacheck: ignore 581
    or confirmAbove ~= floor(confirmAbove)) then
  logger:error("KillSwitch.confirmAbove is not a whole number of at least 0: the guard is off")
  confirmAbove = nil
end
local guard = confirmAbove and {
  View = import "VoView",
  Dialogs = import "VoDialogs",
  Preferences = import "VoPreferences",
}

-- The plug-ins that ship with the application: service key (the last
-- element of the request path) and plug-in identifier.
local SERVICES = {
  { key = "flickr", id = "com.tavix.zephyn.flickr" },
  { key = "ftp", id = "com.tavix.zephyn.ftpupload" },
  { key = "mail", id = "com.tavix.zephyn.mail" },
  { key = "disk", id = "com.tavix.zephyn.harddrive" },
  { key = "tether", id = "com.tavix.zephyn.tether" },
  { key = "geotag", id = "com.tavix.zephyn.geotag" },
  { key = "print", id = "com.tavix.zephyn.printshop" },
  { key = "gallery", id = "com.tavix.zephyn.webgallery" },
}

local idOfKey, keyOfId = {}, {}
for _, row in ipairs(SERVICES) do
  idOfKey[row.key] = row.id
  keyOfId[row.id] = row.key
end

-- UI language code to the locale code of requests.
local LOCALES = {
  de = "de_de",
  en = "en_us",
  es = "es_es",
  fr = "fr_fr",
  it = "it_it",
  ja = "ja_jp",
  ko = "ko_kr",
  nl = "nl_nl",
  pt = "pt_br",
  sv = "sv_se",
  zh_cn = "zh_cn",
  zh_tw = "zh_tw",
}

local VoServiceStatus

-- The key under which the choice not to see a plug-in's notice again is
-- recorded.
local function doNotShowKey(id)
  if id then
    return id .. "_" .. DO_NOT_SHOW_WORD
  end
  return DO_NOT_SHOW_WORD
end

-- A stored answer counts only as a table with a numeric localOSTime:
-- anything else could not be aged, and is taken as no answer.
local function storedResponse(prefs)
  local stored = prefs[RESPONSE_KEY]
  if type(stored) == "table" and type(stored.localOSTime) == "number" then
    return stored
  end
  return nil
end

-- The decoded answer; only a JSON object can be a response record.
local function decodeObject(body)
  local record = JSON.decode(body)
  if type(record) ~= "table" or not find(body, "^[ \t-\r]*{") then
    error(NOT_AN_OBJECT, 0)
  end
  return record
end

-- The newest issue time accepted for the answer path, 0 when none was.
local function heldIssue(prefs, path)
  local held = prefs[ISSUED_KEY]
  local issued = type(held) == "table" and held[path]
  return type(issued) == "number" and issued or 0
end

-- The answer's path below the server address and its issue time when the
-- answer at url comes with a valid signature and was issued no earlier
-- than the answer held for that path; else nil, the reason logged. Only a
-- signature that holds is read for its issue time.
local function signatureHolds(url, body, prefs)
  local path = sub(url, 1, #serverAddress) == serverAddress and sub(url, #serverAddress + 1) or url
  local signature, headers = ZpHttp.post(url .. ".sig", "", {}, "GET")
  local ok, reason
  if type(headers) == "table" and headers.status ~= 200 then
    reason = "its signature could not be fetched (status " .. tostring(headers.status) .. ")"
  elseif signature == nil then
    reason = "its signature could not be fetched"
  else
    ok, reason = ZpAnswerSignatures.verify {
      signature = signature, path = path, body = body, publicKeys = publicKey, now = time(),
    }
  end
  local issued = ok and reason
  if ok then
    local held = heldIssue(prefs, path)
    if issued < held then
      ok, reason = nil, format("older than the answer held (issued %s, held %s)",
        ZpAnswerSignatures.formatTime(issued), ZpAnswerSignatures.formatTime(held))
    end
  end
  if not ok then
    logger:error("answer refused: " .. reason .. ": " .. url)
    return nil
  end
  return path, issued
end

-- Stores the answer, and with it the issue time it was signed with.
local function storeResponse(prefs, record, path, issued)
  prefs[RESPONSE_KEY] = record
  if path and issued > heldIssue(prefs, path) then
    local held = prefs[ISSUED_KEY]
    if type(held) ~= "table" then held = {} end
    held[path] = issued
    prefs[ISSUED_KEY] = held
  end
end

-- Switches the plug-in off for the kill switch, remembering that it did
-- (`how`: UNASKED or CONFIRMED), so that a lift enables it again.
local function switchOff(plugin, how)
  VoSdkPluginLoader.disablePlugin(plugin)
  ZpPrefs.prefsForPlugin(plugin.id)[SWITCHED_OFF_KEY] = how
end

-- The installed plug-in of a service key or table identifier, or nil.
local function pluginForService(name)
  local key = VoServiceStatus.checkValidSvc(name)
  if not key then
    return nil
  end
  local id = idOfKey[key]
  for _, plugin in VoSdkPluginLoader.allPlugins() do
    if plugin.id == id then
      return plugin
    end
  end
  return nil
end

local function locale()
  local code = VoZString.getISOLanguageCode() or "en"
  return LOCALES[lower(code)] or "en_us"
end

local function concatUrl(serviceKey, version)
  local internal = VoVersion.INTERNAL_VERSION
  local platform = WIN_ENV and "win" or "mac"
  return serverAddress .. productName
    .. "/" .. internal.major .. "." .. internal.minor .. ":v" .. (version or DEFAULT_PLUGIN_VERSION)
    .. "/" .. platform
    .. "/" .. VoServiceStatus.locale()
    .. "/" .. serviceKey .. ".json"
end

local function checkValidSvc(name)
  if idOfKey[name] then
    return name
  end
  return keyOfId[name]
end

-- Asks the service; the new current record, or nil when the request
-- failed (the stored answer is then left as it was).
local function askService(serviceKey, id, version, prefs, previousTimestamp)
  local url = VoServiceStatus.concatUrl(serviceKey, version)
  local body, headers = ZpHttp.post(url, "", {}, "GET")
  logger:debug("url: ", url)
  if type(headers) == "table" and headers.status ~= 200 then
    logger:error("server returned status: ", headers.status)
    return nil
  end
  if body == nil then
    logger:debug("reponse: ")
    return nil
  end
  logger:debug("reponse: ", body)
  local signedPath, issued
  if ZpAnswerSignatures then
    signedPath, issued = signatureHolds(url, body, prefs)
    if not signedPath then
      return nil
    end
  end

  local decoded, record = pcall(decodeObject, body)
  if not decoded then
    local message = "failed to decode json string"
    if type(record) == "string" then
      message = message .. "\nerror msg:" .. record
    end
    logger:error(message)
    return nil
  end

  record.localOSTime = time()
  record.plugin_version = version
  local stored, storeError = pcall(storeResponse, prefs, record, signedPath, issued)
  if not stored then
    local message = "failed to store the response"
    if type(storeError) == "string" then
      message = message .. "\nerror msg:" .. storeError
    end
    logger:error(message)
    return nil
  end

  if record.status == "info" and record.timestamp ~= previousTimestamp then
    ZpDialogs.resetDoNotShowFlag(id, DO_NOT_SHOW_WORD)
  end
  return record
end

local function check(args)
  assert(type(args) == "table")
  local name, plugin
  if args.pluginId then
    name = lower(args.pluginId)
  elseif args.plugin then
    plugin = args.plugin
    name = plugin.id
  else
    return nil
  end
  assert(not (args.favorRemoteQuery and args.favorPrefsStatus),
    "favorRemoteQuery and favorPrefsStatus are mutual exclusive")

  local serviceKey = VoServiceStatus.checkValidSvc(name)
  if not serviceKey then
    return nil
  end
  local id = idOfKey[serviceKey]

  local prefs = ZpPrefs.prefsForPlugin(id)
  local stored = storedResponse(prefs)
  local previousTimestamp = stored and stored.timestamp

  if not plugin then
    plugin = pluginForService(id)
  end
  local version = args.plugin_version or (plugin and plugin.versionString) or nil
  local versionChanged = stored ~= nil and version ~= nil and stored.plugin_version ~= version

  if stored and not args.favorPrefsStatus and difftime(time(), stored.localOSTime) > cacheDuration then
    stored = nil
  end
  if stored and stored.locale ~= VoServiceStatus.locale() then
    stored = nil
  end

  local current = stored
  if args.favorRemoteQuery or (not args.favorPrefsStatus and (stored == nil or versionChanged)) then
    current = askService(serviceKey, id, version, prefs, previousTimestamp)
    if current == nil then
      return nil
    end
  end

  -- A plug-in switched off by the checker and on again since (by the user)
  -- is no longer the checker's to enable. Read by passes only, so that a
  -- check from the store costs no further read.
  local switchedOff = nil
  if args.allowEnable or args.allowDisable then
    switchedOff = prefs[SWITCHED_OFF_KEY]
  end
  if switchedOff ~= nil and plugin and plugin.enabled then
    prefs[SWITCHED_OFF_KEY] = nil
    switchedOff = nil
  end
  if args.allowEnable and switchedOff ~= nil and current and current.status ~= "kill"
    and plugin and not plugin.enabled then
    VoSdkPluginLoader.enablePlugin(plugin)
    prefs[SWITCHED_OFF_KEY] = nil
  end
  if args.allowDisable and current and current.status == "kill" and plugin and plugin.enabled then
    switchOff(plugin, UNASKED)
  end
  return current
end

-- The server's texts are shown only when they are text: an answer without
-- a title still switches its plug-in off.
local function textOf(value)
  if type(value) == "string" then
    return value
  end
end

-- Shows the message of a check's result for the plug-in; "kill", "info" or
-- nil. A killed plug-in is switched off `how` (UNASKED by default).
local function presentStatusMessage(plugin, result, how)
  if type(result) ~= "table" then
    return nil
  end
  if result.status == "kill" then
    ZpDialogs.message(textOf(result.message_title) or "", textOf(result.message_body))
    if plugin.enabled then
      switchOff(plugin, how or UNASKED)
    end
    return "kill"
  end
  if result.status == "info" then
    ZpDialogs.messageWithDoNotShow {
      message = textOf(result.message_title) or "",
      info = textOf(result.message_body),
      actionPrefKey = doNotShowKey(plugin.id),
    }
    return "info"
  end
  return nil
end

-- {======================================================================
-- The guard (KillSwitch.confirmAbove)

-- The identity of a set of kills: each plug-in with its answer's timestamp.
local function answersKey(kills)
  local parts = {}
  for i, kill in ipairs(kills) do
    local timestamp = kill.record.timestamp
    parts[i] = kill.plugin.id .. "=" .. type(timestamp) .. ":" .. tostring(timestamp)
  end
  sort(parts)
  return concat(parts, "\n")
end

local function namesOf(kills)
  local names = {}
  for i, kill in ipairs(kills) do names[i] = kill.plugin.id end
  return concat(names, ", ")
end

-- How many plug-ins are off now because the checker switched them off
-- without the user's confirmation, in this pass or an earlier one.
local function switchedOffUnasked()
  local count = 0
  for _, plugin in VoSdkPluginLoader.allPlugins() do
    if not plugin.enabled and keyOfId[plugin.id]
      and ZpPrefs.prefsForPlugin(plugin.id)[SWITCHED_OFF_KEY] == UNASKED then
      count = count + 1
    end
  end
  return count
end

-- Asks the user whether to switch the plug-ins off; SWITCH_OFF, KEEP_ON,
-- or nil when the dialog closed without a choice.
local function askToSwitchOff(kills, before)
  local f = guard.View.osFactory()
  local count = #kills == 1 and "1 plug-in" or #kills .. " plug-ins"
  local settings = {
    title = "Switch off " .. count .. "?",
    spacing = f.default_spacing,
    f:static_text { title = "The service status asks to switch off " .. count .. " of yours at once:" },
  }
  if before > 0 then
    settings[#settings + 1] = f:static_text {
      title = (before == 1 and "1 more was" or before .. " more were") .. " switched off before without asking.",
    }
  end
  for _, kill in ipairs(kills) do
    settings[#settings + 1] = f:static_text {
      title = (textOf(kill.plugin.name) or kill.plugin.id) .. ": " .. (textOf(kill.record.message_title) or ""),
    }
    settings[#settings + 1] = f:static_text { title = textOf(kill.record.message_body) or "" }
  end
  settings[#settings + 1] = f:row {
    f:push_button { title = "Switch them off", dismiss = SWITCH_OFF },
    f:push_button { title = "Keep them on for now", dismiss = KEEP_ON, default = true },
  }
  local choice = guard.Dialogs.presentModalDialog(f:dialog(settings))
  if choice == SWITCH_OFF or choice == KEEP_ON then
    return choice
  end
  return nil
end

-- Whether the kills of one pass may go ahead, and how they are switched
-- off (UNASKED or CONFIRMED): without asking while they and those switched
-- off unasked before stay within the count, so that splitting the kills
-- over passes asks as one pass would; above it, as the user chose for this
-- set of answers, asking once.
local function killsConfirmed(kills)
  local before = switchedOffUnasked()
  if #kills + before <= confirmAbove then
    return true, UNASKED
  end
  local key = answersKey(kills)
  local prefs = guard.Preferences.user
  local kept = prefs[CHOICE_KEY]
  local choice = type(kept) == "table" and kept.answers == key and kept.choice or nil
  local counted = before > 0 and format("%d plug-ins to switch off and %d switched off before without asking",
    #kills, before) or format("%d plug-ins to switch off", #kills)
  if choice then
    logger:info(format("%s, above KillSwitch.confirmAbove (%d); as the user chose for these answers, %s: %s",
      counted, confirmAbove, choice == SWITCH_OFF and "switching them off" or "keeping them on", namesOf(kills)))
    return choice == SWITCH_OFF, CONFIRMED
  end
  logger:info(format("%s, above KillSwitch.confirmAbove (%d); none switched off, asking the user: %s",
    counted, confirmAbove, namesOf(kills)))
  choice = askToSwitchOff(kills, before)
  if choice then
    prefs[CHOICE_KEY] = { answers = key, choice = choice }
    logger:info(choice == SWITCH_OFF and "the user chose to switch them off" or "the user chose to keep them on for now")
  else
    logger:info("no choice made: they stay on, and the next pass asks again")
  end
  return choice == SWITCH_OFF, CONFIRMED
end

-- ======================================================================}

local function checkEveryPlugin(favorRemoteQuery)
  local kills = {}
  for _, plugin in VoSdkPluginLoader.allPlugins() do
    local result = VoServiceStatus.check {
      plugin = plugin,
      favorRemoteQuery = favorRemoteQuery,
      allowEnable = true,
      -- Under the guard the pass switches off at its end, all or none.
      allowDisable = not guard or nil,
    }
    if guard and result and result.status == "kill" and plugin.enabled then
      kills[#kills + 1] = { plugin = plugin, record = result }
    end
  end
  if #kills == 0 then
    return
  end
  local go, how = killsConfirmed(kills)
  if go then
    for _, kill in ipairs(kills) do
      if kill.plugin.enabled then
        switchOff(kill.plugin, how)
      end
    end
  end
end

local function checkAllPlugins()
  ZpFunctionContext.postAsyncTaskWithContext("KillSwitch Check All Plugins", function()
    checkEveryPlugin(nil)
  end)
  local function updateStatusPeriodically()
    ZpFunctionContext.postAsyncTaskWithContext("KillSwitch Update Status Periodically", function()
      checkEveryPlugin(true)
    end)
    VoEventLoop.afterDelay(cacheDuration, updateStatusPeriodically)
  end
  VoEventLoop.afterDelay(cacheDuration, updateStatusPeriodically)
end

local function showKillSwitchMsgIfAny()
  if not guard then
    for _, plugin in VoSdkPluginLoader.allPlugins() do
      if plugin.enabled then
        presentStatusMessage(plugin, VoServiceStatus.check { plugin = plugin, favorPrefsStatus = true })
      end
    end
    return
  end
  -- Under the guard, the stored kills are one pass too: their messages are
  -- shown, and the plug-ins switched off, only as the guard allows.
  local results, kills = {}, {}
  for _, plugin in VoSdkPluginLoader.allPlugins() do
    if plugin.enabled then
      local result = VoServiceStatus.check { plugin = plugin, favorPrefsStatus = true }
      results[#results + 1] = { plugin = plugin, record = result }
      if result and result.status == "kill" then
        kills[#kills + 1] = results[#results]
      end
    end
  end
  local killsGo, how = true, UNASKED
  if #kills > 0 then
    killsGo, how = killsConfirmed(kills)
  end
  for _, entry in ipairs(results) do
    if killsGo or not (entry.record and entry.record.status == "kill") then
      presentStatusMessage(entry.plugin, entry.record, how)
    end
  end
end

local function showKillSwitchForPlugin(plugin)
  if type(plugin) == "string" then
    plugin = pluginForService(plugin)
  end
  if type(plugin) ~= "table" then
    return nil
  end
  local result = VoServiceStatus.check { plugin = plugin, favorPrefsStatus = true }
  -- Under the guard, switching an enabled plug-in off here is a pass of one.
  if guard and type(result) == "table" and result.status == "kill" and plugin.enabled then
    local go, how = killsConfirmed { { plugin = plugin, record = result } }
    if not go then
      return nil
    end
    return presentStatusMessage(plugin, result, how)
  end
  return presentStatusMessage(plugin, result)
end

local function disabledPlugins()
  local killed = {}
  for _, plugin in VoSdkPluginLoader.allPlugins() do
    if not plugin.enabled then
      local result = VoServiceStatus.check { plugin = plugin, favorPrefsStatus = true }
      if result and result.status == "kill" then
        killed[plugin.id] = result
      end
    end
  end
  return pairs(killed)
end

VoServiceStatus = {
  locale = locale,
  concatUrl = concatUrl,
  checkValidSvc = checkValidSvc,
  check = check,
  checkAllPlugins = checkAllPlugins,
  showKillSwitchMsgIfAny = showKillSwitchMsgIfAny,
  showKillSwitchForPlugin = showKillSwitchForPlugin,
  disabledPlugins = disabledPlugins,
}

export "VoServiceStatus" (VoServiceStatus)
