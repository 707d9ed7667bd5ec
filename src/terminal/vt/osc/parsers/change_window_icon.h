// OSC 1: the window icon text, handed on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::change_window_icon {

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::change_window_icon
