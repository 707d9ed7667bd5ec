// Native presentation of `kel up` run inside a pane of the desktop app: the
// pane the command runs in, the claim of the app's presentation owner (for
// another host, pinned to the revision of that host's configured settings),
// and showing the host's first live shell or a minted one, started detached,
// in a native tab of that window with a fixed exit status (0 shown, 6 the
// shell exists but no tab opened, 5 not known). A host whose settings changed
// since the claim gets no tab (6). When presentation is impossible the reason
// goes back to the driver, which attaches in the terminal.
#include <unistd.h>

#include <algorithm>

#include "app/presentation_cli.h"
#include "cli/cli_verbs.h"
#include "cli/remote_runner.h"
#include "cli/new_verb.h"
#include "cli/command.h"
#include "cli/attach_verb.h"
#include "rpc/presentation_link.h"
#include "ssh/host_config.h"
#include "ssh/host_route_revision.h"
#include "ssh/ssh_pool.h"
#include "ssh/transport_config.h"

namespace kel::new_verb {

using cli_verbs::printLine;
using remote_runner::RemoteStderr;
using remote_runner::RemoteStderrRelay;
using cli_verbs::resolveKelHomeOrFatal;

namespace {

namespace pc = presentation_cli;
namespace pw = presentation_wire;

void printText(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) printLine(text);
}

pc::TargetState observeTargetState(orchestrator::SessionOrchestrator& orch, std::string_view name) {
  auto reply = orch.shellListSnapshotBounded();
  if (!reply) return pc::TargetState::unknown;
  auto probe = shell_rpc::parseShellProbeOutcome(*reply, name);
  if (!probe) return pc::TargetState::unknown;
  switch (probe->kind) {
    case shell_rpc::ShellProbeOutcome::Kind::present: return pc::TargetState::running;
    case shell_rpc::ShellProbeOutcome::Kind::absent:
    case shell_rpc::ShellProbeOutcome::Kind::connection_refused: return pc::TargetState::gone;
    case shell_rpc::ShellProbeOutcome::Kind::indeterminate: return pc::TargetState::unknown;
  }
  return pc::TargetState::unknown;
}

// The presentation instance the connected daemon announces, or none.
std::optional<std::string> presentationInstance(orchestrator::SessionOrchestrator& orch) {
  orch.recovery_mutex.lock();
  std::optional<std::string> instance;
  auto asked = orch.recoveringExchangeLocked(
      [&](rpc_client::RpcClient& client) -> Result<std::string> {
        KEL_TRY_VOID(client.setReadTimeout(client.shell_rpc_ms));
        if (!client.handshake_answered) KEL_TRY(client.version());
        if (client.presentation_instance) {
          // Built in place, not moved from a temporary: g++ 12 at -O2 warns of
          // a copy past its end there (-Warray-bounds, a false positive).
          instance.emplace(client.presentation_instance->data(), client.presentation_instance->size());
        }
        return std::string();
      },
      orchestrator::ChannelReachabilityOrigin::genuine_use);
  orch.recovery_mutex.unlock();
  if (!asked) return std::nullopt;
  return instance;
}

// Starts a minted shell detached through the attach client of its host, as
// `new --no-attach` does, without a reservation owner: whether that child
// ended with status 0.
bool startDetached(orchestrator::SessionOrchestrator& orch, const shell_rpc::MintedIdentity& minted,
                   const orchestrator::SessionOrchestrator::MintArgs& mint, const command::UpArgs& args,
                   std::uint32_t bound_ms) {
  MintEnvironment env = declaredMintEnv(orch, args.env_forwards);
  DetachedRun run;
  if (orch.is_local) {
    auto launch = localMintLaunch(orch, minted, true, std::nullopt,
                                  orchestrator::SessionOrchestrator::CreationAgent::none, env.forwards, mint.cmd);
    if (!launch) return false;
    run = spawnDetachedAttachChild(*launch, env.map, std::nullopt, bound_ms);
  } else {
    // The ssh of a launch that rides the host's master has its standard
    // error read through the relay.
    RemoteStderr capture;
    RemoteStderrRelay relay;
    MintLaunch wanted;
    wanted.detached = true;
    wanted.agent_refused = args.forward_agent == false;
    wanted.forwards = env.forwards;
    wanted.exec_argv = args.exec_argv;
    wanted.cwd = mint.project_root;
    auto binding = orch.ssh_pool->creatorFor(orch.host);
    if (!binding) return false;
    capture.init(orch.kel_home, binding->image.path);
    wanted.session_log_path = capture.logPath();
    auto launch = cliMintLaunch(orch, minted, wanted);
    if (!launch) return false;
    const io_ctx::EnvMap& child_env = env.transport ? *env.transport : env.map;
    if (launch->kind == orchestrator::DirectAttachLaunch::Kind::ssh_riding) {
      relay.prepare(&capture, true);
      run = spawnDetachedRiding(*launch->riding, orch.host, orch.host_qualifier.value_or(orch.host), child_env,
                                std::nullopt, capture, relay, bound_ms);
      capture.closeLog();
    } else {
      auto bound = launch->bind();
      if (!bound) return false;
      run = spawnDetachedAttachChild(BoundLaunch{std::move(bound->command), bound->pipe}, child_env, std::nullopt,
                                     bound_ms);
    }
  }
  return run.term && run.term->kind == process_compat::Term::Kind::exited && run.term->value == 0;
}

}  // namespace

