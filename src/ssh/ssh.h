// The SSH process layer: how every outside command of the remote road runs
// (bounded collecting runs on two engines, streaming runs, bounded reaping
// with a capped detached reaper) and how a failed `ssh` is told to users
// (failure classification and the pool's failure record).
//
// Bounded runs guarantee, whatever happens: both output streams collected up
// to a cap, optional input fed, the command killed when its time is up, the
// child reaped and its pipes closed before the call returns.
//   - The threaded engine (runSpawnedChildWithInput, runBoundedInScope) reads
//     each stream on a reader thread, feeds input on a writer thread and
//     watches the child from the calling thread on its pidfd; every thread
//     is joined before it returns. At its deadline it SIGKILLs the child as a
//     unit (supervised group, else a group it leads, else the pid).
//   - The polling engine (runBoundedChildDetailed) works on the calling
//     thread with poll(2): SIGTERM (scope child) or SIGKILL to the group
//     (scope group) at the deadline, a grace, then SIGKILL.
// Neither judges the exit status: it is reported in `term`.
//
// A waitpid that answers ECHILD (someone else in the process collected the
// child) ends a watch as reaped with the termination `unknown` 0: a run never
// spins and never invents an exit status.
//
// Reaping: reapChildBounded ends a child this process holds; reapPidBounded
// ends a process known by pid, after opening a pidfd on it and verifying its
// executable (".../ssh") and command line, and signals only through that
// pidfd, so a reused pid is never hit; spawnDetachedReaper hands a pid to a
// detached thread that waits for it (at most 64 live per process).
//
// Any thread; runs share nothing but the detached-reaper counters. Warnings
// go to scope "ssh_pool".
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "session_host/process_compat.h"
#include "session_host/release_authority.h"
#include "ssh/ssh_executable.h"

namespace kel::ssh_command {
struct CallerEnv;
}

namespace kel::ssh {

using Term = process_compat::Term;

// ---- bounded child runs ------------------------------------------------------

struct RunResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  Term term;
};

// The deadline of a threaded run: counted from the moment the readers run
// and the pidfd is open, or an absolute monotonic instant shared by steps.
struct ChildBound {
  enum class Kind : std::uint8_t { after_setup_ms, until_monotonic_ms };
  Kind kind = Kind::after_setup_ms;
  std::int64_t value = 0;
  static ChildBound afterSetupMs(std::uint32_t ms) { return {Kind::after_setup_ms, ms}; }
  static ChildBound untilMonotonicMs(std::int64_t at) { return {Kind::until_monotonic_ms, at}; }
};

// `child`: kills reach the command alone; `group`: the command gets a
// supervised process group of its own and kills reach all of it.
enum class ChildScope : std::uint8_t { child = 0, group = 1 };

enum class PipeDrainOutcome : std::uint8_t { data, eof, would_block };
enum class BoundedKillSignal : std::uint8_t { term, kill };
struct BoundedTimeoutInfo {
  std::uint32_t elapsed_ms = 0;
  BoundedKillSignal killed_signal = BoundedKillSignal::term;
};

struct PollWaitOutcome {
  enum class Kind : std::uint8_t { reaped, timed_out, child_missing };
  Kind kind = Kind::timed_out;
  pid_t pid = 0;
  int status = 0;
};

inline constexpr std::size_t kPollingOutputMax = 65536;

// Runs a spawned child whose stdout and stderr are pipes (and stdin a pipe
// when `input` is given) to its end or its bound. The child comes back
// reaped, its pipes closed, its group finished and `term` recorded.
// ExecTimeout (output discarded), StdoutStreamTooLong, StderrStreamTooLong,
// a reader's error, a thread start failure.
Result<RunResult> runSpawnedChildWithInput(process_compat::Child& child, ChildBound bound,
                                           std::size_t max_output_bytes,
                                           std::optional<std::string_view> input);

// Spawns `argv` (stdin not connected) and runs it on the threaded engine.
Result<RunResult> runBoundedInScope(std::span<const std::string> argv,
                                    const ssh_command::CallerEnv& caller_env, std::uint32_t timeout_ms,
                                    std::size_t max_output_bytes, ChildScope scope);

// Spawns `argv` and runs it on the polling engine. ProbeDeadline on time-out
// (with `timeout_info` filled when given).
Result<RunResult> runBoundedChildDetailed(std::span<const std::string> argv,
                                          const ssh_command::CallerEnv& caller_env,
                                          std::uint32_t budget_ms, std::uint32_t kill_grace_ms,
                                          BoundedTimeoutInfo* timeout_info, ChildScope scope,
                                          std::size_t max_output_bytes = kPollingOutputMax);

