-- What the Plug-in Manager's page shows beside the toolkit's dialog
-- (web_view.lua's setPage): the plug-ins the user added, those the
-- service switched off with its stored answer, the selected plug-in's
-- diagnostic messages (POST /api/page/messages), the last reload and the
-- last removal, which the page offers to undo for a while (POST
-- /api/page/undo-remove). The reloads and removals are the loader's
-- announcements (VoSdkPluginLoader.onPluginChanged). Below the dialog, the
-- Running plug-ins view (web/running.js) with what each plug-in has cost
-- the host so far (GET /api/costs, zephyn.pluginCosts), and the search of
-- the plug-in at fault (web/bisect.js, GET and POST /api/bisect,
-- zephyn.pluginBisectRoute).
-- Its stop() ends them and the page's own part. Its `...` is
-- empty.
local ServiceStatus = import "VoServiceStatus"
local Loader = import "VoSdkPluginLoader"
local EventLoop = import "VoEventLoop"
local ZSTR = ZSTR

local type, ipairs, tostring, pcall, date = type, ipairs, tostring, pcall, os.date
local View = zephyn.view
local WebView = zephyn.webView()

-- How long a removal can be undone; the page shows its notice as long.
local kUndoSeconds = 10
-- The messages of the selected plug-in the page lists, the newest last.
local kMessages = 200

local function textOf(value)
  if type(value) == "string" then return value end
  return nil
end

-- The Plug-in Manager's property table, while its dialog is shown (the
-- object its dialog view is bound to).
local function managerTable()
  for _, dialog in ipairs(View.openDialogs()) do
    local settings = dialog.settings or {}
    local props = settings.bind_to_object or settings.bindToObject
    if type(props) == "table" and props.pluginManagerDialogSections ~= nil then return props end
  end
  return nil
end

local function nameOf(rec)
  return tostring(rec.name or rec.id)
end

local reload    -- { serial, id, name, at, ok, text }: the last reload
local removal   -- { serial, id, name, path, enabled }: the last removal, while it can be undone
local serial = 0

local function killed()
  local list = {}
  for id, result in ServiceStatus.disabledPlugins() do
    list[#list + 1] = { id = id,
      title = textOf(result.message_title)
        or ZSTR "$$$/VoPluginManager/Status/KillSwitch/NoTitle=This plug-in cannot be enabled at this time.",
      text = textOf(result.message_body) }
  end
  table.sort(list, function(a, b) return a.id < b.id end)
  return list
end

-- The selected plug-in's messages, the newest last, for the page that
-- asks (POST /api/page/messages): they go only when they are to be read.
local function messagesOf(rec)
  local messages, errors = {}, rec.errors or {}
  for i = math.max(1, #errors - kMessages + 1), #errors do
    local e = errors[i]
    messages[#messages + 1] = { user = tostring(e.userMessage or ""), internal = tostring(e.internalMessage or ""),
      time = e.time }
  end
  return messages
end

local function selected(props)
  local rec = props and props.selectedPlugin
  if type(rec) ~= "table" then return nil end
  local errors = rec.errors or {}
  local info = type(rec.info) == "table" and rec.info or {}
  -- A provider that was named, for an enabled plug-in, but failed to run
  -- (the dialog keeps false for it).
  local failed = rec.enabled == true and type(info.ZpPluginInfoProvider) == "string"
    and type(props.pluginInfoProvider) ~= "table" and #errors > 0
  return { id = rec.id, name = nameOf(rec), count = #errors, providerFailed = failed or nil }
end

local function info()
  local added = {}
  for _, rec in Loader.allPlugins() do
    if rec.loadedFromStandardSearchPath == false then added[#added + 1] = rec.id end
  end
  local page = { added = added, killed = killed(), selected = selected(managerTable()), reload = reload }
  if removal then
    page.removed = { serial = removal.serial, id = removal.id, name = removal.name, seconds = kUndoSeconds }
  end
  return page
end

local function reloaded(rec)
  serial = serial + 1
  local last = rec.errors and rec.errors[#rec.errors]
  local ok = rec.status ~= "broken"
  reload = { serial = serial, id = rec.id, name = nameOf(rec), at = date("%H:%M:%S"), ok = ok,
    text = not ok and last and tostring(last.internalMessage or last.userMessage) or nil }
end

local function removed(rec)
  serial = serial + 1
  local r = { serial = serial, id = rec.id, name = nameOf(rec), path = rec.path, enabled = rec.enabled == true }
  removal = r
  EventLoop.afterDelay(kUndoSeconds, function() if removal == r then removal = nil end end)
end

-- What the page notes of the loader's announcements; a note that cannot
-- be made keeps the reload or removal as it is.
local function changed(rec, change)
  if change == "reloaded" then pcall(reloaded, rec)
  elseif change == "removed" then pcall(removed, rec) end
end

-- POST /api/page/messages { id }: the messages of the selected plug-in,
-- when it is the one named.
local function messages(body)
  local props = managerTable()
  local rec = props and props.selectedPlugin
  if type(rec) ~= "table" or rec.id ~= body.id then return 409, { error = "messages: that plug-in is not shown" } end
  local list = messagesOf(rec)
  return 200, { id = rec.id, messages = list[1] and list or nil }
end

-- POST /api/page/undo-remove { serial }: adds the plug-in of that removal
-- again from its folder, with the enabled state it had; once.
local function undoRemove(body)
  if not removal or body.serial ~= removal.serial then
    return 409, { error = "undo: nothing to undo" }
  end
  local r = removal
  removal = nil
  local rec = Loader.installPluginAtPath(r.path)
  if not rec then return 409, { error = "undo: " .. r.name .. " could not be added again from " .. r.path } end
  if not r.enabled and rec.enabled then Loader.disablePlugin(rec) end
  return 200, { ok = true, name = nameOf(rec) }
end

-- GET /api/costs: every plug-in's costs, for the Running plug-ins view.
local function costs()
  return 200, WebView.list(zephyn.pluginCosts())
end

-- GET and POST /api/bisect: the search of the plug-in at fault.
local function bisect(request)
  return zephyn.pluginBisectRoute().answer(request, WebView.list)
end

local stopFollowing = Loader.onPluginChanged(changed)
WebView.setPage(info, { ["undo-remove"] = undoRemove, messages = messages },
  { routes = { ["/api/costs"] = costs, ["/api/bisect"] = bisect }, scripts = { "running.js", "bisect.js" } })

---@class PluginManagerPage
local M = {}

-- Ends the page's own part and its following of the loader.
function M.stop()
  WebView.setPage(nil)
  stopFollowing()
end

return M
