-- Cost of one property refresh of the Plug-in Manager.
-- Run from the repository root with:
--   zephyn run bench/pluginmanager/refresh_bench.lua [rounds]
--
-- The dialog is opened headless with one installed plug-in, which has five
-- diagnostic messages and, being the only one, is selected. Every change of a field of
-- the selected record runs the refresh, which copies the record's 14
-- describing keys into the property table (where the bound views of the
-- open dialog follow them). A round writes the record's status sentence
-- 1000 times, alternating two texts, so each write changes one key of the
-- table. The same writes on the record before the dialog opens give the
-- cost of the write itself, which the refresh figure leaves out. Times are
-- processor time (os.clock): the median of `rounds` rounds, in microseconds
-- per write.

local B = dofile((arg[0]:match("^(.*)/") or ".") .. "/../helpers.lua")
local median = B.median

local WRITES = 1000
local FIXTURE = "tests/pluginmanager/fixtures/added/Chatty.zpplugin"

local rounds = tonumber((...)) or 20

local Loader = import "VoSdkPluginLoader"

-- Microseconds per write over one round; garbage of earlier rounds is
-- collected first, so that it is not charged to this one.
local function round(record)
  collectgarbage("collect")
  local texts = { "Status one.", "Status two." }
  local start = os.clock()
  for i = 1, WRITES do
    record.statusMessage = texts[i % 2 + 1]
  end
  return (os.clock() - start) * 1e6 / WRITES
end

local function measure(record)
  local samples = {}
  for i = 1, rounds do samples[i] = round(record) end
  return median(samples)
end

local record = assert(Loader.installPluginAtPath(FIXTURE), "cannot install " .. FIXTURE)
local original = record.statusMessage

-- Before the dialog ever observed the record.
local alone = measure(record)
record.statusMessage = original

local withDialog
zephyn.view.onModalDialog(function(d)
  local props = d.root.settings.bind_to_object
  assert(props.selectedPlugin == record, "the benchmark plug-in is not selected")
  withDialog = measure(record)
  assert(props.pluginErrorCountMessage == "5 diagnostic messages")
end)
import("VoPluginManager").showPluginManager()

print(string.format("property refresh (%d writes a round, median of %d rounds)", WRITES, rounds))
print(string.format("  record write, before the dialog opened: %8.2f us", alone))
print(string.format("  record write refreshing the open dialog: %8.2f us", withDialog))
print(string.format("  one property refresh:                    %8.2f us", withDialog - alone))
