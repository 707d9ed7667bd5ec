/*
 * Splits captured text at its first two semicolons into extension name, title and body, and emits
 * a desktop notification for the one known name. Other names and incomplete text are refused.
 */
#include "terminal/vt/osc/parsers/rxvt_extension.h"

#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc::parsers::rxvt_extension {

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  auto text = parser.nulTerminate();
  if (!text) return parser.refuse();
  auto semi = text->find(';');
  if (semi == std::string_view::npos) return parser.refuse();
  std::string_view name = text->substr(0, semi);
  if (name == "notify") {
    auto second = text->find(';', semi + 1);
    if (second == std::string_view::npos) {
      parser_log::warn("osc_rxvt_extension", "rxvt notify extension is missing the title");
      return parser.refuse();
    }
    // The title becomes NUL-terminated in place.
    parser.capture->data[second] = 0;
    // Later semicolons stay in the body: "notify;Hi;a;b" gives title "Hi" and body "a;b". Title
    // and body may be empty.
    return parser.emit(ShowDesktopNotification{text->substr(semi + 1, second - semi - 1),
                                               text->substr(second + 1)});
  }
  parser_log::warn("osc_rxvt_extension", "unknown rxvt extension: {}", name);
  return parser.refuse();
}

}  // namespace kel::terminal::osc::parsers::rxvt_extension
