// OSC 72: kitty drag and drop; metadata and payload are split and passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::kitty_dnd_protocol {

Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch);

}  // namespace kel::terminal::osc::parsers::kitty_dnd_protocol
