// VoConfiguration: nested, read-only settings from configuration files
// (--config) and single values (--set Key.Sub=value).
//
// File format, one setting a line:
//   # a comment
//   KillSwitch.StatusCacheDuration = 86400
//   KillSwitch.ServerAddress = "https://status.example.com/"
//   Plugins.allowZippedPlugins = false
// Keys are names ([A-Za-z_][A-Za-z0-9_]*) joined by dots; values are true,
// false, a decimal number, or a string in double quotes (escapes \" \\ \n
// \t \r). A --set value that is none of these is taken as a bare string.
// Later settings replace earlier ones.
#pragma once

#include <string>

struct lua_State;

namespace zephyn {

// [-0, +1, e] Pushes the configuration value at the dotted `path` ("Logging.level"),
// or nil.
void push_configuration_value(lua_State* L, const char* path);

// How a whole-number setting read.
enum class WholeSetting { Absent, Taken, Refused };

// [-0, +0, e] Reads the setting at `path` into `value` when it is a whole
// number from `least` to `most` (Taken); `value` is left as it is when the
// setting is absent, or anything else (Refused, for the caller to report).
WholeSetting read_whole_setting(lua_State* L, const char* path, double least, double most,
                                long long& value);

}  // namespace zephyn
