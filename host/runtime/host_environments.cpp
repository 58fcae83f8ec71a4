// The host's own environments (see host_environments.h), in a registry
// table with weak keys.
#include "runtime/host_environments.h"

#include "runtime/lua_util.h"

namespace zephyn {

namespace {

char kHostEnvsKey;  // environment -> true for the host's own code, weak keys

}  // namespace

void push_host_environments(lua_State* L) {
    push_registry_slot(L, &kHostEnvsKey);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    push_weak_table(L, "k");
    lua_pushvalue(L, -1);
    set_registry_slot(L, &kHostEnvsKey);
}

void mark_host_environment(lua_State* L, int index) {
    index = abs_index(L, index);
    push_host_environments(L);
    lua_pushvalue(L, index);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

}  // namespace zephyn
