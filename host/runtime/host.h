// runtime/ stands on pe/: it includes only its own headers, pe/'s and the
// chunk check's (tools/chunktool), never a folder above it.
//
// The reference host: one Lua 5.1 state with the platform modules that the
// toolkit relies on, and the toolkits loaded into it.
#pragma once

#include <memory>
#include <string>

#include "runtime/host_options.h"

struct lua_State;

namespace zephyn {

class TemporaryProfile;
class ProfileLock;

class Host {
public:
    // Creates the Lua state and opens every platform module. The toolkits
    // are not loaded until load_toolkits(), so that a test can first set up
    // preferences and other state the toolkit may read when it loads.
    explicit Host(HostOptions options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    lua_State* state() const { return L_; }
    const HostOptions& options() const { return options_; }

    // True when another host writes the profile: this one only reads it
    // (options().read_profile_in_use); a write of a preference raises.
    bool profile_read_only() const { return !profile_holder_.empty(); }
    // The host that writes the profile, when this one only reads it.
    const std::string& profile_holder() const { return profile_holder_; }
    // "Profile: DIR", with what is special about it, for people.
    const std::string& profile_line() const { return profile_line_; }

    // Reads the manifests of the SDK and of every further toolkit. Throws
    // std::runtime_error naming the file on failure.
    void load_toolkits();

private:
    HostOptions options_;
    lua_State* L_ = nullptr;
    std::unique_ptr<TemporaryProfile> temporary_profile_;  // removed with the host
    std::unique_ptr<ProfileLock> profile_lock_;            // held while the host writes the profile
    std::string profile_holder_;  // who writes it when this host only reads
    std::string profile_line_;
};

// [-0, +0, -] The host that owns a state; every platform module finds its options here.
Host& host_of(lua_State* L);

}  // namespace zephyn
