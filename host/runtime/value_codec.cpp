// The value text: a small literal syntax in the manner of Lua's table
// constructors, read by the parser below and never by the Lua compiler.
//
//   value   := "nil" | "true" | "false" | number | string | table
//   number  := shortest round-trip decimal ("0.1", "-0", "1e+300"),
//              "inf", "-inf", "nan"
//   string  := '"' bytes '"' with \" \\ \n \r \t and \xHH escapes; valid
//              UTF-8 is kept as it is, other bytes >= 0x80 are escaped
//   table   := "{" [ item { "," item } ] "}"
//   item    := value | name "=" value | "[" (number | string) "]" "=" value
//
// Positional items count from 1 as in Lua. Whitespace may stand between
// tokens. The encoder is canonical: the array part 1..n first, then number
// keys in ascending order, then string keys in byte order; so equal values
// give equal texts. nil may not stand inside a table, a key may not repeat,
// and tables nest at most kMaxDepth deep, on both sides. NaN keeps neither
// sign nor payload. Tables shared by two keys are written twice; a table
// with a metatable is refused, since its behaviour cannot be kept.
#include "runtime/value_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "runtime/lua_util.h"

namespace zephyn {

namespace {

// The outermost table counts as depth 1, so 100 tables inside one another pass and the 101st is
// refused. The limit also bounds the C++ recursion of both Encoder and Decoder.
constexpr int kMaxDepth = 100;

// Explicit ASCII ranges keep the grammar independent of the C locale. Bytes of 0x80 and above do
// not count as name characters, so a key with accented letters is written in quotes.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A key written bare (name=...) must not read as one of the value words.
bool is_bare_key(std::string_view s) {
    // An empty key or one such as "2x" cannot be read back by word(), so it takes the ["..."] form
    // instead.
    if (s.empty() || !is_name_start(s[0])) return false;
    for (char c : s)
        if (!is_name_char(c)) return false;
    return s != "nil" && s != "true" && s != "false" && s != "inf" && s != "nan";
}

// Length of the valid UTF-8 sequence at p (1 to 4), or 0.
size_t utf8_sequence(const unsigned char* p, size_t left) {
    // Reads p[0] unconditionally, so `left` must be at least 1. ASCII bytes also give 0;
    // append_string deals with them before it asks.
    unsigned char c = p[0];
    size_t n;
    unsigned min;
    unsigned code;
    // The lead byte gives the length, its payload bits and the smallest code that needs that
    // length. C0, C1 and F5 to FF cannot begin valid UTF-8 and fall through to 0. For C3 A9, code
    // starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, which is at least 0x80, so the result is 2.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; code = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; code = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; code = c & 0x07; min = 0x10000; }
    else return 0;
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, codes beyond Unicode and UTF-16 surrogates. E0 80 80 has the right
    // bit pattern but yields code 0, below the minimum 0x800.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

void append_string(std::string& out, const char* s, size_t len) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    // Works by length rather than up to a terminator, so embedded zero bytes survive as \x00. An
    // invalid byte is escaped alone and the scan resumes at the next one: C3 41 becomes \xc3
    // followed by A. Two hex digits are written each time, so a digit that follows cannot be taken
    // for part of the escape.
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') { out += '\\'; out += char(c); ++i; }
        else if (c == '\n') { out += "\\n"; ++i; }
        else if (c == '\r') { out += "\\r"; ++i; }
        else if (c == '\t') { out += "\\t"; ++i; }
        else if (c < 0x20 || c == 0x7F) { out += "\\x"; out += hex[c >> 4]; out += hex[c & 15]; ++i; }
        else if (c < 0x80) { out += char(c); ++i; }
        else if (size_t n = utf8_sequence(p + i, len - i)) { out.append(s + i, n); i += n; }
        else { out += "\\x"; out += hex[c >> 4]; out += hex[c & 15]; ++i; }
    }
    out += '"';
}

void append_number(std::string& out, double d) {
    if (std::isnan(d)) { out += "nan"; return; }
    if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
    char buf[32];
    // Without a precision argument to_chars writes the shortest text that reads back as the same
    // double, whatever the locale. Such a text has at most 24 characters, so it fits the buffer.
    // Negative zero keeps its sign as "-0".
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
}

// Encodes without raising Lua errors, so that no C++ object is alive when
// encode_value finally raises.
class Encoder {
public:
    Encoder(lua_State* L) : L_(L) {}

