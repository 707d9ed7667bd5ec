// attention_submit (method 13) and the phone wakes it calls for: agents'
// lifecycle, progress and clear reports are read, their agent claims proven
// (the submitter must descend from the claimed agent), applied to the
// attention store and saved; a surface that newly became blocked or error,
// and a terminal notification, become wake events for the push sender.
// Program-status publishes over a connection are diverted by the connection
// worker before this; one that reaches the handler is answered a receipt.
//
// Runs on RPC worker threads; the store's locks are taken only inside the
// apply, and wakes are queued after they are released.
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

#include "attention/attention.h"
#include "attention/attention_agent.h"
#include "attention/attention_submit.h"
#include "base/home_dirs.h"
#include "base/name_refusal.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "daemon/rpc_server.h"
#include "program/program_status_broker.h"
#include "program/program_status_wire.h"
#include "push/push_intent.h"
#include "state/process_ancestry.h"
#include "state/process_birth.h"
#include "state/session_liveness.h"

namespace kel::rpc_server {

namespace {

std::int64_t saturatingMs(std::int64_t seconds) {
  constexpr std::int64_t kMax = INT64_MAX / 1000;
  if (seconds >= kMax + 1) return INT64_MAX;
  if (seconds <= -kMax - 1) return INT64_MIN;
  return seconds * 1000;
}

}  // namespace

void RpcServer::submitShellWake(std::string_view backing, std::string_view reason, std::int64_t ts,
                                push_sender::IntentEvent event) {
  auto meta = push_sender::readShellWakeMetadata(kel_home_, backing);
  if (!meta) log::default_log.warn("wake metadata unavailable; submitting backing only err={}", errorName(meta.error()));
  std::optional<push_sender::ShellWakeMetadata> found = meta ? std::move(*meta) : std::nullopt;
  char reason_buf[160];
  std::string title = found && found->title ? *found->title : std::string();
  std::string composed(push_intent::composeTerminalReason(title, reason, std::span<char, 160>(reason_buf)));
  std::string intent_id = std::string(backing) + "@" + std::to_string(ts);
  if (intent_id.size() > 288) intent_id = std::string(backing);
  auto recorded = machine_.reported();
  std::string host = push_sender::hostLabel(
      recorded, machine_.os ? std::optional<std::string_view>(*machine_.os) : std::nullopt);
  push_sender::Event e;
  e.intent_id = intent_id;
  e.reason = composed;
  e.host = host;
  e.backing = backing;
  if (found) e.handle = found->handle;
  e.occurred_at_ms = saturatingMs(ts);
  e.event = event;
  push_sender_->submit(e);
}

bool RpcServer::startPushSender() {
  if (auto started = push_sender_->start(*push_store_); !started) {
    log::default_log.warn("push sender not started err={}", errorName(started.error()));
    return false;
  }
  return true;
}

std::string_view attentionRequestErrorMessage(Error e) {
  switch (e) {
    case Error::PayloadTooLarge: return "payload too large";
    case Error::MalformedJson: return "invalid JSON payload";
    case Error::PayloadMustBeObject: return "payload must be a JSON object";
    case Error::PayloadMustBeObjectOrArray: return "payload must be a JSON object or array";
    case Error::MissingSurfaceKey: return "missing 'surface_key' field";
    case Error::SurfaceKeyTooLong: return "surface_key too long";
    case Error::UnknownOrigin: return "unknown origin";
    case Error::ProgressMustBeObject: return "progress must be an object";
    case Error::InvalidNativeSession: return "invalid native session id";
    case Error::NativeSessionTooLong: return "native session id too long";
    case Error::UnknownState: return "unknown state";
    case Error::InvalidTool: return "invalid attention tool metadata";
    case Error::EmptyAttentionUpdate: return "empty attention update";
    case Error::MalformedNotification: return "notification must be an object of strings";
    case Error::NotificationWithState: return "a notification carries no state or progress";
    case Error::ToolWaitsFull: return "attention tool waits full";
    default: return errorName(e);
  }
}

void RpcServer::wakeForTerminalNotification(const attention::NotificationUpdate& n) {
  if (!push_sender_->configured() ||
      push_config::terminalNotifications(kel_home_) != push_config::TerminalNotifications::on)
    return;
  char body_buf[160], title_buf[160];
  std::string_view body = text_sanitize::sanitize(n.body, body_buf);
  if (body.empty()) return;
  std::string_view title = text_sanitize::sanitize(n.title, title_buf);
  char reason_buf[160];
  std::string reason(push_intent::composeNotificationReason(title, body, std::span<char, 160>(reason_buf)));
  if (startPushSender()) submitShellWake(n.surface_key, reason, n.ts, push_sender::IntentEvent::notification);
}

void RpcServer::wakeRegisteredPhones(std::string_view backing, const attention::Interrupt& interrupt) {
  if (!push_sender_->configured()) return;
  if (!startPushSender()) return;
  if (interrupt.state != attention::State::blocked && interrupt.state != attention::State::error) return;
  submitShellWake(backing, interrupt.reason, interrupt.ts,
                  interrupt.state == attention::State::blocked ? push_sender::IntentEvent::blocked
                                                               : push_sender::IntentEvent::error);
}

RpcServer::ClaimProof RpcServer::attestAgentClaim(attention::AgentClaim& claim, int peer_fd) {
  using attention::AgentClaim;
  const auto pid = claim.pid();
  if (!pid) return ClaimProof::kept;
  const std::int32_t agent = *pid;
  auto unattested = [&] { claim.value = AgentClaim::Unattested{std::nullopt, agent}; };
  // The submitter: the proven peer, else its credentials, else unknown.
  std::optional<std::int32_t> submitter;
  if (peer_fd >= 0) {
    auto proof = posix_compat::LinuxPeerProof<posix_compat::LinuxPeerProbe>::open(peer_fd);
    if (proof) {
      submitter = proof->identity().pid;
    } else if (proof.error() == Error::PeerForeignNamespace) {
      unattested();
      return ClaimProof::kept;
    } else {
      // The credentials instead; a peer they show as pid 0 lives in another
      // pid namespace, where no ancestry can be walked.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(peer_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        if (cred.pid == 0) {
          unattested();
          return ClaimProof::kept;
        }
        if (cred.pid > 0) submitter = cred.pid;
      }
    }
  }
  if (::kill(agent, 0) != 0) {
    if (errno == ESRCH) return ClaimProof::exited;
    unattested();
    return ClaimProof::kept;
  }
  auto identity = process_birth::Identity::capture(agent);
  if (!identity) {
    if (identity.error() == Error::ProcessNotFound) return ClaimProof::exited;
    unattested();
    return ClaimProof::kept;
  }
  {
    auto handle = process_birth::Handle::open(*identity);
    if (!handle) {
      if (handle.error() == Error::ProcessNotFound || handle.error() == Error::ProcessIdentityMismatch)
        return ClaimProof::exited;
      unattested();
      return ClaimProof::kept;
    }
  }
  if (!submitter) {
    claim.value = AgentClaim::Unattested{*identity, agent};
    return ClaimProof::kept;
  }
  unattested();
  if (*submitter < 2) return ClaimProof::kept;
  // Only an ancestor of the submitter is proven: the agent ran the hook.
  std::int32_t at = *submitter;
  for (int hop = 0; hop < attention::kAncestryHopsMax; ++hop) {
    auto parent = process_ancestry::parentOf(at);
    if (!parent || *parent < 2) break;
    if (*parent == agent) {
      claim.value = AgentClaim::Attested{*identity};
      break;
    }
    at = *parent;
  }
  return ClaimProof::kept;
}

