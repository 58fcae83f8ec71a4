// zephyn plugin-manager: the Plug-in Manager in a browser (the view
// toolkit's browser backend, host/view/web_view.h).
#pragma once

#include <ostream>

#include "runtime/host_options.h"

namespace zephyn {

// Starts a host, prints the page's address to `out` (and opens it with
// xdg-open when `open_browser`), with `watch` reloads each plug-in when a
// file in its folder changes (zephyn.watchPlugins), runs the service-status check of every
// plug-in and shows the Plug-in Manager until it is closed. Returns the
// exit status: 0 once the dialog closed, 1 when the host, the page's
// server or the dialog's code failed (the message on `err`).
int plugin_manager_command(const HostOptions& options, bool open_browser, bool watch,
                           std::ostream& out, std::ostream& err);

}  // namespace zephyn
