#include "runtime/exit_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <atomic>

namespace zephyn {

namespace {

// Lock-free, so that a thread handling a signal can run them while another
// adds one.
std::atomic<ExitHook> exit_hooks[kExitHookLimit];

void run_exit_hooks() noexcept {
    for (auto& slot : exit_hooks)
        if (ExitHook hook = slot.load()) hook();
}

constexpr const char* kProfilePrefix = "zephyn-profile-";
constexpr const char* kOwnerFile = ".zephyn-owner";
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::mutex folders_mutex;
std::set<std::string> folders;  // temporary folders of this process

int signal_pipe[2] = {-1, -1};

// A byte 0 on the signal pipe asks the cleanup thread to sweep `sweep_dir`
// (remove_stale_profiles); signal numbers are never 0.
constexpr unsigned char kSweepRequest = 0;
std::mutex sweep_mutex;
std::condition_variable sweep_done_cv;
std::string sweep_dir;
bool sweep_pending = false;

// The handler only passes the signal on; the cleanup runs on a thread of
// its own, where it may take locks and remove files.
void on_signal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t n = write(signal_pipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

// Removes a stale profile folder `name` of `dir` (open at `dir_fd`), its
// owner file last: a sweep cut short by the end of its process leaves a
// folder that the next sweep still recognises as stale.
void remove_stale_folder(int dir_fd, const std::string& dir, const char* name) {
    std::string folder = dir + "/" + name;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == kOwnerFile) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
    int folder_fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return;
    unlinkat(folder_fd, kOwnerFile, 0);
    close(folder_fd);
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// Removes the zephyn-profile-* folders in `dir` whose owner file exists and
// is no longer locked: their hosts have died. Folders without an owner file
// (a host that is still making one, or one older than owner files) stay.
// One pass over the folder; only names with the prefix cost more.
void remove_stale_profiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const int dir_fd = dirfd(d);
    const uid_t me = geteuid();
    const std::size_t prefix_length = std::strlen(kProfilePrefix);
    std::string owner;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, kProfilePrefix, prefix_length) != 0) continue;
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        struct stat st;
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != me)
            continue;
        owner.assign(e->d_name).append("/").append(kOwnerFile);
        int fd = openat(dir_fd, owner.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) remove_stale_folder(dir_fd, dir, e->d_name);
        close(fd);
    }
    closedir(d);
}

void run_sweep() {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(sweep_mutex);
        dir = sweep_dir;
    }
    remove_stale_profiles(dir);
    std::lock_guard<std::mutex> lock(sweep_mutex);
    sweep_pending = false;
    sweep_done_cv.notify_all();
}

// The process leaves only once a sweep it asked for is over, so that no
// stale folder is left half removed by a normal exit.
void wait_for_sweep() {
    std::unique_lock<std::mutex> lock(sweep_mutex);
    sweep_done_cv.wait(lock, [] { return !sweep_pending; });
}

// The cleanup thread: sweeps when asked, and at a signal cleans up and
// lets the process die of it (a signal that comes during a sweep is taken
// once the sweep is over).
void clean_up_and_die() {
    unsigned char byte = 0;
    for (;;) {
        ssize_t n = read(signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && byte == kSweepRequest) {
            run_sweep();
            continue;
        }
        break;
    }
    run_exit_hooks();
    {
        std::lock_guard<std::mutex> lock(folders_mutex);
        for (const std::string& f : folders) {
            std::error_code ec;
            std::filesystem::remove_all(f, ec);
        }
    }
    int sig = byte;
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void at_exit() {
    wait_for_sweep();
    run_exit_hooks();
}

std::string temporary_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Sweeps `dir` on the cleanup thread, beside the host's set-up, or here
// when there is no such thread.
void sweep_stale_profiles(const std::string& dir) {
    if (signal_pipe[1] >= 0) {
        {
            std::lock_guard<std::mutex> lock(sweep_mutex);
            sweep_dir = dir;
            sweep_pending = true;
        }
        unsigned char byte = kSweepRequest;
        if (write(signal_pipe[1], &byte, 1) == 1) return;
        std::lock_guard<std::mutex> lock(sweep_mutex);
        sweep_pending = false;
    }
    remove_stale_profiles(dir);
}

}  // namespace

bool add_exit_hook(ExitHook hook) noexcept {
    for (auto& slot : exit_hooks) {
        ExitHook expected = nullptr;
        if (slot.compare_exchange_strong(expected, hook) || expected == hook) return true;
    }
    return false;
}

void install_exit_cleanup() {
    if (signal_pipe[0] >= 0) return;
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    std::thread(clean_up_and_die).detach();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) {
        struct sigaction old {};
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
    std::atexit(at_exit);
}

TemporaryProfile::TemporaryProfile() {
    const std::string dir = temporary_dir();
    std::string pattern = dir + "/" + kProfilePrefix + "XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary profile folder in " + pattern);
    path_ = pattern;
    {
        std::lock_guard<std::mutex> lock(folders_mutex);
        folders.insert(path_);
    }
    // Locked before it is renamed into place, so that no other host ever
    // sees an owner file that is not locked by a living host.
    std::string staged = path_ + "/" + kOwnerFile + ".new";
    owner_fd_ = open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (owner_fd_ >= 0 &&
        (flock(owner_fd_, LOCK_EX) != 0 || rename(staged.c_str(), (path_ + "/" + kOwnerFile).c_str()) != 0)) {
        close(owner_fd_);
        owner_fd_ = -1;
    }
    // Once per process (a test run makes a profile for every case), and
    // after this folder is made: the sweep's pass over the folder then does
    // not hold up the mkdir, and it passes over this profile, whose owner
    // file is locked (or not there).
    static std::once_flag stale_removed;
    std::call_once(stale_removed, [&] { sweep_stale_profiles(dir); });
}

TemporaryProfile::~TemporaryProfile() { remove(); }

void TemporaryProfile::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (owner_fd_ >= 0) close(owner_fd_);
    owner_fd_ = -1;
    std::lock_guard<std::mutex> lock(folders_mutex);
    folders.erase(path_);
    path_.clear();
}

}  // namespace zephyn
