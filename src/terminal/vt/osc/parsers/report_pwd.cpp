/*
 * Emits the captured text unchanged as one command, refusing when nothing was captured or
 * nulTerminate yields no text.
 */
#include "terminal/vt/osc/parsers/report_pwd.h"

#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::report_pwd {

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  auto text = parser.nulTerminate();
  if (!text) return parser.refuse();
  return parser.emit(ReportPwd{*text});
}

}  // namespace kel::terminal::osc::parsers::report_pwd
