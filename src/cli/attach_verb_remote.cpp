// `kel attach host/<shell>` attaches the user's terminal to a shell on
// another host: the host's own `attach --local-only` runs in a terminal
// session that rides the host's ControlMaster, with ssh's standard error
// through the stderr relay, so that ssh's own 255 can be told apart (it
// leaves with 255 and a line naming the failure) and an older launcher gets
// its remedy.
//
// A release token the attach carries (from a descriptor or this home's
// store) is staged on the host through the master and named there by its
// transfer reference only. Without a fallback directory of its own
// the attach takes the project root of the host's only client-registry row,
// else the host's configured project root. In a terminal an observer armed on
// the host beforehand reports a launcher that refused the attach.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/agent_state.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/io_ctx.h"
#include "base/out_of_memory.h"
#include "base/test_seams.h"
#include "base/strict_json.h"
#include "cli/agent_refusal.h"
#include "cli/attach_verb.h"
#include "cli/remote_runner.h"
#include "cli/exit_codes.h"
#include "cli/io_bridge.h"
#include "cli/new_verb.h"
#include "daemon/release_token.h"
#include "remote/orchestrator.h"
#include "session_host/interactive_terminal.h"
#include "session_host/release_authority.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_pool.h"

namespace kel::attach_verb {

using std::string;
using std::string_view;
using remote_runner::buildRemoteVerbOrchestrator;
using remote_runner::clearTargetCooloffAfterCliRpcSuccess;
using remote_runner::connectRemoteVerbOrchestrator;
using remote_runner::EarlySessionLogProbe;
using remote_runner::launcherRemedy;
using remote_runner::parseLauncherRefusal;
using remote_runner::quoteRemoteWord;
using remote_runner::RemoteHandle;
using remote_runner::RemotePtyDiagnostics;
using remote_runner::RemoteStderr;
using remote_runner::RemoteStderrRelay;
using remote_runner::terminalSafe;

namespace {
using Orchestrator = orchestrator::SessionOrchestrator;

constexpr auto kLog = log::scoped("libkel");

void termNote(const host_target::HostTarget& host, const command::AttachRequest& r) {
  if (r.no_create || r.expect_backing.kind != command::TargetExpectation::Kind::none) return;
  const string preference = host.term.value_or("xterm-devivad");
  if (preference == "xterm-256color") return;
  string line;
  if (host.term) {
    line = "kel: TERM preference=" + terminalSafe(*host.term) +
           ". If this attach creates on an older host, a fresh argv birth receives the configured TERM unchecked; old "
           "cold-successor wrappers use xterm-256color. A live backing keeps its TERM. Updated hosts check birth "
           "readiness.\n";
  } else {
    line = "kel: TERM preference=xterm-devivad. On an older Kel host, a new shell uses xterm-256color when no host "
           "TERM is configured, and a cold restart uses xterm-256color. Updated hosts check the xterm-devivad "
           "preference. Existing shells keep their TERM.\n";
  }
  io_bridge::writeAll(STDERR_FILENO, line);
}

[[noreturn]] void exitWithRemoteAttachStatus(string_view name, std::uint8_t code, bool committed_successor,
                                             ssh::FailureKind kind) {
  if (committed_successor) command::fatal("shell attach for '" + terminalSafe(name) + "' did not complete cleanly");
  if (code == 255) {
    // ssh's own failure (a master lost under the attach, a connection that
    // never came up) leaves with ssh's 255, as every remote verb does, and
    // says which failure it was.
    command::fatalWithExitCode(exit_codes::kRemoteSshFailed,
                               "attach for '" + terminalSafe(name) + "': " + string(ssh::description(kind)) +
                                   " (ssh exited 255)");
  }
  ::_exit(code);
}

// What the host says of the shell an attach names, asked over the host's
// plain master (no agent is forwarded to ask): whether its start refused
// the agent, and which backing did. An answer that cannot be had counts as
// a refusal, so that no forwarding connection is opened on a guess.
struct AgentChoice {
  bool refused = true;
  std::optional<string> backing;
  bool answered = false;
};

AgentChoice askAgentChoice(Orchestrator& o, string_view name) {
#if defined(KEL_TEST_SEAMS)
  // Tests lose the host's answer, as an older launcher or a shell that does
  // not answer in time would.
  if (env_vars::getTestSeam(env_vars::TestSeam::agent_choice_unanswered)) return {};
#endif
  const std::vector<string> words{"attach", "--local-only", "--agent-choice", string(name)};
  auto text = remote_runner::remoteVerbCommandText(o.remote_home, o.host, words, false, std::nullopt);
  if (!text) return {};
  ssh::ExecOptions options;
  options.max_output_bytes = 256;
  options.timeout_ms = 10000;
  auto run = o.ssh_pool->execRaw(o.host, *text, options);
  if (!run || run->term.kind != process_compat::Term::Kind::exited || run->term.value != 0) {
    kLog.warn("agent choice unanswered host={} err={}", text_sanitize::escapeLogWord(o.host),
                               run ? "exit" : errorName(run.error()));
    return {};
  }
  string_view said = run->stdout_bytes;
  if (said.ends_with('\n')) said.remove_suffix(1);
  if (said == kAgentChoiceOpen) return AgentChoice{false, std::nullopt, true};
  const string refused = string(kAgentChoiceRefused) + " ";
  if (said.starts_with(refused) && shell_identity::parseSplitBackingId(said.substr(refused.size()))) {
    return AgentChoice{true, string(said.substr(refused.size())), true};
  }
  return {};
}

// The line an attach prints when the shell it reaches had lost the agent
// its start forwarded; `why` is the owner service's, made safe here.
string lostAgentSentence(string_view host, string_view shell, string_view why) {
  return "kel: " + terminalSafe(host) + "/" + terminalSafe(shell) + " lost its SSH agent while detached (" +
         terminalSafe(why) + "); this attach forwards it again";
}

}  // namespace

Result<string> remoteAttachWords(const RemoteHandle& remote, const command::AttachRequest& r,
                                 const std::optional<release_authority::Reference>& staged) {
  using K = command::TargetExpectation::Kind;
  string out = "attach --local-only";
  if (r.exact_backing) out += " --exact-backing";
  if (staged) {
    const auto digits = staged->print();
    out += " --release-token-file " + string(digits.data(), digits.size());
  }
  if (r.no_create) out += " --no-create";
  if (auto id = r.expect_backing.backingId()) out += " --expect-backing " + KEL_TRY(quoteRemoteWord(*id));
  const bool token = r.release_token.kind != command::ReleaseTokenSource::Kind::none;
  if (!token && !r.no_create && r.expect_backing.kind == K::none && r.create_cmd.empty()) {
    std::optional<string> dir;
    const auto& rows = remote.sessions;
    if (r.fallback_cwd) dir = string(*r.fallback_cwd);
    else if (rows.size() == 1 && rows[0]) dir = *rows[0];
    else if (remote.target.project_root) dir = *remote.target.project_root;
    if (dir) out += " --fallback-cwd " + KEL_TRY(quoteRemoteWord(*dir));
  }
  if (r.detached) out += " --detached";
  out += " " + KEL_TRY(quoteRemoteWord(remote.name));
  if (!r.create_cmd.empty()) {
    out += " --";
    for (string_view w : r.create_cmd) out += " " + KEL_TRY(quoteRemoteWord(w));
  }
  return out;
}

std::optional<bool> hostSaysAgentRefused(std::string_view home, orchestrator::SessionOrchestrator& o,
                                         std::string_view name) {
  const AgentChoice choice = askAgentChoice(o, name);
  if (!choice.answered) return std::nullopt;
  if (!choice.refused) return false;
  if (auto place = agent_refusal::placeOf(o); place && choice.backing) {
    (void)agent_refusal::record(home, *place, *choice.backing);
  }
  return true;
}

void answerAgentChoice(string_view home, string_view name) {
  const string_view handle = handleOrBackingName(name);
  string answer(kAgentChoiceOpen);
  auto live = session_liveness::listBackingIdsForKelHome(home);
  for (const string& backing : live ? *live : std::vector<string>{}) {
    auto of = shell_identity::handleForBackingId(backing);
    if (!of || *of != handle) continue;
    auto socket = session_liveness::backingSocketPath(home, backing);
    auto state = socket ? agent_state::queryDaemon(*socket, 1500) : Result<std::optional<agent_state::DaemonAnswer>>();
    if (!socket || !state || !*state) {
      answer = kAgentChoiceUnknown;
      continue;
    }
    if ((*state)->capability.start_refused) {
      answer = string(kAgentChoiceRefused) + " " + backing;
      break;
    }
  }
  io_bridge::writeAll(STDOUT_FILENO, answer + "\n");
  ::_exit(0);
}

void runRemoteAttach(string_view home, const RemoteHandle& remote, const command::AttachRequest& given,
                     release_token::Resolved& token) {
  command::AttachRequest request = given;
  const host_target::HostTarget& host = remote.target;
  const string shown = "'" + terminalSafe(remote.name) + "'";
  termNote(host, request);
  // A shell whose start refused the agent gets it from no attach, whatever
  // the host's setting says now, whichever alias of its host this attach
  // dials and from whichever home: its attach rides the plain master. The
  // host knows the refusal; it is asked over the plain master before any
  // forwarding connection is chosen, and this home's record of a refused
  // backing is only a cache of that answer. An attach that does not
  // forward withholds the agent from its session, so a user's ssh config
  // that forwards for the host gives the shell none either.
  host_target::HostTarget road = host;
  auto built = buildRemoteVerbOrchestrator(home, road);
  std::unique_ptr<Orchestrator> orch;
  auto refusedBy = [&](Orchestrator& plain) {
    if (agent_refusal::refused(home, plain, remote.name)) return true;
    const AgentChoice choice = askAgentChoice(plain, remote.name);
    if (choice.backing) {
      if (auto place = agent_refusal::placeOf(plain)) (void)agent_refusal::record(home, *place, *choice.backing);
    }
    return choice.refused;
  };
  bool refused = false;
  if (road.forward_agent) {
    road.forward_agent = false;
    auto plain = connectRemoteVerbOrchestrator(home, road, shown, false, buildRemoteVerbOrchestrator(home, road),
                                               remote.typed);
    refused = refusedBy(*plain);
    if (refused) {
      orch = std::move(plain);
    } else {
      road.forward_agent = true;
      orch = connectRemoteVerbOrchestrator(home, road, shown, false, std::move(built), remote.typed);
    }
  } else {
    orch = connectRemoteVerbOrchestrator(home, road, shown, false, std::move(built), remote.typed);
  }
  Orchestrator& o = *orch;
  o.agent_refused_shell = refused;
  o.host_qualifier = host.name;
  auto binding = o.ssh_pool->creatorFor(o.host);
  if (!binding) remote_runner::fatalCreatorRefused(binding.error());
  RemoteStderr capture;
  capture.init(home, binding->image.path);
  // A refusal of a file of the host's home names the host (declared
  // before the relay, whose last lines it tells).
  remote_runner::RemoteKillStderrRewriter named(host.name, remote_runner::sshWordsTo(host), true);
  RemoteStderrRelay relay;
  relay.prepare(&capture, true);
  relay.kill_rewriter = &named;
  auto stop = [&] {
    relay.finish();
    capture.closeLog();
  };
  auto failBuild = [&](const name_refusal::Refusal& e) {
    stop();
    const string what = "failed to build attach command for '" + terminalSafe(remote.name) + "'";
    // A file of the host's home the release stage met is named.
    if (const string said = e.sentence(); !said.empty()) command::fatal(what + ": " + terminalSafe(said));
    command::fatalWithError(what, name_refusal::dropPath(e));
  };
  std::optional<release_authority::Reference> staged;
  if (token.authority) {
    auto ref = o.stageRemoteRelease(remote.name, request.expect_backing.backingId(), *token.authority);
    token.deinit();
    if (!ref) failBuild(ref.error());
    staged = *ref;
  }
  auto words = remoteAttachWords(remote, request, staged);
  if (!words) failBuild(words.error());
  const bool terminal = !request.detached && ::isatty(STDIN_FILENO);
  // In a terminal the launcher's refusal is not in standard error: an
  // observer on the host reports it.
  RemotePtyDiagnostics pty;
  pty.init(o, host.name, launch_diagnostics_wire::Verb::attach, terminal);
  const auto observation = pty.assignment();
  std::optional<string_view> observed;
  if (observation) observed = *observation;
  auto invocation = o.buildDaemonAttachInvocation(*words, request.detached, observed);
  if (!invocation) failBuild(invocation.error());
  // The attach rides the host's master; one that asks for the agent over a
  // master opened without forwarding would give the shell none.
  auto withheld = o.forwardingWithheldByMaster();
  if (!withheld) failBuild(withheld.error());
  if (*withheld) {
    stop();
    command::fatal(new_verb::unforwardedConnectionSentence(host.name));
  }
  // A forwarding shell whose hold the owner service ended while nobody was
  // attached lost its agent; this attach brings one and holds it again.
  if (road.forward_agent) {
    if (auto lost = o.regainForwardingShell(remote.name); lost && *lost) {
      io_bridge::writeAll(STDERR_FILENO, lostAgentSentence(host.name, remote.name, **lost) + "\n");
    }
  }
  auto riding = o.ridingAttachCommand(*invocation, terminal, capture.logPath());
  if (!riding) failBuild(riding.error());
  auto* socket = riding->riding.socket;
  if (auto v = ssh_command::verifyCreator(*socket, std::nullopt); !v) failBuild(v.error());
  auto argv = ssh_command::renderStart(riding->words, riding->control_at, o.host, *socket, riding->riding.role);
  if (!argv) failBuild(argv.error());
  pty.bindArgv(*argv);

  // ssh takes the terminal for the attach; it is put back here whatever
  // ended ssh (killed with its master, a lost connection), and by the
  // guard's handler when a signal ends this process first.
  std::optional<session::InteractiveTerminal> lent;
  if (terminal) lent = session::InteractiveTerminal::lend(STDIN_FILENO, STDOUT_FILENO);
  process_compat::Child child(*argv);
  auto env = riding->caller_env.prepareChild();
  env.apply(child);
  if (relay.writer() >= 0) child.stderr_file = relay.writer();
  // The attach's ssh ends with the attach, whatever signal ends it.
  child.parent_death_signal = SIGTERM;
  auto spawned = child.spawn();
  relay.closeWriter();
  if (!spawned) {
    stop();
    command::fatalFailed("shell attach", spawned.error());
  }
  auto term = child.wait();
  if (lent) {
    // An ssh that was killed, or that lost its connection (255), put back
    // neither its own modes nor what the host's attach switched on.
    lent->reclaim(!term || term->kind != process_compat::Term::Kind::exited || term->value == 255);
  }
  clearTargetCooloffAfterCliRpcSuccess(home, host.dial(), io_ctx::systemClock().wallMs());
  const std::uint8_t status =
      term && term->kind == process_compat::Term::Kind::exited ? static_cast<std::uint8_t>(term->value) : 255;
  pty.complete(term ? std::optional<std::uint8_t>(status) : std::nullopt);
  stop();
  if (!term) command::fatalFailed("shell attach", term.error());
  if (status == 0) ::_exit(0);
  if (request.detached) {
    if (auto r = parseLauncherRefusal(status, "attach", capture.tail())) {
      io_bridge::writeAll(STDERR_FILENO, launcherRemedy(*r, host.name));
    }
  }
  if (capture.passThrough(status)) {
    RemoteStderr::printSessionEnd(capture.session);
    ::_exit(status);
  }
  exitWithRemoteAttachStatus(remote.name, status, false, capture.failure(status));
}

}  // namespace kel::attach_verb
