/*
 * Reads an integer field in two steps: readMagnitude takes off the sign and gathers the digits
 * into 64 bits, then each public parser applies its own range. The whole text is scanned before
 * any range test, so a bad character is reported ahead of an overflow.
 */
#include "terminal/primitives/int_text.h"

#include <limits>

#include "base/hex.h"

namespace kel::terminal::apc::int_text {
namespace {

struct Magnitude {
  bool negative = false;
  std::uint64_t value = 0;
  bool overflow = false;  // the digits spell more than 64 bits
};

int digitValue(char c, unsigned radix) {
  const int v = hex::digitValue(c);
  if (v < 0) return -1;
  return static_cast<unsigned>(v) < radix ? v : -1;
}

Result<Magnitude> readMagnitude(std::string_view text, Form form) {
  Magnitude m;
  if (form.sign && !text.empty() && (text[0] == '+' || text[0] == '-')) {
    m.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-" alone and "+_1" fail, while "1__0" passes and reads as
  // 10.
  if (text.empty() || text.front() == '_' || text.back() == '_') {
    return fail(Error::InvalidCharacter);
  }
  for (char c : text) {
    if (c == '_') continue;
    int d = digitValue(c, form.radix);
    if (d < 0) return fail(Error::InvalidCharacter);
    std::uint64_t next;
    if (__builtin_mul_overflow(m.value, form.radix, &next) ||
        __builtin_add_overflow(next, static_cast<std::uint64_t>(d), &next)) {
      // From here on value is meaningless, so callers must test overflow before using it.
      m.overflow = true;
      continue;  // keep scanning: a bad character still wins over overflow
    }
    m.value = next;
  }
  return m;
}

}  // namespace

Result<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max, Form form) {
  Magnitude m = KEL_TRY(readMagnitude(text, form));
  if (m.overflow || m.value > max) return fail(Error::Overflow);
  if (m.negative && m.value != 0) return fail(Error::Overflow);
  return m.value;
}

Result<std::int32_t> parseI32(std::string_view text) {
  Magnitude m = KEL_TRY(readMagnitude(text, Form{}));
  if (m.overflow) return fail(Error::Overflow);
  if (m.negative) {
    // 2147483648 is the magnitude of the smallest int32; it does not fit in an int32 itself, so
    // the negation is done in 64 bits.
    if (m.value > 2147483648ull) return fail(Error::Overflow);
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(m.value));
  }
  if (m.value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(Error::Overflow);
  }
  return static_cast<std::int32_t>(m.value);
}

}  // namespace kel::terminal::apc::int_text
