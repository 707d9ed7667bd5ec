// `kel down <host>`: disconnects this home from a host and leaves the
// host's shells running. The home agent stage first suspends the signer of
// the enrolled target that serves the host's home and retires its
// transport (cli/home_agent_host.h); the foreground stage asks this home's
// SSH owner service to disconnect the host's destination (revoking its
// leases and retiring its master), or to retire what its creator intent made
// when no ssh binding can be had, and then, either way, removes the host's
// tunnel record and the tunnels of dead masters and proves no master socket
// of that destination is left.
//
// Client process, main thread.
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/fs_compat.h"
#include "agent/agent_route.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/down_verb.h"
#include "cli/home_agent_host.h"
#include "base/net_compat.h"
#include "rpc/shell_escape.h"
#include "ssh/host_config.h"
#include "ssh/mux_forward_cleanup.h"
#include "ssh/mux_transport.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_pool.h"
#include "ssh/tunnel_record.h"

namespace kel::down_verb {

using cli_verbs::hostTarget;
using cli_verbs::printErrLine;
using cli_verbs::printLine;
using command::terminalSafe;

namespace {

using std::string;
using std::string_view;

// A release command in the owner's guidance names `kel`; the user runs
// this very executable, so the command names its path instead. Anything
// not recognised is left as it came.
string namingThisExecutable(string text) {
  std::size_t at = string::npos;
  for (string_view lead : {"; release it from there with: ", "; release it from the shell with that PATH using: "}) {
    if (auto p = text.find(lead); p != string::npos) {
      at = p + lead.size();
      break;
    }
  }
  if (at == string::npos) return text;
  std::size_t i = at;
  auto word_end = [&](std::size_t from) {
    // One word; a single-quoted run may hold spaces.
    bool quoted = false;
    while (from < text.size() && (quoted || text[from] != ' ')) {
      if (text[from] == '\'') quoted = !quoted;
      ++from;
    }
    return from;
  };
  if (text.compare(i, 4, "env ") == 0) i += 4;
  while (i < text.size()) {
    const std::size_t end = word_end(i);
    if (text.compare(i, 3, "-u ") == 0) {
      i = word_end(i + 3) + 1;
    } else if (auto eq = text.find('=', i); eq != string::npos && eq < end) {
      i = end + 1;
    } else {
      break;
    }
  }
  if (i >= text.size()) return text;
  std::size_t replaced = 0;
  if (text.compare(i, 25, "\"$(command -v kel)\" down ") == 0) {
    replaced = 19;
  } else if (text.compare(i, 9, "kel down ") == 0) {
    replaced = 3;
  } else {
    return text;
  }
  auto self = fs_compat::selfExePath();
  if (!self) return text;
  std::array<char, 4096> buf;
  auto word = shell_escape::shellWord(*self, buf);
  if (!word) return text;
  string out = text.substr(0, i) + string(*word) + text.substr(i + replaced);
  return out.size() > 6144 ? text : out;
}

bool present(const string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// A master socket of the destination left in the owner's or the private
// directory, and whether anything answers on it.
struct LeftSocket {
  string path;
  mux_transport::State state = mux_transport::State::unconfirmed;
  bool refused = false;  // nobody listens on it
};

std::optional<LeftSocket> masterSocketLeft(string_view home, const ssh::Digest& destination) {
  string hex16;
  hex::appendLower(hex16, destination.data(), 8);
  for (const home_dirs::Dir& dir : {home_dirs::kSshShared, home_dirs::kSshPrivate}) {
    const string socket = dir.at(home) + "/" + hex16 + ".sock";
    if (!present(socket)) continue;
    auto dialed = net_compat::dialUnixSocketTo(socket, io_ctx::MonotonicMs::now().plus(200).value());
    LeftSocket left{socket, dialed ? mux_transport::State::live : mux_transport::State::unconfirmed, false};
    left.refused = !dialed && dialed.error() == Error::ConnectionRefused;
    return left;
  }
  return std::nullopt;
}

// The sentence that a transport of the host remains at `socket`, with its
// remedy.
void printRemains(string_view host, string_view dial, string_view socket, mux_transport::State state) {
  auto text = mux_transport::remainsText(host, dial, socket, state, std::nullopt);
  printErrLine(terminalSafe(text ? *text : mux_transport::fallbackRemedyText(socket, dial)));
}

// Clean-up and proof of absence, whichever way the owner let the master
// go: the host's tunnel record and every tunnel whose master is gone leave,
// then no master socket of the destination may be left in the owner's or
// the private directory, and no other master there may still carry a
// tunnel of this host. `destination` is absent when no connection identity
// could be had (the ssh executable changed or went away). A failure has
// written its line.
bool provenAbsent(ssh::Pool& pool, string_view home, string_view host, string_view dial,
                  const std::optional<ssh::Digest>& tunnel, const std::optional<ssh::Digest>& destination) {
  if (tunnel) tunnel_record::remove(home, tunnel_record::MasterIdentity{*tunnel});
  mux_forward_cleanup::sweepDeadTunnels(home);
  std::optional<string> own;
  if (destination) {
    if (auto path = pool.controlSocketPathForDigest(*destination)) own = std::move(*path);
  }
  for (string_view dir : {home_dirs::kSshShared.leaf(), home_dirs::kSshPrivate.leaf()}) {
    auto prior = pool.unmatchedTransportInDirectory(own ? std::optional<string_view>(*own) : std::nullopt, host, dir);
    if (!prior) {
      printErrLine("cannot establish transport absence for " + terminalSafe(host) + ": " +
                   string(errorName(prior.error())));
      return false;
    }
    if (*prior) {
      printRemains(host, dial, (*prior)->socket, (*prior)->state);
      return false;
    }
  }
  if (!destination) return true;
  if (auto left = masterSocketLeft(home, *destination)) {
    printErrLine(terminalSafe(mux_transport::ownRemainsText(host, dial, left->path, left->state)));
    return false;
  }
  return true;
}

// The foreground disconnect of the host's plain or forwarding master; a
// failure has written its line. The forwarding one goes first, so the plain
// one's proof of absence sees no master of the host left.
bool disconnectForeground(string_view home, string_view host, string_view dial, bool forwarding) {
  if (host_config::isLocalName(dial)) return true;
  ssh::Pool pool(ssh::PoolRole::client, string(home));
  pool.agent_selection.resolver = &agent_route::inheritedFor;
  pool.forwards_agent = forwarding;
  pool.budgets = ssh_budgets::loadFromEnv();
  // One connect budget for the whole verb: the pool's own owner round trips
  // (its ssh binding, the identities behind the tunnel's name) draw from it
  // as the disconnect does, so an owner that accepts and never answers costs
  // the verb one budget, not one per round trip.
  const auto deadline = pool.operationDeadline(pool.budgets.master_establish_cold_ms);
  pool.operation_deadline = deadline;
  auto failed = [&](string_view text) {
    printErrLine("disconnect failed for " + terminalSafe(host) + ": " + terminalSafe(text));
    return false;
  };
  if (auto a = pool.ensureAgentSelected(); !a) return failed(errorName(a.error()));
  // The owner first: one that does not answer is told as such, before the
  // pool's own round trips to it have spent the budget.
  auto client = ssh_owner_client::Client::connectWithSelection(home, deadline.value());
  if (!client) {
    // Refused for capacity only when every connection of the service has
    // something owed to it: named as the service's, with what to do.
    if (client.error() == Error::OwnerCapacity) {
      return failed("OwnerCapacity: the SSH owner service of this home has no free connection; retry");
    }
    return failed(ssh_owner_wire::FailureText::connectionError(home, client.error()).text);
  }
  // Named while the master still stands: the tunnel record it carried.
  const auto tunnel = pool.rpcTunnelIdentity(dial, host);
  auto context = pool.ownerContext(dial);
  if (!context) {
    const Error e = context.error();
    if (e != Error::SshExecutableNotFound && e != Error::SshExecutableUnavailable && e != Error::SshExecutableChanged) {
      return failed(errorName(e));
    }
    // No binding can be had any more: retire whatever was created under
    // this destination's creator intent.
    if (auto r = client->retireIntent(pool.creatorIntent(dial), deadline.value()); !r) {
      return failed(client->failure().empty() ? string(errorName(r.error())) : client->failure());
    }
    return forwarding || provenAbsent(pool, home, host, dial, tunnel, std::nullopt);
  }
  // A socket of the destination that nobody listens on and that no receipt
  // of ours vouches for is no master the owner could retire: asked to, it
  // would hold the destination and retry it while every start meets it
  // busy. It is named with its remedy, and the owner is left as it was. A
  // socket our own master left when it was killed carries its receipt: the
  // owner removes it with the master's records.
  if (auto left = masterSocketLeft(home, context->destination); left && left->refused &&
      ssh::control_receipt::observe(left->path, context->destination).kind ==
          ssh::control_receipt::Outcome::Kind::unverified) {
    if (tunnel) tunnel_record::remove(home, tunnel_record::MasterIdentity{*tunnel});
    printRemains(host, dial, left->path, left->state);
    return false;
  }
  context->deadline_ms = io_ctx::systemClock().wallMs() + io_ctx::MonotonicMs::now().msUntil(deadline);
  if (auto r = client->disconnect(*context, deadline.value()); !r) {
    return failed(client->failure().empty() ? string(errorName(r.error())) : namingThisExecutable(client->failure()));
  }
  if (forwarding) {
    if (tunnel) tunnel_record::remove(home, tunnel_record::MasterIdentity{*tunnel});
    return true;
  }
  return provenAbsent(pool, home, host, dial, tunnel, context->destination);
}

}  // namespace

void runDown(string_view home, const command::DownArgs& args) {
  const string host(*args.host);
  const host_target::HostTarget target = hostTarget(home, host);
  const string dial(target.dial());
  home_agent_host::Down steps;
  if (auto resolved = home_agent_host::resolve(home, host, home_agent_host::HomeRequest{target.remote_home})) {
    steps = resolved->down();
  } else {
    steps = home_agent_host::Down::unresolved(resolved.error());
  }
  // A failure of the first is the whole verb's: it said what stands and why.
  const bool disconnected =
      disconnectForeground(home, host, dial, true) && disconnectForeground(home, host, dial, false);
  if (steps.suspension.kind == home_agent_host::Step::Kind::not_applicable) {
    if (!disconnected) std::exit(1);
    printLine("Disconnected " + terminalSafe(host) + "; shells are still running.");
    return;
  }
  printLine(terminalSafe(home_agent_host::stepLine("Home signer suspension", steps.suspension)));
  printLine(terminalSafe(home_agent_host::stepLine("Home transport retirement", steps.retirement)));
  printLine(disconnected ? "Foreground disconnect: complete; shells are still running."
                         : "Foreground disconnect: failed; shells are still running.");
  if (!steps.complete() || !disconnected) std::exit(1);
}

}  // namespace kel::down_verb
