// The files module (files.h): whole-file reads and atomic writes, folder
// listings and confinement to a folder, for the host's modules and, through
// zephyn.readFile, zephyn.listDir and the plug-in loader's library, for Lua.
#include "runtime/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace fs = std::filesystem;

// Turns the plain file helpers into Lua C functions: each checks its arguments, does the disk
// work, and pushes a result or, in most cases of failure, nil with a reason. Two sets are handed
// out, one through set_zephyn_functions and one in a new table for the plug-in loader. Both
// listing functions share push_names, which keeps the given order and shifts the index by one,
// since Lua arrays start at 1. No state is kept between calls.
void push_names(lua_State* L, const std::vector<std::string>& names) {
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        lua_pushlstring(L, names[i].data(), names[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
}

namespace {

// zephyn.readFile(path): the file's bytes, or nil and a message.
int files_zephyn_read(lua_State* L) {
    const char* path = check_string(L, 1, "readFile");
    bool ok = false;
    {
        // The block ends the life of the file's buffer before the failure message is built, which
        // needs only path, a pointer to the Lua argument.
        WholeFile file = read_whole_file(path);
        if (file.failure == WholeFile::None) {
            lua_pushlstring(L, file.bytes.data(), file.bytes.size());
            ok = true;
        }
    }
    if (!ok) {
        lua_pushnil(L);
        lua_pushfstring(L, "readFile: cannot read '%s'", path);
        return 2;
    }
    return 1;
}

// zephyn.listDir(path): the names in a folder, sorted; or nil and a message.
int files_zephyn_list(lua_State* L) {
    const char* path = check_string(L, 1, "listDir");
    std::vector<std::string> names;
    std::string why;
    if (!sorted_dir_names(path, names, why)) {
        lua_pushnil(L);
        lua_pushfstring(L, "listDir: cannot list '%s': %s", path, why.c_str());
        return 2;
    }
    push_names(L, names);
    return 1;
}

// Returns the count of pushed values, so that a caller can end with it directly. The length is
// passed along because a reason may quote a path that holds a zero byte.
int push_nil_reason(lua_State* L, const std::string& reason) {
    lua_pushnil(L);
    lua_pushlstring(L, reason.data(), reason.size());
    return 2;
}

// canonical(path) -> absolute path with symlinks resolved | nil, reason
int files_canonical(lua_State* L) {
    std::string path = check_string(L, 1, "canonical");
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    if (ec) return push_nil_reason(L, ec.message());
    std::string s = p.string();
    lua_pushlstring(L, s.data(), s.size());
    return 1;
}

// kind(path) -> "directory" | "file" | "other" | nil (follows symlinks)
int files_kind(lua_State* L) {
    const char* path = check_string(L, 1, "kind");
    struct stat st;
    // No result reads as nil in Lua. Since stat follows links, a dangling symlink ends here too.
    if (stat(path, &st) != 0) return 0;
    lua_pushstring(L, S_ISDIR(st.st_mode) ? "directory" : S_ISREG(st.st_mode) ? "file" : "other");
    return 1;
}

// list(dir) -> sorted array of entry names | nil, reason
int files_list(lua_State* L) {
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
    // The test is <= so that an empty last part is still seen: for "a/" the second round starts at
    // 2, the size of the string, finds an empty part and refuses it.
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
int files_resolve_inside(lua_State* L) {
    size_t len = 0;
    const char* root_arg = check_string(L, 1, "resolveInside");
    const char* rel = check_string(L, 2, "resolveInside", &len);
    // Built with its length, since a plain C string would end at the first zero byte and refusal
    // could not find it.
    std::string root = root_arg, relative(rel, len);
    std::string why = refusal(relative);
    if (!why.empty()) return push_nil_reason(L, "refused " + why + ": " + relative);
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return push_nil_reason(L, "cannot read the plug-in folder: " + ec.message());
    // refusal looks only at the text, but a symlink inside the folder may lead out of it, so both
    // paths are resolved before they are compared. A missing file fails here already.
    fs::path target = fs::canonical(base / relative, ec);
    if (ec) return push_nil_reason(L, "no file " + relative + " in the plug-in folder");
    // The added slash keeps a sibling with the same beginning out: for base /p/tool, the target
    // /p/tool2/x starts with "/p/tool2", which differs from "/p/tool/".
    std::string b = base.string() + "/", t = target.string();
    if (t.compare(0, b.size(), b) != 0) return push_nil_reason(L, "refused " + relative + ": it leads outside the plug-in folder");
    if (!fs::is_regular_file(target, ec)) return push_nil_reason(L, relative + " is not a file");
    lua_pushlstring(L, t.data(), t.size());
    return 1;
}

// readFile(path [, maxBytes]) -> contents | nil, reason [, true when the
// file has more than maxBytes]
int files_read(lua_State* L) {
    std::size_t limit = std::size_t(-1);
    // The limit is checked before any std::string exists here, because luaL_checknumber may leave
    // by a Lua error. The range test keeps the conversion to size_t defined, and a fraction is cut
    // off, so 10.7 allows 10 bytes.
    if (!lua_isnoneornil(L, 2)) {
        lua_Number n = luaL_checknumber(L, 2);
        if (n >= 0 && n < 9e15) limit = std::size_t(n);
    }
    std::string path = check_string(L, 1, "readFile");
    WholeFile file = read_whole_file(path, limit);
    if (file.failure == WholeFile::TooLarge) {
        push_nil_reason(L, path + ": more than " + std::to_string(limit) + " bytes");
        lua_pushboolean(L, 1);
        return 3;
    }
    if (file.failure == WholeFile::CannotOpen)
        return push_nil_reason(L, "cannot open " + path + ": " + std::strerror(file.error));
    if (file.failure == WholeFile::CannotRead) return push_nil_reason(L, "cannot read " + path);
    lua_pushlstring(L, file.bytes.data(), file.bytes.size());
    return 1;
}

// The text goes through with its length, so zero bytes are kept, and the file gets the default
// mode 0644. A failed write throws std::runtime_error, which must not pass through Lua's C frames,
// hence with_cpp_errors. Success returns no values.
int files_write_atomic(lua_State* L) {
    size_t len = 0;
    const char* path = check_string(L, 1, "writeFileAtomic");
    const char* text = check_string(L, 2, "writeFileAtomic", &len);
    return with_cpp_errors(L, [&] {
        write_file_atomic(path, std::string(text, len));
        return 0;
    });
}

// This readFile is not the one that open_files registers: it takes a limit and tells a failed open
// from a failed read.
const luaL_Reg kLoaderFunctions[] = {
    {"canonical", files_canonical},
    {"kind", files_kind},
    {"list", files_list},
    {"resolveInside", files_resolve_inside},
    {"readFile", files_read},
    {"writeFileAtomic", files_write_atomic},
    {nullptr, nullptr},
};

}  // namespace

// With a null name luaL_register fills the table on top of the stack, so exactly one new table is
// left for the caller.
void push_file_system_library(lua_State* L) {
    lua_newtable(L);
    luaL_register(L, nullptr, kLoaderFunctions);
}

// Leaves no results for Lua; the array may be local because the functions are registered before it
// goes out of scope.
int open_files(lua_State* L) {
    const luaL_Reg host_functions[] = {
        {"readFile", files_zephyn_read},
        {"listDir", files_zephyn_list},
        {nullptr, nullptr},
    };
    set_zephyn_functions(L, host_functions);
    return 0;
}

}  // namespace zephyn
