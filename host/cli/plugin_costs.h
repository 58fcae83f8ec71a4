// zephyn plugins --costs: per plug-in, its load time, the main thread's
// time in its code, its Lua memory where the host can attribute it and its
// HTTP handler's requests, most main-thread time first.
#pragma once

#include <ostream>

#include "runtime/host_options.h"

namespace zephyn {

// Loads the plug-ins on a host made from `options` and prints the table
// (plugin_costs.lua). Returns the exit status.
int plugin_costs_command(const HostOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zephyn
