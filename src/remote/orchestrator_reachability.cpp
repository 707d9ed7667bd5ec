// Reachability evidence of a session orchestrator: the one observer its
// owner installs, the delivery of each report under the recovery gate (so
// none starts after the fence), the classification of RPC failures into
// evidence, and the orphan adoption the conflict check falls back to.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "remote/orchestrator.h"

namespace kel::orchestrator {
namespace {

constexpr auto kLog = log::scoped("orchestrator");

using Event = ChannelReachabilityEvent;

// What each error tells about the link when no reply came back.
constexpr std::pair<Error, Event> kEvidence[] = {
    {Error::SystemResources, Event::transport_failure},
    {Error::InputOutput, Event::transport_failure},
    {Error::BrokenPipe, Event::transport_failure},
    {Error::WouldBlock, Event::transport_failure},
    {Error::EndOfStream, Event::transport_failure},
    {Error::Timeout, Event::transport_failure},
    {Error::ConnectionResetByPeer, Event::transport_failure},
    {Error::ConnectionAborted, Event::transport_failure},
    {Error::ConnectionRefused, Event::transport_failure},
    {Error::ConnectionTimedOut, Event::transport_failure},
    {Error::NetworkUnreachable, Event::transport_failure},
    {Error::HostUnreachable, Event::transport_failure},
    {Error::OperationAborted, Event::transport_failure},
    {Error::ExecTimeout, Event::transport_failure},
    {Error::RpcTunnelFailed, Event::transport_failure},
    {Error::RpcDaemonUnreachable, Event::transport_failure},
    {Error::RpcRouteLost, Event::transport_failure},
    {Error::RpcMasterLost, Event::transport_failure},
    {Error::RpcNotConnected, Event::transport_failure},
    {Error::MuxForwardFailed, Event::transport_failure},
    // A vanished Unix socket path or a refused connect on it.
    {Error::FileNotFound, Event::transport_failure},
    {Error::OutOfMemory, Event::no_evidence},
    {Error::NameTooLong, Event::no_evidence},
    {Error::Overflow, Event::no_evidence},
    {Error::InvalidArgument, Event::no_evidence},
    {Error::BufferTooSmall, Event::no_evidence},
    {Error::InvalidRequest, Event::no_evidence},
    {Error::InvalidCharacter, Event::daemon_responded},
    {Error::UnexpectedToken, Event::daemon_responded},
    {Error::InvalidNumber, Event::daemon_responded},
    {Error::SyntaxError, Event::daemon_responded},
    {Error::UnexpectedEndOfInput, Event::daemon_responded},
    {Error::InvalidDocument, Event::daemon_responded},
    {Error::MethodMismatch, Event::daemon_responded},
    {Error::ResponseMalformed, Event::daemon_responded},
    {Error::VersionMismatch, Event::daemon_responded},
    {Error::RpcError, Event::daemon_responded},
    {Error::InvalidShellListResponse, Event::daemon_responded},
    {Error::InvalidFieldType, Event::daemon_responded},
    {Error::InvalidResponse, Event::daemon_responded},
    {Error::ProjectRootInvalidResponse, Event::daemon_responded},
    {Error::InvalidWorkspaceReadResponse, Event::daemon_responded},
    {Error::WorkspaceReadJsonMustBeStringOrNull, Event::daemon_responded},
    {Error::DetachedAgentGrantUnsupported, Event::daemon_responded},
    {Error::DetachedAgentGrantCapabilityInvalid, Event::daemon_responded},
    {Error::ShellCreateResponseMustBeObject, Event::daemon_responded},
    {Error::ShellCreateMissingDurableId, Event::daemon_responded},
    {Error::ShellCreateDurableIdMustBeString, Event::daemon_responded},
    {Error::ShellCreateStringFieldInvalid, Event::daemon_responded},
    {Error::ShellSlotReleaseTokenMismatch, Event::daemon_responded},
    {Error::InvalidShellIdentityEpoch, Event::daemon_responded},
    {Error::KillNoGoneProof, Event::daemon_responded},
    {Error::KillAssertedGoneButReachable, Event::daemon_responded},
    {Error::KillAssertedGoneButDaemonAlive, Event::daemon_responded},
    {Error::KillAssertedGoneDaemonUnverified, Event::daemon_responded},
    {Error::KillAssertedGoneButWorkloadRuns, Event::daemon_responded},
    {Error::ShellCreateRefused, Event::daemon_responded},
    {Error::ShellCwdUnavailable, Event::daemon_responded},
    {Error::ProjectRootEmptyPath, Event::daemon_responded},
    {Error::ProjectRootHomeEmpty, Event::daemon_responded},
    {Error::ProjectRootUnsupportedTildeForm, Event::daemon_responded},
    {Error::ProjectRootNotAbsolute, Event::daemon_responded},
    {Error::ProjectRootNotADirectory, Event::daemon_responded},
};

}  // namespace

void SessionOrchestrator::setChannelReachabilityObserver(ChannelReachabilityCallback callback, void* userdata) {
  channel_reachability_userdata.store(reinterpret_cast<std::uintptr_t>(userdata));
  channel_reachability_callback.store(reinterpret_cast<std::uintptr_t>(callback));
}

void SessionOrchestrator::clearChannelReachabilityObserver() {
  channel_reachability_userdata.store(0);
  channel_reachability_callback.store(0);
}

void SessionOrchestrator::notifyChannelReachabilityWithOrigin(ChannelReachabilityEvent event,
                                                               ChannelReachabilityOrigin origin) {
  if (!admitReachability()) return;
  if (auto cb = channel_reachability_callback.load(); cb != 0) {
    reinterpret_cast<ChannelReachabilityCallback>(cb)(reinterpret_cast<void*>(channel_reachability_userdata.load()),
                                                      event, origin);
  }
  recovery_gate_mutex.unlock();
}

ChannelReachabilityEvent SessionOrchestrator::classifyRpcFailure(bool response_received, Error err) {
  if (response_received) return Event::daemon_responded;
  for (const auto& [name, evidence] : kEvidence) {
    if (name == err) return evidence;
  }
  kLog.warn("unclassified RPC error has no reachability evidence err={}", errorName(err));
  return Event::no_evidence;
}

void SessionOrchestrator::emitRecoveryIdempotencyCheck(std::string_view session_prefix,
                                                       std::uint32_t daemon_orphan_count, bool adopted) {
  if (phase_log == nullptr || !recovery_text) return;
  if (auto emitted = phase_log->emitRecoveryIdempotencyCheck(recovery_text->identity(), session_prefix,
                                                              daemon_orphan_count, adopted);
      !emitted) {
    kLog.warn("recovery_idempotency_check emit failed err={}", errorName(emitted.error()));
  }
}

std::optional<ConflictCheck> SessionOrchestrator::adoptOrphanConflictLocked(std::string_view session_prefix) {
  auto names = [&]() -> Result<std::vector<std::string>> {
    reconnectRpcLocked();
    if (!rpc_client) return fail(Error::RpcNotConnected);
    auto reply = KEL_TRY(rpc_client->shellList(session_prefix));
    if (auto named = rpc_client::namedRefusal(reply)) host_name_refusal = std::move(named);
    if (!daemon_codecs.shell_list_names) return fail(Error::InvalidShellListResponse);
    return daemon_codecs.shell_list_names(reply, session_prefix);
  }();
  if (!names) {
    // Held with the start's other recovery lines while they are held back.
    if (recovery_text) {
      recovery_text->print(recovery_log::TextLog::Kind::warning, "shellList failed prefix={} err={}",
                           session_prefix, errorName(names.error()));
    }
    emitRecoveryIdempotencyCheck(session_prefix, 0, false);
    return std::nullopt;
  }
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(names->size(), UINT32_MAX));
  emitRecoveryIdempotencyCheck(session_prefix, count, count > 0);
  if (count == 0) return std::nullopt;
  return ConflictCheck{std::nullopt, count, ConflictStatus::reattach};
}

}  // namespace kel::orchestrator
