// The host: one Lua state, the platform modules opened in order, and the
// tables behind import (published values) and the `zephyn` global.
#include "runtime/host.h"

#include <cassert>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "runtime/exit_cleanup.h"
#include "runtime/lua_util.h"
#include "runtime/memory_ceiling.h"
#include "runtime/platform_module.h"
#include "runtime/private_files.h"
#include "runtime/profile.h"
#include "runtime/sdk_location.h"
#include "runtime/toolkits.h"

extern "C" {
#include <lualib.h>
}

namespace zephyn {

namespace {

char kHostKey;
char kPublishedKey;
char kOnFirstUseKey;
char kZephynKey;

// Runs one open function from lua_cpcall, which hands it a light userdata;
// the module itself starts with an empty stack and must leave it empty.
int open_module(lua_State* L) {
    auto* module = static_cast<const PlatformModule*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    module->open(L);
    if (lua_gettop(L) != 0)
        return luaL_error(L, "platform module '%s' left %d values on the stack", module->name,
                          lua_gettop(L));
    return 0;
}

// __index of the published table: opens the module of a name published
// on first use (publish_on_first_use), then gives what it published. The
// module's names are taken out of the table of openers first, so that a
// failing open is not tried again and an open that looks up its own names
// finds only what it has published.
int open_on_first_use(lua_State* L) {
    // stack: published, name
    push_registry_slot(L, &kOnFirstUseKey);
    lua_pushvalue(L, 2);
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) return 1;
    // stack: published, name, openers, open
    lua_pushnil(L);
    while (lua_next(L, 3) != 0) {
        if (lua_rawequal(L, -1, 4)) {
            lua_pushvalue(L, -2);
            lua_pushnil(L);
            lua_rawset(L, 3);  // clearing a field during the traversal is allowed
        }
        lua_pop(L, 1);
    }
    lua_call(L, 0, 0);
    lua_pushvalue(L, 2);
    lua_rawget(L, 1);
    return 1;
}

}  // namespace

const char* platform_name(Platform p) { return p == Platform::Mac ? "mac" : "win"; }

Host::Host(HostOptions options) : options_(std::move(options)) {
    if (options_.sdk_library.empty()) options_.sdk_library = default_sdk_library();
    if (options_.profile_dir.empty()) {
        // A temporary profile is this host's alone (its owner file is locked).
        temporary_profile_ = std::make_unique<TemporaryProfile>();
        options_.profile_dir = temporary_profile_->path();
    } else {
        // A folder made here holds preferences: private to its user. One
        // that others may read was chosen so, and is only reported.
        make_private_folder(options_.profile_dir, "the profile folder");
        check_profile_owner(options_.profile_dir);
        std::cerr << profile_folder_warning(options_.profile_dir) << std::flush;
        std::string holder;
        profile_lock_ = ProfileLock::try_lock(options_.profile_dir, options_.command, holder);
        if (!profile_lock_) {
            if (!options_.read_profile_in_use)
                throw ProfileInUse(profile_in_use_message(options_.profile_dir, holder));
            profile_holder_ = holder;
        }
    }
    profile_line_ = "Profile: " + options_.profile_dir;
    if (temporary_profile_) profile_line_ += " (temporary: removed when zephyn ends)";
    else if (profile_read_only())
        profile_line_ += " (read only: " + profile_holder_ + " writes it)";

    L_ = new_limited_state(new_memory_ceiling(), true);
    if (!L_) throw std::runtime_error("cannot create a Lua state");
    luaL_openlibs(L_);
    lua_pushlightuserdata(L_, this);
    set_registry_slot(L_, &kHostKey);
    lua_newtable(L_);
    lua_newtable(L_);
    lua_pushcfunction(L_, open_on_first_use);
    lua_setfield(L_, -2, "__index");
    lua_setmetatable(L_, -2);
    set_registry_slot(L_, &kPublishedKey);
    lua_newtable(L_);
    set_registry_slot(L_, &kOnFirstUseKey);
    lua_newtable(L_);
    lua_pushvalue(L_, -1);
    set_registry_slot(L_, &kZephynKey);
    lua_setglobal(L_, "zephyn");

    for (const PlatformModule* m = kPlatformModules; m->name; ++m) {
        if (lua_cpcall(L_, open_module, const_cast<PlatformModule*>(m)) != 0) {
            std::string message = "opening platform module '" + std::string(m->name) +
                                  "': " + to_std_string(L_, -1);
            close_limited_state(L_);
            L_ = nullptr;
            temporary_profile_.reset();
            throw std::runtime_error(message);
        }
        assert(lua_gettop(L_) == 0);
    }
}

Host::~Host() {
    if (L_) close_limited_state(L_);
    temporary_profile_.reset();
}

void Host::load_toolkits() { zephyn::load_toolkits(L_, options_); }

Host& host_of(lua_State* L) {
    push_registry_slot(L, &kHostKey);
    auto* host = static_cast<Host*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (!host) luaL_error(L, "this Lua state has no host");
    return *host;
}

void publish(lua_State* L, const char* name) {
    // stack: value
    push_registry_slot(L, &kPublishedKey);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    bool taken = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (taken) luaL_error(L, "publish: '%s' is already published", name);
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, name);
    lua_pop(L, 2);
}

void publish_on_first_use(lua_State* L, const char* const* names, lua_CFunction open) {
    push_registry_slot(L, &kOnFirstUseKey);
    for (; *names; ++names) {
        lua_pushcfunction(L, open);
        lua_setfield(L, -2, *names);
    }
    lua_pop(L, 1);
}

void push_published(lua_State* L, const char* name) {
    push_registry_slot(L, &kPublishedKey);
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
}

void push_zephyn_table(lua_State* L) { push_registry_slot(L, &kZephynKey); }

void set_zephyn_functions(lua_State* L, const luaL_Reg* functions) {
    push_registry_slot(L, &kZephynKey);
    luaL_register(L, nullptr, functions);
    lua_pop(L, 1);
}

void set_zephyn_field(lua_State* L, const char* name) {
    // stack: value
    push_registry_slot(L, &kZephynKey);
    lua_insert(L, -2);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

}  // namespace zephyn
