// OSC 7727: a session plan in JSON, handed on verbatim (NUL-terminated in the
// capture); the session host checks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::kel_session {

Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::kel_session
