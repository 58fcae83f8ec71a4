// libcurl through dlopen: see curl_library.h.
#include "net/curl_library.h"

#include <stdexcept>
#include <string>

#include "runtime/shared_library.h"

namespace zephyn {
namespace {

// Fills a table of libcurl function pointers by looking up symbols in a dynamically opened
// library, then runs libcurl's global initialisation before handing the table out. The table is
// built in a function-local static, so concurrent first callers wait for one load and later calls
// return the same object. A failure leaves by exception before the static counts as initialised.
CurlLibrary load_curl_library() {
    const SharedLibrary library(ZEPHYN_CURL_LIBRARY, "HTTP client library");
    CurlLibrary m{};
    library.find(m.easy_init, "curl_easy_init");
    library.find(m.easy_cleanup, "curl_easy_cleanup");
    library.find(m.easy_setopt, "curl_easy_setopt");
    library.find(m.easy_getinfo, "curl_easy_getinfo");
    library.find(m.easy_strerror, "curl_easy_strerror");
    library.find(m.multi_init, "curl_multi_init");
    library.find(m.multi_cleanup, "curl_multi_cleanup");
    library.find(m.multi_setopt, "curl_multi_setopt");
    library.find(m.multi_add_handle, "curl_multi_add_handle");
    library.find(m.multi_remove_handle, "curl_multi_remove_handle");
    library.find(m.multi_assign, "curl_multi_assign");
    library.find(m.multi_socket_action, "curl_multi_socket_action");
    library.find(m.multi_info_read, "curl_multi_info_read");
    library.find(m.multi_strerror, "curl_multi_strerror");
    library.find(m.slist_append, "curl_slist_append");
    library.find(m.slist_free_all, "curl_slist_free_all");
    library.find(m.url, "curl_url");
    library.find(m.url_cleanup, "curl_url_cleanup");
    library.find(m.url_set, "curl_url_set");
    library.find(m.url_get, "curl_url_get");
    library.find(m.free, "curl_free");
    // A local rather than a member of the table, since nothing after this function has to call it.
    decltype(&curl_global_init) global_init = nullptr;
    library.find(global_init, "curl_global_init");
    // Comes before the table is returned, so that no caller can create an easy or multi handle on
    // a library that is not initialised yet.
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
