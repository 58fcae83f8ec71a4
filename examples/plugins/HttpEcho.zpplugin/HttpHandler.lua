-- The handler: answers every request of a paired client on the main
-- thread with what it asked for; GET /count counts the requests.
local count = 0

return function(request)
  count = count + 1
  if request.path == "/count" then
    return { status = 200, body = tostring(count) .. "\n" }
  end
  return {
    status = 200,
    contentType = "text/plain; charset=utf-8",
    headers = { ["X-Plugin"] = _PLUGIN.id },
    body = string.format("%s %s %s\n", request.method, request.path, request.body),
  }
end
