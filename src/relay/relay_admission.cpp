#include "relay/relay_admission.h"

#include <termios.h>
#include <unistd.h>

#include "base/assert.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "relay/relay_store.h"
#include "session_host/send_paste_host.h"
#include "session_host/paste.h"
#include "state/epoch.h"
#include "state/process_foreground.h"

namespace kel::relay_admission {

namespace {

constexpr auto relay_log = log::scoped("relay");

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

std::string_view markLabel(const relay_provenance::MarkOutcome& outcome) {
  return outcome.marked ? "marked" : relay_provenance::unmarkedReasonName(outcome.reason);
}

std::optional<std::string_view> samplePty(int pty_fd, std::span<char, 64> buf) {
  if (pty_fd < 0) return std::nullopt;
  const pid_t group = ::tcgetpgrp(pty_fd);
  if (group <= 0) return std::nullopt;
  return process_foreground::nameOfInto(group, buf);
}

namespace {

// What this host's sweeps learnt of the home's records: a shell sent text
// again and again reads only the records that changed since its last send.
relay_store::SweepMemo& sweepMemo() {
  static relay_store::SweepMemo memo;
  return memo;
}

// Four draws whose ids name no file in the store: DeliveryIdCollision when
// every one did.
name_refusal::Refused<relay_provenance::Nonce> drawFreeNonce(relay_store::Locked& store) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto nonce = relay_provenance::drawNonce();
    if (KEL_TRY(store.idIsFree(relay_provenance::deliveryId(nonce)))) return nonce;
  }
  return std::unexpected(Error::DeliveryIdCollision);
}

// " path=<path> cause=<Error>" for a refusal that names where it happened,
// so the host's log says what the sender is told.
std::string namedAt(const name_refusal::Refusal& r) {
  if (r.path.empty()) return {};
  return fmt::format(" path={} cause={}", text_sanitize::escapeControlsForLog(r.path), errorName(r.cause));
}

}  // namespace

