// VoConfiguration. The settings are parsed into a C++ tree owned by a
// userdata (so that a Lua error cannot leak it), then built into plain
// tables, each shown through an empty proxy whose __newindex refuses
// every write.
#include "runtime/configuration.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "runtime/file_io.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

constexpr const char* kModuleName = "VoConfiguration";
// Only its address matters: it is the registry key under which open_configuration keeps the root
// proxy for push_configuration_value.
char kDataKey;
// read_all creates these before it reads any setting, so indexing one gives a table even when
// nothing was configured, and set_value refuses to put a plain value in their place.
const char* const kNamedTables[] = {"Plugins", "KillSwitch", "sdkDeprecation", "Application",
                                    "Logging"};

// `kind` says which of the other fields counts. The default is Table, so an entry made by
// `children[name]` starts as an empty table, which set_value and read_all rely on.
struct ConfigNode {
    enum class Kind { Table, Boolean, Number, String } kind = Kind::Table;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::map<std::string, ConfigNode> children;
};

// Filled by read_all, which reports a failure through `error` and a false return;
// open_configuration alone turns that into a Lua error.
struct ConfigTree {
    ConfigNode root;
    std::string error;
};

// Runs the destructor only: the memory belongs to the userdata and Lua frees it.
int cfg_tree_gc(lua_State* L) {
    static_cast<ConfigTree*>(lua_touserdata(L, 1))->~ConfigTree();
    return 0;
}

// Dropping '\r' lets files with CRLF line ends parse like the others.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// `start` is true while the next character would begin a name. So "a.b1" passes, while "1a", ".a"
// and "a..b" fail inside the loop, and "a." and "" fail because a name is still awaited at the
// end.
bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    bool start = true;
    for (char c : key) {
        if (c == '.') {
            if (start) return false;
            start = true;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
                   (!start && std::isdigit(static_cast<unsigned char>(c)))) {
            start = false;
        } else {
            return false;
        }
    }
    return !start;
}

// Parses a value literal; false when `s` is not one. On a malformed string
// literal sets `error`.
bool parse_value(const std::string& s, ConfigNode& out, std::string& error) {
    if (s == "true" || s == "false") {
        out.kind = ConfigNode::Kind::Boolean;
        out.boolean = s == "true";
        return true;
    }
    // Strings are handled before comments are cut off, so a '#' between the quotes stays part of
    // the text.
    if (!s.empty() && s[0] == '"') {
        std::string text;
        std::size_t i = 1;
        for (; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] != '\\') {
                text += s[i];
                continue;
            }
            // A backslash as the last character leaves `i` at the end, which the check after the
            // loop reports as an unfinished string.
            if (++i >= s.size()) break;
            switch (s[i]) {
            case '"': text += '"'; break;
            case '\\': text += '\\'; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            default: error = std::string("unknown escape \\") + s[i]; return false;
            }
        }
        if (i >= s.size()) {
            error = "unfinished string";
            return false;
        }
        std::string rest = trim(s.substr(i + 1));
        if (!rest.empty() && rest[0] != '#') {
            error = "unexpected text after the string";
            return false;
        }
        out.kind = ConfigNode::Kind::String;
        out.text = text;
        return true;
    }
    std::string v = s;
    // Outside quotes a '#' starts a comment anywhere: "5 # five" is read as "5".
    if (auto hash = v.find('#'); hash != std::string::npos) v = trim(v.substr(0, hash));
    if (v.empty()) return false;
    const char* begin = v.c_str();
    char* end = nullptr;
    // strtod sets errno only on failure, so an old value would make a good number look out of
    // range.
    errno = 0;
    double d = std::strtod(begin, &end);
    bool hex = v.find_first_of("xX") != std::string::npos;
    // strtod takes more than the file format allows. The end check refuses "12abc", errno and
    // isfinite refuse 1e999, `hex` refuses 0x10, and the test of the first character refuses "inf"
    // and "nan".
    if (end && *end == '\0' && errno == 0 && std::isfinite(d) && !hex &&
        (std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-' || v[0] == '+' || v[0] == '.')) {
        out.kind = ConfigNode::Kind::Number;
        out.number = d;
        return true;
    }
    // Reached by "true # note", which the first test missed because of its comment. `v` is now the
    // bare word, so the inner call returns from its first branch.
    if (v == "true" || v == "false") return parse_value(v, out, error);
    return false;
}

