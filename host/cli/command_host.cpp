/*
 * Turns a failed protected call into one prefixed line on the error stream and a false result.
 */
#include "cli/command_host.h"

#include "runtime/lua_util.h"

namespace zephyn {

bool call_step(lua_State* L, int nargs, int nresults, std::ostream& err, const std::string& who) {
    if (pcall_traceback(L, nargs, nresults) == 0) return true;
    err << who << ": " << to_std_string(L, -1) << "\n";
    lua_pop(L, 1);
    return false;
}

}  // namespace zephyn
