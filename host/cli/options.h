// cli/ stands on every other folder and may include any of them, never
// host/modules.cpp, which stands on top.
//
// The command line's commands and options: one table of each, from which
// the parser, the usage text (cli/help.h), the man page and the bash
// completion are all made.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/host_options.h"

namespace zephyn {

// A command line that cannot be run; zephyn prints it with a hint and exits
// with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The commands, as bits of OptionSpec::commands.
enum CommandBit : unsigned {
    kRun = 1,
    kTest = 2,
    kPlugins = 4,
    kPluginManager = 8,
    kInspect = 16,
    kKillswitch = 32,  // only the parent of its sub-commands below
    kNewPlugin = 64,   // reads its own options (cli/new_plugin.h)
    kBisect = 128,
    // killswitch's sub-commands, which read their own options (cli/killswitch.h)
    kKeygen = 1u << 16,
    kPublish = 1u << 17,
    kSimulate = 1u << 18,
};

// Which profile a command was told to use.
enum class ProfileChoice {
    CommandDefault,  // run: temporary; plugins, plugin-manager: the per-user one
    Chosen,          // --profile DIR
    Temporary,       // --temporary-profile
};

// What one command line asks for.
struct CommandLine {
    const struct CommandSpec* command = nullptr;
    HostOptions host;
    ProfileChoice profile = ProfileChoice::CommandDefault;
    bool help = false;          // COMMAND --help
    bool open_browser = false;  // plugin-manager --open
    bool watch = false;         // test, plugin-manager --watch
    bool costs = false;         // plugins --costs
    std::vector<std::string>
        operands;  // run: the script and its arguments; test: files; inspect: the library
};

struct CommandSpec {
    const char* name;
    unsigned bit;
    const char* operands;  // after [options] in the synopsis
    const char* summary;   // what it does, one paragraph
    int min_operands;
    int max_operands;              // -1: any number
    const char* operands_missing;  // the usage error when there are too few
    bool own_options = false;      // options without an apply are operands, for the command to read
    unsigned parent = 0;           // a sub-command: the bit of its command ("killswitch keygen")
};

// How a value is completed in the shell.
enum class ValueKind { None, Word, File, Folder };

struct OptionSpec {
    const char* name;   // "--platform"
    const char* value;  // its placeholder ("win|mac"), nullptr for a flag
    ValueKind kind;
    const char* help;   // one line for the usage text
    const char* more;   // further sentences for the man page and docs, or ""
    unsigned commands;  // CommandBit set of the commands that take it
    // nullptr: an option of an own_options command, handed to it as words
    void (*apply)(CommandLine& line, const std::string& value);
};

// Terminated by an entry whose name is nullptr.
extern const CommandSpec kCommands[];
extern const OptionSpec kOptions[];

const CommandSpec* find_command(const std::string& name);
// The sub-command `name` of `parent` ("keygen" of killswitch), or nullptr.
const CommandSpec* find_subcommand(const CommandSpec& parent, const std::string& name);
// "keygen, publish or simulate": the sub-commands of `parent`.
std::string subcommand_list(const CommandSpec& parent);
bool has_subcommands(const CommandSpec& command);

// Reads argv[first..] of `command`. Throws UsageError for an unknown
// option, an option the command does not take, a bad or missing value and
// a wrong number of operands (not when --help or -h is given).
CommandLine parse_command_line(const CommandSpec& command, int argc, char** argv, int first = 2);

}  // namespace zephyn
