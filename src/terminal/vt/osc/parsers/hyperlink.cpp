#include "terminal/vt/osc/parsers/hyperlink.h"

#include <cstring>

#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc::parsers::hyperlink {

Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  auto text = parser.nulTerminate();
  if (!text) return parser.refuse();
  const std::size_t semi = text->find(';');
  if (semi == std::string_view::npos) return parser.refuse();

  // Parameters "key=value" are separated by ":"; they and the ";" become NUL
  // bytes so that each value is a NUL-terminated text inside the capture.
  char* data = reinterpret_cast<char*>(parser.capture->data);
  for (std::size_t i = 0; i < semi; ++i) {
    if (data[i] == ':') data[i] = 0;
  }
  data[semi] = 0;
  std::string_view uri = text->substr(semi + 1);

  std::optional<std::string_view> id;
  std::size_t pos = 0;
  while (pos < semi) {
    // A parameter ends at the next NUL searched from its second byte.
    std::size_t end = pos + 1;
    while (end < semi && data[end] != 0) ++end;
    std::string_view param(data + pos, end - pos);
    auto eq = param.find('=');
    if (eq == std::string_view::npos) break;
    std::string_view key = param.substr(0, eq);
    std::string_view value = param.substr(eq + 1);
    if (key == "id") {
      if (!value.empty()) id = value;
    } else {
      parser_log::warn("osc_hyperlink", "unknown hyperlink option: '{}'", key);
    }
    pos = end + 1;
  }

  if (!uri.empty()) return parser.emit(HyperlinkStart{id, uri});
  if (!id) return parser.emit(HyperlinkEnd{});
  return parser.refuse();
}

}  // namespace kel::terminal::osc::parsers::hyperlink
