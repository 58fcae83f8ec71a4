#include "cli/options.h"

#include <cctype>
#include <cstring>

namespace zephyn {

namespace {

constexpr unsigned kHosts =
    kRun | kTest | kPlugins | kPluginManager | kKillswitch | kBisect;  // the commands that start a host
constexpr unsigned kKeepsProfile = kRun | kPlugins | kPluginManager | kBisect;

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

void choose_profile(CommandLine& line, ProfileChoice choice) {
    if (line.profile != ProfileChoice::CommandDefault && line.profile != choice)
        throw UsageError("--profile and --temporary-profile exclude each other");
    line.profile = choice;
}

}  // namespace

const CommandSpec kCommands[] = {
    {"run", kRun, "SCRIPT.lua [args...]",
     "runs SCRIPT.lua on a host with the toolkit loaded, on a temporary profile unless --profile "
     "names one; ends when the script and every task it started have finished (status 1 when the "
     "script, a task or a timer callback failed)",
     1, -1, "run needs a script"},
    {"test", kTest, "FILES...",
     "runs Lua spec files (describe/it), each case on a fresh host with virtual time and a fresh "
     "temporary profile of its own",
     1, -1, "test needs spec files"},
    {"plugins", kPlugins, "",
     "lists the plug-ins of the search path and of the profile, with their status words, status "
     "sentences and diagnostic messages, after a line naming the profile; reads a profile that "
     "another zephyn is writing, without writing it",
     0, 0, nullptr},
    {"plugin-manager", kPluginManager, "",
     "serves the Plug-in Manager as a web page on 127.0.0.1, prints its address, checks every "
     "plug-in's service status, and ends when Done is pressed in the page; refuses a profile that "
     "another zephyn is writing",
     0, 0, nullptr},
    {"inspect", kInspect, "DLL",
     "prints what a toolkit library carries: its manifest, exports, imports, resources and version "
     "block",
     1, 1, "inspect needs exactly one library"},
    {"killswitch", kKillswitch, "keygen|publish|simulate ...",
     "the kill switch's service side: keygen --secret-key FILE makes a signing key; publish "
     "DESCRIPTION.json --out DIR [--secret-key FILE --expires WHEN] writes the static tree of "
     "answers; simulate [--clients N ...] sizes the service for a fleet (docs/kill-switch.md)",
     0, -1, nullptr, true},
    {"new-plugin", kNewPlugin,
     "FOLDER [--provider] [--http] [--spec] [--identifier ID] [--name NAME] [--version V]",
     "writes a new plug-in folder (FOLDER ends in .zpplugin): a manifest with the identifier, name "
     "and version given, and on request an info provider with one section, an HTTP handler and a "
     "spec that passes as written",
     0, -1, nullptr, true},
    {"bisect", kBisect, "[start|yes|no|keep|cancel|status]",
     "finds the plug-in at fault, one step per run: start switches off half of the enabled plug-ins; "
     "after trying the application, yes (the problem still happens) or no (it is gone) narrows the "
     "search until one plug-in is named, which keep leaves switched off; cancel, or the end, switches "
     "every plug-in back as it was; status (the default) says where it stands. Kept in the profile, "
     "the per-user one unless told otherwise; refuses a profile that another zephyn is writing "
     "(docs/plugin-manager.md)",
     0, 1, "bisect takes one step"},
    {nullptr, 0, nullptr, nullptr, 0, 0, nullptr},
};

const OptionSpec kOptions[] = {
    {"--platform", "win|mac", ValueKind::Word, "WIN_ENV or MAC_ENV is true (default: win)", "",
     kHosts,
     [](CommandLine& line, const std::string& v) {
         if (v == "win") line.host.platform = Platform::Win;
         else if (v == "mac") line.host.platform = Platform::Mac;
         else throw UsageError("--platform must be win or mac, not '" + v + "'");
     }},
    {"--language", "LANG", ValueKind::Word, "language of ZSTR texts (default: en)", "", kHosts,
     [](CommandLine& line, const std::string& v) {
         if (v.empty()) throw UsageError("--language needs a language");
         line.host.language = v;
     }},
    {"--translations", "DIR", ValueKind::Folder, "folder of LANG.txt translation files", "", kHosts,
     [](CommandLine& line, const std::string& v) { line.host.translations_dir = v; }},
    {"--config", "FILE", ValueKind::File, "configuration file; repeatable, read in order", "",
     kHosts, [](CommandLine& line, const std::string& v) { line.host.config_files.push_back(v); }},
    {"--set", "KEY.SUB=VALUE", ValueKind::Word,
     "one configuration value, after the files; repeatable", "", kHosts,
     [](CommandLine& line, const std::string& v) {
         if (!is_setting(v)) throw UsageError("--set needs KEY.SUB=VALUE, not '" + v + "'");
         line.host.config_sets.push_back(v);
     }},
    {"--profile", "DIR", ValueKind::Folder, "profile folder (preferences), kept; made if missing",
     "By default run uses a temporary profile, plugins and plugin-manager the per-user one. "
     "A host that writes a profile holds its lock file, zephyn.lock, while it runs.",
     kKeepsProfile,
     [](CommandLine& line, const std::string& v) {
         choose_profile(line, ProfileChoice::Chosen);
         line.host.profile_dir = v;
     }},
    {"--temporary-profile", nullptr, ValueKind::None,
     "a fresh temporary profile, removed when zephyn ends", "", kKeepsProfile,
     [](CommandLine& line, const std::string&) { choose_profile(line, ProfileChoice::Temporary); }},
    {"--sdk", "DLL", ValueKind::File,
     "the SDK library (default: ZEPHYN_SDK when set, else the one beside the program)", "", kHosts,
     [](CommandLine& line, const std::string& v) { line.host.sdk_library = v; }},
    {"--toolkit-source", "DIR", ValueKind::Folder, "run the SDK modules from the sources under DIR",
     "DIR holds toolkit/Info.lua and modules/**.lua, so that errors carry file and line; the icons "
     "still come from the library.",
     kHosts, [](CommandLine& line, const std::string& v) { line.host.sdk_source_dir = v; }},
    {"--toolkit", "PATH", ValueKind::File, "a further toolkit (library or folder); repeatable",
     "A folder holds chunk or .lua files and .png icons, each found by its file name in any case.",
     kHosts, [](CommandLine& line, const std::string& v) { line.host.toolkits.push_back(v); }},
    {"--plugins", "DIR", ValueKind::Folder,
     "a folder of the standard plug-in search path; repeatable",
     "For plugins and plugin-manager a DIR that is not a folder is a usage error (status 2).",
     kHosts, [](CommandLine& line, const std::string& v) { line.host.plugin_dirs.push_back(v); }},
    {"--log-file", "FILE", ValueKind::File,
     "where loggers write (default: configuration, else stderr)", "", kHosts,
     [](CommandLine& line, const std::string& v) { line.host.log_file = v; }},
    {"--open", nullptr, ValueKind::None, "also open the page with xdg-open", "", kPluginManager,
     [](CommandLine& line, const std::string&) { line.open_browser = true; }},
    {"--watch", nullptr, ValueKind::None, "run again after each change of a file it uses",
     "test: runs the spec files again after each change, those whose plug-in folders or own file "
     "changed, else all of them, until Ctrl-C. plugin-manager: reloads a plug-in when a file in its "
     "folder changes.",
     kTest | kPluginManager, [](CommandLine& line, const std::string&) { line.watch = true; }},
    {"--costs", nullptr, ValueKind::None, "what each plug-in cost, the most main-thread time first",
     "", kPlugins, [](CommandLine& line, const std::string&) { line.costs = true; }},
    {"--help", nullptr, ValueKind::None, "print the usage of this command", "",
     kHosts | kInspect | kNewPlugin,
     [](CommandLine& line, const std::string&) { line.help = true; }},
    {nullptr, nullptr, ValueKind::None, nullptr, nullptr, 0, nullptr},
};

const CommandSpec* find_command(const std::string& name) {
    for (const CommandSpec* c = kCommands; c->name; ++c)
        if (name == c->name) return c;
    return nullptr;
}

namespace {

const OptionSpec* find_option(const std::string& name) {
    for (const OptionSpec* o = kOptions; o->name; ++o)
        if (name == o->name) return o;
    return nullptr;
}

// Reads the option at argv[i] (and its value, "--name value" or
// "--name=value"), leaving i at the last word it used.
void read_option(const CommandSpec& command, int argc, char** argv, int& i, CommandLine& line) {
    std::string arg = argv[i];
    std::string name = arg, value;
    bool inline_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
    }
    const OptionSpec* option = find_option(name);
    if (!option && command.own_options) {
        line.operands.push_back(arg);
        return;
    }
    if (!option) throw UsageError("unknown option " + arg);
    if (!(option->commands & command.bit))
        throw UsageError(std::string(command.name) + " does not take " + name);
    if (!option->value) {
        if (inline_value) throw UsageError("option " + name + " takes no value");
    } else {
        if (!inline_value) {
            if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
            value = argv[++i];
        }
        // An empty file or folder name would silently mean "none" or the
        // working directory.
        if (value.empty() && option->kind != ValueKind::Word)
            throw UsageError("option " + name + " needs a value");
    }
    option->apply(line, value);
}

}  // namespace

CommandLine parse_command_line(const CommandSpec& command, int argc, char** argv) {
    CommandLine line;
    line.command = &command;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.rfind("--", 0) == 0) {
            read_option(command, argc, argv, i, line);
        } else {
            line.operands.push_back(arg);
            // What follows run's script is the script's.
            if (command.bit == kRun) options_done = true;
        }
    }
    if (line.help) return line;
    int count = static_cast<int>(line.operands.size());
    if (count < command.min_operands) throw UsageError(command.operands_missing);
    if (command.max_operands >= 0 && count > command.max_operands) {
        if (command.max_operands == 0)
            throw UsageError(std::string(command.name) + " takes no arguments, not '" +
                             line.operands.front() + "'");
        throw UsageError(command.operands_missing);
    }
    return line;
}

}  // namespace zephyn
