-- The stored text of a diagnostic message that an error ending a protected
-- context makes (the Plug-in Manager's calls of an info provider, with the
-- plug-in's error logger attached): the error text, " at FILE:LINE" when
-- the text does not say where, and "(in CONTEXT)". The place is the
-- plug-in's code, never the host's plumbing around it.
local H = dofile(zephyn.specDir .. "/helpers.lua")
local Loader = import "VoSdkPluginLoader"

local OPEN, SECTIONS = "Could not open dialog for plug-in.", "Could not create info sections for plug-in."

local function providerPlugin(finally, body)
  local path = H.tempDir(finally) .. "/Diag.zpplugin"
  assert(os.execute("mkdir " .. H.quote(path)) == 0)
  H.writeFile(path .. "/Info.lua", [[
return { ZpPluginIdentifier = "com.zephyn.tests.diag", ZpPluginName = "Diag", ZpSdkVersion = 7.0,
  ZpPluginInfoProvider = "Provider.lua" }
]])
  H.writeFile(path .. "/Provider.lua", body)
  return assert(Loader.installPluginAtPath(path))
end

local function showOnce()
  zephyn.view.onModalDialog(function(d) d:press "Done" end)
  import("VoPluginManager").showPluginManager()
end

describe("a diagnostic message's stored text", function()
  local cases = {
    { "an error with its position",
      "return { startDialog = function() error('boom') end }",
      OPEN, "Diag.zpplugin/Provider.lua:1: boom (in VoPluginManager.startDialog)" },
    { "an error without a position",
      "return { startDialog = function()\n  error('boom', 0)\nend }",
      OPEN, "boom at Diag.zpplugin/Provider.lua:2 (in VoPluginManager.startDialog)" },
    { "an error table with a message",
      "return { startDialog = function()\n\n  error({ message = 'table boom' })\nend }",
      OPEN, "table boom at Diag.zpplugin/Provider.lua:3 (in VoPluginManager.startDialog)" },
    { "a runtime error",
      "return { startDialog = function() local t; return t.x end }",
      OPEN, "Diag.zpplugin/Provider.lua:1: attempt to index local 't' (a nil value) (in VoPluginManager.startDialog)" },
    { "a section list that is not a table, found by the toolkit",
      "return { sectionsForTopOfDialog = function() return 'sections' end }",
      SECTIONS, "VoPluginManager.sectionsForTopOfDialog returned a string instead of an array of sections " ..
        "(in VoPluginManager.sectionsForTopOfDialog)" },
    { "a section item that is not a view, refused by the view toolkit",
      "return { sectionsForBottomOfDialog = function() return { { title = 'T', 'text' } } end }",
      SECTIONS, "VoSectionedDialog.section: item 1 is not a view (got string) " ..
        "(in VoPluginManager.sectionsForBottomOfDialog)" },
    { "a provider script that does not compile",
      "return {\n",
      "A script of the plug-in failed.", "Diag.zpplugin/Provider.lua:2: unexpected symbol near '<eof>' (loading Provider.lua)" },
  }
  for _, c in ipairs(cases) do
    local name, body, userMessage, internalMessage = c[1], c[2], c[3], c[4]
    it("of " .. name, function()
      local rec = providerPlugin(finally, body)
      showOnce()
      assert.same({ { userMessage, internalMessage } },
        { rec.errors[1] and { rec.errors[1].userMessage, rec.errors[1].internalMessage } })
      assert.equal(1, #rec.errors)
    end)
  end
end)
