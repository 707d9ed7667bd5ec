// OSC 777: rxvt extensions; only "notify" (title and body) produces a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::rxvt_extension {

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::rxvt_extension
