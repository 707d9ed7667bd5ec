// OSC 7: the working directory a shell reports, handed on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::report_pwd {

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::report_pwd
