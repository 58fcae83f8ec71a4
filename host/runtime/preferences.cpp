// VoPreferences.user and ZpPrefs.prefsForPlugin(pluginId): preference
// tables kept across runs in the profile's SQLite database.
//
// A preference table is an empty table whose metatable reads and writes
// the store: `prefs.key` decodes the stored value (a table comes back as a
// fresh copy, so changing it changes nothing stored until it is assigned
// again), `prefs.key = value` stores it and `prefs.key = nil` deletes it.
// Keys are strings. Values are nil, booleans, numbers, strings and tables
// of them (value_codec.h); any other value raises an error naming the
// preference and the bad part, and the stored value stays as it was. A
// write is committed before it returns. The database is opened on first
// use. Preference tables are not observable, and since they are empty,
// pairs sees nothing: VoPreferences.pairs(prefs) walks a snapshot in key
// order.
//
// prefsForPlugin gives the same table for the same identifier; the
// identifier is only ever a key of the database.
#include "runtime/preferences.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "runtime/file_io.h"
#include "runtime/logger.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/private_files.h"
#include "runtime/sqlite_library.h"
#include "runtime/value_codec.h"

namespace zephyn {

// {======================================================================
// The store

namespace {

constexpr int kSchemaVersion = 1;

// Resets a statement when the C++ scope that used it ends.
struct StatementUse {
    explicit StatementUse(sqlite3_stmt* s) : statement(s) {}
    ~StatementUse() {
        sqlite_library().reset(statement);
        sqlite_library().clear_bindings(statement);
    }
    sqlite3_stmt* statement;
};

void bind(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite_library().bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite_library().column_text(s, column));
    return std::string(text ? text : "", static_cast<size_t>(sqlite_library().column_bytes(s, column)));
}

}  // namespace

std::string PreferenceStore::database_path(const std::string& profile_dir) {
    return profile_dir + "/preferences.sqlite3";
}

PreferenceStore::PreferenceStore(const std::string& profile_dir, bool read_only)
    : path_(database_path(profile_dir)), read_only_(read_only) {
    try {
        open(read_only);
    } catch (const DiskFull&) {
        close();
        try {
            open_unwritable();
        } catch (...) {
            close();
            throw;
        }
    } catch (...) {
        close();
        throw;
    }
}

// With the disk full, the write-ahead log's index cannot be made: the
// database file is read as it stands, as a file nobody changes (this host
// holds the profile's lock), and nothing is written.
void PreferenceStore::open_unwritable() {
    disk_full_ = true;
    int rc = sqlite_library().open_v2(("file:" + url_escaped_path(path_) + "?immutable=1").c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
        close();  // no database yet: nothing stored
        return;
    }
    if (rc != SQLITE_OK) fail("cannot open");
    sqlite3_stmt* version = nullptr;
    prepare(&version, "PRAGMA user_version");
    int found = sqlite_library().step(version) == SQLITE_ROW ? sqlite_library().column_int(version, 0) : -1;
    sqlite_library().finalize(version);
    if (found < 0) fail("cannot read");
    if (found == 0) {
        close();  // made, but its table not yet: nothing stored
        return;
    }
    prepare_statements();
}

