/*
 * Finds the per-user folders and guards a profile against a second writer. The lock is an flock on
 * a file inside the profile, and that file's text serves only to describe the holder. A host that
 * is refused reads the text, and the description then goes into the message shown to the user. The
 * lock file is created in the folder, so the folder must exist before locking.
 */
#include "runtime/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/private_files.h"

namespace zephyn {

namespace {

constexpr const char* kLockFile = "zephyn.lock";

// $VARIABLE/zephyn/LEAF, or $HOME/FALLBACK/zephyn/LEAF; empty when
// neither is an absolute path.
std::string base_dir_path(const char* variable, const char* fallback, const char* leaf) {
    const char* base = std::getenv(variable);
    // With XDG_STATE_HOME=/s the profile is /s/zephyn/profile. A relative or empty value fails the
    // slash test and falls through to HOME.
    if (base && base[0] == '/') return std::string(base) + "/zephyn/" + leaf;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/" + fallback + "/zephyn/" + leaf;
    return "";
}

std::string describe_holder(int fd) {
    char buf[256];
    // The note "1234 plugin-manager\n" becomes "zephyn plugin-manager (process 1234)". The holder
    // may have locked the file but not yet written its note, and a note of more than 255 bytes
    // loses its newline here; both give "another zephyn".
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t space = text.find(' ');
    std::size_t end = text.find('\n');
    if (space == std::string::npos || end == std::string::npos || end < space)
        return "another zephyn";
    std::string pid = text.substr(0, space), command = text.substr(space + 1, end - space - 1);
    return "zephyn " + command + " (process " + pid + ")";
}

}  // namespace

std::string user_profile_dir() {
    std::string dir = base_dir_path("XDG_STATE_HOME", ".local/state", "profile");
    if (dir.empty())
        throw std::runtime_error(
            "cannot find the per-user profile: neither XDG_STATE_HOME nor HOME is an absolute path "
            "(choose one with --profile DIR or --temporary-profile)");
    return dir;
}

std::string user_config_file() {
    return base_dir_path("XDG_CONFIG_HOME", ".config", "zephyn.conf");
}

std::string user_wine_prefix() { return base_dir_path("XDG_DATA_HOME", ".local/share", "wine"); }

std::unique_ptr<ProfileLock> ProfileLock::try_lock(const std::string& dir,
                                                   const std::string& command,
                                                   std::string& holder) {
    std::string path = dir + "/" + kLockFile;
    // The file is opened before the lock is held, so O_TRUNC must not be among the flags: it would
    // erase the note of a running holder.
    int fd = open_private_file(path, O_RDWR | O_CREAT | O_NOFOLLOW);
    if (fd < 0)
        throw std::runtime_error("cannot open the profile's lock file " + path + ": " +
                                 std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because close may overwrite errno before the message is built.
        int error = errno;
        if (error != EWOULDBLOCK) {
            close(fd);
            throw std::runtime_error("cannot lock the profile's lock file " + path + ": " +
                                     std::strerror(error));
        }
        holder = describe_holder(fd);
        close(fd);
        return nullptr;
    }
    std::string note = std::to_string(getpid()) + " " + command + "\n";
    // Emptying the file first keeps the tail of a longer earlier note from following a shorter new
    // one.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, note.data(), note.size(), 0) != static_cast<ssize_t>(note.size())) {
        // The lock holds without the note; a refused host then names no process.
    }
    return std::unique_ptr<ProfileLock>(new ProfileLock(fd));
}

ProfileLock::~ProfileLock() {
    // The note would name a process that no longer writes the profile.
    if (ftruncate(fd_, 0) != 0) {
    }
    // Closing gives up the lock, so it comes after the truncation; by then another host may have
    // written its own note.
    close(fd_);
}

void check_profile_owner(const std::string& dir) {
    struct stat target {};
    if (stat(dir.c_str(), &target) != 0)
        throw std::runtime_error("cannot use the profile folder " + dir + ": " + std::strerror(errno));
    struct stat link {};
    std::string shown = dir;
    // stat above followed any link, so the checks below judge the target; lstat only adds the
    // link's destination to the message.
    if (lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(dir.c_str(), resolved)) shown += " (a symbolic link to " + std::string(resolved) + ")";
    }
    if (!S_ISDIR(target.st_mode))
        throw std::runtime_error("cannot use the profile " + shown + ": it is not a folder");
    // The effective user id is compared, with no exception for root.
    if (target.st_uid != geteuid())
        throw std::runtime_error("cannot use the profile folder " + shown + ": it belongs to another user (user id " +
                                 std::to_string(target.st_uid) + "), and zephyn uses only a profile of the user it "
                                 "runs as; choose another with --profile DIR or --temporary-profile");
}

std::string profile_in_use_message(const std::string& dir, const std::string& holder) {
    std::string message = "the profile " + dir + " is in use: " + holder + " writes it. ";
    // Matches the form describe_holder builds, where a space precedes the command and another
    // comes before "(process".
    if (holder.find(" plugin-manager ") != std::string::npos)
        message +=
            "Its Plug-in Manager is open at the address that command printed; press Done there first";
    else message += "Let that command end first";
    return message + ", or choose another profile with --profile DIR or --temporary-profile";
}

}  // namespace zephyn
