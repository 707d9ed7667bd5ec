// Text typed into a shell as a paste: how it is framed, and the envelope
// relay admission may want placed around it inside the paste fences.
//
// Bracketed-paste fences: start ESC [ 2 0 0 ~, end ESC [ 2 0 1 ~ (6 bytes
// each). Text is fenced when the shell enabled bracketed paste (DEC mode
// 2004) and the body is not empty; a body that contains the end fence is
// refused while bracketed paste is on, so a paste can never end early.
#pragma once

#include <cstdint>
#include <string_view>

namespace kel::paste {

inline constexpr std::string_view kStartFence = "\x1b[200~";
inline constexpr std::string_view kEndFence = "\x1b[201~";

enum class Framing : std::uint8_t { fenced = 0, plain = 1 };

// Neither part ever contains the end fence.
struct Envelope {
  std::string_view prefix;
  std::string_view suffix;
};

}  // namespace kel::paste
