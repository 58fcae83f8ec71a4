// What a host is made with: the command line's options (cli/options.h) and
// the spec runner's case options fill this in.
#pragma once

#include <string>
#include <vector>

namespace zephyn {

enum class Platform { Win, Mac };

struct HostOptions {
    Platform platform = Platform::Win;
    std::string language = "en";          // picks the translation file for ZSTR
    std::string translations_dir;         // folder of <language>.txt files; empty: none
    std::vector<std::string> config_files;   // --config, read in order
    std::vector<std::string> config_sets;    // --set Key.Sub=value, applied after the files
    std::string profile_dir;              // preferences live here; empty: a fresh temporary folder
    bool read_profile_in_use = false;     // a profile another host writes is read, not refused
    std::string command = "run";          // what the host runs for, named in the profile's lock
    std::string sdk_library;  // ZephynSDK.dll; empty: default_sdk_library() (sdk_location.h)
    std::string sdk_source_dir;           // --toolkit-source: run the SDK modules from their sources
    std::vector<std::string> toolkits;    // --toolkit PATH: further toolkits (a DLL or a folder)
    std::vector<std::string> plugin_dirs; // --plugins DIR: the standard plug-in search path
    bool virtual_time = false;            // tests: the clock moves only when a test advances it
    std::string log_file;                 // empty: configuration decides, else stderr
};

const char* platform_name(Platform p);

}  // namespace zephyn
