// OSC 22: the mouse pointer shape a program asks for, handed on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::mouse_shape {

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::mouse_shape