// One read of at most 4,096 bytes appended to `out`; past `max_output_bytes`
// StdoutStreamTooLong / StderrStreamTooLong and nothing appended.
Result<PipeDrainOutcome> pollDrainPipeBounded(int fd, std::string& out, std::size_t max_output_bytes,
                                              bool is_stderr);
// Reads a pipe non-blocking for at most 100 ms.
Result<void> drainPipeBounded(int fd, std::string& out, std::size_t max_output_bytes, bool is_stderr);
PollWaitOutcome pollWaitpidBounded(pid_t pid, std::uint32_t budget_ms, std::uint32_t poll_ms);
// The raw status a watch records when the child was collected behind its
// back (ECHILD): it decodes as `unknown` 0.
inline constexpr int kCollectedElsewhere = 0xFFFF;
Term decodeStatus(int status);
// Blocking wait, EINTR retried; kCollectedElsewhere when the child is not
// ours (any more).
int waitBlocking(pid_t pid);
// SIGKILL to the child as a unit: its supervised group, else the group it
// leads (spawned with pgid 0), else the pid.
void killSpawnedChild(process_compat::Child& child);

// The encoding in which a remote command travels on a riding session's
// stdin: every byte as a backslash and three octal digits, then one line
// feed (4 x length + 1 bytes of backslashes, digits and the line feed, safe
// through any shell input). RemoteCommandTooLong past 65,536 bytes,
// InvalidRemoteCommand for a NUL byte.
struct EncodedRemoteCommand {
  std::string bytes;
  static inline constexpr std::size_t kMax = 65536;
  static Result<EncodedRemoteCommand> init(std::string_view command);
};

// ---- release transfer staging ----------------------------------------------------

// Whether the staging child is this system's riding process, which reports
// why it did not start ssh on a refusal pipe (KEL_RIDE_REFUSAL_FD).
enum class StageRefusalSource : std::uint8_t { caller = 0, ride_verb = 1 };

// Starts the staging command, hands it the release token on stdin only
// (never argv, environment or a file), bounds its run (4,096 bytes per
// stream) and returns the reference it printed. ReleaseTransferStageRefused
// (a refusal, a failed exit, or output that is not exactly one reference),
// or the errors of the pipe, the spawn, the token write and the run. A
// failed exit whose last words are the sentence naming a file of the host's
// home carries that file as its refusal; given the ssh destination of that
// host (`reached`), a remedy that must run there is typed through the ssh
// that reaches it from here.
name_refusal::Refused<release_authority::Reference> runReleaseTransferStage(
    std::span<const std::string> argv, const release_authority::ReleaseAuthority& authority,
    std::uint32_t timeout_ms, std::string_view subject, StageRefusalSource refusal_source,
    const io_ctx::EnvMap* environment, const ssh_command::CallerEnv& caller_env, std::string_view reached = {});

// ---- reaping -------------------------------------------------------------------

struct ReapOutcome {
  enum class Kind : std::uint8_t { exited, signaled, abandoned };
  Kind kind = Kind::abandoned;
  pid_t pid = 0;
  int status = 0;
};

inline constexpr std::uint32_t kDetachedReaperCap = 64;

// SIGTERM, half the budget, SIGKILL, the other half, then a detached reaper.
// The child's stderr pipe is closed and its group finished on return.
ReapOutcome reapChildBounded(process_compat::Child& child, std::uint32_t budget_ms);
// Ends a process known only by pid after verifying it is an `ssh` whose
// command line holds `expected` (empty: no command-line check).
ReapOutcome reapPidBounded(pid_t pid, std::uint32_t budget_ms, std::string_view expected);
void spawnDetachedReaper(pid_t pid);

struct ReaperCounters {
  std::uint32_t live = 0;
  std::uint64_t refused = 0;
  std::uint64_t abandoned = 0;
};
// Defined in test builds only, where tests read it.
ReaperCounters reaperCounters();

// ---- streaming child runs ------------------------------------------------------

struct StreamSink {
  std::function<Result<void>(std::string_view chunk)> write;
  // Optional: the stderr captured so far when the run fails.
  std::function<Result<void>(std::string_view stderr_bytes)> failure_stderr;
};

struct StreamResult {
  std::uint64_t stdout_bytes = 0;
  std::string stderr_bytes;
  std::uint64_t stderr_dropped = 0;
  Term term;
};

