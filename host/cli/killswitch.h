// zephyn killswitch: keys, the published tree of answers and the fleet
// simulation of the kill switch (the Lua halves killswitch.lua and
// killswitch_simulation.lua hold what it does).
#pragma once

#include <ostream>

namespace zephyn {

// Runs `zephyn killswitch SUBCOMMAND ...` (argv[2] on) on a host with the
// toolkit loaded; the host's options (--sdk, --config, --set, ...) may
// stand among the subcommand's. Returns the exit status: 0, 1 for a
// refusal or failure (the message on `err`), 2 for a command line that
// cannot be run.
int killswitch_command(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace zephyn
