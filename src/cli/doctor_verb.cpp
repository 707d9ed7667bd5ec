// `kel doctor`: the supervisor and its one worker. The supervisor (the
// process the user started) resolves the target, installs its SIGINT and
// SIGTERM handler and forks the worker into a process group of its own; the
// worker runs the pipeline, prints the report (and writes the bundle) and
// exits with the report's code. Whatever the worker started lives in its
// group, which the supervisor SIGKILLs once the worker is done or the run is
// cancelled, so the whole diagnosis ends with it.
//
// Client process, main thread; the worker is a forked copy of it. The
// signal handler stores two atomics and writes one byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "agent/agent_route.h"
#include "base/config.h"
#include "base/errno_error.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/log.h"
#include "base/test_seams.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/doctor_verb.h"
#include "cli/exit_codes.h"
#include "cli/io_bridge.h"
#include "doctor/doctor.h"
#include "doctor/doctor_bundle.h"
#include "doctor/doctor_private.h"
#include "ssh/host_config.h"
#include "state/session_state.h"

namespace kel::doctor_verb {

using cli_verbs::buildIdentityJson;
using cli_verbs::buildIdentityText;
using cli_verbs::HostRoute;
using cli_verbs::HostTable;
using cli_verbs::hostTableOf;
using cli_verbs::qualifiedSpelling;
using cli_verbs::resolveKelHome;
using cli_verbs::resolveKelHomeOrFatal;
using command::terminalSafe;

namespace {

using std::string;
using std::string_view;


// Bounds the wait for a process already sent SIGKILL; one stuck in the kernel may not die at once,
// and the supervisor must not hang on it.
constexpr std::int64_t kReapDeadlineMs = 2000;
// The longest that wait() goes without looking at doctor_cancelled again. A signal normally ends
// the poll sooner, through the wake pipe or EINTR.
constexpr int kPollMs = 1000;

// Runs between any two instructions of the main thread, so it keeps to lock-free stores and
// write(2). The flag is set before the byte is written, so a poll woken by the byte finds the run
// cancelled. errno is put back because the interrupted code may be about to test it.
extern "C" void doctorSignalHandler(int) {
  const int saved = errno;
  doctor_cancelled.store(true);
  const int fd = doctor_wake_fd.load();
  if (fd >= 0) {
    const char one = 1;
    (void)!::write(fd, &one, 1);
  }
  errno = saved;
}

// Shared by a spelling that does not parse and a bare name nobody knows; the user sees one message
// for both.
[[noreturn]] void fatalDoctorTarget() {
  command::fatal("doctor failed: invalid target. Expected [host:]path, a local name, or omit for localhost:<cwd>");
}

Error pipeError(int err) {
  return errno_error::fromErrno(err, {{EMFILE, Error::ProcessFdQuotaExceeded}, {ENFILE, Error::SystemFdQuotaExceeded}},
                                Error::Unexpected);
}

// Takes the descriptor by reference and leaves -1 behind, so closing the same variable twice does
// nothing the second time and cannot hit a reused number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The result points into `table` and is valid only as long as the table is; nullptr when no route
// has that name.
const HostRoute* routeFor(const HostTable& table, string_view alias) {
  for (const auto& r : table.routes) {
    if (r.target.name == alias) return &r;
  }
  return nullptr;
}

// A bare name the system already knows: the host registry (as the verb
// read it), the client registry (whose destination is kept), or a literal
// ssh alias.
std::optional<doctor::Target> readKnownDoctorTarget(string_view home, const doctor::Target& given,
                                                    const Result<std::optional<host_config::Config>>& registry) {
  // For a bare name an unreadable registry means "not known", and the caller ends the process. An
  // absent registry is no error: the search goes on with the client registry.
  if (!registry) return std::nullopt;
  if (*registry) {
    for (const auto& e : (*registry)->hosts) {
      if (e.display_name == given.host) return given;
    }
  }
  auto state = session_state::readHomeState(home, session_state::ClientRegistryReadMode::strict);
  if (!state) return std::nullopt;
  // The first session with this host decides. One with an empty ssh_host still makes the name
  // known, but leaves the destination as it was given.
  for (const auto& s : state->sessions) {
    if (s.host != given.host) continue;
    doctor::Target t = given;
    if (!s.ssh_host.empty()) t.destination = s.ssh_host;
    return t;
  }
  if (doctor::isKnownSshAlias(given.host)) return given;
  return std::nullopt;
}

struct ResolvedDoctorTarget {
  doctor::Target target;
  std::optional<string> shell;  // as the target's daemon is asked
};

// Settles what is diagnosed before anything is forked: the spelling is parsed, a bare name looked
// up, a remote target given its ssh destination and a qualified shell checked against that target.
// A refusal ends the process here, while there is no worker to clean up.
ResolvedDoctorTarget doctorRunTarget(string_view home, string_view cwd, const command::DoctorArgs& args) {
  auto spelling = doctor::resolveTargetSpelling(args.target, cwd);
  if (spelling.kind == doctor::TargetSpelling::Kind::invalid) fatalDoctorTarget();
  ResolvedDoctorTarget out;
  out.target = spelling.target;
  const bool bare_name = spelling.kind == doctor::TargetSpelling::Kind::bare_name;
  const bool qualified_shell = args.shell && args.shell->find('/') != string_view::npos;
  // The known-name lookup needs the host registry, and so does the host
  // table a remote target or a qualified shell is routed by: it is read
  // once for both (the lookup stays quiet about entries it skips, the
  // table's road says so), and the table goes on without a registry it
  // cannot read.
  const bool routed = !out.target.local() || qualified_shell;
  // Starts as a successful read of no registry, so a local target given in full, without a
  // qualified shell, skips the file altogether.
  Result<std::optional<host_config::Config>> registry = std::nullopt;
  if (bare_name || routed) {
    registry = host_config::readWithDiagnostics(
        home, routed ? host_config::ReadDiagnostics::emit : host_config::ReadDiagnostics::quiet);
  }
  if (bare_name) {
    auto known = readKnownDoctorTarget(home, spelling.target, registry);
    if (!known) fatalDoctorTarget();
    out.target = std::move(*known);
  }
  std::optional<HostTable> table;
  // The registry is moved into the table, so the known-name lookup above has to come first.
  if (routed) table = hostTableOf(home, registry && *registry ? std::move(*registry) : std::nullopt);
  // A destination the client registry supplied is kept. Without one, the route's is used only if
  // it differs from the host word; otherwise the target keeps none.
  if (!out.target.local() && !out.target.destination) {
    // The table's route is the host word resolved as every verb resolves it.
    if (const HostRoute* r = routeFor(*table, out.target.host); r && r->target.dial() != out.target.host) {
      out.target.destination = r->target.dial();
    }
  }
  if (args.shell) out.shell = string(*args.shell);
  if (qualified_shell) {
    auto q = qualifiedSpelling(*args.shell);
    const HostRoute* route = routeFor(*table, q->qualifier);
    // Compared by destination, not by spelling: if the qualifier `box` is routed to `devbox`, it
    // fits any target whose sshDestination() is `devbox`. A qualifier without a route is accepted
    // only for a local target.
    const bool names_target =
        route ? route->target.dial() == out.target.sshDestination() : out.target.local();
    if (!names_target) {
      const string host = terminalSafe(out.target.host);
      command::fatal("--shell " + terminalSafe(*args.shell) + " names host '" + terminalSafe(q->qualifier) +
                     "', but this run targets '" + host +
                     "'. Doctor reports on the target's shells only; name that host as the target, or drop the "
                     "qualifier to ask about '" + host + "'.");
    }
    out.shell = string(q->name);
  }
  return out;
}

// Used by the worker for pipeline errors and by runDoctor for the supervisor's own. Errors the
// user can act on become sentences; the rest are given by name.
string doctorPipelineFailureMessage(Error error, string_view home) {
  if (error == Error::InvalidTarget) {
    return "invalid target. Expected [host:]path, a local name, or omit for localhost:<cwd>";
  }
  if (error == Error::FutureSchema) {
    auto found = session_state::readSchemaVersion(home);
    return session_state::futureSchemaMessage(found ? *found : std::nullopt);
  }
  if (error == Error::SocketPathTooLong) {
    // A home past the socket path budget, which every other verb refuses too.
    const bool runtime = io_bridge::env(env_vars::Var::XDG_RUNTIME_DIR).value_or("").starts_with('/');
    return "SocketPathTooLong: the SSH control sockets of this run do not fit under " +
           string(runtime ? "XDG_RUNTIME_DIR" : "KEL_HOME") + "; set it to a shorter path";
  }
  if (error == Error::KelHomeNotAbsolute) {
    // The message may lie in this buffer, so it is copied into a string before the buffer goes out
    // of scope.
    kel_home::NotAbsoluteBuffer buf{};
    return string(kel_home::notAbsoluteMessageFor(buf, io_bridge::env(env_vars::Var::KEL_HOME).value_or("")));
  }
  return string(errorName(error));
}

struct WorkerOptions {
  // Borrowed from the frame of runDoctorSupervised, which the forked copy never leaves.
  const command::DoctorArgs* args = nullptr;
  string home;
  string cwd;
  std::optional<string> shell;
  // The diagnosis deadline, taken when the verb started (monotonic ms).
  std::int64_t deadline_mono_ms = 0;
};

// Ends the worker with "kel: <text><error>" (status 1) after tearing its
// private master down.
[[noreturn]] void doctorWorkerFatal(doctor::Run& run, string_view text, string_view what) {
  run.finishWorker();
  command::fatal(string(text) + string(what));
}

// Must not return: the child would otherwise run on into the supervisor's wait and clean-up with
// its own copy of the state.
[[noreturn]] void runDoctorWorker(doctor::Run& run, const WorkerOptions& options) {
  doctor::PipelineOpts popts;
  popts.shell = options.shell;
  popts.cwd = options.cwd;
  popts.deadline_mono_ms = options.deadline_mono_ms;
  auto rows = run.run(popts);
  if (!rows) doctorWorkerFatal(run, "doctor failed: ", doctorPipelineFailureMessage(rows.error(), options.home));
  const doctor::Rows hinted = doctor::evaluateHints(*rows);
  const bool json = options.args->json;
  const string report = json ? doctor::renderJson(hinted) : doctor::renderHuman(hinted, ::isatty(STDOUT_FILENO) == 1);
  // Written before the bundle is attempted, so a bundle failure still leaves the full report on
  // stdout, though the status is then 1.
  io_bridge::writeAll(STDOUT_FILENO, report);
  if (options.args->bundle) {
    string path = options.args->bundle_path ? string(*options.args->bundle_path) : string("kel-doctor-bundle.tar.gz");
    // Relative paths are taken from the directory the verb started in: with cwd `/home/u`, no path
    // given yields `/home/u/kel-doctor-bundle.tar.gz`.
    if (!path.starts_with('/')) path = options.cwd + "/" + path;
    std::optional<string> log_file;
    if (options.args->log_file) {
      log_file = string(*options.args->log_file);
      if (!log_file->starts_with('/')) log_file = options.cwd + "/" + *log_file;
    }
    doctor_bundle::Inputs inputs;
    inputs.output = path;
    inputs.home = options.home;
    inputs.rows = &hinted;
    inputs.log_file = log_file;
    inputs.identity = {buildIdentityText(), buildIdentityJson()};
    auto written = doctor_bundle::writeDoctorBundle(inputs);
    if (!written) doctorWorkerFatal(run, "doctor bundle failed: ", errorName(written.error()));
    // Goes to stderr so that stdout holds nothing but the report, which matters to a reader of the
    // JSON form.
    io_bridge::writeAll(STDERR_FILENO, "wrote " + terminalSafe(*written) + "\n");
  }
  // Has to be called by hand: _exit runs no destructors and no exit handlers, and flushes no stdio
  // buffers copied from the supervisor.
  run.finishWorker();
  ::_exit(doctor::exitCode(hinted));
}

}  // namespace

// ---- the supervisor ----------------------------------------------------------------------

std::atomic<bool> doctor_cancelled{false};
// A handler receives no context, so the flag and the descriptor are process-wide, and only one
// supervisor can be installed at a time.
std::atomic<int> doctor_wake_fd{-1};

Result<void> DoctorSupervisor::init() {
  // O_NONBLOCK keeps the handler's write from blocking when many signals have filled the pipe.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(pipeError(errno));
  // Cleared before the handlers go in; done afterwards, it could wipe out a cancellation that had
  // just arrived.
  doctor_cancelled.store(false);
  doctor_wake_fd.store(wake_[1]);
  struct sigaction sa {};
  sa.sa_handler = doctorSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
  installed_ = true;
  return {};
}

void DoctorSupervisor::deinit() {
  // Makes a second call harmless, such as the destructor's after an explicit deinit, and skips a
  // supervisor whose init failed.
  if (!installed_) return;
  installed_ = false;
  doctor_wake_fd.store(-1);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGINT, &old_int_, nullptr);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

Result<std::optional<DoctorSupervisor::Worker>> DoctorSupervisor::start() {
  // No byte is sent on either pipe; end of file is the message. `completion` ends when the
  // worker's side closes its write end, `release` when the supervisor closes its own.
  int completion[2] = {-1, -1};
  int release[2] = {-1, -1};
  if (::pipe2(completion, O_CLOEXEC) != 0) return std::unexpected(pipeError(errno));
  if (::pipe2(release, O_CLOEXEC) != 0) {
    // Saved first, since the closes below may overwrite errno.
    const int e = errno;
    closeFd(completion[0]);
    closeFd(completion[1]);
    return std::unexpected(pipeError(e));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int* fd : {&completion[0], &completion[1], &release[0], &release[1]}) closeFd(*fd);
    return std::unexpected(
        errno_error::fromErrno(e, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::SystemResources}}, Error::Unexpected));
  }
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    // Turns deinit into a no-op in the worker, which drops its copies of the wake pipe itself.
    installed_ = false;
    doctor_wake_fd.store(-1);
    closeFd(wake_[0]);
    closeFd(wake_[1]);
    closeFd(completion[0]);
    // While the worker held this write end itself, its read below would never see end of file.
    closeFd(release[1]);
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(release[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    // Only end of file releases the worker. It also comes if the supervisor dies early, hence the
    // group check that follows: outside its own group, the worker's children would escape the
    // supervisor's kill.
    if (n != 0) ::_exit(exit_codes::kDoctorReleaseUnconfirmed);
    if (::getpgid(0) != ::getpid()) ::_exit(exit_codes::kDoctorReleaseUnconfirmed);
    closeFd(release[0]);
    // completion[1] stays open for the worker's whole life.
    return std::nullopt;
  }
  closeFd(release[0]);
  state_ = State::running;
  pid_ = pid;
  // Done while the worker is still blocked on `release`, so whatever it starts later is born into
  // the new group. On failure the group does not exist, and the kill goes to the single pid.
  if (::setpgid(pid, pid) != 0 && errno != ESRCH) {
    ::kill(pid, SIGKILL);
    auto reaped = reap(pid);
    state_ = State::reaped;
    for (int* fd : {&completion[0], &completion[1], &release[1]}) closeFd(*fd);
    if (!reaped) return std::unexpected(reaped.error());
    return std::unexpected(Error::DoctorWorkerGroupFailed);
  }
  // The supervisor's copy must go, or `completion` would not reach end of file when the worker
  // exits.
  closeFd(completion[1]);
  Worker w{pid, completion[0]};
  closeFd(release[1]);
  return std::optional<Worker>{w};
}

