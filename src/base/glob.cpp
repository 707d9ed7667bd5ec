#include "base/glob.h"

namespace kel::glob {

bool match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return false;
  return matchChecked(pattern, text);
}

bool matchChecked(std::string_view pattern, std::string_view text) {
  return matchInner(pattern, text, 0, 0);
}

bool matchInner(std::string_view p, std::string_view s, std::size_t pi, std::size_t si) {
  while (pi < p.size()) {
    if (si > s.size()) return false;
    if (p[pi] == '*') {
      bool twice = pi + 1 < p.size() && p[pi + 1] == '*';
      std::size_t rest = pi + (twice ? 2 : 1);
      for (std::size_t k = si; k <= s.size(); ++k) {
        if (!twice && k > si && s[k - 1] == '.') return false;  // a single star never swallows a dot
        if (matchInner(p, s, rest, k)) return true;
      }
      return false;
    }
    if (si >= s.size() || p[pi] != s[si]) return false;
    ++pi;
    ++si;
  }
  return si == s.size();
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
