// The spec runner's case options beyond those that HostOptions carries
// (platform, language, translations, config, config_files, toolkits) and
// prefs. Each list is named by its platform module's row in modules.cpp;
// the spec runner finds an option by asking the module table. These are
// test-only helpers: nothing opens them outside `zephyn test`.
#pragma once

#include "runtime/platform_module.h"

namespace zephyn {

// plugins = { "DIR", ... }: folders of the standard plug-in search path,
// relative to the working directory.
extern const CaseOption kPluginLoaderCaseOptions[];

}  // namespace zephyn
