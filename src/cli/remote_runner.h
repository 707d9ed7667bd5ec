// The runner of the shell verbs on another host: `wait`, `watch`, `label`,
// `kill`, `send`, `history`, `attention dismiss` and `attach` aimed at
// `host/<shell>` run this same executable on that host (`<remote home's launcher> <verb>
// --local-only ...`) over the host's ControlMaster and relay its standard
// output, standard error and exit status as their own.
//
// Pieces:
//   - the runner (remote_runner.cpp): the orchestrator for the host, the
//     remote command line with every word single-quoted, the ssh argument
//     vector that rides the master (or, for `watch`, a terminal session of
//     its own), the run bound with its watchdog, and the exit: the remote's
//     status, a remedy for an older launcher, or ssh's own failure;
//   - the stderr capture and relay (remote_runner_stderr.cpp): ssh's
//     standard error and, with OpenSSH 8.5 or later, its session log read
//     from a named pipe in the home, so that an exit status of 255 can be
//     told apart (the remote's own, or ssh's); the last 2048 bytes kept for
//     the refusal and failure checks; `kill` hints rewritten to name the
//     host;
//   - the launcher refusals and the history output checks
//     (remote_runner_texts.cpp), the terminal verbs' launcher diagnosis
//     (remote_runner_pty.cpp) and the hidden verbs an SSH road runs on this
//     host (cli/ssh_entry_verb.h);
//   - each verb's remote half, an area file of its verb: one request per
//     verb (<verb>_verb_remote.cpp); the staged history reads
//     (history_verb_remote.cpp) check tail, all and screen output before it
//     reaches standard output; the remote attach (attach_verb_remote.cpp).
//
// Client process. Threads: the main thread, one relay thread, in the plain
// mode a watchdog that kills ssh at the run's bound, and while the master
// is leased one thread that asks `ssh -V` (joined before the capture is
// made) and one that tells a connection slow to come (WaitNotice). The main thread reads the capture only after the relay has
// finished.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_start.h"
#include "cli/cli_verbs.h"
#include "cli/host_table.h"
#include "cli/command.h"
#include "remote/orchestrator.h"
#include "ssh/launch_diagnostics_transport.h"
#include "ssh/launch_diagnostics_wire.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_executable.h"

