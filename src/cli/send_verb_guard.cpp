// The send verb's guard and relay sender (declared in
// cli/send_verb.h).
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "cli/cli_verbs.h"
#include "cli/send_verb.h"
#include "cli/shell_inventory.h"
#include "cli/shell_program.h"
#include "cli/io_bridge.h"
#include "cli/owning_daemon.h"
#include "rpc/rpc_client.h"
#include "relay/relay_sender.h"
#include "ssh/machine_name.h"
#include "state/process_ancestry.h"
#include "state/process_foreground.h"
#include "state/session_state.h"

namespace kel::send_verb {

using shell_inventory::AncestryVerdict;
using shell_program::combineProgramLifecycle;
using shell_inventory::localRosterFromSnapshot;
using shell_inventory::localShellListSnapshot;
using shell_program::readOwnProgram;
using shell_program::samePath;
using shell_inventory::SurfaceRosterEntry;
using cli_verbs::terminalSafe;
using shell_inventory::walkAncestry;

namespace {

using std::string;
using std::string_view;

std::optional<attention::Lifecycle> pluginOf(const attention::StoredLifecycle& s) {
  if (const auto* slots = std::get_if<attention::LifecycleSlots>(&s)) return slots->plugin;
  return std::nullopt;
}

SendObservation observeOne(std::string_view home, std::string_view backing, bool with_program) {
  attention::StoredLifecycle stored = attention::readStoredLifecycle(home, backing);
  if (with_program) stored = combineProgramLifecycle(stored, readOwnProgram(home, backing, 1000));
  SubmitFailure f = readSubmitFailure(home, backing);
  return observeHome(stored, f.time, f.found);
}

string_view unknownReason(SendObservation o) {
  switch (o) {
    case SendObservation::unreadable: return "attention store unreadable";
    case SendObservation::undelivered_submit: return "attention submit undelivered";
    default: return "no attention state";
  }
}

std::optional<string> machineNameOfHome(string_view home) {
  auto observed = machine_name::observe(home);
  if (!observed) return std::nullopt;
  if (auto r = observed->reported()) return string(*r);
  if (observed->os && machine_name::validName(*observed->os)) return *observed->os;
  return std::nullopt;
}

// The address the forwarded send arrived from, when this process runs under
// an SSH session: the first word of SSH_CONNECTION.
std::optional<string> forwardingHop() {
  auto conn = io_bridge::env(env_vars::Var::SSH_CONNECTION);
  if (!conn) return std::nullopt;
  string_view c = *conn;
  string_view addr = c.substr(0, c.find(' '));
  if (addr.empty() || addr.size() > 255) return std::nullopt;
  for (char ch : addr) {
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '.' ||
              ch == ':';
    if (!ok) return std::nullopt;
  }
  return string(addr);
}

}  // namespace

// ---- foreground and attention ----------------------------------------------------------

string_view observationName(SendObservation o) {
  static constexpr string_view k[] = {"blocked", "unreadable", "undelivered-submit", "none", "no-state",
                                      "working", "done",       "idle",               "error"};
  return k[static_cast<std::size_t>(o) % std::size(k)];
}

string_view foregroundClassName(SendForegroundClass c) {
  static constexpr string_view k[] = {"harness", "plain", "unsampled"};
  return k[static_cast<std::size_t>(c) % 3];
}

string_view harnessName(Harness h) {
  static constexpr string_view k[] = {"claude", "codex", "grok"};
  return k[static_cast<std::size_t>(h) % 3];
}

SendGuardFacts classifyForeground(std::optional<string_view> name) {
  SendGuardFacts f;
  if (!name) return f;
  for (Harness h : {Harness::claude, Harness::codex, Harness::grok}) {
    if (*name == harnessName(h)) {
      f.foreground_class = SendForegroundClass::harness;
      f.harness = h;
      return f;
    }
  }
  f.foreground_class = SendForegroundClass::plain;
  return f;
}

SendGuardFacts sampleForeground(std::optional<std::int32_t> shell_pid) {
  if (!shell_pid || *shell_pid < 1) return classifyForeground(std::nullopt);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto st = readStat(*shell_pid);
    if (!st || st->session != *shell_pid || st->tty == 0 || st->tpgid < 1 || st->tpgid > INT32_MAX) continue;
    std::array<char, 64> buf{};
    auto name = process_foreground::nameOfInto(static_cast<std::int32_t>(st->tpgid), buf);
    if (!name) continue;
    return classifyForeground(*name);
  }
  return classifyForeground(std::nullopt);
}

SendObservation observeHome(const attention::StoredLifecycle& stored, std::int64_t failure_time, bool failed) {
  auto r = attention::resolved(stored);
  if (std::holds_alternative<attention::Unreadable>(r)) return SendObservation::unreadable;
  const auto* entry = std::get_if<attention::Lifecycle>(&r);
  if (entry && entry->state == attention::State::blocked) return SendObservation::blocked;
  if (failed) {
    auto plugin = pluginOf(stored);
    if (!plugin || plugin->ts <= failure_time) return SendObservation::undelivered_submit;
  }
  if (!entry) return SendObservation::none;
  if (!entry->state) return SendObservation::no_state;
  switch (*entry->state) {
    case attention::State::error: return SendObservation::error;
    case attention::State::done: return SendObservation::done;
    case attention::State::working: return SendObservation::working;
    case attention::State::idle: return SendObservation::idle;
    case attention::State::blocked: break;
  }
  return SendObservation::blocked;
}

