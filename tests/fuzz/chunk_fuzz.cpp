// libFuzzer target: feeds bytes to the chunk check, and every chunk it
// accepts to Lua's own loader, on a state whose allocator refuses to go
// beyond a budget proportional to the chunk. The check must give a result
// or its own Error; a chunk it accepts must load, or fail as Lua's loader
// fails on bad code, without Lua asking for more than the budget.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "chunk.h"

namespace {

// What a loaded chunk may hold in memory: a fixed part for the state and
// the loader's buffers, and a multiple of the chunk's size (Lua's own
// structures are at most a few times larger than their stored form).
constexpr std::size_t kFixedBudget = 1 << 20;
constexpr std::size_t kBudgetPerByte = 64;

struct Budget {
    std::size_t used = 0, limit = 0;
    bool exceeded = false;
};

void* budget_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) {
    auto* b = static_cast<Budget*>(ud);
    if (new_size == 0) {
        b->used -= old_size;
        std::free(ptr);
        return nullptr;
    }
    if (new_size > old_size && b->used + (new_size - old_size) > b->limit) {
        b->exceeded = true;
        return nullptr;
    }
    void* p = std::realloc(ptr, new_size);
    if (p) b->used = b->used - old_size + new_size;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        zephyn::chunk::check(bytes);
    } catch (const zephyn::chunk::Error&) {
        return 0;
    }
    Budget budget;
    budget.limit = kFixedBudget + kBudgetPerByte * size;
    lua_State* L = lua_newstate(budget_alloc, &budget);
    if (!L) return 0;
    if (luaL_loadbuffer(L, bytes.data(), bytes.size(), "=input") != 0 && budget.exceeded) {
        std::fprintf(stderr, "an accepted chunk of %zu bytes asked for more than %zu bytes: %s\n", size,
                     budget.limit, lua_tostring(L, -1));
        std::abort();
    }
    lua_close(L);
    return 0;
}
