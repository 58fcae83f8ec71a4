// SQLite through dlopen: see sqlite_library.h.
#include "runtime/sqlite_library.h"

#include <stdexcept>
#include <string>

#include "runtime/shared_library.h"

namespace zephyn {
namespace {

// Returns a full table or throws: the first lookup that fails ends the function, so no caller gets
// a table with a null entry.
SqliteLibrary load_sqlite_library() {
    // Only the wrapper ends with this function: SharedLibrary has no destructor that closes the
    // handle, so the addresses stored in the table stay valid.
    const SharedLibrary library(ZEPHYN_SQLITE_LIBRARY, "database library");
    SqliteLibrary m{};
    // find() casts the address to the type of the member it fills, so the compiler cannot notice a
    // quoted name that belongs to another member.
    library.find(m.open_v2, "sqlite3_open_v2");
    library.find(m.close, "sqlite3_close");
    library.find(m.busy_timeout, "sqlite3_busy_timeout");
    library.find(m.extended_result_codes, "sqlite3_extended_result_codes");
    library.find(m.exec, "sqlite3_exec");
    library.find(m.errmsg, "sqlite3_errmsg");
    library.find(m.extended_errcode, "sqlite3_extended_errcode");
    library.find(m.system_errno, "sqlite3_system_errno");
    library.find(m.prepare_v2, "sqlite3_prepare_v2");
    library.find(m.step, "sqlite3_step");
    library.find(m.reset, "sqlite3_reset");
    library.find(m.finalize, "sqlite3_finalize");
    library.find(m.clear_bindings, "sqlite3_clear_bindings");
    library.find(m.bind_text, "sqlite3_bind_text");
    library.find(m.column_text, "sqlite3_column_text");
    library.find(m.column_bytes, "sqlite3_column_bytes");
    library.find(m.column_int, "sqlite3_column_int");
    return m;
}

}  // namespace

const SqliteLibrary& sqlite_library() {
    // A static whose initialiser throws is initialised again on the next call.
    static const SqliteLibrary loaded = load_sqlite_library();
    return loaded;
}

}  // namespace zephyn
