// The plain order of printable ASCII against ICU's
// collation itself, in every language that takes it, and the languages
// that must not.
#include "services/plain_collation.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <unicode/ucol.h>

namespace zephyn {
namespace {

// letters first, so that the small alphabets below have letters in both cases
constexpr char kPlain[] = "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ0123456789 _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";

int icu_order(UCollator* collator, const std::string& a, const std::string& b) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(collator, a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

// Pairs that tell the levels apart: random strings, one string against a
// copy with a few characters or cases changed, prefixes, few letters.
std::string random_plain(std::mt19937& rng, std::size_t alphabet, std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += kPlain[rng() % alphabet];
    return s;
}

std::string near_copy(std::mt19937& rng, std::string s, std::size_t alphabet) {
    switch (rng() % 4) {
        case 0:
            if (!s.empty()) s[rng() % s.size()] = kPlain[rng() % alphabet];
            break;
        case 1:
            for (char& c : s)
                if (rng() % 2 && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            break;
        case 2: s.resize(rng() % (s.size() + 1)); break;
        default: s += kPlain[rng() % alphabet];
    }
    return s;
}

void expect_icu_order(const char* language) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(language, &status);
    ASSERT_TRUE(U_SUCCESS(status)) << language << ": " << u_errorName(status);
    std::mt19937 rng(7);
    int wrong = 0;
    for (int k = 0; k < 100000 && wrong < 5; ++k) {
        // small alphabets make equal first levels and case ties likely
        std::size_t alphabet = 3 + rng() % (sizeof kPlain - 4);
        std::string a = random_plain(rng, alphabet, rng() % 7);
        std::string b = rng() % 2 ? near_copy(rng, a, alphabet) : random_plain(rng, alphabet, rng() % 7);
        int want = icu_order(collator, a, b);
        int got = plain_collation_compare(a.data(), a.size(), b.data(), b.size());
        if (got != want) {
            ++wrong;
            ADD_FAILURE() << language << ": '" << a << "' against '" << b << "': ICU " << want << ", plain " << got;
        }
    }
    ucol_close(collator);
}

TEST(PlainCollation, OrdersAsIcuInEveryLanguageThatTakesIt) {
    for (const char* language : {"", "en", "en_US", "en-GB", "de", "de_AT", "de_CH", "fr", "fr_CA", "it", "es", "es_MX",
                                 "pt", "pt_BR", "nl", "ja", "zh", "zh_CN", "zh-TW", "ko", "ru", "pl", "es_419"}) {
        ASSERT_TRUE(plain_collation_language(language)) << language;
        expect_icu_order(language);
    }
}

TEST(PlainCollation, LeavesTailoredLanguagesAndSubtagsToIcu) {
    for (const char* language : {"da", "nb", "no", "cs", "sk", "hu", "tr", "az", "lt", "et", "hr", "cy", "xx", "EN",
                                 "en_us", "en_USA", "de-u-co-phonebk", "en-u-kf-upper", "zh_Hant_TW", "sr_Latn",
                                 "de@collation=phonebook", "en_", "e", "english"}) {
        EXPECT_FALSE(plain_collation_language(language)) << language;
    }
}

TEST(PlainCollation, ReportsAnyOtherByte) {
    for (const char* other : {"a\tb", "\xc3\xa9", "a\x7f", "\x1f", "a\nb", "\xff"}) {
        std::string s = other;
        EXPECT_EQ(kNotPlain, plain_collation_compare(s.data(), s.size(), "abc", 3)) << s;
        EXPECT_EQ(kNotPlain, plain_collation_compare("abc", 3, s.data(), s.size())) << s;
        // also beyond the shorter string's end, and after a first difference
        std::string longer = "zz" + s;
        EXPECT_EQ(kNotPlain, plain_collation_compare("a", 1, longer.data(), longer.size())) << s;
    }
    EXPECT_EQ(0, plain_collation_compare("Ab 1", 4, "Ab 1", 4));
}

}  // namespace
}  // namespace zephyn
