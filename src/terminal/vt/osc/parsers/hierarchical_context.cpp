/*
 * Checks a context mark and splits it into action, id and metadata, refusing the whole OSC at the
 * first rule broken. The id and metadata are views into the capture, with no NUL added after them.
 */
#include "terminal/vt/osc/parsers/hierarchical_context.h"

#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc::parsers::hierarchical_context {
namespace {
constexpr std::string_view kScope = "osc_hierarchical_context";
constexpr std::size_t kMaxId = 64;
}  // namespace

osc::Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  std::string_view body = parser.body();
  if (body.empty()) return parser.refuse();
  Command out;
  std::string_view rest;
  if (body.starts_with("start=")) {
    out.action = Command::Action::start;
    rest = body.substr(6);
  } else if (body.starts_with("end=")) {
    out.action = Command::Action::end;
    rest = body.substr(4);
  } else {
    parser_log::warn(kScope, "OSC 3008: expected 'start=' or 'end=' prefix, got: {}",
                     body.substr(0, 10));
    return parser.refuse();
  }
  if (rest.empty()) {
    parser_log::warn(kScope, "OSC 3008: missing context ID");
    return parser.refuse();
  }
  auto semi = rest.find(';');
  // Without a ";" semi is npos, so the id takes all of rest and metadata stays empty.
  out.id = rest.substr(0, semi);
  if (out.id.empty() || out.id.size() > kMaxId) {
    parser_log::warn(kScope, "OSC 3008: context ID length {} out of range (1-{})", out.id.size(),
                     kMaxId);
    return parser.refuse();
  }
  for (char ch : out.id) {
    // Unsigned, so bytes from 0x80 up compare above 0x7E and log as two hex digits.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) {
      parser_log::warn(kScope, "OSC 3008: invalid character 0x{:02x} in context ID", c);
      return parser.refuse();
    }
  }
  // Only the first ";" splits: "a1;x=1;y=2" gives id "a1" and metadata "x=1;y=2".
  if (semi != std::string_view::npos) out.metadata = rest.substr(semi + 1);
  return parser.emit(out);
}

}  // namespace kel::terminal::osc::parsers::hierarchical_context
