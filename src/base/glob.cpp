#include "base/glob.h"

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

// Every (pattern position, text position) pair is tried at most once: a pair
// that failed fails again, so the search is O(pattern x text) whatever the
// stars, instead of exponential in them for a pattern that fails late.
class Matcher {
 public:
  Matcher(std::string_view p, std::string_view s)
      : p_(p), s_(s), failed_((p.size() + 1) * (s.size() + 1), false) {}

  bool run(std::size_t pi, std::size_t si) {
    if (si > s_.size() || pi > p_.size()) return false;
    const std::size_t key = pi * (s_.size() + 1) + si;
    if (failed_[key]) return false;
    if (step(pi, si)) return true;
    failed_[key] = true;
    return false;
  }

 private:
  bool step(std::size_t pi, std::size_t si) {
    while (pi < p_.size()) {
      if (p_[pi] == '*') {
        const bool twice = pi + 1 < p_.size() && p_[pi + 1] == '*';
        const std::size_t rest = pi + (twice ? 2 : 1);
        for (std::size_t k = si; k <= s_.size(); ++k) {
          if (!twice && k > si && s_[k - 1] == '.') return false;  // a single star never swallows a dot
          if (run(rest, k)) return true;
        }
        return false;
      }
      if (si >= s_.size() || p_[pi] != s_[si]) return false;
      ++pi;
      ++si;
    }
    return si == s_.size();
  }

  std::string_view p_;
  std::string_view s_;
  std::vector<bool> failed_;
};

}  // namespace

bool matchInner(std::string_view p, std::string_view s, std::size_t pi, std::size_t si) {
  return Matcher(p, s).run(pi, si);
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