// Stores `value` at the dotted `key`; false with `error` on a clash.
bool set_value(ConfigNode& root, const std::string& key, const ConfigNode& value, std::string& error) {
    // Walks down one name at a time. For "A.B.C", `part` is "A", "B", then "C", and `so_far` is
    // "A", "A.B", then the whole key, for the messages.
    ConfigNode* node = &root;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = key.find('.', start);
        std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::string so_far = key.substr(0, dot);
        if (dot == std::string::npos) {
            // A value may replace an earlier value, but not a table that already holds settings,
            // which would be lost.
            auto it = node->children.find(part);
            if (it != node->children.end() && it->second.kind == ConfigNode::Kind::Table &&
                !it->second.children.empty()) {
                error = "'" + so_far + "' holds settings of its own";
                return false;
            }
            // A named table that is still empty gets past the check above, so it is refused here
            // by its name.
            if (node == &root) {
                for (const char* named : kNamedTables)
                    if (part == named) {
                        error = "'" + part + "' is a table of settings";
                        return false;
                    }
            }
            node->children[part] = value;
            return true;
        }
        // Creates the table when it is missing; only an existing plain value can fail the test
        // below.
        ConfigNode& child = node->children[part];
        if (child.kind != ConfigNode::Kind::Table) {
            error = "'" + so_far + "' is a value, not a table of settings";
            return false;
        }
        node = &child;
        start = dot + 1;
    }
}

bool read_file(ConfigTree& tree, const std::string& path) {
    WholeFile file = read_whole_file(path);
    if (file.failure != WholeFile::None) {
        tree.error = "VoConfiguration: cannot open " + path;
        return false;
    }
    const std::string& contents = file.bytes;
    std::size_t next = 0;
    // `next` ends up one past the last line's end, which may be beyond the contents, hence the `<`
    // test. Blank lines and comments count too, so `number` matches what an editor shows.
    for (int number = 1; next < contents.size(); ++number) {
        std::size_t end = contents.find('\n', next);
        if (end == std::string::npos) end = contents.size();
        std::string line = contents.substr(next, end - next);
        next = end + 1;
        std::string where = path + ":" + std::to_string(number) + ": ";
        std::string s = trim(line);
        // A UTF-8 byte order mark can stand only at the start of the file; left in, it would make
        // the first key invalid.
        if (number == 1 && s.rfind("\xEF\xBB\xBF", 0) == 0) s = trim(s.substr(3));
        if (s.empty() || s[0] == '#') continue;
        // The first '=' splits the line, so a quoted value may contain more of them.
        std::size_t eq = s.find('=');
        if (eq == std::string::npos) {
            tree.error = where + "expected Key.Sub = value";
            return false;
        }
        std::string key = trim(s.substr(0, eq));
        if (!valid_key(key)) {
            tree.error = where + "bad key '" + key + "'";
            return false;
        }
        ConfigNode value;
        std::string error;
        std::string text = trim(s.substr(eq + 1));
        if (!parse_value(text, value, error)) {
            // parse_value leaves `error` empty when the text is no literal at all, and fills it
            // for a malformed string.
            tree.error = where + (error.empty() ? "bad value '" + text + "' (true, false, a number or a quoted string)" : error);
            return false;
        }
        if (!set_value(tree.root, key, value, error)) {
            tree.error = where + error;
            return false;
        }
    }
    return true;
}

bool apply_set(ConfigTree& tree, const std::string& setting) {
    std::size_t eq = setting.find('=');
    std::string key = trim(setting.substr(0, eq));
    std::string where = "VoConfiguration: --set " + setting + ": ";
    // Without an '=', `key` holds the whole setting, so `eq` is tested before anything uses the
    // text after it.
    if (eq == std::string::npos || !valid_key(key)) {
        tree.error = where + "expected Key.Sub=value";
        return false;
    }
    std::string text = trim(setting.substr(eq + 1));
    ConfigNode value;
    std::string error;
    if (!parse_value(text, value, error)) {
        // Only a broken quoted string is an error here. Logging.level=debug stores the string
        // "debug", 0x10 the string "0x10", and nothing after the '=' an empty string; a '#' in
        // such bare text is kept.
        if (!error.empty() && text[0] == '"') {
            tree.error = where + error;
            return false;
        }
        value.kind = ConfigNode::Kind::String;
        value.text = text;
    }
    if (!set_value(tree.root, key, value, error)) {
        tree.error = where + error;
        return false;
    }
    return true;
}

// Files come first and --set values after them, each in the order given, so the command line wins.
// Exceptions become `error` here, which leaves open_configuration one kind of failure to raise.
bool read_all(ConfigTree& tree, const HostOptions& options) {
    try {
        for (const char* named : kNamedTables) tree.root.children[named];
        for (const std::string& file : options.config_files)
            if (!read_file(tree, file)) return false;
        for (const std::string& setting : options.config_sets)
            if (!apply_set(tree, setting)) return false;
        return true;
    } catch (const std::exception& e) {
        tree.error = std::string("VoConfiguration: ") + e.what();
        return false;
    }
}

