// Host patterns from configuration against host names. The first byte splits
// the rest into pattern and text. Invariants: the matcher agrees with a plain
// reference on short inputs (a star spans no dot, a double star spans
// anything), a pattern without wildcards matches only itself, and specificity
// never exceeds the pattern length. A pattern that fails late must not take
// exponential time: libFuzzer's timeout catches that.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;

// Exhaustive backtracking reference; only called on short inputs.
bool reference(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p.size() >= 2 && p[0] == '*' && p[1] == '*') {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (reference(p.substr(2), s.substr(i))) return true;
    }
    return false;
  }
  if (p[0] == '*') {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (reference(p.substr(1), s.substr(i))) return true;
      if (i < s.size() && s[i] == '.') break;
    }
    return false;
  }
  return !s.empty() && s[0] == p[0] && reference(p.substr(1), s.substr(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string_view pattern = rest.substr(0, cut);
  const std::string_view host = rest.substr(cut);

  const bool m = kel::glob::match(pattern, host);
  if (pattern.empty()) require(!m, "an empty pattern matches nothing");
  if (!pattern.empty()) require(m == kel::glob::matchChecked(pattern, host), "match and matchChecked agree");
  require(kel::glob::specificity(pattern) <= pattern.size(), "specificity bound");
  if (pattern.find('*') == std::string_view::npos && !pattern.empty()) {
    require(m == (pattern == host), "a literal pattern matches only itself");
  }
  if (!pattern.empty() && pattern.size() <= 12 && host.size() <= 16) {
    require(m == reference(pattern, host), "matcher agrees with the reference");
  }
  return 0;
}
