// VoSecurityScopedBookmarksUtils.createBookmarkForAlreadyUserApprovedPath
// (path): on a sandboxed Mac this keeps the user's permission to reach a
// path chosen in a panel, so that later runs may open it again. The
// reference host has no sandbox: every path the process may read stays
// readable, so there is nothing to keep. The call checks that it is given
// a non-empty path and returns nothing.
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

constexpr const char* kCreateBookmark = "VoSecurityScopedBookmarksUtils.createBookmarkForAlreadyUserApprovedPath";

int bookmark_create(lua_State* L) {
    size_t length = 0;
    check_string(L, 1, kCreateBookmark, &length);
    if (length == 0) return arg_error(L, 1, kCreateBookmark, "empty path");
    return 0;
}

}  // namespace

int open_bookmarks(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, bookmark_create);
    lua_setfield(L, -2, "createBookmarkForAlreadyUserApprovedPath");
    publish(L, "VoSecurityScopedBookmarksUtils");
    return 0;
}

}  // namespace zephyn
