// Starting a program with posix_spawn, reading its pipes, and the process
// groups that end with the host (see process.h).
#include "services/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace zephyn {

namespace {

constexpr std::size_t kOutputLimit = 64u << 20;

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The process groups of the command lines running now, each led by the
// command line's own process; every one is ended when the host exits.
std::mutex groups_mutex;
std::set<pid_t> running_groups;
bool groups_ended = false;  // end_child_groups has run: nothing more starts

// Ends what is left of the group (while its leader, not yet reaped, keeps
// the group's number from being reused) and forgets it.
void end_group(pid_t pgid) {
    std::lock_guard<std::mutex> lock(groups_mutex);
    kill(-pgid, SIGKILL);
    running_groups.erase(pgid);
}

// True once `pid` has ended, without reaping it.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid == pid;
}

// A descriptor that becomes readable when `pid` ends, or -1 where the
// kernel has none (then the end is polled for).
int process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Why a command line was stopped before it ended on its own, or left.
enum class Stopped { No, OutputLimit, TimeOut, Left };

// Set when the host closes: the calls that wait on Wine stop waiting and
// leave it to finish by itself (see leave_windows_commands).
std::atomic<bool> leaving_windows_commands{false};

// Reads both pipes until the process `pid` has ended (then whatever it
// left in them) or the pipes are closed and it has ended; stops it at the
// output limit or after `timeout` seconds (0: none).
Stopped read_streams(pid_t pid, double timeout, bool leavable, int out_fd, int err_fd,
                     std::string& out, std::string& err) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    int ended_fd = process_fd(pid);
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[65536];
    Stopped stopped = Stopped::No;
    bool ended = false;
    while (!ended) {
        if (leavable && leaving_windows_commands.load()) return Stopped::Left;
        int wait_ms = ended_fd >= 0 && !leavable ? -1 : 50;
        if (timeout > 0 && stopped == Stopped::No) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
            if (left <= 0) {
                stopped = Stopped::TimeOut;
                kill(-pid, SIGKILL);
                continue;
            }
            if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        int ready = poll(fds, 3, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            sinks[i]->append(buffer, std::size_t(n));
            if (sinks[i]->size() > kOutputLimit && stopped == Stopped::No) {
                stopped = Stopped::OutputLimit;
                kill(-pid, SIGKILL);
            }
        }
        ended = (fds[2].revents & POLLIN) || (ended_fd < 0 && has_ended(pid));
    }
    // What the process wrote before it ended is in the pipes; children it
    // left behind may hold them open, so read only what is there.
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        fcntl(fds[i].fd, F_SETFL, fcntl(fds[i].fd, F_GETFL) | O_NONBLOCK);
        ssize_t n;
        while ((n = read(fds[i].fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0 && sinks[i]->size() <= kOutputLimit) sinks[i]->append(buffer, std::size_t(n));
        }
    }
    if (ended_fd >= 0) close(ended_fd);
    return stopped;
}

}  // namespace

void run_process(const std::vector<std::string>& args, bool search_path, bool wait, double timeout,
                 const char* fname, Outcome& o, char* const* envp, bool leavable) noexcept {
    try {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        int out_pipe[2] = {-1, -1};
        int err_pipe[2] = {-1, -1};
        if (wait && (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)) {
            o.failed = true;
            o.message = std::string(fname) + ": cannot make a pipe: " + std::strerror(errno);
            close_fd(out_pipe[0]), close_fd(out_pipe[1]);
            return;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (wait) {
            posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
            posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        // Worker threads may block signals, and the host may ignore SIGPIPE;
        // the program starts with neither.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // A process group of its own, so that what it starts can be ended
        // with it.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

        pid_t pid = 0;
        int rc;
        {
            // Registered under the lock, so that end_child_groups cannot
            // miss a group that has just started.
            std::lock_guard<std::mutex> lock(groups_mutex);
            if (groups_ended && !leavable)
                rc = ECANCELED;
            else
                rc = search_path
                         ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp)
                         : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp);
            if (rc == 0 && wait && !leavable) running_groups.insert(pid);
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close_fd(out_pipe[1]);
        close_fd(err_pipe[1]);
        if (rc != 0) {
            close_fd(out_pipe[0]);
            close_fd(err_pipe[0]);
            o.failed = true;
            o.message = std::string(fname) + ": cannot run '" + args[0] + "': " +
                        (rc == ECANCELED ? std::string("the host is closing") : std::strerror(rc));
            return;
        }
        if (!wait) {
            std::thread([pid] { wait_for(pid); }).detach();
            return;
        }
        Stopped stopped = read_streams(pid, timeout, leavable, out_pipe[0], err_pipe[0], o.output,
                                       o.error_output);
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        if (stopped == Stopped::Left) {
            std::thread([pid] { wait_for(pid); }).detach();
            o.failed = true;
            o.message = std::string(fname) + ": the host closed while '" + args[1] +
                        "' ran; Wine goes on with it by itself";
            return;
        }
        end_group(pid);
        o.status = wait_for(pid);
        o.waited = true;
        if (stopped == Stopped::OutputLimit) {
            o.failed = true;
            o.message = std::string(fname) + ": the output of '" + args[0] +
                        "' passed 64 MiB; it was stopped";
        } else if (stopped == Stopped::TimeOut) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", timeout);
            o.failed = true;
            o.message = std::string(fname) + ": the command line was stopped after " + seconds +
                        " s, the time-out set by Workspace.commandTimeout";
        }
    } catch (const std::exception& e) {
        o.failed = true;
        o.message = std::string(fname) + ": " + e.what();
    }
}

std::string find_executable(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::string();
}

void leave_windows_commands() noexcept {
    leaving_windows_commands.store(true);
}

void end_child_groups() noexcept {
    std::lock_guard<std::mutex> lock(groups_mutex);
    groups_ended = true;
    for (pid_t pgid : running_groups) kill(-pgid, SIGKILL);
}

}  // namespace zephyn
