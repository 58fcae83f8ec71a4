// Where a host finds ZephynSDK.dll when no --sdk names it.
//
// The library lies beside the program, never at a path fixed when it was
// built: ZEPHYN_SDK, when set and not empty, names it; else it is found
// relative to the running executable, first where `cmake --install` puts
// it (<prefix>/bin/zephyn and <prefix>/share/zephyn/ZephynSDK.dll), then
// where the build leaves it (build/host/zephyn and
// build/windows/bin/ZephynSDK.dll). --sdk, when given, wins over both.
#pragma once

#include <string>

namespace zephyn {

// The library to load: ZEPHYN_SDK, else the first of the places beside the
// executable that holds a file, else the installed place (so that the
// error of a missing library names where it belongs).
std::string default_sdk_library();

// What to say when no file is at `path`: where it was looked for and how
// to name another.
std::string missing_sdk_message(const std::string& path);

}  // namespace zephyn
