// ZSTR (key, values...): the localized text of a key "$$$/Path/Name=Default".
//
// The text is the translation of "$$$/Path/Name" for the host's language,
// read from <translations>/<language>.txt, else the default after the
// first "=". A "$$$/" key without "=" falls back to the key itself; any
// other string is its own text. In the text, "^1".."^9" become the further
// arguments as tostring gives them (nothing for a missing one), "^n" a line
// break, "^[" and "^]" the language's opening and closing quotation marks,
// "^^" a caret; any other "^" stays as it is. Arguments are not scanned.
//
// Translation file: UTF-8, one "$$$/Path/Name=Text" a line; blank lines
// and lines starting with "#" are skipped; a later line for the same key
// wins. A missing file means no translations.
#include <fstream>
#include <map>
#include <new>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/host.h"
#include "runtime/lua_util.h"
#include "runtime/platform_module.h"

namespace zephyn {

namespace {

char kStateKey;

struct Translations {
    std::map<std::string, std::string> texts;
    const char* open_quote = "\xE2\x80\x9C";   // “
    const char* close_quote = "\xE2\x80\x9D";  // ”
    std::string error;
};

struct QuoteMarks {
    const char* language;
    const char* open;
    const char* close;
};

const QuoteMarks kQuoteMarks[] = {
    {"de", "\xE2\x80\x9E", "\xE2\x80\x9C"},                // „ “
    {"fr", "\xC2\xAB\xC2\xA0", "\xC2\xA0\xC2\xBB"},        // « » with no-break spaces
    {"es", "\xC2\xAB", "\xC2\xBB"},                        // « »
    {"it", "\xC2\xAB", "\xC2\xBB"},                        // « »
    {"ja", "\xE3\x80\x8C", "\xE3\x80\x8D"},                // 「 」
    {"zh", "\xE2\x80\x9C", "\xE2\x80\x9D"},                // “ ”
};

int zstr_translations_gc(lua_State* L) {
    static_cast<Translations*>(lua_touserdata(L, 1))->~Translations();
    return 0;
}

bool load(Translations& t, const HostOptions& options) {
    try {
        std::string base = options.language.substr(0, options.language.find_first_of("_-"));
        for (const QuoteMarks& q : kQuoteMarks)
            if (base == q.language) {
                t.open_quote = q.open;
                t.close_quote = q.close;
            }
        if (options.translations_dir.empty()) return true;
        if (options.language.find_first_of("/\\") != std::string::npos || options.language == ".." ) {
            t.error = "ZSTR: bad language '" + options.language + "'";
            return false;
        }
        std::string path = options.translations_dir + "/" + options.language + ".txt";
        std::ifstream in(path);
        if (!in) return true;
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            std::size_t eq = line.find('=');
            if (line.rfind("$$$/", 0) != 0 || eq == std::string::npos || eq == 4) {
                t.error = path + ":" + std::to_string(number) + ": expected $$$/Path/Name=Text";
                return false;
            }
            t.texts[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return true;
    } catch (const std::exception& e) {
        t.error = std::string("ZSTR: ") + e.what();
        return false;
    }
}

Translations* translations(lua_State* L) {
    return registry_userdata<Translations>(L, &kStateKey);
}

// The translation of `path`, or null. Points into the table.
const std::string* lookup(const Translations& t, const char* path, std::size_t len) {
    auto it = t.texts.find(std::string(path, len));
    return it == t.texts.end() ? nullptr : &it->second;
}

int zstr_translate(lua_State* L) {
    std::size_t key_len = 0;
    const char* key = check_string(L, 1, "ZSTR", &key_len);
    int nargs = lua_gettop(L) - 1;
    for (int i = 2; i <= nargs + 1; ++i) {
        push_tostring(L, i);
        lua_replace(L, i);
    }
    Translations* t = translations(L);

    const char* text = key;
    std::size_t text_len = key_len;
    if (key_len >= 4 && std::string_view(key, 4) == "$$$/") {
        const char* eq = static_cast<const char*>(std::memchr(key, '=', key_len));
        std::size_t path_len = eq ? std::size_t(eq - key) : key_len;
        if (eq) {
            text = eq + 1;
            text_len = key_len - path_len - 1;
        }
        if (const std::string* translated = t ? lookup(*t, key, path_len) : nullptr) {
            text = translated->data();
            text_len = translated->size();
        }
    }

    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (std::size_t i = 0; i < text_len; ++i) {
        char c = text[i];
        if (c != '^' || i + 1 == text_len) {
            luaL_addchar(&b, c);
            continue;
        }
        char next = text[i + 1];
        if (next >= '1' && next <= '9') {
            int arg = next - '0';
            if (arg <= nargs) {
                lua_pushvalue(L, arg + 1);
                luaL_addvalue(&b);
            }
        } else if (next == 'n') {
            luaL_addchar(&b, '\n');
        } else if (next == '[') {
            luaL_addstring(&b, t ? t->open_quote : "\xE2\x80\x9C");
        } else if (next == ']') {
            luaL_addstring(&b, t ? t->close_quote : "\xE2\x80\x9D");
        } else if (next == '^') {
            luaL_addchar(&b, '^');
        } else {
            luaL_addchar(&b, '^');
            continue;
        }
        ++i;
    }
    luaL_pushresult(&b);
    return 1;
}

}  // namespace

int open_zstr(lua_State* L) {
    auto* t = new (lua_newuserdata(L, sizeof(Translations))) Translations();
    lua_newtable(L);
    lua_pushcfunction(L, zstr_translations_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    if (!load(*t, host_of(L).options())) return luaL_error(L, "%s", t->error.c_str());
    set_registry_slot(L, &kStateKey);
    lua_register(L, "ZSTR", zstr_translate);
    return 0;
}

}  // namespace zephyn
