// VoHttpClient.isValidUrl on libcurl's URL parser (see url_check.h).
#include "net/url_check.h"

#include <cstring>
#include <strings.h>

#include "net/curl_library.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

// A parsed URL handle, freed however the function ends.
struct UrlHandle {
    // Null when libcurl cannot allocate a handle, so users test it before parsing;
    // curl_url_cleanup ignores null, so the destructor needs no test.
    CURLU* handle = curl_library().url();
    ~UrlHandle() { curl_library().url_cleanup(handle); }
};

// Part `what` of the URL as text; empty when it has none.
std::string url_part(CURLU* handle, CURLUPart what) {
    char* text = nullptr;
    if (curl_library().url_get(handle, what, &text, 0) != CURLUE_OK || !text) return std::string();
    // libcurl allocated the text, so it is copied and then given back through libcurl's own free.
    std::string part(text);
    curl_library().free(text);
    return part;
}

int httpclient_is_valid_url(lua_State* L) {
    size_t len = 0;
    // The type is tested first because lua_tolstring would turn a number into a string; a missing
    // argument gives false, not an error.
    const char* text = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &len) : nullptr;
    lua_pushboolean(L, text && is_http_url(text, len));
    return 1;
}

}  // namespace

bool is_http_url(const char* text, std::size_t len) noexcept {
    try {
        if (std::strlen(text) != len) return false;  // a NUL byte inside
        UrlHandle url;
        // Flags of 0 let libcurl guess no scheme, so "example.com/x" fails here.
        if (!url.handle || curl_library().url_set(url.handle, CURLUPART_URL, text, 0) != CURLUE_OK)
            return false;
        std::string scheme = url_part(url.handle, CURLUPART_SCHEME);
        if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) return false;
        return !url_part(url.handle, CURLUPART_HOST).empty();
    } catch (...) {
        return false;
    }
}

std::string url_for_log(const char* text) noexcept {
    try {
        UrlHandle url;
        if (!url.handle || curl_library().url_set(url.handle, CURLUPART_URL, text, 0) != CURLUE_OK)
            return std::string();
        curl_library().url_set(url.handle, CURLUPART_USER, nullptr, 0);
        curl_library().url_set(url.handle, CURLUPART_PASSWORD, nullptr, 0);
        return url_part(url.handle, CURLUPART_URL);
    } catch (...) {
        return std::string();
    }
}

int open_http_client(lua_State* L) {
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, httpclient_is_valid_url);
    lua_setfield(L, -2, "isValidUrl");
    publish(L, "VoHttpClient");
    return 0;
}

}  // namespace zephyn
