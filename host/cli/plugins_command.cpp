#include "cli/plugins_command.h"

#include "cli/command_host.h"
#include "plugins/plugin_loader.h"
#include "runtime/configuration.h"
#include "runtime/event_loop.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "services/workspace.h"

namespace zephyn {

namespace {

// The task of the kill switch's first pass (VoServiceStatus.checkAllPlugins).
constexpr const char* kPassTask = "KillSwitch Check All Plugins";

// [-0, +1, e] Starts the pass (killswitch_pass.lua); the step that then
// shows the messages of the plug-ins it switched off.
int start_pass(lua_State* L) {
    load_host_lua(L, "cli/killswitch_pass.lua");
    lua_call(L, 0, 1);
    lua_getfield(L, -1, "showMessages");
    lua_remove(L, -2);
    return 1;
}

int pass_finished(lua_State* L) {
    lua_pushboolean(L, pending_task_count(L, kPassTask) == 0);
    return 1;
}

// Runs the loop until the pass has ended: plug-ins' own tasks (such as a
// command line an init script started) do not hold the listing up.
int run_pass(lua_State* L) {
    lua_pushcfunction(L, pass_finished);
    run_event_loop_until(L, -1);
    return 0;
}

// [-0, +1, e] The listing's text (plugins_command.lua on the loader's
// records).
int push_listing(lua_State* L) {
    load_host_lua(L, "cli/plugins_command.lua");
    push_plugin_loader_internals(L);
    lua_call(L, 1, 1);
    lua_getfield(L, -1, "text");
    lua_remove(L, -2);
    return 1;
}

}  // namespace

int plugins_command(const HostOptions& options, std::ostream& out, std::ostream& err) {
    return run_on_host(options, err, [&](Host& host) {
        lua_State* L = host.state();
        // With a service-status address configured, the kill switch's first
        // pass runs before the listing, and its messages follow on stderr.
        // The pass stores the service's answers: beside the host that
        // writes the profile, that host's own pass is left to it.
        push_configuration_value(L, "KillSwitch.ServerAddress");
        bool kill_switch = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (kill_switch && host.profile_read_only()) {
            err << "zephyn: the kill switch's first pass is left to " << host.profile_holder()
                << ", which writes the profile\n";
        } else if (kill_switch) {
            lua_pushcfunction(L, start_pass);
            if (!call_step(L, 0, 1, err)) return 1;
            lua_pushcfunction(L, run_pass);
            if (!call_step(L, 0, 0, err)) return 1;
            if (!call_step(L, 0, 0, err)) return 1;
        }
        lua_pushcfunction(L, push_listing);
        if (!call_step(L, 0, 1, err)) return 1;
        out << host.profile_line() << "\n" << to_std_string(L, -1) << std::flush;
        lua_pop(L, 1);
        // Command lines that plug-ins started end with the listing (Wine's
        // are left to finish by themselves), so that closing the host does
        // not wait for them.
        leave_windows_commands();
        end_child_groups();
        return 0;
    });
}

}  // namespace zephyn
