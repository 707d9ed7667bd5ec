/*
 * Splits the body at its first ";" into metadata and payload, neither of which is checked here.
 * Without a ";" the whole body is metadata and the payload keeps its default; later semicolons
 * stay in the payload.
 */
#include "terminal/vt/osc/parsers/kitty_clipboard_protocol.h"

#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::kitty_clipboard_protocol {

Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch) {
  if (!parser.capture) return parser.refuse();
  std::string_view body = parser.body();
  KittyClipboardProtocol out;
  out.terminator = terminatorFrom(terminator_ch);
  auto semi = body.find(';');
  if (semi == std::string_view::npos) {
    out.metadata = body;
  } else {
    out.metadata = body.substr(0, semi);
    out.payload = body.substr(semi + 1);
  }
  return parser.emit(out);
}

}  // namespace kel::terminal::osc::parsers::kitty_clipboard_protocol
