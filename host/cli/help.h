// The texts made from the command line's tables (cli/options.h): the usage
// of zephyn and of each command, the man page, the bash completion and the
// options table of docs/host.md. `zephyn --generate KIND FILE` writes the
// last three; the build makes zephyn.1 and zephyn.bash with it.
#pragma once

#include <string>

#include "cli/options.h"

namespace zephyn {

// zephyn --help.
std::string usage_text();
// zephyn COMMAND --help.
std::string command_usage(const CommandSpec& command);
// KIND is "man", "bash" or "markdown"; returns false for another KIND.
bool generated_text(const std::string& kind, std::string& text);

}  // namespace zephyn
