// OSC 7577: a program's request to be resumed after a restart. The body is framed
// (bounded so the whole sequence fits in 4096 bytes) and handed on verbatim;
// the program-resume subsystem checks its content.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::program_resume {

struct Command {
  std::string_view body;
};

osc::Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch);

}  // namespace kel::terminal::osc::parsers::program_resume
