// zephyn: the reference host's command line (the commands and options are
// the tables of cli/options.cpp; zephyn --help lists them).
#include <sys/stat.h>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/bisect.h"
#include "cli/help.h"
#include "cli/inspect.h"
#include "cli/killswitch.h"
#include "cli/new_plugin.h"
#include "cli/options.h"
#include "cli/plugin_costs.h"
#include "cli/plugin_manager.h"
#include "cli/spec_runner.h"
#include "cli/spec_watch.h"
#include "plugins/plugin_loader.h"
#include "runtime/event_loop.h"
#include "runtime/exit_cleanup.h"
#include "runtime/function_context.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/profile.h"

extern "C" {
#include <lualib.h>
}

namespace {

using zephyn::CommandLine;
using zephyn::ProfileChoice;
using zephyn::UsageError;

// [-1, +1, e] Message handler of the script: any error value as its text
// (a table that is not an error text is described), with a traceback.
int script_error_handler(lua_State* L) {
    zephyn::push_error_text(L, 1);
    lua_replace(L, 1);
    return zephyn::traceback_handler(L);
}

int command_run(CommandLine& line) {
    const char* script = line.operands[0].c_str();
    zephyn::Host host(line.host);
    host.load_toolkits();
    lua_State* L = host.state();
    const int argc = static_cast<int>(line.operands.size());

    // arg: the script at 0, its arguments from 1 (as lua.c makes it).
    lua_newtable(L);
    for (int k = 0; k < argc; ++k) {
        lua_pushstring(L, line.operands[k].c_str());
        lua_rawseti(L, -2, k);
    }
    lua_setglobal(L, "arg");

    int status = luaL_loadfile(L, script);
    if (status == 0) {
        int base = lua_gettop(L);
        lua_pushcfunction(L, script_error_handler);
        lua_insert(L, base);
        for (int k = 1; k < argc; ++k) lua_pushstring(L, line.operands[k].c_str());
        status = lua_pcall(L, argc - 1, 0, base);
        lua_remove(L, base);
    }
    if (status != 0) {
        std::cerr << "zephyn: " << zephyn::to_std_string(L, -1) << "\n";
        return 1;
    }
    zephyn::run_event_loop(L);
    // Errors were logged as they happened; the status reports them, and
    // tasks that the loop gave up on (nothing left to wake them).
    bool failed = zephyn::failed_task_count(L) > 0 || zephyn::failed_timer_count(L) > 0 ||
                  zephyn::pending_task_count(L) > 0;
    return failed ? 1 : 0;
}

// plugins and plugin-manager: a --plugins that is not a folder would list
// nothing and look like a search path without plug-ins.
void check_plugin_folders(const CommandLine& line) {
    for (const std::string& dir : line.host.plugin_dirs) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) throw UsageError("--plugins " + dir + ": no such folder");
        if (!S_ISDIR(st.st_mode)) throw UsageError("--plugins " + dir + ": not a folder");
    }
}

// The profile of plugins and plugin-manager: the per-user one unless told
// otherwise, with the user's configuration file read first.
void choose_user_profile(CommandLine& line) {
    if (line.profile != ProfileChoice::CommandDefault) return;
    line.host.profile_dir = zephyn::user_profile_dir();
    std::string config = zephyn::user_config_file();
    struct stat st;
    if (!config.empty() && stat(config.c_str(), &st) == 0)
        line.host.config_files.insert(line.host.config_files.begin(), config);
}

bool is_bisect_step(const std::string& word) {
    for (const char* step : {"start", "yes", "no", "keep", "cancel", "status"})
        if (word == step) return true;
    return false;
}

int run_command(CommandLine& line) {
    const zephyn::CommandSpec& command = *line.command;
    if (line.help) {
        std::cout << zephyn::command_usage(command);
        return 0;
    }
    line.host.command = command.name;
    switch (command.bit) {
    case zephyn::kRun: return command_run(line);
    case zephyn::kTest:
        if (line.watch) return zephyn::watch_spec_files(line.host, line.operands, std::cout);
        return zephyn::run_spec_files(line.host, line.operands, std::cout);
    case zephyn::kPlugins:
        check_plugin_folders(line);
        choose_user_profile(line);
        // Listing only reads: beside a host that writes the profile, it reads it.
        line.host.read_profile_in_use = true;
        if (line.costs) return zephyn::plugin_costs_command(line.host, std::cout, std::cerr);
        return zephyn::plugins_command(line.host, std::cout, std::cerr);
    case zephyn::kPluginManager:
        check_plugin_folders(line);
        choose_user_profile(line);
        return zephyn::plugin_manager_command(line.host, line.open_browser, line.watch, std::cout,
                                              std::cerr);
    case zephyn::kBisect:
        if (!line.operands.empty() && !is_bisect_step(line.operands[0]))
            throw UsageError("bisect: unknown step '" + line.operands[0] +
                             "' (start, yes, no, keep, cancel or status)");
        check_plugin_folders(line);
        choose_user_profile(line);
        return zephyn::bisect_command(line.host, line.operands.empty() ? "status" : line.operands[0],
                                      std::cout, std::cerr);
    case zephyn::kInspect: return zephyn::inspect_command(line.operands[0], std::cout);
    case zephyn::kKillswitch: return zephyn::killswitch_command(line, std::cout, std::cerr);
    case zephyn::kNewPlugin: return zephyn::new_plugin_command(line.operands, std::cout);
    }
    return 2;
}

// zephyn --generate KIND FILE: the build's man page and completion.
int generate(int argc, char** argv) {
    std::string text;
    if (argc != 4 || !zephyn::generated_text(argv[2], text))
        throw UsageError("--generate needs man, bash or markdown and a file");
    std::ofstream out(argv[3], std::ios::binary);
    out << text;
    out.close();
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    zephyn::install_exit_cleanup();
    try {
        if (argc < 2) throw UsageError("no command given");
        std::string command = argv[1];
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << zephyn::usage_text();
            return 0;
        }
        if (command == "--version") return zephyn::version_command(std::cout, std::cerr);
        if (command == "--generate") return generate(argc, argv);
        const zephyn::CommandSpec* spec = zephyn::find_command(command);
        if (!spec) throw UsageError("unknown command '" + command + "'");
        CommandLine line = zephyn::parse_command_line(*spec, argc, argv);
        return run_command(line);
    } catch (const UsageError& e) {
        std::cerr << "zephyn: " << e.what() << "\nTry 'zephyn --help'.\n";
        return 2;
    } catch (const zephyn::ProfileInUse& e) {
        std::cerr << "zephyn: " << e.what() << "\n";
        return zephyn::kProfileInUseStatus;
    } catch (const std::exception& e) {
        std::cerr << "zephyn: " << e.what() << "\n";
        return 1;
    }
}
