// Libraries loaded on first use: see shared_library.h.
#include "runtime/shared_library.h"

#include <dlfcn.h>

namespace zephyn {

// Keeps both pointers without copying their text, so they must outlive this object: symbol() reads
// them for its error.
SharedLibrary::SharedLibrary(const char* path, const char* what) : path_(path), what_(what) {
    // RTLD_NOW resolves the library's undefined functions here, so that a missing one fails the
    // load and not a later call.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw std::runtime_error(std::string("cannot load the ") + what + " " + path + ": " +
                                 dlerror());
}

void* SharedLibrary::symbol(const char* name) const {
    void* found = dlsym(handle_, name);
    if (!found)
        throw std::runtime_error(std::string("cannot find ") + name + " in the " + what_ + " " +
                                 path_);
    return found;
}

}  // namespace zephyn
