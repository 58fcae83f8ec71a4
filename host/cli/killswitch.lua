-- zephyn killswitch: the service side of the kill switch.
--
--   keygen --secret-key FILE
--       a new Ed25519 key: FILE (mode 0600) and FILE.pub, whose text is
--       the value of KillSwitch.PublicKey
--   publish DESCRIPTION.json --out DIR [--secret-key FILE --expires WHEN
--           [--allow-long-expiry]]
--       the whole static tree of answers (and their signatures, issued now)
--       that VoServiceStatus asks for, at the paths below
--       KillSwitch.ServerAddress; warns of an expiry more than
--       MAXIMUM_EXPIRY_DAYS away unless allowed
--   simulate [options]
--       a fleet of clients on virtual time (killswitch_simulation.lua)
--
-- Runs with the natives of killswitch.cpp, the file-system library and the
-- words after "killswitch"; returns the exit status and a message.

---@param natives table  killswitch.cpp: makeDirectories, waitPast
---@param files table  the file-system library (file_io.h)
---@param simulation KillswitchSimulation  killswitch_simulation.lua, run
---@param args string[]  the sub-command's name, then its words
local natives, files, simulation, args = ...

local ServiceStatus = import "VoServiceStatus"
local Signatures = import "ZpAnswerSignatures"
local JSON = zephyn.require "JSON20100507"

local type, ipairs, pairs, next, tostring, tonumber, error, pcall = type, ipairs, pairs, next, tostring, tonumber, error, pcall
local format, match, find = string.format, string.match, string.find
local concat, sort = table.concat, table.sort
local write = io.write

-- The locale codes the checker asks for (its table's codes, en_us for any
-- other language).
local LOCALES = {
  "de_de", "en_us", "es_es", "fr_fr", "it_it", "ja_jp", "ko_kr", "nl_nl", "pt_br", "sv_se", "zh_cn", "zh_tw",
}
local STATUSES = { kill = true, info = true, ok = true }
local NEEDS_MESSAGES = { kill = true, info = true }
local PLATFORMS = { win = true, mac = true }
local NAME_PATTERN = "^[A-Za-z0-9._-]+$"
-- A signed answer can be replayed until it expires, holding a client on
-- it: an expiry further away than this is worth a warning.
local MAXIMUM_EXPIRY_DAYS = 7

local isLocale = {}
for _, code in ipairs(LOCALES) do isLocale[code] = true end

