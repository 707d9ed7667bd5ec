// `kel history` (declared in cli/history_verb.h): the newest rows (--tail),
// the whole scrollback (--all) or the visible screen (--screen) of a shell,
// read from its session host.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/assert.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "cli/ledger_refusal.h"
#include "cli/cli_verbs.h"
#include "cli/owning_daemon.h"
#include "cli/remote_runner.h"
#include "cli/history_paged.h"
#include "cli/history_verb.h"
#include "cli/silent_refusal.h"
#include "session_host/cfg.h"
#include "session_host/crowded_sentence.h"
#include "session_host/dod_dir.h"
#include "session_host/resurrect_seed.h"
#include "session_host/ipc.h"
#include "session_host/signal.h"
#include "session_host/snapshot.h"
#include "session_host/socket.h"
#include "state/shell_identity.h"

namespace kel::history_verb {

using owning_daemon::fatalReadOnlyDaemonFailure;
using owning_daemon::fatalRetiredSlotReoccupied;
using owning_daemon::resolveShellReferenceFromDaemon;
using owning_daemon::terminalSafe;

using cli_verbs::HandleTarget;
using remote_runner::RemoteHandle;
using cli_verbs::resolveKelHomeOrFatal;
using cli_verbs::routedHere;
using cli_verbs::VerbTarget;
using history_paged::Fd;
using history_paged::HistoryAllOutput;
using history_paged::kExchangeNs;
using history_paged::readPaged;
using history_paged::withHeader;
using std::string_view;

// Control runs in a fixed order: the raw-output refusal, the home, the empty-target refusal, then
// routing. A remote target leaves through runRemoteHistory, which is declared not to return, so
// the lines after it see a local target only. The arguments are copied because routedHere is
// handed the handle and reference of the copy, and daemonHistory then asserts that the two agree.
void runHistory(string_view, const command::HistoryArgs& given, VerbTarget& verb_target) {
  refuseRawHistoryOnTerminal(given.read);
  const std::string home = resolveKelHomeOrFatal();
  command::HistoryArgs args = given;
  // An empty target is no target: refused here, before any daemon is asked.
  if (!args.handle || args.handle->empty()) {
    command::fatal(command::parseErrorMessage(Error::MissingHistoryTarget, command::ParseDiagnostics{}));
  }
  const HandleTarget& target = verb_target.routed(home);
  if (target.remote) runRemoteHistory(home, RemoteHandle{*target.remote, target.local, remote_runner::typedTarget(target, args.expect_backing)}, args);
  routedHere(args.handle, args.reference);
  daemonHistory(home, args);
}

// Builds the text apart from the check, so the sentence can be had without a terminal. For "vt" it
// starts "--vt writes unescaped bytes", and the redirect it suggests carries the same option
// again, so the command can be typed as shown.
std::string rawOnTerminalSentence(std::string_view fmt) {
  const std::string f(fmt);
  return "--" + f + " writes unescaped bytes and stdout is a terminal. Redirect it to a file or pipe (kel history "
         "<target> --all --" + f + " > out), or drop --" + f + " for escaped text.";
}

void refuseRawHistoryOnTerminal(const command::HistoryRead& read) {
  // A tail or screen request gives a null pointer here and passes, as does a plain read of the
  // whole scrollback. The terminal test comes last, so stdout is asked about only for a vt or html
  // read.
  const auto* all = std::get_if<command::HistoryAll>(&read);
  if (!all || all->format == history_page::Format::plain || !::isatty(STDOUT_FILENO)) return;
  std::string fmt = all->format == history_page::Format::vt ? "vt" : "html";
  // Exit status 2 is given explicitly here, unlike the plain command::fatal calls used for failed
  // reads, so a script can tell this refusal by its status.
  command::fatalWithExitCode(2, rawOnTerminalSentence(fmt));
}

namespace {

using std::string;
using std::string_view;

// Reads and discards exactly `len` bytes so that the next read starts on a frame header. It goes
// through a 4096-byte stack buffer: a 10000-byte payload takes reads of 4096, 4096 and 1808. The
// caller's deadline is passed on unchanged, so a long unwanted frame uses up the same time as the
// reply it delays.
Result<void> drain(int fd, std::size_t len, const ipc::Deadline& d) {
  char chunk[4096];
  while (len > 0) {
    std::size_t n = std::min(len, sizeof chunk);
    KEL_TRY_VOID(history_tail::readExactWithin(fd, {chunk, n}, d));
    len -= n;
  }
  return {};
}

// Every byte to standard output with direct writes.
void writeStdoutOrFatal(string_view bytes) {
  // A write may take part of the bytes: if 10 are offered and 4 are taken, the view shrinks to the
  // remaining 6 and the loop goes on. Empty input makes no system call.
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write took nothing, so the same bytes are offered again. The view is not
      // advanced on this path.
      if (errno == EINTR) continue;
      command::fatalFailed("history output", errno_error::fromErrno(errno_error::Family::write, errno));
    }
    // Zero bytes written for a non-empty view would leave the view unchanged, and the loop would
    // spin forever if this were not treated as a failure.
    if (n == 0) command::fatal("history output failed: zero-byte write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Turns the status that closed a paged read into the sentence the user sees. The two advices
// differ with the cause: a plain rerun where the event was a single one, and --tail where a rerun
// may meet the same trouble again. historyAll calls it after ruling out `done`.
string_view endingSentence(history_page::Status s) {
  using S = history_page::Status;
  switch (s) {
    case S::invalid_request: return "history read ended: the shell refused the history request";
    case S::unavailable: return "ReadUnavailable: the shell could not read its history; rerun";
    case S::width_changed: return "history read ended: the pane was resized during the read; rerun, or use --tail N";
    case S::screen_replaced: return "history read ended: the terminal was reset during the read; rerun";
    case S::truncated:
      return "history read ended: rows were evicted or rewritten during the read (fast output, a cleared "
             "scrollback, or a program redrawing a scroll region or status line over a short history); rerun, "
             "or use --tail N";
    case S::row_too_large:
      return "history read ended: a row is too large to page in this format; rerun without --vt/--html, or use "
             "--tail N";
    default: return "";
  }
}

// A shell whose session host is gone (its socket refuses, or is absent)
// has no one to answer a history read: it is cold, and attaching to it by
// its handle revives it.
[[noreturn]] void fatalColdShell(string_view handle, string_view backing) {
  command::fatal(coldShellSentence(handle, backing));
}

// Both errors say that no host is behind the socket, which is a lasting state and not a slow
// answer. historyTail and historyAll use this to choose the sentence about reviving the shell over
// one that says to try again.
bool meansCold(Error err) { return err == Error::ConnectionRefused || err == Error::SessionAbsent; }

// Runs one exchange and turns its outcome into output or a refusal. Two layers can fail: the
// transport, reported through the Result, and the host, reported through the status in a
// well-formed reply. Both are settled before stdout is touched, so a refused tail leaves stdout
// empty.
void historyTail(string_view home, string_view handle, string_view backing, string_view socket,
                 const command::HistoryArgs& args, const history_tail::Request& req) {
  auto out = exchangeTail(socket, req);
  if (!out) {
    if (out.error() == Error::Timeout) {
      // The timeout is reported with what can be observed of the session host now. The wait is
      // converted from nanoseconds to milliseconds by the division, since the witness takes
      // milliseconds.
      silent_refusal::fatal({silent_refusal::Form::history_reply, string(handle),
                             socket_witness::observeSessionHost(home, backing, socket, kExchangeNs / 1'000'000), {}, {}},
                            cli_verbs::relayedHere(args.local_only));
    }
    if (out.error() == Error::HostCrowded) command::fatal(crowdedReadSentence(handle));
    if (out.error() == Error::Malformed) command::fatal("shell '" + terminalSafe(handle) + "' sent an invalid history reply");
    // This test has to precede the general fatalHistoryRead, which has no case for a refused or
    // absent socket and would report it as an ordinary failed read.
    if (meansCold(out.error())) fatalColdShell(handle, backing);
    fatalHistoryRead(handle, out.error(), cli_verbs::relayedHere(args.local_only));
  }
  switch (out->status) {
    case history_tail::Status::ok: break;
    case history_tail::Status::invalid_request: command::fatal("shell '" + terminalSafe(handle) + "' refused the history request");
    // The byte limit quoted is the one sent in the request, so the user sees the value that has to
    // be raised.
    case history_tail::Status::row_too_large:
      command::fatal("newest history row of '" + terminalSafe(handle) + "' does not fit --max-bytes " +
                     std::to_string(req.max_bytes));
    case history_tail::Status::unavailable: command::fatal("shell '" + terminalSafe(handle) + "' could not read its history");
  }
  // No rows is a success, not a failure. The hint goes to stderr, so a script reading stdout gets
  // empty output and a zero exit status.
  if (out->rows == 0) {
    cli_verbs::printErrLine(std::string(kNoScrollbackLine));
  }
  writeStdoutOrFatal(out->rendered);
}

}  // namespace

std::string crowdedReadSentence(string_view handle) {
  return crowded_sentence::of("ReadUnavailable: ", terminalSafe(handle), "nothing was read");
}

std::string closedBeforePageSentence(string_view handle) {
  return "ReadUnavailable: shell '" + terminalSafe(handle) +
         "' closed the history read before its first page; try again, or use --tail N";
}

// Pages are written out while they are read, so a failure part way leaves earlier pages on stdout,
// and several sentences below say so. The order of the checks matters: read errors first, then a
// failed finish, then an old host, then the closing status. Returning normally means the status
// was `done`.
void historyAll(string_view handle, string_view backing, string_view socket, const command::HistoryAll& all,
                string_view home, bool relayed) {
  std::optional<std::int64_t> deadline;
  // The --timeout is an absolute point on the monotonic clock, so a change of wall time does not
  // move it. A timeout of 5 gives now + 5000 ms. The cast to 64 bits comes before the
  // multiplication, which keeps a large number of seconds from overflowing.
  if (all.timeout_s) deadline = posix_compat::monotonicMs() + static_cast<std::int64_t>(*all.timeout_s) * 1000;
  HistoryAllOutput out(STDOUT_FILENO, all.format, deadline);
  auto paged = readPaged(socket, all.format, out);
  // The output is finished before either result is looked at, because each failure branch below
  // ends the process and nothing after it would run. Its own error is kept aside and told only if
  // the read itself succeeded.
  auto finished = out.finish();
  const string h(handle);
  if (!paged) {
    // Tested before the error code, so running out of the user's own --timeout is told as that
    // whatever code the read came back with. The branch dereferences timeout_s, so `timed_out` may
    // be set only when a deadline was given.
    if (out.timed_out) {
      command::fatal("ReadUnavailable: history read of '" + h + "' did not finish within --timeout " +
                     std::to_string(*all.timeout_s) + " s; the pages read are on stdout");
    }
    // The failure lies on the stdout side here and not in the shell. The output object keeps the
    // precise error, and WriteFailed stands in when it kept none.
    if (paged.error() == Error::SinkFailed) {
      command::fatalFailed("history output", out.failure.value_or(Error::WriteFailed));
    }
    // This is the fixed bound of an exchange with the host, as distinct from the --timeout on the
    // whole read handled above. The user may have set no timeout and still arrive here.
    if (paged.error() == Error::Timeout) {
      silent_refusal::fatal({silent_refusal::Form::history_page, h,
                             socket_witness::observeSessionHost(home, backing, socket, kExchangeNs / 1'000'000), {}, {}},
                            relayed);
    }
    if (meansCold(paged.error())) fatalColdShell(handle, backing);
    if (paged.error() == Error::HostCrowded) command::fatal(crowdedReadSentence(handle));
    // Closed and ConnectionClosed are told apart: with the first no page had come, with the second
    // some pages are already on stdout, and the user must know that the output is partial.
    if (paged.error() == Error::Closed) command::fatal(closedBeforePageSentence(h));
    if (paged.error() == Error::ConnectionClosed) {
      command::fatal("ReadUnavailable: shell '" + h +
                     "' closed the history read before its last page; the pages read are on stdout; try again");
    }
    command::fatalFailed("history read for '" + h + "'", paged.error());
  }
  if (!finished) command::fatalFailed("history output", finished.error());
  // Tested before the status, so a host too old for paging gets the advice to restart the shell
  // whatever the status field holds.
  if (paged->predates) {
    command::fatal("ReadUnavailable: shell '" + h +
                   "' runs a daemon that predates 'history --all'; restart the shell with the current Kel, or use "
                   "--tail N");
  }
  if (paged->status != history_page::Status::done) command::fatal(endingSentence(paged->status));
}

namespace {

// Reads the whole screen into memory and only then writes, so a refused read puts nothing on
// stdout. Before the general refusal it tries to separate two causes that the host reports with
// the same errors.
void historyScreen(string_view home, string_view socket_dir, string_view backing,
                   const history_screen::Request& req, bool relayed) {
  auto doc = readScreen(home, socket_dir, backing, req);
  if (!doc && (doc.error() == Error::ScreenBusy || doc.error() == Error::ReaderLimit)) {
    // The host refuses a screen too large to read and a fifth reader alike;
    // a size it saved beyond the limit names the first (a size saved within
    // it may predate a resize, so it proves nothing).
    const string b = terminalSafe(backing);
    auto dir = dod_dir::shellStateDirUnderSocketDir(socket_dir, backing);
    // Assigned, not chosen by ?: with std::nullopt, which g++ -O2 reads as a
    // size that may be used uninitialized.
    std::optional<resurrect_seed::PersistedSize> size;
    // When the state directory or its saved size cannot be had, `size` stays empty and control
    // falls through to fatalScreenRead, whose sentence names both possible causes.
    if (dir) size = resurrect_seed::persistedScreenSize(*dir);
    auto split = shell_identity::parseSplitBackingId(backing);
    // A split's backing id carries the handle to attach to, so that handle goes into the suggested
    // command. For other shells the backing id itself is used.
    const string attach = "kel attach " + terminalSafe(split ? split->handle : backing);
    // Exceeding one dimension is enough. With limits of 400x200, a saved 500x50 is named as too
    // large, while a saved 400x200 is within bounds and proves nothing.
    if (size && (size->cols > snapshot::kMaxCols || size->rows > snapshot::kMaxRows)) {
      command::fatal("ScreenLimit: the screen of '" + b + "' is " + std::to_string(size->cols) + "x" +
                     std::to_string(size->rows) + ", larger than the " + std::to_string(snapshot::kMaxCols) + "x" +
                     std::to_string(snapshot::kMaxRows) + " a screen read takes; an attach from a terminal (" +
                     attach + ") resizes it to that terminal");
    }
  }
  if (!doc) fatalScreenRead(home, backing, doc.error(), relayed);
  // Standard output through one buffered write, flushed before the return.
  std::size_t at = 0;
  while (at < doc->size()) {
    // At most 4096 bytes are offered per call, and `at` advances by what was really taken. A
    // 5000-byte screen takes at least two writes, the second offering 904 bytes if the first was
    // complete.
    ssize_t n = ::write(STDOUT_FILENO, doc->data() + at, std::min<std::size_t>(doc->size() - at, 4096));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write sets no errno, so it gets an error of its own instead of a stale errno
      // value from some earlier call.
      Error e = n == 0 ? Error::WriteFailed : errno_error::fromErrno(errno_error::Family::write, errno);
      command::fatalFailed("screen output", e);
    }
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The sentence names the shell as it was asked for, but the command in it may name another handle:
// for a split, the attach goes to the handle found in its backing id.
std::string coldShellSentence(string_view handle, string_view backing) {
  auto split = shell_identity::parseSplitBackingId(backing);
  const string revive = split ? string(split->handle) : string(handle);
  return "shell '" + terminalSafe(handle) + "' is cold: its session host is not running, so its history " +
         "cannot be read; `kel attach " + terminalSafe(revive) + "` revives it";
}

// ---- tail ------------------------------------------------------------------------------

Result<TailOutcome> exchangeTail(string_view socket_path, const history_tail::Request& request) {
  // One deadline covers the connect, the request and the reads of the reply. Frames skipped in the
  // loop below therefore cannot stretch the exchange beyond the bound.
  const auto d = ipc::Deadline::after(kExchangeNs);
  Fd fd{KEL_TRY(ipc::connectWithin(socket_path, d))};
  auto req = history_tail::encodeRequest(request);
  KEL_TRY_VOID(ipc::writeWithin(fd.fd, withHeader(ipc::Tag::HistoryTail, {req.data(), req.size()}), d));
  // The reply area is touched once up front, before the deadline counts the reads.
  auto payload = std::make_unique<char[]>(history_tail::kMaxPayload);
  std::fill_n(payload.get(), history_tail::kMaxPayload, 0);
  // The loop skips frames until a HistoryTail frame comes, since the host may send others on the
  // same connection. Each frame's payload has to be consumed in full before the next header is
  // read, or payload bytes would be taken for a header.
  for (;;) {
    ipc::HeaderBytes hb;
    KEL_TRY_VOID(history_tail::readExactWithin(fd.fd, hb, d));
    auto h = ipc::decodeHeader(hb, ipc::BufferKind::discard);
    if (!h) return fail(Error::Malformed);
    // A goodbye is taken by its own reader only within its size limit. A longer one fails this
    // test and is drained below like an unrelated frame. An error from that reader ends the
    // exchange.
    if (h->tag == static_cast<std::uint8_t>(ipc::Tag::Goodbye) && h->len <= ipc::kGoodbyeMax) {
      KEL_TRY_VOID(ipc::takeGoodbyeWithin(fd.fd, h->len, d));
      continue;
    }
    if (h->tag != static_cast<std::uint8_t>(ipc::Tag::HistoryTail)) {
      KEL_TRY_VOID(drain(fd.fd, h->len, d));
      continue;
    }
    // The length comes from the peer, so it is compared with the size of the buffer before the
    // read. Without this test a large value would write past the end of `payload`.
    if (h->len > history_tail::kMaxPayload) return fail(Error::Oversized);
    KEL_TRY_VOID(history_tail::readExactWithin(fd.fd, {payload.get(), h->len}, d));
    auto reply = history_tail::decodeReply({payload.get(), h->len}, request);
    if (!reply) return fail(Error::Malformed);
    TailOutcome out;
    out.status = reply->status;
    out.rows = reply->row_count;
    // Other statuses return with `rendered` empty. They are a successful exchange as far as this
    // function goes, and the caller decides what to say about them.
    if (reply->status != history_tail::Status::ok) return out;
    out.rendered.reserve(request.max_bytes);
    history_tail::RowIterator rows(reply->rows_wire);
    while (auto row = rows.next()) {
      // Escaping happens on this side, after decoding, so control bytes in a row do not reach the
      // terminal as such. Rows "a" and "b" become "a\nb\n", and an empty row still yields its line
      // feed.
      history_tail::writeEscaped(out.rendered, *row);
      out.rendered += '\n';
    }
    return out;
  }
}

// ---- messages ------------------------------------------------------------------------------

void fatalHistoryRead(string_view reference, Error err, bool relayed) {
  const string r = cli_verbs::terminalSafe(reference);
  if (err == Error::Timeout) {
    // Nothing was seen of the host: only the wait is told, as its facts, so
    // a client on another host names the shell as it is typed there.
    socket_witness::Silence s;
    s.waited_ms = kExchangeNs / 1'000'000;
    silent_refusal::fatal({silent_refusal::Form::history_reply, string(reference), s, {}, {}}, relayed);
  }
  if (err == Error::HostCrowded) command::fatal(crowdedReadSentence(reference));
  if (err == Error::Closed) {
    command::fatal("ReadUnavailable: shell '" + r + "' closed the history read before its reply; try again");
  }
  command::fatalFailed("history read for '" + r + "'", err);
}

void fatalScreenRead(string_view home, string_view backing, const name_refusal::Refusal& refusal, bool relayed) {
  const string b = cli_verbs::terminalSafe(backing);
  // What lies at a name of the home's screen evidence stops every read of
  // it, and kel makes that evidence only whole, at a shell's start: the
  // remedy moves all of it aside.
  const string shell_view = home_dirs::kPeekView.at(home) + "/" + string(backing);
  // The match is on the full path. For a backing `b`, `<peek>/b` or `<claims>/b.pin` concerns this
  // shell alone, while another path belongs to the evidence shared by the home's shells and takes
  // the next branch.
  if (refusal.path == shell_view || refusal.path == home_dirs::kPeekClaims.at(home) + "/" + string(backing) + ".pin") {
    // The shell's own screen socket or its pin: that one shell serves no
    // screen for its life; the others are not concerned.
    silent_refusal::fatal({silent_refusal::Form::screen_socket, string(backing), {}, string(home), refusal.path,
                           string(errorName(refusal.cause))},
                          relayed);
  }
  if (!refusal.path.empty()) {
    silent_refusal::fatal({silent_refusal::Form::screen_evidence, string(backing), {}, string(home), refusal.path,
                           string(errorName(refusal.cause))},
                          relayed);
  }
  const Error err = refusal.error;
  // Reached when the refusal names no path, so the error code is all there is to go by. Codes that
  // leave the user with the same remedy share a sentence. The cases have no break, because each
  // one ends the process.
  switch (err) {
    case Error::OutOfMemory:
    case Error::Oversized:
    case Error::ScreenLimit:
      command::fatal("ScreenLimit: the screen of '" + b + "' does not fit --max-bytes or the conversion limit");
    case Error::Timeout:
      // The host's screen socket did not answer: what was seen of the host.
      silent_refusal::fatal({silent_refusal::Form::screen, string(backing),
                             socket_witness::observeSessionHost(home, backing, shell_view, kScreenExchangeMs), {}, {}},
                            relayed);
    case Error::ScreenTimeout: command::fatal("ScreenTimeout: screen exchange for '" + b + "' exceeded 5 s");
    case Error::InvalidBacking:
    case Error::InvalidReply:
    case Error::ScreenInvalidReply: command::fatal("ScreenInvalidReply: invalid screen evidence for '" + b + "'");
    case Error::ReaderLimit:
    case Error::ScreenBusy:
      command::fatal("ScreenLimit: '" + b +
                     "' refused the read: four screen reads are in progress (retry later), or its screen exceeds "
                     "400x200 or 1 MiB (an attach from a terminal resizes it)");
    case Error::SessionAbsent:
    case Error::Version:
    case Error::ScreenUnavailable: command::fatal(kScreenUnsupported);
    case Error::Closed:
      command::fatal("ScreenUnavailable: '" + b + "' closed the screen read before its reply; try again");
    case Error::FileNotFound:
      // Its evidence is gone (moved aside under it): nothing needs updating.
      command::fatal("ScreenUnavailable: '" + b +
                     "' has no screen evidence (FileNotFound); the shell stays alive, and a shell started now has "
                     "screen evidence");
    default:
      command::fatal("ScreenUnavailable: screen evidence for '" + b + "' is unavailable (" + string(errorName(err)) +
                     "); shells without peek stay alive; update and start a normal new shell");
  }
}

// ---- the verb --------------------------------------------------------------------------------

void daemonHistory(string_view home, const command::HistoryArgs& args) {
  // With SIGPIPE ignored, writing to a closed pipe or socket returns an error that can be
  // reported. By default the signal would end the process without a message.
  signal::ignoreSigpipe();
  // The dispatcher routed the target here and refused an absent one.
  KEL_ASSERT(args.reference && args.handle && args.reference->name == *args.handle);
  const command::ShellReference& ref = *args.reference;
  const string handle(ref.name);
  // An expected backing is optional. When given, it goes along with the resolve, so a handle that
  // now leads to a different shell is refused and not read by mistake.
  auto expect = args.expect_backing.backingId();
  cli_verbs::refuseUnusableShellDirs(home, cli_verbs::relayedHere(args.local_only), cfg::kScreenAndRelayDirs);
  // A client on another host bounds this read below the waits on a stopped
  // daemon: what is seen of it is said at once.
  owning_daemon::refuseStoppedDaemon(home, "shell_resolve", cli_verbs::relayedHere(args.local_only));
  shell_rpc::RefusalToken refusal;
  auto backing = resolveShellReferenceFromDaemon(home, ref, expect, refusal, false);
  if (!backing) {
    // These cases have no break either: `*backing` is dereferenced below, so each branch must end
    // the process. A new case that returned would read the value of a failed result.
    switch (backing.error()) {
      case Error::LineageRetiredSlotReoccupied: fatalRetiredSlotReoccupied(home, expect ? *expect : handle);
      case Error::ShellHandleNotFound: cli_verbs::fatalNoShellOnThisHost(handle);
      case Error::StaleShellHandle: command::fatal("stale shell handle: " + handle);
      case Error::ShellExpectationMismatch: command::fatal("shell expectation mismatch: " + handle);
      case Error::LineageRetired: command::fatal("lineage retired: " + handle);
      default:
        fatalReadOnlyDaemonFailure(home, "shell_resolve", backing.error(), refusal,
                                   cli_verbs::relayedHere(args.local_only));
    }
  }
  auto cfg = cfg::shellDirs(home);
  if (!cfg) {
    // Ends the process when the error names a path. Otherwise control comes back, and the next
    // line reports the bare error with the path part dropped.
    cli_verbs::fatalIfNamed("", cfg.error(), cli_verbs::relayedHere(args.local_only));
    command::fatalFailed("dod config init", name_refusal::dropPath(cfg.error()));
  }
  auto socket = socket::getSocketPath(cfg->socket_dir, *backing);
  if (!socket) command::fatalWithError("session socket path", socket.error());
  if (const auto* tail = std::get_if<history_tail::Request>(&args.read)) {
    historyTail(home, handle, *backing, *socket, args, *tail);
  } else if (const auto* all = std::get_if<command::HistoryAll>(&args.read)) {
    historyAll(handle, *backing, *socket, *all, home, cli_verbs::relayedHere(args.local_only));
  } else {
    // std::get is right here because the two other kinds of read were ruled out above. A fourth
    // kind added to HistoryRead would throw at this point until it got a branch of its own.
    historyScreen(home, cfg->socket_dir, *backing, std::get<history_screen::Request>(args.read),
                  cli_verbs::relayedHere(args.local_only));
  }
}

}  // namespace kel::history_verb
