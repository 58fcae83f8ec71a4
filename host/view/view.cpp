// The view toolkit's C++ half: loads view.lua with the natives it needs
// (the icons out of the toolkits' bundles) and publishes its modules. The
// toolkit's Lua halves (view.lua, questions.lua, dialog_messages.lua) run on
// first use, not at every start of the host: the first import of one of its
// modules, or the first use of VoDialogs, ZpDialogs or zephyn.view.
#include "view/view.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/toolkits.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

char kInternalsKey;
char kOpenedKey;

// The modules view.lua returns under `modules`, published on first use.
const char* const kModules[] = {
    "VoView",       "ZpView",          "ZpBinding",          "VoSectionedDialog", "VoColor",       "VoPoint",
    "VoPanel",      "VoSpinner",       "VoCommonUI",         "VoDrawingUtils",    "VoCoreGraphics", nullptr,
};

bool is_listed_module(const char* name) {
    for (const char* const* m = kModules; *m; ++m)
        if (std::strcmp(*m, name) == 0) return true;
    return false;
}

std::uint32_t big_endian32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

// [-0, +(0|1|3), -] imageInfo (bundle, name): the toolkit's identifier and the width and
// height of the icon at scale 1, or nothing when the bundle has no such
// icon (or the value is no bundle).
int view_image_info(lua_State* L) {
    const Toolkit* toolkit = to_bundle(L, 1);
    const char* name = lua_tostring(L, 2);
    if (!toolkit || !name) return 0;
    const std::vector<std::uint8_t>* bytes = find_image(*toolkit, name, false);
    if (!bytes) return 0;
    lua_pushstring(L, toolkit->identifier.c_str());
    // PNG: 8 bytes of signature, then the IHDR chunk: length, type, width, height.
    if (bytes->size() >= 24) {
        lua_pushnumber(L, lua_Number(big_endian32(*bytes, 16)));
        lua_pushnumber(L, lua_Number(big_endian32(*bytes, 20)));
        return 3;
    }
    return 1;
}

// [-0, +(0|1), e] imageBytes (toolkit identifier, name, large): the PNG bytes, or nothing.
int view_image_bytes(lua_State* L) {
    const char* identifier = luaL_checkstring(L, 1);
    const char* name = luaL_checkstring(L, 2);
    bool large = lua_toboolean(L, 3);
    const Toolkit* toolkit = find_toolkit(L, identifier);
    if (!toolkit) return 0;
    const std::vector<std::uint8_t>* bytes = find_image(*toolkit, name, large);
    if (!bytes) return 0;
    lua_pushlstring(L, reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return 1;
}

// [-0, +1, m] newList (n): an empty table with room for n values at 1..n,
// so that a long list filled in order is made in one allocation, not in
// the doubling steps of its growth (garbage of twice its size).
int view_new_list(lua_State* L) {
    lua_Integer n = luaL_checkinteger(L, 1);
    // beyond what a list of rows holds, the table grows as any other
    constexpr lua_Integer kMost = 1 << 24;
    lua_createtable(L, int(n < 0 ? 0 : n > kMost ? kMost : n), 0);
    return 1;
}

// Runs view.lua, keeps its `internals` for the other halves and publishes
// its `modules` (each one named in kModules, so that its first import opens
// the toolkit).
int load_view_half(lua_State* L) {
    const luaL_Reg natives[] = {
        {"imageInfo", view_image_info},
        {"imageBytes", view_image_bytes},
        {"newList", view_new_list},
        {nullptr, nullptr},
    };
    load_host_lua(L, "view/view.lua");
    lua_newtable(L);
    luaL_register(L, nullptr, natives);
    push_event_loop_helpers(L);
    lua_setfield(L, -2, "loop");
    load_host_lua(L, "view/view_values.lua");
    load_host_lua(L, "view/view_images.lua");
    load_host_lua(L, "view/view_find.lua");
    load_host_lua(L, "view/view_bindings.lua");
    load_host_lua(L, "view/view_mount.lua");
    load_host_lua(L, "view/view_ops.lua");
    load_host_lua(L, "view/view_scale.lua");
    load_host_lua(L, "view/view_plain.lua");
    load_host_lua(L, "view/view_tables.lua");
    load_host_lua(L, "view/view_tree.lua");
    lua_call(L, 11, 1);
    // stack: half
    lua_getfield(L, 1, "internals");
    set_registry_slot(L, &kInternalsKey);
    lua_getfield(L, 1, "modules");
    lua_replace(L, 1);
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        // stack: modules, name, module
        const char* name = lua_tostring(L, -2);
        if (!is_listed_module(name)) return luaL_error(L, "view: module '%s' is not listed in view.cpp", name);
        publish(L, name);
    }
    lua_pop(L, 1);
    return 0;
}

int open_on_first_import(lua_State* L) {
    open_view_toolkit(L);
    return 0;
}

}  // namespace

void open_view_toolkit(lua_State* L) {
    push_registry_slot(L, &kOpenedKey);
    bool opened = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (opened) return;
    // Marked first: a half that uses VoDialogs or imports a view module
    // while the toolkit opens finds what is open so far, and a failing
    // open is not tried again.
    lua_pushboolean(L, 1);
    set_registry_slot(L, &kOpenedKey);
    restore_view_dialog_tables(L);
    // Each half runs in a C frame of its own, on an empty stack.
    for (lua_CFunction half : {load_view_half, load_view_questions, load_dialog_messages}) {
        lua_pushcfunction(L, half);
        lua_call(L, 0, 0);
    }
}

void push_view_internals(lua_State* L) {
    open_view_toolkit(L);
    push_registry_slot(L, &kInternalsKey);
}

int open_view(lua_State* L) {
    publish_on_first_use(L, kModules, open_on_first_import);
    return 0;
}

}  // namespace zephyn
