/*
 * Turns a ";"-separated list of key=value items into one command holding a list of query, set and
 * reset requests in the order sent. Malformed items are logged and skipped, so the command is
 * emitted even if its list ends up empty. A missing allocator, a missing capture or too many items
 * refuses the whole sequence.
 */
#include "terminal/vt/osc/parsers/kitty_color.h"

#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::color {

// The names stand in the order of Special because the index becomes the enum value. The comparison
// is case-sensitive.
std::optional<Special> specialFromName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "foreground", "background", "selection_foreground", "selection_background",
      "cursor",     "cursor_text", "visual_bell",         "second_transparent_background",
  };
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<Special>(i);
  }
  return std::nullopt;
}

}  // namespace kel::terminal::kitty::color

namespace kel::terminal::osc::parsers::kitty_color {
namespace {

using terminal::kitty::color::Kind;
using Request = terminal::kitty::color::OSC::Request;

constexpr std::string_view kScope = "osc_kitty_color";

// Tries the special names first, then a decimal palette index of one to three digits. "007" gives
// 7; "256" and "0001" give none. The length limit keeps v at 999 or less before the range test.
std::optional<Kind> keyFrom(std::string_view key) {
  if (auto s = terminal::kitty::color::specialFromName(key)) {
    return Kind{Kind::Tag::special, static_cast<std::uint8_t>(*s)};
  }
  if (key.empty() || key.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return Kind{Kind::Tag::palette, static_cast<std::uint8_t>(v)};
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch) {
  if (parser.alloc == nullptr || !parser.capture) return parser.refuse();
  terminal::kitty::color::OSC cmd;
  cmd.list = osc::List<Request>(parser.alloc);
  cmd.terminator = terminatorFrom(terminator_ch);

  std::string_view rest = parser.body();
  bool last = false;
  while (!last) {
    auto semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    if (semi == std::string_view::npos) {
      // Set before the item is examined, so that a "continue" on a bad final item still ends the
      // loop.
      last = true;
    } else {
      rest.remove_prefix(semi + 1);
    }
    // Counts the requests stored so far, not the items seen, and runs before the item is parsed.
    // Once 526 are stored, any further item refuses the sequence, even an empty one after a
    // trailing ";".
    if (cmd.list.size() >= kMaxRequests) {
      parser_log::warn(kScope, "exceeded limit for number of keys in kitty color protocol, ignoring");
      return parser.refuse();
    }
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    if (key.empty()) {
      parser_log::warn(kScope, "zero length key in kitty color protocol");
      continue;
    }
    auto kind = keyFrom(key);
    if (!kind) {
      parser_log::warn(kScope, "unknown key in kitty color protocol: {}", key);
      continue;
    }
    value = trimSpaces(value);
    Request req;
    req.key = *kind;
    // An item without "=" has an empty value too, so "foreground" and "foreground=" both reset.
    // Spaces around the value are dropped first, which makes "foreground= ? " a query; the key is
    // not trimmed.
    if (value.empty()) {
      req.tag = Request::Tag::reset;
    } else if (value == "?") {
      req.tag = Request::Tag::query;
    } else {
      auto rgb = terminal::color::RGB::parse(value);
      if (!rgb) {
        parser_log::warn(kScope, "invalid color format in kitty color protocol: {}", value);
        continue;
      }
      req.tag = Request::Tag::set;
      req.color = *rgb;
    }
    if (!cmd.list.append(req)) {
      parser_log::warn(kScope, "unable to append kitty color protocol option: error.OutOfMemory");
    }
  }
  return parser.emit(std::move(cmd));
}

}  // namespace kel::terminal::osc::parsers::kitty_color
