// Profile folders: where the per-user one lives, and the lock that lets
// one host at a time write a profile.
//
// The per-user profile is $XDG_STATE_HOME/zephyn/profile (by default
// ~/.local/state/zephyn/profile): what the host writes as it is used (the
// preference database). The user's own configuration file, which the host
// only reads, is $XDG_CONFIG_HOME/zephyn/zephyn.conf (by default
// ~/.config/zephyn/zephyn.conf). A relative XDG_* value is ignored, as the
// base-directory rules say.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace zephyn {

// The exit status of a command refused because another host writes its profile.
constexpr int kProfileInUseStatus = 3;

// Throws std::runtime_error when neither XDG_STATE_HOME nor HOME is an
// absolute path.
std::string user_profile_dir();
// Empty when neither XDG_CONFIG_HOME nor HOME is an absolute path.
std::string user_config_file();
// The Wine prefix of the host's Windows command lines,
// $XDG_DATA_HOME/zephyn/wine (by default ~/.local/share/zephyn/wine): the
// host's own, never the user's ~/.wine. Empty when neither XDG_DATA_HOME
// nor HOME is an absolute path.
std::string user_wine_prefix();

// A profile that another host holds the lock of; the message names the
// profile and that host.
struct ProfileInUse : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The lock on a profile folder: flock on DIR/zephyn.lock, held for the
// life of this object, with "PID COMMAND" written into the file so that a
// refused host can name the holder. The kernel drops the lock when the
// holder dies, so a lock file left behind locks nothing.
class ProfileLock {
public:
    // Locks `dir` for `command`. Returns nullptr when another process holds
    // the lock, with that process described in `holder` ("zephyn
    // plugin-manager (process 1234)"). Throws std::runtime_error naming
    // the file when the lock file cannot be opened.
    static std::unique_ptr<ProfileLock> try_lock(const std::string& dir, const std::string& command,
                                                 std::string& holder);
    ~ProfileLock();
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;

private:
    explicit ProfileLock(int fd) : fd_(fd) {}
    int fd_;
};

// Throws std::runtime_error, with the reason for people, unless `dir` (once
// symbolic links are followed) is a folder of the user this process runs
// as: a host would otherwise leave its files in another user's folder (as
// root, files that user could then not replace) or read another user's
// preferences.
void check_profile_owner(const std::string& dir);

// The refusal for a host that would write `dir`, which `holder` writes.
std::string profile_in_use_message(const std::string& dir, const std::string& holder);

}  // namespace zephyn
