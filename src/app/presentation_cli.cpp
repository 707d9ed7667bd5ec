/*
 * Asks the home daemon to have the desktop app show a shell in a native tab, and words each result
 * for the terminal. Daemon::open learns which daemon instance answers; Operation::begin then sends
 * prepare and polls until an app claims the operation, and present submits the target and polls
 * for the outcome. After open, requests go through Daemon::call, which uses a fresh link each time
 * and folds every failure into Unavailable. g_armed holds one process-wide SIGINT report, whose
 * progress call raises just before a present request is sent, so arm has to run before present for
 * that step to be recorded. The write functions append to a caller's string and print nothing
 * themselves.
 */
#include "app/presentation_cli.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "app/presentation_id.h"
#include "base/io_ctx.h"
#include "base/text_sanitize.h"
#include "state/shell_identity.h"

namespace kel::presentation_cli {

namespace w = presentation_wire;

namespace {

// Indexed by the numeric value of Ineligible::Tag when writing and when parsing, so the order must
// match the enum: index 4 is "expired". A tag inserted in one of the two alone would shift every
// token after it.
constexpr std::array<std::string_view, 9> kTagNames = {
    "unreachable_daemon", "unsupported",       "refused",
    "declined",           "expired",           "unavailable",
    "unconfigured_host",  "connection_override", "unsupported_target",
};
// The dot separates tag from reason, and it keeps a bare "declined" from matching this prefix.
constexpr std::string_view kDeclined = "declined.";
constexpr std::uint32_t kConnectMs = 1000;
constexpr std::uint32_t kReadMs = 2000;
constexpr std::size_t kMessageMax = 2048;
constexpr std::size_t kNoticeMax = 240;

}  // namespace

// ---- notices ----

std::string noticeToken(const Ineligible& ineligible) {
  if (ineligible.tag == Ineligible::Tag::declined) {
    return std::string(kDeclined) + std::string(w::reasonName(ineligible.reason));
  }
  // The reason is dropped for these tags; parsing the token gives no_viewer back, whatever the
  // reason was.
  return std::string(kTagNames[static_cast<std::size_t>(ineligible.tag)]);
}

Result<Ineligible> parseNoticeToken(std::string_view token) {
  // Tested before the table. Once the prefix matches, an unknown reason name rejects the whole
  // token.
  if (token.starts_with(kDeclined)) {
    auto reason = w::reasonFromName(token.substr(kDeclined.size()));
    if (!reason) return fail(Error::InvalidNotice);
    return Ineligible{Ineligible::Tag::declined, *reason};
  }
  for (std::size_t i = 0; i < kTagNames.size(); ++i) {
    // "declined" is in the table too, at index 3, but without a reason it is not a valid token, so
    // it is skipped here.
    if (kTagNames[i] == token && static_cast<Ineligible::Tag>(i) != Ineligible::Tag::declined)
      return Ineligible{static_cast<Ineligible::Tag>(i), w::Reason::no_viewer};
  }
  return fail(Error::InvalidNotice);
}

// ---- the source pane ----

std::uint64_t encodeRdev(std::uint64_t rdev) {
  // Major 136, minor 5 becomes (136 << 32) | 5 = 584115552261. The 31-bit mask keeps the top bit
  // clear, so the value also fits a signed 64-bit integer.
  return (static_cast<std::uint64_t>(major(rdev) & 0x7FFFFFFFu) << 32) | static_cast<std::uint32_t>(minor(rdev));
}

std::optional<Source> Source::capture(std::optional<std::string_view> dod_session) {
  if (!dod_session || dod_session->empty() || !w::validBacking(*dod_session)) return std::nullopt;
  for (int fd = 0; fd <= 2; ++fd) {
    // tcgetpgrp fails on a descriptor that is not this process's controlling terminal. With stdin
    // redirected from a file, the search moves on to stdout and then stderr.
    if (::tcgetpgrp(fd) == -1) continue;
    struct stat st{};
    // The first descriptor that passes tcgetpgrp decides: a failure from here on ends the capture
    // instead of trying the next one.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
    return Source{encodeRdev(st.st_rdev), std::string(*dod_session)};
  }
  return std::nullopt;
}

// ---- the interruption report ----

namespace {

// Static storage for the signal handler. The texts are rendered ahead because building a
// std::string may allocate, which a handler must not do.
struct Armed {
  std::array<std::array<char, kMessageMax>, 3> messages{};
  std::array<std::size_t, 3> lengths{};
  std::atomic<std::uint8_t> progress{0};
  bool armed = false;
  struct sigaction previous{};
};
Armed g_armed;

}  // namespace

Result<void> ArmedTarget::arm(const TargetName& name, TargetProgress progress) {
  // A second arm would rewrite messages a live handler may be printing, and would save our own
  // handler as the previous action, so disarm could no longer restore the original.
  if (g_armed.armed) return fail(Error::InvalidState);
  for (std::uint8_t p = 0; p < 3; ++p) {
    // The leading newline puts the report on a line of its own, below whatever the terminal
    // already shows, such as an echoed ^C.
    std::string text = "\n";
    writeInterrupted(text, name, static_cast<TargetProgress>(p));
    // A long host or backing name can push the text past the buffer, so the tail is cut. No
    // terminating zero is stored; the handler goes by the length.
    const std::size_t n = std::min(text.size(), kMessageMax);
    std::memcpy(g_armed.messages[p].data(), text.data(), n);
    g_armed.lengths[p] = n;
  }
  g_armed.progress.store(static_cast<std::uint8_t>(progress));
  struct sigaction act{};
  act.sa_handler = &ArmedTarget::onInterrupt;
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;
  // Installed last: messages and progress are already in place if SIGINT arrives at once. On
  // failure armed stays false, so a later arm may try again.
  if (::sigaction(SIGINT, &act, &g_armed.previous) != 0) return fail(Error::Unexpected);
  g_armed.armed = true;
  return {};
}

void ArmedTarget::noteStarted() {
  // Moves progress from created to started only; a report already at submitted is never taken
  // back.
  if (g_armed.armed && g_armed.progress.load() < 1) g_armed.progress.store(1);
}

void ArmedTarget::noteSubmitting() {
  if (g_armed.armed) g_armed.progress.store(2);
}

void ArmedTarget::disarm() {
  // Without a prior arm, previous holds no saved action, and restoring it would overwrite a
  // handler set elsewhere.
  if (!g_armed.armed) return;
  (void)::sigaction(SIGINT, &g_armed.previous, nullptr);
  g_armed.armed = false;
}

bool ArmedTarget::armed() { return g_armed.armed; }

// Runs in signal context, so it keeps to reads of g_armed, write and _exit. The clamp to 2 keeps
// the index inside the three messages. Exit status 130 is the shell convention of 128 plus
// SIGINT's number, 2.
void ArmedTarget::onInterrupt(int) {
  const std::uint8_t p = std::min<std::uint8_t>(g_armed.progress.load(), 2);
  const char* at = g_armed.messages[p].data();
  std::size_t left = g_armed.lengths[p];
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, at, left);
    // write may take only part: with 100 of 180 bytes written, the loop goes on with the last 80.
    // An error ends the loop, so a closed stdout cannot stop the exit.
    if (n <= 0) break;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(130);
}

