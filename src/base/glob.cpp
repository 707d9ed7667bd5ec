#include "base/glob.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace kel::glob {

bool match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return false;
  return matchChecked(pattern, text);
}

bool matchChecked(std::string_view pattern, std::string_view text) {
  return matchInner(pattern, text, 0, 0);
}

namespace {

enum class Token : std::uint8_t { literal, star, double_star };

}  // namespace

// Dynamic programming over the pattern's tokens from the last one back:
// row[j] says whether the tokens seen so far match the text from j to its
// end. Each token turns the row for the tokens after it into its own in one
// pass, so a match costs pattern length x text length steps whatever the
// stars, and a pattern that fails late cannot take exponential time.
bool matchInner(std::string_view p, std::string_view s, std::size_t pi, std::size_t si) {
  if (si > s.size() || pi > p.size()) return false;
  std::vector<std::pair<Token, char>> tokens;
  for (std::size_t i = pi; i < p.size(); ++i) {
    if (p[i] != '*') {
      tokens.emplace_back(Token::literal, p[i]);
    } else if (i + 1 < p.size() && p[i + 1] == '*') {
      tokens.emplace_back(Token::double_star, '*');
      ++i;
    } else {
      tokens.emplace_back(Token::star, '*');
    }
  }
  const std::size_t n = s.size();
  std::vector<std::uint8_t> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (auto t = tokens.rbegin(); t != tokens.rend(); ++t) {
    switch (t->first) {
      case Token::literal:
        cur[n] = 0;
        for (std::size_t j = si; j < n; ++j) cur[j] = s[j] == t->second && next[j + 1];
        break;
      case Token::star:  // any run without a dot
        cur[n] = next[n];
        for (std::size_t j = n; j-- > si;) cur[j] = next[j] || (s[j] != '.' && cur[j + 1]);
        break;
      case Token::double_star:  // any run at all
        cur[n] = next[n];
        for (std::size_t j = n; j-- > si;) cur[j] = next[j] || cur[j + 1];
        break;
    }
    next.swap(cur);
  }
  return next[si];
}

std::uint32_t specificity(std::string_view p) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '*') continue;
    ++n;
    if (i + 1 < p.size() && p[i + 1] == '*') ++i;
  }
  return n;
}

}  // namespace kel::glob
