/*
 * Keeps std::regex behind the incomplete type the header declares, so a unit that includes the
 * header compiles none of <regex>. RegexAccess, a friend of both public classes, is the one way
 * from here to the compiled pattern and to the groups. The four match functions go through run,
 * which picks whole-text or first-match search at compile time; the all-matches walk and the
 * replacement use the pattern directly. Groups are copied into strings, so a result stays valid
 * after the searched text is gone.
 */
#include "support/regex.h"

#include <iterator>
#include <regex>

namespace kel::test {

struct RegexState {
  std::regex re;
};

struct RegexAccess {
  // Needs a Regex that still holds its state: a moved-from one has a null state_, and may only be
  // assigned to or destroyed.
  static const std::regex& of(const Regex& r) { return r.state_->re; }
  static void fill(Match& out, const std::match_results<std::string_view::const_iterator>& m) {
    out.groups_.clear();
    out.groups_.reserve(m.size());
    // A group that took no part still gets its slot, as an empty string, so indexes stay those of
    // the pattern: "(a)|(b)" on "b" gives "b", "", "b".
    for (const auto& g : m) out.groups_.push_back(g.str());
  }
};

Regex::Regex(const char* pattern) : state_(std::make_unique<RegexState>(RegexState{std::regex(pattern)})) {}
Regex::Regex(const std::string& pattern) : state_(std::make_unique<RegexState>(RegexState{std::regex(pattern)})) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
// The moves and the destructor are defaulted here and not in the header because unique_ptr can
// delete a RegexState only where that type is complete.
Regex::~Regex() = default;

namespace {

using ViewMatch = std::match_results<std::string_view::const_iterator>;

template <bool kWhole>
bool run(std::string_view text, Match* groups, const Regex& re) {
  ViewMatch m;
  const bool hit = kWhole ? std::regex_match(text.begin(), text.end(), m, RegexAccess::of(re))
                          : std::regex_search(text.begin(), text.end(), m, RegexAccess::of(re));
  // On a miss the caller's groups are left as they were, so what an earlier match put there
  // remains; the returned bool tells whether they are new.
  if (hit && groups) RegexAccess::fill(*groups, m);
  return hit;
}

}  // namespace

bool regexMatch(std::string_view text, const Regex& re) { return run<true>(text, nullptr, re); }
bool regexMatch(std::string_view text, Match& groups, const Regex& re) { return run<true>(text, &groups, re); }
bool regexSearch(std::string_view text, const Regex& re) { return run<false>(text, nullptr, re); }
bool regexSearch(std::string_view text, Match& groups, const Regex& re) { return run<false>(text, &groups, re); }

std::vector<Match> regexSearchAll(std::string_view text, const Regex& re) {
  std::vector<Match> all;
  using It = std::regex_iterator<std::string_view::const_iterator>;
  // A default-constructed iterator is the end mark. "[0-9]+" on "a1b22" yields two entries, "1"
  // and "22"; a text with no match yields an empty vector.
  for (It it(text.begin(), text.end(), RegexAccess::of(re)); it != It(); ++it) {
    RegexAccess::fill(all.emplace_back(), *it);
  }
  return all;
}

std::string regexReplace(std::string_view text, const Regex& re, std::string_view format) {
  std::string out;
  // Text between matches is copied through, so no match returns the text unchanged: "[0-9]+" with
  // format "<$&>" turns "a1b22" into "a<1>b<22>". The format is copied to a string because
  // regex_replace takes no string_view.
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), RegexAccess::of(re),
                     std::string(format));
  return out;
}

}  // namespace kel::test
