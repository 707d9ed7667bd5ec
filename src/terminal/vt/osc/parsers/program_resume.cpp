#include "terminal/vt/osc/parsers/program_resume.h"

#include "terminal/vt/osc.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::osc::parsers::program_resume {

osc::Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch) {
  if (!parser.capture) return parser.refuse();
  // "ESC ] 7577 ;" + body + terminator must fit in 4096 bytes; BEL is one
  // byte shorter than ESC "\".
  std::string_view body = parser.body();
  std::size_t max = terminator_ch == std::uint8_t{0x07} ? 4088 : 4087;
  if (body.size() > max) {
    parser_log::warn("osc_program_resume", "OSC 7577 sequence too long len={}", body.size());
    return parser.refuse();
  }
  return parser.emit(Command{body});
}

}  // namespace kel::terminal::osc::parsers::program_resume
