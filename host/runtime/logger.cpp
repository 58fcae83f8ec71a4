// ZpLogger (name): named loggers with debug, info, warning and error,
// called as methods or as plain functions. The level ("debug", "info",
// "warning", "error" or "none"; default "info") comes from Logging.level, the destination from
// --log-file, else Logging.file, else stderr; hosts with virtual time
// (tests) write nowhere unless a file is named. The last kMaxRecords
// messages are kept for zephyn.logged().
#include "runtime/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "runtime/configuration.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/private_files.h"

namespace zephyn {

namespace {

constexpr const char* kModuleName = "ZpLogger";
char kStateKey;
char kRecordsKey;
char kLoggersKey;
constexpr int kMaxRecords = 10000;

enum Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kNone = 4 };
const char* const kLevelNames[] = {"debug", "info", "warning", "error", "none"};

// Lives in a Lua userdata kept in the registry, so its lifetime is that of the Lua state. owns_out
// is set only for a file opened here, which keeps the finalizer from closing stderr.
struct LoggerState {
    int level = kInfo;
    FILE* out = stderr;
    bool owns_out = false;
    // The initial values describe an empty range: 0 - 1 + 1 = 0 records.
    int first = 1, last = 0;  // records[first..last]
};

int logger_state_gc(lua_State* L) {
    auto* s = static_cast<LoggerState*>(lua_touserdata(L, 1));
    if (s->owns_out && s->out) std::fclose(s->out);
    // A finalizer that logs after this one has run then finds no stream and writes nothing, rather
    // than using a closed FILE.
    s->out = nullptr;
    return 0;
}

LoggerState* logger_state(lua_State* L) {
    return registry_userdata<LoggerState>(L, &kStateKey);
}

// Writes a message as a terminal may show it: the controls a terminal
// takes as commands (C0 but line breaks, CRLFs and tabs, DEL, C1) and the Unicode
// controls that reorder text (bidirectional embeddings, overrides,
// isolates and marks) as visible escapes, so that a plug-in's text cannot
// rewrite or reorder what was written before.
void write_shown(FILE* out, const char* text, std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < len; ++i) {
        unsigned c = p[i];
        bool line_end = c == '\r' && i + 1 < len && p[i + 1] == '\n';  // harmless: a CRLF's CR
        if ((c < 0x20 && c != '\n' && c != '\t' && !line_end) || c == 0x7F) {
            std::fprintf(out, "\\x%02x", c);
        } else if (c == 0xC2 && i + 1 < len && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
            std::fprintf(out, "\\u{%04X}", unsigned(p[++i]));
        } else if (c == 0xE2 && i + 2 < len && p[i + 1] == 0x80 &&
                   (p[i + 2] == 0x8E || p[i + 2] == 0x8F || (p[i + 2] >= 0xAA && p[i + 2] <= 0xAE))) {
            std::fprintf(out, "\\u{%04X}", 0x1F80u + p[i + 2]);
            i += 2;
        } else if (c == 0xE2 && i + 2 < len && p[i + 1] == 0x81 && p[i + 2] >= 0xA6 && p[i + 2] <= 0xA9) {
            std::fprintf(out, "\\u{%04X}", 0x1FC0u + p[i + 2]);
            i += 2;
        } else if (c == 0xD8 && i + 1 < len && p[i + 1] == 0x9C) {
            std::fputs("\\u{061C}", out);
            ++i;
        } else {
            std::fputc(int(c), out);
        }
    }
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
        std::size_t len = 0;
        const char* text = lua_tolstring(L, message, &len);
        std::fprintf(s->out, "%s %s %s: ", stamp, kLevelNames[level], name);
        write_shown(s->out, text, len);
        std::fputc('\n', s->out);
        std::fflush(s->out);
    }

    push_registry_table(L, &kRecordsKey);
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
    push_registry_table(L, &kLoggersKey);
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
    push_registry_table(L, &kRecordsKey);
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

struct LogRequest {
    const char* logger;
    const char* text;
    const char* level;  // the logger's method
};

int log_protected(lua_State* L) {
    auto* r = static_cast<LogRequest*>(lua_touserdata(L, 1));
    push_published(L, "ZpLogger");
    if (lua_isnil(L, -1)) return luaL_error(L, "no ZpLogger");
    lua_pushstring(L, r->logger);
    lua_call(L, 1, 1);
    lua_getfield(L, -1, r->level);
    lua_pushstring(L, r->text);
    lua_call(L, 1, 0);
    return 0;
}

}  // namespace

int open_logger(lua_State* L) {
    auto* s = new (lua_newuserdata(L, sizeof(LoggerState))) LoggerState();
    lua_newtable(L);
    lua_pushcfunction(L, logger_state_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    set_registry_slot(L, &kStateKey);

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
        // A log may say what the user did: it is the user's alone (0600).
        int fd = open_private_file(file, O_WRONLY | O_APPEND | O_CREAT);
        FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (!f) {
            int error = errno;
            if (fd >= 0) close(fd);
            return luaL_error(L, "ZpLogger: cannot open %s: %s", file, std::strerror(error));
        }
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

void log_host_error(lua_State* L, const char* logger, const char* text) {
    log_host_message(L, "error", logger, text);
}

void log_host_message(lua_State* L, const char* level, const char* logger, const char* text) {
    if (!text) text = "(no message)";
    LogRequest r{logger, text, level};
    if (lua_cpcall(L, log_protected, &r) != 0) {
        std::fprintf(stderr, "%s: %s\n", logger, text);
        lua_pop(L, 1);
    }
}

}  // namespace zephyn
