// ZpDialogs.message, ZpDialogs.messageWithDoNotShow and
// ZpDialogs.resetDoNotShowFlag (also in VoDialogs): messages asked as
// questions of the view toolkit, with do-not-show choices kept in the user
// preferences. The Lua half (dialog_messages.lua) holds the behaviour; it
// runs when the view toolkit opens (open_view_toolkit in view/view.h).
#include "runtime/host_lua.h"
#include "runtime/platform_module.h"
#include "view/dialog_recorder.h"
#include "view/view.h"

namespace zephyn {

int load_dialog_messages(lua_State* L) {
    load_host_lua(L, "view/dialog_messages.lua");
    push_view_questions(L);
    if (!lua_istable(L, -1))
        return luaL_error(L, "dialog messages: the view questions are not open");
    push_dialog_recorder(L);
    push_published(L, "VoDialogs");
    push_published(L, "ZpDialogs");
    lua_call(L, 4, 0);
    return 0;
}

}  // namespace zephyn
