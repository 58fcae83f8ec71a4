// zephyn: the reference host's command line.
//   zephyn run [options] SCRIPT.lua [args...]
//   zephyn test [options] [--watch] FILES...
//   zephyn plugins [options] [--costs]
//   zephyn plugin-manager [options] [--open] [--watch]
//   zephyn inspect DLL
//   zephyn new-plugin FOLDER [options]
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/new_plugin.h"
#include "cli/options.h"
#include "cli/plugin_costs.h"
#include "cli/plugin_manager.h"
#include "cli/spec_runner.h"
#include "cli/spec_watch.h"
#include "pe/pe_image.h"
#include "pe/pe_version.h"
#include "plugins/plugin_loader.h"
#include "runtime/event_loop.h"
#include "runtime/exit_cleanup.h"
#include "runtime/function_context.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"

extern "C" {
#include <lualib.h>
}

namespace {

using zephyn::HostOptions;
using zephyn::UsageError;
using zephyn::kUsage;
using zephyn::parse_option;

// [-1, +1, e] Message handler of the script: any error value as its text
// (a table that is not an error text is described), with a traceback.
int script_error_handler(lua_State* L) {
    zephyn::push_error_text(L, 1);
    lua_replace(L, 1);
    return zephyn::traceback_handler(L);
}

int command_run(int argc, char** argv) {
    HostOptions options;
    int i = 2;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.rfind("--", 0) != 0) break;
        if (!parse_option(argc, argv, i, options)) throw UsageError("unknown option " + arg);
    }
    if (i >= argc) throw UsageError("run needs a script");
    const char* script = argv[i];

    zephyn::Host host(options);
    host.load_toolkits();
    lua_State* L = host.state();

    // arg: the script at 0, its arguments from 1 (as lua.c makes it).
    lua_newtable(L);
    for (int k = i; k < argc; ++k) {
        lua_pushstring(L, argv[k]);
        lua_rawseti(L, -2, k - i);
    }
    lua_setglobal(L, "arg");

    int status = luaL_loadfile(L, script);
    if (status == 0) {
        int base = lua_gettop(L);
        lua_pushcfunction(L, script_error_handler);
        lua_insert(L, base);
        for (int k = i + 1; k < argc; ++k) lua_pushstring(L, argv[k]);
        status = lua_pcall(L, argc - i - 1, 0, base);
        lua_remove(L, base);
    }
    if (status != 0) {
        std::cerr << "zephyn: " << zephyn::to_std_string(L, -1) << "\n";
        return 1;
    }
    zephyn::run_event_loop(L);
    // Errors were logged as they happened; the status reports them, and
    // tasks that the loop gave up on (nothing left to wake them).
    bool failed = zephyn::failed_task_count(L) > 0 || zephyn::failed_timer_count(L) > 0 ||
                  zephyn::pending_task_count(L) > 0;
    return failed ? 1 : 0;
}

int command_test(int argc, char** argv) {
    HostOptions options;
    std::vector<std::string> files;
    bool options_done = false, watch = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--watch") {
            watch = true;
        } else if (!options_done && arg.rfind("--", 0) == 0) {
            if (!parse_option(argc, argv, i, options)) throw UsageError("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (!options.profile_dir.empty())
        throw UsageError("test gives every case a fresh profile; --profile is for run and plugins");
    if (files.empty()) throw UsageError("test needs spec files");
    if (watch) return zephyn::watch_spec_files(options, files, std::cout);
    return zephyn::run_spec_files(options, files, std::cout);
}

int command_plugins(int argc, char** argv) {
    HostOptions options;
    bool costs = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--costs") == 0) costs = true;
        else if (!parse_option(argc, argv, i, options))
            throw UsageError(std::string("unknown option ") + argv[i]);
    }
    if (costs) return zephyn::plugin_costs_command(options, std::cout, std::cerr);
    return zephyn::plugins_command(options, std::cout, std::cerr);
}

int command_plugin_manager(int argc, char** argv) {
    HostOptions options;
    bool open_browser = false, watch = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--open") == 0) open_browser = true;
        else if (std::strcmp(argv[i], "--watch") == 0) watch = true;
        else if (!parse_option(argc, argv, i, options))
            throw UsageError(std::string("unknown option ") + argv[i]);
    }
    return zephyn::plugin_manager_command(options, open_browser, watch, std::cout, std::cerr);
}

// {======================================================================
// inspect

