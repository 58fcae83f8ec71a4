// ZpDialogs.message, ZpDialogs.messageWithDoNotShow and
// ZpDialogs.resetDoNotShowFlag (also in VoDialogs): messages asked as
// questions of the view toolkit, with do-not-show choices kept in the user
// preferences. The Lua half (dialog_messages.lua) holds the behaviour and
// returns the three functions, which go into both tables; it runs when the
// view toolkit opens (open_view_toolkit in view/view.h).
#include "runtime/host_lua.h"
#include "runtime/platform_module.h"
#include "view/dialog_recorder.h"
#include "view/view.h"

namespace zephyn {

namespace {

// [-0, +0, e] Sets every field of the table at `from` in the table at `into`.
void put_fields(lua_State* L, int from, int into) {
    lua_pushnil(L);
    while (lua_next(L, from)) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_settable(L, into);
    }
}

}  // namespace

int load_dialog_messages(lua_State* L) {
    push_published(L, "VoDialogs");  // 1
    push_published(L, "ZpDialogs");  // 2
    load_host_lua(L, "view/dialog_messages.lua");
    push_view_questions(L);
    if (!lua_istable(L, -1))
        return luaL_error(L, "dialog messages: the view questions are not open");
    push_dialog_recorder(L);
    lua_getfield(L, 1, "message");
    lua_call(L, 3, 1);
    // stack: VoDialogs, ZpDialogs, messages
    put_fields(L, 3, 1);
    put_fields(L, 3, 2);
    lua_pop(L, 3);
    return 0;
}

}  // namespace zephyn
