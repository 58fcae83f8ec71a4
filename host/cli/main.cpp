// zephyn: the reference host's command line (the commands and options are
// the tables of cli/options.cpp; zephyn --help lists them).
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "cli/plugins_command.h"
#include "cli/spec_runner.h"
#include "cli/spec_watch.h"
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
    // Works in place: the text made from the error value at 1 replaces it there, where
    // traceback_handler then finds it.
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
    case zephyn::kKeygen:
    case zephyn::kPublish:
    case zephyn::kSimulate: return zephyn::killswitch_command(line, std::cout, std::cerr);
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

// The command whose --help a usage error points at ("zephyn" before one).
std::string g_usage_of = "zephyn";

// A top-level word (--help, --version) takes nothing after it.
void refuse_extra(int argc, char** argv) {
    if (argc > 2)
        throw UsageError(std::string(argv[1]) + " takes no arguments, not '" + argv[2] + "'");
}

// As coreutils do: output that could not be written is an error, also when
// the command itself succeeded (zephyn --help >/dev/full).
int finish_output(int status) {
    std::cout.flush();
    bool failed = !std::cout;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) failed = true;
    if (!failed) return status;
    // errno still holds why the failed write failed, unless something else
    // failed since.
    const int why = errno;
    const bool of_writes = why == ENOSPC || why == EIO || why == EFBIG || why == EDQUOT ||
                           why == EPIPE || why == EBADF;
    std::cerr << "zephyn: write error" << (of_writes ? std::string(": ") + std::strerror(why) : "")
              << "\n";
    return status == 0 ? 1 : status;
}

// The sub-command `word` of `spec`; a usage error names the ones it has.
const zephyn::CommandSpec& subcommand_of(const zephyn::CommandSpec& spec, const std::string& word) {
    const zephyn::CommandSpec* sub = zephyn::find_subcommand(spec, word);
    if (!sub)
        throw UsageError(std::string(spec.name) + " needs " + zephyn::subcommand_list(spec) +
                         ", not '" + word + "'");
    return *sub;
}

int run_main(int argc, char** argv) {
    if (argc < 2) throw UsageError("no command given");
    std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        refuse_extra(argc, argv);
        std::cout << zephyn::usage_text();
        return 0;
    }
    if (command == "--version") {
        refuse_extra(argc, argv);
        return zephyn::version_command(std::cout, std::cerr);
    }
    if (command == "--generate") return generate(argc, argv);
    int first = 2;
    const zephyn::CommandSpec* spec = nullptr;
    // zephyn help [COMMAND [SUB-COMMAND]]
    if (command == "help") {
        if (argc == 2) {
            std::cout << zephyn::usage_text();
            return 0;
        }
        spec = zephyn::find_command(argv[2]);
        if (!spec) throw UsageError("no command '" + std::string(argv[2]) + "'");
        g_usage_of = std::string("zephyn ") + spec->name;
        if (argc > 3 && zephyn::has_subcommands(*spec)) {
            spec = &subcommand_of(*spec, argv[3]);
            g_usage_of = std::string("zephyn ") + spec->name;
            if (argc > 4) throw UsageError(std::string("help takes no more, not '") + argv[4] + "'");
        } else if (argc > 3) {
            throw UsageError(std::string("help takes no more, not '") + argv[3] + "'");
        }
        std::cout << zephyn::command_usage(*spec);
        return 0;
    }
    spec = zephyn::find_command(command);
    if (!spec) {
        if (command.size() > 1 && command[0] == '-') throw UsageError("unknown option " + command);
        throw UsageError("unknown command '" + command + "'");
    }
    g_usage_of = std::string("zephyn ") + spec->name;
    if (zephyn::has_subcommands(*spec)) {
        std::string word = argc > 2 ? argv[2] : "";
        if (word != "--help" && word != "-h") {
            if (word.empty()) throw UsageError(spec->operands_missing);
            spec = &subcommand_of(*spec, word);
            first = 3;
            g_usage_of = std::string("zephyn ") + spec->name;
        }
    }
    CommandLine line = zephyn::parse_command_line(*spec, argc, argv, first);
    return run_command(line);
}

}  // namespace

int main(int argc, char** argv) {
    zephyn::install_exit_cleanup();
    int status;
    try {
        status = run_main(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "zephyn: " << e.what() << "\nTry '" << g_usage_of << " --help'.\n";
        status = 2;
    } catch (const zephyn::ProfileInUse& e) {
        std::cerr << "zephyn: " << e.what() << "\n";
        status = zephyn::kProfileInUseStatus;
    } catch (const std::exception& e) {
        std::cerr << "zephyn: " << e.what() << "\n";
        status = 1;
    }
    return finish_output(status);
}
