// The daemon exchanges a session makes through its orchestrator: the
// workspace roster (read, store), the conflict check of a start, the
// one-time project-root resolution that settles the recovery log's
// identity, minting shell identities, releasing a reservation that never
// materialised, the shell list (bounded or recovering) and the inventory
// tick's budgets.
//
// Every operation holds recovery_mutex while it talks to the daemon; the
// recoverable ones run the recovering exchange of orchestrator_recovery.cpp.
// The roster is opaque text here; the shell codecs of the replies come in
// through DaemonCodecs.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/hex.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "remote/orchestrator.h"
#include "rpc/rpc_wire.h"

namespace kel::orchestrator {
namespace {

constexpr auto kLog = log::scoped("orchestrator");
constexpr std::size_t kReadPayloadMax = 256;
constexpr std::uint32_t kBoundedListMs = 10000;

using Kind = strict_json::Value::Kind;
using rpc_wire::MethodId;

std::uint8_t id(MethodId method) { return static_cast<std::uint8_t>(method); }

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

bool plainSlug(std::string_view slug) {
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A workspace slug is letters, digits and hyphens; anything else is escaped
// rather than trusted into the payload.
void appendSlug(std::string& out, std::string_view slug) {
  if (plainSlug(slug)) {
    out += slug;
  } else {
    rpc_client::appendJsonEscaped(out, slug);
  }
}

std::string randomId() {
  std::uint8_t bytes[16];
  io_ctx::randomBytes(bytes, sizeof bytes);
  std::string out;
  hex::appendLower(out, bytes, sizeof bytes);
  return out;
}

Result<std::optional<std::string>> readRoster(rpc_client::RpcClient& client, std::string_view slug) {
  std::string payload = "{\"slug\":\"";
  appendSlug(payload, slug);
  payload += "\"}";
  if (payload.size() > kReadPayloadMax) return fail(Error::NameTooLong);
  auto reply = KEL_TRY(client.sendRequest(id(MethodId::workspace_read), payload));
  if (reply.empty()) return std::optional<std::string>{};
  auto tree = KEL_TRY(strict_json::parseTreeDetailed(reply));
  const auto& root = tree.root();
  if (root.kind != Kind::Object) return fail(Error::InvalidWorkspaceReadResponse);
  if (const auto* e = root.find("error")) {
    return fail(e->kind == Kind::String ? rpc_client::refusalError(e->text) : Error::RpcError);
  }
  const auto* json = root.find("json");
  if (json == nullptr || json->kind == Kind::Null) return std::optional<std::string>{};
  if (json->kind != Kind::String) return fail(Error::WorkspaceReadJsonMustBeStringOrNull);
  return std::optional<std::string>{std::string(json->text)};
}

}  // namespace

// ---- roster ---------------------------------------------------------------------------

Result<std::optional<std::string>> SessionOrchestrator::workspaceRead(std::string_view slug) {
  recovery_mutex.lock();
  std::optional<std::string> roster;
  auto exchanged = recoveringExchangeLocked(
      [&](rpc_client::RpcClient& client) -> Result<std::string> {
        roster = KEL_TRY(readRoster(client, slug));
        return std::string();
      },
      ChannelReachabilityOrigin::genuine_use);
  recovery_mutex.unlock();
  if (!exchanged) return fail(exchanged.error());
  return roster;
}

Result<void> SessionOrchestrator::workspaceWrite(std::string_view slug, std::string_view json,
                                                 const WorkspaceWriteIntent& intent) {
  recovery_mutex.lock();
  auto exchanged = recoveringExchangeLocked(
      [&](rpc_client::RpcClient& client) -> Result<std::string> {
        std::string payload;
        payload.reserve(141 + json.size());
        payload += "{\"slug\":\"";
        appendSlug(payload, slug);
        payload += "\",\"json\":\"";
        rpc_client::appendJsonEscaped(payload, json);
        payload += "\"}";
        auto reply = KEL_TRY(client.sendRequest(id(MethodId::workspace_write), payload));
        KEL_TRY_VOID(rpc_client::ensureOkResponse(reply));
        return std::string();
      },
      ChannelReachabilityOrigin::genuine_use);
  recovery_mutex.unlock();
  if (exchanged) return {};
  if (exchanged.error() == Error::RpcError && intent.kind == WorkspaceWriteIntent::Kind::implicit) {
    kLog.warn("implicit workspace write refused slug={}; scheduling retry", safe(slug));
    if (intent.schedule_retry) intent.schedule_retry();
    return {};
  }
  return fail(exchanged.error());
}

Result<ConflictCheck> SessionOrchestrator::checkConflict(std::string_view slug, std::string_view session_prefix) {
  shell_prefix_was_sent = true;
  auto adopted = [&](Error e) -> Result<ConflictCheck> {
    recovery_mutex.lock();
    auto orphans = adoptOrphanConflictLocked(session_prefix);
    recovery_mutex.unlock();
    if (orphans) return *orphans;
    return fail(e);
  };
  auto roster = workspaceRead(slug);
  if (!roster) return adopted(roster.error());

  std::size_t live = 0;
  recovery_mutex.lock();
  auto listed = recoveringExchangeLocked(
      [&](rpc_client::RpcClient& client) -> Result<std::string> {
        auto reply = KEL_TRY(client.shellList(session_prefix));
        if (auto named = rpc_client::namedRefusal(reply)) host_name_refusal = std::move(named);
        if (!daemon_codecs.shell_list_names) return fail(Error::InvalidShellListResponse);
        auto names = KEL_TRY(daemon_codecs.shell_list_names(reply, session_prefix));
        live = names.size();
        return std::string();
      },
      ChannelReachabilityOrigin::genuine_use);
  recovery_mutex.unlock();
  if (!listed) return adopted(listed.error());

  ConflictCheck check;
  check.live_shell_count = static_cast<std::uint32_t>(std::min<std::size_t>(live, UINT32_MAX));
  check.workspace_json = std::move(*roster);
  if (!check.workspace_json) {
    check.status = ConflictStatus::none;
  } else {
    check.status = live == 0 ? ConflictStatus::stale : ConflictStatus::reattach;
  }
  return check;
}

// ---- project root -----------------------------------------------------------------------

Result<void> SessionOrchestrator::applyResolveProjectRootResult(const rpc_client::ResolveResult& result,
                                                                 std::string_view suffix) {
  if (const auto* resolved = std::get_if<std::string>(&result)) {
    resolved_project_root = *resolved;
    // Held recovery lines go out under the session's identity from here on.
    if (recovery_text) recovery_text->resolve(*resolved_project_root);
    return {};
  }
  const auto& failure = std::get<rpc_client::ResolveProjectRootFailure>(result);
  std::string line = fmt::format("[kel] REQ-PC-010 project_root resolution failed{}: code={} raw={}", suffix,
                                 safe(failure.code), safe(failure.raw));
  if (failure.resolved) line += " resolved=" + safe(*failure.resolved);
  kLog.err("{}", line);
  const std::string_view code = failure.code;
  if (code == errorName(Error::EmptyPath)) return fail(Error::ProjectRootEmptyPath);
  if (code == errorName(Error::HomeEmpty)) return fail(Error::ProjectRootHomeEmpty);
  if (code == errorName(Error::UnsupportedTildeForm)) return fail(Error::ProjectRootUnsupportedTildeForm);
  if (code == errorName(Error::NotAbsolute)) return fail(Error::ProjectRootNotAbsolute);
  if (code == errorName(Error::NotADirectory)) return fail(Error::ProjectRootNotADirectory);
  return fail(Error::ProjectRootInvalidResponse);
}

Result<void> SessionOrchestrator::resolveProjectRootForSession() {
  recovery_mutex.lock();
  auto result = [&]() -> Result<void> {
    if (!raw_project_root || resolved_project_root) return {};
    const std::string raw = *raw_project_root;
    auto endStart = [&](Error e) -> Result<void> {
      if (recovery_text) recovery_text->finishStart();
      return fail(e);
    };
    reconnectRpcLocked();
    if (!rpc_client) return endStart(Error::RpcNotConnected);
    auto answer = rpc_client->resolveProjectRoot(raw);
    std::string_view suffix;
    if (!answer) {
      kLog.err("[kel] REQ-PC-010 project_root resolution transport failed: raw={} err={}", safe(raw),
               errorName(answer.error()));
      if (!recoverConnectionLocked()) return endStart(Error::RpcNotConnected);
      reconnectRpcLocked();
      if (!rpc_client) return endStart(Error::RpcNotConnected);
      answer = rpc_client->resolveProjectRoot(raw);
      if (!answer) {
        kLog.err("[kel] REQ-PC-010 project_root resolution transport failed after reconnect: raw={} err={}",
                 safe(raw), errorName(answer.error()));
        return endStart(answer.error());
      }
      suffix = " after reconnect";
    }
    if (auto applied = applyResolveProjectRootResult(*answer, suffix); !applied) return endStart(applied.error());
    return {};
  }();
  recovery_mutex.unlock();
  return result;
}

// ---- shells -------------------------------------------------------------------------------

std::string SessionOrchestrator::mintRequestJson(const MintArgs& args) {
  std::string out = "{\"create_request_id\":\"";
  rpc_client::appendJsonEscaped(out, args.create_request_id);
  out += '"';
  auto member = [&](std::string_view name, const std::optional<std::string_view>& value) {
    if (!value) return;
    out += ",\"";
    out += name;
    out += "\":\"";
    rpc_client::appendJsonEscaped(out, *value);
    out += '"';
  };
  member("project_root", args.project_root);
  member("cwd", args.cwd);
  member("shell_prefix", args.shell_prefix);
  out += ",\"cmd\":[";
  for (std::size_t i = 0; i < args.cmd.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    rpc_client::appendJsonEscaped(out, args.cmd[i]);
    out += '"';
  }
  out += "]}";
  return out;
}

Result<std::string> SessionOrchestrator::shellCreateIdentityWithAgentMode(
    const MintArgs& args, std::string* refusal_out, std::optional<name_refusal::Refusal>* named_out) {
  const std::string request = mintRequestJson(args);
  recovery_mutex.lock();
  auto reply = recoveringExchangeLocked(
      [&](rpc_client::RpcClient& client) -> Result<std::string> {
        if (args.creation_agent == CreationAgent::automatic) {
          if (!client.handshake_answered) {
            KEL_TRY_VOID(client.setReadTimeout(client.shell_rpc_ms));
            KEL_TRY(client.version());
          }
          switch (client.detached_agent_grant) {
            case rpc_client::DetachedAgentGrant::supported: break;
            case rpc_client::DetachedAgentGrant::unsupported: return fail(Error::DetachedAgentGrantUnsupported);
            case rpc_client::DetachedAgentGrant::invalid: return fail(Error::DetachedAgentGrantCapabilityInvalid);
            case rpc_client::DetachedAgentGrant::refused: return fail(Error::RpcError);
            case rpc_client::DetachedAgentGrant::allocation_failed: return fail(Error::OutOfMemory);
          }
        }
        KEL_TRY_VOID(client.setReadTimeout(client.shell_rpc_ms));
        auto text = KEL_TRY(client.sendRequest(id(MethodId::shell_create), request));
        auto tree = KEL_TRY(strict_json::parseTreeDetailed(text));
        const auto& root = tree.root();
        if (root.kind != Kind::Object) return fail(Error::ShellCreateResponseMustBeObject);
        if (const auto* e = root.find("error")) {
          if (e->kind != Kind::String) return fail(Error::RpcError);
          const auto* fields = root.find("refusal");
          auto named = fields ? name_refusal::fromFields(*fields) : std::nullopt;
          if (refusal_out != nullptr) *refusal_out = named ? named->sentence() : std::string(e->text);
          if (named_out != nullptr) *named_out = std::move(named);
          if (e->text == errorName(Error::ShellCwdUnavailable)) return fail(Error::ShellCwdUnavailable);
          return fail(Error::ShellCreateRefused);
        }
        return text;
      },
      ChannelReachabilityOrigin::genuine_use);
  recovery_mutex.unlock();
  return reply;
}

Result<ReleaseOutcome> SessionOrchestrator::shellReleaseUnmaterialized(std::string_view backing_id,
                                                                      release_authority::ReleaseAuthority& authority) {
  using Event = ChannelReachabilityEvent;
  const std::string operation = randomId();
  recovery_mutex.lock();
  auto result = [&]() -> Result<ReleaseOutcome> {
    if (!rpc_client || !rpc_client->isOpen() || rpc_client_used) {
      if (rpc_client) rpc_client->close();
      rpc_client.reset();
      std::optional<std::string> path;
      if (is_local) {
        path = local_sock_path;
      } else if (rpc_tunnel) {
        path = rpc_tunnel->socket_path;
      }
      if (!path) {
        notifyChannelReachabilityWithOrigin(Event::transport_failure, ChannelReachabilityOrigin::genuine_use);
        return fail(Error::RpcNotConnected);
      }
      auto dialled = dialRpcEndpointLocked(*path);
      if (!dialled) {
        notifyChannelReachabilityWithOrigin(classifyRpcFailure(false, dialled.error()),
                                            ChannelReachabilityOrigin::genuine_use);
        return fail(dialled.error());
      }
      rpc_client = std::move(*dialled);
    }
    rpc_client_used = true;
    auto settled = rpc_client->shellReleaseUnmaterializedWithOperation(backing_id, authority, operation);
    if (settled) {
      notifyChannelReachabilityWithOrigin(Event::daemon_responded, ChannelReachabilityOrigin::genuine_use);
      return *settled;
    }
    notifyChannelReachabilityWithOrigin(
        classifyRpcFailure(rpc_client->response_received_for_last_call, settled.error()),
        ChannelReachabilityOrigin::genuine_use);
    if (settled.error() != Error::ShellSlotReleaseTokenMismatch) return fail(settled.error());

    // A stale token: the slot may have been materialised under it since.
    reconnectRpcLocked();
    Result<ResolvedSlot> slot = rpc_client && daemon_codecs.resolve_slot
                                    ? daemon_codecs.resolve_slot(*rpc_client, backing_id)
                                    : Result<ResolvedSlot>(fail(Error::RpcNotConnected));
    if (!slot) {
      kLog.warn("reservation release unresolved backing={} err={}", safe(backing_id), errorName(slot.error()));
      return fail(Error::ShellSlotReleaseTokenMismatch);
    }
    if (!slot->reserved && slot->backing_id == backing_id) return ReleaseOutcome::materialized;
    return fail(Error::ShellSlotReleaseTokenMismatch);
  }();
  recovery_mutex.unlock();
  return result;
}

Result<std::string> SessionOrchestrator::shellListSnapshotBounded() {
  using Event = ChannelReachabilityEvent;
  recovery_mutex.lock();
  auto result = [&]() -> Result<std::string> {
    reconnectRpcLocked();
    if (!rpc_client) {
      notifyChannelReachabilityWithOrigin(Event::transport_failure, ChannelReachabilityOrigin::genuine_use);
      return fail(Error::RpcNotConnected);
    }
    KEL_TRY_VOID(rpc_client->setReadTimeout(kBoundedListMs));
    auto reply = rpc_client->sendRequest(id(MethodId::shell_list), "{}");
    if (reply) {
      notifyChannelReachabilityWithOrigin(Event::daemon_responded, ChannelReachabilityOrigin::genuine_use);
      return std::move(*reply);
    }
    notifyChannelReachabilityWithOrigin(classifyRpcFailure(rpc_client->response_received_for_last_call,
                                                           reply.error()),
                                        ChannelReachabilityOrigin::genuine_use);
    return fail(reply.error());
  }();
  recovery_mutex.unlock();
  return result;
}

Result<std::string> SessionOrchestrator::shellListSnapshotWithOrigin(ChannelReachabilityOrigin origin) {
  recovery_mutex.lock();
  auto reply = recoveringExchangeLocked(
      [](rpc_client::RpcClient& client) { return client.sendRequest(id(MethodId::shell_list), "{}"); }, origin);
  recovery_mutex.unlock();
  return reply;
}

void SessionOrchestrator::beginInventoryTick(std::int64_t deadline_ms) {
  recovery_mutex.lock();
  ssh_pool->budgets = tick_budgets.ssh;
  verify_ms = tick_budgets.verify_ms;
  rpc_read_ms = tick_budgets.rpc_read_ms;
  ssh_pool->operation_deadline = io_ctx::MonotonicMs(deadline_ms);
  // The held forward is cancelled within the tick too (saturating).
  if (rpc_tunnel && rpc_tunnel->mux_forward) {
    rpc_tunnel->mux_forward->cancel_deadline = io_ctx::MonotonicMs(deadline_ms).plus(500).value();
  }
  recovery_mutex.unlock();
  clearFailureMessage();
}

}  // namespace kel::orchestrator
