-- Finding the plug-in at fault by halves (zephyn.pluginBisect): each round
-- switches off the first half of the plug-ins still suspected and asks
-- whether the problem still happens. "No" puts the fault in the half that
-- is off; "yes" clears that half. The suspects are "proven" once some "no"
-- has put the fault among them: one proven suspect is the plug-in at
-- fault, and no suspect left without a "no" means that the problem
-- happened with every one of them off, so no plug-in causes it.
--
-- The whole state lives in one user preference, written before the
-- plug-ins are switched, so that a bisect goes on after a restart (resume
-- switches them again as the round wants). It keeps every valid plug-in's
-- enabled state from the start, which the end (or a cancel) brings back. A
-- plug-in that the service has switched off (a stored "kill" answer) is
-- never switched on; a plug-in that is removed, breaks or is killed
-- mid-bisect stops being a suspect, and the suspects lose their proof.
-- A plug-in added mid-bisect takes no part and keeps its own state.
local type, ipairs, next, error, format = type, ipairs, next, error, string.format
local ceil = math.ceil

local VoSdkPluginLoader = import "VoSdkPluginLoader"
local VoPreferences = import "VoPreferences"
local log = import "ZpLogger" ("VoSdkPluginLoader")

local PREF = "VoSdkPluginLoader_bisect"
local ACTIVE = { asking = true, found = true }
local ENDED = { none = true, gone = true }
local CLOSING = "closing"  -- switching back at the end; done again after a restart

-- The listed valid plug-ins: id -> record, and their ids in list order.
local function validPlugins()
  local byId, order = {}, {}
  for _, rec in VoSdkPluginLoader.allPlugins() do
    if rec.isValidPlugin and type(rec.id) == "string" and byId[rec.id] == nil then
      byId[rec.id] = rec
      order[#order + 1] = rec.id
    end
  end
  return byId, order
end

-- The kill switch's checker, given by the command that runs the bisect
-- (useServiceStatus): a toolkit module, which this room does not import.
local serviceStatus

-- Whether the service's stored answer switches the plug-in off (as
-- VoServiceStatus.disabledPlugins reads it: from the profile, never the
-- network). Without the checker nothing is switched: a killed plug-in
-- must never be switched on.
local function killed(rec)
  if serviceStatus == nil then
    error("pluginBisect: the service status checker is not given (useServiceStatus)", 0)
  end
  local answer = serviceStatus.check { plugin = rec, favorPrefsStatus = true }
  return type(answer) == "table" and answer.status == "kill"
end

local function nameOf(rec, id)
  return rec and type(rec.name) == "string" and rec.name or id
end

