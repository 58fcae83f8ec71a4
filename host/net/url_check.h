// VoHttpClient: URL checks on libcurl's URL parser.
//
//   VoHttpClient.isValidUrl (text) -> boolean
//
// True for an absolute http or https URL with a host, as libcurl parses
// it; anything else (another scheme, no host, spaces, a NUL byte, a value
// that is not a string) is false.
#pragma once

#include <cstddef>
#include <string>

namespace zephyn {

// Whether `text` (of `len` bytes) is an http or https URL with a host.
bool is_http_url(const char* text, std::size_t len) noexcept;

// The URL without user name and password, for log lines; empty when it
// does not parse.
std::string url_for_log(const char* text) noexcept;

}  // namespace zephyn
