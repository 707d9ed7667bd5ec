/*
 * Checks a reply strictly and returns its version and optional build order. The first line is
 * taken apart by position, then the remaining lines are walked for a marker. The returned version
 * is a view, so the reply must outlive the Observation.
 */
#include "base/version_verbose.h"

namespace kel::version_verbose {

namespace {

bool hexSha(std::string_view s) {
  if (s == "unknown") return true;
  if (s.size() < 7 || s.size() > 40) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool markerLike(std::string_view line) { return line.size() >= 16 && line.starts_with("kel-build-order/"); }

}  // namespace

Result<Observation> parse(std::string_view reply) {
  constexpr auto kBad = Error::InstalledBuildOrderUnreadable;
  if (reply.empty() || reply.size() > 4096 || !reply.ends_with('\n') ||
      reply.find('\0') != std::string_view::npos) {
    return fail(kBad);
  }
  std::size_t nl = reply.find('\n');
  std::string_view first = reply.substr(0, nl);
  if (!first.starts_with("kel ") || first.size() < 5 || first[4] != 'v' || !first.ends_with(')')) {
    return fail(kBad);
  }
  std::string_view rest = first.substr(5);
  std::size_t open = rest.find(" (");
  if (open == std::string_view::npos) return fail(kBad);
  std::string_view version = rest.substr(0, open);
  // Skips " (" and drops the final ")". For "1.2.3 (unknown)", open is 5 and the size 15, leaving
  // 7 characters from index 7.
  std::string_view sha = rest.substr(open + 2, rest.size() - open - 3);
  if (version.empty() || version.size() > 32 || !build_order_marker::isSemver(version) || !hexSha(sha)) {
    return fail(kBad);
  }
  Observation obs{version, build_order_marker::Unmarked{}};
  std::string_view after = reply.substr(nl + 1);
  bool second = true;
  while (!after.empty()) {
    // Always found, since the reply was required to end with a newline.
    std::size_t end = after.find('\n');
    std::string_view line = after.substr(0, end);
    if (markerLike(line)) {
      // A marker further down refuses the whole reply instead of being ignored; other lines pass
      // unread.
      if (!second) return fail(kBad);
      std::string_view with_nl = after.substr(0, end + 1);
      if (with_nl.size() > build_order_marker::kMarkerMax) return fail(kBad);
      auto b = build_order_marker::parse(with_nl);
      if (!b) return fail(kBad);
      std::array<char, build_order_marker::kMarkerMax> buf{};
      // Rendering the parsed marker again rejects any spelling but the canonical one.
      if (b->marker(buf) != with_nl || b->versionText() != version) return fail(kBad);
      obs.order = *b;
    }
    second = false;
    after = after.substr(end + 1);
  }
  return obs;
}

}  // namespace kel::version_verbose