-- The suspects that the round switches off: the first half, rounded up.
local function offHalf(state)
  local off, n = {}, ceil(#state.suspects / 2)
  for i = 1, n do off[state.suspects[i]] = true end
  return off, n
end

-- The most rounds still to come with k suspects (proven or not).
local function roundsLeft(k, proven)
  if proven then
    if k <= 1 then return 0 end
    local half = ceil(k / 2)
    local a, b = roundsLeft(half, true), roundsLeft(k - half, true)
    return 1 + (a > b and a or b)
  end
  if k == 0 then return 0 end
  local half = ceil(k / 2)
  local a, b = roundsLeft(half, true), roundsLeft(k - half, false)
  return 1 + (a > b and a or b)
end

local function wellFormed(s)
  if type(s) ~= "table" or not (ACTIVE[s.phase] or ENDED[s.phase] or s.phase == CLOSING)
      or type(s.round) ~= "number"
      or type(s.before) ~= "table" or type(s.suspects) ~= "table" or type(s.order) ~= "table" then
    return false
  end
  if s.phase == "found" and type(s.culprit) ~= "string" then return false end
  if s.keepOff ~= nil and type(s.keepOff) ~= "string" then return false end
  for _, id in ipairs(s.suspects) do
    if type(id) ~= "string" or type(s.before[id]) ~= "boolean" then return false end
  end
  return true
end

local function store(state)
  VoPreferences.user[PREF] = state
end

-- Switches every plug-in of the bisect as `want(id, before)` says (true:
-- on). A killed plug-in is never switched on.
local function switch(state, byId, want)
  for id, before in next, state.before do
    local rec = byId[id]
    if rec then
      local on = want(id, before)
      if on and not rec.enabled and not killed(rec) then
        VoSdkPluginLoader.enablePlugin(rec)
      elseif not on and rec.enabled then
        VoSdkPluginLoader.disablePlugin(rec)
      end
    end
  end
end

-- What the state's phase wants of each plug-in: want(id, before), true
-- for on.
local function wanted(state)
  if state.phase == "asking" then
    local off = offHalf(state)
    return function(id, before) return before and not off[id] end
  elseif state.phase == "found" then
    return function(id, before) return before and id ~= state.culprit end
  end
  return function(_, before) return before end
end

-- Brings the plug-ins to what the state's phase wants.
local function apply(state, byId)
  switch(state, byId, wanted(state))
end

-- Whether a plug-in is not as the round wants (switched by hand, say).
local function drifted(state, byId)
  local want = wanted(state)
  for id, before in next, state.before do
    local rec = byId[id]
    if rec then
      local on = want(id, before)
      if (on and not rec.enabled and not killed(rec)) or (not on and rec.enabled) then return true end
    end
  end
  return false
end

-- Switches every plug-in back as it was, but `keepOff` (the one at
-- fault, when asked to keep it off): stored first, so that a restart in
-- between finishes the job rather than going back to a round.
local function finish(state, byId, keepOff)
  state.phase, state.keepOff = CLOSING, keepOff
  store(state)
  switch(state, byId, function(id, before) return before and id ~= state.keepOff end)
  store(nil)
end

-- The stored bisect, or nil. One that this module did not write (a
-- profile edited by hand) is left alone rather than followed; one that
-- was switching back is finished first.
local function stored()
  local s = VoPreferences.user[PREF]
  if s == nil then return nil end
  if not wellFormed(s) then
    log:error("bisect: the stored search is not one this host writes; it is ignored")
    return nil
  end
  if s.phase == CLOSING then
    finish(s, validPlugins(), s.keepOff)
    return nil
  end
  return s
end

-- The phase that the suspects now give, from "asking".
local function settle(state)
  if state.phase ~= "asking" then return end
  local k = #state.suspects
  if state.proven and k == 1 then
    state.phase, state.culprit = "found", state.suspects[1]
  elseif k == 0 then
    state.phase = state.gone and "gone" or "none"
  end
end

-- Drops the suspects that left the list, broke or were killed; true when
-- the state changed.
local function reconcile(state, byId)
  if state.phase ~= "asking" then return false end
  local kept = {}
  for _, id in ipairs(state.suspects) do
    local rec = byId[id]
    if rec and not killed(rec) then kept[#kept + 1] = id end
  end
  if #kept == #state.suspects then return false end
  state.suspects = kept
  -- The one at fault may be among those dropped.
  state.proven = false
  state.gone = true
  settle(state)
  return true
end

local function item(byId, id) return { id = id, name = nameOf(byId[id], id) } end

-- What the page and the command line show.
local function view(state, byId)
  if state == nil then return { phase = "idle" } end
  local v = { phase = state.phase, round = state.round, total = state.total }
  if state.phase == "asking" then
    local _, n = offHalf(state)
    v.off, v.on = {}, {}
    for i, id in ipairs(state.suspects) do
      local list = i <= n and v.off or v.on
      list[#list + 1] = item(byId, id)
    end
    v.suspects = #state.suspects
    v.roundsLeft = roundsLeft(#state.suspects, state.proven)
  elseif state.phase == "found" then
    v.culprit = item(byId, state.culprit)
  end
  -- Plug-ins that were on before and that the service keeps off.
  v.killed = {}
  for _, id in ipairs(state.order or {}) do
    local rec = byId[id]
    if state.before[id] and rec and not rec.enabled and killed(rec) then v.killed[#v.killed + 1] = item(byId, id) end
  end
  return v
end

---@class PluginBisect
local M = {}

-- The kill switch's checker (VoServiceStatus) whose stored answers say
-- which plug-ins the service has switched off; given once by each command
-- before its first step.
---@param checker table  VoServiceStatus
function M.useServiceStatus(checker)
  if type(checker) ~= "table" or type(checker.check) ~= "function" then
    error("pluginBisect.useServiceStatus: VoServiceStatus expected", 2)
  end
  serviceStatus = checker
end

-- The bisect as it stands: { phase = "idle" } without one, else { phase
-- = "asking" | "found" | "none" | "gone", round, total, ... } (see view).
-- Follows plug-ins removed, broken or killed since the last look.
---@return table
function M.status()
  local state = stored()
  if state == nil then return view(nil) end
  local byId = validPlugins()
  if reconcile(state, byId) then
    store(state)
    apply(state, byId)
  end
  return view(state, byId)
end

-- After a restart: switches the plug-ins again as the stored round wants,
-- in case the host stopped between storing a round and switching.
---@return table
function M.resume()
  local state = stored()
  if state == nil then return view(nil) end
  local byId = validPlugins()
  if reconcile(state, byId) then store(state) end
  apply(state, byId)
  return view(state, byId)
end

-- Starts a bisect over the enabled plug-ins that the service has not
-- switched off; an ended one (its outcome still shown) is replaced.
---@return table
function M.start()
  local current = stored()
  if current and current.phase == "found" then
    error("bisect: the last bisect has named a plug-in; keep it switched off or cancel first", 2)
  elseif current and ACTIVE[current.phase] then
    error("bisect: a bisect is already running; answer its question or cancel it", 2)
  end
  local byId, order = validPlugins()
  local before, suspects = {}, {}
  for _, id in ipairs(order) do
    local rec = byId[id]
    before[id] = rec.enabled == true
    if rec.enabled and not killed(rec) then suspects[#suspects + 1] = id end
  end
  if suspects[1] == nil then
    error("bisect: no plug-in is enabled, so none can be at fault", 2)
  end
  local state = { phase = "asking", round = 1, total = #suspects, before = before, order = order,
                  suspects = suspects, proven = false }
  store(state)
  apply(state, byId)
  log:info(format("bisect: started over %d plug-ins", #suspects))
  return view(state, byId)
end

-- The answer to "Does the problem still happen?" with this round's half off.
---@param stillHappens boolean
---@return table
function M.answer(stillHappens)
  if type(stillHappens) ~= "boolean" then
    error(format("bad argument #1 to 'answer' (boolean expected, got %s)", type(stillHappens)), 2)
  end
  local state = stored()
  if state == nil or state.phase ~= "asking" then error("bisect: no question is asked", 2) end
  local byId = validPlugins()
  if reconcile(state, byId) then
    -- The answer was to a round that no longer stands.
    store(state)
    apply(state, byId)
    if state.phase ~= "asking" then return view(state, byId) end
    error("bisect: the suspected plug-ins changed since the question was asked; "
      .. "try the application again, then answer", 2)
  end
  if drifted(state, byId) then
    -- The problem was tried with other plug-ins than the round's.
    apply(state, byId)
    error("bisect: plug-ins were switched by hand during the round and are switched back now; "
      .. "try the application again, then answer", 2)
  end
  local _, n = offHalf(state)
  local off, on = {}, {}
  for i, id in ipairs(state.suspects) do
    if i <= n then off[#off + 1] = id else on[#on + 1] = id end
  end
  if stillHappens then
    state.suspects = on
  else
    state.suspects, state.proven = off, true
  end
  state.round = state.round + 1
  settle(state)
  store(state)
  apply(state, byId)
  if state.phase == "found" then log:info("bisect: " .. state.culprit .. " is at fault") end
  return view(state, byId)
end


-- Once found: every plug-in back as it was, except the one at fault,
-- which stays switched off.
---@return table
function M.keep()
  local state = stored()
  if state == nil or state.phase ~= "found" then error("bisect: no plug-in has been found", 2) end
  local byId = validPlugins()
  finish(state, byId, state.culprit)
  return view(nil)
end

-- Ends the bisect with every plug-in back as it was (a killed one stays
-- off); also closes an ended bisect's outcome.
---@return table
function M.cancel()
  local state = stored()
  if state == nil then return view(nil) end
  finish(state, validPlugins(), nil)
  return view(nil)
end

return M
