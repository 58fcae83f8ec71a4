-- zephyn.watchPlugins: reloads a plug-in when a file in its folder changes.
-- The changes to one plug-in within `window` seconds of each other (an
-- editor's save is often several writes) make one reload, once the window
-- after the last has passed, on the host's clock (virtual in specs). The
-- reload tells the loader its cause, "edited"; what shows the plug-in
-- follows the loader's announcement (VoSdkPluginLoader.onPluginChanged).
-- plugin_watch.cpp runs it with the folder-watch library.
---@param folderWatch table  the folder-watch library (folder_watch.h)
local folderWatch = ...
local type, format, concat, sort, next, pairs, ipairs, tostring, open =
  type, string.format, table.concat, table.sort, next, pairs, ipairs, tostring, io.open

local Loader = import "VoSdkPluginLoader"
local Observations = import "VoObservations"
local EventLoop = import "VoEventLoop"
local ZpFunctionContext = import "ZpFunctionContext"
local log = import "ZpLogger" ("VoSdkPluginLoader")

local DEFAULT_WINDOW = 0.3

local function sortedKeys(set)
  local list = {}
  for k in next, set do list[#list + 1] = k end
  sort(list)
  return list
end

-- What the author reads in the terminal: the outcome, and the last
-- message (with its file and line) when the new code failed.
local function outcome(rec)
  local last = rec.errors[#rec.errors]
  if rec.status == "ok" or last == nil then return rec.status end
  return format("%s: %s", rec.status, tostring(last.internalMessage))
end

-- The changed files that are there now: the scratch files an editor (or
-- sed) writes and removes within a save are not worth naming, unless
-- nothing else changed.
local function shownFiles(folder, changes)
  local present = {}
  for _, path in ipairs(sortedKeys(changes)) do
    local f = open(folder .. "/" .. path, "r")
    if f then
      f:close()
      present[#present + 1] = path
    end
  end
  return present[1] and present or sortedKeys(changes)
end

local function reload(entry)
  local rec, files = entry.rec, shownFiles(entry.rec.path, entry.changes)
  entry.changes, entry.timer = {}, nil
  Loader.reloadPlugin(rec, "edited")
  entry.reloads = entry.reloads + 1
  -- After the announcement, whose listeners may have run the plug-in's
  -- provider, which may have failed too.
  log:info(format("reloaded %s after a change to %s: %s", tostring(rec.name or rec.id), concat(files, ", "),
    outcome(rec)))
end

---@param options table|nil  window: seconds that make one reload (0 to 60)
---@return table watcher  with stop()
local function watchPlugins(options)
  if options ~= nil and type(options) ~= "table" then
    error(format("bad argument #1 to 'zephyn.watchPlugins' (table expected, got %s)", type(options)), 2)
  end
  local window = options and options.window or DEFAULT_WINDOW
  if type(window) ~= "number" or not (window > 0 and window <= 60) then
    error("bad argument #1 to 'zephyn.watchPlugins' (window must be a number of seconds from 0 to 60)", 2)
  end

  local entries = {}  -- folder -> { rec =, changes = set of paths, timer =, reloads = }
  local watcher = {}

  -- A search folder's changes: a new plug-in folder in it is added (once
  -- it has its Info.lua) after the same window as a save.
  local searchFolders, rescanTimer = {}, nil
  local function searched(root, path)
    local top = path:match("^[^/]+")
    -- changes inside a listed plug-in are its own watch's
    if not top or not (top:match("%.zpplugin$") or top:match("%.zpdevplugin$")) or entries[root .. "/" .. top] then return end
    if rescanTimer then rescanTimer:stop() end
    rescanTimer = EventLoop.afterDelay(window, function()
      rescanTimer = nil
      ZpFunctionContext.postAsyncTaskWithContext("Add New Plug-in Folders", function() zephyn.rescanPluginFolders() end)
    end)
  end

  local function changed(root, path)
    if searchFolders[root] then searched(root, path) return end
    local entry = entries[root]
    if entry == nil then return end
    entry.changes[path] = true
    if entry.timer then entry.timer:stop() end
    entry.timer = EventLoop.afterDelay(window, function()
      -- A task, as the Reload Plug-in button's action is: a provider may
      -- ask a question while its sections are made.
      ZpFunctionContext.postAsyncTaskWithContext("Reload Plug-in on Save", function() reload(entry) end)
    end)
  end
  local native = folderWatch.watch(changed)

  -- Watches the folder of every listed plug-in, and no other.
  local function follow()
    local listed = {}
    for _, rec in Loader.allPlugins() do
      listed[rec.path] = true
      if entries[rec.path] == nil then
        local ok, why = native:add(rec.path)
        if ok then entries[rec.path] = { rec = rec, changes = {}, reloads = 0 }
        else log:error(format("cannot watch %s: %s", rec.path, tostring(why))) end
      end
    end
    for path, entry in pairs(entries) do
      if not listed[path] then
        native:remove(path)
        if entry.timer then entry.timer:stop() end
        entries[path] = nil
      end
    end
  end
  follow()
  Observations.addPersistentObserver(Loader, "pluginListChanged", watcher, follow)
  for _, dir in ipairs(zephyn.pluginSearchFolders()) do
    if entries[dir] == nil then
      local ok, why = native:add(dir)
      if ok then searchFolders[dir] = true
      else log:error(format("cannot watch the search folder %s: %s", dir, tostring(why))) end
    end
  end

  -- Inside a task: waits for the next change of a watched file; returns
  -- the plug-in's folder and the file's path in it.
  function watcher.nextChange() return native:nextChange() end

  -- The reloads of the plug-in in `folder` so far.
  function watcher.reloads(folder)
    local entry = entries[folder]
    return entry and entry.reloads or 0
  end

  function watcher.stop()
    Observations.removeObserver(Loader, watcher)
    for _, entry in pairs(entries) do
      if entry.timer then entry.timer:stop() end
    end
    if rescanTimer then rescanTimer:stop() end
    entries = {}
    native:close()
  end

  local count = #sortedKeys(entries)
  log:info(format("watching the folder%s of %d plug-in%s", count == 1 and "" or "s", count, count == 1 and "" or "s"))
  return watcher
end

---@class PluginWatch
local M = {}
M.watchPlugins = watchPlugins

return M
