// zephyn killswitch: keys, the published tree of answers and the fleet
// simulation of the kill switch (the Lua halves killswitch.lua and
// killswitch_simulation.lua hold what it does).
#pragma once

#include <ostream>

#include "cli/options.h"

namespace zephyn {

// Runs `zephyn killswitch SUBCOMMAND ...` on a host with the toolkit
// loaded: line.command is the sub-command, the host's options (--sdk,
// --config, --set, ...) are in line.host, its own words in line.operands. Returns the exit status: 0, 1 for a
// refusal or failure (the message on `err`), 2 for a command line that
// cannot be run.
int killswitch_command(const CommandLine& line, std::ostream& out, std::ostream& err);

}  // namespace zephyn