bool upTargetIsLocal(std::string_view home, std::string_view host) {
  bool local = transport_config::isLocalTarget(host);
  if (auto registry = host_config::load(home)) {
    if (const auto* entry = registry->find(host)) local = transport_config::isLocalTarget(entry->ssh_host);
  }
  return local;
}

NativeUp beginNativeUp(std::string_view home, std::string_view host, const command::UpArgs& args,
                       std::optional<pc::Source> source) {
  NativeUp up;
  if (!source) return up;
  auto opened = pc::Daemon::open(presentation_link::connector(), std::string(home) + "/kel.sock");
  if (auto* why = std::get_if<pc::Ineligible>(&opened)) {
    up.reason = *why;
    return up;
  }
  // A plain local `up` in a pane whose own shell is gone attaches here.
  const bool local = upTargetIsLocal(home, host);
  if (local && !args.project_root && !args.exec_argv) return up;
  // Another host's tab is opened through the app's own settings for that
  // host, so the claim names the host and the revision of its settings
  // here; a connection changed on the command line matches no settings.
  if (!local) {
    if (args.forward_agent) {
      up.reason = pc::Ineligible{pc::Ineligible::Tag::connection_override};
      return up;
    }
    const bool shaped = !host.empty() && host.size() <= 256 &&
                        std::ranges::all_of(host, [](char c) { return c >= '!' && c <= '~'; });
    auto revision = shaped ? host_route_revision::lookup(home, host) : Result<std::optional<std::string>>(std::nullopt);
    if (!revision || !*revision) {
      up.reason = pc::Ineligible{pc::Ineligible::Tag::unconfigured_host};
      return up;
    }
    up.route = pw::Route{pw::Route::Kind::configured, std::string(host), std::move(**revision)};
  }
  pw::Prepare prepare{source->tty_rdev, up.route, source->backing};
  auto admission = pc::Operation::begin(std::get<pc::Daemon>(opened), prepare);
  if (auto* why = std::get_if<pc::Ineligible>(&admission)) {
    up.reason = *why;
    return up;
  }
  up.claimed.emplace(std::move(std::get<pc::Operation>(admission)));
  return up;
}

void printIneligible(const pc::Ineligible& why) {
  std::string text;
  pc::writeIneligible(text, why);
  if (text.size() > 512) text.resize(512);
  printText(std::move(text));
}

