-- The questions as the browser page shows them, the answers the open and
-- save panels take, and the file chooser's routes.
--
-- Run by web_view.lua with its natives, the JSON helpers and the tree's
-- plain values.
---@param natives table  web_view.cpp: listFolder, makeFolder, pathKind
---@param json WebJson  web_json.lua
---@param pageValue fun(value: any): any  web_tree.lua
local natives, json, pageValue = ...
local View = zephyn.view   -- the toolkit's side for backends (questions.lua)
local array, encode = json.array, json.encode

local type, pairs, ipairs = type, pairs, ipairs
local concat, getenv = table.concat, os.getenv
local find, match, lower, sub = string.find, string.match, string.lower, string.sub

-- {======================================================================
-- Questions as the page shows them

local panelSettings = {
  title = "title", prompt = "prompt", message = "message",
  canChooseFiles = "can_choose_files", canChooseDirectories = "can_choose_directories",
  allowsMultipleSelection = "allows_multiple_selection", fileTypes = "file_types",
  initialDirectory = "initial_directory", requiredFileType = "required_file_type",
  allowsOtherFileTypes = "allows_other_file_types", canCreateDirectories = "can_create_directories",
  nameFieldStringValue = "name_field_value", nameFieldValue = "name_field_value",
}

local lastFolder  -- where the person last chose something in a panel

-- The key of a "don't show again" choice in a question's default answer.
local function doNotShowKey(default)
  if type(default) ~= "table" then return nil end
  for k in pairs(default) do
    if type(k) == "string" and (k:lower():find("notshow") or k:lower():find("dontshow")) then return k end
  end
  return nil
end

local function fileTypesOf(settings)
  local types = settings.fileTypes
  if type(types) == "string" then types = { types } end
  if type(types) ~= "table" then return {} end
  local out = {}
  for _, t in ipairs(types) do
    if type(t) == "string" then out[#out + 1] = lower(t) end
  end
  return out
end

local function pageQuestion(q)
  local s = q.settings or {}
  if q.kind == "openPanel" or q.kind == "savePanel" then
    local out = { id = q.id, kind = q.kind == "openPanel" and "open" or "save", home = getenv("HOME") }
    for from, to in pairs(panelSettings) do
      if s[from] ~= nil then out[to] = pageValue(s[from]) end
    end
    -- The choose button's own text where the panel has one.
    if type(s.chooseSelectedText) == "string" then out.prompt = s.chooseSelectedText end
    out.file_types = s.fileTypes ~= nil and array(fileTypesOf(s)) or nil
    out.initial_directory = out.initial_directory or lastFolder
    if out.kind == "save" and (out.name_field_value or "") == "" then
      local required = type(s.requiredFileType) == "string" and s.requiredFileType or nil
      out.name_field_value = required and "Untitled." .. required or "Untitled"
    end
    return out
  end
  local default = (View.question(q.id) or {}).default  -- the plain copy has no default
  local key = doNotShowKey(default)
  local title = s.title or s.message_title or s.messageTitle
  local text = s.text or s.message or s.message_body or s.messageBody
  return {
    id = q.id, kind = "message", title = title, text = text, info = s.info ~= "" and s.info or nil,
    style = s.style, dont_show_again = key and (s.doNotShowText or s.dontShowAgainText or true) or nil,
    answer_template = pageValue(default), dont_show_again_key = key,
  }
end

-- {======================================================================
-- Panels: the answers they take and the file chooser's routes

local function parentOf(path)
  local parent = match(path, "^(.*)/[^/]*$")
  if parent == "" then return "/" end
  return parent
end

local function extensionOf(path)
  return lower(match(path, "%.([^./]*)$") or "")
end

local function typesText(types)
  local dotted = {}
  for i, t in ipairs(types) do dotted[i] = "." .. t end
  return concat(dotted, " or ")
end

local function absolute(path)
  return type(path) == "string" and sub(path, 1, 1) == "/" and not find(path, "%z")
end

-- Why the page's answer to panel q is refused, or nil. A cancel (nil)
-- is always taken.
local function refusedAnswer(q, answer)
  if answer == nil then return nil end
  local s = q.settings or {}
  if q.kind == "openPanel" then
    if type(answer) ~= "table" or answer[1] == nil then return "answer: a list of paths expected" end
    if answer[2] ~= nil and not s.allowsMultipleSelection then return "answer: this panel chooses one item" end
    local types = fileTypesOf(s)
    for _, path in ipairs(answer) do
      if not absolute(path) then return "answer: an absolute path expected" end
      local kind = natives.pathKind(path)
      if not kind then return "answer: no such file or folder: " .. path end
      if kind == "folder" and not s.canChooseDirectories then return "answer: " .. path .. " is a folder; this panel chooses files" end
      if kind == "file" and s.canChooseFiles == false then return "answer: " .. path .. " is a file; this panel chooses folders" end
      if types[1] then
        local typed = false
        for _, t in ipairs(types) do typed = typed or extensionOf(path) == t end
        if not typed then return "answer: " .. path .. " is not a " .. typesText(types) .. " " .. kind end
      end
    end
  elseif q.kind == "savePanel" then
    if not absolute(answer) then return "answer: an absolute path expected" end
    if natives.pathKind(parentOf(answer)) ~= "folder" then return "answer: no such folder: " .. parentOf(answer) end
    if natives.pathKind(answer) == "folder" then return "answer: " .. answer .. " is a folder" end
    local required = type(s.requiredFileType) == "string" and lower(s.requiredFileType) or nil
    if required and s.allowsOtherFileTypes ~= true and extensionOf(answer) ~= required then
      return "answer: " .. answer .. " does not end in ." .. required
    end
  end
  return nil
end

-- A pending panel of `kinds` that allows `allowed(settings)` (the one the
-- request names as `question`, when it names one), and whether any panel
-- of those kinds is pending.
local function pendingPanel(request, kinds, allowed)
  local any = false
  local named = request.query.question
  for _, q in ipairs(View.pendingQuestions()) do
    if kinds[q.kind] and (named == nil or named == q.id) then
      any = true
      if not allowed or allowed(q.settings or {}) then return q, true end
    end
  end
  return nil, any
end

local anyPanel = { openPanel = true, savePanel = true }
local savePanel = { savePanel = true }

local function folderPath(request, operation)
  local path = request.query.path
  if not absolute(path) then return nil, 400, encode({ error = operation .. ": an absolute path is needed" }) end
  return path
end

-- GET /api/files?path=: a folder's listing, folders first, while a panel is shown.
local function files(request)
  if request.method ~= "GET" then return 405, encode({ error = "files: use GET" }) end
  if not pendingPanel(request, anyPanel) then return 409, encode({ error = "files: no open or save panel is shown" }) end
  local path, status, body = folderPath(request, "files")
  if not path then return status, body end
  local listing, why = natives.listFolder(path)
  if not listing then return 200, encode({ path = path, error = why }) end
  listing.entries = array(listing.entries)
  return 200, encode(listing)
end

-- POST /api/mkdir?path=: a new folder, for a save panel that allows it.
local function makeFolder(request)
  if request.method ~= "POST" then return 405, encode({ error = "mkdir: use POST" }) end
  local panel, any = pendingPanel(request, anyPanel, function(s) return s.canCreateDirectories == true end)
  if not panel then
    if any then return 403, encode({ error = "mkdir: this panel does not make folders" }) end
    return 409, encode({ error = "mkdir: no open or save panel is shown" })
  end
  local path, status, body = folderPath(request, "mkdir")
  if not path then return status, body end
  local done, why = natives.makeFolder(path)
  if not done then return 200, encode({ path = path, error = why }) end
  return 200, encode({ ok = true, path = path })
end

-- GET /api/exists?path=: what a save panel would overwrite.
local function exists(request)
  if request.method ~= "GET" then return 405, encode({ error = "exists: use GET" }) end
  if not pendingPanel(request, savePanel) then return 409, encode({ error = "exists: no save panel is shown" }) end
  local path, status, body = folderPath(request, "exists")
  if not path then return status, body end
  local kind = natives.pathKind(path)
  return 200, encode({ path = path, exists = kind ~= nil, folder = kind == "folder" })
end

-- Where later panels open: the folder of the person's last choice.
local function setLastFolder(folder) lastFolder = folder end

---@class WebPanels
---@field pageQuestion fun(q: table): table  a question as the page shows it
---@field refusedAnswer fun(q: table, answer: any): string|nil  why the page's answer to a panel is refused
---@field setLastFolder fun(folder: string|nil)  where later panels open
---@field parentOf fun(path: string): string  the folder of an absolute path
---@field absolute fun(path: any): boolean  whether path is an absolute path
---@field files fun(request: table): integer, string  GET /api/files
---@field makeFolder fun(request: table): integer, string  POST /api/mkdir
---@field exists fun(request: table): integer, string  GET /api/exists
local M = {}
M.pageQuestion = pageQuestion
M.refusedAnswer = refusedAnswer
M.setLastFolder = setLastFolder
M.parentOf = parentOf
M.absolute = absolute
M.files = files
M.makeFolder = makeFolder
M.exists = exists

return M