int cfg_refuse_write(lua_State* L) {
    // upvalue 1: the table's dotted path, "" for the root
    const char* prefix = lua_tostring(L, lua_upvalueindex(1));
    // Level 1 is the code that made the assignment, so the message carries the script's position.
    luaL_where(L, 1);
    push_tostring(L, 2);
    lua_pushfstring(L, "VoConfiguration is read-only: cannot set '%s%s%s'", prefix,
                    *prefix ? "." : "", lua_tostring(L, -1));
    // Drops the key's text from between the position and the message, so that the two can be
    // joined.
    lua_remove(L, -2);
    lua_concat(L, 2);
    return lua_error(L);
}

// Pushes the read-only proxy of `node`; its data table goes to `data`.
void push_proxy(lua_State* L, const ConfigNode& node, const char* path) {
    // Must stay empty: Lua consults __index and __newindex only for absent keys, so a key stored
    // here could be overwritten. It also means that pairs() over a proxy finds nothing.
    lua_newtable(L);  // proxy
    lua_newtable(L);  // data
    for (const auto& [name, child] : node.children) {
        switch (child.kind) {
        case ConfigNode::Kind::Table: {
            // The path stays on the stack during the recursion because `path` there points into
            // it. The child "b" of "a" gets "a.b"; a child of the root gets no dot.
            lua_pushfstring(L, "%s%s%s", path, *path ? "." : "", name.c_str());
            push_proxy(L, child, lua_tostring(L, -1));
            lua_remove(L, -2);
            break;
        }
        case ConfigNode::Kind::Boolean: lua_pushboolean(L, child.boolean); break;
        case ConfigNode::Kind::Number: lua_pushnumber(L, child.number); break;
        case ConfigNode::Kind::String: lua_pushlstring(L, child.text.data(), child.text.size()); break;
        }
        lua_setfield(L, -2, name.c_str());
    }
    // stack: proxy, data
    lua_createtable(L, 0, 3);
    // Moves the data table above the new metatable, to be taken as its __index.
    lua_insert(L, -2);
    lua_setfield(L, -2, "__index");
    lua_pushstring(L, path);
    lua_pushcclosure(L, cfg_refuse_write, 1);
    lua_setfield(L, -2, "__newindex");
    // Makes getmetatable return this string and setmetatable fail, so scripts cannot reach the
    // data table that way.
    lua_pushliteral(L, "VoConfiguration");
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
}

}  // namespace

void push_configuration_value(lua_State* L, const char* path) {
    push_registry_slot(L, &kDataKey);
    const char* p = path;
    // Each pass replaces the table on top by its field: "Logging.level" looks up "Logging", then
    // "level". A nil ends the walk and is the result.
    while (!lua_isnil(L, -1)) {
        const char* dot = std::strchr(p, '.');
        lua_pushlstring(L, p, dot ? size_t(dot - p) : std::strlen(p));
        lua_gettable(L, -2);
        lua_remove(L, -2);
        if (!dot) break;
        // A plain value in mid-path gives nil; indexing a number would raise an error, and a
        // string would offer the string library's functions.
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_pushnil(L);
            break;
        }
        p = dot + 1;
    }
}

WholeSetting read_whole_setting(lua_State* L, const char* path, double least, double most,
                                long long& value) {
    push_configuration_value(L, path);
    WholeSetting result = WholeSetting::Absent;
    if (!lua_isnil(L, -1)) {
        // The type test keeps a string such as "5" from being converted. NAN fails each comparison
        // below, so anything but a number is Refused.
        double n = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : NAN;
        // 2.5 is Refused because its floor is 2. The bounds must fit a long long, since the cast
        // relies on this range check.
        result = n >= least && n <= most && std::floor(n) == n ? WholeSetting::Taken : WholeSetting::Refused;
        if (result == WholeSetting::Taken) value = static_cast<long long>(n);
    }
    lua_pop(L, 1);
    return result;
}

int open_configuration(lua_State* L) {
    // The metatable goes on before any parsing, so whichever later step raises an error, the
    // collector still destroys the tree.
    auto* tree = new (lua_newuserdata(L, sizeof(ConfigTree))) ConfigTree();
    lua_newtable(L);
    lua_pushcfunction(L, cfg_tree_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    if (!read_all(*tree, host_of(L).options())) return luaL_error(L, "%s", tree->error.c_str());
    push_proxy(L, tree->root, "");
    // One reference goes to the registry for the host's own reads, the other to publish.
    lua_pushvalue(L, -1);
    set_registry_slot(L, &kDataKey);
    publish(L, kModuleName);
    lua_pop(L, 1);  // the tree; collected later
    return 0;
}

}  // namespace zephyn
