// Programs run in a process group of their own, with standard input from
// /dev/null and, when waited for, their output read through pipes up to
// 64 MiB a stream and under a time-out. The groups still running end with
// the host (end_child_groups), except Wine's (leave_windows_commands).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zephyn {

// What a run came to.
struct Outcome {
    bool failed = false;
    std::string message;  // when failed
    bool waited = false;
    int status = 0;
    std::string output;
    std::string error_output;
};

// Starts args[0] with the arguments after it; with `wait`, collects its
// output and exit status. Never throws.
// A `leavable` run (Wine's) is not ended with the host: it stops being
// waited for once the host closes, and goes on by itself.
void run_process(const std::vector<std::string>& args, bool search_path, bool wait, double timeout,
                 const char* fname, Outcome& o, char* const* envp = environ,
                 bool leavable = false) noexcept;

// The file `name` names, found through PATH when it holds no slash; empty
// when there is no such executable.
std::string find_executable(const std::string& name);

// Ends the process group of every command line still running (each runs
// in a group of its own), for a host that is about to exit; a command line
// that would start later is refused ("the host is closing"). Also safe to
// call from a thread that handles a signal. Wine's cmd is not among them.
void end_child_groups() noexcept;

// For a host that closes while Wine runs a cmd: the calls waiting on it
// return at once with an error ("the host closed while 'cmd' ran; Wine goes
// on with it by itself"), and Wine finishes by itself.
void leave_windows_commands() noexcept;

}  // namespace zephyn
