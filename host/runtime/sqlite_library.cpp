// SQLite through dlopen: see sqlite_library.h.
#include "runtime/sqlite_library.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include <dlfcn.h>

namespace zephyn {
namespace {

SqliteLibrary load_sqlite_library() {
    // RTLD_NOW resolves the library's own references here, so a broken dependency fails at load
    // and not in the middle of a query. RTLD_LOCAL keeps its symbols out of the lookup of
    // libraries loaded later.
    void* library = dlopen(ZEPHYN_SQLITE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error(std::string("cannot load the database library ") + ZEPHYN_SQLITE_LIBRARY +
                                 ": " + dlerror());
    SqliteLibrary m{};
    // The pointer type comes from the field passed in, which sqlite_library.h takes from
    // sqlite3.h, so no signature is written out here.
    auto find = [library](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
        if (!fn)
            throw std::runtime_error(std::string("cannot find ") + name + " in the database library " +
                                     ZEPHYN_SQLITE_LIBRARY);
    };
    // Field and symbol name are paired by hand: dlsym returns an untyped address, so a wrong
    // pairing would still compile. A field added to SqliteLibrary needs its line here, or it stays
    // null.
    find(m.open_v2, "sqlite3_open_v2");
    find(m.close, "sqlite3_close");
    find(m.busy_timeout, "sqlite3_busy_timeout");
    find(m.extended_result_codes, "sqlite3_extended_result_codes");
    find(m.exec, "sqlite3_exec");
    find(m.errmsg, "sqlite3_errmsg");
    find(m.prepare_v2, "sqlite3_prepare_v2");
    find(m.step, "sqlite3_step");
    find(m.reset, "sqlite3_reset");
    find(m.finalize, "sqlite3_finalize");
    find(m.clear_bindings, "sqlite3_clear_bindings");
    find(m.bind_text, "sqlite3_bind_text");
    find(m.column_text, "sqlite3_column_text");
    find(m.column_bytes, "sqlite3_column_bytes");
    find(m.column_int, "sqlite3_column_int");
    return m;
}

}  // namespace

const SqliteLibrary& sqlite_library() {
    // A static whose initialiser throws is initialised again on the next call.
    static const SqliteLibrary loaded = load_sqlite_library();
    return loaded;
}

}  // namespace zephyn