    bool run(int index) {
        // "value" names the root in error messages; table() appends to it, giving paths such as
        // value.items[3].
        path_.assign("value");
        return value(index, 0);
    }

    std::string out;
    std::string error;

private:
    struct Key {
        bool is_number;
        double number;
        std::string text;
    };

    // Reads path_ as it stands, so callers must set the path to the offending place before they
    // descend or fail.
    bool fail(const std::string& what) {
        error = "cannot keep " + what + " at " + path_;
        return false;
    }

    // Appends the text of one value to `out` and leaves the stack at the height it found.
    // Returning false means `error` is set and `out` holds only a partial text. `depth` counts the
    // tables around the value, and table() calls back here for each element.
    bool value(int index, int depth) {
        switch (lua_type(L_, index)) {
        case LUA_TNIL: out += "nil"; return true;
        case LUA_TBOOLEAN: out += lua_toboolean(L_, index) ? "true" : "false"; return true;
        case LUA_TNUMBER: append_number(out, lua_tonumber(L_, index)); return true;
        case LUA_TSTRING: {
            size_t len;
            const char* s = lua_tolstring(L_, index, &len);
            append_string(out, s, len);
            return true;
        }
        case LUA_TTABLE: return table(index, depth + 1);
        default: return fail(std::string("a ") + luaL_typename(L_, index));
        }
    }

    bool table(int index, int depth) {
        // The recursive calls pass -1, which would refer to something else as soon as this
        // function pushes a key or value.
        index = abs_index(L_, index);
        const void* id = lua_topointer(L_, index);
        // Tested before the depth, so a cycle is reported as a cycle and not as excessive nesting.
        // The entry is erased when the table is finished, which is why a table reachable by two
        // separate keys passes.
        if (open_.count(id)) return fail("a table that contains itself");
        if (depth > kMaxDepth) return fail("tables nested deeper than " + std::to_string(kMaxDepth) + " levels");
        if (lua_getmetatable(L_, index)) {
            lua_pop(L_, 1);
            return fail("a table with a metatable");
        }
        // Each level keeps its current element on the Lua stack while the nested table is encoded,
        // so deep nesting needs the stack to grow at every level.
        if (!lua_checkstack(L_, 4)) return fail("a table (out of Lua stack)");
        open_.insert(id);

        // Array part: 1..n without holes.
        int n = 0;
        // Stops at the first nil, using raw access. A table holding 1, 2 and 4 gives n = 2; key 4
        // is then collected below and written as [4]=.
        for (;;) {
            lua_rawgeti(L_, index, n + 1);
            bool present = !lua_isnil(L_, -1);
            lua_pop(L_, 1);
            if (!present) break;
            ++n;
        }

        std::vector<Key> keys;
        lua_pushnil(L_);
        while (lua_next(L_, index)) {
            // Only the key stays, because lua_next needs it to find the following entry. The
            // `continue` further down relies on this too.
            lua_pop(L_, 1);
            // stack: key
            int kt = lua_type(L_, -1);
            if (kt == LUA_TNUMBER) {
                double d = lua_tonumber(L_, -1);
                // Skips what the array part already covers. With n = 2, the keys 1 and 2 are
                // dropped here, while 0, 2.5 and 4 are kept for the explicit form.
                if (d >= 1 && d <= n && d == std::floor(d)) continue;
                keys.push_back({true, d, {}});
            } else if (kt == LUA_TSTRING) {
                size_t len;
                // Reached only for real string keys. Calling lua_tolstring on a number key would
                // convert it in place and confuse lua_next.
                const char* s = lua_tolstring(L_, -1, &len);
                keys.push_back({false, 0, std::string(s, len)});
            } else {
                std::string what = std::string("a key of type ") + luaL_typename(L_, -1);
                // Takes the pending key off, since the traversal ends early and the stack must be
                // balanced on failure.
                lua_pop(L_, 1);
                return fail(what);
            }
        }
        // lua_next gives no dependable order, so this sort is what makes the text canonical. The
        // keys of one table are distinct, so no two compare equal.
        std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
            if (a.is_number != b.is_number) return a.is_number;
            return a.is_number ? a.number < b.number : a.text < b.text;
        });

