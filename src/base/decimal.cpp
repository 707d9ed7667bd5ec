/*
 * Converts between decimal text and integers in both directions without locale, stream or errno.
 * readUnsigned turns the requested width into a largest allowed value, then folds the digits from
 * left to right and tests that bound before each multiplication, so the accumulator can't wrap.
 * The text overloads go the other way: the signed one reduces its value to a magnitude and hands
 * it to the unsigned one, which fills a stack buffer from the end. Nothing is shared between
 * calls, and bad input comes back as nullopt, not as a partial number.
 */
#include "base/decimal.h"

namespace kel::decimal {

// Sign, underscores and digits are handled in one pass over a view that shrinks past the sign. The
// result must be exact: text with a stray character anywhere is refused whole, so "12x" gives none
// and not 12. The documented widths matter to the overflow test below, which needs a maximum of at
// least 9.
std::optional<std::uint64_t> readUnsigned(std::string_view text, unsigned bits) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  // At most one sign is taken off. A second one, as in "+-1", stays in the text and fails the
  // digit test in the loop.
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The emptiness test is repeated because a lone "+" or "-" has just become empty, and front()
  // and back() are undefined on an empty view. Since the sign is already gone, "+_1" is refused
  // like "_1". Inner runs of underscores pass, so "1__0" reads as 10.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its own branch. For 8 bits
  // the other branch gives 256 - 1 = 255.
  const std::uint64_t max = bits >= 64 ? UINT64_MAX : ((std::uint64_t{1} << bits) - 1);
  std::uint64_t v = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // This is v * 10 + d > max rearranged so that nothing can overflow while testing. With max 255
    // and v 25, the digit 5 gives (255 - 5) / 10 = 25 and is accepted as 255, while the digit 6
    // gives 249 / 10 = 24, which is below 25, and is refused. max - d can't wrap, because max is
    // at least 255 at the documented widths.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Tested only after the loop, when the whole value is known: "-0" and "-0_0" give 0, "-5" gives
  // none.
  if (negative && v != 0) return std::nullopt;
  return v;
}

// Digits come out lowest first, so they are written backwards from the end of the buffer and need
// no reversal. The standard library has no std::to_string for 128-bit integers, hence the
// hand-written loop.
std::string text(unsigned __int128 v) {
  // The largest unsigned 128-bit value has 39 digits, so 40 characters are enough; no terminator
  // is stored, because the string is built from a pointer and a length.
  char buf[40];
  std::size_t i = sizeof buf;
  // The body runs once before the test, so zero yields "0" and not an empty string.
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

// The casts to unsigned select the other overload; without them this function would call itself
// without end.
std::string text(__int128 v) {
  if (v >= 0) return text(static_cast<unsigned __int128>(v));
  // The lowest value, -2^127, has no positive counterpart in __int128, so negating v directly
  // would overflow. Adding 1 first keeps the negation in range, and the missing 1 is put back in
  // unsigned arithmetic: -5 becomes -4, then 4, then 5.
  return "-" + text(static_cast<unsigned __int128>(-(v + 1)) + 1);
}

}  // namespace kel::decimal
