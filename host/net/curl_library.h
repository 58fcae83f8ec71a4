// libcurl, loaded on the first use of the HTTP client (ZpHttp.post,
// VoHttpClient.isValidUrl, a test server's host name) rather than at every
// start of the host: most runs never send a request, and the library
// brings some thirty others (TLS, Kerberos, LDAP, SSH, ...) with it. The
// host does not link it; zphttp.cpp and url_check.cpp call it through this
// table of its functions.
#pragma once

#include <curl/curl.h>

namespace zephyn {

struct CurlLibrary {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_setopt) multi_setopt;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_assign) multi_assign;
    decltype(&curl_multi_socket_action) multi_socket_action;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_strerror) multi_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_free) free;
};

// The library's functions, loaded and globally initialised (once per
// process, thread-safe) on the first call; it stays loaded for the rest of
// the run. Throws std::runtime_error naming the library when it cannot be
// loaded or lacks a function (and tries again on the next call).
const CurlLibrary& curl_library();

}  // namespace zephyn
