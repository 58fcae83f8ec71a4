// Plain values (nil, booleans, numbers, strings, and tables of them without
// metatables) copied out of one Lua state and pushed into another: the
// worker threads move parameters and results with them, the workspace its
// records. Tables shared or cyclic stay so in the copy.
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
    // [-0, +0, -] Copies `count` values starting at stack index `first`. On failure
    // returns false and sets `error` to "<what>[i]... is a <type>" (for
    // instance "params[1].x is a function"), leaving the stack unchanged.
    // Never raises a Lua error.
    bool capture(lua_State* L, int first, int count, const char* what, std::string& error);

    // [-0, +size(), m] Pushes the values in order. Raises only Lua's memory and stack
    // errors, and holds nothing that needs destruction in its frames.
    void push(lua_State* L) const;

    int size() const { return int(values_.size()); }

    // Asks for the values' memory ahead of a push, when another thread
    // wrote them.
    void prefetch() const noexcept {
        if (!values_.empty()) __builtin_prefetch(values_.data());
    }

    // Drops the values, keeping the room they took for the next capture.
    void clear() noexcept {
        values_.clear();
        tables_.clear();
    }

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
