// Per-call cost of ZephynSDK.dll's exports against the kernel functions
// they reach, in one run on one Lua state of the test kernel VoKernel.dll:
//   ZpLua_gettop     against lua_gettop
//   ZpLua_pushnumber against lua_pushnumber (the stack is reset with
//                    lua_settop once per block of pushes, in both)
//   ZpLua_isnil      against lua_type(L, i) == LUA_TNIL
// The exports are called through the pointers GetProcAddress gives, the
// kernel through its import slots. Each measurement is repeated, the two
// sides interleaved, and the medians are reported.
//
//   bridge_bench.exe [repeats [calls]]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace {

using GettopFn = int (*)(lua_State*);
using PushnumberFn = void (*)(lua_State*, lua_Number);
using IsnilFn = int (*)(lua_State*, int);

constexpr int kBlock = 512;  // pushes between two resets of the stack

double now_ns() {
    static const double ns_per_tick = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e9 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * ns_per_tick;
}

// Keeps a result alive without a memory barrier in the loop.
volatile long long g_sink;

// Each loop returns the time per call in ns. The noinline keeps both sides
// of a pair compiled alike.
__attribute__((noinline)) double gettop_direct(lua_State* L, long calls) {
    double start = now_ns();
    long long sum = 0;
    for (long i = 0; i < calls; ++i) sum += lua_gettop(L);
    double end = now_ns();
    g_sink = sum;
    return (end - start) / static_cast<double>(calls);
}

__attribute__((noinline)) double gettop_export(lua_State* L, long calls, GettopFn fn) {
    double start = now_ns();
    long long sum = 0;
    for (long i = 0; i < calls; ++i) sum += fn(L);
    double end = now_ns();
    g_sink = sum;
    return (end - start) / static_cast<double>(calls);
}

__attribute__((noinline)) double pushnumber_direct(lua_State* L, long calls) {
    int base = lua_gettop(L);
    long blocks = calls / kBlock;
    double start = now_ns();
    for (long b = 0; b < blocks; ++b) {
        for (int i = 0; i < kBlock; ++i) lua_pushnumber(L, i);
        lua_settop(L, base);
    }
    double end = now_ns();
    return (end - start) / static_cast<double>(blocks * kBlock);
}

__attribute__((noinline)) double pushnumber_export(lua_State* L, long calls, PushnumberFn fn) {
    int base = lua_gettop(L);
    long blocks = calls / kBlock;
    double start = now_ns();
    for (long b = 0; b < blocks; ++b) {
        for (int i = 0; i < kBlock; ++i) fn(L, i);
        lua_settop(L, base);
    }
    double end = now_ns();
    return (end - start) / static_cast<double>(blocks * kBlock);
}

__attribute__((noinline)) double isnil_direct(lua_State* L, long calls) {
    double start = now_ns();
    long long sum = 0;
    for (long i = 0; i < calls; ++i) sum += lua_type(L, static_cast<int>(i & 3) + 1) == LUA_TNIL;
    double end = now_ns();
    g_sink = sum;
    return (end - start) / static_cast<double>(calls);
}

__attribute__((noinline)) double isnil_export(lua_State* L, long calls, IsnilFn fn) {
    double start = now_ns();
    long long sum = 0;
    for (long i = 0; i < calls; ++i) sum += fn(L, static_cast<int>(i & 3) + 1);
    double end = now_ns();
    g_sink = sum;
    return (end - start) / static_cast<double>(calls);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Result {
    const char* name;
    double direct, exported;
};

template <class Direct, class Export>
Result measure(const char* name, int repeats, Direct direct, Export exported) {
    direct();  // warm up caches and branch predictors
    exported();
    std::vector<double> d, e;
    for (int r = 0; r < repeats; ++r) {
        // Alternate which side runs first, so drift hits both alike.
        if (r % 2) {
            e.push_back(exported());
            d.push_back(direct());
        } else {
            d.push_back(direct());
            e.push_back(exported());
        }
    }
    return {name, median(d), median(e)};
}

template <class F>
F export_of(HMODULE module, const char* name) {
    auto p = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!p) {
        std::fprintf(stderr, "bridge_bench: ZephynSDK.dll has no export %s\n", name);
        std::exit(1);
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = argc > 1 ? std::atoi(argv[1]) : 21;
    long calls = argc > 2 ? std::atol(argv[2]) : 10000000;
    if (repeats < 1 || calls < kBlock) {
        std::fprintf(stderr, "usage: bridge_bench [repeats >= 1 [calls >= %d]]\n", kBlock);
        return 2;
    }

    HMODULE module = LoadLibraryW(L"ZephynSDK.dll");
    if (!module) {
        std::fprintf(stderr, "bridge_bench: cannot load ZephynSDK.dll (error %lu)\n", GetLastError());
        return 1;
    }
    auto zp_gettop = export_of<GettopFn>(module, "ZpLua_gettop");
    auto zp_pushnumber = export_of<PushnumberFn>(module, "ZpLua_pushnumber");
    auto zp_isnil = export_of<IsnilFn>(module, "ZpLua_isnil");

    lua_State* L = luaL_newstate();
    if (!L || !lua_checkstack(L, kBlock + 8)) {
        std::fprintf(stderr, "bridge_bench: cannot make a Lua state\n");
        return 1;
    }
    // stack: nil, 1, "s", nil
    lua_pushnil(L);
    lua_pushnumber(L, 1);
    lua_pushstring(L, "s");
    lua_pushnil(L);

    const Result results[] = {
        measure("ZpLua_gettop", repeats, [&] { return gettop_direct(L, calls); },
                [&] { return gettop_export(L, calls, zp_gettop); }),
        measure("ZpLua_pushnumber", repeats, [&] { return pushnumber_direct(L, calls); },
                [&] { return pushnumber_export(L, calls, zp_pushnumber); }),
        measure("ZpLua_isnil", repeats, [&] { return isnil_direct(L, calls); },
                [&] { return isnil_export(L, calls, zp_isnil); }),
    };
    lua_close(L);

    std::printf("%d repeats of %ld calls each, medians\n", repeats, calls);
    std::printf("%-18s %14s %14s %7s\n", "export", "kernel ns/call", "export ns/call", "ratio");
    bool met = true;
    for (const auto& r : results) {
        double ratio = r.exported / r.direct;
        std::printf("%-18s %14.3f %14.3f %7.3f\n", r.name, r.direct, r.exported, ratio);
        if (ratio > 1.10) met = false;
    }
    std::printf("goal ratio <= 1.10: %s\n", met ? "met" : "not met");
    return 0;
}
