/*
 * Two constant tables, one of commands and one of options, drive the lookups and the parser that
 * follow them. The find functions turn words into command rows, and such a row is what
 * parse_command_line needs to read the remaining words. The parser goes through those words once,
 * picks the option row by name and by the command's bit, and either lets the row's callback fill
 * in the CommandLine or passes the words on as operands. Bad input leaves as a UsageError, while
 * asking for help or handing on an unrecognised option skips the operand count.
 */
#include "cli/options.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace zephyn {

namespace {

// The parent's own bit, kKillswitch, is left out, so killswitch without a sub-command accepts no
// option but --help.
constexpr unsigned kKillswitchSteps = kKeygen | kPublish | kSimulate;
// Adding a command's bit here gives it the whole group of host options at once, from --platform
// and --config to --log-file.
constexpr unsigned kHosts =
    kRun | kTest | kPlugins | kPluginManager | kKillswitchSteps | kBisect;  // the commands that start a host
// kTest is absent because each test case gets its own temporary profile, so "test --profile DIR"
// ends in "test does not take --profile".
constexpr unsigned kKeepsProfile = kRun | kPlugins | kPluginManager | kBisect;
// The kill switch steps must stay out of this mask: simulate has another --plugins row, which
// takes a number, and the two rows are told apart by their bits alone.
constexpr unsigned kSearchPlugins = kRun | kTest | kPlugins | kPluginManager | kBisect;
// This is the mask of --help. A new command must be reachable from it, directly or through kHosts,
// or its --help is refused as an option it does not take.
constexpr unsigned kEveryCommand = kHosts | kInspect | kKillswitch | kNewPlugin;

// KEY.SUB=VALUE: names ([A-Za-z_][A-Za-z0-9_]*) joined by dots, at least
// two of them, before the first "=".
bool is_setting(const std::string& text) {
    // The first "=" ends the key, so the value may itself contain "=" and dots, and it may be
    // empty: "A.B=" passes.
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    int names = 0;
    std::size_t start = 0;
    // The bound includes eq so that a dot just before the "=" is caught. In "a.=1" eq is 2 and
    // start becomes 2 after "a", and the extra pass finds an empty name there.
    while (start <= eq) {
        std::size_t end = text.find('.', start);
        // A dot after the "=" belongs to the value. In "a.b=1.5" the second search finds the dot
        // at 5, beyond eq at 3, and is cut back to 3.
        if (end == std::string::npos || end > eq) end = eq;
        // An empty name refuses "=1", ".a=1" and "a..b=1".
        if (end == start) return false;
        for (std::size_t k = start; k < end; ++k) {
            // The cast is needed because std::isalpha and std::isdigit are undefined for negative
            // values, which a plain char can hold for bytes above 127.
            unsigned char c = static_cast<unsigned char>(text[k]);
            // A digit is accepted anywhere but at the start of a name: "a.b1=2" passes and
            // "a.1b=2" does not.
            if (!(std::isalpha(c) || c == '_' || (k > start && std::isdigit(c)))) return false;
        }
        ++names;
        start = end + 1;
    }
    // A single name such as "Volume=1" is refused, since a setting needs a table and a key within
    // it.
    return names >= 2;
}

// Records the choice, whichever of the two options comes first. Repeating the same option is
// allowed, and with --profile the last DIR then wins.
void choose_profile(CommandLine& line, ProfileChoice choice) {
    if (line.profile != ProfileChoice::CommandDefault && line.profile != choice)
        throw UsageError("--profile and --temporary-profile exclude each other");
    line.profile = choice;
}

}  // namespace

