// The preamble of every command that runs on a host: the host with the
// toolkit loaded, its failures as "zephyn: ..." on stderr and status 1.
#pragma once

#include <exception>
#include <ostream>
#include <string>

#include "runtime/host.h"
#include "runtime/host_options.h"
#include "runtime/profile.h"

struct lua_State;

namespace zephyn {

// Makes a host from `options`, loads the toolkit and returns body(host),
// the command's exit status. A C++ error of the host or the body is
// written as "zephyn: <what>" on `err` (status 1), except a profile that
// another zephyn writes (ProfileInUse), which reaches main for its status.
template <typename Body>
int run_on_host(const HostOptions& options, std::ostream& err, Body&& body) {
    try {
        Host host(options);
        host.load_toolkits();
        return body(host);
    } catch (const ProfileInUse&) {
        throw;
    } catch (const std::exception& e) {
        err << "zephyn: " << e.what() << "\n";
        return 1;
    }
}

// [-(nargs+1), +(nresults|0), -] pcall_traceback of a command's step. On
// an error writes "<who>: <message>" on `err`, pops the message and
// returns false.
bool call_step(lua_State* L, int nargs, int nresults, std::ostream& err,
               const std::string& who = "zephyn");

}  // namespace zephyn
