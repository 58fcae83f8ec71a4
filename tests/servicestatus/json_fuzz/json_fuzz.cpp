// libFuzzer target: feeds bytes to JSON20100507.decode through the
// reference host. Every input must give a value or one of the module's own
// errors; anything else (another error text, a crash, a hang) is a finding.
//
// The host runs the toolkit from its sources so that Lua reports lines; a
// line hook turns the lines and line-to-line steps of the decoder into
// libFuzzer's extra counters, which guide the search through the Lua code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "runtime/host.h"

namespace {

constexpr std::size_t kCounters = 1 << 14;
__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t counters[kCounters];

zephyn::Host* host = nullptr;
int decode_ref = LUA_NOREF;
std::uintptr_t previous_step = 0;

void count_line(lua_State* L, lua_Debug* ar) {
    if (!lua_getinfo(L, "S", ar)) return;
    // Source strings are interned, so their address names the file.
    std::uintptr_t here = reinterpret_cast<std::uintptr_t>(ar->source) * 31 + static_cast<unsigned>(ar->currentline);
    std::uintptr_t step = (here ^ (previous_step >> 1)) * 0x9E3779B97F4A7C15ull;
    previous_step = here;
    ++counters[(step >> 40) % kCounters];
}

// The module's messages: each error must begin with one of them.
const char* const kMessages[] = {
    "expected string argument to JSON.decode()",
    "JSON package groks only UTF-8, sorry",
    "unexpected end of string",
    "can't parse JSON",
    "expected number",
    "expected string's opening quote",
    "expected four hex digits after \\u",
    "unclosed string",
    "expected colon",
    "expected comma or '}'",
    "expected comma or ']'",
    "unclosed '{'",
    "unclosed '['",
};

bool is_module_message(const char* message) {
    for (const char* known : kMessages)
        if (std::strncmp(message, known, std::strlen(known)) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zephyn::HostOptions options;
    options.virtual_time = true;
    options.sdk_source_dir = ZEPHYN_SOURCE_ROOT;
    host = new zephyn::Host(options);
    host->load_toolkits();
    lua_State* L = host->state();
    if (luaL_dostring(L, "return zephyn.require('JSON20100507').decode") != 0) {
        std::fprintf(stderr, "json_fuzz: %s\n", lua_tostring(L, -1));
        std::abort();
    }
    decode_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_sethook(L, count_line, LUA_MASKLINE, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lua_State* L = host->state();
    previous_step = 0;
    lua_rawgeti(L, LUA_REGISTRYINDEX, decode_ref);
    lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
    if (lua_pcall(L, 1, 1, 0) != 0) {
        const char* message = lua_tostring(L, -1);
        if (!message || !is_module_message(message)) {
            std::fprintf(stderr, "json_fuzz: decode raised a foreign error: %s\n", message ? message : "(not a string)");
            std::abort();
        }
    }
    lua_settop(L, 0);
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