std::string hex(std::uint64_t v, int width = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

// Runs INFO.LUA on a bare Lua state and prints the manifest's three keys.
bool print_manifest(const zephyn::pe::Image& image) {
    std::cout << "Manifest (INFO.LUA):\n";
    const zephyn::pe::Resource* info = image.find("LUA", "INFO.LUA");
    if (!info) {
        std::cout << "  (no INFO.LUA)\n";
        return false;
    }
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    bool ok = zephyn::load_buffer_checked(L, reinterpret_cast<const char*>(info->data.data()), info->data.size(),
                                          "=INFO.LUA") == 0 &&
              zephyn::pcall_traceback(L, 0, 1) == 0;
    if (!ok) {
        std::cout << "  error: " << zephyn::to_std_string(L, -1) << "\n";
    } else if (!lua_istable(L, -1)) {
        std::cout << "  error: the manifest is not a table\n";
        ok = false;
    } else {
        lua_getfield(L, -1, "VoToolkitIdentifier");
        std::cout << "  VoToolkitIdentifier = " << zephyn::to_std_string(L, -1) << "\n";
        lua_pop(L, 1);
        lua_getfield(L, -1, "VERSION");
        std::cout << "  VERSION =";
        if (lua_istable(L, -1)) {
            for (const char* key : {"major", "minor", "revision", "build"}) {
                lua_getfield(L, -1, key);
                std::cout << " " << key << "=" << zephyn::to_std_string(L, -1);
                lua_pop(L, 1);
            }
        } else {
            std::cout << " " << zephyn::to_std_string(L, -1);
        }
        std::cout << "\n";
        lua_pop(L, 1);
        lua_getfield(L, -1, "VoExports");
        std::cout << "  VoExports:\n";
        if (lua_istable(L, -1)) {
            std::map<std::string, std::string> exports;
            lua_pushnil(L);
            while (lua_next(L, -2)) {
                lua_pushvalue(L, -2);
                exports[zephyn::to_std_string(L, -1)] = zephyn::to_std_string(L, -2);
                lua_pop(L, 2);
            }
            for (const auto& [module, file] : exports)
                std::cout << "    " << module << " = " << file << "\n";
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    return ok;
}

void print_exports(const zephyn::pe::Image& image) {
    const auto& ex = image.exports();
    if (!ex.present) {
        std::cout << "Exports: none\n";
        return;
    }
    std::cout << "Exports (" << ex.dll_name << ", ordinal base " << ex.ordinal_base << ", "
              << ex.functions.size() << " functions):\n";
    for (const auto& f : ex.functions) {
        std::printf("  %4u  %-28s ", f.ordinal, f.name.empty() ? "(by ordinal)" : f.name.c_str());
        std::fflush(stdout);
        if (f.forwarded)
            std::cout << "-> " << f.forward_target << "\n";
        else
            std::cout << "rva " << hex(f.rva, 8) << "\n";
    }
}

void print_imports(const zephyn::pe::Image& image) {
    std::cout << "Imports:\n";
    if (image.imports().empty()) std::cout << "  none\n";
    for (const auto& dll : image.imports()) {
        std::cout << "  " << dll.name << " (" << dll.functions.size() << " functions)\n";
        for (const auto& f : dll.functions) {
            if (f.by_ordinal)
                std::cout << "    ordinal " << f.ordinal << "\n";
            else
                std::cout << "    " << f.name << " (hint " << f.hint << ")\n";
        }
    }
}

void print_resources(const zephyn::pe::Image& image) {
    std::cout << "Resources (type, name, language, code page, size):\n";
    for (const auto& r : image.resources())
        std::printf("  %-6s %-36s %5u %5u %8zu\n", r.type.to_string().c_str(),
                    r.name.to_string().c_str(), unsigned(r.language), unsigned(r.code_page),
                    r.data.size());
    std::fflush(stdout);
}

std::string dotted(const std::uint16_t v[4]) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

bool print_version(const zephyn::pe::Image& image) {
    std::cout << "Version block:\n";
    const zephyn::pe::Resource* r = image.find(zephyn::pe::kResourceTypeVersion, 1);
    if (!r) {
        std::cout << "  none\n";
        return true;
    }
    zephyn::pe::VersionInfo v = zephyn::pe::parse_version_info(r->data, image.label());
    if (v.fixed) {
        const auto& f = *v.fixed;
        std::cout << "  FileVersion     " << dotted(f.file_version) << "\n"
                  << "  ProductVersion  " << dotted(f.product_version) << "\n"
                  << "  FileFlagsMask   " << hex(f.flags_mask) << "\n"
                  << "  FileFlags       " << hex(f.flags) << "\n"
                  << "  FileOS          " << hex(f.os) << "\n"
                  << "  FileType        " << f.type << "\n"
                  << "  FileSubtype     " << f.subtype << "\n"
                  << "  FileDate        " << f.date << "\n";
    }
    for (const auto& [table, entries] : v.string_tables) {
        std::cout << "  StringFileInfo " << table << ":\n";
        for (const auto& [key, value] : entries) std::cout << "    " << key << " = " << value << "\n";
    }
    for (const auto& [language, code_page] : v.translations)
        std::cout << "  Translation " << hex(language, 4) << " " << hex(code_page, 4) << "\n";
    return true;
}

int command_inspect(int argc, char** argv) {
    if (argc != 3) throw UsageError("inspect needs exactly one library");
    zephyn::pe::Image image = zephyn::pe::Image::load(argv[2]);
    std::cout << "Library: " << argv[2] << "\n";
    bool ok = print_manifest(image);
    print_exports(image);
    print_imports(image);
    print_resources(image);
    ok = print_version(image) && ok;
    return ok ? 0 : 1;
}

// ======================================================================}

}  // namespace

int main(int argc, char** argv) {
    zephyn::install_exit_cleanup();
    try {
        if (argc < 2) throw UsageError("no command given");
        std::string command = argv[1];
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << kUsage;
            return 0;
        }
        if (command == "run") return command_run(argc, argv);
        if (command == "test") return command_test(argc, argv);
        if (command == "plugins") return command_plugins(argc, argv);
        if (command == "plugin-manager") return command_plugin_manager(argc, argv);
        if (command == "inspect") return command_inspect(argc, argv);
        if (command == "new-plugin") return zephyn::new_plugin_command(argc, argv, std::cout);
        throw UsageError("unknown command '" + command + "'");
    } catch (const UsageError& e) {
        std::cerr << "zephyn: " << e.what() << "\nTry 'zephyn --help'.\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "zephyn: " << e.what() << "\n";
        return 1;
    }
}