-- {======================================================================
-- Options

-- Splits the words into options (--name value or --name=value) and
-- operands; `known` maps each option name to true, or to "flag" for one
-- that takes no value (its value is then true).
local function parseOptions(words, known, command)
  local options, operands = {}, {}
  local i = 1
  while i <= #words do
    local word = words[i]
    local name, value = match(word, "^%-%-([%w-]+)=(.*)$")
    if not name then name = match(word, "^%-%-([%w-]+)$") end
    if name then
      if not known[name] then error({ usage = command .. ": unknown option --" .. name }) end
      if known[name] == "flag" then
        if value ~= nil then error({ usage = command .. ": option --" .. name .. " takes no value" }) end
        value = true
      elseif value == nil then
        i = i + 1
        value = words[i]
        if value == nil then error({ usage = command .. ": option --" .. name .. " needs a value" }) end
      end
      options[name] = value
    else
      operands[#operands + 1] = word
    end
    i = i + 1
  end
  return options, operands
end

-- {======================================================================
-- The description

local function refuse(where, message)
  error({ refusal = where .. ": " .. message }, 0)
end

local function isList(value)
  if type(value) ~= "table" then return false end
  local n = 0
  for _ in pairs(value) do n = n + 1 end
  for i = 1, n do
    if value[i] == nil then return false end
  end
  return true
end

local function quoted(value)
  return type(value) == "string" and format("%q", value) or tostring(value)
end

-- A list of at least one text, each checked by `accept` (which returns a
-- reason, or nil).
local function textList(where, value, default, what, accept)
  if value == nil and default then return default end
  if not isList(value) or value[1] == nil then refuse(where, "expected a list of " .. what) end
  local seen = {}
  for i, item in ipairs(value) do
    local reason = type(item) ~= "string" and "is not a text" or accept(item) or seen[item] and "is listed twice"
    if reason then refuse(format("%s[%d]", where, i), quoted(item) .. " " .. reason) end
    seen[item] = true
  end
  return value
end

local function safeName(what)
  return function(text)
    if not find(text, NAME_PATTERN) or text == "." or text == ".." then
      return "is not " .. what .. " (letters, digits, \".\", \"_\", \"-\")"
    end
  end
end

local function checkFields(where, value, fields, what)
  for key in pairs(value) do
    if not fields[key] then
      local names = {}
      for _, name in ipairs(fields) do names[#names + 1] = name end
      refuse(where == "" and tostring(key) or where .. "." .. tostring(key),
        "not a field of " .. what .. " (" .. concat(names, ", ") .. ")")
    end
  end
end

local function fieldSet(list)
  local set = {}
  for i, name in ipairs(list) do set[i] = name; set[name] = true end
  return set
end

local DESCRIPTION_FIELDS = fieldSet { "application_versions", "platforms", "locales", "services" }
local SERVICE_FIELDS = fieldSet { "status", "timestamp", "products", "plugin_versions", "messages" }

local function sortedKeys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  return keys
end

local function checkMessages(where, messages, status, locales)
  if messages == nil and not NEEDS_MESSAGES[status] then return {} end
  if type(messages) ~= "table" or isList(messages) and messages[1] ~= nil then
    refuse(where, "expected an object of messages by locale")
  end
  for _, code in ipairs(sortedKeys(messages)) do
    local entry = messages[code]
    if not isLocale[code] then refuse(where .. "." .. tostring(code), "not a locale of the kill switch") end
    if type(entry) ~= "table" or type(entry.title) ~= "string" or type(entry.body) ~= "string" then
      refuse(where .. "." .. code, 'expected { "title": text, "body": text }')
    end
    checkFields(where .. "." .. code, entry, fieldSet { "title", "body" }, "a message")
  end
  if NEEDS_MESSAGES[status] then
    for _, code in ipairs(locales) do
      if messages[code] == nil then refuse(where, "no message for the locale " .. code) end
    end
  end
  return messages
end

local function checkService(key, service, locales)
  local where = "services." .. tostring(key)
  if ServiceStatus.checkValidSvc(key) ~= key then refuse(where, "not a service of the kill switch") end
  if type(service) ~= "table" or isList(service) and service[1] ~= nil then refuse(where, "expected an object") end
  checkFields(where, service, SERVICE_FIELDS, "a service")
  local status = service.status
  if not STATUSES[status] then
    refuse(where .. ".status", quoted(status) .. ' is not one of "kill", "info", "ok"')
  end
  local timestamp = service.timestamp
  if type(timestamp) ~= "number" and type(timestamp) ~= "string" then
    refuse(where .. ".timestamp", "expected a number or a text that names this answer")
  end
  return {
    key = key,
    status = status,
    timestamp = timestamp,
    products = textList(where .. ".products", service.products, { "zephyn" }, "product names", safeName "a product name"),
    versions = textList(where .. ".plugin_versions", service.plugin_versions, nil, "plug-in versions",
      safeName "a plug-in version"),
    messages = checkMessages(where .. ".messages", service.messages, status, locales),
  }
end

-- The checked description: { applications, platforms, locales, services }.
local function checkDescription(text)
  local ok, description = pcall(JSON.decode, text)
  if not ok or type(description) ~= "table" or not find(text, "^%s*{") then
    refuse("the description", "not a JSON object" .. (not ok and ": " .. tostring(description) or ""))
  end
  checkFields("", description, DESCRIPTION_FIELDS, "the description")
  local checked = {
    applications = textList("application_versions", description.application_versions, nil,
      'versions major.minor such as "7.0"', function(v) if not find(v, "^%d+%.%d+$") then return "is not major.minor" end end),
    platforms = textList("platforms", description.platforms, { "win", "mac" }, "platforms (win, mac)",
      function(v) if not PLATFORMS[v] then return "is not win or mac" end end),
    locales = textList("locales", description.locales, LOCALES, "locale codes",
      function(v) if not isLocale[v] then return "is not a locale of the kill switch" end end),
    services = {},
  }
  local services = description.services
  if type(services) ~= "table" or next(services) == nil or isList(services) then
    refuse("services", "expected an object of services by service key")
  end
  for _, key in ipairs(sortedKeys(services)) do
    checked.services[#checked.services + 1] = checkService(key, services[key], checked.locales)
  end
  return checked
end

-- {======================================================================
-- The tree

-- The answer's JSON text, fields in a fixed order so that a description
-- always gives the same bytes.
local function answerText(service, locale)
  local fields = { '"status":' .. JSON.encode(service.status) }
  local message = service.messages[locale]
  if message then
    fields[#fields + 1] = '"message_title":' .. JSON.encode(message.title)
    fields[#fields + 1] = '"message_body":' .. JSON.encode(message.body)
  end
  fields[#fields + 1] = '"timestamp":' .. JSON.encode(service.timestamp)
  fields[#fields + 1] = '"locale":' .. JSON.encode(locale)
  return "{" .. concat(fields, ",") .. "}\n"
end

-- Every answer of the description: { path =, body = }, path below the
-- server address as the checker builds it.
local function answers(description)
  local list = {}
  for _, service in ipairs(description.services) do
    for _, product in ipairs(service.products) do
      for _, application in ipairs(description.applications) do
        for _, version in ipairs(service.versions) do
          for _, platform in ipairs(description.platforms) do
            for _, locale in ipairs(description.locales) do
              list[#list + 1] = {
                path = product .. "/" .. application .. ":v" .. version .. "/" .. platform .. "/" .. locale
                  .. "/" .. service.key .. ".json",
                body = answerText(service, locale),
              }
            end
          end
        end
      end
    end
  end
  return list
end

-- WHEN: a UTC time (2027-02-01T00:00:00Z) or +N days (+30d) or hours (+12h).
local function expiryOf(text)
  local amount, unit = match(text, "^%+(%d+)([dh])$")
  if amount then return os.time() + tonumber(amount) * (unit == "d" and 86400 or 3600) end
  local at = Signatures.parseTime(text)
  if not at then error({ usage = "publish: --expires needs a UTC time such as 2027-02-01T00:00:00Z, or +30d, or +12h" }) end
  return at
end

local function publish(words)
  local options, operands = parseOptions(words,
    { out = true, ["secret-key"] = true, expires = true, ["allow-long-expiry"] = "flag" }, "publish")
  local allowLong = options["allow-long-expiry"]
  if #operands ~= 1 then error({ usage = "publish needs one description file" }) end
  if not options.out then error({ usage = "publish needs --out DIR" }) end
  if (options["secret-key"] == nil) ~= (options.expires == nil) then
    error({ usage = "publish: --secret-key and --expires go together" })
  end
  local issued = os.time()
  local expires = options.expires and expiryOf(options.expires)
  if expires and expires <= issued then
    return 1, "publish: --expires " .. options.expires .. " has passed"
  end

  local text, reason = files.readFile(operands[1])
  if not text then return 1, "publish: " .. tostring(reason) end
  local checked, description = pcall(checkDescription, text)
  if not checked then
    if type(description) == "table" and description.refusal then
      return 1, "publish: " .. operands[1] .. ": " .. description.refusal
    end
    error(description, 0)
  end

  local out = options.out
  local kind = files.kind(out)
  if kind == "directory" and #(files.list(out) or {}) > 0 or kind and kind ~= "directory" then
    return 1, "publish: " .. out .. " is not an empty folder; publish into a new one"
  end
  local list = answers(description)
  for _, answer in ipairs(list) do
    local file = out .. "/" .. answer.path
    natives.makeDirectories(match(file, "^(.*)/[^/]*$"))
    files.writeFileAtomic(file, answer.body)
    if expires then
      files.writeFileAtomic(file .. ".sig", Signatures.sign {
        secretKeyFile = options["secret-key"], path = answer.path, body = answer.body, expires = expires,
        issued = issued,
      })
    end
  end
  write(format("published %d answers%s under %s\n", #list,
    expires and " with signatures until " .. Signatures.formatTime(expires) or " without signatures", out))
  if expires then
    -- Issue times are whole seconds: the run ends in a later second than
    -- it was issued in, so that the next run's answers are newer.
    natives.waitPast(issued)
  end
  if expires and expires - issued > MAXIMUM_EXPIRY_DAYS * 86400 and not allowLong then
    io.stderr:write(format("warning: the signatures hold until %s, more than %d days from now: until then an "
      .. "answer recorded today can be replayed to a client that holds none newer; choose a shorter --expires "
      .. "and publish more often, or add --allow-long-expiry\n", Signatures.formatTime(expires), MAXIMUM_EXPIRY_DAYS))
  end
  local missing = {}
  local published = {}
  for _, code in ipairs(description.locales) do published[code] = true end
  for _, code in ipairs(LOCALES) do
    if not published[code] then missing[#missing + 1] = code end
  end
  if #missing > 0 then
    write("note: no answers for the locales " .. concat(missing, ", ")
      .. ": clients in those languages get none, and nothing changes for them\n")
  end
  return 0
end

local function keygen(words)
  local options, operands = parseOptions(words, { ["secret-key"] = true }, "keygen")
  if #operands > 0 or not options["secret-key"] then error({ usage = "keygen needs --secret-key FILE" }) end
  local path = options["secret-key"]
  local publicKey = Signatures.generateKeyFile(path)
  files.writeFileAtomic(path .. ".pub", publicKey .. "\n")
  write("secret key: " .. path .. " (mode 0600; keep it away from the web host)\n")
  write("public key: " .. path .. ".pub\n")
  write('setting:    KillSwitch.PublicKey = "' .. publicKey .. '"\n')
  return 0
end

local COMMANDS = {
  keygen = keygen,
  publish = publish,
  simulate = function(words)
    return simulation.run(words, parseOptions)
  end,
}

local function run()
  local command = COMMANDS[args[1] or ""]
  if not command then
    return 2, "killswitch: needs keygen, publish or simulate"
  end
  local words = {}
  for i = 2, #args do words[#words + 1] = args[i] end
  local ok, status, message = pcall(command, words)
  if not ok then
    if type(status) == "table" and status.usage then return 2, "killswitch " .. status.usage end
    return 1, "killswitch " .. args[1] .. ": " .. tostring(status)
  end
  return status, message and "killswitch " .. message
end

---@class KillswitchOutcome
---@field status integer|nil  the exit status
---@field message string|nil  for stderr
local M = {}
M.status, M.message = run()

return M
