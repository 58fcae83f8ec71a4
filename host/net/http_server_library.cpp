// libmicrohttpd through dlopen: see http_server_library.h.
#include "net/http_server_library.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include <dlfcn.h>

namespace zephyn {
namespace {

HttpServerLibrary load_http_server_library() {
    // RTLD_NOW resolves the library's symbols here, so an unmet dependency fails at load and not
    // in the middle of a request. RTLD_LOCAL keeps them out of the lookup of libraries loaded
    // later. The handle is not closed, since the table's pointers need the library mapped.
    void* library = dlopen(ZEPHYN_MHD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error(std::string("cannot load the HTTP server library ") + ZEPHYN_MHD_LIBRARY +
                                 ": " + dlerror());
    HttpServerLibrary m{};
    // The cast takes its type from the table's field, so each pointer gets the signature that the
    // libmicrohttpd header declares.
    auto find = [library](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
        if (!fn)
            throw std::runtime_error(std::string("cannot find ") + name + " in the HTTP server library " +
                                     ZEPHYN_MHD_LIBRARY);
    };
    find(m.start_daemon, "MHD_start_daemon");
    find(m.stop_daemon, "MHD_stop_daemon");
    find(m.get_daemon_info, "MHD_get_daemon_info");
    find(m.get_connection_info, "MHD_get_connection_info");
    find(m.get_connection_values, "MHD_get_connection_values");
    find(m.create_response_from_buffer, "MHD_create_response_from_buffer");
    find(m.create_response_from_callback, "MHD_create_response_from_callback");
    find(m.add_response_header, "MHD_add_response_header");
    find(m.queue_response, "MHD_queue_response");
    find(m.destroy_response, "MHD_destroy_response");
    find(m.suspend_connection, "MHD_suspend_connection");
    find(m.resume_connection, "MHD_resume_connection");
    return m;
}

}  // namespace

const HttpServerLibrary& http_server_library() {
    // A static whose initialiser throws is initialised again on the next call.
    static const HttpServerLibrary loaded = load_http_server_library();
    // Threads that arrive during the first load wait for it, and later calls return the same
    // table.
    return loaded;
}

}  // namespace zephyn