// The rows must keep three rules. A sub-command's name is its parent's name, one space and its own
// word, because the lookups cut it at that place. operands_missing may be null only where
// min_operands is 0 and max_operands is at most 1, since the parser would otherwise build an error
// from a null pointer. The row with the null name stays last, as it is what ends each loop over
// the table.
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
     "the kill switch's service side: keygen makes a signing key, publish writes the static tree "
     "of answers, simulate sizes the service for a fleet (docs/kill-switch.md); each sub-command "
     "has its own --help",
     1, -1, "killswitch needs keygen, publish or simulate"},
    {"new-plugin", kNewPlugin, "FOLDER",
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
     0, 1, nullptr},
    {"killswitch keygen", kKeygen, "",
     "makes a new Ed25519 signing key: the secret key file (mode 0600, never replaced) and "
     "FILE.pub, whose text is the value of KillSwitch.PublicKey",
     0, 0, nullptr, true, kKillswitch},
    {"killswitch publish", kPublish, "DESCRIPTION.json",
     "writes the whole static tree of answers that the kill switch asks for, at the paths below "
     "KillSwitch.ServerAddress, into a new folder; with --secret-key and --expires each answer "
     "also gets its signature",
     1, 1, "killswitch publish needs one description file", true, kKillswitch},
    {"killswitch simulate", kSimulate, "",
     "models a fleet of clients on virtual time and prints how fast a kill reaches them and the "
     "requests per second at the CDN's edge and at the origin",
     0, 0, nullptr, true, kKillswitch},
    {nullptr, 0, nullptr, nullptr, 0, 0, nullptr},
};

