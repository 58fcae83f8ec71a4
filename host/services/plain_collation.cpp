// See plain_collation.h.
#include "services/plain_collation.h"

namespace zephyn {

namespace {

// Printable ASCII in the root collation's first-level order (where
// spaces, punctuation and symbols are not ignored); a letter's two cases
// share a place.
constexpr char kFirstLevelOrder[] =
    " _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$0123456789abcdefghijklmnopqrstuvwxyz";

// Lookup table from byte to its position in kFirstLevelOrder, filled at compile time. Positions
// run from 0 for the space to 68 for z, so they fit a signed char and leave -1 free to mark
// control characters, NUL and DEL.
struct Weights {
    signed char of[128];
    constexpr Weights() : of() {
        for (int c = 0; c < 128; ++c) of[c] = -1;
        for (int i = 0; kFirstLevelOrder[i] != 0; ++i) {
            unsigned char c = static_cast<unsigned char>(kFirstLevelOrder[i]);
            of[c] = static_cast<signed char>(i);
            // The string lists lower-case letters alone; 'A' gets its weight here, the same 43 as
            // 'a'.
            if (c >= 'a' && c <= 'z') of[c - 'a' + 'A'] = static_cast<signed char>(i);
        }
    }
};
constexpr Weights kWeights;

// The first-level weight of a plain character, or -1 for any other byte.
int primary(unsigned char c) {
    return c < 128 ? kWeights.of[c] : -1;
}

bool upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

bool lower_letters(const std::string& s, std::size_t from, std::size_t to) {
    if (to - from < 2 || to - from > 3) return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < 'a' || s[i] > 'z') return false;
    return true;
}

// A region subtag: two capital letters or three digits.
bool region(const std::string& s, std::size_t from) {
    // The caller passes the position after a separator it has found, so `from` is at most the size
    // and the subtraction cannot wrap; "en_" gives 0 and is refused.
    std::size_t n = s.size() - from;
    if (n == 2) return upper(s[from]) && upper(s[from + 1]);
    if (n == 3) {
        for (std::size_t i = from; i < s.size(); ++i)
            if (s[i] < '0' || s[i] > '9') return false;
        return true;
    }
    return false;
}

// Measured against ICU for every one of them (plain_collation_test).
constexpr const char* kPlainLanguages[] = {"en", "de", "fr", "it", "es", "pt", "nl", "ja", "zh", "ko", "ru", "pl"};

}  // namespace

bool plain_collation_language(const std::string& language) noexcept {
    if (language.empty()) return true;
    std::size_t end = language.find_first_of("_-");
    if (end == std::string::npos) end = language.size();
    if (!lower_letters(language, 0, end)) return false;
    // Everything after the first separator must be one region: "zh-Hant-TW" leaves "Hant-TW",
    // seven characters, and is refused.
    if (end < language.size() && !region(language, end + 1)) return false;
    for (const char* known : kPlainLanguages)
        if (language.compare(0, end, known) == 0) return true;
    return false;
}

int plain_collation_compare(const char* a, std::size_t la, const char* b, std::size_t lb) noexcept {
    std::size_t n = la < lb ? la : lb;
    int first = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int x = primary(static_cast<unsigned char>(a[i])), y = primary(static_cast<unsigned char>(b[i]));
        // A difference already found does not end the loop, because a later byte outside the table
        // must still yield kNotPlain.
        if (x < 0 || y < 0) return kNotPlain;
        if (first == 0 && x != y) first = x < y ? -1 : 1;
    }
    for (std::size_t i = n; i < la; ++i)
        if (primary(static_cast<unsigned char>(a[i])) < 0) return kNotPlain;
    for (std::size_t i = n; i < lb; ++i)
        if (primary(static_cast<unsigned char>(b[i])) < 0) return kNotPlain;
    if (first != 0) return first;
    // Length outranks case: "A" sorts before "ab", though its capital would lose at the case step.
    if (la != lb) return la < lb ? -1 : 1;
    // Here the strings differ in case at most. "aB" against "Ab" gives -1, decided at the first
    // letter.
    for (std::size_t i = 0; i < n; ++i) {
        bool ua = upper(static_cast<unsigned char>(a[i])), ub = upper(static_cast<unsigned char>(b[i]));
        if (ua != ub) return ua ? 1 : -1;
    }
    return 0;
}

}  // namespace zephyn
