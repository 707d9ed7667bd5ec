// The doctor's target: the argument's spelling, and whether a bare name is a
// literal alias of the user's ssh configuration (never a pattern match, so a
// wrong name fails before any connection).
#include <charconv>

#include "agent_gate/agent_selection.h"
#include "base/account_home.h"
#include "base/ascii.h"
#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "doctor/doctor.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_executable.h"
#include "ssh/ssh_target.h"
#include "ssh/transport_config.h"

namespace kel::doctor {

namespace {

using std::string;
using std::string_view;

// Limit on distinct paths held by SshConfigFiles. Going over it is an error, which isKnownSshAlias
// turns into "not known".
constexpr std::size_t kConfigFilesMax = 64;
constexpr std::uint32_t kProbeBudgetMs = 5000;
// Bytes, 1 MiB, passed as the limit when readLineOf loads a configuration file.
constexpr std::size_t kConfigFileMax = 1048576;

// A slash anywhere is enough, so "a/b" is a path while "web" is not. This runs after the colon
// split, so "web:/srv" does not reach it.
bool looksLikeLocalPath(string_view t) {
  return t.starts_with('.') || t.starts_with('/') || t.starts_with('~') || t.find('/') != string_view::npos;
}

// The words of a configuration line after its keyword, read like a shell
// argument list: blanks separate, "#" starts a comment, quotes group.
std::vector<string> argumentWords(string_view rest) {
  std::vector<string> words;
  string word;
  bool in_word = false;
  char quote = 0;
  for (char c : rest) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      // Set at the opening quote, so that "" still yields an empty word.
      in_word = true;
      continue;
    }
    if (c == '#' && !in_word) break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      // The push moved from word, which leaves its content unspecified; clear makes it empty again
      // for the next word.
      word.clear();
      in_word = false;
      continue;
    }
    word += c;
    in_word = true;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<string> readLineOf(string_view path, std::uint64_t line_no) {
  auto file = fs_compat::openFileAbsolute(path);
  if (!file) return std::nullopt;
  auto bytes = file->readToEndAlloc(kConfigFileMax);
  if (!bytes) return std::nullopt;
  string_view rest = *bytes;
  // Lines count from 1, so a line_no of 0 matches nothing and ends in nullopt, as does a number
  // past the end. The returned text has no newline.
  for (std::uint64_t n = 1;; ++n) {
    const std::size_t nl = rest.find('\n');
    if (n == line_no) return string(rest.substr(0, nl));
    if (nl == string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace

bool Target::local() const { return transport_config::isLocalTarget(host); }

// Sorts the argument into three outcomes. "web:/srv" is decided as host web and root /srv, "./x"
// as localhost with that path, and "web" stays a bare name. A refused spelling such as "web:" or
// ":x" returns out untouched, with its default kind.
TargetSpelling resolveTargetSpelling(std::optional<string_view> argument, string_view cwd) {
  TargetSpelling out;
  auto decided = [&](string host, string root) {
    // An empty root, for example an empty cwd, gives the same untouched result as a refused
    // spelling.
    if (root.empty()) return out;
    out.kind = TargetSpelling::Kind::decided;
    out.target.host = std::move(host);
    out.target.project_root = std::move(root);
    return out;
  };
  if (!argument) return decided("localhost", string(cwd));
  const string_view t = *argument;
  if (t.empty()) return out;
  // Comes before the colon split, so a spelling that counts as local is not cut at a colon.
  if (transport_config::isLocalTarget(t)) return decided(string(t), string(cwd));
  // The first colon splits, so "web:a:b" means host web and root a:b. Both sides must be
  // non-empty.
  if (const std::size_t colon = t.find(':'); colon != string_view::npos) {
    if (colon == 0 || colon + 1 == t.size()) return out;
    // A host part that can never be an ssh destination ("-o...", blanks,
    // controls) is refused here, before anything reaches ssh's command line.
    const string_view host = t.substr(0, colon);
    if (!transport_config::isLocalTarget(host) && transport_config::destinationFault(host)) return out;
    return decided(string(host), string(t.substr(colon + 1)));
  }
  if (looksLikeLocalPath(t)) return decided("localhost", string(t));
  out.kind = TargetSpelling::Kind::bare_name;
  out.target.host = string(t);
  // One character, assigned as one: g++ 12 misreads a one-byte literal's
  // copy into the string as an overrun.
  out.target.project_root = '~';
  return out;
}

Result<void> SshConfigFiles::add(string_view path) {
  // Duplicates are looked for before the limit, so adding a known path succeeds even when the list
  // is full.
  for (const auto& p : paths) {
    if (p == path) return {};
  }
  if (paths.size() >= kConfigFilesMax) return std::unexpected(Error::SshConfigLimitExceeded);
  paths.emplace_back(path);
  return {};
}

// Compares words as plain text and expands no pattern. "Host web *.db" matches the name web but
// not x.db, and "!web" does not match web. The keyword ignores case, the name does not.
bool configLineNamesLiteralAlias(string_view line, string_view name) {
  std::size_t i = 0;
  // "=" separates as well as blanks, so "Host=web" is read like "Host web".
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '='; };
  while (i < line.size() && sep(line[i])) ++i;
  std::size_t k = i;
  while (k < line.size() && !sep(line[k])) ++k;
  string_view keyword = line.substr(i, k - i);
  if (!ascii::equalsIgnoringCase(keyword, "host")) return false;
  while (k < line.size() && sep(line[k])) ++k;
  for (const auto& w : argumentWords(line.substr(k))) {
    if (w == name) return true;
  }
  return false;
}

// Works from ssh's debug output in two passes: collect the included files, then look up each line
// whose options were applied and test whether it names the alias literally. The second step is
// needed because ssh also reports blocks that matched through a pattern.
Result<bool> debugOutputNamesAlias(
    string_view out, string_view name, SshConfigFiles& files,
    const std::function<std::optional<string>(string_view path, std::uint64_t line)>& read_line) {
  constexpr string_view kInclude = ": Including file ";
  constexpr string_view kApplying = ": Applying options for ";
  // First every included file, so an applying line of one counts.
  for (string_view rest = out; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    string_view line = rest.substr(0, nl);
    rest = nl == string_view::npos ? string_view() : rest.substr(nl + 1);
    if (!line.starts_with("debug3: ")) continue;
    const std::size_t at = line.find(kInclude);
    if (at == string_view::npos) continue;
    string_view path = line.substr(at + kInclude.size());
    const std::size_t depth = path.rfind(" depth ");
    if (depth == string_view::npos) continue;
    KEL_TRY_VOID(files.add(path.substr(0, depth)));
  }
  for (string_view rest = out; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    string_view line = rest.substr(0, nl);
    rest = nl == string_view::npos ? string_view() : rest.substr(nl + 1);
    if (!line.starts_with("debug1: ") || line.find(kApplying) == string_view::npos) continue;
    string_view body = line.substr(8);
    const std::size_t ln = body.rfind(" line ");
    if (ln == string_view::npos) continue;
    string_view file = body.substr(0, ln);
    string_view num = body.substr(ln + 6);
    const std::size_t end = num.find_first_not_of("0123456789");
    num = num.substr(0, end);
    std::uint64_t line_no = 0;
    if (num.empty() || std::from_chars(num.data(), num.data() + num.size(), line_no).ec != std::errc()) continue;
    bool collected = false;
    for (const auto& p : files.paths) collected = collected || p == file;
    // Only files collected beforehand are opened; a path that merely appears in the output is
    // passed over.
    if (!collected) continue;
    auto text = read_line(file, line_no);
    // A collected file whose line cannot be read stops the search with an error, so the alias is
    // not judged on partial evidence.
    if (!text) return std::unexpected(Error::FileNotFound);
    if (configLineNamesLiteralAlias(*text, name)) return true;
  }
  return false;
}

// Asks ssh to resolve the name and then checks its debug output for a literal Host entry. Each
// failure on the way returns false, so true means that such an entry was found.
bool isKnownSshAlias(string_view name) {
  if (transport_config::destinationFault(name)) return false;
  auto image = ssh_executable::select();
  if (!image) return false;
  ssh_target::ConfigQuery q;
  q.executable = *image;
  q.alias = string(name);
  const auto config = env_vars::get(env_vars::Var::KEL_SSH_CONFIG);
  if (config && !config->empty()) q.config_path = string(*config);
  // Needs q.config_path, so the variable must be read before this line.
  q.caller_env = ssh_command::CallerEnv::forClient(q.config_path, std::nullopt);
  const auto agent = env_vars::get(env_vars::Var::KEL_AGENT);
  q.agent_posture = agent_selection::postureFromAgentVar(agent);
  if (q.agent_posture == agent_selection::Posture::opted_out) q.agent_env = ssh_command::AgentEnv::removed();
  // The debug lines are the evidence debugOutputNamesAlias reads; without them no alias would be
  // found.
  q.verbose = true;
  auto cmd = ssh_target::resolveCommandAlloc(q);
  if (!cmd) return false;
  auto run = ssh::runBoundedChildDetailed(cmd->argv, cmd->caller_env, kProbeBudgetMs, 500, nullptr,
                                          ssh::ChildScope::group);
  if (!run || run->term.kind != process_compat::Term::Kind::exited || run->term.value != 0) return false;
  if (!image->check()) return false;
  SshConfigFiles files;
  if (q.config_path) {
    // A configured path replaces the user and system files as the starting list, so an applying
    // line from either of those does not count unless an include line names the file.
    if (!files.add(*q.config_path)) return false;
  } else {
    if (auto home = account_home::alloc(); home) {
      if (!files.add(*home + "/.ssh/config")) return false;
    }
    if (!files.add("/etc/ssh/ssh_config")) return false;
  }
  auto verdict = debugOutputNamesAlias(run->stderr_bytes + run->stdout_bytes, name, files, readLineOf);
  // Both parts matter: the first is false on an error, the second when the search finished without
  // a match.
  return verdict && *verdict;
}

}  // namespace kel::doctor
