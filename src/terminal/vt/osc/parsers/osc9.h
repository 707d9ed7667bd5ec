// OSC 9: plain desktop notifications and the console-emulator extensions (sleep,
// message box, tab title, progress, wait, macros, processes, environment, comments).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::osc9 {

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::osc9
