// libcurl through dlopen: see curl_library.h.
#include "net/curl_library.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include <dlfcn.h>

namespace zephyn {
namespace {

// Opens the library with dlopen, looks up each function the host calls by name, and returns the
// filled table only once libcurl's global setup has succeeded. Every failure on the way is thrown
// as an exception, so a caller of curl_library gets either a complete table or none. The library
// handle is not kept, since the function pointers are all that later calls need.
CurlLibrary load_curl_library() {
    void* library = dlopen(ZEPHYN_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error(std::string("cannot load the HTTP client library ") +
                                 ZEPHYN_CURL_LIBRARY + ": " + dlerror());
    CurlLibrary m{};
    // The target type comes from the table's own field, so dlsym's untyped pointer gets the
    // signature declared in curl.h.
    auto find = [library](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
        if (!fn)
            throw std::runtime_error(std::string("cannot find ") + name +
                                     " in the HTTP client library " + ZEPHYN_CURL_LIBRARY);
    };
    find(m.easy_init, "curl_easy_init");
    find(m.easy_cleanup, "curl_easy_cleanup");
    find(m.easy_setopt, "curl_easy_setopt");
    find(m.easy_getinfo, "curl_easy_getinfo");
    find(m.easy_strerror, "curl_easy_strerror");
    find(m.multi_init, "curl_multi_init");
    find(m.multi_cleanup, "curl_multi_cleanup");
    find(m.multi_setopt, "curl_multi_setopt");
    find(m.multi_add_handle, "curl_multi_add_handle");
    find(m.multi_remove_handle, "curl_multi_remove_handle");
    find(m.multi_assign, "curl_multi_assign");
    find(m.multi_socket_action, "curl_multi_socket_action");
    find(m.multi_info_read, "curl_multi_info_read");
    find(m.multi_strerror, "curl_multi_strerror");
    find(m.slist_append, "curl_slist_append");
    find(m.slist_free_all, "curl_slist_free_all");
    find(m.url, "curl_url");
    find(m.url_cleanup, "curl_url_cleanup");
    find(m.url_set, "curl_url_set");
    find(m.url_get, "curl_url_get");
    find(m.free, "curl_free");
    // A local pointer is enough here: global setup runs once, after the lookups and before a
    // caller can reach another libcurl function.
    decltype(&curl_global_init) global_init = nullptr;
    find(global_init, "curl_global_init");
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error(std::string("cannot initialise the HTTP client library ") +
                                 ZEPHYN_CURL_LIBRARY);
    return m;
}

}  // namespace

const CurlLibrary& curl_library() {
    // A static whose initialiser throws is initialised again on the next call.
    static const CurlLibrary loaded = load_curl_library();
    return loaded;
}

}  // namespace zephyn
