-- Journeys through the Plug-in Manager dialog, driven as a person would:
-- clicking rows and buttons, answering panels and messages, closing it.
local H = dofile(zephyn.specDir .. "/dialog_helpers.lua")
local Loader = import "VoSdkPluginLoader"
local Prefs = import "VoPreferences"

local ADD_DIR, SELECTED_PATH = "VoPluginManager_addPluginDir", "VoPluginManager_selectedPluginPath"
local STATUS_ID, TOOLS_ID = "VoPluginManager_pluginStatusSection", "VoPluginManager_pluginDiagnosticsSection"
local COULD_NOT_LOAD = "An error occurred while attempting to load this plug-in."

-- An info provider script for plug-in `name` that notes every call in
-- `log`; `members` replaces or adds members.
local function noting(name, log, members)
  return function()
    log[#log + 1] = name .. " script"
    local provider = {
      startDialog = function(props)
        log[#log + 1] = name .. " startDialog"
        props.owner = name
      end,
      sectionsForTopOfDialog = function(f, props)
        log[#log + 1] = name .. " top"
        return { { title = name .. " top", f:row { f:static_text { title = props.owner } } } }
      end,
      sectionsForBottomOfDialog = function(f)
        log[#log + 1] = name .. " bottom"
        return { { title = name .. " bottom", f:row {} } }
      end,
      endDialog = function(props)
        log[#log + 1] = name .. " endDialog of " .. tostring(props.owner)
      end,
    }
    for key, member in pairs(members or {}) do provider[key] = member end
    return provider
  end
end

describe("the Plug-in Manager", function()
  describe("with no plug-ins", function()
    it("shows the no-plug-in section with its two texts, and Remove disabled", function()
      H.show(function(d)
        assert.same({}, H.names(d))
        assert.same({ "No Plug-ins Added" }, H.sectionTitles(d))
        assert.same({ "VoPluginManager_no_plugin_section_1" }, H.sectionIds(d))
        assert.is_true(d:exists { kind = "static_text", title = "No Zephyn plug-ins have been added on this computer." })
        assert.is_true(d:exists { kind = "static_text", title = "Press the “Add” button below to add plug-ins." })
        assert.equal("No diagnostic messages", H.props(d).pluginErrorCountMessage)
        assert.has_error(function() d:press "Remove" end, "press: 'Remove' is disabled")
      end)
    end)
  end)

  describe("with plug-ins", { plugins = { H.STANDARD } }, function()
    it("shows a plug-in without an info provider with exactly the status and author tools sections", function()
      H.show(function(d)
        assert.same({ "Alpha", "Beta", "Plain" }, H.names(d))
        H.click(d, "Plain")
        assert.same({ "Status", "Plug-in Author Tools" }, H.sectionTitles(d))
        assert.same({ STATUS_ID, TOOLS_ID }, H.sectionIds(d))
      end)
    end)

    it("ends A's provider before B's script and startDialog, and B's once when the dialog closes", function()
      local log = {}
      H.providers { [H.ALPHA] = noting("A", log), [H.BETA] = noting("B", log) }
      H.show(function(d)
        assert.equal("Alpha", H.selectedName(d))
        assert.same({ "A top", "Status", "Plug-in Author Tools", "A bottom" }, H.sectionTitles(d))
        assert.is_true(d:exists { kind = "static_text", title = "A" })
        H.click(d, "Beta")
        assert.same({ "B top", "Status", "Plug-in Author Tools", "B bottom" }, H.sectionTitles(d))
        d:press "Done"
      end)
      assert.same({
        "A script", "A startDialog", "A top", "A bottom",
        "A endDialog of A", "B script", "B startDialog", "B top", "B bottom",
        "B endDialog of B",
      }, log)
    end)

    it("follows a change of the selected plug-in at once, in the table, the sections and the list", function()
      H.show(function(d)
        H.click(d, "Plain")
        d:press "Disable"
        assert.same({ false, "The plug-in is disabled." }, { H.props(d).pluginEnabled, H.props(d).pluginStatus })
        assert.is_true(d:exists { kind = "static_text", title = "The plug-in is disabled." })
        assert.equal("Disabled", d:cells(H.list(d), 3).nameAndStatus.drawn[2].text)
        d:press "Enable"
        assert.equal("The plug-in is enabled and running.", H.props(d).pluginStatus)
      end)
    end)

    it("selects the first row again when the selection is cleared", function()
      H.show(function(d)
        H.click(d, "Plain")
        d:select(H.list(d), nil)
        assert.same({ "Alpha", "Alpha" }, { H.selectedName(d), H.props(d).selectedPlugin.name })
        assert.equal(H.abs(H.STANDARD .. "/Alpha.zpplugin"), H.props(d).pluginPath)
      end)
    end)

    it("keeps the table describing the selected plug-in when one selected earlier changes", function()
      H.show(function(d)
        H.click(d, "Plain")
        H.click(d, "Beta")
        Loader.disablePlugin(H.plugin("com.zephyn.tests.plain"))
        local props = H.props(d)
        assert.same({ "Beta", true }, { props.selectedPlugin.name, props.pluginEnabled })
        H.click(d, "Plain")
        assert.same({ false, "The plug-in is disabled." }, { props.pluginEnabled, props.pluginStatus })
      end)
    end)

    describe("a provider that fails", function()
      it("in startDialog or endDialog gets a diagnostic message, and the dialog goes on", function()
        local log = {}
        H.providers {
          [H.ALPHA] = noting("A", log, { startDialog = function() error("no start", 0) end }),
          [H.BETA] = noting("B", log, { endDialog = function() error("no end", 0) end }),
        }
        H.show(function(d)
          assert.same({ "A top", "Status", "Plug-in Author Tools", "A bottom" }, H.sectionTitles(d))
          assert.same({ "Could not open dialog for plug-in." }, H.userMessages(H.plugin(H.ALPHA)))
          assert.matches("no start", H.plugin(H.ALPHA).errors[1].internalMessage, 1, true)
          assert.matches("(in VoPluginManager.startDialog)", H.plugin(H.ALPHA).errors[1].internalMessage, 1, true)
          assert.equal("One diagnostic message", H.props(d).pluginErrorCountMessage)
          H.click(d, "Beta")
          H.click(d, "Plain")
          assert.same({ "Could not close dialog for plug-in." }, H.userMessages(H.plugin(H.BETA)))
          assert.matches("no end", H.plugin(H.BETA).errors[1].internalMessage, 1, true)
          assert.matches("(in VoPluginManager.endDialog)", H.plugin(H.BETA).errors[1].internalMessage, 1, true)
        end)
        assert.same({}, H.shownDialogs())
      end)

      it("to give its top sections still shows its bottom ones, with one more diagnostic message", function()
        local f = import("ZpView").osFactory()
        local cases = {
          { "raises", function() error("no sections", 0) end, "no sections" },
          { "returns text", function() return "sections" end,
            "VoPluginManager.sectionsForTopOfDialog returned a string instead of an array of sections" },
          { "returns an array with text", function() return { { title = "fine" }, "second" } end,
            "VoPluginManager.sectionsForTopOfDialog returned a string as section 2 instead of a table" },
          { "returns a view", function() return { f:row {} } end,
            "VoSectionedDialog.section: section table expected, got a view" },
        }
        for _, case in ipairs(cases) do
          local log = {}
          H.providers { [H.ALPHA] = noting("A", log, { sectionsForTopOfDialog = case[2] }) }
          H.show(function(d)
            local alpha = H.plugin(H.ALPHA)
            assert.same({ case[1], "Status", "Plug-in Author Tools", "A bottom" },
              { case[1], unpack(H.sectionTitles(d)) })
            local last = alpha.errors[#alpha.errors]
            assert.same({ case[1], "Could not create info sections for plug-in." }, { case[1], last.userMessage })
            assert.matches(case[3], last.internalMessage, 1, true)
            assert.matches("(in VoPluginManager.sectionsForTopOfDialog)", last.internalMessage, 1, true)
            -- The bottom section counts from 1: the top list was empty.
            assert.equal("VoPluginManager_com_zephyn_tests_alpha_section_1", H.sectionIds(d)[3])
          end)
        end
        assert.equal(#cases, #H.plugin(H.ALPHA).errors)
        assert.same({}, H.shownDialogs())
      end)

      it("in its script contributes nothing and shows no message", function()
        H.providers {
          [H.ALPHA] = function() error("script fails", 0) end,
          [H.BETA] = function() return "not a provider" end,
        }
        H.show(function(d)
          assert.same({ "Status", "Plug-in Author Tools" }, H.sectionTitles(d))
          assert.is_false(H.props(d).pluginInfoProvider)
          H.click(d, "Beta")
          assert.same({ "Status", "Plug-in Author Tools" }, H.sectionTitles(d))
          assert.is_false(H.props(d).pluginInfoProvider)
        end)
        assert.same({}, H.shownDialogs())
      end)
    end)

    it("identifies contributed sections by plug-in, with dots made underscores, the same at every rebuild", function()
      local shared = {
        top = { { id = "my.section", title = "Mine" }, { title = "Second" } },
        bottom = { { title = "Last" } },
      }
      local function provider()
        return {
          sectionsForTopOfDialog = function() return shared.top end,
          sectionsForBottomOfDialog = function() return shared.bottom end,
        }
      end
      H.providers { [H.ALPHA] = provider, [H.BETA] = provider }
      local alphaIds = {
        "VoPluginManager_com_zephyn_tests_alpha_my_section",
        "VoPluginManager_com_zephyn_tests_alpha_section_2",
        STATUS_ID, TOOLS_ID,
        "VoPluginManager_com_zephyn_tests_alpha_section_3",
      }
      H.show(function(d)
        assert.same(alphaIds, H.sectionIds(d))
        H.click(d, "Beta")
        assert.same({
          "VoPluginManager_com_zephyn_tests_beta_my_section",
          "VoPluginManager_com_zephyn_tests_beta_section_2",
          STATUS_ID, TOOLS_ID,
          "VoPluginManager_com_zephyn_tests_beta_section_3",
        }, H.sectionIds(d))
        H.click(d, "Alpha")
        assert.same(alphaIds, H.sectionIds(d))
      end)
      assert.same({ "my.section", nil }, { shared.top[1].id, shared.top[2].id })
    end)

    it("selects the plug-in selected last time when it opens again", function()
      H.show(function(d) H.click(d, "Beta") end)
      H.show(function(d)
        assert.equal("Beta", H.selectedName(d))
        assert.equal(H.abs(H.STANDARD .. "/Beta.zpplugin"), H.props(d).pluginPath)
      end)
    end)

    it("cannot remove a plug-in of the standard search path", function()
      H.show(function(d)
        H.click(d, "Beta")
        assert.has_error(function() d:press "Remove" end, "press: 'Remove' is disabled")
        assert.same({ "Alpha", "Beta", "Plain" }, H.names(d))
      end)
    end)

    describe("Add", function()
      it("changes nothing when the panel is cancelled or answers no path", function()
        for _, answer in ipairs { false, {} } do
          H.show(function(d)
            H.click(d, "Beta")
            d:press "Add"
            d:answer("openPanel", answer or nil)
            assert.same({ "Alpha", "Beta", "Plain" }, H.names(d))
            assert.equal("Beta", H.selectedName(d))
          end)
        end
        assert.is_nil(Prefs.user[ADD_DIR])
        assert.equal(H.abs(H.STANDARD .. "/Beta.zpplugin"), Prefs.user[SELECTED_PATH])
        assert.same({}, H.shownDialogs())
      end)

      it("shows the message once when the install fails, and opens the next panel in that folder", function()
        local bookmarks = spy.on(import "VoSecurityScopedBookmarksUtils", "createBookmarkForAlreadyUserApprovedPath")
        local chosen = H.abs(H.ADDED) .. "/NotAPlugin"
        H.show(function(d)
          d:press "Add"
          d:answer("openPanel", { chosen })
          assert.equal(COULD_NOT_LOAD, d:questions()[1].settings.text)
          d:answer("message", "ok")
          assert.same({ "Alpha", "Beta", "Plain" }, H.names(d))
          d:press "Add"
          assert.equal(H.abs(H.ADDED), d:questions()[1].settings.initialDirectory)
          d:answer("openPanel", nil)
        end)
        assert.same({ "message: " .. COULD_NOT_LOAD }, H.shownDialogs())
        assert.spy(bookmarks).was_called(1)
        assert.spy(bookmarks).was_called_with(chosen)
      end)

      it("selects the new plug-in, remembers where it came from, and keeps the permission to reach it", function()
        local bookmarks = spy.on(import "VoSecurityScopedBookmarksUtils", "createBookmarkForAlreadyUserApprovedPath")
        local dir = H.tempDir(finally)
        local path = H.copyPlugin("Added.zpplugin", dir)
        local log = {}
        H.providers { [H.ALPHA] = noting("A", log), [H.ADDED_ID] = noting("N", log) }
        H.show(function(d)
          H.click(d, "Beta")
          d:press "Add"
          d:answer("openPanel", { path })
          assert.same({ "Added", "Alpha", "Beta", "Plain" }, H.names(d))
          assert.equal("Added", H.selectedName(d))
          assert.same({ "N top", "Status", "Plug-in Author Tools", "N bottom" }, H.sectionTitles(d))
          assert.is_true(H.props(d).pluginIsInstalled)
        end)
        assert.same({ dir, path }, { Prefs.user[ADD_DIR], Prefs.user[SELECTED_PATH] })
        assert.spy(bookmarks).was_called_with(path)
        assert.same({}, H.shownDialogs())
        assert.same("N endDialog of N", log[#log])
      end)

      it("and Remove take a plug-in in and out again, without asking", function()
        local dir = H.tempDir(finally)
        local path = H.copyPlugin("Added.zpplugin", dir)
        H.show(function(d)
          d:press "Add"
          d:answer("openPanel", { path })
          assert.equal("Added", H.selectedName(d))
          d:press "Remove"
          assert.same({}, d:questions())
          assert.same({ "Alpha", "Beta", "Plain" }, H.names(d))
          assert.equal("Alpha", H.selectedName(d))
          assert.has_error(function() d:press "Remove" end, "press: 'Remove' is disabled")
        end)
        assert.same({}, H.shownDialogs())
        assert.equal(H.abs(H.STANDARD .. "/Alpha.zpplugin"), Prefs.user[SELECTED_PATH])
      end)
    end)
  end)

  describe("the layout", function()
    -- W = well width + 2 margins (20) + spacing (8) + list width L.
    local cases = {
      { "on Windows", { platform = "win" }, 848, 200, 400, 1, 1 },
      { "on a Mac", { platform = "mac" }, 848, 200, 400, -2, -1 },
      { "with translated metrics on Windows", { platform = "win", translations = "fixtures/metrics/numbers" },
        988, 240, 450, 1, 1 },
      { "with translated metrics on a Mac", { platform = "mac", translations = "fixtures/metrics/numbers" },
        1008, 260, 450, -2, -1 },
      { "with metrics that are not numbers", { translations = "fixtures/metrics/words" }, 848, 200, 400, 1, 1 },
    }
    for _, case in ipairs(cases) do
      it("takes its widths from the localized metrics " .. case[1], case[2], function()
        H.show(function(d)
          local strut = d.root.children[1]
          local scroll = d:find { kind = "scroll_view" }
          local buttons = d:find("Add").parent
          assert.same({ case[3], case[4], case[5], case[6], case[7] }, {
            strut.settings.width, scroll.settings.width, d:find({ kind = "well_holder" }).settings.height,
            buttons.parent.settings.spacing, buttons.settings.spacing,
          })
        end)
      end)
    end

    it("saves the frame and the well's state, and grows only vertically", function()
      H.show(function(d)
        local s, well = d.root.settings, d:find { kind = "well_holder" }.settings
        assert.same({ "Zephyn Plug-in Manager", "alert", "VoPluginManager_dialogFrame", "vertically", "height", 20, 17, 15 },
          { s.title, s.position, s.save_frame, s.resizable, s.auto_resize, s.margin, s.margin_top, s.spacing })
        assert.same({ "VoPluginManager_dialogWell", 1 }, { well.preferenceID, well.fill })
        assert.same({ true, 90 }, { d:find("Done").settings.default, d:find("Done").parent.settings.width })
      end)
    end)
  end)

  describe("the Add panel", function()
    local function panelSettings()
      local settings
      H.show(function(d)
        d:press "Add"
        settings = d:questions()[1].settings
        d:answer("openPanel", nil)
      end)
      return settings
    end

    local VISTA = "Add a Zephyn Plug-in. Please select a folder whose name ends with “.zpplugin”."
    local OLDER = "Add a Zephyn Plug-in\n\n Please select a folder whose name ends with “.zpplugin”."

    it("on Windows chooses folders, with the title of the system's version", { platform = "win" }, function()
      assert.same({
        title = VISTA, chooseSelectedText = "Add Plug-in", canChooseFiles = false, canChooseDirectories = true,
        allowsMultipleSelection = false, fileTypes = { "zpplugin", "zpdevplugin" },
      }, panelSettings())
      stub(import "VoSystemInfoWin", "isVistaOrLater").returns(false)
      assert.equal(OLDER, panelSettings().title)
    end)

    it("on a Mac chooses files or folders, with a prompt", { platform = "mac" }, function()
      assert.same({
        title = "Add Zephyn Plug-in", prompt = "Add Plug-in", canChooseFiles = true, canChooseDirectories = true,
        allowsMultipleSelection = false, fileTypes = { "zpplugin", "zpdevplugin" },
      }, panelSettings())
    end)

    it("offers zip files when the configuration allows zipped plug-ins",
      { config = { Plugins = { allowZippedPlugins = true } } }, function()
      assert.same({ "zpplugin", "zpdevplugin", "zip" }, panelSettings().fileTypes)
    end)
  end)

  describe("the loader observer", { plugins = { H.STANDARD } }, function()
    -- How often the list walked the loader's plug-ins while one was installed.
    local function listRebuildsDuringAnInstall()
      local walks = spy.on(Loader, "allPlugins")
      assert(Loader.installPluginAtPath(H.ADDED .. "/Chatty.zpplugin"))
      walks:revert()
      return #walks.calls
    end

    it("follows the loader while the dialog is open", function()
      H.show(function(d)
        assert.equal(1, listRebuildsDuringAnInstall())
        assert.same({ "Alpha", "Beta", "Chatty", "Plain" }, H.names(d))
      end)
    end)

    it("is gone after the dialog closed", function()
      H.show(function(d) d:press "Done" end)
      assert.equal(0, listRebuildsDuringAnInstall())
    end)

    it("is gone after an error in the dialog's own code, which the error dialog shows", function()
      assert.has_error(function()
        H.show(function() error("the dialog broke", 0) end)
      end, "the dialog broke")
      assert.same({ "error: the dialog broke" }, H.shownDialogs())
      assert.equal(0, listRebuildsDuringAnInstall())
    end)
  end)

  it("opens the add-ons page from its button", function()
    local browser = stub(import "VoWorkspace", "openUrlInBrowser")
    H.show(function(d) d:press "Tavix Add-ons..." end)
    assert.stub(browser).was_called(1)
    assert.stub(browser).was_called_with("https://www.tavix.com/go/zephyn_exchange")
  end)
end)
