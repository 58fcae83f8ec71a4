-- Shared by the specs of the Plug-in Manager dialog:
-- dofile(zephyn.specDir .. "/dialog_helpers.lua"). They open the dialog
-- and drive it with the headless driver, as a person would.
local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local H = {}

local Loader = import "VoSdkPluginLoader"

H.STANDARD = "tests/pluginmanager/fixtures/standard"
H.ADDED = "tests/pluginmanager/fixtures/added"
H.ALPHA = "com.zephyn.tests.alpha"
H.BETA = "com.zephyn.tests.beta"
H.ADDED_ID = "com.zephyn.tests.added"

local shellQuote = S.quote
H.abs, H.tempDir = S.abs, S.tempDir

-- Copies a fixture plug-in folder into `dir`; returns the copy's path.
function H.copyPlugin(name, dir)
  local source = H.ADDED .. "/" .. name
  assert(os.execute("cp -R " .. shellQuote(source) .. " " .. shellQuote(dir .. "/" .. name)) == 0)
  return dir .. "/" .. name
end

function H.plugin(id)
  for _, record in Loader.allPlugins() do
    if record.id == id then return record end
  end
  error("no plug-in " .. id)
end

-- The info providers of the fixture plug-ins, by identifier: each
-- fixture's provider script returns its entry (a function entry runs as
-- the script's body).
function H.providers(byId)
  _G.TEST_PROVIDERS = byId
end

-- Opens the Plug-in Manager with `drive` as the person in front of it; the
-- dialog closes when `drive` returns.
function H.show(drive)
  zephyn.view.onModalDialog(drive)
  import("VoPluginManager").showPluginManager()
end

-- The dialog's property table: the object its views are bound to.
function H.props(d) return d.root.settings.bind_to_object end

function H.list(d) return d:find { kind = "table_view" } end

-- The name a row shows: the first text drawn in its custom cell.
local function rowName(d, index)
  local cell = d:cells(H.list(d), index).nameAndStatus
  return cell.drawn[1].text
end

-- The names the list shows, top to bottom.
function H.names(d)
  local names = {}
  for i = 1, d:rowCount(H.list(d)) do names[i] = rowName(d, i) end
  return names
end

-- Clicks the row that shows `name`.
function H.click(d, name)
  local list = H.list(d)
  for i = 1, d:rowCount(list) do
    if rowName(d, i) == name then return d:select(list, i) end
  end
  error("no row shows " .. name)
end

-- The name of the selected row, or nil.
function H.selectedName(d)
  local index = d:value(H.list(d), "selected_index")
  if index == nil or index > d:rowCount(H.list(d)) then return nil end
  return rowName(d, index)
end

-- The sections the well shows now, top to bottom.
function H.sections(d)
  return d:children(d:find { kind = "well_holder" })
end

function H.sectionTitles(d)
  local titles = {}
  for i, section in ipairs(H.sections(d)) do titles[i] = d:value(section, "title") end
  return titles
end

function H.sectionIds(d)
  local ids = {}
  for i, section in ipairs(H.sections(d)) do ids[i] = section.settings.id end
  return ids
end

-- The user texts of a record's diagnostic messages, oldest first.
function H.userMessages(record)
  local texts = {}
  for i, e in ipairs(record.errors or {}) do texts[i] = e.userMessage end
  return texts
end

-- The dialogs the host showed, as "kind: text".
function H.shownDialogs()
  local list = {}
  for i, dialog in ipairs(zephyn.dialogs()) do list[i] = dialog.kind .. ": " .. tostring(dialog.text) end
  return list
end

-- The source of a provider script that returns a table of `members`.
function H.provider(members) return "return { " .. members .. " }" end

-- The source of a provider script whose sectionsForTopOfDialog(f) runs `body`.
function H.topSections(body) return H.provider("sectionsForTopOfDialog = function(f) " .. body .. " end") end

-- How many of the record's diagnostics hold `text`.
function H.count(record, text)
  local n = 0
  for _, e in ipairs(record.errors) do
    if e.internalMessage:find(text, 1, true) then n = n + 1 end
  end
  return n
end

-- Whether one of the record's diagnostics holds `text`.
function H.holds(record, text) return H.count(record, text) > 0 end

return H
