// The shells of `up` and `new`: the mint and its labels, the roster query
// that finds the host's first live shell, the attach command of a minted
// shell on this machine (its release token read from an inherited pipe,
// never from argv), and a detached attach child run to its end with the
// tail of its standard error kept for judging it; the exec holder forked
// before an admitted launch replaces this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "agent/agent_path.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/test_seams.h"
#include "base/thread_start.h"
#include "cli/remote_runner.h"
#include "cli/new_verb.h"
#include "cli/command.h"
#include "cli/attach_verb.h"
#include "cli/cli_verbs.h"
#include "daemon/shell_rpc.h"
#include "state/shell_identity.h"
#include "rpc/rpc_wire.h"
#include "ssh/ssh_launch.h"
#include "ssh/ssh_pool.h"

namespace kel::new_verb {

using remote_runner::RemoteStderr;
using remote_runner::RemoteStderrRelay;

namespace {

constexpr std::size_t kTailMax = 2048;
// How long a riding launch's record may take to come through once its ssh
// has ended: past it the host counts as one that sent none.
constexpr std::int64_t kRideRecordEndMs = 3000;
constexpr std::size_t kWordMax = 131072;

}  // namespace

std::string createShellIdentityFailureName(Error error, std::string_view refusal) {
  if (!refusal.empty()) return command::terminalSafe(refusal);
  return std::string(errorName(error));
}

Result<shell_rpc::MintedIdentity> createDurableShellIdentityWithArgv(
    orchestrator::SessionOrchestrator& orch, std::optional<std::string_view> project_root,
    const std::optional<command::Words>& argv, orchestrator::SessionOrchestrator::CreationAgent agent,
    std::string* refusal_out, std::optional<name_refusal::Refusal>* named_out) {
  orchestrator::SessionOrchestrator::MintArgs args;
  args.create_request_id = shell_rpc::generateCreateRequestId();
  args.project_root = project_root;
  args.cwd = project_root;
  args.shell_prefix = "kel-";
  if (argv && !argv->empty()) {
    for (auto w : *argv) args.cmd.emplace_back(w);
  } else {
    args.cmd = {"bash", "-c", std::string(attach_verb::kLoginCommand)};
  }
  args.creation_agent = agent;
  auto reply = KEL_TRY(orch.shellCreateIdentityWithAgentMode(args, refusal_out, named_out));
  return shell_rpc::parseShellCreateIdentity(reply);
}

Result<void> applyReservationLabels(orchestrator::SessionOrchestrator& orch, const shell_rpc::MintedIdentity& identity,
                                    const std::vector<StartVerb::Label>& labels, shell_rpc::RefusalToken& refusal) {
  if (labels.empty()) return {};
  shell_rpc::ShellLabelRequest request;
  request.backing_id = identity.backing_id;
  for (const auto& l : labels) request.assignments.emplace_back(l.key, l.value);
  orch.recovery_mutex.lock();
  auto sent = orch.recoveringExchangeLocked(
      [&](rpc_client::RpcClient& client) -> Result<std::string> {
        KEL_TRY(shell_rpc::shellLabel(client, request, &refusal));
        return std::string();
      },
      orchestrator::ChannelReachabilityOrigin::genuine_use);
  orch.recovery_mutex.unlock();
  if (!sent) return fail(sent.error());
  return {};
}

std::optional<std::string> firstLiveUpShell(orchestrator::SessionOrchestrator& orch) {
  auto fatalRoster = [](Error e) {
    command::fatalWithError("cannot select a live shell", e);
  };
  auto reply = orch.shellListSnapshotBounded();
  if (!reply) fatalRoster(reply.error());
  if (auto check = shell_rpc::parseShellProbeOutcome(*reply, ""); !check) fatalRoster(check.error());
  auto names = shell_rpc::parseShellListNames(*reply, "");
  if (!names) fatalRoster(names.error());
  for (const auto& name : *names) {
    auto probe = shell_rpc::parseShellProbeOutcome(*reply, name);
    if (!probe) fatalRoster(probe.error());
    if (probe->kind == shell_rpc::ShellProbeOutcome::Kind::present) return name;
  }
  return std::nullopt;
}

Result<BoundLaunch> localMintLaunch(orchestrator::SessionOrchestrator& orch, const shell_rpc::MintedIdentity& identity,
                                    bool detached, const std::optional<orchestrator::ClientTiming>& timing,
                                    orchestrator::SessionOrchestrator::CreationAgent agent,
                                    const std::vector<orchestrator::MintForward>& forwards,
                                    const std::vector<std::string>& cmd) {
  KEL_TRY_VOID(orch.selectAgent());
  auto launcher = KEL_TRY(orch.localLauncher(detached));
  BoundLaunch bound;
  std::string tail = "attach --local-only ";
  if (detached) tail += "--detached ";
  if (agent == orchestrator::SessionOrchestrator::CreationAgent::automatic) tail += "--agent-grant=auto ";
  tail += "--expect-backing " + KEL_TRY(orchestrator::quoteWord(identity.backing_id, 512)) + " ";
  if (identity.release_token != nullptr) {
    bound.pipe_reader = KEL_TRY(identity.release_token->bindPipe());
    orchestrator::TokenArgument token;
    token.kind = orchestrator::TokenArgument::Kind::fd;
    token.fd = bound.pipe_reader;
    auto argument = orchestrator::formatTokenArgument(token);
    if (!argument) {
      ::close(bound.pipe_reader);
      return fail(argument.error());
    }
    tail += *argument;
  }
  auto handle = orchestrator::quoteWord(identity.handle, 512);
  if (!handle) {
    if (bound.pipe_reader >= 0) ::close(bound.pipe_reader);
    return fail(handle.error());
  }
  tail += *handle;
  if (!cmd.empty()) {
    tail += " --";
    for (const auto& w : cmd) {
      auto q = orchestrator::quoteWord(w, kWordMax);
      if (!q) {
        if (bound.pipe_reader >= 0) ::close(bound.pipe_reader);
        return fail(q.error());
      }
      tail += " " + *q;
    }
  }
  orchestrator::LocalAttachWords words;
  words.forwards = forwards;
  words.tail = std::move(tail);
  words.timing = timing;
  words.zdotdir = true;
  auto rendered = launcher.render(words);
  if (!rendered) {
    if (bound.pipe_reader >= 0) ::close(bound.pipe_reader);
    return fail(rendered.error());
  }
  bound.command = std::move(*rendered);
  return bound;
}

name_refusal::Refused<orchestrator::DirectAttachLaunch> cliMintLaunch(orchestrator::SessionOrchestrator& orch,
                                                                      const shell_rpc::MintedIdentity& identity,
                                                                      const MintLaunch& options) {
  orchestrator::AttachLaunchRequest request;
  request.name = identity.backing_id;
  request.cwd = options.cwd;
  request.release_authority = identity.release_token;
  if (options.exec_argv && !options.exec_argv->empty()) {
    request.exec_argv.emplace(options.exec_argv->begin(), options.exec_argv->end());
  }
  request.detached = options.detached;
  request.forwards = options.forwards;
  request.timing = options.timing;
  request.notice = options.notice;
  request.creation_agent = options.agent;
  request.agent_refused = options.agent_refused && !orch.is_local;
  request.offer_endpoint = options.offer_endpoint;
  request.session_log_path = options.session_log_path;
  auto launch = orch.directShellAttachLaunch(request);
  if (!launch && launch.error().error == Error::InvalidRemoteHome && orch.is_local) {
    // This home's path cannot be exported to the shell as its agent's:
    // the start says so of the home, whichever road it takes.
    const auto handle = shell_identity::handleForBackingId(identity.backing_id);
    if (handle && !agent_path::agentExportPrefix(orch.kel_home, *handle)) {
      name_refusal::Refusal refused(Error::InvalidRemoteHome, orch.kel_home);
      refused.worded = true;
      refused.detail = attach_verb::unexportableHomeSentence(orch.kel_home);
      return std::unexpected(std::move(refused));
    }
  }
  return launch;
}

io_ctx::EnvMap ridingEnvironment(const io_ctx::EnvMap& declared, const ssh_command::CallerEnv& caller) {
  io_ctx::EnvMap env = declared;
  const auto changes = caller.prepareChild();
  for (const auto& name : changes.remove) env.erase(name);
  if (changes.map) {
    for (const auto& [name, value] : *changes.map) env[name] = value;
  }
  (void)ssh_launch::setStart(env, std::nullopt);
  return env;
}

std::uint32_t detachedChildBoundMs(const ssh_budgets::SshBudgets& budgets) { return budgets.shell_rpc_ms; }

namespace {

// A start waited on longer than this says once what it waits for.
constexpr std::int64_t kSayWaitingAfterMs = 3000;

// child.waitUntil(deadline), the child named by `what` (none: nothing is
// said). Once kSayWaitingAfterMs pass with the child running, one line says
// what the start waits for and for how long at most; a child ended at the
// deadline is told in run.unfinished.
void waitSaying(process_compat::Child& child, io_ctx::MonotonicMs deadline, std::uint32_t bound_ms,
                std::string_view what, DetachedRun& run) {
  const std::string named = std::string(what) + " (pid " + std::to_string(child.id) + ")";
  const auto say_at = io_ctx::MonotonicMs::now().plus(kSayWaitingAfterMs);
  if (!what.empty() && !say_at.reached(deadline)) {
    // Looked at without reaping it: the wait below reaps it.
    bool ended = false;
    while (!ended && !io_ctx::MonotonicMs::now().reached(say_at)) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(child.id), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r < 0 && errno == EINTR) continue;
      ended = r < 0 || info.si_pid == child.id;
      if (!ended) io_ctx::sleepMs(10);
    }
    if (!ended) {
      cli_verbs::printErrLine("kel: waiting for " + named + ", at most " + std::to_string(bound_ms) + " ms in all");
    }
  }
  run.term = child.waitUntil(deadline);
  if (!what.empty() && !run.term && run.term.error() == Error::Timeout) {
    run.unfinished = named + " did not finish within " + std::to_string(bound_ms) +
                     " ms, so it was ended with what it started";
  }
}

}  // namespace

