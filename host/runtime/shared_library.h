// A system library that the host loads on first use rather than links
// (libmicrohttpd, libcurl, SQLite, ICU): most runs never need it. Each user
// keeps a table of the functions it calls, filled once through find():
//
//   const SharedLibrary library(ZEPHYN_CURL_LIBRARY, "HTTP client library");
//   library.find(table.easy_init, "curl_easy_init");
//
// The library stays loaded for the rest of the run.
#pragma once

#include <stdexcept>
#include <string>

namespace zephyn {

class SharedLibrary {
public:
    // Throws std::runtime_error "cannot load the WHAT PATH: REASON".
    SharedLibrary(const char* path, const char* what);

    // Sets `fn` to the library's function `name`. Throws
    // std::runtime_error "cannot find NAME in the WHAT PATH".
    template <class Fn>
    void find(Fn& fn, const char* name) const {
        fn = reinterpret_cast<Fn>(symbol(name));
    }

private:
    void* symbol(const char* name) const;

    void* handle_;
    const char* path_;
    const char* what_;
};

}  // namespace zephyn
