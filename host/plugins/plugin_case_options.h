// The plug-in loader's case options of the spec runner, beyond those that
// HostOptions carries (platform, language, translations, config,
// config_files, toolkits) and prefs. Each module's list is named by its
// row in modules.cpp; the spec runner finds an option by asking the module
// table. These are test-only helpers: nothing opens them outside
// `zephyn test`.
#pragma once

#include "runtime/platform_module.h"

namespace zephyn {

// plugins = { "DIR", ... }: folders of the standard plug-in search path,
// relative to the working directory.
extern const CaseOption kPluginLoaderCaseOptions[];

}  // namespace zephyn
