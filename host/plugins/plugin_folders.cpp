// The plug-in loader's scan of a search folder (plugin_folders.h).
#include "plugins/plugin_folders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "runtime/lua_util.h"

namespace zephyn {

namespace {

constexpr const char* kScanClass = "zephyn.pluginFolderScan";

// What a scan holds while it pushes its results: a Lua error may cross the
// C frame then, so it lives in a userdata that the collector destroys.
struct Scan {
    std::vector<std::string> names;
    std::string why;
    std::string real;      // the listed folder, resolved, ending in "/"
    std::string chunkname;
    std::string text;
    int dir = -1;

    ~Scan() {
        if (dir >= 0) close(dir);
    }
};

int scan_gc(lua_State* L) {
    static_cast<Scan*>(lua_touserdata(L, 1))->~Scan();
    return 0;
}

bool has_plugin_suffix(const std::string& name) {
    static const std::string kSuffixes[] = {".zpplugin", ".zpdevplugin"};
    for (const std::string& suffix : kSuffixes)
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

// Reads the open file fd into text and closes it; false when it is not a
// regular file that reads, or has more than `limit` bytes (then or while
// it is read). A read of a regular file that gives less than it asked for
// has reached the end, so a file that keeps its size takes one read.
bool read_plain_fd(int fd, std::size_t limit, std::string& text) {
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::size_t>(st.st_size) <= limit;
    if (ok) {
        text.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t got = 0;
        for (;;) {
            if (got == text.size()) text.resize(got + 4096);
            std::size_t asked = text.size() - got;
            ssize_t n = read(fd, &text[got], asked);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            got += static_cast<std::size_t>(n);
            if (got > limit) {
                ok = false;
                break;
            }
            if (static_cast<std::size_t>(n) < asked) break;
        }
        text.resize(got);
    }
    return ok;
}

// Whether openat2 can be used (a kernel before 5.6, or a sandbox that
// filters it, answers ENOSYS or EPERM).
bool g_openat2 = true;

// Opens `path`, "<name>/Info.lua", in dir, following no link on the way
// (the plug-in folder must be a folder of dir itself, not a link to one):
// in one call where the kernel resolves without links, else by opening the
// folder first. -1 when it cannot.
int open_manifest(int dir, const std::string& name, const char* path) {
    if (g_openat2) {
        struct open_how how = {};
        how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
        g_openat2 = false;
    }
    int folder = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    int fd = openat(folder, "Info.lua", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(folder);
    return fd;
}

// The C++ part: lists the plug-in folders' names in the folder, sorted, and
// resolves it. False when the listing fails (scan->why says why).
bool list_folder(Scan* scan, const char* dir) {
    scan->dir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan->dir < 0) {
        scan->why = std::strerror(errno);
        return false;
    }
    int listed = dup(scan->dir);
    DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
    if (d == nullptr) {
        scan->why = std::strerror(errno);
        if (listed >= 0) close(listed);
        return false;
    }
    struct Closer {
        DIR* d;
        ~Closer() { closedir(d); }
    } closer{d};
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(d);
        if (entry == nullptr) break;
        std::string name(entry->d_name);
        if (has_plugin_suffix(name)) scan->names.push_back(std::move(name));
    }
    if (errno != 0) {
        scan->why = std::strerror(errno);
        scan->names.clear();
        return false;
    }
    std::sort(scan->names.begin(), scan->names.end());
    char* real = realpath(dir, nullptr);
    if (real != nullptr) {
        scan->real = real;
        std::free(real);
        if (scan->real.back() != '/') scan->real += '/';
    } else {
        close(scan->dir);
        scan->dir = -1;
    }
    return true;
}

}  // namespace

int scan_plugin_folder(lua_State* L) {
    const char* dir = check_string(L, 1, "scanPluginFolder");
    const lua_Number limit = luaL_checknumber(L, 2);
    if (!(limit >= 0)) return luaL_error(L, "scanPluginFolder: the size limit must be 0 or more");
    const std::size_t size_limit =
        limit < 9007199254740992.0 ? static_cast<std::size_t>(limit) : std::size_t(-1);
    lua_settop(L, 1);
    if (luaL_newmetatable(L, kScanClass)) {
        lua_pushcfunction(L, scan_gc);
        lua_setfield(L, -2, "__gc");
    }
    void* memory = lua_newuserdata(L, sizeof(Scan));
    Scan* scan = new (memory) Scan();
    lua_insert(L, -2);
    lua_setmetatable(L, -2);  // stack: dir, scan
    bool listed = false;
    bool failed = false;
    try {
        listed = list_folder(scan, dir);
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) return luaL_error(L, "scanPluginFolder: out of memory");
    if (!listed) {
        lua_pushnil(L);
        lua_pushlstring(L, scan->why.data(), scan->why.size());
        return 2;
    }
    lua_newtable(L);  // names
    lua_newtable(L);  // canonicals
    lua_newtable(L);  // chunks
    int n = 0;
    for (const std::string& name : scan->names) {
        bool chunk = false;  // Info.lua read
        if (scan->dir >= 0) {
            // Info.lua is opened relative to the listed folder through no
            // link: what is read is what was checked.
            try {
                scan->chunkname.assign("@").append(name).append("/Info.lua");
                int fd = open_manifest(scan->dir, name, scan->chunkname.c_str() + 1);
                if (fd >= 0) chunk = read_plain_fd(fd, size_limit, scan->text);
            } catch (const std::exception&) {
                chunk = false;
            }
        }
        ++n;
        lua_pushlstring(L, name.data(), name.size());
        lua_rawseti(L, 3, n);
        // A manifest that does not compile is left to the loader, which
        // reads it again and reports it.
        bool fast = false;
        if (chunk) {
            fast = load_buffer_checked(L, scan->text.data(), scan->text.size(), scan->chunkname.c_str()) == 0;
            if (fast) lua_rawseti(L, 5, n);
            else lua_pop(L, 1);
        }
        if (fast) {
            lua_pushlstring(L, scan->real.data(), scan->real.size());
            lua_pushlstring(L, name.data(), name.size());
            lua_concat(L, 2);
        } else {
            lua_pushboolean(L, 0);
            lua_rawseti(L, 5, n);
            lua_pushboolean(L, 0);
        }
        lua_rawseti(L, 4, n);
    }
    if (scan->dir >= 0) {
        close(scan->dir);
        scan->dir = -1;
    }
    return 3;
}

}  // namespace zephyn
