// zephyn test: runs Lua spec files written with describe/it. A collecting
// pass finds the cases and their options; then every case runs on a fresh
// host (new Lua state, new preferences, virtual clock) made with the merged
// options of its describe blocks and its own.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "runtime/host_options.h"

namespace zephyn {

// Runs every case of `files` on hosts made from `base` (virtual time is
// forced on, and each case gets a fresh temporary profile). Writes each
// failure and the closing "N passed, N failed" line to `out`; returns 0
// when nothing failed, else 1.
//
// With `plugin_folders` (one set per file), each set receives the folders
// of the plug-ins the file's cases loaded, and the folders of their
// standard search path: what a change to may change the file's results.
int run_spec_files(const HostOptions& base, const std::vector<std::string>& files,
                   std::ostream& out, std::vector<std::set<std::string>>* plugin_folders = nullptr);

}  // namespace zephyn
