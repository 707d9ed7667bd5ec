// The build identity every kel executable carries, and the order on builds that
// decides whether two executables are the same build and which one is newer (a
// newer build is never replaced by an older one).
//
// A Build is a semantic version, the commit time, a build epoch and the commit
// hash. Its one-line text form, the marker line, is ASCII of at most 134 bytes:
//
//   "kel-build-order/1 " <version> " " <commit epoch> " " <build epoch> " " <sha> "\n"
//
// with epochs in decimal (the parser accepts leading zeros; the record decoder
// accepts only the canonical rendering). The marker line is also how a build is
// written into small files such as the home's daemon-build-order record. The
// binary record stored in the executable is described in executable_order.h.
//
// The program's own build is compiled in (ownBuild()); the generator is the
// build system, from the project version and the checkout's commit.
// Pure values and functions; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/hex.h"

namespace kel::build_order_marker {

inline constexpr std::string_view kMarkerPrefix = "kel-build-order/1 ";
inline constexpr std::size_t kMarkerMax = 134;

// Whether `v` is a Semantic Versioning 2.0.0 version text.
constexpr bool isSemver(std::string_view v);
// Precedence of two valid versions (build metadata ignored).
std::strong_ordering semverOrder(std::string_view a, std::string_view b);
// "unknown", or 7 to 40 characters of 0-9 a-f.
constexpr bool isSha(std::string_view sha);

struct Build {
  std::uint64_t commit_epoch = 0;
  std::uint64_t build_epoch = 0;
  std::array<char, 32> version{};
  std::uint8_t version_len = 0;
  std::array<char, 40> sha{};
  std::uint8_t sha_len = 0;

  static constexpr Result<Build> init(std::string_view version, std::string_view sha,
                                      std::uint64_t commit_epoch, std::uint64_t build_epoch);

  constexpr std::string_view versionText() const { return {version.data(), version_len}; }
  constexpr std::string_view shaText() const { return {sha.data(), sha_len}; }

  // The marker line in `buf`; cannot overflow for a valid build.
  constexpr std::string_view marker(std::array<char, kMarkerMax>& buf) const;

  static std::strong_ordering versionOrder(const Build& a, const Build& b);
  // Versions first, then commit epoch, then build epoch; the sha never counts.
  static std::strong_ordering order(const Build& a, const Build& b);

  constexpr bool operator==(const Build&) const = default;
};

// One marker line including its newline.
Result<Build> parse(std::string_view text);

// A build identity read from somewhere: nothing present, a build, or something
// present but malformed.
struct Unmarked {
  bool operator==(const Unmarked&) const = default;
};
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
using Inspection = std::variant<Unmarked, Build, Unreadable>;

// The build compiled into this program.
const Build& ownBuild();

// ---- constexpr definitions ---------------------------------------------------

namespace detail {
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
constexpr bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}
// Dot-separated identifiers, none empty; numeric ones without leading zeros
// when `numeric_strict`.
constexpr bool identifiers(std::string_view s, bool numeric_strict) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!isIdentChar(c)) return false;
    }
    if (numeric_strict && allDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
constexpr std::size_t renderDecimal(std::uint64_t v, char* out) {
  char tmp[20]{};
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}
}  // namespace detail

constexpr bool isSemver(std::string_view v) {
  std::size_t plus = v.find('+');
  std::string_view core_pre = v.substr(0, plus);
  if (plus != std::string_view::npos && !detail::identifiers(v.substr(plus + 1), false)) return false;
  std::size_t dash = core_pre.find('-');
  std::string_view core = core_pre.substr(0, dash);
  if (dash != std::string_view::npos && !detail::identifiers(core_pre.substr(dash + 1), true)) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = core.find('.', start);
    std::string_view num = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (num.empty() || !detail::allDigits(num) || (num.size() > 1 && num[0] == '0')) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

constexpr bool isSha(std::string_view sha) {
  if (sha == "unknown") return true;
  return sha.size() >= 7 && sha.size() <= 40 && hex::isLowerHex(sha);
}

constexpr Result<Build> Build::init(std::string_view version, std::string_view sha,
                                    std::uint64_t commit_epoch, std::uint64_t build_epoch) {
  if (version.empty() || version.size() > 32 || !isSemver(version)) return fail(Error::BuildOrderUnreadable);
  if (sha.size() > 40 || !isSha(sha)) return fail(Error::BuildOrderUnreadable);
  Build b;
  b.commit_epoch = commit_epoch;
  b.build_epoch = build_epoch;
  for (std::size_t i = 0; i < version.size(); ++i) b.version[i] = version[i];
  b.version_len = static_cast<std::uint8_t>(version.size());
  for (std::size_t i = 0; i < sha.size(); ++i) b.sha[i] = sha[i];
  b.sha_len = static_cast<std::uint8_t>(sha.size());
  return b;
}

constexpr std::string_view Build::marker(std::array<char, kMarkerMax>& buf) const {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) buf[n++] = c;
  };
  put(kMarkerPrefix);
  put(versionText());
  buf[n++] = ' ';
  n += detail::renderDecimal(commit_epoch, buf.data() + n);
  buf[n++] = ' ';
  n += detail::renderDecimal(build_epoch, buf.data() + n);
  buf[n++] = ' ';
  put(shaText());
  buf[n++] = '\n';
  return {buf.data(), n};
}

}  // namespace kel::build_order_marker
