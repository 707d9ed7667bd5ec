// `kel send <target> ...`: the verb's road (declared in cli/send_verb.h),
// from the routed target to the delivery into a live shell on this host.
// Text always goes as a relay the session host records with its sender;
// keys go as key identifiers. Nothing is ever sent twice: once the delivery
// is written, a lost answer is reported as indeterminate.
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/assert.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/strict_json.h"
#include "cli/cli_verbs.h"
#include "cli/ledger_refusal.h"
#include "cli/remote_runner.h"
#include "cli/owning_daemon.h"
#include "cli/send_verb.h"
#include "cli/silent_refusal.h"
#include "state/socket_witness.h"
#include "cli/verb_readers.h"
#include "state/session_liveness.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "relay/relay_sender.h"
#include "relay/relay_store.h"
#include "relay/relay_wire.h"
#include "session_host/cfg.h"
#include "session_host/crowded_sentence.h"
#include "session_host/embedder.h"
#include "session_host/ipc.h"
#include "session_host/signal.h"
#include "session_host/socket.h"

namespace kel::send_verb {

using owning_daemon::connectOwningDaemon;
using owning_daemon::fatalLineageRetired;
using owning_daemon::fatalRawBackingIdRequiresExpectation;
using owning_daemon::fatalReadOnlyDaemonFailure;
using owning_daemon::fatalRetiredSlotReoccupied;
using owning_daemon::fatalShellExpectationMismatch;
using owning_daemon::fatalStaleShellHandle;
using owning_daemon::resolveShellReferenceFromDaemon;
using owning_daemon::shellListFromOwningDaemon;

using cli_verbs::HandleTarget;
using remote_runner::RemoteHandle;
using cli_verbs::routedHere;
using cli_verbs::VerbTarget;
using std::string_view;

// Whether `path` is a directory (never a link) this account owns.
bool ownDirectory(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool refusesBareHandle(const command::SendArgs& args) {
  return args.expect_backing.kind == command::TargetExpectation::Kind::none;
}

void runSend(string_view home, const command::SendArgs& given, VerbTarget& verb_target) {
  command::SendArgs args = given;
  if (!args.handle || args.handle->empty()) {
    command::fatal("missing shell handle. Usage: kel send <backing-id> [--enter] [--] [text...]");
  }
  const HandleTarget& target = verb_target.routed(home);
  if (target.remote) {
    // Named keys travel as words; typed text on ssh's standard input.
    std::string text = args.keys.empty() ? readSendBody(args) : std::string();
    // Text names its sender to the host, which records it beside the relay;
    // keys carry no sender.
    std::string word;
    if (args.keys.empty()) {
      word = relay_sender::encodeWord(observeRelaySender(home));
      args.relay_provenance = word;
    } else {
      args.relay_provenance.reset();
    }
    runRemoteSend(home, RemoteHandle{*target.remote, target.local, remote_runner::typedTarget(target, args.expect_backing)}, args, std::move(text));
  }
  routedHere(args.handle, args.reference);
  if (refusesBareHandle(args)) {
    QualifiedHandle q{args.refusal_host.value_or(string_view(target.qualifier)), target.local};
    command::fatal(localSendRefusalMessage(home, q, target.local));
  }
  std::optional<ListingReads> listing;
  relay_provenance::Sender sender = relaySenderAtOwner(home, args, &listing);
  std::string body = readSendBody(args);
  daemonSend(home, args, body, sender, listing);
}

namespace {

using std::string;
using std::string_view;
using strict_json::Value;
using relay_provenance::UnmarkedReason;

constexpr std::uint64_t kExchangeNs = 5'000'000'000ull;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fatalShellFacts(Error e) { command::fatalFailed("shell facts", e); }

// `unanswered`: the delivery exchange ended on its deadline, so what was
// seen of the host is told beside the indeterminate delivery.
[[noreturn]] void fatalOutcome(string_view home, Error e, string_view backing, std::size_t bytes, bool keys,
                               bool unanswered, bool relayed) {
  const string b = cli_verbs::terminalSafe(backing);
  switch (e) {
    case Error::MetadataTooLarge:
      command::fatal("send refused: the relay sender is too large to record; nothing was delivered");
    case Error::ScreenProbeDisconnected:
      command::fatal("send screen-capability probe failed: peer disconnected; nothing was delivered");
    case Error::ScreenProbeTransport:
      command::fatal("send screen-capability probe failed: Transport; nothing was delivered");
    case Error::ScreenProbeMalformed:
      command::fatal("send screen-capability probe failed: Malformed; nothing was delivered");
    case Error::ScreenProbeFailed: command::fatal("send screen-capability probe failed before input delivery");
    case Error::ScreenUnavailable:
      command::fatal(screenUnavailableSentence(b));
    case Error::ScreenMismatch:
      command::fatal(screenMismatchSentence(b));
    case Error::KeysTooLarge: command::fatal("keys exceed 4096 bytes");
    case Error::QueueFull: command::fatal(queueFullSentence(bytes, keys));
    case Error::CheckedSendUnsupported:
      command::fatal("send unsupported by the running shell daemon; restart that shell first");
    case Error::ProvenanceUnsupported:
      command::fatal("send refused: " + b +
                     "'s shell daemon cannot record relay provenance; nothing was delivered. Restart that shell "
                     "with this Kel build to send it text; keys still work");
    case Error::HostCrowded: command::fatal(crowded_sentence::of("send refused: ", b, "nothing was typed"));
    case Error::Closed:
      command::fatal("send refused: " + b +
                     "'s session host closed the connection before it answered; nothing was delivered; try again");
    case Error::Timeout:
      silent_refusal::fatal({silent_refusal::Form::send, string(backing),
                             socket_witness::observeSessionHostAt(home, backing, kExchangeNs / 1'000'000), {}, {}},
                            relayed);
    case Error::ProvenanceUnavailable:
      // The shell's host says only that its store refused the record: what
      // lies at a name of the store is looked at here, to name it. The
      // store holds records for minutes, so a new one serves as well.
      if (auto found = relay_store::diagnose(home)) {
        // This account's own store directory, only open to others: closing
        // it is the remedy, and nothing needs moving.
        const bool open = found->cause == Error::PrivateFileNotPrivate && ownDirectory(found->path);
        silent_refusal::fatal({open ? silent_refusal::Form::relay_store_open : silent_refusal::Form::relay_store_unusable,
                               string(backing), {}, string(home), found->path, string(errorName(found->cause))},
                              relayed);
      }
      command::fatal("send refused: " + b +
                     "'s shell daemon could not record the relay (its relay store is unavailable or full); nothing "
                     "was delivered");
    case Error::SendBodyEndsPasteFence:
      command::fatal("send refused: the payload contains ESC[201~ and the target has bracketed paste on, so it "
                     "would end its own paste");
    case Error::DeliveryIndeterminate:
      if (unanswered) {
        silent_refusal::fatal({silent_refusal::Form::send_unacknowledged, string(backing),
                               socket_witness::observeSessionHostAt(home, backing, kExchangeNs / 1'000'000), {}, {}},
                              relayed);
      }
      command::fatal("send acknowledgement failed; delivery is indeterminate and was not retried");
    default: command::fatal("send acknowledgement failed; delivery is indeterminate and was not retried");
  }
}

// A plain-form verdict as the outcome it names (queued is none).
std::optional<Error> plainVerdict(ipc::SendPasteResult r, Error unknown_flags, Error end_fence) {
  switch (r) {
    case ipc::SendPasteResult::queued: return std::nullopt;
    case ipc::SendPasteResult::screen_mismatch: return Error::ScreenMismatch;
    case ipc::SendPasteResult::screen_unavailable: return Error::ScreenUnavailable;
    case ipc::SendPasteResult::queue_full: return Error::QueueFull;
    case ipc::SendPasteResult::end_fence_in_body: return end_fence;
    case ipc::SendPasteResult::unknown_flags: return unknown_flags;
  }
  return Error::DeliveryIndeterminate;
}

Error relayRefusal(relay_wire::Refusal r) {
  switch (r) {
    case relay_wire::Refusal::queue_full: return Error::QueueFull;
    case relay_wire::Refusal::end_fence_in_body: return Error::SendBodyEndsPasteFence;
    case relay_wire::Refusal::unknown_flags: return Error::CheckedSendUnsupported;
    case relay_wire::Refusal::screen_unavailable: return Error::ScreenUnavailable;
    case relay_wire::Refusal::screen_mismatch: return Error::ScreenMismatch;
    case relay_wire::Refusal::provenance_unavailable: return Error::ProvenanceUnavailable;
  }
  return Error::DeliveryIndeterminate;
}

string frame(ipc::Tag tag, string_view payload) {
  auto h = ipc::encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  return string(h.data(), h.size()) + string(payload);
}

string_view unmarkedText(UnmarkedReason r) {
  switch (r) {
    case UnmarkedReason::human_answer: return "an answer to an on-screen prompt";
    case UnmarkedReason::empty_body: return "there is no text body";
    case UnmarkedReason::command_prefix: return "a slash command, kept as a TUI command";
    case UnmarkedReason::foreground_other: return "the foreground program is not Claude Code or Codex";
    case UnmarkedReason::foreground_unsampled: return "the foreground program could not be read";
    case UnmarkedReason::not_bracketed_paste: return "the program had bracketed paste off";
    case UnmarkedReason::marker_overflow: return "the markers did not fit the input queue";
    case UnmarkedReason::legacy_request: break;
  }
  return "the host recorded it without markers";
}

string hexOf(std::span<const std::uint8_t> bytes) {
  string out;
  for (auto b : bytes) {
    char h[2];
    hex::writeByte(b, h);
    out.append(h, 2);
  }
  return out;
}

void writeStderr(string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // a receipt that cannot be written leaves the send delivered
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void resolutionFailure(string_view home, string_view handle, std::optional<string_view> expect, Error e,
                                    const shell_rpc::RefusalToken& refusal, bool relayed) {
  switch (e) {
    case Error::RawBackingIdRequiresExpectation: fatalRawBackingIdRequiresExpectation(handle);
    case Error::LineageRetiredSlotReoccupied: fatalRetiredSlotReoccupied(home, expect ? *expect : handle);
    case Error::ShellHandleNotFound: cli_verbs::fatalNoShellOnThisHost(handle);
    case Error::StaleShellHandle: fatalStaleShellHandle(handle);
    case Error::ShellExpectationMismatch: fatalShellExpectationMismatch(handle);
    case Error::LineageRetired: fatalLineageRetired(handle);
    default: fatalReadOnlyDaemonFailure(home, "shell_resolve", e, refusal, relayed);
  }
}

// The label guard through the owning daemon; the refusal reason on failure.
std::optional<string> labelGuard(string_view home, string_view backing, string_view expect_label) {
  shell_rpc::RefusalToken refusal;
  auto client = connectOwningDaemon(home, refusal);
  if (!client) return refusal.present() ? string(refusal.slice()) : string(errorName(client.error()));
  string req = "{\"backing_id\":\"";
  rpc_client::appendJsonEscaped(req, backing);
  req += "\",\"expect_backing\":\"";
  rpc_client::appendJsonEscaped(req, backing);
  req += "\",\"expect_label\":\"";
  rpc_client::appendJsonEscaped(req, expect_label);
  req += "\"}";
  auto reply = client->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_label), req);
  client->close();
  if (!reply) return string(errorName(reply.error()));
  auto tree = strict_json::parseTree(*reply);
  if (!tree || tree->root().kind != Value::Kind::Object) return string(errorName(Error::RpcError));
  if (const Value* err = tree->root().find("error")) {
    return err->kind == Value::Kind::String ? string(err->text) : string(errorName(Error::RpcError));
  }
  return std::nullopt;
}

// ---- the send's steps: resolve, guard, connect and deliver, receipt ----
//
// Each step returns its value or the error that stopped the send, and says
// in the send's `Stop` where it stopped; `refuseSend` words every refusal.
// The steps from the connect on stop with the outcome's own error.

struct Stop {
  enum class At : std::uint8_t {
    config,                // the session host configuration
    resolution,            // the owning daemon's resolution of the target
    session_name,          // the backing's session name
    socket_path,           // the session socket's path
    shell_list,            // the owning daemon's roster
    shell_facts,           // the roster's facts of the backing
    absent,                // the roster shows the backing absent or refused
    foreground_unsampled,  // --expect-fg, and no foreground was sampled
    foreground_mismatch,   // --expect-fg, and `detail` is the foreground seen
    label_guard,           // --expect-label, and `detail` says why it refused
    shell_guard,           // the shell's own state refused, in `guard`
    connect,               // the session socket did not connect
    delivery,              // the probe or delivery exchange (fatalOutcome)
  };
  At at = At::delivery;
  string detail;
  SendGuardRefusal guard;
  shell_rpc::RefusalToken refusal;  // the owning daemon's words
  std::optional<name_refusal::Refusal> named;  // config: what lay at the home's directory
  bool unanswered = false;          // delivery: it ended on the exchange's deadline
  std::optional<NoPid> no_pid;      // foreground_unsampled: why no pid was given, if none was
};

std::unexpected<Error> stopAt(Stop& stop, Stop::At at, Error e) {
  stop.at = at;
  return fail(e);
}

// The backing a send goes to and the socket of its session host.
struct SendTarget {
  string backing;
  string shown;  // the backing, safe for a terminal
  string socket_path;
};

// The one place a stopped send becomes its refusal. `backing` is empty when
// the send stopped before the target was resolved.
[[noreturn]] void refuseSend(string_view home, const command::SendArgs& args, string_view backing,
                             string_view body, const Stop& stop, Error e) {
  using At = Stop::At;
  const string_view handle = args.reference->name;
  const string shown = cli_verbs::terminalSafe(backing);
  switch (stop.at) {
    case At::config:
      if (stop.named) cli_verbs::fatalIfNamed("", *stop.named, cli_verbs::relayedHere(args.local_only));
      command::fatalFailed("dod config init", e);
    case At::resolution:
      resolutionFailure(home, handle, args.expect_backing.backingId(), e, stop.refusal,
                        cli_verbs::relayedHere(args.local_only));
    case At::session_name: command::fatalWithError("session name", e);
    case At::socket_path: command::fatalWithError("session socket path", e);
    case At::shell_list:
      fatalReadOnlyDaemonFailure(home, "shell_list", e, stop.refusal, cli_verbs::relayedHere(args.local_only));
    case At::shell_facts: fatalShellFacts(e);
    case At::absent:
      command::fatal("send refused: resolved backing " + shown +
                     " is absent or refused in the daemon snapshot; no input was delivered");
    case At::foreground_unsampled:
      // Only a daemon whose listing shows it predates foreground facts is
      // replaced (on its host when relayed); a silent host crosses to a
      // relaying kel as its facts; a host that has not recorded one yet is
      // said as that.
      if (stop.no_pid && stop.no_pid->daemon_predates) {
        silent_refusal::fatal({silent_refusal::Form::foreground_unsampled, string(backing), {}, string(home),
                               string(*args.expect_fg)},
                              cli_verbs::relayedHere(args.local_only));
      }
      if (stop.no_pid && stop.no_pid->host_silent && cli_verbs::relayedHere(args.local_only)) {
        silent_refusal::fatal({silent_refusal::Form::send_foreground, string(backing), *stop.no_pid->host_silent, {}, {}},
                              true);
      }
      command::fatal(foregroundUnsampledSentence(*args.expect_fg, shown, stop.no_pid));
    case At::foreground_mismatch:
      command::fatal(expectForegroundRefusal(shown, *args.expect_fg, stop.detail));
    case At::label_guard:
      command::fatal("send refused: label guard for " + shown + ": " + cli_verbs::terminalSafe(stop.detail));
    case At::shell_guard:
      // A silent host's refusal crosses to a relaying kel as its facts.
      if (stop.guard.host_silent && cli_verbs::relayedHere(args.local_only)) {
        command::fatalWithExitCode(
            stop.guard.exit_code,
            silent_refusal::line({silent_refusal::Form::send_foreground, string(backing), *stop.guard.host_silent, {}, {}},
                                 true));
      }
      // A daemon too old for the foreground's pid is replaced on its host.
      if (stop.guard.daemon_predates && cli_verbs::relayedHere(args.local_only)) {
        command::fatalWithExitCode(stop.guard.exit_code,
                                   silent_refusal::line({silent_refusal::Form::send_no_pid, string(backing), {},
                                                         string(home), stop.guard.harness, stop.guard.reason},
                                                        true));
      }
      command::fatalWithExitCode(stop.guard.exit_code, stop.guard.message);
    case At::connect:
      if (e == Error::Timeout) {
        silent_refusal::fatal({silent_refusal::Form::send, string(backing),
                               socket_witness::observeSessionHostAt(home, backing, kExchangeNs / 1'000'000), {}, {}},
                              cli_verbs::relayedHere(args.local_only));
      }
      command::fatalWithError("send could not connect to '" + cli_verbs::terminalSafe(handle) + "'", e);
    case At::delivery: break;
  }
  const bool keys = !args.keys.empty();
  fatalOutcome(home, e, backing, body.size() + (!keys && args.enter ? 1 : 0), keys, stop.unanswered,
               cli_verbs::relayedHere(args.local_only));
}

Result<SendTarget> resolveSendTarget(string_view home, const command::SendArgs& args, Stop& stop) {
  using At = Stop::At;
  auto cfg = cfg::shellDirs(home, cfg::kScreenAndRelayDirs);
  if (!cfg) {
    stop.named = cfg.error();
    return stopAt(stop, At::config, cfg.error().error);
  }
  auto resolved =
      resolveShellReferenceFromDaemon(home, *args.reference, args.expect_backing.backingId(), stop.refusal, false);
  if (!resolved) return stopAt(stop, At::resolution, resolved.error());
  SendTarget t;
  t.backing = *resolved;
  t.shown = cli_verbs::terminalSafe(t.backing);
  auto session = socket::getSeshName(t.backing);
  if (!session) return stopAt(stop, At::session_name, session.error());
  auto socket_path = socket::getSocketPath(cfg->socket_dir, *session);
  if (!socket_path) return stopAt(stop, At::socket_path, socket_path.error());
  t.socket_path = std::move(*socket_path);
  return t;
}

// What the guards saw of the shell before anything is delivered.
struct SendFacts {
  verb_readers::ShellFacts shell;
  SendGuardFacts guard;
};

// The owning daemon's facts of the backing and every guard the send names
// (foreground, label, the shell's own state); a guard that fails stops the
// send with nothing delivered.
Result<SendFacts> guardSend(string_view home, const command::SendArgs& args, const SendTarget& t, bool human,
                            const std::optional<ListingReads>& listing, Stop& stop) {
  using At = Stop::At;
  const string& backing = t.backing;
  // The sender's listing walked every host a moment ago; it answers here
  // too when it shows this backing present, and what it says of the
  // backing is read once. Anything else asks again. Each reader parses
  // the listing once for all its questions.
  std::optional<shell_rpc::ShellProbeOutcome> present;
  auto reusable = [&](const ListingReads& reads) {
    const auto& root = reads.stateRoot();
    if (!root || !shell_rpc::parseShellProbeOutcome(*root, "")) return false;
    auto seen = shell_rpc::parseShellProbeOutcome(*root, backing);
    if (!seen || seen->kind != shell_rpc::ShellProbeOutcome::Kind::present) return false;
    present = std::move(*seen);
    return true;
  };
  std::optional<ListingReads> asked;
  if (!listing || !reusable(*listing)) {
    auto fresh = shellListFromOwningDaemon(home, stop.refusal);
    if (!fresh) return stopAt(stop, At::shell_list, fresh.error());
    asked.emplace(std::move(*fresh));
  }
  const ListingReads& list = asked ? *asked : *listing;
  auto probe = [&]() -> Result<shell_rpc::ShellProbeOutcome> {
    if (present) return std::move(*present);
    const auto& root = list.stateRoot();
    if (!root) return fail(root.error());
    return shell_rpc::parseShellProbeOutcome(*root, backing);
  }();
  if (!probe) return stopAt(stop, At::shell_facts, probe.error());
  using PK = shell_rpc::ShellProbeOutcome::Kind;
  if (probe->kind == PK::absent || probe->kind == PK::connection_refused) {
    return stopAt(stop, At::absent, Error::SessionAbsent);
  }
  auto facts = [&]() -> Result<verb_readers::ShellFacts> {
    auto tree = list.strictRoot();
    if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidShellListResponse);
    return verb_readers::parseShellFacts(**tree, backing);
  }();
  if (!facts) return stopAt(stop, At::shell_facts, facts.error());
  // Why no pid reaches the foreground sample, told by what was seen: a
  // listing without pid facts is an older daemon's; a probe that ran out of
  // time, a silent host.
  // A host that refused the daemon's probe as crowded refuses this send's
  // connection too: said at once, before a guard reads the missing facts
  // as a dialog.
  if (probe->kind == PK::indeterminate && socket_witness::meansCrowded(probe->text)) {
    return stopAt(stop, At::delivery, Error::HostCrowded);
  }
  std::optional<NoPid> no_pid;
  if (probe->kind != PK::present) facts->pid.reset();
  if (!facts->pid) {
    no_pid.emplace();
    auto tree = list.strictRoot();
    no_pid->daemon_predates = tree && (*tree)->find("shell_pids") == nullptr;
    if (probe->kind == PK::indeterminate && socket_witness::meansSilence(probe->text)) {
      no_pid->host_silent = socket_witness::observeSessionHost(
          home, backing, t.socket_path, session_liveness::kProbeConfig.roster_socket_probe_ms);
    }
  }
  if (args.expect_fg) {
    if (!facts->foreground) {
      stop.no_pid = no_pid;
      return stopAt(stop, At::foreground_unsampled, Error::Unavailable);
    }
    if (*facts->foreground != *args.expect_fg) {
      stop.detail = *facts->foreground;
      return stopAt(stop, At::foreground_mismatch, Error::ShellExpectationMismatch);
    }
  }
  if (args.expect_label) {
    if (auto why = labelGuard(home, backing, *args.expect_label)) {
      stop.detail = std::move(*why);
      return stopAt(stop, At::label_guard, Error::LabelMismatch);
    }
  }

  SendFacts out;
  out.guard = sampleForeground(facts->pid);
  out.guard.observation = observeAttention(home, backing);
  out.shell = std::move(*facts);
  if (!human) {
    if (auto refused = sendGuardRefusal(t.shown, out.guard, no_pid)) {
      stop.guard = std::move(*refused);
      return stopAt(stop, At::shell_guard, Error::SessionRefused);
    }
  }
  return out;
}

// A host that closed the connection, refused it as crowded or let the
// deadline pass said nothing of what it can do: the caller words which.
bool unanswered(Error e) { return e == Error::Closed || e == Error::HostCrowded || e == Error::Timeout; }

// An answer from a human goes only to the screen the human answered: the
// host must be able to check it, and the send then asserts its hash.
Result<ipc::ScreenExpectation> expectScreen(int fd, const command::SendArgs& args, ipc::Deadline d) {
  ipc::SendPasteRequest probe_req;
  probe_req.screen.kind = ipc::ScreenExpectation::Kind::probe;
  auto r = ipc::sendPasteWithin(fd, probe_req, d);
  if (!r) {
    switch (r.error()) {
      // A host that let the deadline pass said nothing of what it can check.
      case Error::Timeout: return fail(Error::Timeout);
      case Error::HostCrowded: return fail(Error::HostCrowded);
      case Error::ConnectionRefused:
      case Error::Closed:
      case Error::SessionAbsent: return fail(Error::ScreenProbeDisconnected);
      case Error::Malformed: return fail(Error::ScreenProbeMalformed);
      default: return fail(Error::ScreenProbeTransport);
    }
  }
  if (*r == ipc::SendPasteResult::screen_mismatch) return fail(Error::ScreenProbeFailed);
  if (auto e = plainVerdict(*r, Error::ScreenUnavailable, Error::CheckedSendUnsupported)) return fail(*e);
  ipc::ScreenExpectation screen;
  screen.kind = ipc::ScreenExpectation::Kind::assert_hash;
  screen.hash = args.intent.screen_hash;
  return screen;
}

Result<void> deliverKeys(int fd, const command::SendArgs& args, string_view body, bool human,
                         const ipc::ScreenExpectation& screen, ipc::Deadline d) {
  if (!human) {
    auto legacy = ipc::writeWithin(fd, frame(ipc::Tag::SendPaste, {}), d);
    auto r = legacy ? ipc::readSendResultWithin(fd, d) : Result<ipc::SendPasteResult>(fail(legacy.error()));
    if (r && *r == ipc::SendPasteResult::queue_full) return fail(Error::QueueFull);
    if (!r && unanswered(r.error())) return fail(r.error());
    if (!r || *r != ipc::SendPasteResult::queued) return fail(Error::CheckedSendUnsupported);
  }
  if (body.empty() || body.size() > kKeysMax) return fail(Error::KeysTooLarge);
  ipc::SendPasteRequest keys_probe;
  keys_probe.keys = true;
  auto kp = ipc::sendPasteWithin(fd, keys_probe, d);
  if (!kp && unanswered(kp.error())) return fail(kp.error());
  if (!kp || *kp != ipc::SendPasteResult::queued) return fail(Error::CheckedSendUnsupported);
  ipc::SendPasteRequest delivery;
  delivery.body = body;
  delivery.submit = args.enter;
  delivery.keys = true;
  delivery.screen = screen;
  auto r = ipc::sendPasteWithin(fd, delivery, d);
  if (!r) return fail(Error::DeliveryIndeterminate);
  if (auto e = plainVerdict(*r, Error::CheckedSendUnsupported, Error::SendBodyEndsPasteFence)) return fail(*e);
  return {};
}

// Text goes as a relay the host records with its sender; the reply says how
// it was recorded.
Result<relay_wire::Reply> deliverText(int fd, const command::SendArgs& args, string_view body, bool human,
                                      relay_provenance::MarkPolicy mark, string_view metadata, ipc::Deadline d) {
  auto capable = relay_wire::probeWithin(fd, d);
  // A host that closed the connection, or let the deadline pass, said
  // nothing of what it can record.
  if (!capable && unanswered(capable.error())) return fail(capable.error());
  if (!capable || !*capable) return fail(Error::ProvenanceUnsupported);
  std::optional<std::array<std::uint8_t, 32>> hash;
  if (human) hash = args.intent.screen_hash;
  // Only a request that cannot be encoded fails before anything is written.
  auto reply = relay_wire::deliverWithin(fd, d, body, args.enter, hash, metadata);
  if (!reply) return fail(reply.error() == Error::InvalidArgument ? Error::MetadataTooLarge : Error::DeliveryIndeterminate);
  if (reply->kind == relay_wire::Reply::Kind::capable) return fail(Error::DeliveryIndeterminate);
  if (reply->kind == relay_wire::Reply::Kind::refused) return fail(relayRefusal(reply->refusal));
  // The host must have taken the mark decision this request asks for: a
  // reply that contradicts it is no proof of what was delivered.
  relay_wire::OwnRequest own{body, mark, human};
  if (!own.admits(reply->mark)) return fail(Error::DeliveryIndeterminate);
  return *reply;
}

// The receipt; a line that cannot be written leaves the send delivered.
void writeReceipt(const command::SendArgs& args, string_view body, const SendTarget& t, const SendFacts& facts,
                  bool human, const relay_provenance::Sender& sender, const std::optional<relay_wire::Reply>& queued) {
  const std::size_t n = body.size() + (args.enter ? 1 : 0);
  string line = "sent " + std::to_string(n) + " B to " + t.shown;
  const auto& cwd = facts.shell.cwd;
  const auto& fg = facts.shell.foreground;
  if (cwd && fg) line += " (" + cli_verbs::terminalSafe(*fg) + " in " + cli_verbs::terminalSafe(*cwd) + ")";
  else if (fg) line += " (running " + cli_verbs::terminalSafe(*fg) + ")";
  else if (cwd) line += " (cwd " + cli_verbs::terminalSafe(*cwd) + ")";
  if (line.size() > 4224) line = "sent";
  if (human) {
    line += " (answer-from-human: attention " + string(observationName(facts.guard.observation)) +
            "; foreground " + string(foregroundClassName(facts.guard.foreground_class)) + "; screen " +
            hexOf(args.intent.screen_hash) + ")";
  }
  writeStderr(line + "\n");
  if (!queued) return;
  string relay = "kel: relay recorded as " + hexOf(queued->delivery_id) + ", ";
  if (queued->mark.marked) {
    string who;
    relay_provenance::writeSender(who, sender, relay_provenance::Escaping::standard);
    relay += "marked for the worker's Kel plugin; sender " + cli_verbs::terminalSafe(who) +
             "; operator approval: none. Labels require the updated Kel plugin in Claude Code, or in Codex "
             "started with --no-daemon.";
  } else {
    relay += "not marked (" + string(unmarkedText(queued->mark.reason)) +
             "); the worker sees it without a Kel label; operator approval: none.";
  }
  writeStderr(relay + "\n");
}

// The steps in order; the receipt is written once the input is delivered.
// `target` holds the resolved backing once there is one.
Result<void> sendSteps(string_view home, const command::SendArgs& args, string_view body,
                       const relay_provenance::Sender& sender,
                       const std::optional<ListingReads>& listing, SendTarget& target, Stop& stop) {
  const bool keys = !args.keys.empty();
  const bool human = args.intent.kind == command::SendIntent::Kind::answer_from_human;
  target = KEL_TRY(resolveSendTarget(home, args, stop));
  const SendFacts facts = KEL_TRY(guardSend(home, args, target, human, listing, stop));
  const auto mark = human ? relay_provenance::MarkPolicy::never : relay_provenance::MarkPolicy::auto_;
  string metadata;
  if (!keys) {
    auto encoded = relay_wire::encodeMetadata(mark, sender);
    if (!encoded) return fail(Error::MetadataTooLarge);
    metadata = std::move(*encoded);
  }

  const auto d = ipc::Deadline::after(kExchangeNs);
  auto connected = ipc::connectWithin(target.socket_path, d);
  if (!connected) return stopAt(stop, Stop::At::connect, connected.error());
  Fd fd{*connected};
  ipc::ScreenExpectation screen;
  if (human) screen = KEL_TRY(expectScreen(fd.fd, args, d));
  std::optional<relay_wire::Reply> queued;
  // A delivery that fails once the deadline has passed met a host that did
  // not answer it.
  const auto unanswered = [&](Error e) {
    stop.unanswered = e == Error::DeliveryIndeterminate && !d.remainingMs();
    return fail(e);
  };
  if (keys) {
    if (auto r = deliverKeys(fd.fd, args, body, human, screen, d); !r) return unanswered(r.error());
  } else {
    auto r = deliverText(fd.fd, args, body, human, mark, metadata, d);
    if (!r) return unanswered(r.error());
    queued = std::move(*r);
  }
  writeReceipt(args, body, target, facts, human, sender, queued);
  return {};
}

}  // namespace

