// ECMAScript regular expressions for tests, compiled once in the support
// library.
//
// std::regex instantiates its compiler and executor in every unit that uses
// it, several seconds of sanitized build for each; tests hold patterns
// through this wrapper instead and never include <regex>. The semantics are
// std::regex's with its default (ECMAScript) grammar: regexMatch needs the
// whole text to match, regexSearch finds the first match anywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kel::test {

struct RegexState;

class Regex {
 public:
  // Throws std::regex_error for a malformed pattern, as std::regex does.
  Regex(const char* pattern);         // NOLINT: implicit, like a literal pattern
  Regex(const std::string& pattern);  // NOLINT
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

 private:
  friend struct RegexAccess;
  std::unique_ptr<RegexState> state_;
};

// The groups of one match: [0] the whole match, [n] group n, empty for a
// group that took no part in it.
class Match {
 public:
  const std::string& operator[](std::size_t n) const { return groups_.at(n); }
  const std::string& str(std::size_t n = 0) const { return groups_.at(n); }
  std::size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }

 private:
  friend struct RegexAccess;
  std::vector<std::string> groups_;
};

bool regexMatch(std::string_view text, const Regex& re);
bool regexMatch(std::string_view text, Match& groups, const Regex& re);
bool regexSearch(std::string_view text, const Regex& re);
bool regexSearch(std::string_view text, Match& groups, const Regex& re);
// Every non-overlapping match from left to right, as std::sregex_iterator walks them.
std::vector<Match> regexSearchAll(std::string_view text, const Regex& re);
// std::regex_replace with its default format ($&, $1 ... in `format`).
std::string regexReplace(std::string_view text, const Regex& re, std::string_view format);

}  // namespace kel::test
