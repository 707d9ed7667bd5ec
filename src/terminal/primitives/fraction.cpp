/*
 * Reads an optional sign, integer digits and an optional fraction in one pass, then checks the
 * range once at the end.
 */
#include "terminal/primitives/fraction.h"

#include <cstdint>

namespace kel::terminal::fraction {

std::optional<double> parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::nullopt;
  }
  double value = 0;
  bool int_digits = false;
  for (; i < text.size() && text[i] != '.'; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    int_digits = true;
  }
  if (i < text.size()) {  // at the point
    ++i;
    // A trailing point needs a digit before it: "1." is 1, while "." fails.
    if (i == text.size()) {
      if (!int_digits) return std::nullopt;
    } else {
      // The first 15 fraction digits count; more are checked but ignored,
      // so numerator and divisor stay exact in 64-bit integers.
      std::uint64_t numerator = 0;
      // ".25" ends with numerator 25 and divisor 100. Leading zeros count towards the 15 digits
      // taken.
      std::uint64_t divisor = 1;
      int taken = 0;
      for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (taken < 15) {
          numerator = numerator * 10 + static_cast<std::uint64_t>(c - '0');
          divisor *= 10;
          ++taken;
        }
      }
      value += static_cast<double>(numerator) / static_cast<double>(divisor);
    }
  }
  if (negative) value = -value;
  // Checked after the sign is applied, so "-0" passes and "-0.5" fails. An integer part long
  // enough to overflow to infinity fails here too.
  if (!(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

}  // namespace kel::terminal::fraction
