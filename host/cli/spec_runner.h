// zephyn test: runs Lua spec files written with describe/it. A collecting
// pass finds the cases and their options; then every case runs on a fresh
// host (new Lua state, new preferences, virtual clock) made with the merged
// options of its describe blocks and its own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "runtime/host.h"

struct lua_State;

namespace zephyn {

// Runs every case of `files` on hosts made from `base` (virtual time is
// forced on, and each case gets a fresh temporary profile). Writes each
// failure and the closing "N passed, N failed" line to `out`; returns 0
// when nothing failed, else 1.
int run_spec_files(const HostOptions& base, const std::vector<std::string>& files, std::ostream& out);

// A case option beyond the built-in ones (platform, language, translations,
// config, config_files, prefs, toolkits). `apply` runs on the case's host,
// before or after the toolkits load, with the option's value (decoded into
// the case's state) at `index`, before the test file runs there; it may
// raise a Lua error, which fails the case.
using CaseOptionHandler = void (*)(Host& host, lua_State* L, int index);
enum class CaseOptionPhase { BeforeToolkits, AfterToolkits };
void register_case_option(const char* name, CaseOptionHandler apply,
                          CaseOptionPhase phase = CaseOptionPhase::BeforeToolkits);

}  // namespace zephyn