namespace kel::remote_runner {

using command::terminalSafe;
using host_table::HostRoute;

// A target on another host: the host as its route resolved it, the
// project roots of the client-registry rows that dial it, and the shell
// part of the target as the user wrote it, and the whole target word typed
// (what a refusal that is not the shell's own names).
struct RemoteHandle {
  RemoteHandle(const HostRoute& route, std::string shell, std::string typed_word = {})
      : target(route.target), sessions(route.sessions), name(std::move(shell)), typed(std::move(typed_word)) {}
  host_target::HostTarget target;
  std::vector<std::optional<std::string>> sessions;
  std::string name;
  std::string typed;
};

// The target word as typed: the routed spelling with the generation its
// expectation names put back ("lo2/s0.g1" where the parser kept "lo2/s0").
std::string typedTarget(const host_table::HandleTarget& target, const command::TargetExpectation& expected);

class RemoteStderr;
class RemoteStderrRelay;
class RemoteKillStderrRewriter;

// One remote verb request, filled by an adapter. What a verb does beyond
// running its words it hands over as hooks; the runner knows no verb.
struct RemoteVerb {
  std::vector<std::string> words;  // the verb word first; never empty
  std::string stdin_bytes;         // written to ssh's standard input (plain mode)
  std::string timeout_sentence;    // printed after "kel: " past the bound
  std::uint32_t bound_ms = 30000;
  std::size_t verb_words = 1;      // the leading words that name the verb to the user
  bool pin_attention_home = false;
  bool allocate_pty = false;
  // Masters made by an ssh executable since replaced are retired, as `kel
  // down` would, so that the verb still reaches its shell (a kill).
  bool retire_replaced_ssh = false;
  // Prepares the relay of ssh's standard error (relay.prepare) and what the
  // verb reads or rewrites in it; may end the process when the verb cannot
  // go on without it. None: the relay passes everything on.
  std::function<void(RemoteStderr& capture, RemoteStderrRelay& relay)> prepare_stderr;
  // Runs the built ssh command line and gives the remote's status, or the
  // error the runner reports. None: ssh runs plainly, with `stdin_bytes`,
  // under `bound_ms`.
  std::function<Result<std::uint8_t>(std::span<const std::string> argv, const ssh_command::CallerEnv& caller_env,
                                     RemoteStderrRelay& relay, RemoteStderr& capture)>
      run;
  // Told the run's outcome once the relay has finished, before the runner
  // reads it; may end the process with the verb's own sentence.
  std::function<void(const Result<std::uint8_t>& status, orchestrator::SessionOrchestrator& orch)> after;
  // The host's standard output, read line by line in the plain mode once its
  // standard input is written and rewritten to name the host (none: it
  // reaches this standard output untouched).
  std::shared_ptr<RemoteKillStderrRewriter> stdout_lines;
};

// Ends the process for a host's ssh binding that could not be had. The
// binding comes from the home's SSH owner service: a failure of the
// service itself (not of the ssh executable it names) says so,
// "kel: SSH creator refused: the SSH owner service of this home did not
// serve the request: <error>".
[[noreturn]] void fatalCreatorRefused(Error e);

// Retires every master of the host made by the ssh executable that has
// since been replaced (the plain one and the forwarding one), as `kel down`
// does; whether the owner service did.
bool retireReplacedMasters(std::string_view home, orchestrator::SessionOrchestrator& o);

// The host's orchestrator, not connected yet; a failure to build it ends
// the process with its refusal.
std::unique_ptr<orchestrator::SessionOrchestrator> buildRemoteVerbOrchestrator(std::string_view home,
                                                                               const host_target::HostTarget& target);

// The host's orchestrator with its master leased (`built`, when given, is
// one buildRemoteVerbOrchestrator made for `target`); every failure ends the
// process ("kel: <shown name> on <host>: <failure> (ssh exited 255): <cause>"
// for ssh's own; a replaced ssh executable or a failed owner service named as
// such). With `retire_replaced`, masters made by an ssh executable that
// has since been replaced are retired (one line says so) and the host is
// reached anew. Also used by remote attach.
// A connection the agent gate's cool-off held back (no ssh ran) ends with
// coolOffSentence of `typed` (the target word; `shown_name` when empty); a
// file of this home in the way ends as a refusal of that file does here
// (fileRefusalSentence, status 1). A cool-off the gate waits out is told
// before the wait, and a connection still not made after WaitNotice's
// delay says what it waits for.
std::unique_ptr<orchestrator::SessionOrchestrator> connectRemoteVerbOrchestrator(
    std::string_view home, const host_target::HostTarget& target, std::string_view shown_name,
    bool retire_replaced = false, std::unique_ptr<orchestrator::SessionOrchestrator> built = nullptr,
    std::string_view typed = {});

// The line of a connection to `host` (dialed as `dial`) that the agent
// gate's cool-off held back, so that no ssh ran, naming `typed`, the word
// the user typed: what happened and how long to wait.
std::string coolOffSentence(std::string_view typed, std::string_view host, std::string_view dial);

// "'<typed>': <why>": a connection to the host of `typed` that a file of
// this home stopped, told by `why`, the file's sentence.
std::string fileRefusalSentence(std::string_view typed, std::string_view why);
// A remote verb past its bound: which host's kel did not finish, and
// within how long ("the remote `kel label` on box1 did not finish within
// 30000 ms, so kel closed its ssh session"); `host` is safe for the
// terminal.
std::string unfinishedSentence(std::string_view verb, std::string_view host, std::uint32_t bound_ms);
// A remote verb that sent nothing for `stall_ms`: "the remote `kel history`
// on box1 sent nothing for 10000 ms, so kel closed its ssh session".
std::string stalledSentence(std::string_view verb, std::string_view host, std::uint32_t stall_ms);

// The sentence of a file of this home that stopped the connection (the
// pool's failure of that kind), or none.
std::optional<std::string> fileInTheWay(const std::optional<ssh::EstablishFailed>& failure);

// How long the agent gate will hold a connection to the orchestrator's host
// back before it tries (0: not at all, or longer than `bound_ms` less a
// margin, which it refuses at once), read before connecting.
inline constexpr std::int64_t kCoolOffMarginMs = 1000;
std::int64_t waitedCoolOffMs(orchestrator::SessionOrchestrator& o, std::uint32_t bound_ms);
// The same for the host dialled as `dial`, with the agent the gate of this
// process names.
std::int64_t waitedCoolOffMs(std::string_view dial, std::uint32_t bound_ms);
// "kel: connections to <host> failed a moment ago, so kel waits <N> s
// before it tries again".
std::string coolOffWaitLine(std::string_view host, std::int64_t left_ms);

// A line written to `fd` once `after_ms` pass before the value dies: what a
// verb waits for, told while it waits.
class WaitNotice {
 public:
  static constexpr std::uint32_t kAfterMs = 2000;
  WaitNotice(int fd, std::string line, std::uint32_t after_ms = kAfterMs);
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

