// ASCII case-insensitive text checks: the one fold of "A"-"Z" onto "a"-"z"
// for the words a protocol, a file or a user may spell in either case (URI
// schemes, host names, HTTP header names, key names, digests). Every other
// byte is compared as it is: a byte of a UTF-8 sequence never folds, and no
// answer depends on the process's locale.
// Used across the tree wherever such a word is matched. Pure; any thread.
#pragma once

#include <string_view>

namespace kel::ascii {

// `c` with "A"-"Z" mapped to "a"-"z"; any other byte unchanged.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` have the same length and the same bytes once folded.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, folded (an empty prefix always does).
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);

// Whether `text` ends with `suffix`, folded (an empty suffix always does).
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix);

// Whether `needle` stands anywhere in `haystack`, folded (an empty needle
// always does).
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

}  // namespace kel::ascii
