#include "cli/options.h"

#include <cctype>
#include <set>
#include <string>

namespace zephyn {

const char kUsage[] =
    "usage: zephyn run [options] SCRIPT.lua [args...]\n"
    "       zephyn test [options] [--watch] FILES...\n"
    "       zephyn plugins [options] [--costs]\n"
    "       zephyn plugin-manager [options] [--open] [--watch]\n"
    "       zephyn inspect DLL\n"
    "       zephyn new-plugin FOLDER [--provider] [--http] [--spec] [--identifier ID]\n"
    "                         [--name NAME] [--version V]\n"
    "       zephyn --help\n"
    "\n"
    "run      runs SCRIPT.lua on a host with the toolkit loaded; ends when the\n"
    "         script and every task it started have finished (status 1 when\n"
    "         the script, a task or a timer callback failed)\n"
    "test     runs Lua spec files (describe/it), each case on a fresh host\n"
    "         with virtual time and a fresh profile (so no --profile); --watch:\n"
    "         again after each change of a file they use, until Ctrl-C\n"
    "plugins  lists the plug-ins of the search path and of the profile, with\n"
    "         their status words, status sentences and diagnostic messages;\n"
    "         --costs: what each one cost, the most main-thread time first\n"
    "plugin-manager\n"
    "         serves the Plug-in Manager as a web page on 127.0.0.1, prints its\n"
    "         address (--open: opens it with xdg-open), checks every plug-in's\n"
    "         service status, and ends when Done is pressed in the page;\n"
    "         --watch: reloads a plug-in when a file in its folder changes\n"
    "inspect  prints what a toolkit library carries: its manifest, exports,\n"
    "         imports, resources and version block\n"
    "new-plugin writes a new plug-in folder (FOLDER ends in .zpplugin): a manifest\n"
    "         and, when asked, an info provider, an HTTP handler and a spec\n"
    "\n"
    "options of run, test, plugins and plugin-manager:\n"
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

namespace {

// KEY.SUB=VALUE: names ([A-Za-z_][A-Za-z0-9_]*) joined by dots, at least
// two of them, before the first "=".
bool is_setting(const std::string& text) {
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    int names = 0;
    std::size_t start = 0;
    while (start <= eq) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos || end > eq) end = eq;
        if (end == start) return false;
        for (std::size_t k = start; k < end; ++k) {
            unsigned char c = static_cast<unsigned char>(text[k]);
            if (!(std::isalpha(c) || c == '_' || (k > start && std::isdigit(c)))) return false;
        }
        ++names;
        start = end + 1;
    }
    return names >= 2;
}

}  // namespace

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
    // An empty file or folder name would silently mean "none" or the
    // working directory.
    if (value.empty() && name != "--platform" && name != "--language")
        throw UsageError("option " + name + " needs a value");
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
        if (!is_setting(value)) throw UsageError("--set needs KEY.SUB=VALUE, not '" + value + "'");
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