 private:
  io_ctx::ResetEvent done_;
  std::optional<thread_start::Thread> thread_;
};

// "kel: waiting for the SSH connection to <host> (at most <N> s)".
std::string connectingLine(std::string_view host, std::uint32_t bound_ms);

// The ssh words that run a command on `target` from here, as kel's own ssh
// reaches it (its destination, with the config file KEL_SSH_CONFIG names);
// empty when a word of them would print escaped.
std::string sshWordsTo(const host_target::HostTarget& target);
// The same for the host's SSH destination `dial`.
std::string sshWordsTo(std::string_view dial);

// Runs the request on the host and ends the process with its outcome.
[[noreturn]] void runRemoteVerb(std::string_view home, const RemoteHandle& remote, RemoteVerb verb);

// ---- the adapters of wait, watch, label and attention dismiss (their verbs
// remote halves, <verb>_verb_remote.cpp); the other verbs declare theirs in
// their own headers ----
[[noreturn]] void runRemoteWait(std::string_view home, const RemoteHandle& remote, std::uint32_t timeout_s);
[[noreturn]] void runRemoteWatch(std::string_view home, const RemoteHandle& remote, std::string_view until,
                                 std::uint32_t timeout_s);
[[noreturn]] void runRemoteLabel(std::string_view home, const RemoteHandle& remote,
                                 std::optional<std::string_view> expect_backing, command::Words label_words);
[[noreturn]] void runRemoteDismiss(std::string_view home, const RemoteHandle& remote,
                                   std::optional<std::string_view> id, bool json);

// The words of each adapter's request (before "--local-only" goes in second).
RemoteVerb remoteWaitRequest(std::string_view name, std::uint32_t timeout_s);
RemoteVerb remoteWatchRequest(std::string_view name, std::string_view until, std::uint32_t timeout_s);
RemoteVerb remoteDismissRequest(std::string_view name, std::optional<std::string_view> id, bool json);
RemoteVerb remoteLabelRequest(std::string_view name, std::optional<std::string_view> expect_backing,
                              command::Words label_words);
// (T + 30) × 1000 ms, saturating at 2^32 - 1.
std::uint32_t remoteWaitBoundMs(std::uint32_t timeout_s);

// ---- the remote command line ----

inline constexpr std::size_t kRemoteWordMax = 8192;
// The word in single quotes, each quote inside as '"'"'; BufferTooSmall
// when the quoted form passes 8192 bytes.
Result<std::string> quoteRemoteWord(std::string_view word);
// KEL_HOME=W [KEL_ATTENTION_HOME=W] [<observation> ]<W's launcher> 'w1' 'w2' …,
// W the remote home as a shell word ("~/" left unquoted), run only when that
// launcher can be run; otherwise the host says it has no kel installed and
// names the start of `host` that installs it (exit 1).
Result<std::string> remoteVerbCommandText(std::string_view remote_home, std::string_view host,
                                          std::span<const std::string> words, bool pin_attention_home,
                                          std::optional<std::string_view> observation);

// ---- the stderr capture ----

class RemoteStderr {
 public:
  static constexpr std::size_t kTailMax = 2048;
  static constexpr std::size_t kProbeMax = 2048;
  enum class Mode : std::uint8_t { prefix, diagnostic, passthrough };

