/*
 * Splits the captured body into a one-byte kind and its data, refusing an empty body or one
 * without the separator.
 */
#include "terminal/vt/osc/parsers/clipboard_operation.h"

#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::clipboard_operation {

Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch) {
  if (!parser.capture) return parser.refuse();
  auto body = parser.nulTerminateBounded();
  if (!body || body->empty()) return parser.refuse();
  ClipboardContents out;
  out.terminator = terminatorFrom(terminator_ch);
  // An omitted kind means 'c': ";YQ==" gives data "YQ==", while "p;?" gives kind 'p' and data "?".
  if ((*body)[0] == ';') {
    out.kind = 'c';
    out.data = body->substr(1);
  } else if (body->size() >= 2 && (*body)[1] == ';') {
    out.kind = static_cast<std::uint8_t>((*body)[0]);
    out.data = body->substr(2);
  } else {
    return parser.refuse();
  }
  return parser.emit(out);
}

}  // namespace kel::terminal::osc::parsers::clipboard_operation
