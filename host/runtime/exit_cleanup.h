// What a host leaves behind when it ends: the process groups of its
// command lines (through the hooks that the workspace adds) and its
// temporary profile folders.
//
// A host ended by SIGINT, SIGTERM or SIGHUP ends every child group and
// removes every temporary folder registered here, then dies of the signal
// as it would have. A host that exits normally ends its child groups too.
// Folders left by hosts that died otherwise (kill -9, a crash) are found
// and removed by the next process that makes a temporary profile (at its
// first, on the cleanup thread beside the host's set-up; the process
// leaves only once that sweep is over): each such folder holds an owner
// file that its host keeps locked while it lives.
#pragma once

#include <string>

namespace zephyn {

// Installs the signal handling and the exit hook; once per process, before
// any host exists.
void install_exit_cleanup();

// What a room above the runtime ends when the host exits or is ended by a
// signal (the workspace: its command lines' process groups). A hook must be
// safe to run on the thread that handles a signal. Adding the same hook
// twice keeps one; at most kExitHookLimit hooks, false beyond. Safe from
// any thread.
using ExitHook = void (*)() noexcept;
constexpr int kExitHookLimit = 8;
bool add_exit_hook(ExitHook hook) noexcept;

// A temporary profile folder: made in $TMPDIR (or /tmp) as
// zephyn-profile-XXXXXX, locked as its host's own, and removed at a signal.
// remove() deletes it. Stale folders of dead hosts are removed first (once
// per process).
class TemporaryProfile {
public:
    TemporaryProfile();
    ~TemporaryProfile();
    TemporaryProfile(const TemporaryProfile&) = delete;
    TemporaryProfile& operator=(const TemporaryProfile&) = delete;

    const std::string& path() const { return path_; }
    void remove();

private:
    std::string path_;
    int owner_fd_ = -1;  // holds the lock on the owner file
};

}  // namespace zephyn