Result<std::uint8_t> DoctorSupervisor::wait(Worker w) {
  // Remembered rather than returned, because the group must be killed and the worker reaped
  // whatever ended the loop.
  std::optional<Error> poll_error;
  while (!doctor_cancelled.load()) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {w.completion_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, kPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      poll_error = errno_error::fromErrno(errno, {{ENOMEM, Error::SystemResources}, {EINVAL, Error::InvalidArgument}},
                                          Error::Unexpected);
      break;
    }
    // Which descriptor fired does not matter: both lead to the kill, and doctor_cancelled tells
    // the two cases apart afterwards.
    if (n > 0) break;
  }
  std::optional<Error> kill_error;
  // The negative pid addresses the whole group. This precedes the reap because an unreaped leader
  // keeps its pid from being reused, so the signal cannot reach a stranger's group. A worker that
  // has already exited keeps its status.
  if (::kill(-w.pid, SIGKILL) != 0 && errno != ESRCH) {
    kill_error = errno_error::fromErrno(errno, {{EPERM, Error::PermissionDenied}}, Error::Unexpected);
  }
  auto status = reap(w.pid);
  state_ = State::reaped;
  closeFd(w.completion_fd);
  // Supervisor errors come first, then cancellation, then the worker's own end. Death by SIGSEGV
  // (11), for example, is reported as 128 + 11 = 139.
  if (kill_error) return std::unexpected(*kill_error);
  if (!status) return std::unexpected(status.error());
  if (poll_error) return std::unexpected(*poll_error);
  if (doctor_cancelled.load()) return exit_codes::kInterrupted;
  if (WIFSIGNALED(*status)) return static_cast<std::uint8_t>(exit_codes::kDoctorWorkerSignalBase + WTERMSIG(*status));
  return static_cast<std::uint8_t>(WEXITSTATUS(*status));
}

