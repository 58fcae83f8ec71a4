// The order ICU's collation gives strings of printable ASCII, without ICU:
// in the languages whose collation leaves these characters as the root
// collation orders them, the Plug-in Manager's list of plain names sorts
// without loading ICU and its collation data (some 4.5 MB resident) into a
// host that shows ten plug-ins.
#pragma once

#include <cstddef>
#include <string>

namespace zephyn {

// Whether `language` (as --language gives it: "", "de", "en_US", "zh-CN")
// is one whose collation orders printable ASCII as the root collation
// does. Languages with tailorings of these letters (Danish
// "aa", Czech "ch", Turkish dotless i, …), script or keyword subtags and
// anything unknown are not.
bool plain_collation_language(const std::string& language) noexcept;

// The collation order of a and b when both hold only printable ASCII
// (0x20 to 0x7e): -1, 0 (identical) or 1; kNotPlain when either holds any
// other byte. At the first level space, punctuation and symbols (in the
// root collation's order), digits, letters (a letter's case aside), a
// shorter string before its continuations; at the third, the first
// difference of case decides, lower case first.
constexpr int kNotPlain = 2;
int plain_collation_compare(const char* a, std::size_t la, const char* b, std::size_t lb) noexcept;

}  // namespace zephyn
