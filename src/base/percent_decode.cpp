/*
 * Decodes in a single left-to-right pass, so a '%' that comes out of an escape is not decoded
 * again.
 */
#include "base/percent_decode.h"

#include "base/hex.h"

namespace kel::percent_decode {

std::optional<std::string> decode(std::string_view in, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // A '%' too near the end for two digits gives -1 here and is refused.
      const int hi = i + 1 < in.size() ? hex::digitValue(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? hex::digitValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi << 4 | lo);
      i += 2;
    }
    if (out.size() >= max) return std::nullopt;
    out += c;
  }
  return out;
}

}  // namespace kel::percent_decode
