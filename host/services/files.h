// Folder listings shared by zephyn.listDir and the plug-in loader.
#pragma once

#include <string>
#include <vector>

struct lua_State;

namespace zephyn {

// The names in a folder, sorted. False, with the system's reason in `why`,
// when the folder cannot be listed.
bool sorted_dir_names(const std::string& dir, std::vector<std::string>& names, std::string& why);

// Pushes an array of the names.
void push_names(lua_State* L, const std::vector<std::string>& names);

}  // namespace zephyn
