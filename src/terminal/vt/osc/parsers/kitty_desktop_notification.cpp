/*
 * Splits a notification at its first ";" and passes metadata and payload on as views of the body.
 * The metadata is read here for one thing, the encoding entry that selects the payload limit. A
 * missing ";", an oversized payload or one that fails the UTF-8 check refuses the sequence.
 */
#include "terminal/vt/osc/parsers/kitty_desktop_notification.h"

#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc::parsers::kitty_desktop_notification {
namespace {

constexpr std::string_view kScope = "kitty_desktop_notification";
// An "e" value with a character outside this set does not count, and payloadLimit goes on to the
// next entry.
constexpr std::string_view kValueChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_+./,(){}[]*&^%$#@!`~=?";

std::string_view trimAscii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  while (!s.empty() && ws.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && ws.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// 4096 when the first usable "e" entry says base64 ("1"), else 2048.
std::size_t payloadLimit(std::string_view meta) {
  // The first usable entry decides: "i=7:e=1" gives 4096 and "e=0:e=1" gives 2048, but "e=|:e=1"
  // gives 4096 because "|" is not a value character. An empty value is usable and gives 2048.
  while (true) {
    auto colon = meta.find(':');
    std::string_view entry = meta.substr(0, colon);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && trimAscii(entry.substr(0, eq)) == "e") {
      std::string_view v = trimAscii(entry.substr(eq + 1));
      if (v.find_first_not_of(kValueChars) == std::string_view::npos) {
        return v == "1" ? 4096 : 2048;
      }
    }
    if (colon == std::string_view::npos) return 2048;
    meta.remove_prefix(colon + 1);
  }
}

}  // namespace

Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch) {
  if (!parser.capture) return parser.refuse();
  std::string_view body = parser.body();
  auto semi = body.find(';');
  if (semi == std::string_view::npos) {
    parser_log::warn(kScope, "missing semicolon before payload");
    return parser.refuse();
  }
  KittyDesktopNotification out;
  out.metadata = body.substr(0, semi);
  out.payload = body.substr(semi + 1);
  out.terminator = terminatorFrom(terminator_ch);
  std::size_t limit = payloadLimit(out.metadata);
  // Counts the bytes as sent; base64 is not decoded here, so the limit and the UTF-8 check below
  // both apply to the encoded form.
  if (out.payload.size() > limit) {
    parser_log::warn(kScope, "payload is too large: size={} max={}", out.payload.size(), limit);
    return parser.refuse();
  }
  if (!encoding::isSafeUtf8(out.payload)) {
    parser_log::warn(kScope, "payload is not escape code safe UTF-8");
    return parser.refuse();
  }
  return parser.emit(out);
}

}  // namespace kel::terminal::osc::parsers::kitty_desktop_notification
