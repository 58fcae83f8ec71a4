// VoWorkspace.safeExecute and VoWorkspace.shellExecute on the real or the
// recording backend (see workspace.h), and zephyn.workspaceRequests().
//
// Every C function here keeps its C++ state in a userdata (an Outcome, a
// copy of the records) or in helpers that return before anything can raise,
// so that a Lua error never skips a destructor.
#include "services/workspace.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "runtime/configuration.h"
#include "runtime/exit_cleanup.h"
#include "runtime/importer.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"
#include "runtime/profile.h"
#include "services/plain_values.h"
#include "services/process.h"
#include "services/windows_command.h"

namespace zephyn {

struct WorkspaceService {
    bool recording = false;
    double command_timeout = 0;  // seconds; 0: none (Workspace.commandTimeout)
    std::string wine = "wine";   // runs the Windows command interpreter (Workspace.wine)
    std::string wine_prefix;     // its prefix, the host's own (Workspace.winePrefix)
    double status = 0;
    std::string output;
    std::string error_output;
    bool fails = false;
    std::string error;

    std::mutex mutex;
    std::vector<PlainValues> requests;  // each one record table
};

namespace {

char kServiceKey;
char kPageKey;  // the page's hand-off, while a page session runs
constexpr const char* kHolderMeta = "zephyn.workspace.service";
constexpr const char* kOutcomeMeta = "zephyn.workspace.outcome";
constexpr const char* kRequestsMeta = "zephyn.workspace.requests";

using ServicePtr = std::shared_ptr<WorkspaceService>;

// {======================================================================
// Running a process

void run_shell(const char* command, double timeout, Outcome& o) noexcept {
    try {
        run_process({"/bin/sh", "-c", command}, false, true, timeout, "VoWorkspace.safeExecute", o);
    } catch (const std::exception& e) {
        o.failed = true;
        o.message = std::string("VoWorkspace.safeExecute: ") + e.what();
    }
}

void run_program(const char* program, const char* parameters, bool wait, double timeout, Outcome& o) noexcept {
    try {
        std::vector<std::string> args{program};
        for (std::string& a : split_command_line(parameters ? parameters : "")) args.push_back(std::move(a));
        run_process(args, true, wait, timeout, "VoWorkspace.shellExecute", o);
    } catch (const std::exception& e) {
        o.failed = true;
        o.message = std::string("VoWorkspace.shellExecute: ") + e.what();
    }
}

int ws_outcome_gc(lua_State* L) {
    static_cast<Outcome*>(lua_touserdata(L, 1))->~Outcome();
    return 0;
}

Outcome* new_outcome(lua_State* L) {
    auto* o = new (lua_newuserdata(L, sizeof(Outcome))) Outcome();
    if (luaL_newmetatable(L, kOutcomeMeta)) {
        lua_pushcfunction(L, ws_outcome_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    return o;
}

// Pushes exitStatus, output, errorOutput (nothing for a run not waited
// for), or raises the failure.
int push_outcome(lua_State* L, const Outcome& o) {
    if (o.failed) {
        lua_pushlstring(L, o.message.data(), o.message.size());
        return lua_error(L);
    }
    if (!o.waited) return 0;
    lua_pushinteger(L, o.status);
    lua_pushlstring(L, o.output.data(), o.output.size());
    lua_pushlstring(L, o.error_output.data(), o.error_output.size());
    return 3;
}

// {======================================================================
// The module

WorkspaceService* service_of(lua_State* L) {
    int index = lua_upvalueindex(1);
    if (lua_islightuserdata(L, index)) return static_cast<WorkspaceService*>(lua_touserdata(L, index));
    return static_cast<ServicePtr*>(lua_touserdata(L, index))->get();
}

bool on_worker(lua_State* L) { return lua_toboolean(L, lua_upvalueindex(2)); }

// Appends the record table on top of the stack (popped). Never raises.
void add_record(lua_State* L, WorkspaceService& s) noexcept {
    try {
        PlainValues record;
        std::string error;
        if (record.capture(L, lua_gettop(L), 1, "request", error)) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.requests.push_back(std::move(record));
        }
    } catch (...) {
    }
    lua_pop(L, 1);
}

void set_thread_field(lua_State* L) {
    lua_pushstring(L, on_worker(L) ? "worker" : "main");
    lua_setfield(L, -2, "thread");
}

// The recording backend's answer to a call that would wait.
int recorded_result(lua_State* L, const WorkspaceService& s, bool waits) {
    if (s.fails) {
        lua_pushlstring(L, s.error.data(), s.error.size());
        return lua_error(L);
    }
    if (!waits) return 0;
    lua_pushnumber(L, s.status);
    lua_pushlstring(L, s.output.data(), s.output.size());
    lua_pushlstring(L, s.error_output.data(), s.error_output.size());
    return 3;
}

// A string argument that reaches the process as a C string. A NUL byte
// would cut it short and run something other than what was asked.
const char* check_text(lua_State* L, int arg, const char* fname) {
    size_t len = 0;
    const char* text = check_string(L, arg, fname, &len);
    if (std::strlen(text) != len) arg_error(L, arg, fname, "string without NUL bytes expected");
    return text;
}

const char* opt_text(lua_State* L, int arg, const char* fname, const char* fallback) {
    return lua_isnoneornil(L, arg) ? fallback : check_text(L, arg, fname);
}

void check_optional_boolean(lua_State* L, int arg, const char* fname) {
    if (!lua_isnoneornil(L, arg) && !lua_isboolean(L, arg)) type_error(L, arg, fname, "boolean");
}

int ws_safe_execute(lua_State* L) {
    WorkspaceService* s = service_of(L);
    const char* command = check_text(L, 1, "VoWorkspace.safeExecute");
    lua_settop(L, 1);
    if (s->recording) {
        lua_createtable(L, 0, 3);
        lua_pushliteral(L, "safeExecute");
        lua_setfield(L, -2, "operation");
        lua_pushvalue(L, 1);
        lua_setfield(L, -2, "commandLine");
        set_thread_field(L);
        add_record(L, *s);
        return recorded_result(L, *s, true);
    }
    Outcome* o = new_outcome(L);
    run_shell(command, s->command_timeout, *o);
    return push_outcome(L, *o);
}

int ws_shell_execute(lua_State* L) {
    const char* fname = "VoWorkspace.shellExecute";
    WorkspaceService* s = service_of(L);
    const char* program = check_text(L, 1, fname);
    const char* parameters = opt_text(L, 2, fname, nullptr);
    check_optional_boolean(L, 3, fname);
    const char* verb = opt_text(L, 4, fname, "open");
    check_optional_boolean(L, 5, fname);
    bool wait = lua_toboolean(L, 5);
    lua_settop(L, 5);
    if (s->recording) {
        lua_createtable(L, 0, 7);
        lua_pushliteral(L, "shellExecute");
        lua_setfield(L, -2, "operation");
        const char* fields[] = {"program", "parameters", "show", "verb", "wait"};
        for (int i = 0; i < 5; ++i) {
            lua_pushvalue(L, i + 1);
            lua_setfield(L, -2, fields[i]);
        }
        set_thread_field(L);
        add_record(L, *s);
        return recorded_result(L, *s, wait);
    }
    if (std::strcmp(verb, "runas") == 0)
        return luaL_error(L, "%s: the verb 'runas' cannot be carried out: this host has no elevation", fname);
    if (std::strcmp(verb, "open") != 0)
        return luaL_error(L, "%s: unknown verb '%s' (\"open\" expected)", fname, verb);
    Outcome* o = new_outcome(L);
    if (is_cmd(program))
        run_windows_command(s->wine, s->wine_prefix, program, parameters, wait, s->command_timeout,
                            *o);
    else run_program(program, parameters, wait, s->command_timeout, *o);
    return push_outcome(L, *o);
}

// Hands `target` (a folder or a web address) to the desktop's opener,
// xdg-open, without waiting for it.
void run_opener(const char* target, const char* fname, Outcome& o) noexcept {
    try {
        run_process({"xdg-open", target}, true, false, 0, fname, o);
    } catch (const std::exception& e) {
        o.failed = true;
        o.message = std::string(fname) + ": " + e.what();
    }
}

// Logs `text` as an info message of the logger "VoWorkspace".
void log_action(lua_State* L, const char* text) {
    push_imported(L, "ZpLogger");
    lua_pushliteral(L, "VoWorkspace");
    lua_call(L, 1, 1);
    lua_getfield(L, -1, "info");
    lua_insert(L, -2);
    lua_pushstring(L, text);
    lua_call(L, 2, 0);
}

// True when a page session runs: the page's hand-off is set and this is the
// main state (the page has no worker side). Pushes it then.
bool push_page(lua_State* L) {
    if (on_worker(L)) return false;
    push_registry_slot(L, &kPageKey);
    if (lua_isfunction(L, -1)) return true;
    lua_pop(L, 1);
    return false;
}

// Whether the desktop has a launcher that can open a folder: xdg-open, and
// a display for the file manager it starts.
bool has_desktop_launcher() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool display = (x11 && *x11) || (wayland && *wayland);
    return display && !find_executable("xdg-open").empty();
}

// Logs the text on top and hands the value at `target` to the page, which
// push_page pushed below it.
int hand_to_page(lua_State* L, const char* kind, int target) {
    // stack: ..., page, text
    log_action(L, lua_tostring(L, -1));
    lua_pop(L, 1);
    lua_pushstring(L, kind);
    lua_pushvalue(L, target);
    lua_call(L, 2, 0);
    return 0;
}

// Hands `target` (a string on the stack) to xdg-open and logs it for
// `operation`; raises when xdg-open cannot start.
int open_with_opener(lua_State* L, const char* target, const char* fname, const char* operation) {
    Outcome* o = new_outcome(L);
    run_opener(target, fname, *o);
    if (!o->failed) {
        lua_pushfstring(L, "%s: opened %s with xdg-open", operation, target);
        log_action(L, lua_tostring(L, -1));
    }
    return push_outcome(L, *o);
}

// Records { operation =, <field> = the argument at 1, thread = } and gives
// the recording backend's answer to a call that does not wait.
int record_request(lua_State* L, WorkspaceService& s, const char* operation, const char* field) {
    lua_createtable(L, 0, 3);
    lua_pushstring(L, operation);
    lua_setfield(L, -2, "operation");
    lua_pushvalue(L, 1);
    lua_setfield(L, -2, field);
    set_thread_field(L);
    add_record(L, s);
    return recorded_result(L, s, false);
}

// Pushes the absolute form of `path` with every link resolved, or raises
// naming the path and why it cannot be shown.
void push_real_path(lua_State* L, const char* path, const char* fname) {
    char* resolved = realpath(path, nullptr);
    if (!resolved) luaL_error(L, "%s: cannot show '%s': %s", fname, path, std::strerror(errno));
    lua_pushstring(L, resolved);
    std::free(resolved);
}

int ws_show_file(lua_State* L) {
    const char* fname = "VoWorkspace.showFileInOSShellApp";
    WorkspaceService* s = service_of(L);
    const char* path = check_text(L, 1, fname);
    lua_settop(L, 1);
    push_real_path(L, path, fname);
    if (s->recording) return record_request(L, *s, "showFileInOSShellApp", "path");
    // The file manager opens the folder that holds the file or folder;
    // xdg-open cannot select an item in it.
    const char* full = lua_tostring(L, 2);
    const char* slash = std::strrchr(full, '/');
    lua_pushlstring(L, full, slash == full ? 1 : size_t(slash - full));
    const char* folder = lua_tostring(L, 3);
    if (!has_desktop_launcher()) {
        // Without one, the page shows the path; without a page, the caller
        // learns that nothing was shown.
        if (!push_page(L))
            return luaL_error(
                L,
                "%s: cannot show '%s': no desktop launcher (xdg-open, with a display) is at hand",
                fname, folder);
        lua_pushfstring(L, "showFileInOSShellApp: no desktop launcher; the page shows %s", folder);
        return hand_to_page(L, "show", 3);
    }
    int results = open_with_opener(L, folder, fname, "showFileInOSShellApp");
    // The page tells the person what became of it, as it does without one.
    if (push_page(L)) {
        lua_pushstring(L, "shown");
        lua_pushvalue(L, 3);
        lua_call(L, 2, 0);
    }
    return results;
}

// True when `url` begins with "http://" or "https://", in any case.
bool is_web_address(const char* url) {
    for (const char* scheme : {"http://", "https://"}) {
        std::size_t n = std::strlen(scheme);
        if (strncasecmp(url, scheme, n) == 0) return true;
    }
    return false;
}

int ws_open_url(lua_State* L) {
    const char* fname = "VoWorkspace.openUrlInBrowser";
    WorkspaceService* s = service_of(L);
    const char* url = check_text(L, 1, fname);
    lua_settop(L, 1);
    for (const char* c = url; *c; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return luaL_error(L, "%s: the address holds a control character", fname);
    }
    // A plug-in's manifest names the address: other schemes (file:, smb:,
    // an application's own) could open or run anything on the machine.
    if (!is_web_address(url))
        return luaL_error(L, "%s: only http and https addresses can be opened, not '%s'", fname, url);
    if (s->recording) return record_request(L, *s, "openUrlInBrowser", "url");
    // In a page session the person's browser is the page's: it opens the
    // address in a new tab.
    if (push_page(L)) {
        lua_pushfstring(L, "openUrlInBrowser: the page opens %s in a new tab", url);
        return hand_to_page(L, "open", 1);
    }
    return open_with_opener(L, url, fname, "openUrlInBrowser");
}

int ws_requests_gc(lua_State* L) {
    using Records = std::vector<PlainValues>;
    static_cast<Records*>(lua_touserdata(L, 1))->~Records();
    return 0;
}

void copy_records(WorkspaceService& s, std::vector<PlainValues>& into) noexcept {
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        into = s.requests;
    } catch (...) {
    }
}

// zephyn.workspaceRequests (): the recorded calls, oldest first.
int ws_zephyn_requests(lua_State* L) {
    using Records = std::vector<PlainValues>;
    auto* records = new (lua_newuserdata(L, sizeof(Records))) Records();
    if (luaL_newmetatable(L, kRequestsMeta)) {
        lua_pushcfunction(L, ws_requests_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    copy_records(*service_of(L), *records);
    lua_createtable(L, int(records->size()), 0);
    for (std::size_t i = 0; i < records->size(); ++i) {
        (*records)[i].push(L);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

int ws_holder_gc(lua_State* L) {
    static_cast<ServicePtr*>(lua_touserdata(L, 1))->~ServicePtr();
    return 0;
}

// Pushes the module table; upvalue 1 of each function (the service) is at
// `service`.
void push_module(lua_State* L, int service, bool worker) {
    lua_createtable(L, 0, 2);
    lua_pushvalue(L, service);
    lua_pushboolean(L, worker);
    lua_pushcclosure(L, ws_shell_execute, 2);
    lua_setfield(L, -2, "shellExecute");
    lua_pushvalue(L, service);
    lua_pushboolean(L, worker);
    lua_pushcclosure(L, ws_safe_execute, 2);
    lua_setfield(L, -2, "safeExecute");
    lua_pushvalue(L, service);
    lua_pushboolean(L, worker);
    lua_pushcclosure(L, ws_show_file, 2);
    lua_setfield(L, -2, "showFileInOSShellApp");
    lua_pushvalue(L, service);
    lua_pushboolean(L, worker);
    lua_pushcclosure(L, ws_open_url, 2);
    lua_setfield(L, -2, "openUrlInBrowser");
}

// Sets the module's showInOSShellAppTitleNoAccel on the table on top: the
// title of a button that shows a file in the system's file browser, named
// as on the platform the host plays (WIN_ENV), localized by ZSTR.
void set_shell_app_title(lua_State* L) {
    lua_getglobal(L, "WIN_ENV");
    bool win = lua_toboolean(L, -1);
    lua_pop(L, 1);
    lua_getglobal(L, "ZSTR");
    lua_pushstring(L, win ? "$$$/VoWorkspace/ShowInOSShellApp/Win=Show in Explorer"
                          : "$$$/VoWorkspace/ShowInOSShellApp/Mac=Show in Finder");
    lua_call(L, 1, 1);
    lua_setfield(L, -2, "showInOSShellAppTitleNoAccel");
}

// Reads the Workspace settings into `s`; raises for a wrong one.
void read_settings(lua_State* L, WorkspaceService& s) {
    push_configuration_value(L, "Workspace.backend");
    if (lua_type(L, -1) == LUA_TSTRING && std::strcmp(lua_tostring(L, -1), "recording") == 0) {
        s.recording = true;
    } else if (!lua_isnil(L, -1) &&
               !(lua_type(L, -1) == LUA_TSTRING && std::strcmp(lua_tostring(L, -1), "real") == 0)) {
        push_tostring(L, -1);
        luaL_error(L, "Workspace.backend must be \"real\" or \"recording\", got '%s'", lua_tostring(L, -1));
    }
    lua_pop(L, 1);

    push_configuration_value(L, "Workspace.commandTimeout");
    if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TNUMBER || !(lua_tonumber(L, -1) > 0 && lua_tonumber(L, -1) <= 1e9))
            luaL_error(L, "Workspace.commandTimeout must be a number of seconds above 0");
        s.command_timeout = lua_tonumber(L, -1);
    }
    lua_pop(L, 1);

    push_configuration_value(L, "Workspace.wine");
    if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TSTRING || lua_objlen(L, -1) == 0 ||
            std::strlen(lua_tostring(L, -1)) != lua_objlen(L, -1))
            luaL_error(L, "Workspace.wine must name a program");
        s.wine = lua_tostring(L, -1);
    }
    lua_pop(L, 1);

    push_configuration_value(L, "Workspace.winePrefix");
    if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TSTRING || lua_tostring(L, -1)[0] != '/' ||
            std::strlen(lua_tostring(L, -1)) != lua_objlen(L, -1))
            luaL_error(L, "Workspace.winePrefix must be an absolute folder path");
        s.wine_prefix = lua_tostring(L, -1);
    } else {
        s.wine_prefix = user_wine_prefix();
    }
    lua_pop(L, 1);

    push_configuration_value(L, "Workspace.result.status");
    if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TNUMBER) luaL_error(L, "Workspace.result.status must be a number");
        s.status = lua_tonumber(L, -1);
    }
    lua_pop(L, 1);
    struct {
        const char* path;
        std::string* into;
        bool* set;
    } texts[] = {
        {"Workspace.result.output", &s.output, nullptr},
        {"Workspace.result.errorOutput", &s.error_output, nullptr},
        {"Workspace.result.error", &s.error, &s.fails},
    };
    for (auto& t : texts) {
        push_configuration_value(L, t.path);
        if (!lua_isnil(L, -1)) {
            if (lua_type(L, -1) != LUA_TSTRING) luaL_error(L, "%s must be a string", t.path);
            size_t len = 0;
            const char* text = lua_tolstring(L, -1, &len);
            t.into->assign(text, len);
            if (t.set) *t.set = true;
        }
        lua_pop(L, 1);
    }
}

}  // namespace

