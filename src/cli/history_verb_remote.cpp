// Remote history: `kel history host/<shell>` runs the host's own
// `history --local-only` and stages what comes back before it reaches
// standard output, because it comes from another build and may be
// damaged, cut short or in an older form. Three modes: tail (the last rows,
// checked whole), all (streamed chunk by chunk, each checked before it is
// written) and screen (the visible screen, checked whole: plain lines or a
// JSON document). ssh's standard error is captured in memory and shown
// through the history escaping; nothing of it reaches a terminal raw.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/io_ctx.h"
#include "base/out_of_memory.h"
#include "cli/history_verb.h"
#include "cli/remote_runner.h"
#include "cli/io_bridge.h"
#include "datastruct/allocator.h"
#include "history/history_screen.h"
#include "session_host/history_page.h"
#include "session_host/history_tail.h"

namespace kel::history_verb {

using std::string;
using std::string_view;
using remote_runner::appendScreenChunk;
using remote_runner::escapedLines;
using remote_runner::historyCompletePrefix;
using remote_runner::historyEscapingValid;
using remote_runner::plainScreenValid;
using remote_runner::RemoteHandle;
using remote_runner::RemoteStderr;
using remote_runner::RemoteStderrRelay;
using remote_runner::RemoteVerb;
using remote_runner::runRemoteVerb;
using remote_runner::tailOutputValid;
using remote_runner::terminalSafe;

namespace {

// The longest silence allowed in a streamed run. It bounds the gap between signs of progress and
// not the total, so a long --all read may go on for minutes as long as bytes keep coming.
constexpr std::uint32_t kStallMs = 10000;
// The longest a remote screen read may take.
constexpr std::uint32_t kScreenMs = 10000;
// Limits how much of ssh's standard error a streamed run keeps. For --all, the number of bytes
// beyond it is reported to the user, so a cut message is not mistaken for a whole one.
constexpr std::size_t kStderrMax = 65536;

void writeOut(string_view bytes) { io_bridge::writeAll(STDOUT_FILENO, bytes); }
void writeErr(string_view bytes) { io_bridge::writeAll(STDERR_FILENO, bytes); }

// Before a stream's own sentence, which host's kel ran out of time: it
// sent nothing for the stall bound, or did not finish within `bound_ms`.
void tellUnfinished(string_view host, Error e, std::uint32_t bound_ms) {
  // The host name is escaped before it goes into a sentence for the terminal. NoProgress selects
  // the stalled wording, and another error the unfinished one, so the caller must pass the bound
  // that fits the error.
  const string shown = terminalSafe(host);
  writeErr((e == Error::NoProgress ? remote_runner::stalledSentence("history", shown, bound_ms)
                                   : remote_runner::unfinishedSentence("history", shown, bound_ms)) +
           "\n");
}

// The remote's lines, those naming its shells rewritten to name the host.
string namedForHere(const RemoteStderr& capture, string_view host, string_view bytes) {
  // The rewriter works on a stream, so finishText has to follow feedText to bring out what it
  // still holds. A new one is made for each call, and no partial line carries over between calls.
  remote_runner::RemoteKillStderrRewriter named{string(host), capture.there};
  string shown = named.feedText(bytes);
  shown += named.finishText();
  return shown;
}

// The capture receives the remote's bytes as they came, while the terminal gets them renamed for
// this host and then escaped. Renaming comes first because it has to recognise the original text.
void showStderr(RemoteStderr& capture, string_view host, string_view bytes) {
  if (bytes.empty()) return;
  capture.append(bytes);
  writeErr(escapedLines(namedForHere(capture, host, bytes)));
}

// Strips the whole run of line feeds: "x\n\n" becomes "x", and a string of line feeds alone
// becomes empty. runScreen needs this because it compares whole messages for equality.
string_view trimTrailingLineFeeds(string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

[[noreturn]] void fatalRemoteScreenUnsupported(string_view host) {
  command::fatal(remoteScreenUnsupportedSentence(host));
}

// Separate from the refusal above because the remedy differs: here the remote launcher is too old
// for the JSON form, and shells that can already serve it need no restart.
[[noreturn]] void fatalRemoteSchemaUnsupported(string_view host) {
  command::fatal("ScreenUnavailable: " + terminalSafe(host) +
                 "'s owning launcher does not support the selected screen JSON format. Update that launcher; "
                 "existing stamped shells need no restart. If the shell lacks stamped screen reads, preserve it and "
                 "start a normal new shell after updating Kel.");
}

// Starts ssh with its output and errors on pipes, so none of it reaches the terminal unchecked.
// Environment, stream behaviour and death signal are set before spawn(), which is when they take
// effect. The caller owns the child, and a failed spawn releases it.
Result<std::unique_ptr<process_compat::Child>> spawnStaged(std::span<const string> argv,
                                                           const ssh_command::CallerEnv& caller_env) {
  auto child = std::make_unique<process_compat::Child>(std::vector<string>(argv.begin(), argv.end()));
  auto env = caller_env.prepareChild();
  env.apply(*child);
  child->stdin_behavior = process_compat::StdIo::Ignore;
  child->stdout_behavior = process_compat::StdIo::Pipe;
  child->stderr_behavior = process_compat::StdIo::Pipe;
  child->parent_death_signal = SIGTERM;  // ssh ends with the verb
  KEL_TRY_VOID(child->spawn());
  return child;
}

// What a staged run reads: the request, the backing a screen read must show,
// and the run's bound.
struct StagedHistory {
  // Optional so that the struct can exist without a request, but runStagedHistory asserts that it
  // is set before choosing a mode.
  std::optional<command::HistoryRead> history;
  std::optional<string> expect_screen_backing;
  // Used by the tail run. The other two modes take their limits from the constants above and from
  // the user's --timeout.
  std::uint32_t bound_ms = 0;
};

// A remote that exited with a nonzero status is still a successful Result carrying that status, so
// exit 1 comes back as 1. Ending in another way, such as by a signal, leaves no exit status and
// becomes a Transport error.
Result<std::uint8_t> statusOf(const process_compat::Term& term) {
  if (term.kind != process_compat::Term::Kind::exited) return fail(Error::Transport);
  return static_cast<std::uint8_t>(term.value);
}

// Collects the complete output before judging it. On a nonzero remote status stdout is dropped and
// the remote's own message is shown. On zero, the output must match the rows and bytes requested
// before it is written, so a damaged tail prints nothing.
Result<std::uint8_t> runTail(std::span<const string> argv, const ssh_command::CallerEnv& caller_env,
                             const StagedHistory& verb, const history_tail::Request& request, string_view host,
                             RemoteStderrRelay& relay, RemoteStderr& capture) {
  auto child = KEL_TRY(spawnStaged(argv, caller_env));
  auto run = ssh::runSpawnedChildWithInput(*child, ssh::ChildBound::afterSetupMs(verb.bound_ms), request.max_bytes,
                                           std::nullopt);
  relay.finish();
  if (!run) return fail(run.error());
  showStderr(capture, host, run->stderr_bytes);
  const std::uint8_t status = KEL_TRY(statusOf(run->term));
  if (status != 0) return status;
  if (!tailOutputValid(run->stdout_bytes, request)) return fail(Error::InvalidHistoryOutput);
  writeOut(run->stdout_bytes);
  return 0;
}

// A whole scrollback may be too large to hold, so this mode writes while it reads. The price is
// that a late failure leaves output behind, which is why the end of the stream is examined again
// after the child has finished.
Result<std::uint8_t> runAll(std::span<const string> argv, const ssh_command::CallerEnv& caller_env,
                            const command::HistoryAll& all, string_view host, RemoteStderrRelay& relay,
                            RemoteStderr& capture) {
  auto child = KEL_TRY(spawnStaged(argv, caller_env));
  std::optional<std::int64_t> deadline;
  if (all.timeout_s) deadline = io_ctx::MonotonicMs::now().value() + std::int64_t{*all.timeout_s} * 1000;
  string pending;
  bool malformed = false;
  std::optional<Error> write_failure;
  std::optional<char> last_byte;
  const bool plain = all.format == history_page::Format::plain;
  ssh::StreamSink sink;
  sink.write = [&](string_view chunk) -> Result<void> {
    // VT and HTML bytes have no escaping to verify and pass straight through. Plain text takes the
    // buffered path below.
    if (!plain) {
      writeOut(chunk);
      if (!chunk.empty()) last_byte = chunk.back();
      return {};
    }
    pending.append(chunk);
    // A chunk can end in the middle of a unit, so only the complete prefix is checked and written,
    // and the rest waits. With 100 bytes pending and 96 complete, 96 go out and 4 stay to be
    // joined by the next chunk. Checking the 4 early would reject good output.
    const std::size_t ready = historyCompletePrefix(pending);
    string_view now(pending.data(), ready);
    if (!historyEscapingValid(now)) {
      // The stream reports a failing sink with one general error, so this flag records that the
      // content was at fault. The switch below reads it to choose the right sentence.
      malformed = true;
      return fail(Error::InvalidHistoryOutput);
    }
    writeOut(now);
    if (!now.empty()) last_byte = now.back();
    pending.erase(0, ready);
    return {};
  };
  // The host's refusal names its shells and commands for that host.
  sink.failure_stderr = [&](string_view bytes) -> Result<void> {
    writeErr(escapedLines(namedForHere(capture, host, bytes)));
    return {};
  };
  auto r = ssh::streamSpawnedChild(*child, kStallMs, deadline, kStderrMax, sink);
  relay.finish();
  if (!r) {
    switch (r.error()) {
      case Error::SinkFailed:
        if (malformed) command::fatal("ReadUnavailable: remote history output is malformed");
        command::fatalFailed("history output", write_failure.value_or(Error::BrokenPipe));
      case Error::DeadlineExceeded:
        tellUnfinished(host, r.error(),
                       static_cast<std::uint32_t>(
                           std::min<std::uint64_t>(std::uint64_t{all.timeout_s.value_or(0)} * 1000, 0xffffffffu)));
        command::fatal("ReadUnavailable: remote history read did not finish within --timeout " +
                       std::to_string(all.timeout_s.value_or(0)) + " s; the pages read are on stdout");
      case Error::NoProgress:
        tellUnfinished(host, r.error(), kStallMs);
        command::fatal("ReadUnavailable: remote history made no progress for 10 s");
      default: return fail(r.error());
    }
  }
  // The old-release sentence needs three signs together: exit status 1, no output, and a known
  // refusal in stderr. Text alone would not do, since a working remote might print similar words.
  if (r->term == process_compat::Term{process_compat::Term::Kind::exited, 1} && r->stdout_bytes == 0 &&
      (r->stderr_bytes.find("unknown option '--all' for 'history'") != string::npos ||
       r->stderr_bytes.find("unknown command 'history'") != string::npos)) {
    command::fatal("ReadUnavailable: remote kel on " + terminalSafe(host) +
                   " does not support 'history --all' (older release); update it or use --tail N");
  }
  // Shown after the test for an old release, so that case gives one local sentence without the
  // remote's usage error beside it.
  showStderr(capture, host, r->stderr_bytes);
  if (r->stderr_dropped) {
    writeErr("kel: " + std::to_string(r->stderr_dropped) + " more bytes of remote stderr were dropped\n");
  }
  const std::uint8_t status = KEL_TRY(statusOf(r->term));
  if (status != 0) return status;
  // Catches a plain stream cut short although the remote reported success: bytes still pending, or
  // a last byte that is no line feed. An empty history leaves `last_byte` unset and passes.
  if (plain && (!pending.empty() || (last_byte && *last_byte != '\n'))) {
    command::fatal("ReadUnavailable: remote history output is malformed");
  }
  return 0;
}

// Nothing goes to stdout until the whole document has been received and validated, so a consumer
// of the JSON gets a complete document or none.
Result<std::uint8_t> runScreen(std::span<const string> argv, const ssh_command::CallerEnv& caller_env,
                               const StagedHistory& verb, const history_screen::Request& request, string_view host,
                               RemoteStderrRelay& relay, RemoteStderr& capture) {
  string stage;
  // The full byte limit is reserved before ssh starts, so lack of memory is found while there is
  // no child to clean up. The ScreenLimit returned here becomes the staging sentence in the
  // `after` hook.
  if (!out_of_memory::attempt([&] { stage.reserve(request.max_bytes); })) return fail(Error::ScreenLimit);
  auto child = KEL_TRY(spawnStaged(argv, caller_env));
  const std::int64_t deadline = io_ctx::MonotonicMs::now().value() + kScreenMs;
  ssh::StreamSink sink;
  // The append is held to max_bytes, so a remote that ignores the limit sent to it cannot grow the
  // buffer further. Its failure comes back as SinkFailed, which is therefore told as output over
  // the limit.
  sink.write = [&](string_view chunk) { return appendScreenChunk(stage, request.max_bytes, chunk); };
  // The host's refusal names its shells and commands for that host.
  sink.failure_stderr = [&](string_view bytes) -> Result<void> {
    writeErr(escapedLines(namedForHere(capture, host, bytes)));
    return {};
  };
  auto r = ssh::streamSpawnedChild(*child, kStallMs, deadline, kStderrMax, sink);
  relay.finish();
  if (!r) {
    switch (r.error()) {
      case Error::DeadlineExceeded:
      case Error::NoProgress:
        // Its stall bound is its whole bound: either way it did not finish.
        tellUnfinished(host, Error::DeadlineExceeded, kScreenMs);
        command::fatal("ScreenTimeout: remote screen command exceeded 10 s");
      case Error::SinkFailed:
        command::fatal("ScreenLimit: remote screen output exceeds --max-bytes " + std::to_string(request.max_bytes));
      default: return fail(r.error());
    }
  }
  using O = history_screen::Output;
  if (r->term == process_compat::Term{process_compat::Term::Kind::exited, 1} && r->stdout_bytes == 0) {
    const string_view err = trimTrailingLineFeeds(r->stderr_bytes);
    // Compares the complete message, in the form with the usage hint and in the form without it. A
    // message that merely contains the same words is not taken for this refusal and is shown as it
    // came.
    auto refusedOption = [&](string_view option) {
      const string a = "kel: unknown option '" + string(option) + "' for 'history'.";
      const string b = "kel: unknown option '" + string(option) + "' for 'history'. Run 'kel help history' for usage.";
      return err == a || err == b;
    };
    // Both v3 forms send --schema-version, so either may be refused for it. The --styles option
    // goes with styled_v3 alone and is tested for that form next.
    if ((request.output == O::json_v3 || request.output == O::styled_v3) && refusedOption("--schema-version")) {
      fatalRemoteSchemaUnsupported(host);
    }
    if (request.output == O::styled_v3 && refusedOption("--styles")) fatalRemoteSchemaUnsupported(host);
    if (err.find("unknown option '--screen' for 'history'") != string_view::npos ||
        err.find("unknown command 'history'") != string_view::npos) {
      fatalRemoteScreenUnsupported(host);
    }
    // The remote's sentence advises a command typed on its own machine. When it matches exactly,
    // it is replaced by the one with the host in the target. Different wording falls through and
    // is shown as received.
    if (err == "kel: " + std::string(kScreenUnsupported)) {
      fatalRemoteScreenUnsupported(host);
    }
  }
  showStderr(capture, host, r->stderr_bytes);
  const std::uint8_t status = KEL_TRY(statusOf(r->term));
  if (status != 0) return status;
  // An empty document or one without its final line feed was cut short, even if the remote exited
  // with 0.
  if (stage.empty() || stage.back() != '\n') command::fatal("ScreenInvalidReply: remote screen output failed validation");
  if (request.output == O::plain) {
    if (!plainScreenValid(stage)) command::fatal("ScreenInvalidReply: remote screen output failed validation");
  } else {
    // Left empty when the user named no backing. Otherwise the validator gets the expected id, so
    // the check is made on this side as well as being requested of the remote.
    std::optional<string_view> expected;
    if (verb.expect_screen_backing) expected = *verb.expect_screen_backing;
    auto v = history_screen::validateJson(datastruct::heapAllocator(), stage, request.max_bytes, request.output,
                                          expected);
    if (!v) {
      if (v.error() == Error::ScreenUnavailable) fatalRemoteSchemaUnsupported(host);
      command::fatal(string(errorName(v.error())) + ": remote screen output failed validation");
    }
  }
  writeOut(stage);
  return 0;
}

// ssh's output checked before any of it reaches standard output. The
// remote status, or the error the runner reports; the mode's own refusals
// end the process.
Result<std::uint8_t> runStagedHistory(std::span<const string> argv, const ssh_command::CallerEnv& caller_env,
                                      const StagedHistory& verb, string_view host, RemoteStderrRelay& relay,
                                      RemoteStderr& capture) {
  KEL_ASSERT(verb.history.has_value());
  if (const auto* tail = std::get_if<history_tail::Request>(&*verb.history)) {
    return runTail(argv, caller_env, verb, *tail, host, relay, capture);
  }
  if (const auto* all = std::get_if<command::HistoryAll>(&*verb.history)) {
    return runAll(argv, caller_env, *all, host, relay, capture);
  }
  // The remaining alternative must be a screen request. std::get would throw for a kind of read
  // added later without a branch here.
  return runScreen(argv, caller_env, verb, std::get<history_screen::Request>(*verb.history), host, relay, capture);
}

}  // namespace

// Rebuilds the remote command line from the parsed arguments and packs the matching local reader
// with it. The two must stay in step: the limits and format sent in the words are the ones the
// reader checks the output against.
RemoteVerb remoteHistoryRequest(string_view alias, string_view name, const command::HistoryArgs& args) {
  RemoteVerb v;
  std::optional<string> expect_screen_backing;
  v.words = {"history", string(name)};
  if (const auto* tail = std::get_if<history_tail::Request>(&args.read)) {
    v.words.insert(v.words.end(), {"--tail", std::to_string(tail->rows), "--max-bytes", std::to_string(tail->max_bytes)});
  } else if (const auto* all = std::get_if<command::HistoryAll>(&args.read)) {
    v.words.emplace_back("--all");
    if (all->format == history_page::Format::vt) v.words.emplace_back("--vt");
    if (all->format == history_page::Format::html) v.words.emplace_back("--html");
    if (all->timeout_s) v.words.insert(v.words.end(), {"--timeout", std::to_string(*all->timeout_s)});
  } else {
    const auto& screen = std::get<history_screen::Request>(args.read);
    v.words.insert(v.words.end(), {"--screen", "--max-bytes", std::to_string(screen.max_bytes)});
    using O = history_screen::Output;
    if (screen.output != O::plain) v.words.emplace_back("--json");
    if (screen.output == O::json_v3) v.words.insert(v.words.end(), {"--schema-version", "3"});
    // The styled form needs three options together, so the words end in `--json --schema-version 3
    // --styles`. Plain output adds none of them.
    if (screen.output == O::styled_v3) v.words.insert(v.words.end(), {"--schema-version", "3", "--styles"});
  }
  if (auto id = args.expect_backing.backingId()) {
    v.words.insert(v.words.end(), {"--expect-backing", string(*id)});
    expect_screen_backing = string(*id);
  }
  v.bound_ms = 10000;
  v.timeout_sentence = "ReadUnavailable: remote history command did not finish within 10 s";
  // The request and the expected backing are copied into `staged`, and the lambda below holds its
  // own copy of that and of the host name. The run can then take place after the arguments and
  // views passed to this function are gone.
  const StagedHistory staged{args.read, expect_screen_backing, v.bound_ms};
  // The staged run reads ssh's standard error itself.
  v.prepare_stderr = [](RemoteStderr& capture, RemoteStderrRelay& relay) { relay.prepare(&capture, false); };
  v.run = [staged, host = string(alias)](std::span<const string> argv, const ssh_command::CallerEnv& caller_env,
                                         RemoteStderrRelay& relay, RemoteStderr& capture) {
    return runStagedHistory(argv, caller_env, staged, host, relay, capture);
  };
  if (std::holds_alternative<history_screen::Request>(args.read)) {
    // Acts on errors alone. A remote that ran and exited nonzero returns at once, since its own
    // message has already been shown. Tail and --all set no hook.
    v.after = [](const Result<std::uint8_t>& status, orchestrator::SessionOrchestrator&) {
      if (status) return;
      const Error e = status.error();
      const bool timeout = e == Error::Timeout || e == Error::ExecTimeout;
      if (e == Error::OutOfMemory || e == Error::ScreenLimit) {
        command::fatal("ScreenLimit: remote screen staging allocation failed");
      }
      if (timeout) command::fatal("ScreenTimeout: remote screen command exceeded 10 s");
      command::fatal("ScreenUnavailable: remote screen transport failed (" + string(errorName(e)) + ")");
    };
  }
  return v;
}

// The target's name serves as the host in messages, and the shell's name becomes the argument of
// the remote command. Ending the process is left to the runner, which the declaration relies on by
// promising no return.
void runRemoteHistory(string_view home, const RemoteHandle& remote, const command::HistoryArgs& args) {
  runRemoteVerb(home, remote, remoteHistoryRequest(remote.target.name, remote.name, args));
}

// Differs from the local kScreenUnsupported in the command it suggests: for a host `box` it reads
// `kel history box/<new-target>`, which can be typed on this machine.
std::string remoteScreenUnsupportedSentence(std::string_view host) {
  return "ScreenUnavailable: screen expectations are unsupported on this shell. Update Kel on the target "
         "host and start a normal new shell; then run kel history " + terminalSafe(host) +
         "/<new-target> --screen --json on that new shell to obtain a screen hash.";
}

}  // namespace kel::history_verb
