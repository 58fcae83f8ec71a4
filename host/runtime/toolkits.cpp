/*
 * Loads the SDK toolkit and those named in the options, from libraries, folders or a source tree,
 * and gives their Lua chunks a require of their own. create_toolkit_set() must run first, then
 * load_toolkits() once. The readers fill a Toolkit with chunks and images; add_toolkit() then
 * builds its environment, runs its INFO.LUA and enters it in the set. Later calls reach the set
 * through the Lua registry. Bundles and toolkit_require() refer to a toolkit by its position in
 * the set, so that order must not change.
 */
#include "runtime/toolkits.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "pe/pe_image.h"
#include "runtime/file_io.h"
#include "runtime/host_environments.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/sdk_location.h"

namespace zephyn {

namespace fs = std::filesystem;

namespace {

// Its address serves as the registry key; the value is not used.
char kToolkitSetKey;
constexpr const char* kBundleMeta = "zephyn.Bundle";
char kStdRequireKey;
char loading_sentinel;  // require's cache value while a chunk runs

// `toolkits` owns the objects and the maps point into them. The pointers survive growth of the
// vector because each Toolkit has its own heap block.
struct ToolkitSet {
    std::vector<std::unique_ptr<Toolkit>> toolkits;
    std::map<std::string, const Toolkit*> by_identifier;
    std::map<std::string, const Toolkit*> exporters;
    bool loaded = false;
};

// loaded_toolkits() returns a reference, so the answer for a state without a set must outlive the
// call.
const std::vector<std::unique_ptr<Toolkit>> kNoToolkits;

ToolkitSet* toolkit_set(lua_State* L) {
    return registry_userdata<ToolkitSet>(L, &kToolkitSetKey);
}

int toolkit_set_gc(lua_State* L) {
    // The set was built by placement new in memory that Lua owns, so only the destructor runs here
    // and Lua frees the block.
    static_cast<ToolkitSet*>(lua_touserdata(L, 1))->~ToolkitSet();
    return 0;
}

// An index past the end gives null. That happens while a toolkit's own INFO.LUA runs, since
// add_toolkit() appends it afterwards: until then its bundle resolves to nothing and its require
// goes straight to the standard one.
const Toolkit* toolkit_at(lua_State* L, std::size_t index) {
    ToolkitSet* set = toolkit_set(L);
    if (!set || index >= set->toolkits.size()) return nullptr;
    return set->toolkits[index].get();
}

bool ends_with_ignore_case(const std::string& s, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap for a name shorter than the
    // suffix.
    return s.size() >= suffix.size() &&
           pe::equals_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    WholeFile file = read_whole_file(path.string());
    if (file.failure == WholeFile::CannotOpen) throw std::runtime_error(path.string() + ": cannot open");
    if (file.failure == WholeFile::CannotRead) throw std::runtime_error(path.string() + ": cannot read");
    return std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end());
}

void add_chunk(Toolkit& t, const std::string& file_name, Toolkit::Chunk chunk) {
    std::string name = resource_name_of(file_name);
    // emplace() leaves an existing entry alone and reports false. Folders and ASCII case do not
    // count in the name, so a/Main.lua and b/main.lua clash as MAIN.LUA.
    if (!t.chunks.emplace(name, std::move(chunk)).second)
        throw std::runtime_error(t.origin + ": two chunks named " + name);
}

void add_image(Toolkit& t, const std::string& file_name, std::vector<std::uint8_t> bytes) {
    std::string name = resource_name_of(file_name);
    if (!t.images.emplace(name, std::move(bytes)).second)
        throw std::runtime_error(t.origin + ": two images named " + name);
}

// The LUA and PNG resources of a library; other resources are not the
// toolkit's business. Of one name in several languages the first counts.
void read_library(Toolkit& t, const std::string& path, bool chunks, bool images) {
    pe::Image image = pe::Image::load(path);
    for (const pe::Resource& r : image.resources()) {
        // A resource with a numeric type or name has no text to be looked up by.
        if (!r.type.is_name || !r.name.is_name) continue;
        // The "=" put before the name below makes Lua show it unchanged in error messages, without
        // treating it as source text.
        std::string name = resource_name_of(r.name.name);
        if (chunks && r.type.matches(pe::ResourceId("LUA")))
            t.chunks.emplace(name, Toolkit::Chunk{"=" + name, r.data});
        else if (images && r.type.matches(pe::ResourceId("PNG")))
            t.images.emplace(name, r.data);
    }
}

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no specified order; sorting makes the order of adding repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// A folder of chunk files (compiled or source) and icons, named by file.
// Sources are named "<folder>/<file>" in errors, wherever the folder is.
void read_folder(Toolkit& t, const fs::path& dir) {
    fs::path label = fs::path(dir).lexically_normal();
    // A trailing slash leaves the last component empty: for "kits/foo/" the parent path is
    // "kits/foo", which gives the label "foo".
    if (label.filename().empty()) label = label.parent_path();
    for (const fs::path& file : files_under(dir)) {
        std::string name = file.filename().string();
        if (ends_with_ignore_case(name, ".lua"))
            add_chunk(t, name,
                      {"@" + (label.filename() / fs::relative(file, dir)).string(), read_file(file)});
        else if (ends_with_ignore_case(name, ".png"))
            add_image(t, name, read_file(file));
    }
}

// The repository's sources: toolkit/Info.lua and modules/**.lua, named
// relative to the root so that errors carry a short file name and line.
void read_source_tree(Toolkit& t, const fs::path& root) {
    fs::path info = root / "toolkit" / "Info.lua";
    if (!fs::is_regular_file(info))
        throw std::runtime_error(root.string() + ": no toolkit/Info.lua");
    add_chunk(t, "Info.lua", {"@toolkit/Info.lua", read_file(info)});
    fs::path modules = root / "modules";
    // The modules folder is optional; without it the manifest is the only chunk.
    if (!fs::is_directory(modules)) return;
    for (const fs::path& file : files_under(modules)) {
        std::string name = file.filename().string();
        if (ends_with_ignore_case(name, ".lua"))
            add_chunk(t, name, {"@" + fs::relative(file, root).string(), read_file(file)});
    }
}

void create_environment(lua_State* L, Toolkit& t) {
    lua_newtable(L);
    // The cache of toolkit_require(), one for each toolkit, so that modules of the same name in
    // two toolkits stay apart.
    t.required_ref = luaL_ref(L, LUA_REGISTRYINDEX);

    // stack: env
    lua_newtable(L);
    // The order of the upvalues is fixed by toolkit_require(): the toolkit's index first, then the
    // saved standard require.
    lua_pushinteger(L, lua_Integer(t.index));
    push_registry_slot(L, &kStdRequireKey);
    lua_pushcclosure(L, toolkit_require, 2);
    lua_setfield(L, -2, "require");
    push_bundle(L, t);
    lua_setfield(L, -2, "_BUNDLE");
    // stack: env, metatable
    lua_newtable(L);
    // Names absent from the environment are read from and written to the globals, so a chunk that
    // assigns a new x makes a global. `require` and `_BUNDLE` are present in the environment
    // itself, so assigning them changes this toolkit's only.
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfield(L, -2, "__index");
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_setfield(L, -2, "__newindex");
    lua_setmetatable(L, -2);
    mark_host_environment(L, -1);
    t.environment_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

std::string field_error(const Toolkit& t, const std::string& what) {
    return t.origin + ": INFO.LUA: " + what;
}

bool raw_field_is(lua_State* L, int table, const char* key, int type) {
    // Made absolute first, because pushing the key would shift a negative index. The value stays
    // pushed even when the type is wrong; the caller pops it or lets fail() cut the stack back.
    table = abs_index(L, table);
    lua_pushstring(L, key);
    lua_rawget(L, table);
    bool ok = lua_type(L, -1) == type;
    return ok;  // leaves the value pushed
}

// Runs INFO.LUA and reads the three keys. The manifest is kept whole, so
// that later readers find the keys of their own (contribution entries).
void read_manifest(lua_State* L, ToolkitSet& set, Toolkit& t) {
    int top = lua_gettop(L);
    // The message is already a std::string when the stack is cut back, so text taken from a Lua
    // error survives it.
    auto fail = [&](const std::string& message) {
        lua_settop(L, top);
        throw std::runtime_error(message);
    };
    if (!t.chunks.count("INFO.LUA")) fail(t.origin + ": no INFO.LUA");
    if (!push_chunk(L, t, "INFO.LUA")) fail(t.origin + ": " + to_std_string(L, -1));
    if (lua_pcall(L, 0, 1, 0) != 0) fail(field_error(t, to_std_string(L, -1)));
    if (!lua_istable(L, -1)) fail(field_error(t, "the manifest is not a table"));
    int manifest = lua_gettop(L);

    // The type test is exact: a number is refused here although Lua would convert it to a string.
    if (!raw_field_is(L, manifest, "VoToolkitIdentifier", LUA_TSTRING) || lua_objlen(L, -1) == 0)
        fail(field_error(t, "VoToolkitIdentifier is not a non-empty string"));
    t.identifier = lua_tostring(L, -1);
    lua_pop(L, 1);

    if (!raw_field_is(L, manifest, "VERSION", LUA_TTABLE))
        fail(field_error(t, "VERSION is not a table"));
    for (const char* key : {"major", "minor", "revision", "build"}) {
        if (!raw_field_is(L, -1, key, LUA_TNUMBER))
            fail(field_error(t, std::string("VERSION.") + key + " is not a number"));
        // Popped at each turn so that VERSION is at -1 again for the next key.
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    if (!raw_field_is(L, manifest, "VoExports", LUA_TTABLE))
        fail(field_error(t, "VoExports is not a table"));
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        // Types are tested before lua_tostring() is used, since converting a numeric key in place
        // would confuse lua_next().
        if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING)
            fail(field_error(t, "VoExports must map module names to chunk file names"));
        t.exports[lua_tostring(L, -2)] = lua_tostring(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    // The clash checks only read the shared maps; add_toolkit() writes to them after this function
    // returns, so a refused toolkit leaves no pointer behind in them.
    if (auto it = set.by_identifier.find(t.identifier); it != set.by_identifier.end())
        fail(t.origin + ": toolkit '" + t.identifier + "' is already loaded from " +
             it->second->origin);
    for (const auto& [module, file] : t.exports) {
        push_published(L, module.c_str());
        bool host_module = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (host_module) fail(t.origin + ": exports '" + module + "', a module of the host");
        if (auto it = set.exporters.find(module); it != set.exporters.end())
            fail(t.origin + ": exports '" + module + "', already exported by toolkit '" +
                 it->second->identifier + "'");
    }

    // luaL_ref() takes the top value, so the manifest must be on top.
    lua_settop(L, manifest);
    t.manifest_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_settop(L, top);
}

void add_toolkit(lua_State* L, ToolkitSet& set, std::unique_ptr<Toolkit> t) {
    // Fixed before the environment is made, because its closure and bundle store this number. It
    // is right only as long as nothing else is appended before the push_back() below.
    t->index = set.toolkits.size();
    create_environment(L, *t);
    read_manifest(L, set, *t);
    set.by_identifier[t->identifier] = t.get();
    for (const auto& entry : t->exports) set.exporters[entry.first] = t.get();
    // Moving the unique_ptr does not move the Toolkit, so the pointers just put in the maps stay
    // valid.
    set.toolkits.push_back(std::move(t));
}

int toolkit_bundle_index(lua_State* L) {
    const Toolkit* t = to_bundle(L, 1);
    const char* key = lua_tostring(L, 2);
    // Any key other than "identifier" reads as nil, as does a bundle whose toolkit is not in the
    // set.
    if (t && key && std::string_view(key) == "identifier")
        lua_pushlstring(L, t->identifier.data(), t->identifier.size());
    else
        lua_pushnil(L);
    return 1;
}

int toolkit_bundle_tostring(lua_State* L) {
    const Toolkit* t = to_bundle(L, 1);
    lua_pushfstring(L, "bundle: %s", t ? t->identifier.c_str() : "?");
    return 1;
}

}  // namespace

std::string resource_name_of(const std::string& file_name) {
    std::string name = file_name;
    // Changes only a to z, whatever the locale: "Info.lua" becomes "INFO.LUA" and other bytes
    // stay. Chunks and images are both stored and looked up under this form.
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return name;
}

void create_toolkit_set(lua_State* L) {
    void* memory = lua_newuserdata(L, sizeof(ToolkitSet));
    // Constructed before the metatable with __gc is attached, so that the collector cannot destroy
    // a set that was never built.
    new (memory) ToolkitSet();
    lua_newtable(L);
    lua_pushcfunction(L, toolkit_set_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    set_registry_slot(L, &kToolkitSetKey);

    // Captured at this moment, so the standard require must already be in the globals; a later
    // replacement of the global does not reach the toolkits.
    lua_getglobal(L, "require");
    set_registry_slot(L, &kStdRequireKey);

    luaL_newmetatable(L, kBundleMeta);
    const luaL_Reg bundle_metamethods[] = {
        {"__index", toolkit_bundle_index},
        {"__tostring", toolkit_bundle_tostring},
        {nullptr, nullptr},
    };
    luaL_register(L, nullptr, bundle_metamethods);
    // With this field, a script's getmetatable() on a bundle gets the string and not the table of
    // functions.
    lua_pushliteral(L, "bundle");
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
}

void load_toolkits(lua_State* L, const HostOptions& options) {
    ToolkitSet* set = toolkit_set(L);
    if (!set) throw std::runtime_error("load_toolkits: the importer is not open");
    if (set->loaded) throw std::runtime_error("load_toolkits: the toolkits are already loaded");
    // Set before any work, so a load that throws halfway cannot be started again on the same
    // state.
    set->loaded = true;

    auto sdk = std::make_unique<Toolkit>();
    if (!options.sdk_source_dir.empty()) {
        sdk->origin = options.sdk_source_dir;
        read_source_tree(*sdk, options.sdk_source_dir);
        // Icons are drawn at build time; the sources have none of their own.
        if (!options.sdk_library.empty() && fs::is_regular_file(options.sdk_library))
            read_library(*sdk, options.sdk_library, false, true);
    } else {
        sdk->origin = options.sdk_library;
        // With an error code, exists() answers false where it would otherwise throw, so a path
        // that cannot be examined gets the same message as an absent one.
        std::error_code ec;
        if (!fs::exists(options.sdk_library, ec))
            throw std::runtime_error(missing_sdk_message(options.sdk_library));
        read_library(*sdk, options.sdk_library, true, true);
    }
    // The SDK goes in first: it gets index 0, and a later toolkit that claims its identifier or
    // one of its exports is the one refused.
    add_toolkit(L, *set, std::move(sdk));

    for (const std::string& path : options.toolkits) {
        auto t = std::make_unique<Toolkit>();
        t->origin = path;
        if (fs::is_directory(path))
            read_folder(*t, path);
        else
            read_library(*t, path, true, true);
        add_toolkit(L, *set, std::move(t));
    }

    // Serves code outside the toolkits' environments; inside one, the toolkit's own _BUNDLE is
    // found first.
    push_bundle(L, *set->toolkits.front());
    lua_setglobal(L, "_BUNDLE");
}

const std::vector<std::unique_ptr<Toolkit>>& loaded_toolkits(lua_State* L) {
    ToolkitSet* set = toolkit_set(L);
    return set ? set->toolkits : kNoToolkits;
}

const Toolkit* find_toolkit(lua_State* L, const std::string& identifier) {
    ToolkitSet* set = toolkit_set(L);
    if (!set) return nullptr;
    auto it = set->by_identifier.find(identifier);
    return it == set->by_identifier.end() ? nullptr : it->second;
}

const Toolkit* exporter_of(lua_State* L, const std::string& module) {
    ToolkitSet* set = toolkit_set(L);
    if (!set) return nullptr;
    auto it = set->exporters.find(module);
    return it == set->exporters.end() ? nullptr : it->second;
}

void push_manifest(lua_State* L, const Toolkit& toolkit) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, toolkit.manifest_ref);
}

// Pushes one value either way: the chunk as a function on true, the error message on false.
bool push_chunk(lua_State* L, const Toolkit& toolkit, const std::string& resource_name) {
    auto it = toolkit.chunks.find(resource_name_of(resource_name));
    if (it == toolkit.chunks.end()) {
        lua_pushfstring(L, "no chunk %s in %s", resource_name_of(resource_name).c_str(),
                        toolkit.origin.c_str());
        return false;
    }
    const Toolkit::Chunk& chunk = it->second;
    if (load_buffer_checked(L, reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size(),
                            chunk.chunk_name.c_str()) != 0)
        return false;
    // In Lua 5.1 each function has its own environment, and functions created by the chunk inherit
    // the one set here before it runs.
    lua_rawgeti(L, LUA_REGISTRYINDEX, toolkit.environment_ref);
    lua_setfenv(L, -2);
    return true;
}

void push_bundle(lua_State* L, const Toolkit& toolkit) {
    // The userdata holds the position and not a pointer, so it is looked up, and checked against
    // the range, at each use.
    auto* index = static_cast<std::size_t*>(lua_newuserdata(L, sizeof(std::size_t)));
    *index = toolkit.index;
    luaL_getmetatable(L, kBundleMeta);
    lua_setmetatable(L, -2);
}

const Toolkit* to_bundle(lua_State* L, int index) {
    void* p = lua_touserdata(L, index);
    // A value without a metatable pushes nothing, so this early return leaves the stack even.
    if (!p || !lua_getmetatable(L, index)) return nullptr;
    luaL_getmetatable(L, kBundleMeta);
    // The metatable must be the bundles' own before the block is read as an index; other userdata
    // could hold anything.
    bool is_bundle = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return is_bundle ? toolkit_at(L, *static_cast<std::size_t*>(p)) : nullptr;
}

const std::vector<std::uint8_t>* find_image(const Toolkit& toolkit, const std::string& file_name,
                                            bool large) {
    std::string name = resource_name_of(file_name);
    if (large) {
        // The mark goes before the extension: "icon.png" gives "ICON~2X.PNG", and "icon" without a
        // dot gives "ICON~2X". A name that already has it stays as it is. If no large image exists
        // the result is null, without falling back to the normal one.
        std::size_t dot = name.rfind('.');
        if (dot == std::string::npos) dot = name.size();
        // dot >= 3 keeps the start position from wrapping for a short name.
        bool already = dot >= 3 && name.compare(dot - 3, 3, "~2X") == 0;
        if (!already) name.insert(dot, "~2X");
    }
    auto it = toolkit.images.find(name);
    return it == toolkit.images.end() ? nullptr : &it->second;
}

namespace {

bool has_chunk(const Toolkit& t, const char* module) {
    return t.chunks.count(resource_name_of(std::string(module) + ".LUA")) != 0;
}

void push_resource_name(lua_State* L, const char* module) {
    lua_pushstring(L, resource_name_of(module).c_str());
}

bool push_module_chunk(lua_State* L, const Toolkit& t, const char* module) {
    return push_chunk(L, t, std::string(module) + ".LUA");
}

}  // namespace

bool toolkit_has_module(const Toolkit& toolkit, const char* module) { return has_chunk(toolkit, module); }

// Returns the module's cached value or runs its chunk in this toolkit's environment; modules the
// toolkit lacks go to the standard require.
int toolkit_require(lua_State* L) {
    const char* name = check_string(L, 1, "require");
    lua_settop(L, 1);
    const Toolkit* t = toolkit_at(L, std::size_t(lua_tointeger(L, lua_upvalueindex(1))));
    if (!t || !has_chunk(*t, name)) {
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_pushvalue(L, 1);
        lua_call(L, 1, 1);
        return 1;
    }
    // stack: name, cache, resource name (the cache key: names differing in
    // case reach the same chunk)
    lua_rawgeti(L, LUA_REGISTRYINDEX, t->required_ref);
    push_resource_name(L, name);
    lua_pushvalue(L, 3);
    lua_rawget(L, 2);
    // The sentinel is still there only while the chunk is running, so meeting it means the module
    // requires itself, directly or through others.
    if (lua_touserdata(L, -1) == &loading_sentinel)
        return luaL_error(L, "require: cycle while loading '%s'", name);
    // Only nil means not loaded, so a chunk that returned false is not run again.
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);

    lua_pushvalue(L, 3);
    lua_pushlightuserdata(L, &loading_sentinel);
    lua_rawset(L, 2);
    bool loaded = push_module_chunk(L, *t, name);
    // The chunk gets the name as the caller wrote it. The call is protected so that the sentinel
    // can be removed before an error goes on; 1 stands for a chunk that did not load, with its
    // message on the stack.
    int status = loaded ? (lua_pushvalue(L, 1), lua_pcall(L, 1, 1, 0)) : 1;
    // stack: name, cache, key, result or error
    if (status == 0 && lua_isnil(L, -1)) {
        // nil in the cache would mean not loaded, so a chunk that returns nothing is recorded as
        // true.
        lua_pop(L, 1);
        lua_pushboolean(L, 1);
    }
    // Replaces the sentinel with the result, or with nil after a failure, so that a later require
    // tries again and does not report a cycle. The result or error stays on top for the return.
    lua_pushvalue(L, 3);
    if (status == 0)
        lua_pushvalue(L, -2);
    else
        lua_pushnil(L);
    lua_rawset(L, 2);
    if (status != 0) return lua_error(L);
    return 1;
}

}  // namespace zephyn
