/*
 * Runs the handshake from challenge to admission. begin parks a challenge in one of two pending
 * places under a ticket; accept takes it back, checks the hello against pin and signature, and
 * moves the purpose's stream from Absent or Live through Unknown to Live. The ticket lives on as
 * the channel number, by which lost and the close effect name the connection. Effects may call
 * back into the gate, so stream state is written before they run.
 */
#include "agent/home_agent.h"

#include <sodium.h>

#include <limits>

#include "base/io_ctx.h"

namespace kel::home_agent {

namespace wire = home_agent_wire;

Result<void> Counters::validate(const Counters& counters) {
  if (counters.source_epoch == 0 || counters.master_generation == 0) return fail(Error::InvalidCounters);
  return {};
}

bool canonicalKey(const wire::PublicKey& key) {
  // 2^255 - 19 little-endian: ed, then thirty ff, then 7f.
  std::array<std::uint8_t, 32> p;
  p.fill(0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  // Compared from the most significant byte down, so the first difference decides. The top bit of
  // byte 31 is the sign of x, not part of the number: a last byte of ff compares as 7f, one of 80
  // as 00.
  for (int i = 31; i >= 0; --i) {
    const std::uint8_t b = i == 31 ? static_cast<std::uint8_t>(key[31] & 0x7f) : key[i];
    if (b != p[i]) return b < p[i];
  }
  return false;  // equal to p
}

Result<void> verifyHello(const wire::Hello& hello, const wire::Challenge& challenge, const wire::PublicKey& key) {
  const wire::Digest digest = KEL_TRY(wire::continuityDigest(hello, challenge));
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (::sodium_init() < 0) return fail(Error::Unexpected);
  if (::crypto_sign_verify_detached(hello.proof.data(), digest.data(), digest.size(), key.data()) != 0) {
    return fail(Error::SourceConflict);
  }
  return {};
}

Result<std::unique_ptr<Continuity>> Continuity::init(const Pin& pin, std::uint64_t broker_epoch,
                                                     const HighWaters& high_waters, Effects effects) {
  KEL_TRY_VOID(wire::Target::validate(pin.target));
  if (pin.revision == 0 || broker_epoch == 0) return fail(Error::InvalidEnrollment);
  if (!canonicalKey(pin.public_key)) return fail(Error::NonCanonical);
  for (const auto& h : high_waters) {
    if (h) KEL_TRY_VOID(Counters::validate(*h));
  }
  std::unique_ptr<Continuity> g(new Continuity());
  g->pin_ = pin;
  g->broker_epoch_ = broker_epoch;
  g->effects_ = std::move(effects);
  for (std::size_t k = 0; k < 2; ++k) g->streams_[k] = Absent{high_waters[k]};
  g->enabled_ = true;
  return g;
}

Result<Continuity::Offer> Continuity::challenge(std::int64_t now) {
  Offer o;
  o.challenge.broker_epoch = broker_epoch_;
  io_ctx::randomBytes(o.challenge.nonce.data(), o.challenge.nonce.size());
  o.ticket = KEL_TRY(begin(o.challenge, now));
  return o;
}

Result<std::uint64_t> Continuity::begin(const wire::Challenge& challenge, std::int64_t now) {
  if (!enabled_) return fail(Error::EnrollmentRevoked);
  if (now > std::numeric_limits<std::int64_t>::max() - kHandshakeMs) return fail(Error::InvalidDeadline);
  const std::int64_t deadline = now + kHandshakeMs;
  // Lapsed challenges give up their places here, without a timer: with two begun at 0 and 1000, a
  // third at 4999 is refused for capacity, and one at 5000 takes the first place.
  for (auto& p : pending_) {
    if (p && p->deadline_ms <= now) p.reset();
  }
  std::optional<Pending>* slot = nullptr;
  for (auto& p : pending_) {
    if (!p) {
      slot = &p;
      break;
    }
  }
  if (!slot) return fail(Error::HandshakeCapacity);
  // Tickets start at 1 and do not repeat within a gate, so a late cancel or lost cannot hit a
  // newer connection; wrapping would break that.
  if (serial_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  ++serial_;
  *slot = Pending{serial_, challenge, deadline};
  return serial_;
}

std::optional<Continuity::Pending> Continuity::take(std::uint64_t ticket) {
  for (auto& p : pending_) {
    if (p && p->ticket == ticket) {
      auto out = *p;
      p.reset();
      return out;
    }
  }
  return std::nullopt;
}

void Continuity::cancel(std::uint64_t ticket) { (void)take(ticket); }

#if defined(KEL_TEST_SEAMS)
std::size_t Continuity::pendingCount() const {
  std::size_t n = 0;
  for (const auto& p : pending_) n += p ? 1 : 0;
  return n;
}
#endif

Result<Continuity::Admitted> Continuity::accept(std::uint64_t ticket, const wire::Hello& hello, std::int64_t now) {
  // The ticket is spent before any check, so a hello that fails below cannot be tried again on the
  // same challenge.
  auto pending = take(ticket);
  if (!pending) return fail(Error::UnknownChallenge);
  if (!enabled_) return fail(Error::EnrollmentRevoked);
  if (now >= pending->deadline_ms) return fail(Error::HandshakeExpired);
  const bool same_target = static_cast<std::uint8_t>(hello.target.kind) == pin_.target.kind &&
                           hello.target.account == pin_.target.account && hello.target.home == pin_.target.home;
  if (!same_target || hello.source != pin_.source || hello.enrollment_revision != pin_.revision ||
      hello.broker_epoch != broker_epoch_) {
    return fail(Error::SourceConflict);
  }
  KEL_TRY_VOID(verifyHello(hello, pending->challenge, pin_.public_key));
  const Counters claim{hello.source_epoch, hello.master_generation};
  KEL_TRY_VOID(Counters::validate(claim));
  const std::size_t k = purposeIndex(hello.purpose);
  Stream& stream = streams_[k];
  std::optional<Channel> superseded;
  // Once accept has returned leaving a purpose Unknown, nothing in this gate leads out of it; that
  // purpose stays refused for the gate's lifetime.
  if (std::holds_alternative<Unknown>(stream)) return fail(Error::PublicationUnknown);
  if (const auto* a = std::get_if<Absent>(&stream)) {
    if (a->high_water) {
      const Counters& hw = *a->high_water;
      // With a high water of epoch 3, generation 7, a claim of 3/7 may return after a loss and 3/8
      // or 4/8 is newer, while 4/7 and 2/8 are refused.
      const bool newer = claim.source_epoch >= hw.source_epoch && claim.master_generation > hw.master_generation;
      if (!newer && claim != hw) return fail(Error::SourceConflict);
    }
  } else {
    // Unlike after a loss, an equal pair is refused while its channel is live; only a higher
    // generation displaces it.
    const Live& live = std::get<Live>(stream);
    if (!(claim.source_epoch >= live.pair.source_epoch && claim.master_generation > live.pair.master_generation)) {
      return fail(Error::SourceConflict);
    }
    superseded = live.channel;
  }
  // In doubt before any effect runs: a persist that reports failure may still have stored the
  // claim. It also means that a lost() for the superseded channel finds nothing live.
  stream = Unknown{};
  if (superseded && effects_.close) effects_.close(hello.purpose, *superseded);
  if (effects_.persist) KEL_TRY_VOID(effects_.persist(hello.purpose, claim));
  // The persist effect may have revoked the gate (a failed commit); then the
  // purpose stays in doubt and nothing goes live.
  if (!enabled_) return fail(Error::EnrollmentRevoked);
  streams_[k] = Live{claim, ticket};
  return Admitted{claim, ticket};
}

void Continuity::lost(Channel channel) {
  for (std::size_t k = 0; k < 2; ++k) {
    // The lost pair becomes the high water, so the same source can reconnect with unchanged
    // counters.
    if (const auto* l = std::get_if<Live>(&streams_[k]); l && l->channel == channel) {
      const Counters pair = l->pair;
      streams_[k] = Absent{pair};
      if (effects_.close) effects_.close(k == 0 ? wire::Purpose::wake : wire::Purpose::data, channel);
    }
  }
}

// Final for this gate, as nothing sets enabled_ again. The destructor calls it too, so the close
// effect must still be callable then.
void Continuity::revoke() {
  enabled_ = false;
  for (auto& p : pending_) p.reset();
  for (std::size_t k = 0; k < 2; ++k) {
    if (const auto* l = std::get_if<Live>(&streams_[k])) {
      const Channel channel = l->channel;
      streams_[k] = Absent{l->pair};
      if (effects_.close) effects_.close(k == 0 ? wire::Purpose::wake : wire::Purpose::data, channel);
    }
  }
}

}  // namespace kel::home_agent
