-- The host's view toolkit: views, bindings, property tables, drawing,
-- images and the plain-data tree.

local S = dofile(zephyn.specDir .. "/../support/helpers.lua")
local VoView = import "VoView"
local ZpBinding = import "ZpBinding"
local VoObservations = import "VoObservations"
local ZpFunctionContext = import "ZpFunctionContext"
local VoSectionedDialog = import "VoSectionedDialog"
local VoColor = import "VoColor"
local VoCoreGraphics = import "VoCoreGraphics"

local f = VoView.osFactory()
local bind = VoView.bind

local openTable = S.openTable

describe("bindings", function()
  it("show the bound value as it is now and write the user's value back", function()
    local props = openTable()
    props.name = "Ann"
    local field = f:edit_field { value = bind "name" }
    local label = f:static_text { title = bind "name" }
    local root = f:column { bind_to_object = props, field, label }
    local d = zephyn.view.driver(root)
    assert.equal("Ann", d:value(label, "title"))
    props.name = "Bea"
    assert.equal("Bea", d:value(label, "title"))
    d:type(field, "Cid")
    assert.equal("Cid", props.name)
    assert.equal("Cid", d:value(label, "title"))
  end)

  it("inherit bind_to_object down the tree, a view's own winning", function()
    local outer, inner = VoObservations.makeTable { v = "outer" }, VoObservations.makeTable { v = "inner" }
    local deep = f:static_text { title = bind "v" }
    local own = f:static_text { title = bind "v", bindToObject = inner }
    local byBinding = f:static_text { title = bind { key = "v", bind_to_object = inner } }
    local root = f:dialog { bind_to_object = outer, f:row { f:column { deep } }, f:row { own, byBinding } }
    local d = zephyn.view.driver(root)
    assert.same({ "outer", "inner", "inner" },
      { d:value(deep, "title"), d:value(own, "title"), d:value(byBinding, "title") })
  end)

  it("pass the direction flag to operations and transforms", function()
    local props = openTable()
    props.a, props.b = 2, 3
    local seen = {}
    local sum = f:static_text { title = bind { keys = { "a", "b" }, operation = function(_, values, fromTable)
      seen[#seen + 1] = fromTable
      assert(fromTable, "runs only towards the view")
      return values.a + values.b
    end } }
    local field = f:edit_field { value = bind { key = "n", transform = function(value, fromTable)
      if fromTable then return value and tostring(value) end
      return tonumber(value)
    end } }
    local d = zephyn.view.driver(f:column { bind_to_object = props, sum, field })
    assert.equal(5, d:value(sum, "title"))
    d:type(field, "42")
    assert.equal(42, props.n)
    assert.equal("42", d:value(field))
    assert.same({ true }, seen)
  end)

  it("leave a control enabled while its key was never written, and follow the key once it is", function()
    local props = openTable()
    local add = f:push_button { title = "Add", enabled = bind { key = "Enabled" } }
    local remove = f:push_button { title = "Remove", enabled = bind "installed" }
    local d = zephyn.view.driver(f:row { bind_to_object = props, add, remove })
    assert.same({ true, true }, { d:value(add, "enabled"), d:value(remove, "enabled") })
    props.installed = nil
    assert.is_nil(d:value(remove, "enabled"))
    assert.has_error(function() d:press(remove) end, "press: 'Remove' is disabled")
    props.installed = true
    assert.is_true(d:value(remove, "enabled"))
  end)

  it("tick a checkbox bound to a record of its own", function()
    local record = VoObservations.makeTable { reloadOnEachUse = false }
    local box = f:checkbox { title = "Reload", bindToObject = record, value = bind "reloadOnEachUse" }
    local d = zephyn.view.driver(f:row { box })
    d:tick(box)
    assert.is_true(record.reloadOnEachUse)
    d:tick(box, true)
    assert.is_true(record.reloadOnEachUse)
    d:tick("Reload")
    assert.is_false(record.reloadOnEachUse)
  end)
end)

describe("property tables", function()
  it("ignore writes and drop their observers once their context has ended", function()
    local props
    local calls = 0
    ZpFunctionContext.callWithContext("spec", function(context)
      props = ZpBinding.makePropertyTable("com.tavix.vo.internal", context)
      VoObservations.addPersistentObserver(props, "k", {}, function() calls = calls + 1 end)
      props.k = 1
    end)
    props.k = 2
    props.other = true
    VoObservations.notifyObservers(props, "k")
    assert.same({ 1, 1 }, { calls, props.k })
    assert.is_nil(props.other)
  end)

  it("need a toolkit identifier and a function context", function()
    assert.has_error(function() ZpBinding.makePropertyTable("id") end,
      "ZpBinding.makePropertyTable: function context expected, got nil")
    assert.has_error(function() ZpBinding.makePropertyTable(nil, {}) end,
      "ZpBinding.makePropertyTable: toolkit identifier expected, got nil")
  end)
end)

describe("views", function()
  it("keep every setting as given and hand out the tree as plain data", function()
    local props = openTable()
    props.title = "Bound"
    local doc = f:static_text { title = "inside" }
    local root = f:dialog {
      title = "T", bind_to_object = props, funny_setting = { 1, 2 }, margin = 20,
      f:scroll_view { document_view = doc, border_type = "bezel" },
      f:static_text { title = bind "title", text_color = VoColor(0.25), width = VoView.share "labelWidth",
                      mouse_down = function() end },
    }
    local t = zephyn.view.tree(root)
    assert.equal("dialog", t.kind)
    assert.same({ 1, 2 }, t.settings.funny_setting)
    assert.equal("<object>", t.settings.bind_to_object)
    local scroll, text = t.children[1], t.children[2]
    assert.same({ view = doc.id }, scroll.settings.document_view)
    assert.equal(doc.id, scroll.children[1].id)
    assert.equal("Bound", text.settings.title)
    assert.same({ keys = { "title" }, key = "title" }, text.bound.title)
    assert.same({ color = { red = 0.25, green = 0.25, blue = 0.25, alpha = 1 } }, text.settings.text_color)
    assert.same({ share = "labelWidth" }, text.settings.width)
    assert.equal("<function>", text.settings.mouse_down)
    assert.truthy(require("dkjson").encode(t))
  end)

  it("keep who shares a width with whom", function()
    local a = f:static_text { title = "A", width = VoView.share "labelWidth" }
    local b = VoSectionedDialog.spacer { width = VoView.share "labelWidth" }
    local c = f:push_button { title = "C", shared = { width = "pairing_buttons" } }
    local e = f:push_button { title = "E", shared = { width = "pairing_buttons" } }
    local d = zephyn.view.driver(f:column { f:row { a, c }, f:row { b, e, f:static_text { title = "alone" } } })
    assert.same({ a, b }, d:sharing "labelWidth")
    assert.same({ c, e }, d:sharing "pairing_buttons")
  end)

  it("show conditional items only while their condition holds", function()
    local props = openTable()
    local shown = f:static_text { title = "shown" }
    local bound = f:static_text { title = "bound" }
    local root = f:column {
      bind_to_object = props,
      VoView.conditionalItem(true, shown),
      VoView.conditionalItem(nil, f:static_text { title = "absent" }),
      VoView.conditionalItem(bind "flag", bound),
    }
    local d = zephyn.view.driver(root)
    assert.same({ shown }, d:children(root))
    props.flag = true
    assert.same({ shown, bound }, d:children(root))
  end)

  it("take the factory's items with or without the colon", function()
    local a = f:row { f:static_text { title = "x" } }
    local b = f.row { f.static_text { title = "x" } }
    assert.same({ "row", 1, "row", 1 }, { a.kind, #a.children, b.kind, #b.children })
    assert.equal(20, f.dialog_margin)
    assert.equal(8, f.default_spacing)
    assert.equal("some_future_kind", f:some_future_kind { x = 1 }.kind)
  end)

  it("refuse an item that is not a view", function()
    assert.has_error(function() f:row { "text" } end, "VoView.osFactory().row: item 1 is not a view (got string)")
  end)
end)

describe("sections", function()
  it("start collapsed when asked to, collapse and expand, and refuse pressing inside a collapsed one", function()
    local pressed = 0
    local button = f:push_button { title = "Go", action = function() pressed = pressed + 1 end }
    local section = VoSectionedDialog.section { title = "S", id = "spec_section", default_collapsed = true,
      VoSectionedDialog.row { button } }
    local d = zephyn.view.driver(VoSectionedDialog.well_holder { sections = { section } })
    assert.is_true(d:tree().children[1].collapsed)
    assert.has_error(function() d:press(button) end, "press: 'Go' is in a collapsed section")
    d:expand(section)
    d:press(button)
    assert.equal(1, pressed)
    d:collapse(section)
    assert.is_true(VoSectionedDialog.section { title = "again", id = "spec_section" }.state.collapsed)
  end)

  it("show the sections bound to the well holder as they change", function()
    local props = openTable()
    local one = VoSectionedDialog.section { title = "One" }
    local two = VoSectionedDialog.section { title = "Two" }
    props.sections = { one }
    local well = VoSectionedDialog.well_holder { bind_to_object = props, sections = bind "sections" }
    local d = zephyn.view.driver(well)
    assert.same({ one }, d:children(well))
    props.sections = { two, VoView.conditionalItem(false, one) }
    assert.same({ two }, d:children(well))
  end)
end)

describe("actions", function()
  it("run as tasks with the error dialog attached", function()
    local ranInTask
    local ok = f:push_button { title = "OK", action = function() ranInTask = import("VoEventLoop").canYieldToScheduler() end }
    local bad = f:push_button { title = "Bad", action = function() error("broken action", 0) end }
    local d = zephyn.view.driver(f:row { ok, bad })
    d:press(ok)
    d:press(bad)
    assert.is_true(ranInTask)
    assert.same({ { kind = "error", text = "broken action" } }, zephyn.dialogs())
  end)
end)

describe("tables and drawing", function()
  local function drawingTable(props)
    return f:table_view {
      bindToObject = props, value = bind "rows", selected_index = bind "selected", row_height = 40,
      columns = { { id = "icon", type = "image", width = 36 }, { id = "label", type = "custom", width = 150 } },
      delegate = { drawCustomCell = function(_, context, value, rect, flag)
        local r = rect:mutableCopy()
        r.ymin = r.ymin + VoView.applyUIScale(5)
        VoCoreGraphics.VoCGBridge_ShowTextInRect(context, r, value, { alignment = "left", selected = flag })
      end },
    }
  end

  for _, scale in ipairs { 1, 2 } do
    it("hand the delegate a context that records what it drew at scale " .. scale, function()
      zephyn.view.setUIScale(scale)
      local props = openTable()
      props.rows = { { label = "first" }, { label = "second" } }
      props.selected = 2
      local d = zephyn.view.driver(drawingTable(props))
      assert.same({
        { op = "text", text = "second", rect = { xmin = 0, ymin = 5 * scale, xmax = 150 * scale, ymax = 40 * scale },
          style = { alignment = "left", selected = true } },
      }, d:cells(d.root, 2).label.drawn)
      assert.is_false(d:tree().rows[1].cells.label.drawn[1].style.selected)
    end)
  end

  it("select a row or none through the binding", function()
    local props = openTable()
    props.rows = { { label = "a" }, { label = "b" } }
    local d = zephyn.view.driver(drawingTable(props))
    d:select(d.root, 2)
    assert.equal(2, props.selected)
    d:select(d.root, nil)
    assert.is_nil(props.selected)
    assert.has_error(function() d:select(d.root, 3) end, "select: row 3 out of range 1 to 2")
  end)

  it("give the bundle's icons at both resolutions", function()
    local image = import("VoDrawingUtils").nativeImageFromBundleForFileNamed(_BUNDLE, "PIM_GREENLIGHT.PNG", false)
    assert.same({ 26, 26 }, { image.width, image.height })
    local small, large = zephyn.view.imageBytes(image, 1), zephyn.view.imageBytes(image, 2)
    assert.equal(zephyn.bundleImage("pim_greenlight.png", 1), small)
    assert.equal(zephyn.bundleImage("pim_greenlight.png", 2), large)
    assert.has_error(function()
      import("VoDrawingUtils").nativeImageFromBundleForFileNamed(_BUNDLE, "nothing.png", false)
    end, "VoDrawingUtils.nativeImageFromBundleForFileNamed: no image 'nothing.png' in bundle: com.tavix.vo.sdk")
  end)
end)

describe("listeners", function()
  it("hear every change of a bound value of a dialog while it is shown", function()
    local props = openTable()
    props.text = "a"
    local label = f:static_text { title = bind "text" }
    local dialog = f:dialog { bind_to_object = props, label }
    local events = {}
    local stop = zephyn.view.listen(function(e) if e.type == "value" then events[#events + 1] = e end end)
    zephyn.view.onModalDialog(function() props.text = "b" end)
    import("VoDialogs").presentModalDialog(dialog)
    props.text = "c"
    stop()
    assert.same({ { type = "value", view = label.id, setting = "title", value = "b" } }, events)
  end)
end)

describe("listeners that read no values", function()
  it("hear the change without its value, while a listener that reads it gets it", function()
    local props = openTable()
    props.text = "a"
    local label = f:static_text { title = bind "text" }
    local dialog = f:dialog { bind_to_object = props, label }
    local without, with = {}, {}
    local stopWithout = zephyn.view.listen(function(e) if e.type == "value" then without[#without + 1] = e end end,
      { values = false })
    local stopWith = zephyn.view.listen(function(e) if e.type == "value" then with[#with + 1] = e.value end end)
    zephyn.view.onModalDialog(function()
      props.text = "b"
      stopWith()
      props.text = "c"
    end)
    import("VoDialogs").presentModalDialog(dialog)
    stopWithout()
    assert.same({ "b" }, with)
    assert.same({ { type = "value", view = label.id, setting = "title", value = "b" },
                  { type = "value", view = label.id, setting = "title" } }, without)
    assert.has_error(function() zephyn.view.listen(function() end, "no") end, "listen: options table expected, got string")
  end)
end)

describe("listeners of a shown dialog", function()
  it("hear when a well holder's sections change, and the new sections read the well's object", function()
    local props = openTable()
    props.status = "fine"
    local first = VoSectionedDialog.section { title = "First" }
    local label = f:static_text { title = bind "status" }
    local second = VoSectionedDialog.section { title = "Second", VoSectionedDialog.row { label } }
    props.sections = { first }
    local dialog = f:dialog { f:column { VoSectionedDialog.well_holder { bind_to_object = props, sections = bind "sections" } } }
    local events = {}
    zephyn.view.listen(function(e) events[#events + 1] = e.type == "value" and e.view .. "=" .. tostring(e.value) or e.type end)
    zephyn.view.onModalDialog(function(d)
      props.sections = { second }
      assert.equal("fine", d:value(label, "title"))
      props.status = "changed"
    end)
    import("VoDialogs").presentModalDialog(dialog)
    assert.same({ "dialog", "tree", label.id .. "=changed", "dialog" }, events)
  end)
end)

describe("strings and paths", function()
  it("order names by ICU collation, strictly", function()
    local names = { "zebra", "Émile", "apple", "Zoë", "émile", "Ängel", "Бета", "Alpha", "alpha", "日本" }
    table.sort(names, import("VoStringUtils").compareUnicodeStrings)
    assert.same({ "alpha", "Alpha", "Ängel", "apple", "émile", "Émile", "zebra", "Zoë", "Бета", "日本" }, names)
    local less = import("VoStringUtils").compareUnicodeStrings
    assert.same({ false, false }, { less("same", "same"), less("same", "same") })
    assert.has_error(function() less(nil, nil) end,
      "VoStringUtils.compareUnicodeStrings: string expected for argument 1, got nil")
  end)

  it("give a path's parent folder", function()
    local parent = import("ZpPathUtils").parent
    for _, case in ipairs {
      { "/a/b/c.zpplugin", "/a/b" }, { "/a/b/", "/a" }, { "/a", "/" }, { "C:\\Plugins\\x", "C:\\Plugins" },
      { "C:\\x", "C:\\" }, { "name", nil },
    } do
      assert.equal(case[2], parent(case[1]), case[1])
    end
  end)
end)
