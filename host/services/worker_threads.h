// VoWorkerThreads.call { params = {...}, func = f }: runs f on a worker
// thread while the calling task waits, and returns f's results to it.
//
// f moves to the worker as a dumped chunk and runs in a Lua state of its
// own, so it may use nothing of its caller but its parameters: a function
// with upvalues is refused, and its environment on the worker is a fresh
// table over the worker's globals (so one call's globals do not reach the
// next). A worker state has Lua's standard libraries, WIN_ENV and MAC_ENV
// as on the host, and `import` of the worker's modules: VoWorkspace (the
// host's shell service, on the same backend) and ZpErrors. Worker states
// are kept per host and reused, one per running call.
//
// Parameters (params[1] to params[#params]) and results are plain values:
// nil, booleans, numbers, strings, and tables of them without metatables;
// tables shared or cyclic stay so in the copy. Anything else is an error
// naming where it was found. An error on the worker is raised again in the
// calling task: a string or a plain value as it is, a user error as a user
// error, any other value as its tostring text.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace zephyn {

// Plain values held outside any Lua state, to move them between states.
class PlainValues {
public:
    // Copies `count` values starting at stack index `first`. On failure
    // returns false and sets `error` to "<what>[i]... is a <type>" (for
    // instance "params[1].x is a function"), leaving the stack unchanged.
    // Never raises a Lua error.
    bool capture(lua_State* L, int first, int count, const char* what, std::string& error);

    // Pushes the values in order. Raises only Lua's memory and stack
    // errors, and holds nothing that needs destruction in its frames.
    void push(lua_State* L) const;

    int size() const { return int(values_.size()); }

private:
    enum class Type : unsigned char { Nil, Boolean, Number, String, Table };

    struct Value {
        Type type = Type::Nil;
        bool boolean = false;
        double number = 0;
        std::string text;
        std::size_t table = 0;  // index into tables_
    };

    using Table = std::vector<std::pair<Value, Value>>;

    struct Capture;
    bool capture_value(Capture& c, int index, Value& out, int depth);
    void push_value(lua_State* L, const Value& v, int made) const;

    std::vector<Value> values_;
    std::vector<Table> tables_;  // every table once, in order of discovery
};

}  // namespace zephyn
