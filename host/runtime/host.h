// The reference host: one Lua 5.1 state with the platform modules that the
// toolkit relies on, and the toolkits loaded into it.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace zephyn {

enum class Platform { Win, Mac };

struct HostOptions {
    Platform platform = Platform::Win;
    std::string language = "en";          // picks the translation file for ZSTR
    std::string translations_dir;         // folder of <language>.txt files; empty: none
    std::vector<std::string> config_files;   // --config, read in order
    std::vector<std::string> config_sets;    // --set Key.Sub=value, applied after the files
    std::string profile_dir;              // preferences live here; empty: a fresh temporary folder
    std::string sdk_library;              // ZephynSDK.dll; empty: the one this build made
    std::string sdk_source_dir;           // --toolkit-source: run the SDK modules from their sources
    std::vector<std::string> toolkits;    // --toolkit PATH: further toolkits (a DLL or a folder)
    std::vector<std::string> plugin_dirs; // --plugins DIR: the standard plug-in search path
    bool virtual_time = false;            // tests: the clock moves only when a test advances it
    std::string log_file;                 // empty: configuration decides, else stderr
};

const char* platform_name(Platform p);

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

    // Reads the manifests of the SDK and of every further toolkit. Throws
    // std::runtime_error naming the file on failure.
    void load_toolkits();

private:
    HostOptions options_;
    lua_State* L_ = nullptr;
    std::string temporary_profile_;  // removed with the host
};

// The host that owns a state; every platform module finds its options here.
Host& host_of(lua_State* L);

}  // namespace zephyn
