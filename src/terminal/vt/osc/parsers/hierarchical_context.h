// OSC 3008: hierarchical context marks (start or end of a context id).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::hierarchical_context {

struct Command {
  std::string_view id;
  std::string_view metadata;
  enum class Action : std::uint32_t { start = 0, end = 1 } action = Action::start;
};

osc::Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::hierarchical_context
