// ZpLogger (name): named loggers with debug, info, warning and error,
// called as methods or as plain functions. The level ("debug", "info",
// "warning", "error" or "none"; default "info") comes from Logging.level, the destination from
// --log-file, else Logging.file, else stderr; hosts with virtual time
// (tests) write nowhere unless a file is named. The last kMaxRecords
// messages are kept for zephyn.logged().
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "runtime/configuration.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

constexpr const char* kModuleName = "ZpLogger";
constexpr const char* kStateKey = "zephyn.logger";
constexpr const char* kRecordsKey = "zephyn.logged";
constexpr const char* kLoggersKey = "zephyn.loggers";
constexpr int kMaxRecords = 10000;

enum Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kNone = 4 };
const char* const kLevelNames[] = {"debug", "info", "warning", "error", "none"};

struct LoggerState {
    int level = kInfo;
    FILE* out = stderr;
    bool owns_out = false;
    int first = 1, last = 0;  // records[first..last]
};

int logger_state_gc(lua_State* L) {
    auto* s = static_cast<LoggerState*>(lua_touserdata(L, 1));
    if (s->owns_out && s->out) std::fclose(s->out);
    s->out = nullptr;
    return 0;
}

LoggerState* logger_state(lua_State* L) {
    return registry_userdata<LoggerState>(L, kStateKey);
}

// upvalues: the logger table, its name, the level
int logger_message(lua_State* L) {
    int level = int(lua_tointeger(L, lua_upvalueindex(3)));
    LoggerState* s = logger_state(L);
    if (!s || level < s->level) return 0;
    int first = 1, n = lua_gettop(L);
    if (n >= 1 && lua_rawequal(L, 1, lua_upvalueindex(1))) first = 2;

    // stack: args..., message
    luaL_Buffer b;
    for (int i = first; i <= n; ++i) {
        push_tostring(L, i);
        lua_replace(L, i);
    }
    luaL_buffinit(L, &b);
    for (int i = first; i <= n; ++i) {
        if (i > first) luaL_addchar(&b, ' ');
        lua_pushvalue(L, i);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    int message = lua_gettop(L);
    const char* name = lua_tostring(L, lua_upvalueindex(2));

    if (s->out) {
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        std::fprintf(s->out, "%s %s %s: %s\n", stamp, kLevelNames[level], name,
                     lua_tostring(L, message));
        std::fflush(s->out);
    }

    push_registry_table(L, kRecordsKey);
    lua_createtable(L, 0, 3);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_setfield(L, -2, "logger");
    lua_pushstring(L, kLevelNames[level]);
    lua_setfield(L, -2, "level");
    lua_pushvalue(L, message);
    lua_setfield(L, -2, "message");
    lua_rawseti(L, -2, ++s->last);
    if (s->last - s->first + 1 > kMaxRecords) {
        lua_pushnil(L);
        lua_rawseti(L, -2, s->first++);
    }
    return 0;
}

int logger_zp_logger(lua_State* L) {
    const char* name = check_string(L, 1, "ZpLogger");
    push_registry_table(L, kLoggersKey);
    lua_getfield(L, -1, name);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);
    // stack: name, loggers, logger
    lua_createtable(L, 0, 5);
    lua_pushvalue(L, 1);
    lua_setfield(L, -2, "name");
    for (int level = kDebug; level <= kError; ++level) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, 1);
        lua_pushinteger(L, level);
        lua_pushcclosure(L, logger_message, 3);
        lua_setfield(L, -2, kLevelNames[level]);
    }
    lua_pushvalue(L, -1);
    lua_setfield(L, 2, name);
    return 1;
}

// zephyn.logged (): the kept messages, oldest first, as
// { logger =, level =, message = } (copies).
int logger_zephyn_logged(lua_State* L) {
    LoggerState* s = logger_state(L);
    push_registry_table(L, kRecordsKey);
    lua_newtable(L);
    for (int i = s ? s->first : 1, k = 1; s && i <= s->last; ++i, ++k) {
        lua_rawgeti(L, -2, i);
        lua_createtable(L, 0, 3);
        for (const char* field : {"logger", "level", "message"}) {
            lua_getfield(L, -2, field);
            lua_setfield(L, -2, field);
        }
        lua_rawseti(L, -3, k);
        lua_pop(L, 1);
    }
    return 1;
}

}  // namespace

int open_logger(lua_State* L) {
    auto* s = new (lua_newuserdata(L, sizeof(LoggerState))) LoggerState();
    lua_newtable(L);
    lua_pushcfunction(L, logger_state_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kStateKey);

    push_configuration_value(L, "Logging.level");
    if (!lua_isnil(L, -1)) {
        const char* level = lua_tostring(L, -1);
        int found = -1;
        for (int i = kDebug; i <= kNone && level; ++i)
            if (std::strcmp(level, kLevelNames[i]) == 0) found = i;
        if (found < 0 || lua_type(L, -1) != LUA_TSTRING)
            return luaL_error(L, "ZpLogger: Logging.level must be \"debug\", \"info\", \"warning\", \"error\" or \"none\"");
        s->level = found;
    }
    lua_pop(L, 1);

    const std::string& option_file = host_of(L).options().log_file;
    push_configuration_value(L, "Logging.file");
    const char* file = !option_file.empty() ? option_file.c_str() : lua_tostring(L, -1);
    if (!lua_isnil(L, -1) && option_file.empty() && lua_type(L, -1) != LUA_TSTRING)
        return luaL_error(L, "ZpLogger: Logging.file must be a string");
    if (!file && host_of(L).options().virtual_time) s->out = nullptr;
    if (file && *file) {
        FILE* f = std::fopen(file, "a");
        if (!f) return luaL_error(L, "ZpLogger: cannot open %s: %s", file, std::strerror(errno));
        s->out = f;
        s->owns_out = true;
    }
    lua_pop(L, 1);

    lua_pushcfunction(L, logger_zp_logger);
    publish(L, kModuleName);
    lua_pushcfunction(L, logger_zephyn_logged);
    set_zephyn_field(L, "logged");
    return 0;
}

}  // namespace zephyn
