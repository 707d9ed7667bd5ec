/*
 * Matches launch commands by stepping an offset through the text: shell prefix, optional single
 * quote, export, then socket path. findAgentExportRange does that matching, and the other two
 * functions build on its result, one taking the path and the other continuing from the range's
 * end. Results are views into the caller's command, so that text must outlive them.
 */
#include "agent/agent_forward.h"

#include "agent/agent_path.h"

namespace kel::agent_forward {

namespace {

constexpr std::string_view kExport = "export SSH_AUTH_SOCK=";
constexpr std::string_view kLegacy = "export SSH_AUTH_SOCK=~/.kel/agent.sock && ";
static_assert(kLegacy.size() == 42);

enum class Form { root, expression, literal };

// The form agentExportPrefix writes a home (trailing "/" already gone) in.
std::optional<Form> formOf(std::string_view home) {
  if (home.size() > agent_path::kHomeMax) return std::nullopt;
  // An empty home is what remains of "/agent/x.sock" once "/agent/x.sock" is cut off.
  if (home.empty()) return Form::root;
  if (home.back() == '/') return std::nullopt;
  // Expression wins when a home passes both checks, and that decides whether quotes are required
  // around the path.
  if (agent_path::isSafeHome(home, false)) return Form::expression;
  if (home.front() == '/' && agent_path::isSafeHome(home, true)) return Form::literal;
  return std::nullopt;
}

}  // namespace

std::optional<ExportRange> findAgentExportRange(std::string_view command) {
  std::size_t at = 0;
  for (std::string_view shell : {std::string_view("bash -c "), std::string_view("/bin/sh -c ")}) {
    if (command.starts_with(shell)) at = shell.size();
  }
  if (at == 0) return std::nullopt;
  if (at < command.size() && command[at] == '\'') ++at;
  const std::string_view rest = command.substr(at);
  // The legacy path has no "/agent/" part, so the general parse below would reject it.
  if (rest.starts_with(kLegacy)) return ExportRange{at, at + kLegacy.size(), command.substr(at + kExport.size(), kLegacyPath.size())};
  if (!rest.starts_with(kExport)) return std::nullopt;
  std::size_t path_at = at + kExport.size();
  const bool quoted = path_at < command.size() && command[path_at] == '"';
  if (quoted) ++path_at;
  const std::string_view terminator = quoted ? ".sock\" && " : ".sock && ";
  const std::size_t stop = command.find(terminator, path_at);
  if (stop == std::string_view::npos) return std::nullopt;
  // The 5 puts ".sock" back, as the search stopped in front of it; a closing quote stays out of
  // the path.
  const std::string_view path = command.substr(path_at, stop - path_at + 5);
  // The last "/agent/" splits the path, so a home may contain one too: "/x/agent/y/agent/h.sock"
  // gives home "/x/agent/y" and handle "h".
  const std::size_t sep = path.rfind("/agent/");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view home = path.substr(0, sep);
  const std::string_view handle = path.substr(sep + 7, path.size() - sep - 7 - 5);
  const auto form = formOf(home);
  // Double quotes must appear exactly when the home is literal.
  if (!form || (*form == Form::literal) != quoted || !agent_path::isSafeAgentHandle(handle)) return std::nullopt;
  return ExportRange{at, stop + terminator.size(), path};
}

std::optional<std::string_view> agentExportPath(std::string_view command) {
  auto range = findAgentExportRange(command);
  if (!range) return std::nullopt;
  return range->path;
}

std::optional<std::string_view> wrappedUserCommand(std::string_view command) {
  auto range = findAgentExportRange(command);
  if (!range) return std::nullopt;
  std::string_view rest = command.substr(range->end);
  if (range->start > 0 && command[range->start - 1] == '\'' && rest.ends_with('\'')) rest.remove_suffix(1);
  if (rest.starts_with("cd -- ")) {
    rest.remove_prefix(6);
    std::size_t i = 0;
    char quote = 0;
    bool any = false;
    // Finds the end of the directory, the first space neither quoted nor escaped. Backslash
    // escapes outside quotes and inside double ones, but is plain text inside single ones.
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
        else if (c == '\\' && quote == '"' && i + 1 < rest.size()) ++i;
        any = true;
        continue;
      }
      if (c == ' ') break;
      if (c == '\\') {
        if (i + 1 >= rest.size()) return std::nullopt;
        ++i;
      } else if (c == '\'' || c == '"') {
        quote = c;
      }
      any = true;
    }
    // With "cd --  && exec ls" the scan stops at once, so the missing directory is rejected.
    if (quote || !any) return std::nullopt;
    rest.remove_prefix(i);
    if (!rest.starts_with(" && ")) return std::nullopt;
    rest.remove_prefix(4);
  }
  if (!rest.starts_with("exec ")) return std::nullopt;
  return rest.substr(5);
}

}  // namespace kel::agent_forward
