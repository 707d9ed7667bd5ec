// The remote verb runner: one request on another host, from the host's
// orchestrator to the process's exit status. The remote command is
// `KEL_HOME=<home> <launcher> <verb> --local-only ...` (the home's launcher) with every word
// single-quoted, run only when that launcher can be run (else the host says
// it has no kel installed); it rides the host's ControlMaster (a terminal
// session of its own for `watch`). The exit status is the remote's; 255 is passed on
// silently only when the session log shows that the remote itself exited.
// A `watch` arms the remote PTY launch diagnostics first, since a terminal
// hides the launcher's refusal (remote_runner_pty.cpp). ssh ends with the
// verb, whatever signal ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/assert.h"
#include "agent/agent_route.h"
#include "agent_gate/agent_gate.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "cli/remote_runner.h"
#include "cli/cli_verbs.h"
#include "cli/new_verb.h"
#include "cli/io_bridge.h"
#include "manager/session_manager.h"
#include "program/program_resume_switch.h"
#include "remote/orchestrator.h"
#include "rpc/shell_escape.h"
#include "ssh/host_config.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_pool.h"
#include "ssh/target_cooloff.h"

namespace kel::remote_runner {
namespace {

using std::string;
using std::string_view;
using Orchestrator = orchestrator::SessionOrchestrator;

constexpr log::Scope kLog{"libkel"};

struct Built {
  std::vector<string> argv;
  ssh_command::CallerEnv caller_env;
};

[[noreturn]] void exitWith(std::uint8_t code) { ::_exit(code); }

// Standard error sent to /dev/null for the life of the value.
class QuietStderr {
 public:
  QuietStderr() {
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

  // The standard error the user sees while this one is quiet.
  int seen() const { return saved_ >= 0 ? saved_ : STDERR_FILENO; }

 private:
  int saved_ = -1;
};

string quotedName(string_view name) { return "'" + terminalSafe(name) + "'"; }

// Spawns ssh, feeds its standard input, bounds its run with a watchdog and
// waits: the exit status, Timeout (the bound) or Transport.
Result<std::uint8_t> runPlain(const Built& built, const RemoteVerb& verb, RemoteStderrRelay& relay) {
  ::signal(SIGPIPE, SIG_IGN);
  process_compat::Child child(built.argv);
  auto env = built.caller_env.prepareChild();
  env.apply(child);
  child.stdin_behavior = process_compat::StdIo::Pipe;
  child.stdout_behavior = verb.stdout_lines ? process_compat::StdIo::Pipe : process_compat::StdIo::Inherit;
  if (relay.writer() >= 0) child.stderr_file = relay.writer();
  // ssh ends with the verb, whatever signal ends the verb: it shares the
  // verb's process group (and terminal), so nothing else would tell it.
  child.parent_death_signal = SIGTERM;
  auto spawned = child.spawn();
  relay.closeWriter();
  if (!spawned) {
    relay.finish();
    return fail(spawned.error());
  }
  io_ctx::ResetEvent done;
  std::atomic<bool> fired{false};
  const pid_t pid = child.id;
  const std::int64_t deadline = io_ctx::MonotonicMs::now().value() + verb.bound_ms;
  auto watchdog = thread_start::Thread::start([&] {
    while (!done.isSet()) {
      const std::int64_t left = deadline - io_ctx::MonotonicMs::now().value();
      if (left <= 0) {
        fired.store(true);
        ::kill(pid, SIGKILL);
        return;
      }
      (void)done.timedWait(static_cast<std::uint64_t>(left) * 1000000u);
    }
  });
  if (!watchdog) {
    // Nothing would bound the run: ssh goes before it is given any input.
    child.kill();
    relay.finish();
    return fail(watchdog.error());
  }
  bool write_failed = false;
  string_view rest = verb.stdin_bytes;
  const int in = child.stdin_fd.value_or(-1);
  while (!rest.empty() && in >= 0) {
    const ssize_t n = ::write(in, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed = true;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  child.closeStdin();
  // The host's lines reach this standard output named for this side; the
  // watchdog ends a run that never closes them.
  if (verb.stdout_lines && child.stdout_fd) {
    char buf[4096];
    for (;;) {
      auto n = posix_compat::read(*child.stdout_fd, buf);
      if (!n || *n == 0) break;
      io_bridge::writeAll(STDOUT_FILENO, verb.stdout_lines->feedText(string_view(buf, *n)));
    }
    io_bridge::writeAll(STDOUT_FILENO, verb.stdout_lines->finishText());
  }
  auto term = child.wait();
  done.set();
  watchdog->join();
  relay.finish();
  if (fired.load()) return fail(Error::Timeout);
  if (!term) return fail(term.error());
  if (term->kind != process_compat::Term::Kind::exited) return fail(Error::Transport);
  if (term->value == 0 && write_failed) return fail(Error::Transport);
  return static_cast<std::uint8_t>(term->value);
}

Result<Built> buildCommand(Orchestrator& o, string_view host, std::span<const string> words, const RemoteVerb& verb,
                           const std::optional<string>& log_path, const Orchestrator::AdmittedTarget& target,
                           const std::optional<string>& observation) {
  if (target.pool != o.ssh_pool.get() || target.host != o.host) return fail(Error::TargetHomeRefused);
  // A verb in a terminal of its own words its refusals on the host, where
  // no relay of this side reads them: it is handed the host's qualifier and
  // the ssh words that reach the host from here, as a remote attach is.
  string assignments = verb.allocate_pty ? KEL_TRY(o.hostQualifierAssignment()) : string();
  if (observation) assignments += *observation;
  std::optional<string_view> observed;
  if (!assignments.empty()) observed = string_view(assignments).substr(0, assignments.find_last_not_of(' ') + 1);
  const string text = KEL_TRY(remoteVerbCommandText(target.home, host, words, verb.pin_attention_home, observed));
  ssh::Pool& pool = *o.ssh_pool;
  auto binding = KEL_TRY(pool.creatorFor(o.host));
  KEL_TRY_VOID(o.selectAgent());
  const auto agent_env = KEL_TRY(pool.selectedAgentEnv());
  const auto posture = KEL_TRY(pool.selectedAgentPosture());
  auto b = KEL_TRY(pool.sshCommand(binding.image, o.host, agent_env, posture));
  b.session_log_path = log_path;
  b.remote_command = text;
  b.clear_forwardings = true;
  b.batch_mode = true;
  b.key_only_auth = false;
  b.purpose = ssh_command::Purpose::foreground;
  b.invocation = ssh_command::Invocation::child;
  // A verb forwards no agent, whatever its host's setting says, and its
  // session withholds it whatever the user's ssh config says: one in a
  // terminal session of its own dials the host afresh, and an agent
  // forwarded there would hand every program of the host's account the
  // agent while it runs.
  b.forward_agent = false;
  if (verb.allocate_pty) {
    b.control = {};
    b.allocate_pty = true;
    b.extra_args = std::vector<string>{"-t"};
    auto cmd = KEL_TRY(b.buildWithEnv());
    return Built{std::move(cmd.argv), std::move(cmd.caller_env)};
  }
  auto* socket = KEL_TRY(pool.controlSocketFor(o.host));
  auto riding = KEL_TRY(b.buildRiding({socket, ssh_command::Role::session}));
  KEL_TRY_VOID(ssh_command::verifyCreator(*socket, std::nullopt));
  auto argv = KEL_TRY(ssh_command::renderStart(riding.words, riding.control_at, o.host, *socket, riding.riding.role));
  return Built{std::move(argv), riding.caller_env};
}

}  // namespace

Result<string> quoteRemoteWord(string_view word) {
  string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += "'";
  if (out.size() > kRemoteWordMax) return fail(Error::BufferTooSmall);
  return out;
}

Result<string> remoteVerbCommandText(string_view remote_home, string_view host, std::span<const string> words,
                                     bool pin_attention_home, std::optional<string_view> observation) {
  std::array<char, 4096> buf{};
  const string w(KEL_TRY(shell_escape::remoteHomeWord(remote_home, buf)));
  string out = "KEL_HOME=" + w + " ";
  if (pin_attention_home) out += "KEL_ATTENTION_HOME=" + w + " ";
  if (observation) out += string(*observation) + " ";
  out += keld_launcher::of(w);
  for (const auto& word : words) out += " " + KEL_TRY(quoteRemoteWord(word));
  // A host whose launcher was removed says what an attach and `ls` say of
  // it, not the remote shell's "No such file or directory" with its 127.
  return keld_launcher::whenInstalled(keld_launcher::of(w), out, KEL_TRY(orchestrator::noInstalledDaemonWord(host)));
}

void clearTargetCooloffAfterCliRpcSuccess(string_view home, string_view target, std::int64_t observed_ms) {
  auto stamp = target_cooloff::Stamp::init(home, target);
  if (!stamp) {
    kLog.warn("target cooloff CLI stamp init failed target={} err={}", terminalSafe(target), errorName(stamp.error()));
    return;
  }
  auto cleared = stamp->clearIfAt(observed_ms, [](const target_cooloff::TargetRecord&) { return true; });
  if (!cleared) {
    kLog.warn("target cooloff CLI clear failed target={} err={}", terminalSafe(target), errorName(cleared.error()));
  }
}

// ---- launcher refusals ------------------------------------------------------------

string launcherRemedy(RemoteLauncherRefusal refusal, string_view host_raw) {
  const string host = terminalSafe(host_raw);
  string text;
  switch (refusal) {
    case RemoteLauncherRefusal::local_only:
      text = "'s launcher predates this client. Refresh it with `kel up " + host +
             "`, or by opening a session to it from the updated Kel.app";
      break;
    case RemoteLauncherRefusal::send_guard:
      text = "'s launcher predates the send guard. Refresh it with `kel up " + host + "`.";
      break;
    case RemoteLauncherRefusal::human_answer:
      text = "'s launcher does not support --answer-from-human and --expect-screen; nothing was delivered. Refresh it "
             "with kel up " + host + ", update Kel on the target host and start a normal new shell; then run kel "
             "history " + host + "/<new-target> --screen --json on that new shell to obtain a screen hash.";
      break;
    case RemoteLauncherRefusal::relay_provenance:
      text = "'s launcher predates relay provenance, so it cannot record this text send; nothing was delivered. "
             "Refresh it with `kel up " + host + "`.";
      break;
    case RemoteLauncherRefusal::send_refusal_host:
      text = "'s launcher predates host-qualified send refusal advice; nothing was delivered. Refresh it with `kel up " +
             host + "`.";
      break;
  }
  return "kel: " + host + text + "\n";
}

namespace {

bool ownerServiceError(Error e) {
  return e == Error::OwnerCapacity || e == Error::OwnerDisconnected || e == Error::OwnerFailed ||
         e == Error::OwnerReplyMalformed || e == Error::OwnerReplyMismatch || e == Error::OwnerUnsupported;
}

}  // namespace

void fatalCreatorRefused(Error e) {
  switch (e) {
    case Error::SshExecutableNotFound:
    case Error::SshExecutableUnavailable:
    case Error::SshExecutableChanged: command::fatalWithError("SSH creator refused", e);
    default:
      command::fatalWithError("SSH creator refused: the SSH owner service of this home did not serve the request", e);
  }
}

bool retireReplacedMasters(string_view home, Orchestrator& o) {
  const auto deadline = io_ctx::MonotonicMs::now().plus(o.ssh_pool->budgets.master_establish_cold_ms);
  auto client = ssh_owner_client::Client::connectWithSelection(home, deadline.value());
  if (!client) return false;
  const auto intent = o.ssh_pool->creatorIntent(o.host);
  // The plain master and the forwarding one, one request each.
  for (int i = 0; i < 2; ++i) {
    if (!client->retireIntent(intent, deadline.value())) return false;
  }
  return true;
}

std::unique_ptr<Orchestrator> buildRemoteVerbOrchestrator(string_view home, const host_target::HostTarget& target) {
  std::optional<string> refusal;
  orchestrator::InitOptions opts = orchestrator::InitOptions::forHost(target);
  opts.kel_home = home;
  opts.agent_selection.resolver = &agent_route::inheritedFor;
  opts.session.value = orchestrator::SessionContext::HostOnly{};
  opts.home_refusal_out = &refusal;
  auto built = Orchestrator::init(target.dial(), opts);
  if (!built) {
    if (refusal) command::fatal(*refusal);
    if (auto creator = new_verb::creatorFailureMessage(built.error(), target.name)) command::fatal(*creator);
    command::fatalFailed("orchestrator init", built.error());
  }
  return std::move(*built);
}

std::string typedTarget(const host_table::HandleTarget& target, const command::TargetExpectation& expected) {
  const auto backing = expected.backingId();
  if (!backing || !backing->starts_with(target.local + ".")) return target.spelling;
  return target.qualifier + "/" + std::string(*backing);
}

std::string sshWordsTo(const host_target::HostTarget& target) { return sshWordsTo(target.dial()); }

std::string sshWordsTo(string_view dial) {
  return ssh_command::sshWordsFor(env_vars::get(env_vars::Var::KEL_SSH_CONFIG), dial).value_or("");
}

std::string coolOffSentence(string_view typed, string_view host, string_view dial) {
  std::int64_t left = 0;
  if (auto gate = agent_gate::shared()) {
    left = (*gate)->hostCooloffRemainingMs(dial, io_ctx::systemClock().wallMs()).value_or(0);
  }
  const std::int64_t seconds = (left + 999) / 1000;
  return "'" + terminalSafe(typed) + "': no connection to " + terminalSafe(host) +
         " was tried: connections to it failed a moment ago, so kel holds new ones back " +
         (seconds > 0 ? "for " + std::to_string(seconds) + " s more; run the command again after that"
                      : "a moment longer; run the command again");
}

std::string fileRefusalSentence(string_view typed, string_view why) {
  return "'" + terminalSafe(typed) + "': " + terminalSafe(why);
}

std::optional<std::string> fileInTheWay(const std::optional<ssh::EstablishFailed>& failure) {
  if (!failure || failure->kind != ssh::FailureKind::local_file || !failure->reason) return std::nullopt;
  return *failure->reason;
}

std::int64_t waitedCoolOffMs(Orchestrator& o, std::uint32_t bound_ms) {
  // The gate's files are read as the owner service reads them, with the
  // agent this process selected: what they hold back is held back there.
  if (!o.selectAgent()) return 0;
  return waitedCoolOffMs(o.host, bound_ms);
}

std::int64_t waitedCoolOffMs(string_view dial, std::uint32_t bound_ms) {
  // A gate directory kel no longer trusts is left as it lies for the
  // connection to refuse (making this process's gate would settle it).
  if (agent_gate::untrustedGateDir(std::nullopt)) return 0;
  auto gate = agent_gate::shared();
  if (!gate) return 0;
  const std::int64_t left = (*gate)->hostCooloffRemainingMs(dial, io_ctx::systemClock().wallMs()).value_or(0);
  // The service refuses a wait its budget cannot hold; it is told then.
  if (left <= 0 || left + kCoolOffMarginMs >= static_cast<std::int64_t>(bound_ms)) return 0;
  return left;
}

std::string coolOffWaitLine(string_view host, std::int64_t left_ms) {
  return "kel: connections to " + terminalSafe(host) + " failed a moment ago, so kel waits " +
         std::to_string((left_ms + 999) / 1000) + " s before it tries again";
}

WaitNotice::WaitNotice(int fd, std::string line, std::uint32_t after_ms) {
  auto started = thread_start::Thread::start([this, fd, line = std::move(line), after_ms] {
    if (done_.timedWait(static_cast<std::uint64_t>(after_ms) * 1000000u) || done_.isSet()) return;
    io_bridge::writeAll(fd, line + "\n");
  });
  if (started) thread_ = std::move(*started);
}

WaitNotice::~WaitNotice() {
  done_.set();
  if (thread_) thread_->join();
}

std::string unfinishedSentence(string_view verb, string_view host, std::uint32_t bound_ms) {
  return "the remote `kel " + string(verb) + "` on " + string(host) + " did not finish within " +
         std::to_string(bound_ms) + " ms, so kel closed its ssh session";
}

std::string stalledSentence(string_view verb, string_view host, std::uint32_t stall_ms) {
  return "the remote `kel " + string(verb) + "` on " + string(host) + " sent nothing for " + std::to_string(stall_ms) +
         " ms, so kel closed its ssh session";
}

std::string connectingLine(string_view host, std::uint32_t bound_ms) {
  return "kel: waiting for the SSH connection to " + terminalSafe(host) + " (at most " +
         std::to_string((bound_ms + 999) / 1000) + " s)";
}

std::unique_ptr<Orchestrator> connectRemoteVerbOrchestrator(string_view home, const host_target::HostTarget& target,
                                                           string_view shown_name, bool retire_replaced,
                                                           std::unique_ptr<Orchestrator> built, string_view typed) {
  const string host = terminalSafe(target.name);
  if (!built) built = buildRemoteVerbOrchestrator(home, target);
  Orchestrator& o = *built;
  o.program_resume_reader = program_resume_switch::assignmentForHome;
  const string_view word = typed.empty() ? shown_name : typed;
  const std::uint32_t bound_ms = o.ssh_pool->budgets.master_establish_cold_ms;
  // A host in its cool-off that the owner service waits out (a wait longer
  // than its budget it refuses at once, told below) is told at once.
  const std::int64_t cooling = waitedCoolOffMs(o, bound_ms);
  if (cooling > 0) cli_verbs::printErrLine(coolOffWaitLine(target.name, cooling));
  Result<void> connected{};
  {
    // The connection's progress traces are this process's own chatter: a
    // remote verb's standard error is the remote's. A failure is told below;
    // a connection that takes its time says what it waits for.
    QuietStderr quiet;
    WaitNotice notice(quiet.seen(), connectingLine(target.name, bound_ms),
                      static_cast<std::uint32_t>(cooling) + WaitNotice::kAfterMs);
    connected = o.connectCapturingWithSelection(nullptr, nullptr);
  }
  if (!connected) {
    const Error e = connected.error();
    if (e == Error::SshExecutableChanged && retire_replaced && retireReplacedMasters(home, o)) {
      // The masters the old executable made are gone; the host is reached
      // through a new one, made by the executable on PATH now.
      cli_verbs::printErrLine("kel: the ssh that created the connection to " + host +
                              " has been replaced; that connection was closed to reach the host");
      return connectRemoteVerbOrchestrator(home, target, shown_name, false, nullptr, typed);
    }
    if (e == Error::SshExecutableChanged || ownerServiceError(e)) {
      if (auto message = o.dupeFailureMessage()) command::fatal(string(shown_name) + " on " + host + ": " + terminalSafe(*message));
    }
    // No ssh ran: the host is reached through this machine's daemon, which
    // did not start.
    if (e == Error::LocalDaemonNotStarted) {
      command::fatal(string(shown_name) + " on " + host + ": not asked: " + string(orchestrator::kLocalDaemonNotStarted));
    }
    auto failure = o.ssh_pool->copyEstablishFailure(ssh::kFailureTextMax);
    // A file of this home in the way: what is wrong is that file, refused
    // as a verb here refuses it, not an ssh that failed.
    if (auto file = fileInTheWay(failure)) command::fatal(fileRefusalSentence(word, *file));
    // The agent gate held the connection back: no ssh ran, so there is no
    // ssh failure to name, only the wait.
    if (e == Error::CooloffActive || (failure && failure->reason == errorName(Error::CooloffActive))) {
      command::fatalWithExitCode(255, coolOffSentence(word, target.name, o.host));
    }
    if (failure && failure->reason) {
      // The description alone says only that the connection failed; the
      // recorded cause (ssh's last line, or the step of the connection that
      // refused) is what tells the user, and a log, why.
      command::fatalWithExitCode(255, string(shown_name) + " on " + host + ": " +
                                          string(ssh::description(failure->kind)) + " (ssh exited 255): " +
                                          terminalSafe(*failure->reason));
    }
    if (auto message = o.dupeFailureMessage()) command::fatal(terminalSafe(*message));
    command::fatalFailed(string(shown_name) + " on " + host, connected.error());
  }
  return built;
}

// ---- the runner ----------------------------------------------------------------------

[[noreturn]] void runRemoteVerb(string_view home, const RemoteHandle& remote, RemoteVerb verb) {
  KEL_ASSERT(!host_config::isLocalName(remote.target.dial()));
  KEL_ASSERT(!verb.words.empty());
  const string host = terminalSafe(remote.target.name);
  const string name = quotedName(remote.name);
  std::vector<string> words;
  words.reserve(verb.words.size() + 1);
  words.push_back(verb.words[0]);
  words.emplace_back("--local-only");
  words.insert(words.end(), verb.words.begin() + 1, verb.words.end());

  // The session log's version question needs only the ssh file: asked
  // now, it is answered while the master is leased.
  EarlySessionLogProbe version;
  version.start();
  // A verb forwards no agent, so it rides the host's plain master.
  const host_target::HostTarget plain = host_target::withForwarding(remote.target, false);
  auto orch = connectRemoteVerbOrchestrator(home, plain, name, verb.retire_replaced_ssh, nullptr, remote.typed);
  Orchestrator& o = *orch;
  auto admitted = o.admitTarget();
  if (!admitted) command::fatalFailed(name + " on " + host, admitted.error());
  const Orchestrator::AdmittedTarget& target = *admitted;
  auto binding = o.ssh_pool->creatorFor(o.host);
  if (!binding) fatalCreatorRefused(binding.error());

  RemoteStderr capture;
  capture.initKnowingVersion(home, version.supportedBy(binding->image));
  capture.there = sshWordsTo(remote.target);
  // The host's refusals name its shells through the host (declared before
  // the relay, whose last lines it rewrites).
  RemoteKillStderrRewriter named(remote.target.name, capture.there);
  RemoteStderrRelay relay;
  if (verb.prepare_stderr) {
    verb.prepare_stderr(capture, relay);
  } else {
    relay.prepare(&capture, true);
    relay.kill_rewriter = &named;
  }

  // A run in a terminal hides the launcher's refusal from standard error:
  // an observer on the host reports it instead.
  RemotePtyDiagnostics pty;
  pty.init(o, remote.target.name, launch_diagnostics_wire::Verb::watch, verb.allocate_pty);
  auto ssh_run = buildCommand(o, remote.target.name, words, verb, capture.logPath(), target, pty.assignment());
  if (ssh_run) pty.bindArgv(ssh_run->argv);
  if (!ssh_run) {
    relay.finish();
    capture.closeLog();
    command::fatalWithError("failed to build the command for " + name + " on " + host, ssh_run.error());
  }
  Result<std::uint8_t> status = verb.run ? verb.run(ssh_run->argv, ssh_run->caller_env, relay, capture)
                                          : runPlain(*ssh_run, verb, relay);
  if (verb.allocate_pty) pty.complete(status ? std::optional<std::uint8_t>(*status) : std::nullopt);
  relay.finish();
  capture.closeLog();
  if (verb.after) verb.after(status, o);
  if (!status) {
    const Error e = status.error();
    const bool timeout = e == Error::Timeout || e == Error::ExecTimeout;
    if (timeout) {
      // The verb's own sentence says what is uncertain; the line before it
      // says what ran out: which host's kel, and after how long.
      string shown_verb;
      for (std::size_t i = 0; i < std::min(verb.verb_words, verb.words.size()); ++i) {
        shown_verb += (i ? " " : "") + verb.words[i];
      }
      io_bridge::writeAll(STDERR_FILENO, unfinishedSentence(shown_verb, host, verb.bound_ms) + "\n");
      command::fatal(verb.timeout_sentence);
    }
    command::fatalFailed(name + " on " + host, e);
  }
  const std::uint8_t s = *status;
  if (s == 0) exitWith(0);
  if (!verb.allocate_pty) {
    if (auto r = parseLauncherRefusal(s, verb.words[0], capture.tail())) {
      io_bridge::writeAll(STDERR_FILENO, launcherRemedy(*r, remote.target.name));
    }
  }
  if (s != 255) exitWith(s);
  if (capture.passThrough(s)) {
    RemoteStderr::printSessionEnd(capture.session);
    exitWith(255);
  }
  const ssh::FailureKind kind = capture.failure(s);
  if (kind == ssh::FailureKind::unknown &&
      capture.session.kind == ssh::SessionOutcome::Kind::ended_without_status) {
    command::fatalWithExitCode(255, "remote session ended without an exit status");
  }
  command::fatalWithExitCode(255, name + " on " + host + ": " + string(ssh::description(kind)) + " (ssh exited 255)");
}

}  // namespace kel::remote_runner
