/*
 * Turns the first byte of the captured text into an action and keeps what follows the semicolon as
 * raw options. Nothing checks those options during parsing; the readers scan the text again on
 * each request, so a malformed option shows up only as a missing value.
 */
#include "terminal/vt/osc/parsers/semantic_prompt.h"

#include "terminal/vt/osc.h"

namespace kel::terminal::osc::parsers::semantic_prompt {

// With options "aid=7;k=s", key "k" yields "s". An option "k=" yields an empty view, which differs
// from nullopt for an absent key.
std::optional<std::string_view> Command::readOption(std::string_view key) const {
  std::string_view rest = options_unvalidated;
  while (true) {
    auto semi = rest.find(';');
    std::string_view opt = rest.substr(0, semi);
    auto eq = opt.find('=');
    if (eq != std::string_view::npos && opt.substr(0, eq) == key) return opt.substr(eq + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

std::optional<PromptKind> Command::readPromptKind() const {
  auto v = readOption("k");
  if (!v || v->size() != 1) return std::nullopt;
  switch ((*v)[0]) {
    case 'i': return PromptKind::initial;
    case 'r': return PromptKind::right;
    case 'c': return PromptKind::continuation;
    case 's': return PromptKind::secondary;
    default: return std::nullopt;
  }
}

osc::Command* parse(Parser& parser) {
  if (!parser.capture) return parser.refuse();
  std::string_view body = parser.body();
  if (body.empty()) return parser.refuse();
  using A = Command::Action;
  A action;
  switch (body[0]) {
    case 'A': action = A::fresh_line_new_prompt; break;
    case 'B': action = A::end_prompt_start_input; break;
    case 'C': action = A::end_input_start_output; break;
    case 'D': action = A::end_command; break;
    case 'I': action = A::end_prompt_start_input_terminate_eol; break;
    case 'N': action = A::new_command; break;
    case 'P': action = A::prompt_start; break;
    case 'L':
      // Unlike the other letters, this one takes no options, so "L;k=i" is refused.
      if (body.size() != 1) return parser.refuse();
      action = A::fresh_line;
      break;
    default:
      return parser.refuse();
  }
  Command out;
  out.action = action;
  // "A" leaves the options empty, "A;k=i" stores "k=i", and "Ak=i" is refused.
  if (body.size() > 1) {
    if (body[1] != ';') return parser.refuse();
    out.options_unvalidated = body.substr(2);
  }
  return parser.emit(out);
}

}  // namespace kel::terminal::osc::parsers::semantic_prompt
