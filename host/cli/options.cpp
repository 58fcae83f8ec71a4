#include "cli/options.h"

#include <set>
#include <string>

namespace zephyn {

const char kUsage[] =
    "usage: zephyn run [options] SCRIPT.lua [args...]\n"
    "       zephyn test [options] FILES...\n"
    "       zephyn plugins [options]\n"
    "       zephyn inspect DLL\n"
    "       zephyn --help\n"
    "\n"
    "run      runs SCRIPT.lua on a host with the toolkit loaded; ends when the\n"
    "         script and every task it started have finished (status 1 when\n"
    "         the script, a task or a timer callback failed)\n"
    "test     runs Lua spec files (describe/it), each case on a fresh host\n"
    "         with virtual time and a fresh profile (so no --profile)\n"
    "plugins  lists the plug-ins of the search path and of the profile, with\n"
    "         their status words, status sentences and diagnostic messages\n"
    "inspect  prints what a toolkit library carries: its manifest, exports,\n"
    "         imports, resources and version block\n"
    "\n"
    "options of run, test and plugins:\n"
    "  --platform win|mac      WIN_ENV or MAC_ENV is true (default: win)\n"
    "  --language LANG         language of ZSTR texts (default: en)\n"
    "  --translations DIR      folder of LANG.txt translation files\n"
    "  --config FILE           configuration file; repeatable, read in order\n"
    "  --set KEY.SUB=VALUE     one configuration value, after the files; repeatable\n"
    "  --profile DIR           preferences folder (default: a fresh temporary one)\n"
    "  --sdk DLL               the SDK library (default: the one this build made)\n"
    "  --toolkit-source DIR    run the SDK modules from the sources under DIR\n"
    "  --toolkit PATH          a further toolkit (library or folder); repeatable\n"
    "  --plugins DIR           a folder of the standard plug-in search path; repeatable\n"
    "  --log-file FILE         where loggers write (default: configuration, else stderr)\n";

bool parse_option(int argc, char** argv, int& i, HostOptions& options) {
    std::string arg = argv[i];
    static const std::set<std::string> with_value = {
        "--platform", "--language", "--translations", "--config", "--set", "--profile",
        "--sdk", "--toolkit-source", "--toolkit", "--plugins", "--log-file"};
    std::string name = arg, value;
    bool inline_value = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
    }
    if (!with_value.count(name)) return false;
    if (!inline_value) {
        if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
        value = argv[++i];
    }
    if (name == "--platform") {
        if (value == "win") options.platform = Platform::Win;
        else if (value == "mac") options.platform = Platform::Mac;
        else throw UsageError("--platform must be win or mac, not '" + value + "'");
    } else if (name == "--language") {
        if (value.empty()) throw UsageError("--language needs a language");
        options.language = value;
    } else if (name == "--translations") {
        options.translations_dir = value;
    } else if (name == "--config") {
        options.config_files.push_back(value);
    } else if (name == "--set") {
        if (value.find('=') == std::string::npos)
            throw UsageError("--set needs KEY.SUB=VALUE, not '" + value + "'");
        options.config_sets.push_back(value);
    } else if (name == "--profile") {
        options.profile_dir = value;
    } else if (name == "--sdk") {
        options.sdk_library = value;
    } else if (name == "--toolkit-source") {
        options.sdk_source_dir = value;
    } else if (name == "--toolkit") {
        options.toolkits.push_back(value);
    } else if (name == "--plugins") {
        options.plugin_dirs.push_back(value);
    } else if (name == "--log-file") {
        options.log_file = value;
    }
    return true;
}

}  // namespace zephyn
