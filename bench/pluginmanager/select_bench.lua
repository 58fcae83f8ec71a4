-- The Plug-in Manager's Lua heap under repeated selection.
-- Run from the repository root with:
--   zephyn run --plugins examples/plugins bench/pluginmanager/select_bench.lua [selects]
--
-- The dialog is opened headless on the sample plug-ins; the selection
-- alternates between Info Provider (whose provider is started, asked for
-- its sections and ended at every select, each call in a function context
-- with the plug-in's error logger) and Hello. After every 500 selects the
-- heap is measured after two full collections. After the first 500 (which
-- fill the caches of the first sections) the heap should stay flat within
-- noise: what one select makes is garbage by the next.

local selects = tonumber((...)) or 5000
local STEP = 500

local function heapKB()
  collectgarbage("collect")
  collectgarbage("collect")
  return collectgarbage("count")
end

zephyn.view.onModalDialog(function(d)
  local list = d:find { kind = "table_view" }
  local rows = {}
  for i = 1, d:rowCount(list) do rows[d:cells(list, i).nameAndStatus.drawn[1].text] = i end
  local a, b = assert(rows["Info Provider"], "no Info Provider"), assert(rows["Hello"], "no Hello")
  print(string.format("Plug-in Manager heap over %d selects (Info Provider and Hello in turn)", selects))
  local first = heapKB()
  print(string.format("%6d selects  %8.0f KB", 0, first))
  local warm, last = nil, first
  for i = 1, selects do
    d:select(list, i % 2 == 1 and a or b)
    if i % STEP == 0 then
      last = heapKB()
      warm = warm or last
      print(string.format("%6d selects  %8.0f KB", i, last))
    end
  end
  if warm then
    print(string.format("growth after the first %d selects: %.0f KB (%.2f KB per 1000 selects)", STEP, last - warm,
      (last - warm) * 1000 / math.max(selects - STEP, 1)))
  end
  d:press "Done"
end)
import("VoPluginManager").showPluginManager()