Result<std::optional<Reply>> deliver(send_paste_host::Environment& host, const Text& text) {
  KEL_ASSERT(recordable(text.request));
  // A store that cannot be used leaves the text undelivered: refused for a
  // relay sender, unanswered for a legacy one. The reply is the bare word
  // every sender decodes; where it happened is the log line's.
  auto unavailable = [&]() -> std::optional<Reply> {
    if (text.gate == Gate::legacy) return std::nullopt;
    return v1Reply(relay_wire::Reply::refused(Refusal::provenance_unavailable));
  };
  const std::string_view session = host.sessionName();

  const std::string_view socket_dir = host.socketDir();
  const auto slash = socket_dir.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0) return unavailable();
  const std::string_view home = socket_dir.substr(0, slash);

  auto boot_text = epoch::readBootId();
  if (!boot_text) {
    relay_log.warn("relay store unavailable session={} err={}", session, errorName(boot_text.error()));
    return unavailable();
  }
  auto boot = relay_store::BootId::init(*boot_text);
  if (!boot) return unavailable();

  auto opened = relay_store::Store::open(relay_store::Access::create, home, *boot);
  if (!opened || !*opened) {
    const name_refusal::Refusal named = opened ? name_refusal::Refusal(Error::StoreUnavailable) : opened.error();
    relay_log.warn("relay store unavailable session={} err={}{}", session, name_refusal::errorName(named),
                   namedAt(named));
    return unavailable();
  }
  relay_store::Store& store = **opened;
  auto locked = store.lock(relay_store::kLockWaitMs);
  if (!locked) {
    relay_log.warn("relay store lock failed session={} err={}{}", session, name_refusal::errorName(locked.error()),
                   namedAt(locked.error()));
    return unavailable();
  }

  if (auto swept = locked->sweepAndReserve(session, io_ctx::systemClock().wallMs(), &sweepMemo()); !swept) {
    if (swept.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    relay_log.warn("relay store refused session={} err={}{}", session, name_refusal::errorName(swept.error()),
                   namedAt(swept.error()));
    return unavailable();
  }
  auto nonce = drawFreeNonce(*locked);
  if (!nonce) {
    relay_log.warn("relay delivery id unavailable session={} err={}{}", session, name_refusal::errorName(nonce.error()),
                   namedAt(nonce.error()));
    return unavailable();
  }

  std::array<char, 64> name_buf{};
  std::optional<std::string_view> foreground;
  if (text.gate == Gate::v1) foreground = samplePty(host.ptyFd(), name_buf);
  relay_provenance::MarkGate gate;
  gate.body = text.request.body;
  gate.foreground = foreground;
  gate.legacy = text.gate == Gate::legacy;
  gate.policy = text.policy;
  gate.screen_bound = text.request.screen.kind == ipc::ScreenExpectation::Kind::assert_hash;
  auto outcome = gate.decide();

  const auto envelope = relay_provenance::Envelope::forNonce(*nonce);
  std::optional<paste::Envelope> wrap;
  if (outcome.marked) wrap = paste::Envelope{envelope.prefix(), envelope.suffix()};
  auto admission = host.admit(text.request, wrap);
  switch (admission.kind) {
    case send_paste_host::Admission::Kind::not_queued:
      if (text.gate == Gate::legacy) return legacyReply(admission.verdict);
      return v1Reply(relay_wire::Reply::refused(refusalOf(admission.verdict)));
    case send_paste_host::Admission::Kind::text_queued:
      break;
    case send_paste_host::Admission::Kind::keys_queued:
      KEL_ASSERT(false && "a recordable text is never keys");
      break;
  }
  if (outcome.marked) {
    switch (admission.text.envelope) {
      case embedder::EnvelopeOutcome::applied: break;
      case embedder::EnvelopeOutcome::not_fenced:
        outcome = relay_provenance::MarkOutcome::unmarkedFor(relay_provenance::UnmarkedReason::not_bracketed_paste);
        break;
      case embedder::EnvelopeOutcome::no_room:
        outcome = relay_provenance::MarkOutcome::unmarkedFor(relay_provenance::UnmarkedReason::marker_overflow);
        break;
      case embedder::EnvelopeOutcome::none:
        KEL_ASSERT(false && "a marked text always asks for its envelope");
        break;
    }
  }

  relay_provenance::Record record;
  record.delivery_id = relay_provenance::deliveryId(*nonce);
  record.target_backing = std::string(session);
  record.sender = text.sender;
  record.accepted_at_utc_ms = io_ctx::systemClock().wallMs();
  record.body = relay_provenance::digestOf(text.request.body);
  if (outcome.marked) record.presentations = relay_provenance::Presentations::ofBody(text.request.body);
  record.mark = outcome;
  record.submit = text.request.submit;
  record.framing = admission.text.framing == paste::Framing::fenced ? relay_provenance::Framing::fenced
                                                                     : relay_provenance::Framing::unframed;
  if (auto published = locked->publish(record); !published) {
    host.rollback(admission.text.checkpoint);
    relay_log.warn("relay record not published session={} err={}{}; input rolled back", session,
                   name_refusal::errorName(published.error()), namedAt(published.error()));
    return unavailable();
  }
  relay_log.info("relay recorded session={} id={} mark={}", session, relay_provenance::hex(record.delivery_id),
                 markLabel(outcome));
  if (text.gate == Gate::legacy) return legacyReply(R::queued);
  relay_wire::ReplyMark mark{outcome.marked, outcome.reason};
  return v1Reply(relay_wire::Reply::queued(record.delivery_id, mark));
}

Result<std::optional<std::string>> handle(send_paste_host::Environment& host, std::string_view payload) {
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
      reply = KEL_TRY(deliver(host, t));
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
        reply = KEL_TRY(deliver(host, t));
      } else {
        reply = legacyReply(host.admit(plain.request, std::nullopt).answer());
      }
      break;
    }
  }
  if (!reply) return std::optional<std::string>{};
  return std::optional<std::string>{reply->payload()};
}

void install(host_loop::Services& services) { services.sendPaste = handle; }

}  // namespace kel::relay_admission
