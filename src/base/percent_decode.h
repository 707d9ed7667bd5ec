// Percent-decoding of URL parts that reach kel from shells: the path of a
// working-directory report ("file://host/path") and the command line a shell
// integration sends as a URL. A '%' must be followed by two hex digits; a
// text with any other '%' is refused whole rather than passed on half
// decoded, so a malformed report never names a different directory. Pure;
// any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kel::percent_decode {

// The decoded bytes; nullopt for a '%' without two hex digits after it, or
// when the result would be longer than `max` bytes.
std::optional<std::string> decode(std::string_view in,
                                  std::size_t max = std::numeric_limits<std::size_t>::max());

}  // namespace kel::percent_decode
