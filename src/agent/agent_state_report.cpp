// The doctor's agent report of one shell and the classification of agent
// sockets. Part of the agent_state module (agent_state.h); the thread of
// the doctor request.
#include <unistd.h>

#include <array>
#include <string>

#include "agent/agent_forward.h"
#include "agent/agent_state.h"

namespace kel::agent_state {

namespace {

constexpr std::size_t kLinkBuffer = 4096;

std::string_view dirPart(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view lastPart(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string expandHome(std::string_view home, std::string_view exported) {
  if (exported.starts_with("~/")) return std::string(home) + "/" + std::string(exported.substr(2));
  return std::string(exported);
}

// Follows at most kLinksMax symbolic links from `path`; the last path
// reached, when at least one link was followed.
std::optional<std::string> resolveChain(const std::string& path) {
  std::string at = path;
  bool followed = false;
  for (std::size_t i = 0; i < kLinksMax; ++i) {
    std::array<char, kLinkBuffer> buf{};
    const ssize_t n = ::readlink(at.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) break;
    const std::string_view text(buf.data(), static_cast<std::size_t>(n));
    if (text.starts_with('/')) {
      at = std::string(text);
    } else {
      std::string dir(dirPart(at));
      if (at.find('/') == std::string::npos) dir = "/";
      if (!dir.ends_with('/')) dir += '/';
      at = dir + std::string(text);
    }
    followed = true;
  }
  return followed ? std::optional<std::string>(at) : std::nullopt;
}

// The identity count of the agent at `socket`, when the path exists.
void probeInto(Report& r, const std::string& socket, std::uint32_t probe_ms) {
  if (::access(socket.c_str(), F_OK) != 0) return;
  auto count = agent_selection::probeIdentityCountWithBudget(socket, agent_selection::ProbeBudget{std::nullopt, probe_ms});
  if (!count) {
    r.state = State::unreachable;
    return;
  }
  r.identities = *count;
  r.state = *count > 0 ? State::keyed : State::empty;
}

void takeWellKnown(Report& r, const Classification& c) {
  if (!c.well_known) return;
  r.well_known_name = c.well_known->name;
  r.approval_gated = c.well_known->approval_gated;
}

}  // namespace

std::string_view ownerName(Owner o) {
  switch (o) {
    case Owner::per_handle_export: return "per_handle_export";
    case Owner::legacy_global_export: return "legacy_global_export";
    case Owner::inherited: break;
  }
  return "inherited";
}

std::string_view stateName(State s) {
  switch (s) {
    case State::no_client: return "no_client";
    case State::dangling: return "dangling";
    case State::unreachable: return "unreachable";
    case State::empty: return "empty";
    case State::keyed: return "keyed";
    case State::unknown: break;
  }
  return "unknown";
}

std::string_view targetKindName(TargetKind k) {
  switch (k) {
    case TargetKind::daemon_served: return "daemon_served";
    case TargetKind::forwarded_channel: return "forwarded_channel";
    case TargetKind::well_known_agent: return "well_known_agent";
    case TargetKind::launchd: return "launchd";
    case TargetKind::other: return "other";
    case TargetKind::none: break;
  }
  return "none";
}

bool isForwardedChannel(std::string_view target) {
  return dirPart(target).starts_with("/tmp/ssh-") && lastPart(target).starts_with("agent.") &&
         target.find('/') != std::string_view::npos;
}

bool isLaunchdListener(std::string_view target) {
  if (target.find('/') == std::string_view::npos || lastPart(target) != "Listeners") return false;
  const auto dir = dirPart(target);
  return dir.starts_with("/private/tmp/com.apple.launchd.") || dir.starts_with("/tmp/com.apple.launchd.");
}

Classification classifyTarget(std::string_view target, std::string_view home) {
  if (auto row = agent_selection::wellKnownFor(target, home)) return {row, TargetKind::well_known_agent};
  if (isForwardedChannel(target)) return {std::nullopt, TargetKind::forwarded_channel};
  if (isLaunchdListener(target)) return {std::nullopt, TargetKind::launchd};
  return {std::nullopt, TargetKind::other};
}

Report describe(std::string_view home, std::string_view command, const std::optional<DaemonAnswer>& answer,
                bool opted_out, std::uint32_t probe_ms) {
  Report r;
  r.opted_out = opted_out;
  const auto exported = agent_forward::agentExportPath(command);
  if (!exported) return r;
  r.exported = std::string(*exported);
  r.owner = *exported == agent_forward::kLegacyPath ? Owner::legacy_global_export : Owner::per_handle_export;
  r.state = opted_out ? State::unknown : State::dangling;
  r.path = expandHome(home, *exported);
  const std::string& path = *r.path;

  if (answer && answer->path == path) {
    // The shell's own session host serves this socket and said what it does.
    const Capability& c = answer->capability;
    r.target_kind = TargetKind::daemon_served;
    r.capability = c;
    if (c.source == Source::none && c.pending_declarations == 0 && c.retained_home_relays == 0) {
      r.state = State::no_client;
      return r;
    }
    if (c.source == Source::grant_blocked || (c.source == Source::none && c.pending_declarations != 0)) {
      r.state = State::unknown;
      return r;
    }
    if (opted_out) return r;
    if (c.source == Source::home_daemon && c.provider) {
      r.well_known_name = "1Password";
      r.approval_gated = true;
    }
    if (const auto& up = answer->admission_path ? answer->admission_path : answer->upstream) {
      r.upstream = *up;
      takeWellKnown(r, classifyTarget(*up, home));
    }
    probeInto(r, path, probe_ms);
    if (c.source == Source::home_daemon) {
      const auto* status = c.home_agent ? std::get_if<home_agent_route::Status>(&*c.home_agent) : nullptr;
      if (!status || status->outcome != home_agent_route::Outcome::ready) r.state = State::unreachable;
    }
    return r;
  }

  if (opted_out) return r;
  r.target = resolveChain(path);
  const std::string& probed = r.target ? *r.target : path;
  const Classification c = classifyTarget(probed, home);
  r.target_kind = c.kind;
  takeWellKnown(r, c);
  probeInto(r, probed, probe_ms);
  return r;
}

}  // namespace kel::agent_state
