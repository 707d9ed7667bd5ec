// Host patterns of the transport configuration: a single star stands for any
// run of bytes without a dot, a double star for any run at all, every other
// byte (a dot included) for itself, compared case-sensitively. There is no
// question mark, class or escape; three stars are a double then a single star.
//
// The search runs over the text once per pattern token, so a match costs at most
// pattern length x text length steps: one careless pattern from configuration
// cannot freeze every command that resolves a host. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kel::glob {

// False for an empty pattern, otherwise matchChecked.
bool match(std::string_view pattern, std::string_view text);
bool matchChecked(std::string_view pattern, std::string_view text);
// Whether the pattern from `pi` matches the text from `si` to its end.
bool matchInner(std::string_view pattern, std::string_view text, std::size_t pi, std::size_t si);
// Number of wildcards; a double star counts once.
std::uint32_t specificity(std::string_view pattern);

}  // namespace kel::glob
