// OSC 5522: kitty clipboard; metadata and payload are split and passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::kitty_clipboard_protocol {

Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch);

}  // namespace kel::terminal::osc::parsers::kitty_clipboard_protocol