SendObservation observeAttention(string_view home, string_view backing) {
  SendObservation obs = observeOne(home, backing, true);
  auto attention_home = kel_home::resolveAttentionHome();
  if (attention_home && !samePath(*attention_home, home)) {
    if (observeOne(*attention_home, backing, false) == SendObservation::blocked) obs = SendObservation::blocked;
  }
  return obs;
}

SendAttentionVerdict sendAttentionVerdict(const SendGuardFacts& facts) {
  switch (facts.observation) {
    case SendObservation::blocked: return SendAttentionVerdict::refuse_blocked;
    case SendObservation::unreadable:
    case SendObservation::undelivered_submit:
    case SendObservation::none:
    case SendObservation::no_state:
      return facts.foreground_class == SendForegroundClass::plain ? SendAttentionVerdict::deliver
                                                                   : SendAttentionVerdict::refuse_unknown;
    default: return SendAttentionVerdict::deliver;
  }
}

std::optional<SendGuardRefusal> sendGuardRefusal(string_view backing, const SendGuardFacts& facts,
                                                 const std::optional<NoPid>& no_pid) {
  constexpr std::size_t kBuffer = 732;
  switch (sendAttentionVerdict(facts)) {
    case SendAttentionVerdict::deliver: return std::nullopt;
    case SendAttentionVerdict::refuse_blocked: {
      string m = "send refused: " + string(backing) +
                 " is blocked on an open question; nothing was delivered. Only its owner answers it: relay the "
                 "question, and the owner attaches to the shell to answer.";
      if (m.size() > kBuffer) m = "send refused: the target is blocked on an open question; nothing was delivered.";
      return SendGuardRefusal{std::move(m), 45};
    }
    case SendAttentionVerdict::refuse_unknown: break;
  }
  // A foreground its busy host kept kel from sampling is no dialog.
  if (no_pid && no_pid->host_silent && !facts.harness) {
    return SendGuardRefusal{silentHostRefusal(backing, *no_pid->host_silent), 46, no_pid->host_silent};
  }
  string_view harness = facts.harness ? harnessName(*facts.harness) : string_view("an unsampled foreground");
  string_view reason = unknownReason(facts.observation);
  string m = unknownAttentionSentence(backing, harness, reason);
  SendGuardRefusal refused{std::move(m), 46};
  if (no_pid && no_pid->daemon_predates) {
    refused.message += kNoPidSentence;
    refused.daemon_predates = true;
    refused.harness = string(harness);
    refused.reason = string(reason);
  }
  return refused;
}

string expectForegroundRefusal(string_view backing, string_view expected, string_view foreground) {
  string m = "send refused: --expect-fg " + terminalSafe(expected) + ", but " + string(backing) + " is running " +
             terminalSafe(foreground);
  if (m.size() > 512) m = "send refused: --expect-fg did not hold";
  return m;
}

// ---- the bare-handle refusal ---------------------------------------------------------------

string sendRefusalMessage(const QualifiedHandle& target, string_view handle, const SendRefusal& refusal) {
  string spelled = target.scope.empty() ? string(target.durable) : string(target.scope) + "/" + string(target.durable);
  string scope_prefix = target.scope.empty() ? string() : string(target.scope) + "/";
  string m = "send refuses '" + terminalSafe(spelled) + "': a handle is lineage-blind and ";
  if (refusal.current) {
    const auto& c = *refusal.current;
    m += "now backs " + terminalSafe(c.backing_id);
    if (c.cwd) m += " (cwd " + terminalSafe(*c.cwd) + ")";
    m += ". Name the backing: kel send " + terminalSafe(scope_prefix + c.backing_id) + " ...";
  } else {
    m += "the daemon that owns it named no backing";
    if (refusal.unanswered) m += ": " + *refusal.unanswered;
    m += ". Run 'kel ls', then name the backing: kel send " + terminalSafe(scope_prefix + string(handle)) + ".g<N> ...";
  }
  if (m.size() > 8704) m = "send refuses a bare handle: a handle is lineage-blind. Name the backing id from 'kel ls'.";
  return m;
}