// ---- the daemon ----

std::int64_t nowMs() { return io_ctx::systemClock().monotonicMs(); }

std::variant<Daemon, Ineligible> Daemon::open(Connector connector, std::string socket_path) {
  auto link = connector(socket_path, kConnectMs, kReadMs);
  if (!link) return Ineligible{Ineligible::Tag::unreachable_daemon};
  auto instance = (*link)->version();
  if (!instance) {
    // A version mismatch means a daemon answered but cannot be used; other errors count as not
    // reached. Both tags make writeIneligible print nothing.
    return Ineligible{instance.error() == Error::VersionMismatch ? Ineligible::Tag::unsupported
                                                                  : Ineligible::Tag::unreachable_daemon};
  }
  // The exchange succeeded, but the inner optional is empty: this daemon serves no presentation.
  if (!*instance) return Ineligible{Ineligible::Tag::unsupported};
  return Daemon{std::move(connector), std::move(socket_path), std::move(**instance)};
}

Result<w::Answer> Daemon::call(std::string_view operation, w::Op op, std::uint32_t read_ms,
                               bool mark_submitted) const {
  auto link = connector(socket_path, kConnectMs, read_ms);
  if (!link) return fail(Error::Unavailable);
  std::array<char, w::kDocumentMax> buf;
  // Encoded before the submitted mark, so a request that does not fit the buffer leaves the
  // interruption report at its earlier progress.
  auto payload = w::encodeRequest(w::Request{std::move(op), instance, std::string(operation)}, buf);
  if (!payload) return fail(Error::Unavailable);
  // The version exchange precedes the request on every link. Its value is only tested for presence
  // here; the instance is compared on the reply below.
  auto announced = (*link)->version();
  if (!announced || !*announced) return fail(Error::Unavailable);
  // From here on the daemon may act on the request, whatever comes back.
  if (mark_submitted) ArmedTarget::noteSubmitting();
  auto reply = (*link)->request(*payload);
  if (!reply) return fail(Error::Unavailable);
  auto answer = w::decodeAnswer(*reply);
  if (!answer || std::holds_alternative<w::Observation>(*answer)) return fail(Error::Unavailable);
  // A reply naming another instance, as from a daemon restarted since open, or another operation
  // says nothing about this one. Refusals skip this comparison.
  if (const auto* r = std::get_if<w::Reply>(&*answer); r && (r->daemon_instance != instance || r->operation != operation))
    return fail(Error::Unavailable);
  return answer;
}

