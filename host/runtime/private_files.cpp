/*
 * Opens and creates a profile's files and folders with modes that shut out other users. The file
 * functions work on an open descriptor, so the file checked is the same one whose mode changes,
 * whatever happens to its path meanwhile. Tightening a file is best effort and never makes an open
 * fail, while a folder that cannot be made throws. An existing folder keeps its mode and is only
 * reported.
 */
#include "runtime/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

namespace zephyn {

namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// Narrows an open file of the user's to 0600.
void narrow(int fd) {
    struct stat st {};
    // For example, 0644 masked with 077 leaves 044, so the file is narrowed; 0600 leaves 0 and
    // nothing is changed.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & kOthers) != 0) {
        if (fchmod(fd, 0600) != 0) {
            // Left as it was; the file stays usable.
        }
    }
}

}  // namespace

int open_private_file(const std::string& path, int flags) {
    // The mode given to open only loses bits to the umask, never gains any.
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    // The mode passed to open applies only to a file it creates, so one that already existed as
    // 0644 is tightened here.
    if (fd >= 0) narrow(fd);
    return fd;
}

bool make_private_file(const std::string& path) {
    int fd = open_private_file(path, O_RDWR | O_CREAT);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void narrow_if_present(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
    // from blocking the host.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    narrow(fd);
    close(fd);
}

void make_private_folder(const std::string& dir, const std::string& what) {
    std::error_code ec;
    std::filesystem::path path(dir);
    // Parents get the default mode; only the last folder is private. The comparison leaves out a
    // root path, which is its own parent.
    if (path.has_parent_path() && path.parent_path() != path)
        std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + what + " " + dir + ": " + ec.message());
    if (mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return;
        throw std::runtime_error("cannot create " + what + " " + dir + ": " + std::strerror(errno));
    }
    // mkdir's mode loses bits to the umask only; this makes it exactly 0700.
    if (chmod(dir.c_str(), 0700) != 0)
        throw std::runtime_error("cannot set the mode of " + what + " " + dir + ": " +
                                 std::strerror(errno));
}

std::string profile_folder_warning(const std::string& dir) {
    struct stat st {};
    // Execute bits alone do not count: 0711 gives no warning, 0750 does.
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0)
        return "";
    static std::mutex lock;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> guard(lock);
    if (!warned.insert(dir).second) return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return "zephyn: warning: the profile folder " + dir + " may be read or written by other users (mode " +
           mode + "); chmod 700 '" + dir + "' makes it private\n";
}

}  // namespace zephyn
