// Colour operation requests of the xterm OSC colour numbers (4, 5, 10-19,
// 104, 105, 110-119): the request types and the parser that turns a body into
// a list of them. Run by the OSC parser's end step.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "datastruct/segmented_list.h"
#include "terminal/primitives/color.h"

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::color {

enum class Operation : std::uint8_t {
  osc_4 = 0,
  osc_5 = 1,
  osc_10 = 2,  // osc_10 .. osc_19 = 2 .. 11
  osc_104 = 12,
  osc_105 = 13,
  osc_110 = 14,  // osc_110 .. osc_119 = 14 .. 23
};

struct Target {
  enum class Tag : std::uint8_t { palette = 0, special = 1, dynamic = 2 };
  Tag tag = Tag::palette;
  std::uint8_t value = 0;  // palette index, terminal::color::Special or ::Dynamic

  static Target palette(std::uint8_t i) { return {Tag::palette, i}; }
  static Target special(terminal::color::Special s) {
    return {Tag::special, static_cast<std::uint8_t>(s)};
  }
  static Target dynamic(terminal::color::Dynamic d) {
    return {Tag::dynamic, static_cast<std::uint8_t>(d)};
  }
  friend bool operator==(const Target&, const Target&) = default;
};

struct ColoredTarget {
  terminal::color::RGB color;
  Target target;
  friend bool operator==(const ColoredTarget&, const ColoredTarget&) = default;
};

struct Request {
  enum class Tag : std::uint8_t { set = 0, query = 1, reset = 2, reset_palette = 3, reset_special = 4 };
  Tag tag = Tag::reset_palette;
  terminal::color::RGB color;  // set only
  Target target;               // set, query, reset
  friend bool operator==(const Request&, const Request&) = default;
};

using RequestList = datastruct::segmented_list::SegmentedList<Request, 2>;

// Dynamic colours from `start` on, one per ";"-token of `body`.
Result<void> parseGetSetDynamicColor(RequestList& list, terminal::color::Dynamic start,
                                     std::string_view body);

// The colour operation of the parser's current number over its capture.
Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch);

}  // namespace kel::terminal::osc::parsers::color
