/*
 * Adds the folders of a case's `plugins` list to the plug-in search path, in list order.
 */
#include "plugins/plugin_case_options.h"

#include "plugins/plugin_loader.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

void apply_plugins_option(Host&, lua_State* L, int index) {
    if (!lua_istable(L, index)) luaL_error(L, "a list of plug-in folders expected");
    // The first nil ends the list, so entries after a hole are ignored.
    for (int i = 1;; ++i) {
        lua_rawgeti(L, index, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        // Unlike lua_isstring, this refuses numbers; folders before the bad entry have already
        // been added.
        if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "a list of plug-in folders expected");
        add_plugin_search_dir(L, lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}

}  // namespace

const CaseOption kPluginLoaderCaseOptions[] = {
    {"plugins", apply_plugins_option, CaseOptionPhase::BeforeToolkits},
    {nullptr, nullptr, CaseOptionPhase::BeforeToolkits},
};

}  // namespace zephyn
