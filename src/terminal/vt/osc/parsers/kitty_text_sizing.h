// OSC 66: kitty text sizing (scale, width, fraction and alignment of a text).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::kitty_text_sizing {

struct OSC {
  std::string_view text;  // NUL-terminated in the capture
  std::uint8_t scale = 1;        // 1-7
  std::uint8_t width = 0;        // 0-7
  std::uint8_t numerator = 0;    // 0-15
  std::uint8_t denominator = 0;  // 0-15
  enum class VAlign : std::uint8_t { top = 0, bottom = 1, center = 2 } valign = VAlign::top;
  enum class HAlign : std::uint8_t { left = 0, right = 1, center = 2 } halign = HAlign::left;
};

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::kitty_text_sizing
