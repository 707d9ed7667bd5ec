// OSC 133 shell-integration marks: the action letter and its unchecked options,
// and the option reader the terminal uses on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::semantic_prompt {

enum class PromptKind : std::uint8_t { initial = 0, right = 1, continuation = 2, secondary = 3 };

struct Command {
  enum class Action : std::uint8_t {
    fresh_line = 0,
    fresh_line_new_prompt = 1,
    new_command = 2,
    prompt_start = 3,
    end_prompt_start_input = 4,
    end_prompt_start_input_terminate_eol = 5,
    end_input_start_output = 6,
    end_command = 7,
  };
  std::string_view options_unvalidated;
  Action action = Action::fresh_line;

  // The first option whose key is `key` decides; options are "key=value"
  // separated by ";", and options without "=" are skipped.
  std::optional<std::string_view> readOption(std::string_view key) const;
  // Option "k": "i" initial, "r" right, "c" continuation, "s" secondary.
  std::optional<PromptKind> readPromptKind() const;
};

osc::Command* parse(Parser& parser);

}  // namespace kel::terminal::osc::parsers::semantic_prompt