std::shared_ptr<WorkspaceService> workspace_service(lua_State* L) {
    push_registry_slot(L, &kServiceKey);
    ServicePtr result;
    if (lua_isuserdata(L, -1)) result = *static_cast<ServicePtr*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return result;
}

void set_workspace_page(lua_State* L) {
    set_registry_slot(L, &kPageKey);
}

void push_worker_workspace(lua_State* L, WorkspaceService* service) {
    lua_pushlightuserdata(L, service);
    push_module(L, lua_gettop(L), true);
    lua_remove(L, -2);
}

int open_workspace(lua_State* L) {
    // stack: holder
    auto* holder = new (lua_newuserdata(L, sizeof(ServicePtr))) ServicePtr();
    if (luaL_newmetatable(L, kHolderMeta)) {
        lua_pushcfunction(L, ws_holder_gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    // The command lines' groups end with the host, also when a signal ends it.
    add_exit_hook(end_child_groups);
    *holder = std::make_shared<WorkspaceService>();
    read_settings(L, **holder);
    lua_pushvalue(L, -1);
    set_registry_slot(L, &kServiceKey);

    push_module(L, 1, false);
    set_shell_app_title(L);
    publish(L, "VoWorkspace");
    lua_pushcclosure(L, ws_zephyn_requests, 1);
    set_zephyn_field(L, "workspaceRequests");
    return 0;
}

}  // namespace zephyn