Result<int> DoctorSupervisor::reap(pid_t pid) {
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + kReapDeadlineMs;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // An interrupted waitpid falls through to the deadline check and is tried again.
    if (r < 0 && errno != EINTR) return std::unexpected(Error::DoctorWorkerWaitFailed);
    if (io_ctx::systemClock().wallMs() >= deadline) return std::unexpected(Error::DoctorWorkerReapTimeout);
    io_ctx::sleepMs(10);
  }
}

namespace {

// The whole diagnosis's budget; a test build may shorten it.
std::int64_t diagnosisBudgetMs() {
#if defined(KEL_TEST_SEAMS)
  if (auto v = env_vars::getTestSeamNumber(env_vars::TestSeam::doctor_budget_ms, 100, doctor::kDiagnosisBudgetMs - 1))
    return *v;
#endif
  return doctor::kDiagnosisBudgetMs;
}

}  // namespace

name_refusal::Refused<std::uint8_t> runDoctorSupervised(const command::DoctorArgs& args) {
  // The budget covers the whole diagnosis, from here: what the supervisor
  // does before the worker starts (target, registry, reclamation) counts.
  const std::int64_t deadline_mono_ms = io_ctx::systemClock().monotonicMs() + diagnosisBudgetMs();
  char cwd_buf[4096];
  if (!::getcwd(cwd_buf, sizeof cwd_buf)) command::fatal("doctor failed to resolve cwd");
  const string cwd(cwd_buf);
  const string home = resolveKelHomeOrFatal();
  ResolvedDoctorTarget resolved = doctorRunTarget(home, cwd, args);

  // Until init, SIGINT and SIGTERM keep their previous actions; from then on they only raise the
  // flag, which each later stage has to check. The destructor restores them on every return.
  DoctorSupervisor supervisor;
  KEL_TRY_VOID(supervisor.init());
  auto prepare = [&]() -> name_refusal::Refused<doctor::Run> {
    auto first = doctor::Run::init(resolved.target, home, &agent_route::inheritedFor);
    // Only a full registry is worth a sweep; success and every other error go straight back.
    if (first || first.error() != Error::DoctorRegistryFull) return first;
    // One reclamation worker sweeps, then one more try.
    auto started = KEL_TRY(supervisor.start());
    // This is the forked child: it must end here and not return a Run into the supervisor's flow.
    if (!started) {
      doctor::sweepPrivateMasterHomes();
      ::_exit(0);
    }
    auto code = KEL_TRY(supervisor.wait(*started));
    // An interrupted wait also yields a nonzero code and lands here; runDoctor still reports it as
    // interrupted, since it looks at the flag first.
    if (code != 0) return fail(Error::DoctorReclamationFailed);
    if (doctor_cancelled.load()) return fail(Error::DoctorCancelled);
    return doctor::Run::init(resolved.target, home, &agent_route::inheritedFor);
  };
  auto run = prepare();
  if (!run) return std::unexpected(run.error());
  // Catches a signal that arrived during preparation, before a worker is forked for nothing.
  if (doctor_cancelled.load()) {
    run->deinit();
    return exit_codes::kInterrupted;
  }
  auto started = supervisor.start();
  if (!started) {
    if (supervisor.state() == DoctorSupervisor::State::running) run->abandon();
    else run->deinit();
    return std::unexpected(started.error());
  }
  if (!*started) {
    WorkerOptions options{&args, home, cwd, resolved.shell, deadline_mono_ms};
    runDoctorWorker(*run, options);
  }
  auto result = supervisor.wait(**started);
  if (supervisor.state() == DoctorSupervisor::State::running) run->abandon();
  else run->deinit();
  return result;
}

bool doctorCancelled() { return doctor_cancelled.load(); }

[[noreturn]] void runDoctor(const command::DoctorArgs& args) {
  auto result = runDoctorSupervised(args);
  // Comes before the error check, so a cancelled run exits as interrupted even when the
  // cancellation surfaced as some supervisor error.
  if (doctorCancelled()) std::exit(exit_codes::kInterrupted);
  if (!result) {
    cli_verbs::fatalIfNamed("doctor failed: ", result.error());
    // Resolved again because the error carries no home. The non-fatal form is used so that a home
    // that cannot be resolved does not replace the failure being reported.
    const auto home = resolveKelHome();
    command::fatal("doctor failed: " +
                   doctorPipelineFailureMessage(name_refusal::dropPath(result.error()), home.path.value_or("")));
  }
  std::exit(*result);
}

}  // namespace kel::doctor_verb

#if defined(KEL_TEST_SEAMS)
namespace kel::doctor_verb {
auto DoctorSupervisor::wakeReadFd() const -> int { return wake_[0]; }
}  // namespace kel::doctor_verb
#endif
