// import: a module published by the host, else one a toolkit exports, whose
// chunk runs on the first import and must export the name. The importing
// set catches cycles; it is cleared however the chunk ends.
#include "runtime/importer.h"

#include <string>

#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/toolkits.h"

namespace zephyn {

namespace {

char kImportingKey;

int imp_import(lua_State* L) {
    const char* name = check_string(L, 1, "import");
    lua_settop(L, 1);
    push_published(L, name);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);

    const Toolkit* t = exporter_of(L, name);
    if (!t) return luaL_error(L, "import: no module named '%s'", name);

    // stack: name, importing
    push_registry_table(L, &kImportingKey);
    lua_getfield(L, 2, name);
    if (lua_toboolean(L, -1)) return luaL_error(L, "import: cycle while loading '%s'", name);
    lua_pop(L, 1);

    const std::string* file = nullptr;
    if (auto it = t->exports.find(name); it != t->exports.end()) file = &it->second;
    if (!file || !push_chunk(L, *t, *file))
        return luaL_error(L, "import: cannot load '%s' from toolkit '%s': %s", name,
                          t->identifier.c_str(), lua_tostring(L, -1));
    lua_pushboolean(L, 1);
    lua_setfield(L, 2, name);
    lua_pushvalue(L, 1);
    int status = lua_pcall(L, 1, 0, 0);
    lua_pushnil(L);
    lua_setfield(L, 2, name);
    if (status != 0) return lua_error(L);

    push_published(L, name);
    if (lua_isnil(L, -1))
        return luaL_error(L, "import: module '%s' finished without exporting itself", name);
    return 1;
}

int imp_export_value(lua_State* L) {
    const char* name = lua_tostring(L, lua_upvalueindex(1));
    if (lua_isnoneornil(L, 1)) return luaL_error(L, "export: no value for '%s'", name);
    lua_settop(L, 1);
    push_published(L, name);
    if (!lua_isnil(L, -1)) return luaL_error(L, "export: '%s' is already exported", name);
    lua_pop(L, 1);
    publish(L, name);
    return 0;
}

int imp_export(lua_State* L) {
    check_string(L, 1, "export");
    lua_settop(L, 1);
    lua_pushcclosure(L, imp_export_value, 1);
    return 1;
}

const Toolkit* check_toolkit_arg(lua_State* L, int arg, const char* fname) {
    if (lua_isnoneornil(L, arg)) {
        const auto& all = loaded_toolkits(L);
        if (all.empty()) luaL_error(L, "%s: no toolkit is loaded", fname);
        return all.front().get();
    }
    const Toolkit* t = to_bundle(L, arg);
    if (t) return t;
    const char* id = check_string(L, arg, fname);
    t = find_toolkit(L, id);
    if (!t) luaL_error(L, "%s: no toolkit '%s'", fname, id);
    return t;
}

// zephyn.require(name [, toolkit]): the toolkit's require, for scripts and
// specs; the toolkit is given by identifier or bundle, the SDK by default.
int imp_zephyn_require(lua_State* L) {
    check_string(L, 1, "zephyn.require");
    const Toolkit* t = check_toolkit_arg(L, 2, "zephyn.require");
    lua_rawgeti(L, LUA_REGISTRYINDEX, t->environment_ref);
    lua_getfield(L, -1, "require");
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    return 1;
}

// zephyn.toolkitModule(name [, toolkit]): zephyn.require of the toolkit's
// own modules alone, nothing for a name it has no chunk of. A plug-in's
// zephyn.require is this one: Lua's standard require behind the toolkit's
// would run a file of the plug-in's choosing as the host's code.
int imp_zephyn_toolkit_module(lua_State* L) {
    const char* name = check_string(L, 1, "zephyn.require");
    const Toolkit* t = check_toolkit_arg(L, 2, "zephyn.require");
    if (!toolkit_has_module(*t, name)) return 0;
    lua_settop(L, 2);
    return imp_zephyn_require(L);
}

// zephyn.bundleImage(name, scale [, toolkit]): the icon's PNG bytes at
// scale 1 or 2, or nil.
int imp_zephyn_bundle_image(lua_State* L) {
    const char* name = check_string(L, 1, "zephyn.bundleImage");
    lua_Number scale = luaL_optnumber(L, 2, 1);
    if (scale != 1 && scale != 2) return arg_error(L, 2, "zephyn.bundleImage", "scale 1 or 2 expected");
    const Toolkit* t = check_toolkit_arg(L, 3, "zephyn.bundleImage");
    const std::vector<std::uint8_t>* bytes = find_image(*t, name, scale == 2);
    if (!bytes) return 0;
    lua_pushlstring(L, reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return 1;
}

// zephyn.toolkits(): identifier to manifest, for every loaded toolkit.
int imp_zephyn_toolkits(lua_State* L) {
    lua_newtable(L);
    for (const auto& t : loaded_toolkits(L)) {
        push_manifest(L, *t);
        lua_setfield(L, -2, t->identifier.c_str());
    }
    return 1;
}

}  // namespace

void push_imported(lua_State* L, const char* name) {
    lua_pushcfunction(L, imp_import);
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
}

int open_importer(lua_State* L) {
    create_toolkit_set(L);
    lua_register(L, "import", imp_import);
    lua_register(L, "export", imp_export);
    const luaL_Reg host_functions[] = {
        {"require", imp_zephyn_require},
        {"toolkitModule", imp_zephyn_toolkit_module},
        {"bundleImage", imp_zephyn_bundle_image},
        {"toolkits", imp_zephyn_toolkits},
        {nullptr, nullptr},
    };
    set_zephyn_functions(L, host_functions);
    return 0;
}

}  // namespace zephyn
