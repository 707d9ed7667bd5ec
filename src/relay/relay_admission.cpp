#include "relay/relay_admission.h"

#include "base/assert.h"
#include "session_host/host_record.h"

namespace kel::relay_admission {

namespace {

using relay_wire::Refusal;
using R = ipc::SendPasteResult;

Refusal refusalOf(R result) {
  switch (result) {
    case R::screen_mismatch: return Refusal::screen_mismatch;
    case R::screen_unavailable: return Refusal::screen_unavailable;
    case R::queue_full: return Refusal::queue_full;
    case R::end_fence_in_body: return Refusal::end_fence_in_body;
    case R::unknown_flags: return Refusal::unknown_flags;
    case R::queued: break;
  }
  KEL_ASSERT(false && "a refused admission has no queued result");
  return Refusal::unknown_flags;
}

Reply legacyReply(R result) {
  Reply r;
  r.gate = Gate::legacy;
  r.legacy = result;
  return r;
}

Reply v1Reply(relay_wire::Reply wire) {
  Reply r;
  r.gate = Gate::v1;
  r.v1 = wire;
  return r;
}

}  // namespace

std::string Reply::payload() const {
  if (gate == Gate::v1) return v1.encode();
  return std::string(ipc::sendPasteResultName(legacy));
}

bool recordable(const ipc::SendPasteRequest& req) {
  return !req.keys && req.screen.kind != ipc::ScreenExpectation::Kind::probe && (!req.body.empty() || req.submit);
}

Result<std::optional<Reply>> deliver(host_record::Record& daemon, const terminal::Terminal& term, const Text& text) {
  KEL_ASSERT(recordable(text.request));
  const auto nonce = relay_provenance::drawNonce();
  const auto id = relay_provenance::deliveryId(nonce);

  // No foreground is sampled yet, so the decision never marks.
  relay_provenance::MarkGate gate;
  gate.body = text.request.body;
  gate.legacy = text.gate == Gate::legacy;
  gate.policy = text.policy;
  gate.screen_bound = text.request.screen.kind == ipc::ScreenExpectation::Kind::assert_hash;
  const auto outcome = gate.decide();
  KEL_ASSERT(!outcome.marked);

  auto admission = daemon.admitSendPaste(term, text.request, std::nullopt);
  switch (admission.kind) {
    case host_record::Admission::Kind::not_queued:
      if (text.gate == Gate::legacy) return legacyReply(admission.verdict);
      return v1Reply(relay_wire::Reply::refused(refusalOf(admission.verdict)));
    case host_record::Admission::Kind::text_queued:
      break;
    case host_record::Admission::Kind::keys_queued:
      KEL_ASSERT(false && "a recordable text is never keys");
      break;
  }
  if (text.gate == Gate::legacy) return legacyReply(R::queued);
  return v1Reply(relay_wire::Reply::queued(id, relay_wire::ReplyMark{false, outcome.reason}));
}

Result<std::optional<std::string>> handle(host_record::Record& daemon, const terminal::Terminal& term,
                                          std::string_view payload) {
  auto decoded = KEL_TRY(relay_wire::decodeRequest(payload));
  std::optional<Reply> reply;
  switch (decoded.kind) {
    case relay_wire::ParentRequest::Kind::probe:
      reply = v1Reply(relay_wire::Reply::capable());
      break;
    case relay_wire::ParentRequest::Kind::invalid:
      reply = v1Reply(relay_wire::Reply::refused(Refusal::unknown_flags));
      break;
    case relay_wire::ParentRequest::Kind::delivery: {
      Text t;
      t.request = decoded.request;
      t.sender = std::move(decoded.metadata.sender);
      t.gate = Gate::v1;
      t.policy = decoded.metadata.mark;
      reply = KEL_TRY(deliver(daemon, term, t));
      break;
    }
    case relay_wire::ParentRequest::Kind::legacy: {
      if (payload.empty()) {
        reply = legacyReply(R::queued);
        break;
      }
      auto plain = ipc::decodeSendPaste(payload);
      if (plain.kind != ipc::SendPasteDecoded::Kind::request) {
        reply = legacyReply(R::unknown_flags);
        break;
      }
      if (recordable(plain.request)) {
        Text t;
        t.request = plain.request;
        t.sender.kind = relay_provenance::Sender::Kind::unknown;
        t.sender.reason = relay_provenance::UnknownSenderReason::legacy_sender;
        t.gate = Gate::legacy;
        t.policy = relay_provenance::MarkPolicy::never;
        reply = KEL_TRY(deliver(daemon, term, t));
      } else {
        reply = legacyReply(daemon.admitSendPaste(term, plain.request, std::nullopt).answer());
      }
      break;
    }
  }
  if (!reply) return std::optional<std::string>{};
  return std::optional<std::string>{reply->payload()};
}

void install(host_loop::Services& services) { services.sendPaste = handle; }

}  // namespace kel::relay_admission
