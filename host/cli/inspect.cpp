/*
 * Prints what a PE library holds: its Lua manifest, exports, imports, resources and version block.
 * The printers read one loaded image and write straight to the given stream, sharing no other
 * state. Only the manifest decides the status of an inspection; a library without exports, imports
 * or a version block still passes. The version command reuses the version printer and turns
 * exceptions into a message and status 1, while inspect_command lets them through to its caller.
 */
#include "cli/inspect.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "pe/pe_image.h"
#include "pe/pe_version.h"
#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/sdk_location.h"

extern "C" {
#include <lualib.h>
}

namespace zephyn {

namespace {

// width counts the digits without the 0x: hex(1033, 4) gives 0x0409, and width 0 adds no zeros.
std::string hex(std::uint64_t v, int width = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

// Runs INFO.LUA on a bare Lua state and prints the manifest's three keys.
bool print_manifest(const pe::Image& image, std::ostream& out) {
    out << "Manifest (INFO.LUA):\n";
    const pe::Resource* info = image.find("LUA", "INFO.LUA");
    if (!info) {
        out << "  (no INFO.LUA)\n";
        return false;
    }
    // Made only once INFO.LUA is found, so the early return above has nothing to close.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // The chunk runs only if it loads, and either failure leaves its message on top of the stack
    // for the branch below. One result is asked for, so a chunk that returns nothing gives nil and
    // is reported as not a table.
    bool ok = load_buffer_checked(L, reinterpret_cast<const char*>(info->data.data()),
                                  info->data.size(), "=INFO.LUA") == 0 &&
              pcall_traceback(L, 0, 1) == 0;
    if (!ok) {
        out << "  error: " << to_std_string(L, -1) << "\n";
    } else if (!lua_istable(L, -1)) {
        out << "  error: the manifest is not a table\n";
        ok = false;
    } else {
        lua_getfield(L, -1, "VoToolkitIdentifier");
        out << "  VoToolkitIdentifier = " << to_std_string(L, -1) << "\n";
        lua_pop(L, 1);
        lua_getfield(L, -1, "VERSION");
        out << "  VERSION =";
        if (lua_istable(L, -1)) {
            for (const char* key : {"major", "minor", "revision", "build"}) {
                lua_getfield(L, -1, key);
                out << " " << key << "=" << to_std_string(L, -1);
                lua_pop(L, 1);
            }
        } else {
            out << " " << to_std_string(L, -1);
        }
        out << "\n";
        lua_pop(L, 1);
        lua_getfield(L, -1, "VoExports");
        out << "  VoExports:\n";
        if (lua_istable(L, -1)) {
            // lua_next promises no order; the map sorts by module name, which keeps the listing
            // stable.
            std::map<std::string, std::string> exports;
            lua_pushnil(L);
            while (lua_next(L, -2)) {
                // A copy of the key is converted, because turning a number key into a string in
                // place would confuse lua_next. The stack is then key, value, copy, and popping
                // two leaves the key for the next step.
                lua_pushvalue(L, -2);
                exports[to_std_string(L, -1)] = to_std_string(L, -2);
                lua_pop(L, 2);
            }
            for (const auto& [module, file] : exports)
                out << "    " << module << " = " << file << "\n";
        }
        lua_pop(L, 1);
    }
    lua_close(L);
    return ok;
}

void print_exports(const pe::Image& image, std::ostream& out) {
    const auto& ex = image.exports();
    if (!ex.present) {
        out << "Exports: none\n";
        return;
    }
    out << "Exports (" << ex.dll_name << ", ordinal base " << ex.ordinal_base << ", "
        << ex.functions.size() << " functions):\n";
    char line[128];
    for (const auto& f : ex.functions) {
        // snprintf cuts this part of the line at 127 characters. The forward target goes to the
        // stream directly and is not cut.
        std::snprintf(line, sizeof line, "  %4u  %-28s ", f.ordinal,
                      f.name.empty() ? "(by ordinal)" : f.name.c_str());
        out << line;
        if (f.forwarded) out << "-> " << f.forward_target << "\n";
        else out << "rva " << hex(f.rva, 8) << "\n";
    }
}

void print_imports(const pe::Image& image, std::ostream& out) {
    out << "Imports:\n";
    if (image.imports().empty()) out << "  none\n";
    for (const auto& dll : image.imports()) {
        out << "  " << dll.name << " (" << dll.functions.size() << " functions)\n";
        for (const auto& f : dll.functions) {
            if (f.by_ordinal) out << "    ordinal " << f.ordinal << "\n";
            else out << "    " << f.name << " (hint " << f.hint << ")\n";
        }
    }
}

void print_resources(const pe::Image& image, std::ostream& out) {
    out << "Resources (type, name, language, code page, size):\n";
    char line[512];
    for (const auto& r : image.resources()) {
        // The strings from to_string() are temporaries that live until the end of this statement,
        // long enough for snprintf to read them.
        std::snprintf(line, sizeof line, "  %-6s %-36s %5u %5u %8zu\n", r.type.to_string().c_str(),
                      r.name.to_string().c_str(), unsigned(r.language), unsigned(r.code_page),
                      r.data.size());
        out << line;
    }
}

// v is really a pointer, so the caller must supply four elements; 1, 2, 3, 4 gives 1.2.3.4.
std::string dotted(const std::uint16_t v[4]) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

void print_version(const pe::Image& image, std::ostream& out) {
    out << "Version block:\n";
    const pe::Resource* r = image.find(pe::kResourceTypeVersion, 1);
    if (!r) {
        out << "  none\n";
        return;
    }
    pe::VersionInfo v = pe::parse_version_info(r->data, image.label());
    // The fixed part is optional and tested alone; string tables and translations are printed
    // without it.
    if (v.fixed) {
        const auto& f = *v.fixed;
        out << "  FileVersion     " << dotted(f.file_version) << "\n"
            << "  ProductVersion  " << dotted(f.product_version) << "\n"
            << "  FileFlagsMask   " << hex(f.flags_mask) << "\n"
            << "  FileFlags       " << hex(f.flags) << "\n"
            << "  FileOS          " << hex(f.os) << "\n"
            << "  FileType        " << f.type << "\n"
            << "  FileSubtype     " << f.subtype << "\n"
            << "  FileDate        " << f.date << "\n";
    }
    for (const auto& [table, entries] : v.string_tables) {
        out << "  StringFileInfo " << table << ":\n";
        for (const auto& [key, value] : entries) out << "    " << key << " = " << value << "\n";
    }
    for (const auto& [language, code_page] : v.translations)
        out << "  Translation " << hex(language, 4) << " " << hex(code_page, 4) << "\n";
}

}  // namespace

int inspect_command(const std::string& library, std::ostream& out) {
    // Loading comes before the first output, so an exception here leaves nothing half printed.
    pe::Image image = pe::Image::load(library);
    out << "Library: " << library << "\n";
    // A failed manifest sets the status, but the other parts are still printed.
    bool ok = print_manifest(image, out);
    print_exports(image, out);
    print_imports(image, out);
    print_resources(image, out);
    print_version(image, out);
    return ok ? 0 : 1;
}

int version_command(std::ostream& out, std::ostream& err) {
    out << "zephyn " << ZEPHYN_HOST_VERSION << "\n";
    const std::string library = default_sdk_library();
    // The host's version stands without a library; a broken one is an error.
    std::error_code ec;
    // With an error code, exists() does not throw for a path it cannot check; it returns false,
    // which counts as no library and gives status 0.
    if (!std::filesystem::exists(library, ec)) {
        out << "Toolkit: none (" << missing_sdk_message(library) << ")\n";
        return 0;
    }
    try {
        pe::Image image = pe::Image::load(library);
        out << "Toolkit: " << library << "\n";
        print_version(image, out);
        return 0;
    } catch (const std::exception& e) {
        // Flushed so that lines already written come before the error when both streams reach one
        // terminal.
        out << std::flush;
        err << "zephyn: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace zephyn
