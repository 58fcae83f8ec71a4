#include "cli/plugin_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "cli/command_host.h"
#include "runtime/file_io.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"
#include "services/workspace.h"
#include "view/web_view.h"

// POSIX leaves this declaration to the program; posix_spawnp gives the child this environment.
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

// A page in the profile that sends the browser on to `address`: a new file
// (mode 0600, a name of its own) that only the user can read, so that the
// page's token is in no command line and no environment of any process.
// Its path, or "" when it cannot be written.
std::string write_opening_page(const std::string& profile_dir, const std::string& address) {
    std::string path = profile_dir + "/open-plugin-manager-XXXXXX.html";
    int fd = mkstemps(path.data(), 5);
    if (fd < 0) return "";
    std::string page =
        "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
        "<title>Zephyn Plug-in Manager</title>\n"
        "<script>location.replace(\"" + address + "\")</script>\n"
        "<a href=\"" + address + "\">Open the Plug-in Manager</a>\n";
    bool written = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        return "";
    }
    return path;
}

constexpr char kOpenItYourself[] =
    "zephyn: no browser could be opened here (--open needs xdg-open and a desktop); open the "
    "address above in a browser on this computer\n";

// xdg-open on the opening page, not waited for: the browser may run longer
// than the dialog. Its own messages stay out of the terminal; without a
// desktop, or when it fails, one line says what to do.
void open_in_browser(const std::string& page, std::ostream& err) {
    if (page.empty()) {
        err << "zephyn: cannot write the page that opens the address; open the address yourself\n";
        return;
    }
    std::string url = "file://" + url_escaped_path(page);
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    pid_t pid = 0;
    bool started = false;
    if ((x11 && *x11) || (wayland && *wayland)) {
        const char* argv[] = {"xdg-open", url.c_str(), nullptr};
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
    return run_on_host(options, err, [&](Host& host) {
        lua_State* L = host.state();
        std::string address = start_web_view(L);
        out << "Zephyn Plug-in Manager: " << address << "\n"
            << "Open it in a browser on this computer. The command ends when you press Done there.\n"
            << (watch ? "A plug-in is reloaded when a file in its folder changes.\n" : "")
            << std::flush;
        std::string opening_page;
        if (open_browser) {
            opening_page = write_opening_page(host.options().profile_dir, address);
            open_in_browser(opening_page, err);
        }

        lua_pushboolean(L, watch);
        lua_pushcclosure(L, run_job, 1);
        bool failed = !call_step(L, 0, 0, err);
        stop_web_view(L);
        if (!opening_page.empty()) unlink(opening_page.c_str());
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
    });
}

}  // namespace zephyn