std::variant<int, pc::Ineligible> presentNative(session_manager::SessionManager& sm, pc::Operation& op,
                                                const pw::Route& route, std::string_view host, bool reuses_live,
                                                const command::UpArgs& args) {
  orchestrator::SessionOrchestrator& orch = *sm.orch;
  std::optional<std::string> live;
  if (reuses_live) live = firstLiveUpShell(orch);
  auto instance = presentationInstance(orch);
  if (!instance) {
    (void)op.cancel();
    return pc::Ineligible{pc::Ineligible::Tag::unsupported_target};
  }
  std::optional<pc::TargetName> target;
  if (live) {
    target = pc::TargetName{std::string(host), *live, orch.is_local};
    (void)pc::ArmedTarget::arm(*target, pc::TargetProgress::started);
  }
  struct Disarm {
    ~Disarm() {
      if (pc::ArmedTarget::armed()) pc::ArmedTarget::disarm();
    }
  } disarm;

  if (!target) {
    const std::string request_id = shell_rpc::generateCreateRequestId();
    orchestrator::SessionOrchestrator::MintArgs mint;
    mint.create_request_id = request_id;
    if (sm.tree.project_root) {
      mint.project_root = *sm.tree.project_root;
    } else if (sm.orch->resolved_project_root) {
      mint.project_root = *sm.orch->resolved_project_root;
    } else {
      mint.project_root = args.project_root;
    }
    mint.cwd = mint.project_root;
    mint.shell_prefix = "kel-";
    if (args.exec_argv && !args.exec_argv->empty()) {
      for (auto w : *args.exec_argv) mint.cmd.emplace_back(w);
    } else {
      mint.cmd = {"bash", "-c", std::string(attach_verb::kLoginCommand)};
    }
    std::string refusal;
    auto reply = orch.shellCreateIdentityWithAgentMode(mint, &refusal);
    Result<shell_rpc::MintedIdentity> minted = reply ? shell_rpc::parseShellCreateIdentity(*reply)
                                                     : Result<shell_rpc::MintedIdentity>(fail(reply.error()));
    if (!minted) {
      if (!refusal.empty()) command::fatal("failed to create shell id: " + command::terminalSafe(refusal));
      (void)op.cancel();
      std::string text;
      pc::writeCreationUnknown(text, host, orch.is_local, request_id);
      printText(std::move(text));
      return 5;
    }
    target = pc::TargetName{std::string(host), minted->backing_id, orch.is_local};
    (void)pc::ArmedTarget::arm(*target, pc::TargetProgress::created);
    if (!minted->adopted) {
      if (!startDetached(orch, *minted, mint, args, detachedChildBoundMs(sm.session_budgets.ssh))) {
        (void)op.cancel();
        std::string text;
        pc::writeMaterializationUnknown(text, *target);
        printText(std::move(text));
        return 5;
      }
      pc::ArmedTarget::noteStarted();
    }
  }
  const pc::TargetName& name = *target;

  // The app opens another host's tab with its own settings for that host:
  // when they are no longer the ones the claim named, the tab would reach
  // the host some other way, so nothing is submitted.
  if (route.kind == pw::Route::Kind::configured) {
    const std::string home = resolveKelHomeOrFatal();
    auto now = host_route_revision::lookup(home, route.host_key);
    if (!now || !*now || **now != route.config_revision) {
      (void)op.cancel();
      std::string text;
      pc::writeFailed(text, name, pw::Reason::config_changed, observeTargetState(orch, name.backing));
      printText(std::move(text));
      return 6;
    }
  }

  const pc::Outcome outcome = op.present(name, *instance);
  std::string text;
  int status = 5;
  switch (outcome.kind) {
    case pc::Outcome::Kind::applied:
      pc::writeApplied(text, name, outcome.placement);
      status = 0;
      break;
    case pc::Outcome::Kind::failed:
      pc::writeFailed(text, name, outcome.reason, observeTargetState(orch, name.backing));
      status = 6;
      break;
    case pc::Outcome::Kind::unknown:
      pc::writeUnknown(text, name);
      status = 5;
      break;
  }
  printText(std::move(text));
  return status;
}

}  // namespace kel::new_verb
