#include "terminal/vt/osc/parsers/kel_session.h"

#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::kel_session {

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  // The JSON is not checked here: the session host does that.
  auto text = parser.nulTerminate();
  if (!text) return parser.refuse();
  return parser.emit(KelSessionPlan{*text});
}

}  // namespace kel::terminal::osc::parsers::kel_session
