/*
 * Recovers the terminal type by plain text matching, without running or parsing the script; the
 * returned view points into `command` and must not outlive its strings.
 */
#include "session_host/term_runtime.h"

namespace kel::term_runtime {

std::optional<std::string_view> frozenTerm(const std::optional<std::vector<std::string>>& command) {
  if (!command || command->size() != 3 || (*command)[0] != "bash" || (*command)[1] != "-c") return std::nullopt;
  std::string_view script = (*command)[2];
  if (!script.ends_with("exec ${SHELL:-/bin/bash} -l")) return std::nullopt;
  constexpr std::string_view kExport = "export TERM=";
  const auto at = script.find(kExport);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = script.substr(at + kExport.size());
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // A space right after the equals sign gives an empty value, not none.
  return rest.substr(0, space);
}

}  // namespace kel::term_runtime
