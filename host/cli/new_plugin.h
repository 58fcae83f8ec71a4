// zephyn new-plugin FOLDER [--provider] [--http] [--spec] [--identifier ID]
// [--name NAME] [--version V]: writes a new plug-in folder from the
// templates in host/cli/plugin_template/ (built into the program).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace zephyn {

// Reads new-plugin's words (its folder and options, in order), writes the folder and prints
// what it wrote and how to go on. Throws UsageError for bad arguments and
// std::runtime_error when the folder exists already or cannot be written.
int new_plugin_command(const std::vector<std::string>& words, std::ostream& out);

// The templates, ending with a null entry; written by the build
// (host/cli/embed_templates.cmake) into plugin_templates.cpp.
struct PluginTemplate {
    const char* path;  // under plugin_template/, without ".in": "Info.lua"
    const char* text;
    std::size_t size;
};
extern const PluginTemplate kPluginTemplates[];

}  // namespace zephyn
