// Native presentation of `kel up` run inside a pane of the desktop app: the
// pane the command runs in, the claim of the app's presentation owner, and
// showing a minted shell in a native tab of that window with a fixed exit
// status (0 shown, 6 the shell exists but no tab opened, 5 not known). When
// presentation is impossible the reason goes back to the driver, which
// attaches in the terminal.
#include <unistd.h>

#include "app/presentation_cli.h"
#include "cli/cli_verbs.h"
#include "cli/cli_verbs_start.h"
#include "cli/command.h"
#include "cli/main_spawn.h"
#include "rpc/presentation_link.h"

namespace kel::cli_verbs {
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

}  // namespace

NativeUp beginNativeUp(std::string_view home, std::string_view host, const command::UpArgs& args,
                       std::optional<pc::Source> source) {
  NativeUp up;
  if (!source) return up;
  auto opened = pc::Daemon::open(presentation_link::connector(), std::string(home) + "/kel.sock");
  if (auto* why = std::get_if<pc::Ineligible>(&opened)) {
    up.reason = *why;
    return up;
  }
  // Only a local shell with a path or an argv of its own is presented: a
  // plain local `up` in a pane whose own shell is gone attaches here, and
  // this build attaches to another host's shells in the terminal only.
  if (!transport_config::isLocalTarget(host) || (!args.project_root && !args.exec_argv)) return up;
  pw::Prepare prepare{source->tty_rdev, pw::Route{}, source->backing};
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
                                                std::string_view host, const command::UpArgs& args) {
  orchestrator::SessionOrchestrator& orch = *sm.orch;
  auto instance = presentationInstance(orch);
  if (!instance) {
    (void)op.cancel();
    return pc::Ineligible{pc::Ineligible::Tag::unsupported_target};
  }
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
    mint.cmd = {"bash", "-c", std::string(main::kLoginCommand)};
  }
  std::string refusal;
  auto reply = orch.shellCreateIdentityWithAgentMode(mint, &refusal);
  Result<shell_rpc::MintedIdentity> minted = reply ? shell_rpc::parseShellCreateIdentity(*reply)
                                                   : Result<shell_rpc::MintedIdentity>(fail(reply.error()));
  if (!minted) {
    if (!refusal.empty()) command::fatal("failed to create shell id: " + command::terminalSafe(refusal));
    (void)op.cancel();
    std::string text;
    pc::writeCreationUnknown(text, host, true, request_id);
    printText(std::move(text));
    return 5;
  }
  const pc::TargetName name{std::string(host), minted->backing_id, true};
  (void)pc::ArmedTarget::arm(name, pc::TargetProgress::created);
  struct Disarm {
    ~Disarm() { pc::ArmedTarget::disarm(); }
  } disarm;

  if (!minted->adopted) {
    MintEnvironment env = declaredMintEnv(orch, args.env_forwards);
    auto launch = localMintLaunch(orch, *minted, true, std::nullopt,
                                  orchestrator::SessionOrchestrator::CreationAgent::none, env.forwards, mint.cmd);
    bool started = false;
    if (launch) {
      DetachedRun run = spawnDetachedAttachChild(*launch, env.map, std::nullopt);
      started = run.term && run.term->kind == process_compat::Term::Kind::exited && run.term->value == 0;
    }
    if (!started) {
      (void)op.cancel();
      std::string text;
      pc::writeMaterializationUnknown(text, name);
      printText(std::move(text));
      return 5;
    }
    pc::ArmedTarget::noteStarted();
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

}  // namespace kel::cli_verbs
