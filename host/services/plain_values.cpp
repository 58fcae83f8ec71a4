/*
 * Copies Lua values into C++ vectors and rebuilds them in a state, which may be another one.
 * Capture walks the values depth first, giving each distinct table one slot in tables_ and storing
 * references to it as slot numbers. Push makes all those tables empty first and fills them
 * afterwards, so shared and cyclic references need no special case. An unsupported value ends the
 * capture, and each recursion level adds its key to the path from which the error message is
 * built.
 */
#include "services/plain_values.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unordered_map>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "runtime/lua_util.h"

namespace zephyn {

// State of one capture call, shared by all its values, so a table passed as two parameters is
// stored once.
struct PlainValues::Capture {
    lua_State* L;
    std::unordered_map<const void*, std::size_t> seen;  // table -> index into tables_
    const char* failure = nullptr;                      // the type that could not be copied
    std::vector<std::string> path;                      // innermost first
};

namespace {

constexpr int kMaxDepth = 200;

// The unsigned char casts matter: isalpha and isalnum are undefined for negative char values.
bool is_name(const char* s, std::size_t len) {
    if (len == 0 || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (std::size_t i = 1; i < len; ++i)
        if (!(std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) return false;
    return true;
}

// How a key reads in a path: ".name", "[2]", "[\"odd key\"]", "[table]".
std::string key_text(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, index, &len);
        if (is_name(s, len)) return "." + std::string(s, len);
        std::string quoted = "[\"";
        // Cuts a long key to 40 bytes and swaps double quotes for single ones, so the quoted form
        // stays short and unambiguous.
        for (std::size_t i = 0; i < len && i < 40; ++i) quoted += s[i] == '"' ? '\'' : s[i];
        return quoted + (len > 40 ? "...\"]" : "\"]");
    }
    case LUA_TNUMBER: {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "[%.14g]", lua_tonumber(L, index));
        return buffer;
    }
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? "[true]" : "[false]";
    default:
        return std::string("[") + luaL_typename(L, index) + "]";
    }
}

}  // namespace

// Needs an absolute index, since the traversal pushes onto the stack while still using it. Returns
// false with c.failure set.
bool PlainValues::capture_value(Capture& c, int index, Value& out, int depth) {
    lua_State* L = c.L;
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        out.type = Type::Nil;
        return true;
    case LUA_TBOOLEAN:
        out.type = Type::Boolean;
        out.boolean = lua_toboolean(L, index);
        return true;
    case LUA_TNUMBER:
        out.type = Type::Number;
        out.number = lua_tonumber(L, index);
        return true;
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, index, &len);
        out.type = Type::String;
        out.text.assign(s, len);
        return true;
    }
    case LUA_TTABLE:
        break;
    default:
        c.failure = luaL_typename(L, index);
        return false;
    }

    out.type = Type::Table;
    const void* identity = lua_topointer(L, index);
    // Checked before the depth limit, so a cycle ends here instead of recursing.
    if (auto it = c.seen.find(identity); it != c.seen.end()) {
        out.table = it->second;
        return true;
    }
    if (lua_getmetatable(L, index)) {
        lua_pop(L, 1);
        c.failure = "table with a metatable";
        return false;
    }
    // The outermost table has depth 0, so 200 nested tables pass and the 201st is refused, which
    // bounds the C++ recursion.
    if (depth >= kMaxDepth) {
        c.failure = "table nested too deeply";
        return false;
    }
    if (!lua_checkstack(L, 4)) {
        c.failure = "table nested too deeply";
        return false;
    }
    out.table = tables_.size();
    // Registered before the contents are read, so that a table containing itself finds its own
    // slot.
    c.seen.emplace(identity, out.table);
    tables_.emplace_back();

    lua_pushnil(L);
    while (lua_next(L, index)) {
        // stack: key, value
        int top = lua_gettop(L);
        Value key, value;
        if (!capture_value(c, top - 1, key, depth + 1)) {
            // A key that failed is named by type, giving for instance "params[1][function key] is
            // a function".
            c.path.push_back("[" + std::string(luaL_typename(L, top - 1)) + " key]");
            lua_pop(L, 2);
            return false;
        }
        if (!capture_value(c, top, value, depth + 1)) {
            c.path.push_back(key_text(L, top - 1));
            lua_pop(L, 2);
            return false;
        }
        // Looks the slot up again for each entry because the recursion may have grown tables_ and
        // moved its elements.
        tables_[out.table].emplace_back(std::move(key), std::move(value));
        // Drops the value but keeps the key, which lua_next needs to find the next entry.
        lua_pop(L, 1);
    }
    return true;
}

bool PlainValues::capture(lua_State* L, int first, int count, const char* what, std::string& error) {
    clear();
    first = abs_index(L, first);
    try {
        Capture c{L, {}, nullptr, {}};
        values_.resize(std::size_t(count));
        for (int i = 0; i < count; ++i) {
            if (capture_value(c, first + i, values_[std::size_t(i)], 0)) continue;
            std::string where = what;
            // A single "request" is named without an index; a single "params" still reads
            // "params[1]".
            if (count > 1 || std::strcmp(what, "request") != 0)
                where += "[" + std::to_string(i + 1) + "]";
            for (auto it = c.path.rbegin(); it != c.path.rend(); ++it) where += *it;
            const char* type = c.failure ? c.failure : "value";
            error = where + " is a " + type + ", which cannot be copied";
            // Discards what was copied before the failure, so size() is 0.
            clear();
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        error = std::string(what) + ": " + e.what();
        clear();
        return false;
    }
}

void PlainValues::push_value(lua_State* L, const Value& v, int made) const {
    switch (v.type) {
    case Type::Nil: lua_pushnil(L); break;
    case Type::Boolean: lua_pushboolean(L, v.boolean); break;
    case Type::Number: lua_pushnumber(L, v.number); break;
    case Type::String: lua_pushlstring(L, v.text.data(), v.text.size()); break;
    // Slots count from 0 and Lua arrays from 1: table 0 is at made[1].
    case Type::Table: lua_rawgeti(L, made, int(v.table + 1)); break;
    }
}

void PlainValues::push(lua_State* L) const {
    if (!lua_checkstack(L, int(values_.size()) + 4)) luaL_error(L, "too many values to copy");
    if (tables_.empty()) {
        // Without tables no value has type Table, so the 0 passed as made is never used.
        for (const Value& v : values_) push_value(L, v, 0);
        return;
    }
    // stack: made (every table, by index + 1)
    lua_createtable(L, int(tables_.size()), 0);
    int made = lua_gettop(L);
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        lua_createtable(L, 0, int(tables_[i].size()));
        lua_rawseti(L, made, int(i + 1));
    }
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        lua_rawgeti(L, made, int(i + 1));
        for (const auto& entry : tables_[i]) {
            push_value(L, entry.first, made);
            push_value(L, entry.second, made);
            lua_rawset(L, -3);
        }
        lua_pop(L, 1);
    }
    for (const Value& v : values_) push_value(L, v, made);
    // Removing the helper array from below the values leaves just them, in order.
    lua_remove(L, made);
}

}  // namespace zephyn
