// VoSdkPluginLoader and VoZpPlugin. The loader's logic is Lua (below), run
// once per host with a table of file-system functions written in C++ and
// the HTTP library of plugin_http.cpp.
//
// Manifest keys (Info.lua returns a table):
//   ZpPluginIdentifier   required; letters, digits, ".", "_", "-"
//   ZpPluginName         the name shown to users
//   VERSION              { major =, minor =, revision =, build =, display = }
//   ZpSdkVersion         the SDK version the plug-in was written for
//   ZpSdkMinimumVersion  the oldest SDK it runs on (default ZpSdkVersion)
//   ZpInitPlugin         script run when the plug-in loads enabled
//   ZpPluginInfoProvider script returning the Plug-in Manager's info provider
//   ZpPluginInfoUrl      the plug-in's web site
//   ZpHttpHandler        script returning the HTTP handler function
// Other keys beginning with "Zp" are reported as warnings (misspellings).
//
// Records are VoObservations tables; status words follow the record:
// "broken" (manifest or init script failed), "incompatible" (SDK range),
// "disabled", "warnings" (enabled, with diagnostic messages), "ok".
#include "plugins/plugin_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/event_loop.h"
#include "services/files.h"
#include "runtime/function_context.h"
#include "runtime/importer.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "plugins/plugin_http.h"
#include "cli/spec_runner.h"

namespace zephyn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSearchDirsKey = "zephyn.pluginSearchDirs";
constexpr const char* kPrivateKey = "zephyn.pluginLoader";


// ---- file system functions for the loader (C++ only inside, results pushed last)

int push_nil_reason(lua_State* L, const std::string& reason) {
    lua_pushnil(L);
    lua_pushlstring(L, reason.data(), reason.size());
    return 2;
}

// canonical(path) -> absolute path with symlinks resolved | nil, reason
int fs_canonical(lua_State* L) {
    std::string path = check_string(L, 1, "canonical");
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    if (ec) return push_nil_reason(L, ec.message());
    std::string s = p.string();
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}

// kind(path) -> "directory" | "file" | "other" | nil (follows symlinks)
int fs_kind(lua_State* L) {
    const char* path = check_string(L, 1, "kind");
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    lua_pushstring(L, S_ISDIR(st.st_mode) ? "directory" : S_ISREG(st.st_mode) ? "file" : "other");
    return 1;
}

// list(dir) -> sorted array of entry names | nil, reason
int fs_list(lua_State* L) {
    std::string dir = check_string(L, 1, "list");
    std::vector<std::string> names;
    std::string why;
    if (!sorted_dir_names(dir, names, why)) return push_nil_reason(L, why);
    push_names(L, names);
    return 1;
}

// The reason a relative script path is refused, or "".
std::string refusal(const std::string& relative) {
    if (relative.empty()) return "an empty path";
    if (relative.find('\0') != std::string::npos) return "a path with a zero byte";
    if (relative[0] == '/') return "an absolute path";
    if (relative.find('\\') != std::string::npos) return "a path with a backslash";
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return "a path with '..'";
        if (part.empty() || part == ".") return "a path with an empty or '.' part";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return std::string();
}

// resolveInside(root, relative) -> the canonical path of the regular file
// root/relative, if it lies inside root once symlinks are resolved |
// nil, reason
int fs_resolve_inside(lua_State* L) {
    size_t len = 0;
    const char* root_arg = check_string(L, 1, "resolveInside");
    const char* rel = check_string(L, 2, "resolveInside", &len);
    std::string root = root_arg, relative(rel, len);
    std::string why = refusal(relative);
    if (!why.empty()) return push_nil_reason(L, "refused " + why + ": " + relative);
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return push_nil_reason(L, "cannot read the plug-in folder: " + ec.message());
    fs::path target = fs::canonical(base / relative, ec);
    if (ec) return push_nil_reason(L, "no file " + relative + " in the plug-in folder");
    std::string b = base.string() + "/", t = target.string();
    if (t.compare(0, b.size(), b) != 0) return push_nil_reason(L, "refused " + relative + ": it leads outside the plug-in folder");
    if (!fs::is_regular_file(target, ec)) return push_nil_reason(L, relative + " is not a file");
    lua_pushlstring(L, t.data(), t.size());
    return 1;
}