std::string RpcServer::handleAttentionSubmit(std::string_view payload, int peer_fd) {
  auto parsed = attention::parseRequest(payload, io_ctx::systemClock().wallSeconds());
  if (!parsed) return jsonError(attentionRequestErrorMessage(parsed.error()));
  auto& update = *parsed;

  if (const auto* p = std::get_if<attention::ProgramUpdate>(&update)) {
    // A one-shot report is not applied (publishing needs the stream); the
    // receipt shows where the broker stands for the surface. Lifecycle
    // members beside a snapshot that decodes change nothing here, as nothing
    // is applied either way: such a report is answered the same receipt.
    std::string instance;
    std::uint64_t seq = 0;
    if (auto request = program_status_wire::decodeText(payload, true)) {
      instance = std::move(request->instance);
      seq = request->seq;
    } else if (request.error() == Error::MixedProgramUpdate) {
      auto scope = program_status_wire::refusalScope(payload, true);
      instance = scope.instance.value_or("");
      seq = scope.seq.value_or(0);
    } else {
      return jsonError(errorName(Error::MalformedProgramStatus));
    }
    program_status_store::Mark mark;
    if (program_broker_) mark = program_broker_->mark(p->surface_key, instance, seq);
    auto receipt = program_status_wire::receipt(program_instance_, mark, Error::ProgramRequestRequiresConnection);
    return receipt ? *receipt : programReceipt(Error::ProgramRequestRequiresConnection);
  }
  if (const auto* n = std::get_if<attention::NotificationUpdate>(&update)) {
    wakeForTerminalNotification(*n);
    return std::string("{\"ok\":true}");
  }
  if (!attention_store_) return jsonError(errorName(Error::Unexpected));

  // Deaths already journaled are folded first; a report about a backing
  // that has ended removes what is left of it.
  if (auto folded = session_liveness::foldJournaledDeathCleanupWithAttention(
          kel_home_, [this](std::string_view dead) { (void)attention_store_->remove(dead); });
      !folded)
    log::default_log.warn("journaled-death cleanup fold deferred before attention submit err={}",
                          errorName(folded.error()));
  const bool clears = std::holds_alternative<attention::ClearUpdate>(update);
  const std::string key = std::visit([](const auto& u) { return std::string(u.surface_key); }, update);
  if (!clears) {
    auto death = session_liveness::lookupJournaledDeath(home_dirs::kDod.at(kel_home_), key);
    if (!death) return jsonError(attentionRequestErrorMessage(death.error()));
    if (*death) {
      if (auto removed = attention_store_->remove(key); !removed)
        return jsonError(attentionRequestErrorMessage(removed.error()));
      return jsonError("backing has exited");
    }
  }

  attention::AgentClaim* claim = std::visit(
      [](auto& u) -> attention::AgentClaim* {
        if constexpr (requires { u.agent; }) {
          return &u.agent;
        } else {
          return nullptr;
        }
      },
      update);
  if (claim && attestAgentClaim(*claim, peer_fd) == ClaimProof::exited && !clears)
    return jsonError("agent has exited");

  auto outcome = attention::applyWithResult(*attention_store_, update);
  if (!outcome) {
    // The store's file could not be written for what lies at its name:
    // the submitter is told that name and what to do.
    if (std::string told = refusalReply(name_refusal::at(attention_store_->path(), outcome.error())); !told.empty())
      return told;
    return jsonError(attentionRequestErrorMessage(outcome.error()));
  }
  if (outcome->interrupt) wakeRegisteredPhones(key, *outcome->interrupt);
  return outcome->tool_wait == attention_lifecycle::ApplyResult::sticky
             ? std::string("{\"ok\":true,\"tool_wait\":\"sticky\"}")
             : std::string("{\"ok\":true}");
}

}  // namespace kel::rpc_server
