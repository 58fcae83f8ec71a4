// libmicrohttpd through dlopen: see http_server_library.h.
#include "net/http_server_library.h"

#include <stdexcept>
#include <string>

#include "runtime/shared_library.h"

namespace zephyn {
namespace {

// Builds a table of libmicrohttpd function pointers by looking up each symbol by name, and shares
// that one table with every caller through a function-local static, whose initialisation C++ runs
// in one thread while other first callers wait.
HttpServerLibrary load_http_server_library() {
    const SharedLibrary library(ZEPHYN_MHD_LIBRARY, "HTTP server library");
    HttpServerLibrary m{};
    // The symbol name is only text, so it has to be kept in step with its field by hand; a field
    // added without a lookup here stays null. The pointers outlive `library`, which ends with this
    // function.
    library.find(m.start_daemon, "MHD_start_daemon");
    library.find(m.stop_daemon, "MHD_stop_daemon");
    library.find(m.get_daemon_info, "MHD_get_daemon_info");
    library.find(m.get_connection_info, "MHD_get_connection_info");
    library.find(m.get_connection_values, "MHD_get_connection_values");
    library.find(m.create_response_from_buffer, "MHD_create_response_from_buffer");
    library.find(m.create_response_from_callback, "MHD_create_response_from_callback");
    library.find(m.add_response_header, "MHD_add_response_header");
    library.find(m.queue_response, "MHD_queue_response");
    library.find(m.destroy_response, "MHD_destroy_response");
    library.find(m.suspend_connection, "MHD_suspend_connection");
    library.find(m.resume_connection, "MHD_resume_connection");
    return m;
}

}  // namespace

const HttpServerLibrary& http_server_library() {
    // A static whose initialiser throws is initialised again on the next call.
    static const HttpServerLibrary loaded = load_http_server_library();
    return loaded;
}

}  // namespace zephyn