void daemonSend(string_view home, const command::SendArgs& args, string_view body,
                const relay_provenance::Sender& sender, const std::optional<ListingReads>& listing) {
  if (!args.handle) command::fatal("missing shell handle. Usage: kel send <backing-id>");
  // The dispatcher routed the target here: its reference names a shell of
  // this machine.
  KEL_ASSERT(args.reference && args.reference->name == *args.handle);
  signal::ignoreSigpipe();
  // The client on another host that runs this send bounds it below the
  // waits on a stopped daemon: what is seen of it is said at once.
  owning_daemon::refuseStoppedDaemon(home, "shell_resolve", cli_verbs::relayedHere(args.local_only));
  SendTarget target;
  Stop stop;
  auto sent = sendSteps(home, args, body, sender, listing, target, stop);
  if (!sent) refuseSend(home, args, target.backing, body, stop, sent.error());
}

// A host takes a body of the largest size a send reads into its empty queue.
static_assert(kSendBodyMax == embedder::kPtyInputMax);

std::string queueFullSentence(std::size_t bytes, bool keys) {
  const std::string what = keys ? "these keys" : "this send's " + std::to_string(bytes) + " bytes";
  return "send refused: the shell's input queue is full: the shell has not read earlier input yet, and " + what +
         " do not fit beside it (the queue holds at most " + std::to_string(embedder::kPtyInputMax) +
         " bytes); nothing was delivered. Send again once the shell has read its input";
}

}  // namespace kel::send_verb