  RemoteStderr() = default;
  RemoteStderr(const RemoteStderr&) = delete;
  RemoteStderr& operator=(const RemoteStderr&) = delete;
  ~RemoteStderr() { closeLog(); }

  // Sweeps stale session logs of the home, probes `ssh -V` and, for
  // OpenSSH 8.5 or later, creates the session-log pipe. Never fails: any
  // problem leaves the log off.
  void init(std::string_view home, std::string_view ssh_executable);
  // The same with the version already asked of the pinned executable.
  void initKnowingVersion(std::string_view home, bool session_log_supported);
  // Keeps the last 2048 bytes of everything appended.
  void append(std::string_view bytes);
  std::string_view tail() const { return tail_; }

  // One session-log line: updates `session` and says whether it is chatter
  // to hide.
  bool observe(std::string_view line);
  static std::string_view visibleDiagnostic(std::string_view line);
  // Classifies session-log bytes; returns the visible text.
  std::string classifyLog(std::string_view bytes);
  // What is left in the line buffer, as a last line.
  std::string finishLog();

  bool passThrough(std::uint8_t code) const;
  ssh::FailureKind failure(std::uint8_t code) const;
  static void printSessionEnd(const ssh::SessionOutcome& session);
  // Closes the pipe, deletes it and forgets its path.
  void closeLog();

  const std::optional<std::string>& logPath() const { return log_path_; }
  int logFd() const { return log_fd_; }

  ssh::SessionOutcome session;
  // The ssh words that run a command on the host from here (sshWordsTo),
  // for the remedies of the refusals its lines carry; set by the runner.
  std::string there;

 private:
  std::string tail_;
  std::optional<std::string> log_path_;
  int log_fd_ = -1;
  std::string probe_;
  Mode mode_ = Mode::prefix;
};

// The OpenSSH version `ssh -V` printed allows the session log (8.5 or later).
bool sessionLogSupported(std::string_view version_output);
// One bounded `ssh -V` of that executable: whether it can keep a session
// log. A failed run, a non-zero exit or an unreadable answer say no.
bool probeSessionLog(std::string_view ssh_executable);

// `ssh -V` asked before the executable is pinned, on a thread of its own, so
// that it runs beside the connection to the host instead of after it: the
// ssh the PATH names is asked at once, and its answer stands for the pinned
// executable only when that is the very file that ran (the same path, device,
// inode and change time, captured before and after the run; a write to the
// file or a rename over it moves its change time). Any other pinned file is
// asked in line, as if nothing had been asked before.
class EarlySessionLogProbe {
 public:
  // Starts the question; no thread (none could start, or no ssh on PATH)
  // leaves every answer to the in-line road.
  void start();
  // Whether `pinned` can keep a session log. Waits for the early question.
  bool supportedBy(const ssh_executable::Image& pinned);
  ~EarlySessionLogProbe() { thread_.join(); }