// readFile(path) -> contents | nil, reason
int fs_read_file(lua_State* L) {
    std::string path = check_string(L, 1, "readFile");
    std::ifstream in(path, std::ios::binary);
    if (!in) return push_nil_reason(L, "cannot open " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return push_nil_reason(L, "cannot read " + path);
    std::string s = text.str();
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}

// Writes through a temporary file in the same folder and renames it over
// `path`, so that readers see the old file or the whole new one; on any
// failure the temporary file is removed.
void write_file_atomic(const std::string& path, const std::string& text) {
    fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    const char* p = text.data();
    std::size_t left = text.size();
    int error = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!error && fchmod(fd, 0644) != 0) error = errno;
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (!error && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

int fs_write_file_atomic(lua_State* L) {
    size_t len = 0;
    const char* path = check_string(L, 1, "writeFileAtomic");
    const char* text = check_string(L, 2, "writeFileAtomic", &len);
    return with_cpp_errors(L, [&] {
        write_file_atomic(path, std::string(text, len));
        return 0;
    });
}

// searchDirs() -> the standard search path: --plugins folders, then those
// added for the case.
int loader_search_dirs(lua_State* L) {
    const auto& dirs = host_of(L).options().plugin_dirs;
    lua_newtable(L);
    int n = 0;
    for (const std::string& d : dirs) {
        lua_pushlstring(L, d.data(), d.size());
        lua_rawseti(L, -2, ++n);
    }
    push_registry_table(L, kSearchDirsKey);
    for (int i = 1;; ++i) {
        lua_rawgeti(L, -1, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        lua_rawseti(L, -3, ++n);
    }
    lua_pop(L, 1);
    return 1;
}

// addErrorHandler(context, fn): fn(info) runs when an error ends the
// context (see function_context.h).
int loader_add_error_handler(lua_State* L) {
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    add_context_error_handler(L, 1);
    return 0;
}

int loader_is_function_context(lua_State* L) {
    lua_pushboolean(L, is_function_context(L, 1));
    return 1;
}

const luaL_Reg kNatives[] = {
    {"canonical", fs_canonical},
    {"kind", fs_kind},
    {"list", fs_list},
    {"resolveInside", fs_resolve_inside},
    {"readFile", fs_read_file},
    {"writeFileAtomic", fs_write_file_atomic},
    {"searchDirs", loader_search_dirs},
    {"addErrorHandler", loader_add_error_handler},
    {"isFunctionContext", loader_is_function_context},
    {nullptr, nullptr},
};

void apply_plugins_option(Host&, lua_State* L, int index) {
    if (!lua_istable(L, index)) luaL_error(L, "a list of plug-in folders expected");
    for (int i = 1;; ++i) {
        lua_rawgeti(L, index, i);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "a list of plug-in folders expected");
        add_plugin_search_dir(L, lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}

// The test runner's case option: plugins = { "DIR", ... }, folders of the
// standard search path, relative to the working directory.
const bool kPluginsOptionRegistered = (register_case_option("plugins", apply_plugins_option), true);

int push_listing(lua_State* L) {
    push_imported(L, "VoSdkPluginLoader");
    lua_pop(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, kPrivateKey);
    lua_getfield(L, -1, "listing");
    lua_call(L, 0, 1);
    return 1;
}

}  // namespace

void add_plugin_search_dir(lua_State* L, const char* dir) {
    push_registry_table(L, kSearchDirsKey);
    lua_pushstring(L, dir);
    lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
    lua_pop(L, 1);
}

int open_plugin_loader(lua_State* L) {
    load_host_lua(L, "plugins/plugin_loader.lua");
    lua_newtable(L);
    luaL_register(L, nullptr, kNatives);
    push_plugin_http_library(L);
    push_event_loop_helpers(L);
    lua_call(L, 3, 3);
    // stack: VoSdkPluginLoader, VoZpPlugin, private
    lua_setfield(L, LUA_REGISTRYINDEX, kPrivateKey);
    publish(L, "VoZpPlugin");
    publish(L, "VoSdkPluginLoader");
    return 0;
}

int plugins_command(const HostOptions& options, std::ostream& out, std::ostream& err) {
    try {
        Host host(options);
        host.load_toolkits();
        lua_State* L = host.state();
        lua_pushcfunction(L, push_listing);
        if (pcall_traceback(L, 0, 1) != 0) {
            err << "zephyn: " << to_std_string(L, -1) << "\n";
            return 1;
        }
        out << to_std_string(L, -1);
        lua_pop(L, 1);
        return 0;
    } catch (const std::exception& e) {
        err << "zephyn: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace zephyn
