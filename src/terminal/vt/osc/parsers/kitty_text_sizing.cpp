/*
 * Splits the body at its first ";" into options and text, checks the text, then applies the
 * ":"-separated options to a result that starts with the default sizes. A bad text refuses the
 * sequence, whereas a bad option is logged and leaves its field as it was. A repeated key
 * overwrites the earlier value.
 */
#include "terminal/vt/osc/parsers/kitty_text_sizing.h"

#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc::parsers::kitty_text_sizing {
namespace {

constexpr std::string_view kScope = "kitty_text_sizing";
constexpr std::size_t kMaxText = 4096;

void applyOption(OSC& out, std::string_view opt) {
  if (opt.size() == 1) {
    parser_log::warn(kScope, "missing value");
    return;
  }
  if (opt.size() < 2 || opt[1] != '=') {
    parser_log::warn(kScope, "key must be a single character");
    return;
  }
  const char key = opt[0];
  std::string_view value = opt.substr(2);
  // Anything from a second "=" on is dropped: "s=2=9" sets the scale to 2.
  value = value.substr(0, value.find('='));
  auto invalid = [&] {
    parser_log::warn(kScope, "invalid value for key '{}': error.InvalidValue", key);
  };
  unsigned v = 0;
  // One to three digits are accepted, so "015" is 15 and "0015" is invalid. After the first
  // failure v stops growing.
  bool ok = !value.empty() && value.size() <= 3;
  for (char c : value) {
    if (c < '0' || c > '9') ok = false;
    if (ok) v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // 15 is the widest range of any key, and "n" and "d" rely on this test alone; the other keys
  // narrow it below. It comes before the key is looked at, so an unknown key with a bad value is
  // logged as an invalid value.
  if (!ok || v > 15) return invalid();
  switch (key) {
    case 's':
      if (v < 1 || v > 7) return invalid();
      out.scale = static_cast<std::uint8_t>(v);
      break;
    case 'w':
      if (v > 7) return invalid();
      out.width = static_cast<std::uint8_t>(v);
      break;
    case 'n':
      out.numerator = static_cast<std::uint8_t>(v);
      break;
    case 'd':
      out.denominator = static_cast<std::uint8_t>(v);
      break;
    case 'v':
      if (v > 2) return invalid();
      out.valign = static_cast<OSC::VAlign>(v);
      break;
    case 'h':
      if (v > 2) return invalid();
      out.halign = static_cast<OSC::HAlign>(v);
      break;
    default:
      parser_log::warn(kScope, "unknown key: '{}'", key);
      break;
  }
}

}  // namespace

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  auto body = parser.nulTerminateBounded();
  if (!body) return parser.refuse();
  auto semi = body->find(';');
  if (semi == std::string_view::npos) {
    parser_log::warn(kScope, "missing semicolon before payload");
    return parser.refuse();
  }
  OSC out;
  // The text runs to the end of the body, so the terminator written after the body also ends the
  // text. Further semicolons belong to it.
  out.text = body->substr(semi + 1);
  if (out.text.size() > kMaxText) {
    parser_log::warn(kScope, "payload is too long");
    return parser.refuse();
  }
  if (!encoding::isSafeUtf8(out.text)) {
    parser_log::warn(kScope, "payload is not escape code safe UTF-8");
    return parser.refuse();
  }
  std::string_view meta = body->substr(0, semi);
  // No metadata at all is the common case and not a malformed option.
  while (!meta.empty()) {
    auto colon = meta.find(':');
    applyOption(out, meta.substr(0, colon));
    if (colon == std::string_view::npos) break;
    meta.remove_prefix(colon + 1);
    // A trailing ":" as in "s=2:" leaves an empty last option that the loop condition would pass
    // over; this call logs it as malformed.
    if (meta.empty()) applyOption(out, meta);
  }
  return parser.emit(out);
}

}  // namespace kel::terminal::osc::parsers::kitty_text_sizing
