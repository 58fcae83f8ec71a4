#include "cli/plugin_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/host.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "services/workspace.h"
#include "view/web_view.h"

extern char** environ;

namespace zephyn {

namespace {

// Upvalue 1: whether to watch the plug-ins' folders.
int run_job(lua_State* L) {
    load_host_lua(L, "cli/plugin_manager.lua");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_call(L, 1, 0);
    return 0;
}

constexpr char kOpenItYourself[] =
    "zephyn: no browser could be opened here (--open needs xdg-open and a desktop); open the "
    "address above in a browser on this computer\n";

// xdg-open, not waited for: the browser may run longer than the dialog.
// Its own messages stay out of the terminal (they would repeat the
// address); without a desktop, or when it fails, one line says what to do.
void open_in_browser(const std::string& address, std::ostream& err) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    pid_t pid = 0;
    bool started = false;
    if ((x11 && *x11) || (wayland && *wayland)) {
        const char* argv[] = {"xdg-open", address.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        started = posix_spawnp(&pid, "xdg-open", &quiet, nullptr, const_cast<char* const*>(argv),
                               environ) == 0;
        posix_spawn_file_actions_destroy(&quiet);
    }
    if (!started) {
        err << kOpenItYourself << std::flush;
        return;
    }
    // A launcher that finds no browser says so by its status.
    std::thread([pid] {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            (void)!::write(2, kOpenItYourself, sizeof kOpenItYourself - 1);
    }).detach();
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
