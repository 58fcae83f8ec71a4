// zephyn bisect: the search of the plug-in at fault from the command line,
// one step per run, kept in the profile between runs (the page's search,
// plugins/plugin_bisect.lua).
#pragma once

#include <ostream>
#include <string>

#include "runtime/host_options.h"

namespace zephyn {

// Runs `step` ("start", "yes", "no", "keep", "cancel" or "status") on a host
// made from `options` and prints where the search stands. Returns the exit
// status: 0, or 1 when the step was refused (the reason on `err`); throws
// ProfileInUse for a profile that another zephyn writes.
int bisect_command(const HostOptions& options, const std::string& step, std::ostream& out,
                   std::ostream& err);

}  // namespace zephyn
