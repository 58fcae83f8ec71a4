#include "runtime/exit_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "services/workspace.h"

namespace zephyn {

namespace {

constexpr const char* kProfilePrefix = "zephyn-profile-";
constexpr const char* kOwnerFile = ".zephyn-owner";
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::mutex folders_mutex;
std::set<std::string> folders;  // temporary folders of this process

int signal_pipe[2] = {-1, -1};

// The handler only passes the signal on; the cleanup runs on a thread of
// its own, where it may take locks and remove files.
void on_signal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t n = write(signal_pipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

void clean_up_and_die() {
    unsigned char byte = 0;
    while (read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    end_child_groups();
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

void at_exit() { end_child_groups(); }

std::string temporary_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Removes the zephyn-profile-* folders in `dir` whose owner file exists and
// is no longer locked: their hosts have died. Folders without an owner file
// (a host that is still making one, or one older than owner files) stay.
void remove_stale_profiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, kProfilePrefix, std::strlen(kProfilePrefix)) != 0) continue;
        std::string folder = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        int fd = open((folder + "/" + kOwnerFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
        close(fd);
    }
    closedir(d);
}

}  // namespace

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
    // Once per process: a test run makes a profile for every case.
    static std::once_flag stale_removed;
    std::call_once(stale_removed, [&] { remove_stale_profiles(dir); });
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
