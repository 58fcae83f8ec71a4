// The memory_limit platform module: Plugins.memoryLimit, read once the
// configuration is, sets the host's memory ceiling (memory_ceiling.h);
// zephyn.memory reports it.
#include <cstddef>

#include "runtime/configuration.h"
#include "runtime/logger.h"
#include "runtime/memory_ceiling.h"
#include "runtime/platform_module.h"

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;
// The smallest Plugins.memoryLimit: the toolkit and the page need some MiB.
constexpr double kLeastLimitMiB = 32;

int memory_zephyn_memory(lua_State* L) {
    lua_createtable(L, 0, 3);
    lua_pushnumber(L, lua_Number(memory_limit_bytes(L)));
    lua_setfield(L, -2, "limit");
    lua_pushnumber(L, lua_Number(memory_in_use(L)));
    lua_setfield(L, -2, "inUse");
    lua_pushnumber(L, lua_Number(memory_refusals(L)));
    lua_setfield(L, -2, "refusals");
    return 1;
}

}  // namespace

// Plugins.memoryLimit, in MiB, once the configuration is read.
int open_memory_limit(lua_State* L) {
    long long mib = 0;
    switch (read_whole_setting(L, "Plugins.memoryLimit", kLeastLimitMiB, 1 << 24, mib)) {
    case WholeSetting::Taken:
        set_memory_limit(L, std::size_t(mib) * kMiB);
        break;
    case WholeSetting::Refused:
        log_host_error(L, "VoSdkPluginLoader",
                       lua_pushfstring(L, "Plugins.memoryLimit must be a whole number of MiB of at least %d; "
                                          "using %d",
                                       int(kLeastLimitMiB), int(memory_limit_bytes(L) / kMiB)));
        lua_pop(L, 1);
        break;
    case WholeSetting::Absent:
        break;
    }
    const luaL_Reg functions[] = {
        {"memory", memory_zephyn_memory},
        {nullptr, nullptr},
    };
    set_zephyn_functions(L, functions);
    return 0;
}

}  // namespace zephyn
