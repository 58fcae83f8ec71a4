// zephyn plugins: every plug-in with its status word, status sentence and
// diagnostic messages (the text is plugins_command.lua's), after the kill
// switch's first pass (killswitch_pass.lua) when a service-status address
// is configured.
#pragma once

#include <ostream>

#include "runtime/host_options.h"

namespace zephyn {

// Lists the plug-ins of a host made from `options` on `out`. Returns the
// exit status.
int plugins_command(const HostOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zephyn
