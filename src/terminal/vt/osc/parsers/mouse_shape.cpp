/*
 * Passes the whole body on as the shape name, NUL-terminated in the capture, without checking that
 * the name is known.
 */
#include "terminal/vt/osc/parsers/mouse_shape.h"

#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::mouse_shape {

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  auto text = parser.nulTerminate();
  if (!text) return parser.refuse();
  return parser.emit(MouseShape{*text});
}

}  // namespace kel::terminal::osc::parsers::mouse_shape
