// Runs a command line as a person would, for the tests of zephyn's
// commands: its exit status and what it printed (stdout and stderr).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace zephyn::test {

struct CommandResult {
    int status = -1;     // the exit status; -1 when it did not exit
    std::string output;  // stdout and stderr
};

inline CommandResult run_command(const std::string& line) {
    CommandResult r;
    FILE* p = popen((line + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace zephyn::test
