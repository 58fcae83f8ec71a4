// Toolkits: where their chunks and icons come from (a PE library, a folder
// of chunk or source files, or the repository's sources), their manifests,
// the environment their chunks run in, and their bundles.
//
// Every chunk of a toolkit runs with the toolkit's own environment: a table
// that holds that toolkit's `require` and `_BUNDLE` and passes every other
// global read and write through to the global table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/host_options.h"

struct lua_State;

namespace zephyn {

struct Toolkit {
    struct Chunk {
        std::string chunk_name;  // for luaL_loadbuffer: "@file" for sources
        std::vector<std::uint8_t> bytes;
    };

    std::string identifier;  // VoToolkitIdentifier
    std::string origin;      // the library or folder it came from
    std::size_t index = 0;   // position among the loaded toolkits; 0 is the SDK
    // Keyed by resource name: the file name in upper case.
    std::map<std::string, Chunk> chunks;
    std::map<std::string, std::vector<std::uint8_t>> images;
    // VoExports: module name to chunk file name.
    std::map<std::string, std::string> exports;
    int manifest_ref = -2;  // LUA_NOREF until loaded
    int environment_ref = -2;
    int required_ref = -2;  // require's cache: module name to result
};

// [-0, +0, m] Creates the (empty) set of toolkits of a state; called by open_importer.
void create_toolkit_set(lua_State* L);

// [-0, +0, -] Loads the SDK toolkit (from options.sdk_library, or from the sources under
// options.sdk_source_dir) and every further toolkit, runs their manifests and
// sets the global _BUNDLE. Throws std::runtime_error naming the file.
void load_toolkits(lua_State* L, const HostOptions& options);

// The loaded toolkits, the SDK first; empty before load_toolkits().
const std::vector<std::unique_ptr<Toolkit>>& loaded_toolkits(lua_State* L);

// The toolkit with this identifier, or null.
const Toolkit* find_toolkit(lua_State* L, const std::string& identifier);

// The toolkit whose VoExports names `module`, or null.
const Toolkit* exporter_of(lua_State* L, const std::string& module);

// [-0, +1, -] Pushes the toolkit's manifest table (as its INFO.LUA returned it).
void push_manifest(lua_State* L, const Toolkit& toolkit);

// [-0, +1, m] Loads the chunk with this resource name (any case) in the toolkit's
// environment and pushes the function; on failure pushes a message and
// returns false. Never raises (short of memory errors).
bool push_chunk(lua_State* L, const Toolkit& toolkit, const std::string& resource_name);

// Upper-cases ASCII letters: a file name's resource name.
std::string resource_name_of(const std::string& file_name);

// [-0, +1, m] Bundles: one per toolkit, a userdata through which host code finds the
// toolkit's icons. _BUNDLE is the SDK's.
void push_bundle(lua_State* L, const Toolkit& toolkit);
// [-0, +0, -] The toolkit of the bundle at `index`, or null if the value is no bundle.
const Toolkit* to_bundle(lua_State* L, int index);

// The bytes of the toolkit's icon `file_name` (matched ignoring case); with
// `large`, the double-resolution image, whose name has "~2X" before the
// extension. Null if there is none.
const std::vector<std::uint8_t>* find_image(const Toolkit& toolkit, const std::string& file_name,
                                            bool large);

// Whether the toolkit has the module `module` of its own (a chunk named
// upper(module)..".LUA"), which its require runs.
bool toolkit_has_module(const Toolkit& toolkit, const char* module);

// require as the toolkit's chunks see it: the chunk named upper(name)..".LUA"
// (run once, its result cached), else Lua's standard require. Lua function
// with the toolkit's index as upvalue 1 and the standard require as 2.
int toolkit_require(lua_State* L);

}  // namespace zephyn
