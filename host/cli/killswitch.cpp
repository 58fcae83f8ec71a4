#include "cli/killswitch.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/command_host.h"
#include "cli/options.h"
#include "runtime/files.h"
#include "runtime/host_lua.h"
#include "runtime/lua_util.h"

namespace zephyn {

namespace {

// makeDirectories (path): the folder and those above it; raises on failure.
int killswitch_make_directories(lua_State* L) {
    const char* path = check_string(L, 1, "makeDirectories");
    return with_cpp_errors(L, [&] {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec)
            throw std::runtime_error(std::string("cannot make the folder ") + path + ": " +
                                     ec.message());
        return 0;
    });
}

// waitPast (seconds): returns once the clock has passed that second (UTC
// seconds since 1970), waiting at most 2 s, so that a later publish gets a
// later issue time.
int killswitch_wait_past(lua_State* L) {
    lua_Number second = luaL_checknumber(L, 1);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (static_cast<lua_Number>(std::time(nullptr)) <= second &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

struct Words {
    const std::vector<std::string>* list;
};

// [-0, +2, e] Runs the command's Lua half with the words; its status and
// message.
int run_half(lua_State* L) {
    const auto* words = static_cast<const Words*>(lua_touserdata(L, 1));
    load_host_lua(L, "cli/killswitch.lua");
    lua_newtable(L);
    lua_pushcfunction(L, killswitch_make_directories);
    lua_setfield(L, -2, "makeDirectories");
    lua_pushcfunction(L, killswitch_wait_past);
    lua_setfield(L, -2, "waitPast");
    push_file_system_library(L);
    load_host_lua(L, "cli/killswitch_simulation.lua");
    lua_call(L, 0, 1);
    lua_createtable(L, static_cast<int>(words->list->size()), 0);
    for (std::size_t i = 0; i < words->list->size(); ++i) {
        const std::string& w = (*words->list)[i];
        lua_pushlstring(L, w.data(), w.size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_call(L, 4, 1);
    lua_getfield(L, -1, "status");
    lua_getfield(L, -2, "message");
    lua_remove(L, -3);
    return 2;
}

}  // namespace

int killswitch_command(const CommandLine& line, std::ostream& out, std::ostream& err) {
    const HostOptions& options = line.host;
    // The Lua half reads the sub-command's name and then its own words.
    const std::string name = line.command->name;
    std::vector<std::string> words = line.operands;
    words.insert(words.begin(), name.substr(name.find(' ') + 1));
    return run_on_host(options, err, [&](Host& host) {
        lua_State* L = host.state();
        Words w{&words};
        lua_pushcfunction(L, run_half);
        lua_pushlightuserdata(L, &w);
        if (!call_step(L, 1, 2, err, "zephyn " + name)) return 1;
        int status = static_cast<int>(lua_tonumber(L, -2));
        if (!lua_isnil(L, -1)) {
            err << "zephyn " << to_std_string(L, -1) << "\n";
            if (status == 2) err << "Try 'zephyn " << name << " --help'.\n";
        }
        lua_pop(L, 2);
        out << std::flush;
        return status;
    });
}

}  // namespace zephyn