void PreferenceStore::open(bool read_only) {
    {
        // Read-write even when only reading: a reader of a database in WAL
        // mode writes its shared-memory index.
        int flags = SQLITE_OPEN_READWRITE | (read_only ? 0 : SQLITE_OPEN_CREATE);
        // SQLite makes its files 0644 less the umask; made here first, the
        // database is 0600, and its -wal and -shm files take its mode.
        // A file that cannot be made here is reported by SQLite's open.
        if (!read_only && make_private_file(path_)) {
            for (const char* suffix : {"-wal", "-shm", "-journal"}) narrow_if_present(path_ + suffix);
        }
        int rc = sqlite_library().open_v2(path_.c_str(), &db_, flags, nullptr);
        if (read_only && (rc & 0xff) == SQLITE_CANTOPEN) {
            close();  // no database yet: nothing stored
            return;
        }
        if (rc != SQLITE_OK) fail("cannot open");
        sqlite_library().busy_timeout(db_, 5000);
        sqlite_library().extended_result_codes(db_, 1);
        // WAL with synchronous=FULL syncs the log at every commit: a
        // returned write survives a crash. A reader changes nothing.
        const char* set_up =
            read_only ? "PRAGMA query_only=1" : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL";
        if (sqlite_library().exec(db_, set_up, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot set up");

        sqlite3_stmt* version = nullptr;
        prepare(&version, "PRAGMA user_version");
        int found = sqlite_library().step(version) == SQLITE_ROW ? sqlite_library().column_int(version, 0) : -1;
        sqlite_library().finalize(version);
        if (found < 0) fail("cannot read");
        if (found > kSchemaVersion)
            throw std::runtime_error("preference database " + path_ + " was made by a newer host (schema " +
                                     std::to_string(found) + ")");
        if (read_only && found == 0) {
            close();  // made, but its table not yet: nothing stored
            return;
        }
        // Made once: a store that is only read writes nothing at open.
        if (!read_only && found < kSchemaVersion &&
            sqlite_library().exec(
                db_,
                "CREATE TABLE IF NOT EXISTS preferences ("
                " scope TEXT NOT NULL, plugin TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
                " PRIMARY KEY (scope, plugin, key)) WITHOUT ROWID;"
                "PRAGMA user_version = 1;",
                nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot create the table of");

        prepare_statements();
    }
}

void PreferenceStore::prepare_statements() {
    prepare(&get_, "SELECT value FROM preferences WHERE scope = ?1 AND plugin = ?2 AND key = ?3");
    prepare(
        &put_,
        "INSERT OR REPLACE INTO preferences (scope, plugin, key, value) VALUES (?1, ?2, ?3, ?4)");
    prepare(&delete_, "DELETE FROM preferences WHERE scope = ?1 AND plugin = ?2 AND key = ?3");
    prepare(&list_,
            "SELECT key, value FROM preferences WHERE scope = ?1 AND plugin = ?2 ORDER BY key");
}

PreferenceStore::~PreferenceStore() { close(); }

void PreferenceStore::close() {
    if (!db_) return;  // nothing is open (nor, maybe, the library loaded)
    for (sqlite3_stmt** s : {&get_, &put_, &delete_, &list_}) {
        sqlite_library().finalize(*s);
        *s = nullptr;
    }
    sqlite_library().close(db_);
    db_ = nullptr;
}

void PreferenceStore::prepare(sqlite3_stmt** statement, const char* sql) {
    if (sqlite_library().prepare_v2(db_, sql, -1, statement, nullptr) != SQLITE_OK) fail("cannot prepare a statement for");
}

void PreferenceStore::fail(const char* operation) {
    std::string message = std::string(operation) + " the preference database " + path_;
    if (db_) message += std::string(": ") + sqlite_library().errmsg(db_);
    int code = db_ ? sqlite_library().extended_errcode(db_) & 0xff : 0;
    if (code == SQLITE_FULL || (code == SQLITE_IOERR && sqlite_library().system_errno(db_) == ENOSPC))
        throw DiskFull("the disk is full: " + message);
    throw std::runtime_error(message);
}

std::optional<std::string> PreferenceStore::get(const std::string& scope, const std::string& plugin,
                                                const std::string& key) {
    if (!db_) return std::nullopt;
    StatementUse use(get_);
    bind(get_, 1, scope);
    bind(get_, 2, plugin);
    bind(get_, 3, key);
    int rc = sqlite_library().step(get_);
    if (rc == SQLITE_ROW) return column_text(get_, 0);
    if (rc != SQLITE_DONE) fail("cannot read");
    return std::nullopt;
}

void PreferenceStore::set(const std::string& scope, const std::string& plugin, const std::string& key,
                          const std::optional<std::string>& text) {
    if (read_only_)
        throw std::runtime_error(
            "cannot write the preference database " + path_ +
            ": another zephyn writes this profile, and this command only reads it");
    if (disk_full_)
        throw DiskFull("the disk is full: cannot write the preference database " + path_ +
                       " (it was full when zephyn started)");
    sqlite3_stmt* s = text ? put_ : delete_;
    StatementUse use(s);
    bind(s, 1, scope);
    bind(s, 2, plugin);
    bind(s, 3, key);
    if (text) bind(s, 4, *text);
    if (sqlite_library().step(s) != SQLITE_DONE) fail("cannot write");
}

std::vector<std::pair<std::string, std::string>> PreferenceStore::entries(const std::string& scope,
                                                                          const std::string& plugin) {
    if (!db_) return {};
    StatementUse use(list_);
    bind(list_, 1, scope);
    bind(list_, 2, plugin);
    std::vector<std::pair<std::string, std::string>> result;
    int rc;
    while ((rc = sqlite_library().step(list_)) == SQLITE_ROW) result.emplace_back(column_text(list_, 0), column_text(list_, 1));
    if (rc != SQLITE_DONE) fail("cannot read");
    return result;
}

// {======================================================================
// The preference tables

namespace {

char kStoreKey;
constexpr const char* kStoreMeta = "zephyn.PreferenceStore";
char kPluginTablesKey;
constexpr const char* kTableMarker = "zephyn.preferences.table";

// The per-state store, opened on first use; owned by a registry userdata.
struct StoreBox {
    PreferenceStore* store;
};

int prefs_store_gc(lua_State* L) {
    auto* box = static_cast<StoreBox*>(luaL_checkudata(L, 1, kStoreMeta));
    delete box->store;
    box->store = nullptr;
    return 0;
}

PreferenceStore* store_of(lua_State* L) {
    auto* box = registry_userdata<StoreBox>(L, &kStoreKey);
    if (box->store) return box->store;
    const std::string& profile = host_of(L).options().profile_dir;
    with_cpp_errors(L, [&] {
        box->store = new PreferenceStore(profile, host_of(L).profile_read_only());
        return 0;
    });
    return box->store;
}

// What a preference table's metatable says about it; the strings point
// into the metatable, which is kept on the stack.
struct Binding {
    const char* scope;
    const char* plugin;
    const char* label;  // "VoPreferences.user", for messages
};

// Pushes the metatable of the preference table at `index` and reads it;
// raises when the value is not a preference table.
Binding push_binding(lua_State* L, int index, const char* fname) {
    if (!lua_istable(L, index) || !lua_getmetatable(L, index)) type_error(L, index, fname, "preference table");
    lua_getfield(L, -1, kTableMarker);
    bool ok = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (!ok) type_error(L, index, fname, "preference table");
    Binding b;
    lua_getfield(L, -1, "scope");
    b.scope = lua_tostring(L, -1);
    lua_getfield(L, -2, "plugin");
    b.plugin = lua_tostring(L, -1);
    lua_getfield(L, -3, "label");
    b.label = lua_tostring(L, -1);
    lua_pop(L, 3);  // the metatable still holds them
    return b;
}

// The metamethods and pairs are called from Lua code (level 2), which
// their messages name, as errors raised at level 2 from Lua do.
const char* check_key(lua_State* L, const Binding& b) {
    if (lua_type(L, 2) != LUA_TSTRING) {
        luaL_where(L, 2);
        lua_pushfstring(L, "%s: a preference key must be a string, got %s", b.label, luaL_typename(L, 2));
        lua_concat(L, 2);
        lua_error(L);
    }
    return lua_tostring(L, 2);
}

// "where: VoPreferences.user.answer" or VoPreferences.user["odd key"]: the
// operation named by the codec's messages; without `where` for a log line.
const char* push_preference_name(lua_State* L, const Binding& b, const char* key, bool where = true) {
    bool bare = (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_');
    for (const char* p = key; *p && bare; ++p)
        bare = std::isalnum(static_cast<unsigned char>(*p)) || *p == '_';
    if (where) luaL_where(L, 2);
    else lua_pushliteral(L, "");
    if (bare)
        lua_pushfstring(L, "%s.%s", b.label, key);
    else
        lua_pushfstring(L, "%s[\"%s\"]", b.label, key);
    lua_concat(L, 2);
    return lua_tostring(L, -1);
}

int prefs_index(lua_State* L) {
    // stack: prefs, key
    Binding b = push_binding(L, 1, "__index");
    const char* key = check_key(L, b);
    PreferenceStore* store = store_of(L);
    size_t key_len = lua_objlen(L, 2);
    bool found = with_cpp_errors(L, [&] {
        auto text = store->get(b.scope, b.plugin, std::string(key, key_len));
        if (text) lua_pushlstring(L, text->data(), text->size());
        return text ? 1 : 0;
    });
    if (!found) return 0;
    // stack: prefs, key, metatable, text
    const char* name = push_preference_name(L, b, key);
    size_t len;
    const char* text = lua_tolstring(L, -2, &len);
    push_decoded_value(L, text, len, name);
    return 1;
}

int prefs_newindex(lua_State* L) {
    // stack: prefs, key, value
    Binding b = push_binding(L, 1, "__newindex");
    const char* key = check_key(L, b);
    bool remove = lua_isnil(L, 3);
    if (!remove) {
        const char* name = push_preference_name(L, b, key);
        std::string text = encode_value(L, 3, name);
        lua_pushlstring(L, text.data(), text.size());
    }
    // stack: prefs, key, value, metatable [, name, text]
    const Host& host = host_of(L);
    if (host.profile_read_only()) {
        const char* name = push_preference_name(L, b, key);
        lua_pushfstring(
            L,
            "%s: cannot write: another zephyn writes the profile %s, and this command only reads it",
            name, host.options().profile_dir.c_str());
        return lua_error(L);
    }
    PreferenceStore* store = store_of(L);
    size_t key_len = lua_objlen(L, 2);
    size_t text_len = 0;
    const char* text = remove ? nullptr : lua_tolstring(L, -1, &text_len);
    const char* name = push_preference_name(L, b, key);
    return with_cpp_errors(L, [&] {
        std::optional<std::string> value;
        if (text) value.emplace(text, text_len);
        try {
            store->set(b.scope, b.plugin, std::string(key, key_len), value);
        } catch (const DiskFull& e) {
            throw std::runtime_error(std::string(name) + " was not saved: " + e.what());
        }
        return 0;
    });
}

int prefs_tostring(lua_State* L) {
    Binding b = push_binding(L, 1, "__tostring");
    lua_pushstring(L, b.label);
    return 1;
}

// Pushes a new preference table.
void push_preference_table(lua_State* L, const char* scope, const char* plugin, const char* label) {
    lua_newtable(L);
    lua_createtable(L, 0, 8);
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, kTableMarker);
    lua_pushstring(L, scope);
    lua_setfield(L, -2, "scope");
    lua_pushstring(L, plugin);
    lua_setfield(L, -2, "plugin");
    lua_pushstring(L, label);
    lua_setfield(L, -2, "label");
    const luaL_Reg metamethods[] = {
        {"__index", prefs_index},
        {"__newindex", prefs_newindex},
        {"__tostring", prefs_tostring},
        {nullptr, nullptr},
    };
    luaL_register(L, nullptr, metamethods);
    lua_pushliteral(L, "preferences");
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
}

int prefs_for_plugin(lua_State* L) {
    size_t len;
    const char* id = check_string(L, 1, "prefsForPlugin", &len);
    if (std::strlen(id) != len) return arg_error(L, 1, "prefsForPlugin", "identifier contains a zero byte");
    push_registry_table(L, &kPluginTablesKey);
    lua_getfield(L, -1, id);
    if (lua_istable(L, -1)) return 1;
    lua_pop(L, 1);
    const char* label = lua_pushfstring(L, "ZpPrefs.prefsForPlugin(\"%s\")", id);
    push_preference_table(L, "plugin", id, label);
    lua_pushvalue(L, -1);
    lua_setfield(L, -4, id);
    return 1;
}

// [-2, +1, v] decode(text, name) -> value, under lua_pcall.
int decode_protected(lua_State* L) {
    size_t len = 0;
    const char* text = lua_tolstring(L, 1, &len);
    push_decoded_value(L, text, len, lua_tostring(L, 2));
    return 1;
}

// Iterator of VoPreferences.pairs; upvalues: keys array, values, position.
int prefs_pairs_step(lua_State* L) {
    lua_Integer i = lua_tointeger(L, lua_upvalueindex(3)) + 1;
    lua_rawgeti(L, lua_upvalueindex(1), static_cast<int>(i));
    if (lua_isnil(L, -1)) return 1;
    lua_pushinteger(L, i);
    lua_replace(L, lua_upvalueindex(3));
    lua_pushvalue(L, -1);
    lua_rawget(L, lua_upvalueindex(2));
    return 2;
}

// A stored value that cannot be decoded is skipped and logged, so that one
// damaged value does not hide the others.
int prefs_pairs(lua_State* L) {
    Binding b = push_binding(L, 1, "pairs");
    PreferenceStore* store = store_of(L);
    lua_newtable(L);  // keys in order
    lua_newtable(L);  // key -> text, then key -> value
    // stack: prefs, metatable, keys, values
    with_cpp_errors(L, [&] {
        auto entries = store->entries(b.scope, b.plugin);
        int n = 0;
        for (const auto& [key, text] : entries) {
            lua_pushlstring(L, key.data(), key.size());
            lua_pushvalue(L, -1);
            lua_rawseti(L, -4, ++n);
            lua_pushlstring(L, text.data(), text.size());
            lua_rawset(L, -3);
        }
        return 0;
    });
    lua_newtable(L);  // the keys whose values could be read, in order
    // stack: prefs, metatable, keys, values, readable
    int readable = 0;
    for (int i = 1;; ++i) {
        lua_rawgeti(L, -3, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        // stack: ..., keys, values, readable, key
        lua_pushcfunction(L, decode_protected);
        lua_pushvalue(L, -2);
        lua_rawget(L, -5);
        push_preference_name(L, b, lua_tostring(L, -3), false);
        // stack: ..., keys, values, readable, key, decode, text, name
        if (lua_pcall(L, 2, 1, 0) != 0) {
            lua_pushfstring(L, "VoPreferences.pairs: skipped a stored value that cannot be read: %s",
                            lua_tostring(L, -1));
            log_host_error(L, "VoPreferences", lua_tostring(L, -1));
            lua_pop(L, 2);
            lua_pushnil(L);
        } else {
            lua_pushvalue(L, -2);
            lua_rawseti(L, -4, ++readable);
        }
        // stack: ..., keys, values, readable, key, value (nil when skipped)
        lua_rawset(L, -4);
    }
    lua_remove(L, -3);
    lua_insert(L, -2);
    // stack: prefs, metatable, readable, values
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, prefs_pairs_step, 3);
    return 1;
}

}  // namespace

int open_preferences(lua_State* L) {
    auto* box = static_cast<StoreBox*>(lua_newuserdata(L, sizeof(StoreBox)));
    box->store = nullptr;
    luaL_newmetatable(L, kStoreMeta);
    lua_pushcfunction(L, prefs_store_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    set_registry_slot(L, &kStoreKey);

    // Plug-in tables are made once per identifier and kept while in use.
    push_weak_table(L, "v");
    set_registry_slot(L, &kPluginTablesKey);

    lua_createtable(L, 0, 2);
    push_preference_table(L, "user", "", "VoPreferences.user");
    lua_setfield(L, -2, "user");
    lua_pushcfunction(L, prefs_pairs);
    lua_setfield(L, -2, "pairs");
    publish(L, "VoPreferences");

    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, prefs_for_plugin);
    lua_setfield(L, -2, "prefsForPlugin");
    publish(L, "ZpPrefs");
    return 0;
}

}  // namespace zephyn