 private:
  std::optional<ssh_executable::Image> before_;
  std::optional<ssh_executable::Image> after_;
  bool supported_ = false;
  thread_start::Thread thread_;
};
// Removes every ".ssh-events-<pid>-<hex>" named pipe of the home owned by
// this user whose process is gone; touches nothing else.
void sweepStaleSessionLogs(std::string_view home);

// ---- the kill-hint rewriter ----
// Another host's kel words its refusals for its own user: a command in them
// names that host's shells bare, and "this host" is that host. Each line
// such a refusal prints, as kill, send and history relay it, is rewritten to
// name the shells as <host>/<handle>, and a command it says to run on that
// host as the ssh command that runs it there from here; any other line
// passes unchanged. A line closed by the fields of what lay at a name of
// that host's home (name_refusal::withFields) is told from the fields: the
// verb's words before the sentence, "on <host>, " and the sentence with its
// remedy typed through that ssh (name_refusal::thereSentence).

class RemoteKillStderrRewriter {
 public:
  // The longest line held back to be read whole: a refusal that lists the
  // kel processes it could not place (at most 4,096 pids, twice) fits.
  static constexpr std::size_t kLineMax = 131072;
  // `there`: the ssh words that run a command on that host from here, as
  // `ssh_command::sshWordsFor` gives them for the host's destination (empty:
  // "ssh <host>").
  // `only_fields`: the other lines pass unchanged (an attach's).
  explicit RemoteKillStderrRewriter(std::string host, std::string there = {}, bool only_fields = false)
      : host_(std::move(host)), there_(there.empty() ? "ssh " + host_ : std::move(there)), only_fields_(only_fields) {}
  // The same for the lines a verb there prints on its standard output, which
  // carry no "kel: " and no fields: only the sentences that name a shell or
  // a file of that host are rewritten.
  static RemoteKillStderrRewriter forStdout(std::string host, std::string there = {}) {
    RemoteKillStderrRewriter r(std::move(host), std::move(there));
    r.stdout_ = true;
    return r;
  }
  // Feeds bytes; returns what goes on.
  std::string feedText(std::string_view bytes);
  // The partial line held at the end of the stream.
  std::string finishText();
  // A complete line (without its newline) rewritten, or none.
  std::optional<std::string> rewriteLine(std::string_view line) const;

 private:
  bool mayStillMatch() const;
  std::string host_;
  std::string there_;
  std::string buf_;
  bool passthrough_line_ = false;
  bool only_fields_ = false;
  bool stdout_ = false;
};

// ---- staged send diagnostics ----

struct StagedSendStderr {
  static constexpr std::size_t kMax = 65536;
  std::string bytes;
  std::uint64_t dropped = 0;
  void add(std::string_view b);
  // The text written to standard error after the send (older hosts'
  // refusal lines rewritten to name the host, remedies typed through
  // `there`, the ssh words that reach it).
  std::string render(std::string_view host, std::string_view backing, std::string_view there = {}) const;
};

// ---- the relay ----

class RemoteStderrRelay {
 public:
  RemoteStderrRelay() = default;
  RemoteStderrRelay(const RemoteStderrRelay&) = delete;
  RemoteStderrRelay& operator=(const RemoteStderrRelay&) = delete;
  ~RemoteStderrRelay() { finish(); }

  // Creates the pipes and starts the thread; a failure leaves a threadless
  // relay (and the capture without its log).
  void prepare(RemoteStderr* capture, bool pipe_stderr);
  void forward(std::string_view bytes);
  // Stops the thread (draining at most 65536 bytes more). Safe to repeat.
  void finish();
  bool hasThread() const { return thread_.joinable(); }
  // The write end for ssh's standard error, or -1.
  int writer() const { return writer_; }
  void closeWriter();

  StagedSendStderr* staged_send = nullptr;
  RemoteKillStderrRewriter* kill_rewriter = nullptr;

