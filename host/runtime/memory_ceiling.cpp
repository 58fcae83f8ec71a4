// The memory ceiling (see memory_ceiling.h): one counting allocator for
// the host's Lua states.
#include "runtime/memory_ceiling.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

extern "C" {
#include <lauxlib.h>
}

namespace zephyn {

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr std::size_t kGiB = std::size_t(1) << 30;
// Host code outside slices may go this far past the limit (an eighth of
// it, from 8 to 256 MiB): enough to report a refusal and collect.
std::size_t reserve_for(std::size_t limit) {
    return std::clamp(limit / 8, 8 * kMiB, 256 * kMiB);
}

}  // namespace

// `used` has a cache line of its own: every state's allocations write it.
struct MemoryCeiling {
    alignas(64) std::atomic<std::size_t> used{0};
    alignas(64) std::atomic<std::size_t> limit{0};
};

namespace {

// What one state allocates with.
struct StateMemory {
    MemoryCeiling* ceiling;
    bool main;
    BoundedCode bounded = nullptr;  // the budget's view (main state)
    const void* bounded_data = nullptr;
    std::atomic<std::uint64_t> refusals{0};  // this state's own
    std::uint64_t collected = 0;             // refusals at the last collection after one
    bool collecting = false;                 // collect_after_refusal runs: a second reserve
    // Bytes counted in `used` ahead of the state's allocations, so that its
    // thread seldom writes the counter that every thread shares (a locked
    // instruction, which also waits for the thread's pending writes).
    std::size_t credit = 0;
};

// What a state takes from the count beyond what it needs, and the most it
// keeps unused before it gives the rest back.
constexpr std::size_t kCreditBatch = 32 * 1024;
constexpr std::size_t kMaxCredit = 2 * kCreditBatch;

// Whether plug-in code runs and has not yet been refused: after its first
// refusal the slice unwinds and is reported on the reserve.
bool plugin_code_bounded(const StateMemory* m) {
    return m->bounded && m->bounded(m->bounded_data, m->refusals.load(std::memory_order_relaxed));
}

// The state's growth by `grow` bytes: from its credit, or from the count
// with a batch of credit more (none near the limit). False when the limit
// refuses it.
bool take_credit(StateMemory* m, std::size_t grow) {
    if (grow <= m->credit) {
        m->credit -= grow;
        return true;
    }
    MemoryCeiling* c = m->ceiling;
    std::size_t need = grow - m->credit;
    std::size_t limit = c->limit.load(std::memory_order_relaxed);
    std::size_t take = need + kCreditBatch;
    if (take < need || c->used.load(std::memory_order_relaxed) + take > limit) take = need;
    std::size_t before = c->used.fetch_add(take, std::memory_order_relaxed);
    std::size_t after = before + take;
    // The budget is asked only past the limit, where the reserve counts.
    if (after > limit && m->main && !plugin_code_bounded(m)) limit += reserve_for(limit) * (m->collecting ? 2 : 1);
    if (after > limit || after < before) {
        c->used.fetch_sub(take, std::memory_order_relaxed);
        return false;
    }
    m->credit = m->credit + take - grow;
    return true;
}

// The state's `bytes` freed: back to its credit, and past kMaxCredit back
// to the count.
void return_credit(StateMemory* m, std::size_t bytes) {
    m->credit += bytes;
    if (m->credit > kMaxCredit) {
        m->ceiling->used.fetch_sub(m->credit - kCreditBatch, std::memory_order_relaxed);
        m->credit = kCreditBatch;
    }
}

void* limited_alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* m = static_cast<StateMemory*>(ud);
    if (nsize == 0) {
        std::free(ptr);
        return_credit(m, osize);
        return nullptr;
    }
    if (nsize > osize) {
        if (!take_credit(m, nsize - osize)) {
            m->refusals.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        void* p = std::realloc(ptr, nsize);
        if (!p) return_credit(m, nsize - osize);
        return p;
    }
    // Lua takes a shrink to succeed: keep the old block if realloc fails.
    void* p = std::realloc(ptr, nsize);
    if (!p) return ptr;
    return_credit(m, osize - nsize);
    return p;
}

int limited_panic(lua_State* L) {
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
    return 0;
}

StateMemory* state_memory(lua_State* L) {
    void* ud = nullptr;
    if (lua_getallocf(L, &ud) != limited_alloc) return nullptr;
    return static_cast<StateMemory*>(ud);
}

// The bytes the process may use: physical memory, or less under a cgroup.
std::size_t usable_memory() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::size_t total = pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page) : 8 * kGiB;
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.compare(0, 3, "0::") != 0) continue;
        std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
        unsigned long long bytes = 0;
        if (max >> bytes && bytes > 0) total = std::min<std::size_t>(total, bytes);
    }
    return total;
}

}  // namespace

std::size_t default_memory_limit() { return std::min(2 * kGiB, usable_memory() / 4); }

MemoryCeiling* new_memory_ceiling() {
    auto* c = new MemoryCeiling();
    c->limit = default_memory_limit();
    return c;
}

lua_State* new_limited_state(MemoryCeiling* ceiling, bool main) {
    if (!ceiling) return luaL_newstate();
    auto* m = new StateMemory{ceiling, main};
    lua_State* L = lua_newstate(limited_alloc, m);
    if (!L) {
        delete m;
        return nullptr;
    }
    lua_atpanic(L, limited_panic);
    return L;
}

void close_limited_state(lua_State* L) {
    StateMemory* m = state_memory(L);
    lua_close(L);
    if (m) m->ceiling->used.fetch_sub(m->credit, std::memory_order_relaxed);
    delete m;
}

MemoryCeiling* memory_ceiling_of(lua_State* L) {
    StateMemory* m = state_memory(L);
    return m ? m->ceiling : nullptr;
}

std::size_t memory_limit_bytes(lua_State* L) {
    MemoryCeiling* c = memory_ceiling_of(L);
    return c ? c->limit.load() : 0;
}

void set_memory_limit(lua_State* L, std::size_t bytes) {
    if (MemoryCeiling* c = memory_ceiling_of(L)) c->limit = bytes;
}

std::uint64_t memory_refusals(lua_State* L) {
    StateMemory* m = state_memory(L);
    return m ? m->refusals.load(std::memory_order_relaxed) : 0;
}

std::size_t memory_in_use(lua_State* L) {
    MemoryCeiling* c = memory_ceiling_of(L);
    return c ? c->used.load(std::memory_order_relaxed) : 0;
}

void memory_watch_code(lua_State* L, BoundedCode bounded, const void* data) {
    if (StateMemory* m = state_memory(L)) {
        m->bounded = bounded;
        m->bounded_data = data;
    }
}

namespace {

int collect_protected(lua_State* L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

}  // namespace

void collect_after_refusal(lua_State* L) {
    StateMemory* m = state_memory(L);
    if (!m) return;
    std::uint64_t refusals = m->refusals.load(std::memory_order_relaxed);
    if (refusals == m->collected) return;
    m->collected = refusals;
    m->collecting = true;
    if (lua_cpcall(L, collect_protected, nullptr) != 0) lua_pop(L, 1);
    m->collecting = false;
}

const char* push_memory_limit_text(lua_State* L) {
    std::size_t limit = memory_limit_bytes(L);
    return lua_pushfstring(L, "the memory limit of %d MiB (Plugins.memoryLimit)", int(limit / kMiB));
}

}  // namespace zephyn