// ---- the operation ----

Admission Operation::begin(const Daemon& daemon, const w::Prepare& prepare) {
  // The random id names the operation in each later wait, get, present and cancel, and call checks
  // replies against it.
  auto raw = presentation_id::randomText();
  std::string id(raw.data(), raw.size());
  auto answer = daemon.call(id, w::op::Prepare{prepare}, kReadMs);
  if (!answer) return Ineligible{Ineligible::Tag::unavailable};
  if (std::holds_alternative<w::Refusal>(*answer)) return Ineligible{Ineligible::Tag::refused};
  // call lets no observation through and a refusal has just returned, so a Reply is left; std::get
  // would throw on anything else.
  w::Reply reply = std::get<w::Reply>(*answer);
  Operation op(daemon, phaseDeadline(reply.remaining_ms), id);
  while (reply.state == w::State::pending) {
    auto next = op.awaitChange();
    if (!next) return Ineligible{Ineligible::Tag::unavailable};
    reply = *next;
    // Checked after the fetch, so a claim that arrives at the last moment still wins over the
    // deadline. The cancel's result is ignored, since the attempt counts as expired either way.
    if (reply.state == w::State::pending && nowMs() >= op.deadline_ms_) {
      (void)op.cancel();
      return Ineligible{Ineligible::Tag::expired};
    }
  }
  switch (reply.state) {
    case w::State::prepared:
      // The prepared phase has its own time: with 5000 ms remaining, the deadline becomes now plus
      // 6000, as phaseDeadline adds a second of slack. present runs against this deadline.
      op.deadline_ms_ = phaseDeadline(reply.remaining_ms);
      return op;
    case w::State::declined:
      return Ineligible{Ineligible::Tag::declined, reply.reason.value_or(w::Reason::no_viewer)};
    case w::State::expired:
      return Ineligible{Ineligible::Tag::expired};
    default:
      return Ineligible{Ineligible::Tag::unavailable};
  }
}

Result<w::Reply> Operation::awaitChange() {
  const std::int64_t remaining = deadline_ms_ - nowMs();
  Result<w::Answer> answer = fail(Error::Unavailable);
  if (remaining <= 0) {
    answer = get();
  } else {
    // With 350 ms left the wait is 350 and the read budget 2350; with 7000 left they are 1000 and
    // 3000. The cap makes the 16-bit cast lossless, and the read budget must outlast the wait or a
    // quiet wait would look like a lost connection.
    const auto ms = static_cast<std::uint16_t>(std::min<std::int64_t>(remaining, 1000));
    answer = daemon_.call(id_, w::op::Wait{ms}, ms + kReadMs);
  }
  if (!answer) return fail(answer.error());
  if (!std::holds_alternative<w::Reply>(*answer)) return fail(Error::Unavailable);
  return std::get<w::Reply>(*answer);
}

Result<w::Answer> Operation::get() const { return daemon_.call(id_, w::op::Get{}, kReadMs); }
Result<w::Answer> Operation::cancel() const { return daemon_.call(id_, w::op::Cancel{}, kReadMs); }

// Maps a terminal reply to an Outcome. Any other state falls to the default and stays unknown,
// with outcome_lost. A missing reason is filled in by state: route_denied for declined,
// attach_failed for failed.
Outcome Operation::conclude(const w::Reply& reply) const {
  Outcome o;
  switch (reply.state) {
    case w::State::applied:
      o.kind = Outcome::Kind::applied;
      if (reply.placement) o.placement = *reply.placement;
      return o;
    case w::State::declined:
      o.kind = Outcome::Kind::failed;
      o.reason = reply.reason.value_or(w::Reason::route_denied);
      return o;
    case w::State::failed:
      o.kind = Outcome::Kind::failed;
      o.reason = reply.reason.value_or(w::Reason::attach_failed);
      return o;
    case w::State::cancelled:
      o.kind = Outcome::Kind::failed;
      o.reason = w::Reason::cancelled;
      return o;
    case w::State::expired:
      o.kind = Outcome::Kind::failed;
      o.reason = w::Reason::expired;
      return o;
    default:
      return o;
  }
}

