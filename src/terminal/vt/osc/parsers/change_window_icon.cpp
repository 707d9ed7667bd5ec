/*
 * Emits the whole capture as a NUL-terminated view into the parser's own buffer, refusing when
 * nothing was captured or termination fails.
 */
#include "terminal/vt/osc/parsers/change_window_icon.h"

#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::change_window_icon {

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  auto text = parser.nulTerminate();
  if (!text) return parser.refuse();
  return parser.emit(ChangeWindowIcon{*text});
}

}  // namespace kel::terminal::osc::parsers::change_window_icon