string localSendRefusalMessage(string_view home, const QualifiedHandle& target, string_view handle) {
  SendRefusal refusal;
  const std::int64_t asked_ms = io_ctx::systemClock().monotonicMs();
  auto reply = localShellListSnapshot(home, 10000);
  if (!reply && (reply.error() == Error::Timeout || reply.error() == Error::DaemonRpcTimeout)) {
    refusal.unanswered = socket_witness::account(
        socket_witness::observeHomeDaemon(home, io_ctx::systemClock().monotonicMs() - asked_ms));
  }
  if (reply) {
    auto rows = localRosterFromSnapshot(*reply);
    for (auto& e : rows ? *rows : std::vector<SurfaceRosterEntry>{}) {
      if (e.handle != handle) continue;
      refusal.current = CurrentBacking{e.durable_id, std::nullopt, e.cwd, std::nullopt};
      break;
    }
  } else if (auto line = session_state::daemonDocRefusalLine(home)) {
    // No daemon named the backing because none can start on this home's
    // state document: what it says of that document is the refusal.
    return terminalSafe(*line);
  } else if (auto named = owning_daemon::daemonSocketSentence(home)) {
    // None could be asked: something else lies at its socket's name.
    return "send refuses '" + terminalSafe(handle) + "': this home's daemon could not be reached to name its backing: " +
           *named;
  }
  return sendRefusalMessage(target, handle, refusal);
}

struct ListingReads::Parses {
  std::optional<Result<strict_json::Tree>> strict;
  std::optional<Result<session_state::json::Value>> state;
};

ListingReads::ListingReads(std::string text) : text_(std::move(text)), parses_(std::make_unique<Parses>()) {}
ListingReads::ListingReads(ListingReads&&) noexcept = default;
ListingReads& ListingReads::operator=(ListingReads&&) noexcept = default;
ListingReads::~ListingReads() = default;

Result<const strict_json::Value*> ListingReads::strictRoot() const {
  if (!parses_->strict) parses_->strict.emplace(strict_json::parseTree(text_));
  const auto& tree = *parses_->strict;
  if (!tree) return fail(tree.error());
  return &tree->root();
}

const Result<session_state::json::Value>& ListingReads::stateRoot() const {
  if (!parses_->state) parses_->state.emplace(session_state::json::parse(text_));
  return *parses_->state;
}

// ---- the relay sender ------------------------------------------------------------------------

namespace {

relay_provenance::Sender unknownSender(relay_provenance::UnknownSenderReason why) {
  relay_provenance::Sender s;
  s.kind = relay_provenance::Sender::Kind::unknown;
  s.reason = why;
  return s;
}

}  // namespace

relay_provenance::Sender observeRelaySender(string_view home, std::optional<ListingReads>* listing) {
  using relay_provenance::Sender;
  using relay_provenance::UnknownSenderReason;
  auto host = machineNameOfHome(home);
  auto reply = localShellListSnapshot(home, 10000);
  if (!reply) return unknownSender(UnknownSenderReason::sender_lookup_failed);
  std::optional<ListingReads> own;
  const ListingReads& reads = listing ? listing->emplace(std::move(*reply)) : own.emplace(std::move(*reply));
  auto root = reads.strictRoot();
  auto shells = root ? relay_sender::Shells::fromTree(**root)
                     : Result<relay_sender::Shells>(fail(root.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                                                            : Error::MalformedShellList));
  if (!shells) {
    if (shells.error() == Error::OutOfMemory) command::fatal("out of memory");
    return unknownSender(UnknownSenderReason::sender_lookup_failed);
  }
  if (!host) return unknownSender(UnknownSenderReason::host_unavailable);
  auto verdict = walkAncestry(static_cast<std::int32_t>(::getpid()), shells->pids);
  switch (verdict.kind) {
    case AncestryVerdict::Kind::shell: {
      Sender s;
      s.kind = Sender::Kind::shell;
      s.host = *host;
      s.backing = shells->backings[verdict.index];
      s.labels = shells->labels[verdict.index];
      if (!s.validate()) return unknownSender(UnknownSenderReason::labels_unavailable);
      return s;
    }
    case AncestryVerdict::Kind::outside: {
      Sender s;
      s.kind = Sender::Kind::outside;
      s.host = *host;
      return s;
    }
    case AncestryVerdict::Kind::failed: break;
  }
  return unknownSender(UnknownSenderReason::sender_lookup_failed);
}

relay_provenance::Sender relaySenderAtOwner(string_view home, const command::SendArgs& args,
                                            std::optional<ListingReads>* listing) {
  if (args.relay_provenance) {
    constexpr string_view kMalformed =
        "send refused: the forwarded relay provenance is malformed; nothing was delivered";
    auto bytes = relay_sender::decodeWordBytes(*args.relay_provenance);
    if (!bytes) command::fatal(kMalformed);
    auto claim = relay_provenance::parseSenderEnvelope(*bytes);
    if (!claim) {
      if (claim.error() == Error::OutOfMemory) command::fatal("out of memory");
      command::fatal(kMalformed);
    }
    // Nothing on a command line is proof of who sent it: the claim travels
    // as forwarded and unverified.
    relay_provenance::Sender s = std::move(*claim);
    s.forwarded = true;
    s.hop = forwardingHop();
    return s;
  }
  if (args.local_only) return unknownSender(relay_provenance::UnknownSenderReason::legacy_sender);
  return observeRelaySender(home, listing);
}

}  // namespace kel::send_verb