        size_t path_length = path_.size();
        bool first = true;
        out += '{';
        for (int i = 1; i <= n; ++i) {
            if (!first) out += ',';
            first = false;
            // Cuts off the previous element's suffix before adding the new one; otherwise the path
            // would grow with every sibling.
            path_.resize(path_length);
            path_ += '[' + std::to_string(i) + ']';
            lua_rawgeti(L_, index, i);
            bool ok = value(-1, depth);
            // Popped before the result is looked at, so that failure leaves the stack balanced
            // too.
            lua_pop(L_, 1);
            if (!ok) return false;
        }
        for (const Key& k : keys) {
            if (!first) out += ',';
            first = false;
            path_.resize(path_length);
            if (k.is_number) {
                // The same formatter as for values, so infinite keys come out as [inf] and [-inf],
                // which Decoder::key() accepts.
                std::string number;
                append_number(number, k.number);
                out += '[' + number + "]=";
                path_ += '[' + number + ']';
                lua_pushnumber(L_, k.number);
            } else {
                if (is_bare_key(k.text)) {
                    out += k.text;
                    path_ += '.' + k.text;
                } else {
                    std::string quoted;
                    append_string(quoted, k.text.data(), k.text.size());
                    out += '[' + quoted + ']';
                    path_ += '[' + quoted + ']';
                }
                out += '=';
                lua_pushlstring(L_, k.text.data(), k.text.size());
            }
            // Replaces the key just pushed with its value, without consulting metamethods.
            lua_rawget(L_, index);
            bool ok = value(-1, depth);
            lua_pop(L_, 1);
            if (!ok) return false;
        }
        out += '}';
        path_.resize(path_length);
        open_.erase(id);
        return true;
    }

    lua_State* L_;
    std::string path_;
    std::unordered_set<const void*> open_;  // tables on the current path
};

// Parses and pushes; on failure leaves the stack as it found it and fills
// `error`, again without raising.
class Decoder {
public:
    // Keeps only a view, so the caller's text must outlive the decoder.
    Decoder(lua_State* L, std::string_view text) : L_(L), text_(text) {}

    bool run() {
        int base = lua_gettop(L_);
        // Nested failures may leave half-built tables and keys on the stack. Resetting to `base`
        // here is what lets the other methods return false without cleaning up.
        if (!lua_checkstack(L_, 4) || !value(0)) {
            lua_settop(L_, base);
            return false;
        }
        skip_space();
        if (pos_ != text_.size()) {
            lua_settop(L_, base);
            return fail("unexpected text after the value");
        }
        return true;
    }

    std::string error;

private:
    bool fail(const std::string& what) {
        // Positions are reported as byte counts from 1, while pos_ starts at 0. Callers often move
        // pos_ back first, so that the message points at the start of the bad token. The first
        // message is the one kept.
        if (error.empty()) error = "malformed value text at position " + std::to_string(pos_ + 1) + " (" + what + ")";
        return false;
    }

    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    bool at_end() const { return pos_ >= text_.size(); }

