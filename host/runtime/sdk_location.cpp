#include "runtime/sdk_location.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zephyn {

namespace {

namespace fs = std::filesystem;

// Both relative to the folder of the executable, made by the build from
// the install layout and from the build tree's own.
constexpr const char* kBesideExecutable[] = {ZEPHYN_INSTALLED_SDK, ZEPHYN_BUILT_SDK};

fs::path executable_folder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

}  // namespace

std::string default_sdk_library() {
    const char* named = std::getenv("ZEPHYN_SDK");
    if (named && *named) return named;
    fs::path folder = executable_folder();
    if (folder.empty()) return std::string();
    for (const char* relative : kBesideExecutable) {
        fs::path candidate = (folder / relative).lexically_normal();
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return (folder / kBesideExecutable[0]).lexically_normal().string();
}

std::string missing_sdk_message(const std::string& path) {
    return path + ": no SDK library there; name one with --sdk DLL or ZEPHYN_SDK";
}

}  // namespace zephyn