// A name may have several rows, as --watch, --plugins and --secret-key do, provided that their
// command masks do not overlap: the first row that matches the bit is taken, and a second would
// never be reached. A row without a callback belongs only to commands with own_options set,
// because its words end up among the operands.
const OptionSpec kOptions[] = {
    {"--platform", "win|mac", ValueKind::Word, "WIN_ENV or MAC_ENV is true (default: win)", "",
     kHosts,
     [](CommandLine& line, const std::string& v) {
         // The match is exact and case-sensitive, so "Win" is refused.
         if (v == "win") line.host.platform = Platform::Win;
         else if (v == "mac") line.host.platform = Platform::Mac;
         else throw UsageError("--platform must be win or mac, not '" + v + "'");
     }},
    {"--language", "LANG", ValueKind::Word, "language of ZSTR texts (default: en)", "", kHosts,
     [](CommandLine& line, const std::string& v) {
         // The parser lets an empty value through for the Word kind, so it has to be refused here.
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
         // Only the shape of the key is checked before the text is stored whole. Repeated settings
         // keep their command-line order.
         if (!is_setting(v)) throw UsageError("--set needs KEY.SUB=VALUE, not '" + v + "'");
         line.host.config_sets.push_back(v);
     }},
    {"--profile", "DIR", ValueKind::Folder, "profile folder (preferences), kept; made if missing",
     "By default run uses a temporary profile, plugins and plugin-manager the per-user one. "
     "A host that writes a profile holds its lock file, zephyn.lock, while it runs.",
     kKeepsProfile,
     [](CommandLine& line, const std::string& v) {
         // This comes first so that a conflict with --temporary-profile throws before the folder
         // is stored.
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
     kSearchPlugins, [](CommandLine& line, const std::string& v) { line.host.plugin_dirs.push_back(v); }},
    {"--log-file", "FILE", ValueKind::File,
     "where loggers write (default: configuration, else stderr)", "", kHosts,
     [](CommandLine& line, const std::string& v) { line.host.log_file = v; }},
    {"--open", nullptr, ValueKind::None, "also open the page with xdg-open", "", kPluginManager,
     [](CommandLine& line, const std::string&) { line.open_browser = true; }},
    {"--watch", nullptr, ValueKind::None, "run the spec files again after each change",
     "Those whose plug-in folders or own file changed, else all of them, until Ctrl-C.", kTest,
     [](CommandLine& line, const std::string&) { line.watch = true; }},
    {"--watch", nullptr, ValueKind::None, "reload a plug-in when a file in its folder changes", "",
     kPluginManager, [](CommandLine& line, const std::string&) { line.watch = true; }},
    {"--costs", nullptr, ValueKind::None, "what each plug-in cost, the most main-thread time first",
     "", kPlugins, [](CommandLine& line, const std::string&) { line.costs = true; }},
    {"--help", nullptr, ValueKind::None, "print the usage of this command (also -h)", "",
     kEveryCommand, [](CommandLine& line, const std::string&) { line.help = true; }},
    // new-plugin's own, read by cli/new_plugin.cpp
    {"--provider", nullptr, ValueKind::None, "also an info provider with one section", "",
     kNewPlugin, nullptr},
    {"--http", nullptr, ValueKind::None, "also an HTTP handler", "", kNewPlugin, nullptr},
    {"--spec", nullptr, ValueKind::None, "also a spec file that passes as written", "", kNewPlugin,
     nullptr},
    {"--identifier", "ID", ValueKind::Word,
     "the plug-in's reverse-domain identifier (default: com.example. and the folder's name)", "",
     kNewPlugin, nullptr},
    {"--name", "NAME", ValueKind::Word,
     "the plug-in's name (default: the folder's name without .zpplugin)", "", kNewPlugin, nullptr},
    {"--version", "V", ValueKind::Word, "the plug-in's version (default: 1.0.0)", "", kNewPlugin,
     nullptr},
    // killswitch's sub-commands' own, read by cli/killswitch.lua
    {"--secret-key", "FILE", ValueKind::File,
     "the secret key file to write; FILE.pub gets the public key", "", kKeygen, nullptr},
    {"--out", "DIR", ValueKind::Folder, "the new, empty folder of the tree", "", kPublish,
     nullptr},
    {"--secret-key", "FILE", ValueKind::File, "sign each answer with this key (with --expires)",
     "", kPublish, nullptr},
    {"--expires", "WHEN", ValueKind::Word,
     "when the signatures expire: a UTC time such as 2027-02-01T00:00:00Z, or +30d, or +12h", "",
     kPublish, nullptr},
    {"--allow-long-expiry", nullptr, ValueKind::None,
     "no warning when --expires is more than 7 days away", "", kPublish, nullptr},
    {"--clients", "N", ValueKind::Word, "clients in the fleet (default: 10000000)", "", kSimulate,
     nullptr},
    {"--sample", "N", ValueKind::Word,
     "clients simulated, each standing for clients/sample (default: 100000)", "", kSimulate,
     nullptr},
    {"--cache-duration", "SECONDS", ValueKind::Word,
     "KillSwitch.StatusCacheDuration (default: 86400)", "", kSimulate, nullptr},
    {"--period", "SECONDS", ValueKind::Word,
     "seconds between repeated checks (default: the cache duration)", "", kSimulate, nullptr},
    {"--ttl", "SECONDS", ValueKind::Word,
     "the CDN's time to live; 0: no CDN, clients ask the origin (default: 0)", "", kSimulate,
     nullptr},
    {"--edges", "N", ValueKind::Word, "edge caches of the CDN (default: 50)", "", kSimulate,
     nullptr},
    {"--paths", "N", ValueKind::Word,
     "answer paths behind the CDN: services x locales x platforms x versions (default: 576)", "",
     kSimulate, nullptr},
    {"--plugins", "N", ValueKind::Word,
     "table plug-ins per client, the requests of one check (default: 8)", "", kSimulate, nullptr},
    {"--signed", "yes|no", ValueKind::Word, "each answer also fetches its signature (default: no)",
     "", kSimulate, nullptr},
    {"--start", "day|uniform", ValueKind::Word,
     "day: a session a day; uniform: always on, started over one period (default: day)", "",
     kSimulate, nullptr},
    {"--peak", "SHARE", ValueKind::Word,
     "share of the day's starts in the morning peak (default: 0.3)", "", kSimulate, nullptr},
    {"--peak-at", "HH:MM", ValueKind::Word, "centre of the morning peak, UTC (default: 09:00)", "",
     kSimulate, nullptr},
    {"--peak-minutes", "MINUTES", ValueKind::Word,
     "spread (standard deviation) of the morning peak (default: 60)", "", kSimulate, nullptr},
    {"--jitter-minutes", "MINUTES", ValueKind::Word,
     "day-to-day spread of a client's start (default: 30)", "", kSimulate, nullptr},
    {"--session-hours", "HOURS", ValueKind::Word,
     "mean session length, each client's 0.5 to 1.5 times it (default: 8)", "", kSimulate,
     nullptr},
    {"--kill-at", "HH:MM", ValueKind::Word,
     "when the kill is published, on the day after the warm-up (default: 10:00)", "", kSimulate,
     nullptr},
    {"--horizon", "SECONDS", ValueKind::Word,
     "how long after the kill to follow the fleet (default: 259200, three days)", "", kSimulate,
     nullptr},
    {"--step", "SECONDS", ValueKind::Word, "time resolution of the reach figures (default: 60)",
     "", kSimulate, nullptr},
    {"--seed", "N", ValueKind::Word, "seed of the random numbers (default: 1)", "", kSimulate,
     nullptr},
    {nullptr, nullptr, ValueKind::None, nullptr, nullptr, 0, nullptr},
};

// Sub-command rows are skipped, so the single quoted word "killswitch keygen" finds nothing. The
// result points into the constant table, or is nullptr for an unknown name.
const CommandSpec* find_command(const std::string& name) {
    for (const CommandSpec* c = kCommands; c->name; ++c)
        if (!c->parent && name == c->name) return c;
    return nullptr;
}

const CommandSpec* find_subcommand(const CommandSpec& parent, const std::string& name) {
    // The parent test must come first: it guarantees that the row's name is long enough for the
    // offset. For "killswitch", 10 letters plus the space give 11, and "killswitch keygen" from
    // there on is "keygen".
    for (const CommandSpec* c = kCommands; c->name; ++c)
        if (c->parent == parent.bit && name == c->name + std::strlen(parent.name) + 1) return c;
    return nullptr;
}

// The answer comes from the parent fields of the table, so a new sub-command row needs no change
// here.
bool has_subcommands(const CommandSpec& command) {
    for (const CommandSpec* c = kCommands; c->name; ++c)
        if (c->parent == command.bit) return true;
    return false;
}

// The names are gathered before they are joined because the separator depends on knowing which one
// is last.
std::string subcommand_list(const CommandSpec& parent) {
    std::vector<std::string> names;
    for (const CommandSpec* c = kCommands; c->name; ++c)
        if (c->parent == parent.bit) names.push_back(c->name + std::strlen(parent.name) + 1);
    std::string out;
    // The first name gets no separator, the last gets " or " and those between get a comma. Two
    // names give "a or b", one stands alone, and none gives an empty string.
    for (std::size_t k = 0; k < names.size(); ++k)
        out += (k == 0 ? "" : k + 1 == names.size() ? " or " : ", ") + names[k];
    return out;
}

namespace {

// The row of `name` that `bit` takes, else any row of that name.
const OptionSpec* find_option(const std::string& name, unsigned bit) {
    // Remembering a row of the right name but the wrong command lets read_option tell a misplaced
    // option from an unknown one.
    const OptionSpec* any = nullptr;
    for (const OptionSpec* o = kOptions; o->name; ++o) {
        if (name != o->name) continue;
        // For simulate, "--plugins" passes over the folder row, whose mask lacks that bit, and
        // goes on to the row that takes a number.
        if (o->commands & bit) return o;
        if (!any) any = o;
    }
    return any;
}

// Reads the option at argv[i] (and its value, "--name value" or
// "--name=value"), leaving i at the last word it used. Returns false when
// the word went to the command's own reading unrecognised.
bool read_option(const CommandSpec& command, int argc, char** argv, int& i, CommandLine& line) {
    std::string arg = argv[i];
    // Only the bare word is an alias. "-h=x" is not rewritten and is looked up under the name
    // "-h", which has no row.
    if (arg == "-h") arg = "--help";
    std::string name = arg, value;
    bool inline_value = false;
    // Splitting at the first "=" keeps later ones in the value: "--set=A.B=1" gives the name
    // "--set" and the value "A.B=1".
    if (auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
    }
    const OptionSpec* option = find_option(name, command.bit);
    // The whole word is handed on, but a value in the following word is not, as nothing here says
    // whether the option takes one. The parser then reads that word as its own option or operand.
    if (command.own_options && !option) {
        line.operands.push_back(arg);
        return false;
    }
    if (!option) throw UsageError("unknown option " + arg);
    // This also holds for commands that read their own options: "new-plugin --profile" is refused
    // here and never reaches the command, because the name has a row.
    if (!(option->commands & command.bit))
        throw UsageError(std::string(command.name) + " does not take " + name);
    // Testing the flag rather than the value's text refuses "--watch=" as well as "--watch=1".
    if (!option->value) {
        if (inline_value) throw UsageError("option " + name + " takes no value");
    } else {
        if (!inline_value) {
            // The following word is taken whatever it looks like, so "--config --help" names a
            // file called "--help". A value is missing only when the words run out.
            if (i + 1 >= argc) throw UsageError("option " + name + " needs a value");
            // i is the caller's loop index, so advancing it here keeps the value from being read
            // again as an operand.
            value = argv[++i];
        }
        // An empty file or folder name would silently mean "none" or the
        // working directory.
        if (value.empty() && option->kind != ValueKind::Word)
            throw UsageError("option " + name + " needs a value");
    }
    if (option->apply) {
        option->apply(line, value);
    } else {
        // Both spellings reach the command in one form: "--name=Foo" and "--name Foo" each become
        // the two words "--name" and "Foo", and a flag becomes one.
        line.operands.push_back(name);
        if (option->value) line.operands.push_back(value);
    }
    return true;
}

}  // namespace

// The result keeps the address of `command`, which therefore has to outlive it; rows of kCommands
// do.
CommandLine parse_command_line(const CommandSpec& command, int argc, char** argv, int first) {
    CommandLine line;
    line.command = &command;
    bool options_done = false, unrecognised = false;
    std::vector<std::string> plain;  // the operands that are no option
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // The first "--" is dropped and ends the options. A later one, or one after run's script,
        // is kept as an operand.
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            // read_option may move i past a value. An unrecognised word does not stop the loop, so
            // errors in later options are still thrown.
            if (!read_option(command, argc, argv, i, line)) unrecognised = true;
        } else {
            // operands keeps these words in order among the options handed on, while plain holds
            // them alone, for the count and the messages.
            line.operands.push_back(arg);
            plain.push_back(arg);
            // What follows run's script is the script's.
            if (command.bit == kRun) options_done = true;
        }
    }
    // An option that the command reads itself is its to refuse.
    if (line.help || unrecognised) return line;
    // The count is signed because max_operands uses -1 for no limit; compared as unsigned, -1
    // would become a huge number.
    int count = static_cast<int>(plain.size());
    if (count < command.min_operands) throw UsageError(command.operands_missing);
    if (command.max_operands >= 0 && count > command.max_operands) {
        // The count is above the limit, so plain has at least one word here and at least two in
        // the next case. "inspect a.dll b.dll" thus names both words in its message.
        if (command.max_operands == 0)
            throw UsageError(std::string(command.name) + " takes no arguments, not '" +
                             plain.front() + "'");
        if (command.max_operands == 1)
            throw UsageError(std::string(command.name) + " takes one argument, not '" +
                             plain[0] + "' and '" + plain[1] + "'");
        // A row with a limit of two or more needs its operands_missing text, which then serves for
        // too many operands as well as too few.
        throw UsageError(command.operands_missing);
    }
    return line;
}

}  // namespace zephyn