DetachedRun spawnDetachedRiding(const ssh_command::RidingCommand& riding, std::string_view host,
                                std::string_view shown_host, const io_ctx::EnvMap& env,
                                const std::optional<CliSessionOwner>& owner, RemoteStderr& capture,
                                RemoteStderrRelay& relay, std::uint32_t bound_ms, std::string_view what) {
  DetachedRun run;
  // The host's attach closes a refusal of a file of its home with its
  // fields; it is told here naming the host, its remedy typed through the
  // ssh that reaches it. The relay is let go before the rewriter is.
  remote_runner::RemoteKillStderrRewriter named(std::string(shown_host), remote_runner::sshWordsTo(host), true);
  struct Unset {
    RemoteStderrRelay& relay;
    ~Unset() {
      relay.finish();
      relay.kill_rewriter = nullptr;
    }
  } unset{relay};
  relay.kill_rewriter = &named;
  const ssh::ControlSocket& socket = *riding.riding.socket;
  if (auto verified = ssh_command::verifyCreator(socket, std::nullopt); !verified) {
    run.term = fail(verified.error());
    return run;
  }
  auto argv = ssh_command::renderStart(riding.words, riding.control_at, host, socket, riding.riding.role);
  if (!argv) {
    run.term = fail(argv.error());
    return run;
  }
  const io_ctx::EnvMap child_env = ridingEnvironment(env, riding.caller_env);
  process_compat::Child child(*argv);
  child.env_declared = &child_env;
  child.stdin_behavior = process_compat::StdIo::Ignore;
  // The host's attach hands over the refusal it said on ssh's standard
  // output, which carries nothing else (the launch words send the attach's
  // own to /dev/null there).
  child.stdout_behavior = process_compat::StdIo::Pipe;
  if (relay.writer() >= 0) child.stderr_file = relay.writer();
  child.ignore_scope = true;
  // A group of its own, so that the bound ends ssh and what it started.
  child.pgid = 0;
  auto spawned = child.spawn();
  const auto deadline = io_ctx::MonotonicMs::now().plus(bound_ms);
  relay.closeWriter();
  if (!spawned) {
    relay.finish();
    run.term = fail(spawned.error());
    return run;
  }
  // The wait closes the child's stream ends; the record's is kept past it.
  int record = child.stdout_fd ? ::fcntl(*child.stdout_fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (record >= 0) ::fcntl(record, F_SETFL, ::fcntl(record, F_GETFL) | O_NONBLOCK);
  std::optional<refusal_record::Drain> drain;
  if (record >= 0) drain.emplace(record);
  if (owner) CliSessionOwner::markDispatched(*owner->manager, owner->process_id);
  waitSaying(child, deadline, bound_ms, what, run);
  relay.finish();
  run.stderr_tail = std::string(capture.tail());
  if (drain) {
    // The master writes the session's output itself and may still hold a
    // little of it when ssh has ended: its end is waited for, bounded.
    run.said = drain->record(kRideRecordEndMs);
    drain.reset();
    ::close(record);
  }
  return run;
}

DetachedRun spawnDetachedAttachChild(const BoundLaunch& launch, const io_ctx::EnvMap& env,
                                     const std::optional<CliSessionOwner>& owner, std::uint32_t bound_ms,
                                     std::string_view what) {
  DetachedRun run;
  // The child's standard error goes on to ours unchanged; its tail is kept.
  // A session host the child started may hold the pipe open, so the relay
  // stops once the child is gone and the pipe has nothing more to give. The
  // relay runs before the child does: without a pipe or a thread for it the
  // child writes to our standard error itself, and only the tail is missing.
  std::atomic<bool> child_done{false};
  int err_pipe[2] = {-1, -1};
  thread_start::Thread relay;
  if (::pipe2(err_pipe, O_CLOEXEC) == 0) {
    const int err_fd = err_pipe[0];
    auto started = thread_start::Thread::start([&run, &child_done, err_fd] {
      std::array<char, 4096> buf{};
      for (;;) {
        pollfd p{err_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
          if (child_done.load()) break;
          continue;
        }
        const ssize_t n = ::read(err_fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t off = 0;
        while (off < static_cast<std::size_t>(n)) {
          const ssize_t w = ::write(STDERR_FILENO, buf.data() + off, static_cast<std::size_t>(n) - off);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
        run.stderr_tail.append(buf.data(), static_cast<std::size_t>(n));
        if (run.stderr_tail.size() > kTailMax) run.stderr_tail.erase(0, run.stderr_tail.size() - kTailMax);
      }
    });
    if (started) {
      relay = std::move(*started);
    } else {
      ::close(err_pipe[0]);
      ::close(err_pipe[1]);
      err_pipe[0] = err_pipe[1] = -1;
    }
  }
  auto endRelay = [&] {
    child_done.store(true);
    relay.join();
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
  };

  std::string program = "/bin/sh";
#if defined(KEL_TEST_SEAMS)
  // Tests run a stand-in of their own in place of the shell that runs the
  // attach command: it gets the same "-c <command>" words, environment and
  // descriptors (the token pipe among them).
  const auto stand_in = env_vars::getTestSeam(env_vars::TestSeam::detached_attach_child);
  if (stand_in && !stand_in->empty()) program = std::string(*stand_in);
#endif
  // The child hands over the refusal it said itself on a pipe of its own;
  // without one it runs as before and nothing it says counts as said.
  auto channel = refusal_record::openChannel();
  io_ctx::EnvMap child_env = env;
  if (channel) child_env[std::string(env_vars::name(env_vars::Var::KEL_START_REFUSAL_FD))] = std::to_string(channel->write);
  process_compat::Child child({std::move(program), "-c", launch.command});
  child.env_declared = &child_env;
  if (launch.pipe_reader >= 0) child.inherited_fds.push_back(launch.pipe_reader);
  if (channel) child.inherited_fds.push_back(channel->write);
  child.stdin_behavior = process_compat::StdIo::Ignore;
  if (err_pipe[1] >= 0) child.stderr_file = err_pipe[1];
  child.ignore_scope = true;
  // A group of its own, so that the bound ends the child and what it
  // started; the shell's session host leaves it for a session of its own.
  child.pgid = 0;
  auto spawned = child.spawn();
  const auto deadline = io_ctx::MonotonicMs::now().plus(bound_ms);
  if (launch.pipe_reader >= 0) ::close(launch.pipe_reader);
  // The child holds its own copy; the relay sees the end once it is gone.
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (channel) ::close(channel->write);
  auto closeChannel = [&] {
    if (channel) ::close(channel->read);
  };
  if (!spawned) {
    endRelay();
    closeChannel();
    run.term = fail(spawned.error());
    return run;
  }
  if (owner) CliSessionOwner::markDispatched(*owner->manager, owner->process_id);
  waitSaying(child, deadline, bound_ms, what, run);
  endRelay();
  // The child has ended: whatever it wrote is in the pipe, and the read
  // never waits for more.
  if (channel) run.said = refusal_record::readRecord(channel->read);
  closeChannel();
  return run;
}

// ---- the exec holder ----

namespace {

Error pipeError(int code) {
  return errno_error::fromErrno(code, {{EMFILE, Error::ProcessFdQuotaExceeded}, {ENFILE, Error::SystemFdQuotaExceeded}},
                                Error::Unexpected);
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Exit statuses of the intermediate child.
constexpr int kSecondForkFailed = 70;
constexpr int kPidWriteFailed = 71;
constexpr int kPidWriteShort = 72;
constexpr std::int64_t kHolderReportMs = 1000;
constexpr std::int64_t kReapMs = 1000;

// Polls a child without blocking every millisecond until `budget_ms` has
// passed: its wait status, none when it was not reaped in time.
Result<std::optional<int>> reapWithin(pid_t pid, std::int64_t budget_ms) {
  const std::int64_t until = io_ctx::systemClock().monotonicNs() + budget_ms * 1'000'000;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r < 0 && errno != EINTR) return fail(Error::ExecHolderIntermediateWaitFailed);
    if (io_ctx::systemClock().monotonicNs() >= until) return std::nullopt;
    io_ctx::sleepMs(1);
  }
}

}  // namespace

Result<ExecHolderStart> forkExecHolderServing(agent_gate::AgentGate& gate, agent_gate::Ticket ticket,
                                              admission_exchange::Server* server) {
  std::optional<agent_gate::ExecHolder> holder =
      server != nullptr ? gate.prepareExecOffer(ticket, server) : gate.prepareExecHolder(ticket);
  if (!holder) return fail(Error::MissingExecHolder);

  int death[2] = {-1, -1};
  if (::pipe(death) != 0) return fail(pipeError(errno));
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int code = errno;
    closeIfOpen(death[0]);
    closeIfOpen(death[1]);
    return fail(pipeError(code));
  }
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int code = errno;
    for (int* fd : {&death[0], &death[1], &report[0], &report[1]}) closeIfOpen(*fd);
    return fail(errno_error::fromErrno(code, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::SystemResources}},
                                       Error::Unexpected));
  }
  if (intermediate == 0) {
    // Only what this process was forked to do: a second fork, so that the
    // holder is nobody's child but init's, and the holder's pid reported.
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(kSecondForkFailed);
    if (grandchild == 0) {
      ::close(report[1]);
      holder->runAndExit(death[0], death[1]);
    }
    ::close(death[0]);
    ::close(death[1]);
    const std::int32_t pid = grandchild;
    ssize_t n;
    do {
      n = ::write(report[1], &pid, sizeof pid);
    } while (n < 0 && errno == EINTR);
    if (n < 0) ::_exit(kPidWriteFailed);
    if (n != static_cast<ssize_t>(sizeof pid)) ::_exit(kPidWriteShort);
    ::close(report[1]);
    ::_exit(0);
  }

  closeIfOpen(death[0]);
  closeIfOpen(report[1]);
  std::optional<Error> recorded;
  std::int32_t holder_pid = -1;
  {
    const std::int64_t until = io_ctx::systemClock().monotonicNs() + kHolderReportMs * 1'000'000;
    int ready = 0;
    for (;;) {
      const std::int64_t left_ns = until - io_ctx::systemClock().monotonicNs();
      pollfd p{report[0], POLLIN, 0};
      ready = ::poll(&p, 1, left_ns > 0 ? static_cast<int>((left_ns + 999'999) / 1'000'000) : 0);
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
    if (ready < 0) {
      recorded = errno_error::fromErrno(errno_error::Family::poll, errno);
    } else if (ready == 0) {
      recorded = Error::ExecHolderPidTimeout;
    } else {
      std::array<char, sizeof holder_pid> bytes{};
      if (posix_compat::readUpTo(report[0], bytes).count == bytes.size()) {
        std::memcpy(&holder_pid, bytes.data(), bytes.size());
      } else {
        recorded = Error::ExecHolderPidMissing;
      }
    }
    closeIfOpen(report[0]);
  }

  auto failed = [&](Error e) -> Result<ExecHolderStart> {
    closeIfOpen(death[1]);
    return fail(e);
  };
  auto reaped = reapWithin(intermediate, kReapMs);
  if (!reaped) return failed(reaped.error());
  if (!*reaped) {
    ::kill(intermediate, SIGKILL);
    auto after = reapWithin(intermediate, kReapMs);
    if (!after) return failed(after.error());
    return failed(*after ? Error::ExecHolderIntermediateTimeout : Error::ExecHolderIntermediateReapTimeout);
  }
  const int status = **reaped;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(Error::ExecHolderIntermediateFailed);
  if (recorded) return failed(*recorded);
  return ExecHolderStart{holder_pid, death[1]};
}

}  // namespace kel::new_verb