// Hands every chunk of the child's stdout to `sink` as it arrives, keeps at
// most `stderr_max` bytes of stderr, and ends the child when it delivers no
// stdout for `stall_ms` (NoProgress) or `deadline_ms` passes
// (DeadlineExceeded). Takes both pipes over and closes them. Transport,
// SinkFailed, OutOfMemory.
Result<StreamResult> streamSpawnedChild(process_compat::Child& child, std::uint32_t stall_ms,
                                        std::optional<std::int64_t> deadline_ms,
                                        std::size_t stderr_max, const StreamSink& sink);

// ---- failure classification ----------------------------------------------------

enum class FailureKind : std::uint8_t {
  refused = 0,
  timed_out = 1,
  silent_timeout = 2,
  host_unreachable = 3,
  dns_failed = 4,
  lost = 5,
  socket_path_too_long = 6,
  unknown = 7,
  // A file of this home lay in the way of the connection (no ssh ran, or
  // the master it made could not be used); the failure's text is the
  // sentence naming the file and its remedy.
  local_file = 8,
};
std::string_view failureKindName(FailureKind kind);
// The user's words for a kind.
std::string_view description(FailureKind kind);

struct SessionOutcome {
  enum class Kind : std::uint8_t {
    unknown,
    establishing,
    established,
    transport_lost,
    remote_exit,
    ended_without_status,
  };
  Kind kind = Kind::unknown;
  std::uint8_t remote_code = 0;
};

struct Completion {
  enum class Kind : std::uint8_t { deadline, ssh_exit };
  Kind kind = Kind::ssh_exit;
  std::uint8_t code = 0;
};

struct FailureFacts {
  SessionOutcome session;
  Completion completion;
};

FailureKind classifyFailure(std::string_view stderr_bytes, FailureFacts facts);
// The one stderr line worth quoting; none for the capture placeholders.
std::optional<std::string_view> stderrReason(std::string_view stderr_bytes);

inline constexpr std::size_t kFailureTextMax = 2048;

}  // namespace kel::ssh

namespace kel::ssh_failure {

inline constexpr std::size_t kNameMax = 128;

// The name of the error behind a failure: 1 to 128 ASCII letters, digits or
// "_", as it crosses the owner wire.
struct Failure {
  std::array<char, kNameMax> bytes{};
  std::uint8_t len = 0;
  std::string_view code() const { return {bytes.data(), len}; }
  // None for a name outside the alphabet or length.
  static std::optional<Failure> fromName(std::string_view name);
  // A local error's name.
  static Failure local(Error error);
  bool operator==(const Failure& o) const { return code() == o.code(); }
};

}  // namespace kel::ssh_failure

namespace kel::ssh {

// A pool's record of its last establishment failure; guarded by the pool's
// mutex.
struct EstablishFailure {
  std::array<char, kFailureTextMax> buf{};
  std::size_t len = 0;
  bool attempted = false;
  FailureKind kind = FailureKind::unknown;
  std::optional<ssh_failure::Failure> ssh_error;

  void clear();
  // Sets attempted, kind and the text (cut at 2,048 bytes); ssh_error stays.
  void record(std::optional<std::string_view> reason, FailureKind kind);
  // A failure to obtain a master from the owner service: the owner wire's
  // text for `err` (naming `home` in its upgrade advice), its kind and error.
  void recordConnectionError(std::string_view home, Error err);
  std::string_view text() const { return {buf.data(), len}; }
};

}  // namespace kel::ssh

// ---- control receipts, claims and sockets ----------------------------------------
//
// Beside every ControlMaster socket `<stem>.sock` this system owns lie:
//   <stem>.lock                 the advisory flock that serialises every
//                               exclusive use of the master between processes
//                               (mode 0600, never removed)
//   <socket path>.identity      the receipt: exactly
//                               "<64 lower hex digest>:<inode>:<ctime_ns>", no
//                               line feed, at most 160 bytes; written after a
//                               fresh master was verified
//   <socket path>.establishing  the claim: "<64 lower hex digest>:<window ms>",
//                               no line feed, at most 75 bytes; written before
//                               a master is spawned, its mtime the start of
//                               the establishment
// A socket is ridden, exited or removed only when its receipt matches the
// current socket file (inode and change time) and the expected digest. The
// directories holding sockets (<home>/ssh, ssh/o2, ssh/p2) are kept 0700 and
// must be ours and not symbolic links (SshDirectoryInsecure).