// Returns failed only when the tab is known not to have opened, and unknown whenever the request
// may have taken effect without a final reply.
Outcome Operation::present(const TargetName& name, std::string_view target_instance) {
  Outcome failed;
  failed.kind = Outcome::Kind::failed;
  failed.reason = w::Reason::target_changed;
  auto target = w::Target::of(target_instance, name.backing);
  // Nothing has been submitted yet, so after the cancel the result is a definite failure,
  // target_changed.
  if (!target) {
    (void)cancel();
    return failed;
  }
  target_ = *target;
  auto answer = daemon_.call(id_, w::op::Present{*target}, kReadMs, true);
  // call does not tell a failure before sending from one after it, so the outcome stays unknown.
  if (!answer) return Outcome{};
  if (std::holds_alternative<w::Refusal>(*answer)) return failed;
  w::Reply reply = std::get<w::Reply>(*answer);
  // Yields a reply only if it settles the operation; errors, refusals and intermediate states give
  // none, and the callers then report unknown.
  auto terminalOf = [&](const Result<w::Answer>& a) -> std::optional<w::Reply> {
    if (!a || !std::holds_alternative<w::Reply>(*a)) return std::nullopt;
    const auto& r = std::get<w::Reply>(*a);
    if (!w::terminal(r.state)) return std::nullopt;
    return r;
  };
  while (!w::terminal(reply.state)) {
    if (nowMs() >= deadline_ms_) {
      // Cancel is tried only in these two states. Even then only a terminal reply is believed, and
      // it may say applied if the app finished first.
      if (reply.state == w::State::prepared || reply.state == w::State::placing) {
        if (auto r = terminalOf(cancel())) return conclude(*r);
      }
      return Outcome{};
    }
    auto next = awaitChange();
    if (!next) {
      // A failed wait does not mean a failed operation: one get over a new connection may still
      // find the final state.
      if (auto r = terminalOf(get())) return conclude(*r);
      return Outcome{};
    }
    reply = *next;
  }
  return conclude(reply);
}

// ---- texts ----

std::string_view TargetName::handle() const {
  if (auto split = shell_identity::parseSplitBackingId(backing)) return split->handle;
  // "work.3f" gives "work"; with no dot, find returns npos and the whole backing is used. The
  // result is a view, so the TargetName must outlive it.
  return std::string_view(backing).substr(0, std::string_view(backing).find('.'));
}

// Host, handle, backing and request id all pass through here, so control characters in them are
// escaped before reaching the terminal.
void writeEscaped(std::string& out, std::string_view name) { out += text_sanitize::escapeControlsForLog(name); }

void writeHostShell(std::string& out, const TargetName& name) {
  writeEscaped(out, name.host);
  out += '/';
  writeEscaped(out, name.handle());
}

void writeInspect(std::string& out, std::string_view host, bool is_local) {
  out += "Inspect: kel ls ";
  if (!is_local) {
    writeEscaped(out, host);
    out += ' ';
  }
  out += "--backing-ids\n";
}

// Uses the full backing, not the short handle, because --exact-backing has to name this very
// shell. A remote target reads "host/backing".
void writeAttachRecovery(std::string& out, const TargetName& name) {
  out += "Attach: kel attach --exact-backing ";
  if (!name.is_local) {
    writeEscaped(out, name.host);
    out += '/';
  }
  writeEscaped(out, name.backing);
  out += '\n';
}

// Indexed by the numeric value of Reason, without a bounds check: order and count must follow that
// enum. Phrases have no final period, since callers add their own punctuation.
std::string_view reasonPhrase(w::Reason reason) {
  static constexpr std::array<std::string_view, 17> kPhrases = {
      "no Kel.app pane is showing this pane's shell",
      "this pane's shell is shown in more than one place",
      "this shell's daemon cannot report its viewers",
      "this shell's viewers could not be read",
      "this pane's shell is gone",
      "this command is not running directly in the Kel.app pane",
      "a remote pane can open native tabs only on its own host",
      "Kel.app's settings for that host differ from this pane's",
      "the requesting window closed",
      "the shell is gone",
      "the shell changed before it could be attached",
      "the attach failed",
      "Kel.app did not finish in time",
      "Kel.app is handling too many requests",
      "Kel.app disconnected",
      "the result was lost",
      "the request was cancelled",
  };
  return kPhrases[static_cast<std::size_t>(reason)];
}

