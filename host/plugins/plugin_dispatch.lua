-- The answer to one HTTP request of a plug-in's handler: the handler
-- loaded on first use (or on each use), run as a slice of the plug-in's
-- budget, and its answer checked before the server sends it.
--
-- Run by plugin_loader.lua with the loader's record state and helpers.
---@class PluginDispatchDeps
---@field hidden table<table, table>  record -> the loader's own state of it
---@field Z fun(key: string, ...): string  ZSTR, the texts of keys without values kept
---@field recordPcall fun(rec: table, scriptName: string): boolean, any  runs a script of the plug-in
---@field recordFailure fun(rec: table, userMessage: string, message: string, trace: string|nil, doing: string|nil, where: string|nil)
---@field budgetedCall fun(rec: table, what: string, fn: function, ...): boolean, ...  fn(...) as a slice of the plug-in's budget
local deps = ...
local hidden, Z = deps.hidden, deps.Z
local recordPcall, recordFailure, budgetedCall = deps.recordPcall, deps.recordFailure, deps.budgetedCall
local type, tostring, tonumber, next, rawget = type, tostring, tonumber, next, rawget
local format, find, lower = string.format, string.find, string.lower

-- Headers the server writes itself: a handler's own would frame the body
-- twice or leave it unframed.
local FRAMING_HEADERS = { ["content-length"] = true, ["transfer-encoding"] = true }

-- Why a handler's header cannot be sent, or nil. A header whose name is
-- not a string, or whose value is neither a string nor a number, is left
-- out by the server and needs no check.
local function headerProblem(name, value)
  if type(name) ~= "string" or (type(value) ~= "string" and type(value) ~= "number") then return nil end
  if not find(name, "^[%w!#$%%&'*+%-.^_`|~]+$") then
    return "the handler's header name cannot be sent: it must be an HTTP token"
  end
  if FRAMING_HEADERS[lower(name)] then
    return format("the handler's header '%s' cannot be sent: the server frames the body itself", name)
  end
  if find(tostring(value), "[\r\n]") then
    return format("the handler's header '%s' cannot be sent: its value holds a line break", name)
  end
  if find(tostring(value), "%z") then
    return format("the handler's header '%s' cannot be sent: its value holds a NUL byte", name)
  end
  return nil
end

-- Answers one HTTP request on the main thread: status, body, headers.
---@param rec table  the plug-in's record
---@param request table  { method =, path =, headers =, body = } (push_http_request)
---@return integer status
---@return string body
---@return table|nil headers
local function dispatch(rec, request)
  local st = hidden[rec]
  if not rec.enabled then return 503, "the plug-in is disabled\n" end
  st.requests = (st.requests or 0) + 1
  local handler = st.handler
  if handler == nil or rec.reloadOnEachUse then
    local ok, result = recordPcall(rec, rec.info.ZpHttpHandler)
    if not ok then return 500, "the plug-in's handler failed\n" end
    if type(result) ~= "function" then
      recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/HttpHandler=The plug-in's HTTP handler failed."),
        format("%s returned %s, not a function", tostring(rec.info.ZpHttpHandler), type(result)))
      return 500, "the plug-in's handler failed\n"
    end
    handler = result
    st.handler = handler
  end
  local doing = format("handling %s %s", request.method, request.path)
  local ok, response, trace, where = budgetedCall(rec, "the HTTP handler, " .. doing, handler, request)
  if not ok then
    recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/HttpHandler=The plug-in's HTTP handler failed."),
      response, trace, doing, where)
    return 500, "the plug-in's handler failed\n"
  end
  if response == nil then return 204, "" end
  if type(response) == "string" then return 200, response end
  if type(response) ~= "table" then
    recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/HttpHandler=The plug-in's HTTP handler failed."),
      format("the handler returned %s, not a table or a string", type(response)))
    return 500, "the plug-in's handler failed\n"
  end
  -- The answer is the plug-in's table: read raw, so that no metatable of
  -- its own runs outside the handler's slice.
  local status, problem = rawget(response, "status"), nil
  status = (type(status) == "number" or type(status) == "string") and tonumber(status) or 200
  if status < 200 or status > 599 or status % 1 ~= 0 then
    problem = format("the handler's status %s cannot be sent: it must be a whole number from 200 to 599", tostring(status))
  end
  local body = rawget(response, "body")
  if body ~= nil and type(body) ~= "string" and type(body) ~= "number" then
    problem = format("the handler's body cannot be sent: it must be a string, not a %s", type(body))
  end
  local headers = {}
  local answerHeaders = rawget(response, "headers")
  if type(answerHeaders) == "table" then
    for k, v in next, answerHeaders do
      if problem then break end
      problem = headerProblem(k, v)
      headers[k] = v
    end
  end
  if problem then
    recordFailure(rec, Z("$$$/VoSdkPluginLoader/Error/HttpHandler=The plug-in's HTTP handler failed."),
      problem, nil, doing)
    return 500, "the plug-in's handler failed\n"
  end
  local contentType = rawget(response, "contentType")
  if type(contentType) == "string" then headers["Content-Type"] = contentType end
  return status, body ~= nil and tostring(body) or "", headers
end

---@class PluginDispatch
local M = {}
M.dispatch = dispatch

return M
