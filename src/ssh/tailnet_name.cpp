/*
 * Finds the DNS name under which this host is known on its tailnet. The environment picks which
 * command line to ask, probe turns that choice into at most one child run, and parseStatus reduces
 * the child's JSON to a name or to nothing. No state is kept between calls. Apart from running out
 * of memory, a failed run looks the same to the caller as a host without a name.
 */
#include "ssh/tailnet_name.h"

#include <vector>

#include "base/env_vars.h"
#include "base/strict_json.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"

namespace kel::tailnet_name {

namespace {

// 63 bytes is the DNS limit for one label. An underscore or a non-ASCII byte fails, and so does
// the empty label between two adjacent dots.
bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Candidates Candidates::fromEnvironment() {
  auto v = env_vars::get(env_vars::Var::KEL_TAILSCALE_PATH);
  if (!v) return {};
  if (v->empty()) return {Candidates::Kind::off, {}};
  return {Candidates::Kind::only, std::string(*v)};
}

std::optional<std::string> parseStatus(std::string_view json) {
  auto tree = strict_json::parseTree(json);
  if (!tree) return std::nullopt;
  using Kind = strict_json::Value::Kind;
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return std::nullopt;
  const auto* state = root.find("BackendState");
  if (!state || state->kind != Kind::String || state->text != "Running") return std::nullopt;
  const auto* tailnet = root.find("CurrentTailnet");
  if (!tailnet || tailnet->kind != Kind::Object) return std::nullopt;
  const auto* magic = tailnet->find("MagicDNSEnabled");
  if (!magic || magic->kind != Kind::Bool || !magic->boolean) return std::nullopt;
  const auto* self = root.find("Self");
  if (!self || self->kind != Kind::Object) return std::nullopt;
  const auto* dns = self->find("DNSName");
  if (!dns || dns->kind != Kind::String || dns->text.empty()) return std::nullopt;
  std::string_view name = dns->text;
  // "box.tail.net." loses its last dot here, otherwise the loop below would meet an empty last
  // label. A second trailing dot is still refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kNameMax) return std::nullopt;
  std::size_t labels = 0;
  // For "box.tail.net" pos goes 0, 4, 9 and labels ends at 3.
  for (std::size_t pos = 0;;) {
    std::size_t dot = name.find('.', pos);
    if (!validLabel(name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos))) {
      return std::nullopt;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (labels < 2) return std::nullopt;
  return std::string(name);
}

Result<std::optional<std::string>> probeOne(std::string_view executable) {
  std::vector<std::string> argv = {std::string(executable), "status", "--json", "--peers=false"};
  auto run = ssh::runBoundedInScope(argv, ssh_command::CallerEnv{}, kProbeTimeoutMs, kProbeOutputMax,
                                    ssh::ChildScope::child);
  if (!run) {
    if (run.error() == Error::OutOfMemory) return fail(run.error());
    return std::optional<std::string>{};
  }
  // A child that was killed or exited non-zero is ignored even if it printed a complete document.
  if (run->term.kind != process_compat::Term::Kind::exited || run->term.value != 0) return std::optional<std::string>{};
  return parseStatus(run->stdout_bytes);
}

Result<std::optional<std::string>> probe(const Candidates& candidates) {
  switch (candidates.kind) {
    case Candidates::Kind::default_: return probeOne("tailscale");
    case Candidates::Kind::only: return probeOne(candidates.path);
    case Candidates::Kind::off: return std::optional<std::string>{};
  }
  return std::optional<std::string>{};
}

}  // namespace kel::tailnet_name
