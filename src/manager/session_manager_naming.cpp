// Shared shell naming: a session never invents a shell name; the home's
// daemon mints one under the session's prefix, the answer is checked and
// recorded, and the allocation is reported in the phase log.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "daemon/shell_rpc.h"
#include "manager/session_manager.h"
#include "state/shell_identity.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");
constexpr std::size_t kBodyMax = 4096;
constexpr std::size_t kQuotedMax = 8192;

// The login shell a fresh session shell runs.
const std::vector<std::string>& loginShellCreateCmd() {
  static const std::vector<std::string> words = {
      "bash", "-c",
      "export TERM=xterm-256color COLORTERM=truecolor LANG=\"${LANG:-C.UTF-8}\" LC_CTYPE=\"${LC_CTYPE:-C.UTF-8}\" "
      "TERM_PROGRAM=kel && unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export KEL_HOME && "
      "exec ${SHELL:-/bin/bash} -l"};
  return words;
}

std::optional<std::uint32_t> indexOf(std::string_view name, std::string_view prefix) {
  return shell_identity::parseShellIndex(prefix, name);
}

}  // namespace

SessionManager::AllocResult::AllocResult(AllocResult&& o) noexcept
    : name(std::move(o.name)),
      release_token(o.release_token),
      index(o.index),
      fresh_reservation(o.fresh_reservation),
      adopted(o.adopted) {
  o.release_token = nullptr;
}

SessionManager::AllocResult::~AllocResult() {
  if (release_token != nullptr) release_token->drop();
}

Result<SessionManager::FreshShellSpec> SessionManager::buildFreshShellSpecLocked() const {
  FreshShellSpec spec;
  spec.start_dir = tree.project_root.value_or("");
  std::string body;
  const bool local = orch->is_local;
  if (forward_agent && !local) body += "export SSH_AUTH_SOCK=~/.kel/agent.sock && ";
  if (local && tree.project_root && !tree.project_root->empty()) {
    auto dir = orchestrator::shellPathExpression(*tree.project_root);
    if (!dir) return fail(Error::BufferTooSmall);
    body += "cd -- " + *dir + " && exec ${SHELL:-/bin/bash} -l";
  } else {
    body += "exec ${SHELL:-/bin/bash} -l";
  }
  if (body.size() > kBodyMax) return fail(Error::BufferTooSmall);
  spec.cmd = "bash -c " + KEL_TRY(orchestrator::quoteWord(body, kQuotedMax));
  return spec;
}

Result<SessionManager::AllocResult> SessionManager::allocateSharedShellNameFromLocked() {
  // Copies: the tree may change while the daemon mints.
  const std::optional<std::string> root =
      tree.project_root && !tree.project_root->empty() ? tree.project_root : std::nullopt;
  const std::string prefix = tree.shell_prefix;
  orchestrator::SessionOrchestrator::MintArgs args;
  args.create_request_id = shell_rpc::generateCreateRequestId();
  if (root) {
    args.project_root = *root;
    args.cwd = *root;
  }
  args.shell_prefix = prefix;
  args.cmd = loginShellCreateCmd();

  mutex.unlock();
  auto reply = orch->shellCreateIdentityWithAgentMode(args, nullptr);
  mutex.lock();
  if (!reply) return fail(reply.error());
  auto minted = KEL_TRY(shell_rpc::parseShellCreateIdentity(*reply));

  auto handle = shell_identity::handleForBackingId(minted.backing_id);
  if (!handle || *handle != minted.handle) return fail(Error::InvalidShellIdentity);
  if (minted.creation_epoch) backing_creation_epochs[minted.backing_id] = *minted.creation_epoch;
  const FreshShellSpec spec = KEL_TRY(buildFreshShellSpecLocked());

  std::vector<std::uint32_t> occupied;
  for (const auto& w : tree.windows) {
    for (const auto& t : w.tabs) {
      std::vector<std::string_view> names;
      t.tree->collectShellNames(names);
      for (auto n : names) {
        if (auto i = indexOf(n, prefix)) occupied.push_back(*i);
      }
    }
  }
  const bool roster = watch_status != shell_watch::WatchStatus::degraded;
  if (roster) {
    for (const auto& [name, meta] : live_shells) {
      if (!std::string_view(name).starts_with(prefix)) continue;
      if (auto i = indexOf(name, prefix)) occupied.push_back(*i);
    }
  }
  std::sort(occupied.begin(), occupied.end());
  occupied.erase(std::unique(occupied.begin(), occupied.end()), occupied.end());
  std::uint32_t selected = 0;
  for (std::uint32_t i : occupied) {
    if (i != selected) break;
    ++selected;
  }

  AllocResult result;
  result.name = minted.backing_id;
  result.release_token = minted.retainRelease();
  result.index = selected;
  result.adopted = minted.adopted;
  result.fresh_reservation = !minted.adopted;
  if (minted.adopted) {
    if (auto it = create_allowed_shells.find(result.name); it != create_allowed_shells.end()) {
      if (it->second.release_token != nullptr) it->second.release_token->drop();
      create_allowed_shells.erase(it);
    }
  } else {
    CreateAllowed allowed{minted.retainRelease(), root};
    auto [it, inserted] = create_allowed_shells.try_emplace(result.name, allowed);
    if (!inserted) {
      if (it->second.release_token != nullptr) it->second.release_token->drop();
      it->second = allowed;
    }
  }

  std::uint32_t orphans = 0;
  if (roster) {
    for (const auto& [name, meta] : live_shells) {
      if (shell_identity::isReconcilableShellId(name, prefix) && !tree.referencesShell(name)) ++orphans;
    }
  }
  if (phase_log != nullptr) {
    if (auto emitted = phase_log->emitShellAlloc(
            prefix, spec.start_dir, std::nullopt, result.name,
            static_cast<std::uint32_t>(std::min<std::size_t>(spec.cmd.size(), UINT32_MAX)), orphans,
            static_cast<std::uint32_t>(occupied.size()), selected);
        !emitted) {
      kLog.warn("failed to emit shell_alloc event: {}", errorName(emitted.error()));
    }
  }
  return result;
}

Result<std::uint32_t> SessionManager::seedWindowAfterMintLocked(std::uint32_t window_id, std::string_view shell_name) {
  for (const auto& w : tree.windows) {
    if (w.window_id == window_id) return window_id;
  }
  const std::uint32_t fresh = tree.addWindow(std::nullopt);
  ++tree.revision;
  if (arrangement_journal) {
    arrangement_journal::Entry entry;
    entry.op = arrangement_journal::Operation::add_window;
    entry.window_id = fresh;
    arrangement_journal->append(entry);
  }
  kLog.warn("seed: window {} left the tree during the mint of {}; mounting in window {}", window_id,
            text_sanitize::escapeControlsForLog(shell_name), fresh);
  return fresh;
}

}  // namespace kel::session_manager
