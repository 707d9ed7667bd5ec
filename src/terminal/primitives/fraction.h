// Parses a decimal fraction in the range 0 to 1 ("0.5", ".25", "1.", "+0.75").
// Used by the intensity colour specifications of the OSC colour operations
// and by glyph constraints. Pure function; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace kel::terminal::fraction {

// The value, or nothing for malformed text or a value outside [0, 1].
std::optional<double> parse(std::string_view text);

}  // namespace kel::terminal::fraction
