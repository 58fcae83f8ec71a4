#include "cli/plugin_manager.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/host.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "services/workspace.h"
#include "view/web_view.h"

extern char** environ;

namespace zephyn {

namespace {

// Upvalue 1: whether to watch the plug-ins' folders. The job gets the
// page's notes (cli/plugin_manager_page.lua) as a chunk to start.
int run_job(lua_State* L) {
    load_host_lua(L, "cli/plugin_manager.lua");
    lua_pushvalue(L, lua_upvalueindex(1));
    load_host_lua(L, "cli/plugin_manager_page.lua");
    lua_call(L, 2, 0);
    return 0;
}

// xdg-open, not waited for: the browser may run longer than the dialog.
void open_in_browser(const std::string& address, std::ostream& err) {
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        err << "zephyn: cannot run xdg-open; open the address yourself\n";
}

}  // namespace

int plugin_manager_command(const HostOptions& options, bool open_browser, bool watch,
                           std::ostream& out, std::ostream& err) {
    Host host(options);
    host.load_toolkits();
    lua_State* L = host.state();
    std::string address = start_web_view(L);
    out << "Zephyn Plug-in Manager: " << address << "\n"
        << "Open it in a browser on this computer. The command ends when you press Done there.\n"
        << (watch ? "A plug-in is reloaded when a file in its folder changes.\n" : "")
        << std::flush;
    if (open_browser) open_in_browser(address, err);

    lua_pushboolean(L, watch);
    lua_pushcclosure(L, run_job, 1);
    bool failed = pcall_traceback(L, 0, 0) != 0;
    if (failed) {
        err << "zephyn: " << to_std_string(L, -1) << "\n";
        lua_pop(L, 1);
    }
    stop_web_view(L);
    // The dialog has closed: command lines that plug-ins still run end
    // with it (Wine's are left to finish by themselves), so that closing
    // the host, which lets the worker threads finish their jobs, does not
    // wait for them.
    leave_windows_commands();
    end_child_groups();
    // The xdg-open child, if it has ended already.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return failed ? 1 : 0;
}

}  // namespace zephyn