    std::string_view word() {
        size_t start = pos_;
        while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // A value; `depth` counts the tables around it.
    bool value(int depth) {
        skip_space();
        if (at_end()) return fail("a value expected");
        char c = text_[pos_];
        if (c == '{') return table(depth + 1);
        if (c == '"') return string();
        if (c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
        if (is_name_start(c)) {
            size_t start = pos_;
            std::string_view w = word();
            if (w == "nil") lua_pushnil(L_);
            else if (w == "true") lua_pushboolean(L_, 1);
            else if (w == "false") lua_pushboolean(L_, 0);
            else if (w == "inf") lua_pushnumber(L_, HUGE_VAL);
            else if (w == "nan") lua_pushnumber(L_, std::nan(""));
            else {
                pos_ = start;
                return fail("unknown word '" + std::string(w) + "'");
            }
            return true;
        }
        return fail(std::string("unexpected character '") + c + "'");
    }

    bool number() {
        size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            // A sign belongs to the number only directly after an exponent letter: "1e+300" is one
            // token, but "1-2" ends after the 1. Looking at pos_ - 1 stays inside the token, since
            // its first character is a digit, a dot or an already consumed minus.
            bool exponent_sign = (c == '+' || c == '-') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
            // Other lower-case letters are swallowed too, so "12abc" is judged as one malformed
            // token instead of as 12 followed by stray text.
            if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || exponent_sign ||
                (c >= 'a' && c <= 'z'))
                ++pos_;
            else
                break;
        }
        std::string_view token = text_.substr(start, pos_ - start);
        double d = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), d);
        // from_chars accepts more spellings than this syntax does, such as "-infinity". A token
        // must therefore be one of these two words, or contain a digit and no lower-case letter
        // but e.
        bool words = token == "-inf" || token == "-nan";
        bool digits = token.find_first_of("0123456789") != std::string_view::npos &&
                      token.find_first_of("abcdfghijklmnopqrstuvwxyz") == std::string_view::npos;
        if (r.ec == std::errc::result_out_of_range) {
            pos_ = start;
            return fail("number out of range");
        }
        // The whole token must be consumed: for "0x10" from_chars stops after the 0, so the text
        // is refused.
        if (r.ec != std::errc() || r.ptr != token.data() + token.size() || !(words || digits)) {
            pos_ = start;
            return fail("malformed number");
        }
        lua_pushnumber(L_, d);
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Expects pos_ on the opening quote. Unescaped bytes are copied as they are, including line
    // breaks and bytes that are not UTF-8.
    bool string() {
        size_t start = pos_++;
        std::string s;
        for (;;) {
            if (at_end()) {
                pos_ = start;
                return fail("unterminated string");
            }
            char c = text_[pos_++];
            if (c == '"') break;
            if (c != '\\') {
                s += c;
                continue;
            }
            // A backslash as the last character goes back to the loop head, where the end check
            // moves pos_ to the opening quote and fails.
            if (at_end()) continue;  // reported as unterminated
            char e = text_[pos_++];
            switch (e) {
            case '"': s += '"'; break;
            case '\\': s += '\\'; break;
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'x': {
                // Exactly two hex digits of either case are needed, and each is bounds-checked
                // before it is read. For \x1f, hi is 1 and lo is 15, giving byte 31.
                int hi = pos_ < text_.size() ? hex_digit(text_[pos_]) : -1;
                int lo = pos_ + 1 < text_.size() ? hex_digit(text_[pos_ + 1]) : -1;
                if (hi < 0 || lo < 0) {
                    // pos_ stands behind the x here, so going back two puts the error position on
                    // the backslash.
                    pos_ -= 2;
                    return fail("bad \\x escape");
                }
                s += char(hi * 16 + lo);
                pos_ += 2;
                break;
            }
            default:
                pos_ -= 2;
                return fail("unknown escape");
            }
        }
        lua_pushlstring(L_, s.data(), s.size());
        return true;
    }

    // Expects pos_ on the opening brace and leaves the finished table on top of the stack. Each
    // round pushes a key, rejects it if already present, parses the value and stores the pair.
    // Running out of text breaks out of the loop to the common "unclosed" error.
    bool table(int depth) {
        if (depth > kMaxDepth)
            return fail("tables nested deeper than " + std::to_string(kMaxDepth) + " levels");
        size_t open = pos_++;
        // A nested table is built while this table and its pending key are still on the stack, so
        // each level must reserve room of its own.
        if (!lua_checkstack(L_, 4)) return fail("out of Lua stack");
        lua_newtable(L_);
        int t = lua_gettop(L_);
        int next_position = 1;
        skip_space();
        // The empty table is handled apart because the loop demands an item each time round. For
        // the same reason a trailing comma, as in {1,}, is an error.
        if (!at_end() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            if (at_end()) break;
            size_t item = pos_;
            // stack: table
            if (text_[pos_] == '[') {
                ++pos_;
                skip_space();
                if (at_end()) break;
                if (!key()) return false;
                if (lua_isnumber(L_, -1) && std::isnan(lua_tonumber(L_, -1))) {
                    pos_ = item;
                    return fail("nan key");
                }
                skip_space();
                if (at_end() || text_[pos_] != ']') return fail("']' expected");
                ++pos_;
                if (!expect_equals()) return false;
            } else if (is_name_start(text_[pos_])) {
                // A word is a key only if "=" follows. Otherwise the scan goes back and value()
                // reads the word again, so {true} stores true at position 1 while {a=1} has the
                // key "a".
                size_t start = pos_;
                std::string_view w = word();
                skip_space();
                if (!at_end() && text_[pos_] == '=') {
                    ++pos_;
                    lua_pushlstring(L_, w.data(), w.size());
                } else {
                    pos_ = start;
                    lua_pushinteger(L_, next_position++);
                }
            } else {
                // Only positional items advance the counter; explicit number keys leave it alone.
                lua_pushinteger(L_, next_position++);
            }
            // stack: table, key
            lua_pushvalue(L_, -1);
            lua_rawget(L_, t);
            bool duplicate = !lua_isnil(L_, -1);
            lua_pop(L_, 1);
            if (duplicate) {
                pos_ = item;
                return fail("repeated key");
            }
            size_t value_start = pos_;
            if (!value(depth)) return false;
            // Storing nil would leave no entry behind, so the item would vanish and the
            // repeated-key test, which takes nil to mean absent, would miss it.
            if (lua_isnil(L_, -1)) {
                // Goes back to the nil itself, past any space, for the error position.
                pos_ = value_start;
                skip_space();
                return fail("nil inside a table");
            }
            // Consumes key and value, leaving the table on top for the next item or for the
            // caller.
            lua_rawset(L_, t);
            skip_space();
            if (at_end()) break;
            if (text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (text_[pos_] != ',') return fail("',' or '}' expected");
            ++pos_;
        }
        // Points the error at the brace that was left open, not at the end of the text.
        pos_ = open;
        return fail("unclosed '{'");
    }

    // The key inside "[...]": a string or a number.
    bool key() {
        char c = text_[pos_];
        if (c == '"') return string();
        if (c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
        size_t start = pos_;
        // Positive infinity needs its own case because number() is chosen only for a digit, a dot
        // or a minus; -inf takes that route.
        if (is_name_start(c) && word() == "inf") {
            lua_pushnumber(L_, HUGE_VAL);
            return true;
        }
        pos_ = start;
        return fail("a key expected");
    }

    bool expect_equals() {
        skip_space();
        if (at_end() || text_[pos_] != '=') return fail("'=' expected");
        ++pos_;
        return true;
    }

    lua_State* L_;
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::string encode_value(lua_State* L, int index, const char* operation) {
    // Fixes the index before the encoder pushes anything onto the stack.
    index = abs_index(L, index);
    {
        Encoder encoder(L);
        // `out` is a member, so without the move the whole text would be copied.
        if (encoder.run(index)) return std::move(encoder.out);
        // Lua makes its own copy of the message, so it outlives the encoder, which is destroyed at
        // the closing brace. Only then does lua_error run, as its jump may skip C++ destructors.
        lua_pushfstring(L, "%s: %s", operation, encoder.error.c_str());
    }
    lua_error(L);
    // Not reached, because lua_error does not return; it only gives the function a return value on
    // this path.
    return {};
}

void push_decoded_value(lua_State* L, const std::string& text, const char* operation) {
    // Passes the size explicitly, so a zero byte in the text does not cut it short.
    push_decoded_value(L, text.data(), text.size(), operation);
}

void push_decoded_value(lua_State* L, const char* text, size_t len, const char* operation) {
    {
        Decoder decoder(L, std::string_view(text, len));
        // On success the decoded value is left on top of the stack; on failure run() has already
        // restored the height, so only the message is added.
        if (decoder.run()) return;
        lua_pushfstring(L, "%s: %s", operation, decoder.error.c_str());
    }
    lua_error(L);
}

}  // namespace zephyn
