// OSC 21: the kitty colour protocol (query, set and reset of palette entries
// and named special colours). The request list is allocated from the OSC
// parser's allocator and released by its reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "terminal/primitives/color.h"
#include "terminal/vt/osc/list.h"
#include "terminal/vt/osc/terminator.h"

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::kitty::color {

enum class Special : std::uint8_t {
  foreground = 0,
  background = 1,
  selection_foreground = 2,
  selection_background = 3,
  cursor = 4,
  cursor_text = 5,
  visual_bell = 6,
  second_transparent_background = 7,
};

struct Kind {
  enum class Tag : std::uint8_t { palette = 0, special = 1 };
  Tag tag = Tag::palette;
  std::uint8_t value = 0;  // palette index or Special
  friend bool operator==(const Kind&, const Kind&) = default;
};

struct OSC {
  struct Request {
    enum class Tag : std::uint8_t { query = 0, set = 1, reset = 2 };
    Tag tag = Tag::query;
    terminal::color::RGB color;  // set only
    Kind key;
    friend bool operator==(const Request&, const Request&) = default;
  };
  osc::List<Request> list;
  osc::Terminator terminator = osc::Terminator::st;
};

// The special colour named exactly `name`, or none.
std::optional<Special> specialFromName(std::string_view name);

}  // namespace kel::terminal::kitty::color

namespace kel::terminal::osc::parsers::kitty_color {

// At most this many requests in one OSC 21; one more item refuses it.
inline constexpr std::size_t kMaxRequests = 526;

Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch);

}  // namespace kel::terminal::osc::parsers::kitty_color
