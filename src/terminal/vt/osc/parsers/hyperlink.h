// OSC 8: hyperlink start (optional id parameter and a URI) and end.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::hyperlink {

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::hyperlink
