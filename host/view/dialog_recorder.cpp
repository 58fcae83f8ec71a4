// VoDialogs and ZpDialogs on the headless backend: every dialog is recorded
// (zephyn.dialogs() returns the records in order) and, on a host with a
// real clock, also written to stderr.
//   message (text [, info [, style]])   kind "message"
//   showErrorDialog (text [, info])     kind "error"
//   showError (error value)             kind "error", the value as text
//   attachErrorDialogToFunctionContext (context)
#include "view/dialog_recorder.h"

#include <cstdio>

#include "runtime/function_context.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

char kRecordsKey;
char kErrorDialogHandlerKey;

// Records { kind =, text =, info =, style = } from the values on the stack
// at text, info and style (0 for absent).
void record(lua_State* L, const char* kind, int text, int info, int style) {
    push_registry_table(L, &kRecordsKey);
    lua_createtable(L, 0, 4);
    lua_pushstring(L, kind);
    lua_setfield(L, -2, "kind");
    const char* fields[] = {"text", "info", "style"};
    int indices[] = {text, info, style};
    for (int i = 0; i < 3; ++i) {
        if (indices[i] == 0 || lua_isnoneornil(L, indices[i])) continue;
        lua_pushvalue(L, indices[i]);
        lua_setfield(L, -2, fields[i]);
    }
    lua_rawseti(L, -2, int(lua_objlen(L, -2)) + 1);
    lua_pop(L, 1);

    if (!host_of(L).options().virtual_time) {
        std::fprintf(stderr, "[%s] %s%s%s\n", kind, lua_tostring(L, text),
                     info && lua_isstring(L, info) ? " - " : "",
                     info && lua_isstring(L, info) ? lua_tostring(L, info) : "");
    }
}

int dlg_message(lua_State* L) {
    check_string(L, 1, "message");
    opt_string(L, 2, "message", nullptr);
    opt_string(L, 3, "message", nullptr);
    lua_settop(L, 3);
    record(L, "message", 1, 2, 3);
    return 0;
}

int dlg_show_error_dialog(lua_State* L) {
    check_string(L, 1, "showErrorDialog");
    opt_string(L, 2, "showErrorDialog", nullptr);
    lua_settop(L, 2);
    record(L, "error", 1, 2, 0);
    return 0;
}

int dlg_show_error(lua_State* L) {
    lua_settop(L, 1);
    push_tostring(L, 1);
    record(L, "error", 2, 0, 0);
    return 0;
}

// Bytes of an error's text that its dialog shows, as the loader keeps of
// a diagnostic (docs/limits.md): a huge message is not shown whole.
constexpr std::size_t kShownErrorBytes = 8192;

// [-1, +1, m] The string on top, cut to kShownErrorBytes (at a whole UTF-8
// character) with how long it was.
void cut_top_text(lua_State* L) {
    std::size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    if (len <= kShownErrorBytes) return;
    std::size_t n = kShownErrorBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    lua_pushlstring(L, text, n);
    lua_pushfstring(L, "\xE2\x80\xA6 (cut: %d bytes in all)", int(len));
    lua_concat(L, 2);
    lua_remove(L, -2);
}

// The error handler that attachErrorDialogToFunctionContext adds: the
// error dialog with the error's message text, and as its info the text
// that names the plug-in whose task it was.
int dlg_error_dialog_handler(lua_State* L) {
    check_table(L, 1, "error dialog");
    lua_settop(L, 1);
    lua_getfield(L, 1, "message");
    if (!lua_isstring(L, 2)) {
        lua_pop(L, 1);
        lua_pushliteral(L, "");
    }
    lua_tostring(L, 2);  // a number becomes its text, as the dialog shows it
    cut_top_text(L);
    lua_getfield(L, 1, "about");
    record(L, "error", 2, lua_type(L, 3) == LUA_TSTRING ? 3 : 0, 0);
    return 0;
}

// attachErrorDialogToFunctionContext (context): an error that ends the
// context is shown in the error dialog with its message text. Attaching
// twice shows it once: the handler is one function, added once.
int dlg_attach_error_dialog(lua_State* L) {
    lua_settop(L, 1);
    push_registry_slot(L, &kErrorDialogHandlerKey);
    add_context_error_handler(L, 1, "attachErrorDialogToFunctionContext", true);
    return 0;
}

// [-0, +1, m] A shallow copy of the table at the absolute index table.
void push_copy(lua_State* L, int table) {
    lua_newtable(L);
    lua_pushnil(L);
    while (lua_next(L, table)) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, -4);
    }
}

// zephyn.dialogs (): copies of the records, oldest first.
int dlg_zephyn_dialogs(lua_State* L) {
    push_registry_table(L, &kRecordsKey);
    int n = int(lua_objlen(L, -1));
    lua_createtable(L, n, 0);
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, -2, i);
        push_copy(L, lua_gettop(L));
        lua_rawseti(L, -3, i);
        lua_pop(L, 1);
    }
    return 1;
}

// Pushes the module table; both modules hold the very same functions.
void push_module(lua_State* L) {
    const luaL_Reg functions[] = {
        {"message", dlg_message},
        {"showErrorDialog", dlg_show_error_dialog},
        {"showError", dlg_show_error},
        {"attachErrorDialogToFunctionContext", dlg_attach_error_dialog},
        {nullptr, nullptr},
    };
    lua_newtable(L);
    luaL_register(L, nullptr, functions);
}

int dlg_show_dialog(lua_State* L) {
    // stack: kind, text, info
    record(L, lua_tostring(L, 1), 2, lua_isnil(L, 3) ? 0 : 3, 0);
    return 0;
}

}  // namespace

void show_dialog(lua_State* L, const std::string& kind, const std::string& text,
                 const std::string& info) {
    lua_pushcfunction(L, dlg_show_dialog);
    lua_pushlstring(L, kind.data(), kind.size());
    lua_pushlstring(L, text.data(), text.size());
    if (info.empty())
        lua_pushnil(L);
    else
        lua_pushlstring(L, info.data(), info.size());
    lua_call(L, 3, 0);
}

void push_dialog_recorder(lua_State* L) { lua_pushcfunction(L, dlg_show_dialog); }

int open_dialogs(lua_State* L) {
    lua_pushcfunction(L, dlg_error_dialog_handler);
    set_registry_slot(L, &kErrorDialogHandlerKey);
    push_module(L);
    push_copy(L, 1);
    publish(L, "ZpDialogs");
    publish(L, "VoDialogs");
    lua_pushcfunction(L, dlg_zephyn_dialogs);
    set_zephyn_field(L, "dialogs");
    return 0;
}

}  // namespace zephyn
