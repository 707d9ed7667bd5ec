// The send verb's body, keys, guard and relay sender (declared in
// cli/send_verb.h).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "attention/attention_doctor.h"
#include "base/ascii.h"
#include "base/errno_error.h"
#include "base/kel_home.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "cli/cli_verbs.h"
#include "cli/send_verb.h"
#include "cli/shell_inventory.h"
#include "cli/shell_program.h"
#include "cli/io_bridge.h"
#include "rpc/rpc_client.h"
#include "relay/relay_sender.h"
#include "session_host/ipc.h"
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

constexpr string_view kKeyNames[] = {"up",  "down", "left",   "right",  "enter",
                                     "escape", "tab", "backspace", "home", "end", "pageup", "pagedown"};

[[noreturn]] void unknownKey(string_view token) {
  command::fatal("unknown key token '" + terminalSafe(token) +
                 "'; --key takes up, down, left, right, enter, escape, tab, backspace, home, end, pageup, "
                 "pagedown, ctrl-a..ctrl-z, 0..9, y, n");
}

// Reads standard input to its end into `out`: at most `limit` bytes kept,
// one more proves it is longer.
Result<void> readStdin(std::size_t limit, string& out) {
  const posix_compat::Filled got = posix_compat::readToEnd(STDIN_FILENO, out, limit);
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
  return {};
}

// The parsed fields of /proc/<pid>/stat after the command name.
struct StatFields {
  std::int64_t session = 0;
  std::int64_t tty = 0;
  std::int64_t tpgid = 0;
};

std::optional<StatFields> readStat(std::int32_t pid) {
  string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  string_view text(buf, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  if (close == string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // state ppid pgrp session tty_nr tpgid
  std::array<string_view, 6> f;
  std::size_t got = 0;
  while (got < f.size()) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    auto sp = text.find(' ');
    f[got++] = text.substr(0, sp);
    text = sp == string_view::npos ? string_view() : text.substr(sp);
  }
  StatFields s;
  auto num = [](string_view t, std::int64_t& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc{} && p == t.data() + t.size();
  };
  if (!num(f[3], s.session) || !num(f[4], s.tty) || !num(f[5], s.tpgid)) return std::nullopt;
  return s;
}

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

constexpr string_view kNoPidSentence =
    " The owning daemon supplied no shell PID for a live foreground sample. Older daemons may omit PID facts; "
    "run 'kel daemon --ensure' from this binary.";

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

// ---- body and keys ----------------------------------------------------------------

std::optional<std::uint8_t> keyTokenId(string_view token) {
  for (std::size_t i = 0; i < std::size(kKeyNames); ++i)
    if (ascii::equalsIgnoringCase(token, kKeyNames[i])) return static_cast<std::uint8_t>(i + 1);
  if (token.size() == 6 && ascii::equalsIgnoringCase(token.substr(0, 5), "ctrl-")) {
    const char c = ascii::lower(token[5]);
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(13 + (c - 'a'));
  }
  if (token.size() == 1) {
    char c = token[0];
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(39 + (c - '0'));
    if (c == 'y' || c == 'Y') return 49;
    if (c == 'n' || c == 'N') return 50;
  }
  return std::nullopt;
}

string readSendBody(const command::SendArgs& args) {
  string body;
  if (!args.keys.empty()) {
    std::size_t typed = 0;
    for (std::size_t i = 1; i < args.keys.size(); i += 2) {
      auto id = keyTokenId(args.keys[i]);
      if (!id) unknownKey(args.keys[i]);
      typed += ipc::keyTokenSequence(*id, false)->size();
      if (typed > kKeysMax) command::fatal("keys exceed 4096 bytes");
      body += static_cast<char>(*id);
    }
    return body;
  }
  const std::size_t enter = args.enter ? 1 : 0;
  if (!args.text.empty()) {
    for (std::size_t i = 0; i < args.text.size(); ++i) {
      if (i) body += ' ';
      body += args.text[i];
      if (body.size() + enter > kSendBodyMax) command::fatal("send payload exceeds 256 KiB");
    }
  } else if (::isatty(STDIN_FILENO)) {
    if (!args.enter) command::fatal("terminal stdin needs text arguments or --enter");
  } else {
    if (auto read = readStdin(kSendBodyMax, body); !read) {
      command::fatalWithError("failed to read send payload", read.error());
    }
  }
  if (body.size() + enter > kSendBodyMax) command::fatal("send payload exceeds 256 KiB");
  if (body.empty() && !args.enter) command::fatal("send payload is empty; nothing to deliver");
  return body;
}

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

SubmitFailure readSubmitFailure(string_view home, string_view backing) {
  SubmitFailure out;
  string path = string(home) + "/attention-hook-failures.log";
  if (path.size() >= 4096) return out;
  auto fd = attention::openObservationFile(path);
  if (!fd) return out;
  string content;
  const posix_compat::Filled got = posix_compat::readToEnd(*fd, content, 8192);
  ::close(*fd);
  if (got.error != 0 || content.size() > 8192) return out;
  std::size_t at = 0;
  for (;;) {
    auto nl = content.find('\n', at);
    if (nl == string::npos) break;  // a last line without newline is still being written
    string_view line(content.data() + at, nl - at);
    at = nl + 1;
    auto rec = attention_doctor::parseHookFailureRecord(line);
    if (!rec || rec->surface_key != backing || rec->operation == "progress") continue;
    if (!out.found || rec->timestamp_unix > out.time) out.time = rec->timestamp_unix;
    out.found = true;
  }
  return out;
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

string unknownAttentionRefusalFallback(string_view harness, string_view reason) {
  return "send refused: the target is running " + string(harness) + " and its attention state is unknown (" +
         string(reason) +
         "); nothing was delivered. It may be at a startup or permission dialog, where typed input picks the "
         "default. Do not type; have the human use kel attach to inspect and answer it.";
}

std::optional<SendGuardRefusal> sendGuardRefusal(string_view backing, const SendGuardFacts& facts,
                                                 bool shell_pid_known) {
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
  string_view harness = facts.harness ? harnessName(*facts.harness) : string_view("an unsampled foreground");
  string_view reason = unknownReason(facts.observation);
  string m = "send refused: " + string(backing) + " is running " + string(harness) +
             " and its attention state is unknown (" + string(reason) +
             "); nothing was delivered. It may be at a startup or permission dialog, where typed input picks the "
             "default. Do not type; have the human use kel attach to inspect and answer it.";
  if (m.size() > kBuffer) m = unknownAttentionRefusalFallback(harness, reason);
  if (!shell_pid_known) m += kNoPidSentence;
  return SendGuardRefusal{std::move(m), 46};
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
    m += "the daemon that owns it named no backing. Run 'kel ls', then name the backing: kel send " +
         terminalSafe(scope_prefix + string(handle)) + ".g<N> ...";
  }
  if (m.size() > 8704) m = "send refuses a bare handle: a handle is lineage-blind. Name the backing id from 'kel ls'.";
  return m;
}

string localSendRefusalMessage(string_view home, const QualifiedHandle& target, string_view handle) {
  SendRefusal refusal;
  if (auto reply = localShellListSnapshot(home, 10000)) {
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
