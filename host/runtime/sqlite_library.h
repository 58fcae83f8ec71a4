// SQLite, loaded when the first preference database opens (preferences.cpp)
// rather than at every start of the host: a run whose script stores no
// preference never needs it, and loading and relocating the library cost a
// start about a quarter of a bare Lua start. The host does not link it;
// preferences.cpp calls it through this table of its functions.
#pragma once

#include <sqlite3.h>

namespace zephyn {

struct SqliteLibrary {
    decltype(&sqlite3_open_v2) open_v2;
    decltype(&sqlite3_close) close;
    decltype(&sqlite3_busy_timeout) busy_timeout;
    decltype(&sqlite3_extended_result_codes) extended_result_codes;
    decltype(&sqlite3_exec) exec;
    decltype(&sqlite3_errmsg) errmsg;
    decltype(&sqlite3_extended_errcode) extended_errcode;
    decltype(&sqlite3_system_errno) system_errno;
    decltype(&sqlite3_prepare_v2) prepare_v2;
    decltype(&sqlite3_step) step;
    decltype(&sqlite3_reset) reset;
    decltype(&sqlite3_finalize) finalize;
    decltype(&sqlite3_clear_bindings) clear_bindings;
    decltype(&sqlite3_bind_text) bind_text;
    decltype(&sqlite3_column_text) column_text;
    decltype(&sqlite3_column_bytes) column_bytes;
    decltype(&sqlite3_column_int) column_int;
};

// The library's functions, loaded (once per process, thread-safe) on the
// first call; it stays loaded for the rest of the run. Throws
// std::runtime_error naming the library when it cannot be loaded or lacks
// a function (and tries again on the next call).
const SqliteLibrary& sqlite_library();

}  // namespace zephyn
