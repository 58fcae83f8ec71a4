// zephyn new-plugin FOLDER [--provider] [--http] [--spec] [--identifier ID]
// [--name NAME] [--version V]: writes a new plug-in folder from the
// templates in host/cli/plugin_template/ (built into the program).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "runtime/embedded_files.h"

namespace zephyn {

// Reads new-plugin's words (its folder and options, in order), writes the folder and prints
// what it wrote and how to go on. Throws UsageError for bad arguments and
// std::runtime_error when the folder exists already or cannot be written.
int new_plugin_command(const std::vector<std::string>& words, std::ostream& out);

// The templates by their paths under plugin_template/, without ".in"
// ("Info.lua"); written by the build into plugin_templates.cpp.
extern const EmbeddedFile kPluginTemplates[];

}  // namespace zephyn