 private:
  void run();
  RemoteStderr* capture_ = nullptr;
  thread_start::Thread thread_;
  int fd_ = -1;
  int writer_ = -1;
  int log_fd_ = -1;
  int completion_read_ = -1;
  int completion_write_ = -1;
};

// ---- remote PTY diagnostics (remote_runner_pty.cpp) ----

// For a remote verb run in a terminal (watch, interactive attach) the
// launcher's refusal cannot be read from standard error: before the run an
// observer is armed on the host and the run carries its assignment; after
// it, the observer tells whether the host's launcher took the invocation.
// Any failure along the way silently drops the diagnosis.
class RemotePtyDiagnostics {
 public:
  enum class Phase : std::uint8_t { disabled, prepared, bound, finished };

  RemotePtyDiagnostics() = default;
  RemotePtyDiagnostics(const RemotePtyDiagnostics&) = delete;
  RemotePtyDiagnostics& operator=(const RemotePtyDiagnostics&) = delete;
  ~RemotePtyDiagnostics() { cancel(); }

  // Arms an observer on the orchestrator's host when `enabled` and the
  // orchestrator is remote; the host name is the route's alias.
  void init(orchestrator::SessionOrchestrator& orch, std::string_view host, launch_diagnostics_wire::Verb verb,
            bool enabled);
  // The assignment the remote command carries, when an observer is armed.
  std::optional<std::string> assignment() const;
  // The final ssh invocation; a vector that cannot be joined drops the
  // observer.
  void bindArgv(std::span<const std::string> argv);
  void cancel();
  // After ssh ended with `exit_status` (none: it never started): prints the
  // launcher's rejection, if the observer reported one.
  void complete(std::optional<std::uint8_t> exit_status);

  Phase phase() const { return phase_; }
  std::string_view reference() const { return reference_.view(); }

 private:
  Phase phase_ = Phase::disabled;
  std::string host_;
  launch_diagnostics_wire::Verb verb_ = launch_diagnostics_wire::Verb::attach;
  launch_diagnostics_wire::Reference reference_;
  std::optional<launch_diagnostics_transport::Prepared> prepared_;
  std::string command_;
};
// The two lines printed when a host's launcher rejected a terminal verb.
std::string remotePtyRejection(std::string_view host, launch_diagnostics_wire::Verb verb, bool read_only_check);

// ---- launcher refusals ----

enum class RemoteLauncherRefusal : std::uint8_t { local_only, send_guard, human_answer, relay_provenance,
                                                  send_refusal_host };
std::optional<RemoteLauncherRefusal> parseLauncherRefusal(std::uint8_t code, std::string_view verb,
                                                          std::string_view tail);
std::string launcherRemedy(RemoteLauncherRefusal refusal, std::string_view host);

// ---- history staging ----

// Valid UTF-8, no control other than the line feed, nothing from U+007F to
// U+009F, every backslash "\x" and two lower-case hexadecimal digits.
bool historyEscapingValid(std::string_view text);
// A plain screen's lines: at most 200, none ending in a space, each
// reproduced exactly by decoding and re-escaping.
bool plainScreenValid(std::string_view text);
// The bytes of a plain all-read chunk that may be checked now; the rest (an
// escape or a UTF-8 sequence cut at the chunk's end, at most 3 bytes) waits
// for the next chunk.
std::size_t historyCompletePrefix(std::string_view text);
// Each line through the history escaping, line feeds unchanged; a carriage
// return that ends a line (or the text) is dropped, not escaped.
std::string escapedLines(std::string_view text);
// Adds a chunk of a staged screen read: ScreenLimit when it does not fit in
// what is left of `max_bytes`.
Result<void> appendScreenChunk(std::string& stage, std::uint32_t max_bytes, std::string_view chunk);
// The check of a staged tail read.
bool tailOutputValid(std::string_view out, const history_tail::Request& request);

// Clears the target's cool-off stamp when it was armed no later than
// `observed_ms`; failures are logged.
void clearTargetCooloffAfterCliRpcSuccess(std::string_view home, std::string_view target, std::int64_t observed_ms);

}  // namespace kel::remote_runner
