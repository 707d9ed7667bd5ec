// `kel presence`: reads the operator's presence from the attention home's
// daemon, sets it on the whole fleet of KEL_HOME (presence_fanout), or waits
// until it is "here". Reads and waits never start a daemon; every daemon-side
// problem reads as no answer. Ends the process with the verb's exit code.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/env_vars.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/net_compat.h"
#include "cli/cli_verbs.h"
#include "cli/presence_verb.h"
#include "cli/exit_codes.h"
#include "cli/io_bridge.h"
#include "cli/presence_fanout.h"
#include "daemon/rpc_server.h"
#include "rpc/rpc_client.h"

namespace kel::presence_verb {


namespace {

using presence_lease::Snapshot;
using std::string;
using std::string_view;

constexpr std::uint32_t kReadBudgetMs = 1000;
constexpr std::int64_t kBackoffStartMs = 250;
constexpr std::int64_t kBackoffMaxMs = 2000;
constexpr std::int64_t kWaitMaxMs = 86400000;

string socketPathOf(string_view home) {
  return rpc_server::resolveSocketHome(home).value_or(string(home)) + "/kel.sock";
}

// Whether standard output has lost its reader (an error or a hang-up).
bool stdoutGone(int timeout_ms) {
  pollfd p{STDOUT_FILENO, 0, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  return n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// A client over the home socket after its version handshake, or none.
std::optional<rpc_client::RpcClient> handshaken(const string& path, std::int64_t connect_ms, rpc_client::ReadBudget budget,
                                                std::int64_t exchange_deadline) {
  auto stream = net_compat::dialUnixSocketTo(path, io_ctx::systemClock().monotonicMs() + connect_ms);
  if (!stream) return std::nullopt;
  auto client = rpc_client::RpcClient::fromTcpStream(stream->release(), std::move(budget));
  if (!client) return std::nullopt;
  client->exchange_deadline_ms = exchange_deadline;
  if (!client->version()) return std::nullopt;
  return std::move(*client);
}

// One get or wait exchange, decoded; none for any failure on the way.
std::optional<presence_lease::DecodedReply> exchange(rpc_client::RpcClient& client, presence_lease::ReplyKind kind,
                                                     string_view request) {
  if (!client.presence_supported) return std::nullopt;
  auto reply = client.sendRequestSequentialBounded(request);
  client.close();
  if (!reply) return std::nullopt;
  auto decoded = presence_lease::decodeReplyCommon(kind, *reply);
  if (!decoded) return std::nullopt;
  return *decoded;
}

[[noreturn]] void finishRead(const Snapshot& s, bool json) {
  const string line = json ? presence_lease::encodeSnapshot(s) : presence_fanout::formatSnapshotPlain(s);
  (void)writeStdoutLineChecked(line);
  ::_exit(s.kind == Snapshot::Kind::here_toggle ? 0 : 1);
}

[[noreturn]] void runRead(bool json) {
  const string home = resolveAttentionHomeOrFatal();
  const string path = socketPathOf(home);
  Snapshot s;
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + kReadBudgetMs;
  if (auto client = handshaken(path, kReadBudgetMs, rpc_client::ReadBudget::millis(kReadBudgetMs), deadline)) {
    presence_lease::WireRequest get;
    if (auto r = exchange(*client, presence_lease::ReplyKind::get, presence_lease::encodeRequest(get))) s = r->snapshot;
  }
  finishRead(s, json);
}

[[noreturn]] void runWaitHere(std::uint32_t timeout_s) {
  const string home = resolveAttentionHomeOrFatal();
  const string path = socketPathOf(home);
  // The boot clock counts suspended time, so a laptop's sleep uses up the wait.
  const std::int64_t deadline = io_ctx::systemClock().bootMs() + static_cast<std::int64_t>(timeout_s) * 1000;
  Snapshot last;
  std::int64_t backoff = kBackoffStartMs;
  int code = 3;
  for (;;) {
    if (stdoutGone(0)) ::_exit(exit_codes::kObserverGone);
    const std::int64_t remaining = std::min(deadline - io_ctx::systemClock().bootMs(), kWaitMaxMs);
    if (remaining <= 0) break;
    const std::int64_t mono = io_ctx::systemClock().monotonicMs();
    if (auto client = handshaken(path, std::min<std::int64_t>(remaining, 2000),
                                 rpc_client::ReadBudget::callerControlled("presence wait deadline"),
                                 mono + remaining + 500)) {
      presence_lease::WireRequest wait;
      wait.op = presence_lease::WireRequest::Op::wait;
      wait.timeout_ms = static_cast<std::uint32_t>(remaining);
      if (auto r = exchange(*client, presence_lease::ReplyKind::wait, presence_lease::encodeRequest(wait))) {
        if (!r->timed_out.value_or(false) && r->snapshot.kind == Snapshot::Kind::here_toggle) {
          last = r->snapshot;
          code = 0;
          break;
        }
        last = r->snapshot;
        if (r->timed_out.value_or(false)) break;
      }
    }
    const std::int64_t left = deadline - io_ctx::systemClock().bootMs();
    if (left <= 0) break;
    const std::int64_t pause = std::min({backoff, left, kBackoffMaxMs});
    pollfd p{STDOUT_FILENO, 0, 0};
    const int n = ::poll(&p, 1, static_cast<int>(pause));
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) ::_exit(exit_codes::kObserverGone);
    if (n < 0 && errno != EINTR) io_ctx::sleepMs(static_cast<std::uint64_t>(pause));
    backoff = std::min(backoff * 2, kBackoffMaxMs);
  }
  if (!writeStdoutLineChecked(presence_lease::encodeSnapshot(last))) ::_exit(exit_codes::kObserverGone);
  ::_exit(code);
}

[[noreturn]] void runSet(const command::PresenceArgs& args) {
  const auto kel_home_value = env_vars::get(env_vars::Var::KEL_HOME);
  auto admitted = home_admission::resolve(kel_home_value);
  if (!admitted) {
    if (admitted.error() == Error::OutOfMemory) command::fatal("failed to resolve kel home: out of memory");
    kel_home::RefusalBuffer buf{};
    command::fatal(kel_home::refusalMessageFor(buf, kel_home_value, admitted.error()));
  }
  const string home = admitted->path();
  if (auto attention = env_vars::get(env_vars::Var::KEL_ATTENTION_HOME); attention && !attention->empty()) {
    const string resolved = kel_home::resolveAttentionHome().value_or(string(*attention));
    if (resolved != home) {
      const string notice = "kel presence: updated KEL_HOME=" + home +
                            ", while reads and waits in this shell target KEL_ATTENTION_HOME=" + resolved + "\n";
      if (notice.size() <= 8448) io_bridge::writeAll(STDERR_FILENO, notice);
    }
  }
  presence_fanout::SetTarget target;
  target.here = args.action.kind == command::PresenceAction::Kind::set_here;
  target.ttl_ms = args.action.ttl_ms;
  auto result = presence_fanout::setFleet(home, target);
  if (!result) command::fatalFailed("presence update", result.error());
  if (args.json) {
    string line = presence_lease::encodeSnapshot(result->snapshot);
    line.pop_back();  // the members without the closing brace
    line += ",\"updated\":[";
    for (std::size_t i = 0; i < result->updated.size(); ++i) {
      if (i) line += ',';
      presence_fanout::appendJsonString(line, result->updated[i]);
    }
    line += "],\"failed\":[";
    for (std::size_t i = 0; i < result->failed.size(); ++i) {
      if (i) line += ',';
      line += "{\"host\":";
      presence_fanout::appendJsonString(line, result->failed[i].host);
      line += ",\"reason\":\"";
      line += presence_fanout::reasonName(result->failed[i].reason);
      line += "\"}";
    }
    line += "]}";
    (void)writeStdoutLineChecked(line);
  } else {
    (void)writeStdoutLineChecked(presence_fanout::formatSnapshotPlain(result->snapshot));
    string err;
    for (const auto& f : result->failed) {
      // A display name comes from the registry, which may have been imported.
      const string line = "kel presence: failed to update " + command::terminalSafe(f.host) + " (" +
                          string(presence_fanout::reasonName(f.reason)) + ")\n";
      if (line.size() <= 256) err += line;
    }
    if (!err.empty()) io_bridge::writeAll(STDERR_FILENO, err);
  }
  ::_exit(result->updated.empty() ? 1 : 0);
}

}  // namespace

bool writeStdoutLineChecked(std::string_view text) {
  if (stdoutGone(0)) return false;
  string line(text);
  line += '\n';
  std::size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

string resolveAttentionHomeOrFatal() {
  auto home = kel_home::resolveAttentionHome();
  if (home) return std::move(*home);
  if (home.error() == Error::OutOfMemory) command::fatal("failed to resolve kel home: out of memory");
  auto attention = env_vars::get(env_vars::Var::KEL_ATTENTION_HOME);
  const auto selected = attention ? attention : env_vars::get(env_vars::Var::KEL_HOME);
  kel_home::RefusalBuffer buf{};
  command::fatal(kel_home::refusalMessageFor(buf, selected, home.error()));
}

void runPresence(const command::PresenceArgs& args) {
  using Kind = command::PresenceAction::Kind;
  switch (args.action.kind) {
    case Kind::read: runRead(args.json);
    case Kind::wait_here: runWaitHere(args.action.timeout_s);
    case Kind::set_here:
    case Kind::set_away: runSet(args);
  }
  ::_exit(1);
}

}  // namespace kel::presence_verb
