// libmicrohttpd, loaded when the first HTTP server of any kind starts (the
// plug-ins' servers, the browser backend's web server, the scripted test
// server) rather than at every start of the host: most runs never listen,
// and the library brings the TLS libraries with it. The host does not link
// it; every user calls it through this table of its functions.
#pragma once

#include <microhttpd.h>

namespace zephyn {

struct HttpServerLibrary {
    decltype(&MHD_start_daemon) start_daemon;
    decltype(&MHD_stop_daemon) stop_daemon;
    decltype(&MHD_get_daemon_info) get_daemon_info;
    decltype(&MHD_get_connection_info) get_connection_info;
    decltype(&MHD_get_connection_values) get_connection_values;
    decltype(&MHD_create_response_from_buffer) create_response_from_buffer;
    decltype(&MHD_create_response_from_callback) create_response_from_callback;
    decltype(&MHD_add_response_header) add_response_header;
    decltype(&MHD_queue_response) queue_response;
    decltype(&MHD_destroy_response) destroy_response;
    decltype(&MHD_suspend_connection) suspend_connection;
    decltype(&MHD_resume_connection) resume_connection;
};

// The library's functions, loaded on the first call; it stays loaded for
// the rest of the run. Throws std::runtime_error naming the library when it
// cannot be loaded or lacks a function (and tries again on the next call).
// Call it before starting a daemon: the daemon's threads then find it
// loaded.
const HttpServerLibrary& http_server_library();

}  // namespace zephyn