void writeIneligible(std::string& out, const Ineligible& ineligible) {
  using T = Ineligible::Tag;
  std::string_view phrase;
  switch (ineligible.tag) {
    case T::unreachable_daemon:
    case T::unsupported:
      // Appends nothing, which notice turns into an empty optional.
      return;
    case T::refused:
    case T::unavailable:
      phrase = "Kel.app could not be asked to open a tab";
      break;
    case T::declined:
      phrase = reasonPhrase(ineligible.reason);
      break;
    case T::expired:
      phrase = "Kel.app did not answer in time";
      break;
    case T::unconfigured_host:
      phrase = "Kel.app opens tabs only for hosts in its configuration";
      break;
    case T::connection_override:
      phrase = "this command's connection settings differ from Kel.app's";
      break;
    case T::unsupported_target:
      phrase = "that host's daemon cannot present tabs";
      break;
  }
  out += "No native tab: ";
  out += phrase;
  out += ". Attaching inside this pane.\n";
}

void writeApplied(std::string& out, const TargetName& name, const w::Placement& placement) {
  if (placement.reused) {
    out += "Already open in a tab: ";
    writeHostShell(out, name);
    out += ".\n";
    return;
  }
  out += "Opened ";
  writeHostShell(out, name);
  out += " in a new tab.\n";
}

// The advice follows the state: running gets the attach command, gone gets none, and unknown gets
// inspect and then attach.
void writeFailed(std::string& out, const TargetName& name, w::Reason reason, TargetState state) {
  switch (state) {
    case TargetState::running:
      writeHostShell(out, name);
      out += " is running, but Kel.app did not open it: ";
      out += reasonPhrase(reason);
      out += ".\n";
      writeAttachRecovery(out, name);
      return;
    case TargetState::gone:
      writeHostShell(out, name);
      out += " is not running, and Kel.app did not open it: ";
      out += reasonPhrase(reason);
      out += ".\n";
      return;
    case TargetState::unknown:
      out += "Kel.app did not open ";
      writeHostShell(out, name);
      out += ": ";
      out += reasonPhrase(reason);
      out += ". Not known whether it is running.\n";
      writeInspect(out, name.host, name.is_local);
      writeAttachRecovery(out, name);
      return;
  }
}

void writeUnknown(std::string& out, const TargetName& name) {
  out += "Not known whether Kel.app opened ";
  writeHostShell(out, name);
  out += ".\n";
  writeInspect(out, name.host, name.is_local);
  writeAttachRecovery(out, name);
}

void writeMaterializationUnknown(std::string& out, const TargetName& name) {
  out += "Not known whether ";
  writeHostShell(out, name);
  out += " started. No native presentation was submitted.\n";
  writeInspect(out, name.host, name.is_local);
  writeAttachRecovery(out, name);
}

// Takes a host and request id rather than a TargetName, because no backing is known yet; for the
// same reason it offers no attach command.
void writeCreationUnknown(std::string& out, std::string_view host, bool is_local, std::string_view create_request_id) {
  out += "Not known whether the create request on ";
  writeEscaped(out, host);
  out += " committed.\n";
  out += "Create request: ";
  writeEscaped(out, create_request_id);
  out += "\n";
  out += "No native presentation was submitted. No exact backing identity was received.\n";
  out += "When reachable, inspect: kel ls ";
  if (!is_local) {
    writeEscaped(out, host);
    out += ' ';
  }
  out += "--backing-ids\n";
  out += "A pending reservation may be absent from this list. Do not repeat the path/exec up.\n";
  out += "Attach only after the original exact backing has been established.\n";
}

// arm renders this once for each progress value, so a new value also needs a larger message array
// and a new clamp in onInterrupt.
void writeInterrupted(std::string& out, const TargetName& name, TargetProgress progress) {
  switch (progress) {
    case TargetProgress::created:
      out += "Interrupted. Not known whether ";
      writeHostShell(out, name);
      out += " started. No native presentation was submitted.\n";
      break;
    case TargetProgress::started:
      out += "Interrupted. No native presentation of ";
      writeHostShell(out, name);
      out += " was submitted.\n";
      break;
    case TargetProgress::submitted:
      out += "Interrupted. Kel.app may still open ";
      writeHostShell(out, name);
      out += ".\n";
      break;
  }
  writeInspect(out, name.host, name.is_local);
  writeAttachRecovery(out, name);
}

std::optional<std::string> notice(const Ineligible& ineligible) {
  std::string text;
  writeIneligible(text, ineligible);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  // A byte cut that today's phrases, roughly 100 bytes with their frame, do not reach.
  if (text.size() > kNoticeMax) text.resize(kNoticeMax);
  return text;
}

}  // namespace kel::presentation_cli