namespace kel::ssh {

using Digest = std::array<std::uint8_t, 32>;

namespace control_receipt {

inline constexpr std::size_t kReceiptMax = 160;
inline constexpr std::size_t kClaimMax = 75;

struct Outcome {
  enum class Kind : std::uint8_t { verified, absent, establishing, unverified };
  Kind kind = Kind::unverified;
  Digest instance{};         // verified: SHA-256 of the receipt text
  __int128 socket_ctime = 0;  // establishing: the socket file's change time
};

std::string render(const Digest& digest, std::uint64_t inode, __int128 ctime_ns);
std::string renderClaim(const Digest& digest, std::uint32_t window_ms);
bool receiptIs(std::string_view socket_path, std::string_view expected);
// Never fails: every file-system problem becomes an outcome.
Outcome observe(std::string_view socket_path, const Digest& digest);
// What lies at the name of one of the socket's receipts (its identity or
// its establishment claim) that is not a regular file of this account, told
// as the refusal naming it; none when both are one or absent.
std::optional<name_refusal::Refusal> refusedReceipt(std::string_view socket_path);

}  // namespace control_receipt

inline constexpr std::size_t kControlPathMax = 4096;

class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(int fd) : fd_(fd) {}
  LockGuard(LockGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockGuard& operator=(LockGuard&& o) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { release(); }
  void release();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class EstablishmentWait : std::uint8_t { system, held };

struct ControlSocket {
  std::optional<ssh_executable::Binding> creator;
  std::string path;
  Digest digest{};
  EstablishmentWait establishment = EstablishmentWait::system;

  // The identity of a socket file: inode and status-change time (ns).
  struct Instance {
    std::uint64_t inode = 0;
    __int128 ctime_ns = 0;
    bool operator==(const Instance&) const = default;
  };

  struct Start {
    enum class Kind : std::uint8_t { verified, absent, establishing, unverified };
    Kind kind = Kind::absent;
    std::string path;  // verified
  };
  struct ListenerPid {
    enum class Kind : std::uint8_t { verified, no_answer, absent, unverified };
    Kind kind = Kind::no_answer;
    pid_t pid = 0;
  };
  struct Held;

  // BufferTooSmall past 4,096 bytes.
  static Result<ControlSocket> mint(std::string_view path, const Digest& digest);
  // A socket named on a riding command line: InvalidDigest unless the
  // digest is exactly 64 hex digits (either case); BufferTooSmall.
  static Result<ControlSocket> fromRideArguments(std::string_view path, std::string_view digest_hex);
  // A copy that never claims to hold the lock.
  ControlSocket dupe() const;
  bool eql(const ControlSocket& o) const { return path == o.path && digest == o.digest; }

  control_receipt::Outcome check() const { return control_receipt::observe(path, digest); }
  // Waits at most 19 s for another process's establishment.
  Start checkForStart() const;
  // Exclusive flock of the lock file, retried every 20 ms until the
  // monotonic deadline (one attempt at least): ChannelLockTimeout.
  Result<Held> lockUntil(std::int64_t deadline_ms) const;
  // The home whose ssh/o2 or ssh/p2 holds the socket: InvalidControlPath.
  Result<std::string_view> invokingHome() const;

 private:
  // One non-blocking attempt on the lock (creating its file).
  std::optional<LockGuard> tryLockOnce() const;
};

struct ControlSocket::Held {
  ControlSocket view;
  LockGuard guard;
  // Who accepted on the socket (SO_PEERCRED of a connection), for a
  // verified socket only.
  ListenerPid listenerPid(std::uint32_t timeout_ms) const;
};

// ".sock" replaced by ".lock": InvalidControlSocket, NoSpaceLeft.
Result<std::string> controlLockPathForSocket(std::string_view socket_path);
// Opens (creating it 0600 and its private directory when missing) the lock
// file of a socket: InvalidControlSocket, SshDirectoryInsecure, open errors.
Result<int> openControlLock(std::string_view socket_path);
// Makes sure the directory `dir` (and its parent when it is a pool
// directory under "ssh") exists, is ours, is no symbolic link and is 0700.
Result<void> ensurePrivateSocketDirectory(std::string_view dir);
// One attempt on an existing lock file; creates nothing.
std::optional<LockGuard> tryLockExistingControlSocket(std::string_view socket_path);
// <home>/ssh/o2: NoSpaceLeft past 4,096 bytes.
Result<std::string> pooledMasterDirectory(std::string_view home);
// None when a socket path of `socket_len` bytes fits OpenSSH's temporary
// bind name in a 104-byte socket address; the refusal line otherwise.
std::optional<std::string> controlPathBudgetRefusal(std::size_t home_len, std::size_t socket_len);
// The digits after the first "pid=" of `ssh -O check` output.
std::optional<std::int32_t> parseControlCheckPid(std::string_view text);
// "none", or the first four bytes of SHA-256 of the value as 8 hex digits.
std::string pathHash(std::optional<std::string_view> value);

}  // namespace kel::ssh
