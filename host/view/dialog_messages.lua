-- ZpDialogs.message, ZpDialogs.messageWithDoNotShow and
-- ZpDialogs.resetDoNotShowFlag, which the C++ half (dialog_messages.cpp)
-- puts into both VoDialogs and ZpDialogs.
--
-- Each message is a question of the view toolkit (docs/view-toolkit.md):
-- inside a task it waits until the backend or a test answers it, outside
-- one it takes an answer a test queued for its kind, else its default. It
-- is also recorded for zephyn.dialogs().
--
--   message (text [, info [, style]])        kind "message", answer "ok"
--   messageWithDoNotShow { message =, info =, actionPrefKey = }
--                                            kind "messageWithDoNotShow",
--                                            answer { button = "ok", doNotShow = false }
--   resetDoNotShowFlag (key [, word])
--
-- The do-not-show choice is the user preference named by actionPrefKey:
-- an answer with doNotShow true stores true under it, and while it is
-- true, messageWithDoNotShow with that key shows nothing and returns nil.
-- resetDoNotShowFlag (key, word) clears the preference key .. "_" .. word
-- (the key that VoServiceStatus gives a plug-in's notice: the identifier,
-- "_" and "NOtShowKillSwitchAnyMore"); with one argument, or with a nil
-- key, it clears the one it is given.

---@param questions ViewQuestions  the question mechanism (questions.lua)
---@param recordDialog fun(kind: string, message: string, info: string|nil)  records a dialog for zephyn.dialogs()
---@param dialogsMessage function  VoDialogs.message (questions.lua), which ZpDialogs shares
local questions, recordDialog, dialogsMessage = ...

local type, error, format = type, error, string.format

local VoPreferences = import "VoPreferences"

local ask = questions.ask

local function checkOptionalString(operation, name, value)
  if value ~= nil and type(value) ~= "string" then
    error(format("%s: %s must be a string, got %s", operation, name, type(value)), 3)
  end
end

local function doNotShowKey(key, word)
  if word == nil then
    return key
  end
  if key == nil then
    return word
  end
  return key .. "_" .. word
end

local function messageWithDoNotShow(args)
  local operation = "ZpDialogs.messageWithDoNotShow"
  if type(args) ~= "table" then
    error(operation .. ": must use named arguments syntax", 2)
  end
  local message, info, key = args.message, args.info, args.actionPrefKey
  if type(message) ~= "string" then
    error(format("%s: message must be a string, got %s", operation, type(message)), 2)
  end
  checkOptionalString(operation, "info", info)
  checkOptionalString(operation, "actionPrefKey", key)
  local prefs = VoPreferences.user
  if key ~= nil and prefs[key] == true then
    return nil
  end
  recordDialog("messageWithDoNotShow", message, info)
  local answer = ask("messageWithDoNotShow", { message = message, info = info, actionPrefKey = key },
    { button = "ok", doNotShow = false })
  if key ~= nil and type(answer) == "table" and answer.doNotShow == true then
    prefs[key] = true
  end
  return answer
end

local function resetDoNotShowFlag(key, word)
  local operation = "ZpDialogs.resetDoNotShowFlag"
  checkOptionalString(operation, "the key", key)
  checkOptionalString(operation, "the word", word)
  local prefKey = doNotShowKey(key, word)
  if prefKey == nil then
    error(operation .. ": a key is needed", 2)
  end
  VoPreferences.user[prefKey] = nil
end

---@class DialogMessages
---@field message function  VoDialogs.message
---@field messageWithDoNotShow fun(args: table): table|nil  ZpDialogs.messageWithDoNotShow
---@field resetDoNotShowFlag fun(key: string|nil, word: string|nil)  ZpDialogs.resetDoNotShowFlag
local M = {}
M.message = dialogsMessage
M.messageWithDoNotShow = messageWithDoNotShow
M.resetDoNotShowFlag = resetDoNotShowFlag

return M
