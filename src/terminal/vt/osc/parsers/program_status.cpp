/*
 * Accepts either the exact body "?" as a query or a list of key=value items as a report. A report
 * goes through check, which walks the items several times for limits and grammar and returns the
 * state; the body is then passed on unchanged with that state. Lookups go through lastValue and
 * base64 text through decodeText, which are also public so that a later reader gets the same
 * values. Any error refuses the sequence.
 */
#include "terminal/vt/osc/parsers/program_status.h"

#include <array>

#include "simd/base64.h"
#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc::parsers::program_status {
namespace {

constexpr std::string_view kScope = "osc_program_status";
constexpr std::size_t kMaxKey = 16;
constexpr std::size_t kMaxId = 128;
constexpr std::size_t kMaxIdSegments = 8;
constexpr std::size_t kMaxIdSegment = 32;
constexpr std::size_t kMaxApp = 32;
// 256 base64 characters decode to at most 192 bytes, the decoded limit on the next line.
constexpr std::size_t kMaxTitle = 256;
constexpr std::size_t kMaxTitleDecoded = 192;
// 2732 characters are 683 groups of four; with one "=" they decode to 2048 bytes, exactly
// kDecodeBuffer.
constexpr std::size_t kMaxMsg = 2732;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  while (!s.empty() && ws.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && ws.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The 69 characters a usable title, msg or state value consists of.
bool usableValue(std::string_view v) {
  for (char c : v) {
    if (!alnum(c) && std::string_view("_.+-,/=").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool idChar(char c) { return alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

// Calls f(key, value) with the trimmed key and value of every item with "=".
template <class F>
Result<void> forEachItem(std::string_view body, F&& f) {
  while (true) {
    auto colon = body.find(':');
    std::string_view item = body.substr(0, colon);
    auto eq = item.find('=');
    // Splitting at the first "=" keeps base64 padding in the value: "title=QUI=" gives "title" and
    // "QUI=". Items without "=" are skipped, and the first error from f ends the walk.
    if (eq != std::string_view::npos) KEL_TRY_VOID(f(trim(item.substr(0, eq)), trim(item.substr(eq + 1))));
    if (colon == std::string_view::npos) return {};
    body.remove_prefix(colon + 1);
  }
}

// Checks an id of "/"-separated segments. An empty segment is invalid, so "", "a//b" and "a/" all
// fail. The total limit is separate from the segment limits, since eight segments of 32 would
// exceed it.
Result<void> checkId(std::string_view v) {
  if (v.size() > kMaxId) return fail(Error::TooLong);
  std::size_t segments = 0;
  while (true) {
    auto slash = v.find('/');
    std::string_view seg = v.substr(0, slash);
    if (++segments > kMaxIdSegments) return fail(Error::TooLong);
    if (seg.size() > kMaxIdSegment) return fail(Error::TooLong);
    if (seg.empty()) return fail(Error::InvalidId);
    for (char c : seg) {
      if (!idChar(c)) return fail(Error::InvalidId);
    }
    if (slash == std::string_view::npos) return {};
    v.remove_prefix(slash + 1);
  }
}

// The passes run in a fixed order, so the error returned depends on the kind of problem, not on
// which item comes first. Key lengths, ids and raw value lengths are checked for repeated items as
// well; decoding and the state look at the last usable value alone.
Result<State> check(std::string_view body) {
  KEL_TRY_VOID(forEachItem(body, [](std::string_view k, std::string_view) -> Result<void> {
    if (k.size() > kMaxKey) return fail(Error::TooLong);
    return {};
  }));
  KEL_TRY_VOID(forEachItem(body, [](std::string_view k, std::string_view v) -> Result<void> {
    if (k == "id") return checkId(v);
    return {};
  }));
  struct Limit {
    std::string_view key;
    std::size_t max;
  };
  for (Limit l : {Limit{"app", kMaxApp}, Limit{"title", kMaxTitle}, Limit{"msg", kMaxMsg}}) {
    KEL_TRY_VOID(forEachItem(body, [&](std::string_view k, std::string_view v) -> Result<void> {
      if (k == l.key && v.size() > l.max) return fail(Error::TooLong);
      return {};
    }));
  }
  // Shared by title and msg, which works because the decoded title is no longer needed when msg
  // overwrites it.
  std::array<std::uint8_t, kDecodeBuffer> scratch;
  if (auto title = lastValue(body, "title")) {
    auto text = KEL_TRY(decodeText(scratch, *title));
    if (text.size() > kMaxTitleDecoded) return fail(Error::TooLong);
  }
  if (auto msg = lastValue(body, "msg")) KEL_TRY_VOID(decodeText(scratch, *msg));
  // State is mandatory. An empty value counts as usable, so "state=idle:state=" fails, while in
  // "state=idle:state=a b" the inner space disqualifies the second item and idle stands.
  auto state = lastValue(body, "state");
  if (!state) return fail(Error::InvalidState);
  // In the order of State, because the index is cast to it; the match is case-sensitive.
  static constexpr std::string_view kStates[] = {"idle",    "working", "done",
                                                 "blocked", "error",   "clear"};
  for (std::size_t i = 0; i < std::size(kStates); ++i) {
    if (*state == kStates[i]) return static_cast<State>(i);
  }
  return fail(Error::InvalidState);
}

}  // namespace

std::optional<std::string_view> lastValue(std::string_view metadata, std::string_view key) {
  std::optional<std::string_view> found;
  (void)forEachItem(metadata, [&](std::string_view k, std::string_view v) -> Result<void> {
    if (k == key && usableValue(v)) found = v;
    return {};
  });
  return found;
}

// Works out the decoded size before decoding, so that the buffer limit is tested first and the
// decoder's result can be compared with it. Padding may be left out, but if present it must be
// complete. The returned view points into buf and lasts until buf is reused.
Result<std::string_view> decodeText(std::span<std::uint8_t, kDecodeBuffer> buf,
                                    std::string_view text) {
  const std::size_t n = text.size();
  std::size_t decoded;
  if (text.ends_with('=')) {
    if (n % 4 != 0) return fail(Error::InvalidText);
    std::size_t pad = text.ends_with("==") ? 2 : 1;
    // "QUI=" gives 4 / 4 * 3 - 1 = 2 bytes. Here n is at least 4, so the subtraction cannot wrap.
    decoded = n / 4 * 3 - pad;
  } else {
    // A single leftover character holds 6 bits, too few for a byte. Two leftovers give 1 byte and
    // three give 2, so "QUI" also decodes to 2.
    if (n % 4 == 1) return fail(Error::InvalidText);
    decoded = n / 4 * 3 + (n % 4) * 3 / 4;
  }
  if (decoded > kDecodeBuffer) return fail(Error::TooLong);
  auto out = simd::base64::decodeStrict(text, buf,
                                        text.ends_with('=') ? simd::base64::Padding::required
                                                            : simd::base64::Padding::optional);
  if (!out || out->size() != decoded) return fail(Error::InvalidText);
  std::string_view s(reinterpret_cast<const char*>(out->data()), out->size());
  if (!encoding::isSafeUtf8(s)) return fail(Error::InvalidText);
  return s;
}

osc::Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch) {
  if (!parser.capture) return parser.refuse();
  std::string_view body = parser.body();
  if (body.size() > kMaxBody) {
    parser_log::warn(kScope, "OSC 7501 sequence too long len={}", body.size());
    return parser.refuse();
  }
  // Handled before check, which would reject "?" for having no state.
  if (body == "?") return parser.emit(Command{terminatorFrom(terminator_ch)});
  auto state = check(body);
  if (!state) {
    parser_log::warn(kScope, "invalid OSC 7501 report err=error.{}", errorName(state.error()));
    return parser.refuse();
  }
  return parser.emit(Command{Report{body, *state}});
}

}  // namespace kel::terminal::osc::parsers::program_status
