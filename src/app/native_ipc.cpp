/*
 * Runs the host's side of the native handshake and then frames traffic in both directions on the
 * accepted connection. request() takes a Connection from eligible to challenged and offer() takes
 * it on to accepted, while closing gives back its admission and drops its queues. The challenge
 * leaves through a small response queue that is drained before the Transport's own queue. After
 * acceptance, Transport follows the init sequence: replay output, a fence from finishInit, then
 * the client's applied record. Two process-wide atomics limit how many connections hold an
 * admission and number their lifetimes.
 */
#include "app/native_ipc.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "base/errno_error.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "session_host/ipc.h"

namespace kel::native_ipc {

namespace np = native_protocol;
using native_channel::Kind;

// Each successful Reservation::acquire must be matched by one release; Connection tracks its share
// in holds_admission_.
std::atomic<std::uint32_t> admission_count{0};
// Starts at 1 and only grows, so 0 is never drawn and no lifetime is used twice in a process.
std::atomic<std::uint64_t> lifetime_source{1};

namespace {

// Bounds the retry loops, since a weak exchange can fail under contention or for no reason at all.
constexpr int kCasAttempts = 128;

constexpr std::uint8_t tagOf(ipc::Tag t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t tagOf(native_channel::IpcTag t) { return static_cast<std::uint8_t>(t); }

Result<np::Lifetime> drawLifetime() {
  std::uint64_t cur = lifetime_source.load(std::memory_order_relaxed);
  for (int i = 0; i < kCasAttempts; ++i) {
    // The largest value is never handed out, which keeps the counter from wrapping back to used
    // lifetimes.
    if (cur == std::numeric_limits<std::uint64_t>::max()) return fail(Error::IdentityExhausted);
    // Returns the value before the increment, so the first draw gives 1. A failed exchange reloads
    // `cur`. Relaxed order is enough, as only uniqueness matters.
    if (lifetime_source.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return cur;
  }
  return fail(Error::IdentityContention);
}

MonotonicMs systemNowOf(void*) { return systemNow(); }

}  // namespace

// Tests and increments in one exchange, so the count never goes past kAdmissionMax, not even
// briefly as it could with a plain add. Lost races give IdentityContention, which is distinct from
// a full table.
Result<void> Reservation::acquire() {
  std::uint32_t cur = admission_count.load(std::memory_order_relaxed);
  for (int i = 0; i < kCasAttempts; ++i) {
    if (cur >= kAdmissionMax) return fail(Error::NativeConnectionCapacity);
    if (admission_count.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return {};
  }
  return fail(Error::IdentityContention);
}

// Has no guard of its own: a call without a matching acquire would wrap the count.
void Reservation::release() { admission_count.fetch_sub(1, std::memory_order_acq_rel); }

MonotonicMs systemNow() {
  const std::int64_t ms = posix_compat::monotonicMs();
  return ms < 0 ? 0 : static_cast<MonotonicMs>(ms);
}

Result<void> systemEntropy(void*, std::span<std::uint8_t, 32> out) {
  // GRND_NONBLOCK makes the call fail instead of stalling the caller when the kernel's random pool
  // is not ready.
  const ssize_t n = ::getrandom(out.data(), out.size(), GRND_NONBLOCK);
  if (n < 0) return fail(errno_error::fromErrno(errno, {{EINTR, Error::EntropyInterrupted}}, Error::EntropyUnavailable));
  // A short read is refused and not topped up, so a challenge never goes out with part of its
  // random bytes unset.
  if (static_cast<std::size_t>(n) != out.size()) return fail(Error::EntropyIncomplete);
  return {};
}

Services Services::system() { return Services{nullptr, systemNowOf, systemEntropy}; }

// ---- frame layouts ---------------------------------------------------------

std::array<std::uint8_t, kChallengeRequestSize> encodeChallengeRequest() {
  std::array<std::uint8_t, kChallengeRequestSize> out{};
  // Two 16-bit fields and a 32-bit zero, 8 bytes in all. The challenge starts with the same
  // prefix.
  np::Writer(out).u16(kHandshakeVersion).u16(1).u32(0);
  return out;
}

Result<void> decodeChallengeRequest(Bytes payload) {
  if (payload.size() != kChallengeRequestSize) return fail(Error::InvalidLength);
  np::Reader r(payload);
  if (r.u16() != kHandshakeVersion || r.u16() != 1) return fail(Error::UnsupportedVersion);
  if (r.u32() != 0) return fail(Error::ReservedField);
  return {};
}

std::array<std::uint8_t, kChallengeSize> encodeChallenge(const np::Challenge& c) {
  std::array<std::uint8_t, kChallengeSize> out{};
  // After the 8-byte prefix come 8 bytes of lifetime and 32 random bytes, 48 in all.
  np::Writer(out).u16(kHandshakeVersion).u16(1).u32(0).u64(c.lifetime).bytes(c.random);
  return out;
}

Result<np::Challenge> decodeChallenge(Bytes payload) {
  if (payload.size() != kChallengeSize) return fail(Error::InvalidLength);
  np::Reader r(payload);
  if (r.u16() != kHandshakeVersion || r.u16() != 1) return fail(Error::UnsupportedVersion);
  if (r.u32() != 0) return fail(Error::ReservedField);
  np::Challenge c;
  c.lifetime = KEL_TRY(r.id());
  auto rest = r.rest();
  // The exact length check at the top is what keeps this copy inside the payload.
  std::memcpy(c.random.data(), rest.data(), c.random.size());
  return c;
}

// Serves for the accept reply as well, which echoes the challenge with the granted features. The
// fields add up to 64 bytes, and only the low 8 bits of features are carried.
std::array<std::uint8_t, kOfferSize> encodeOffer(const np::Offer& o) {
  std::array<std::uint8_t, kOfferSize> out{};
  np::Writer(out)
      .u16(kHandshakeVersion)
      .u8(static_cast<std::uint8_t>(o.features))
      .u8(0)
      .u32(np::kPacketSize)
      .u64(o.challenge.lifetime)
      .bytes(o.challenge.random)
      .u32(np::kQuerySlots)
      .u32(np::kCaptureBytes)
      .u32(np::kOwnerReplyMs)
      .u32(0);
  return out;
}

Result<np::Offer> decodeOffer(Bytes payload) {
  if (payload.size() != kOfferSize) return fail(Error::InvalidLength);
  np::Reader r(payload);
  if (r.u16() != kHandshakeVersion) return fail(Error::UnsupportedVersion);
  np::Offer o;
  o.features = r.u8();
  // The native bit is required. Other bits pass here and are masked in Connection::offer.
  if (!(o.features & kFeatureNative)) return fail(Error::UnsupportedVersion);
  (void)r.u8();
  if (r.u32() != np::kPacketSize) return fail(Error::InvalidLength);
  o.challenge.lifetime = KEL_TRY(r.id());
  for (auto& b : o.challenge.random) b = r.u8();
  // These limits are not negotiated: a peer whose constants differ from this side's is refused.
  if (r.u32() != np::kQuerySlots || r.u32() != np::kCaptureBytes || r.u32() != np::kOwnerReplyMs) {
    return fail(Error::InvalidLength);
  }
  if (r.u32() != 0) return fail(Error::ReservedField);
  return o;
}

// ---- header rules --------------------------------------------------------------

bool headerAdmissible(std::uint8_t tag, std::uint32_t len) {
  using native_channel::IpcTag;
  // Judges a frame by tag and length alone, so no payload is needed to refuse it.
  switch (tag) {
    case tagOf(ipc::Tag::Info): return len < 464;
    case tagOf(ipc::Tag::Capture):
    case tagOf(IpcTag::challenge_request):
    case tagOf(ipc::Tag::HistoryTail): return len == 8;
    case tagOf(IpcTag::offer): return len == kOfferSize;
    // An engine frame holds at least its own 8-byte packet header.
    case tagOf(IpcTag::engine): return len >= 8 && len <= np::kPacketSize;
    case tagOf(ipc::Tag::HistoryPage): return len == 48;
    // These travel from host to client only, so no length is right for them here.
    case tagOf(IpcTag::accept):
    case tagOf(IpcTag::relay):
    case tagOf(IpcTag::challenge): return false;
    default: return len <= ipc::kMaxPayload;
  }
}

// The stricter rules for plain frames on an accepted connection. An Info frame of 10 bytes passes
// headerAdmissible but fails here, where its length must be 0.
Result<void> acceptedHeaderAdmissible(std::uint8_t tag, std::uint32_t len) {
  if (len > np::kPacketSize) return fail(Error::InvalidOperation);
  switch (tag) {
    case tagOf(ipc::Tag::Input):
    case tagOf(ipc::Tag::Output):
    case tagOf(ipc::Tag::Run):
    case tagOf(ipc::Tag::Ack):
    case tagOf(ipc::Tag::SendResult):
    case tagOf(ipc::Tag::SendPaste): return fail(Error::InvalidOperation);
    case tagOf(ipc::Tag::Detach):
    case tagOf(ipc::Tag::DetachAll):
    case tagOf(ipc::Tag::Kill):
    case tagOf(ipc::Tag::Info):
      if (len != 0) return fail(Error::InvalidOperation);
      return {};
    case tagOf(ipc::Tag::Resize):
    case tagOf(ipc::Tag::Init):
      if (len > 8) return fail(Error::InvalidOperation);
      return {};
    default:
      if (!headerAdmissible(tag, len)) return fail(Error::InvalidOperation);
      return {};
  }
}

// ---- transport -------------------------------------------------------------------

Transport::Transport(np::Lifetime lifetime, std::uint16_t features)
    : queue_(native_queue::Framing::ipc_frames, kOutputLimit, kControlLimit), lifetime_(lifetime) {
  // The transport is built once the offer has matched its challenge, so it starts out accepted;
  // incoming records are decoded against this state.
  negotiation_.state = np::Negotiation::State::accepted;
  negotiation_.lifetime = lifetime;
  negotiation_.features = features;
  active_ = features & kFeatureActive;
}

void Transport::noteHighWater() {
  control_high_water_ = std::max(control_high_water_, queue_.controlBytes() + queue_.reservedControlBytes());
  output_high_water_ = std::max(output_high_water_, queue_.outputBytes());
}

Stats Transport::stats() const {
  return {queue_.controlBytes(), queue_.outputBytes(), control_high_water_, output_high_water_};
}

Result<void> Transport::enqueueRelay(const np::Packet& packet) {
  if (native_channel::direction(packet.kind) != native_channel::Direction::to_client) {
    return fail(Error::WrongDirection);
  }
  // IPC header, packet header, payload, built in place.
  std::span<std::uint8_t> frame(frame_);
  // The payload is encoded first, at byte 16, because both headers in front of it need its size. A
  // 20-byte payload gives a size of 28 in the two headers and 36 bytes on the wire.
  auto payload = np::encodePayload(frame.subspan(16, native_channel::kPayloadMax), packet);
  // Outgrowing the scratch space means the packet is too long, so it is reported as a length
  // error.
  if (!payload) return fail(payload.error() == Error::BufferTooSmall ? Error::InvalidLength : payload.error());
  const auto size = static_cast<std::uint32_t>(payload->size() + native_channel::kHeaderSize);
  native_channel::encodeHeaderInto(frame.subspan<8, 8>(), size, packet.kind);
  auto ipc_header = ipc::encodeHeader(tagOf(native_channel::IpcTag::relay), size);
  std::memcpy(frame_.data(), ipc_header.data(), 8);
  KEL_TRY_VOID(queue_.enqueueParts(frame.first(8), frame.subspan(8, size)));
  noteHighWater();
  return {};
}

// Splits the bytes into fragments of at most kFragmentMax; empty input sends nothing. A failure
// partway leaves the earlier fragments queued, so the caller must not send the whole again.
Result<void> Transport::enqueueOutput(np::Scope scope, np::Epoch epoch, std::uint64_t offset, Bytes bytes) {
  const bool advancing = scope == np::Scope::live || scope == np::Scope::inactive;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const std::size_t n = std::min(bytes.size() - sent, native_protocol::kFragmentMax);
    // Live and inactive output carry a running position: from offset 1000 the second fragment
    // starts at 1000 + kFragmentMax. Other scopes send 0.
    np::Output out{scope, epoch, advancing ? offset + sent : 0, bytes.subspan(sent, n)};
    KEL_TRY_VOID(enqueueRelay({Kind::output, out}));
    sent += n;
  }
  return {};
}

Result<void> Transport::enqueue(std::uint8_t tag, Bytes payload) {
  if (tag == tagOf(ipc::Tag::Output) && active_) {
    // An active client never gets a bare Output frame. The phase tells what came before the fence
    // (replay) from what came after it (history).
    return enqueueOutput(phase_ == Phase::awaiting_init ? np::Scope::replay : np::Scope::history, 0, 0, payload);
  }
  KEL_TRY_VOID(queue_.enqueueFrame(tag, payload));
  noteHighWater();
  return {};
}

Result<void> Transport::finishInit(np::Epoch epoch, std::uint64_t offset) {
  // The fence is sent once per connection; a second call finds a later phase.
  if (phase_ != Phase::awaiting_init) return fail(Error::InvalidState);
  if (!active_ && (epoch != 0 || offset != 0)) return fail(Error::InvalidState);
  np::Fence fence{replay_, epoch, offset, ui_ ? ui_->config : 0};
  KEL_TRY_VOID(enqueueRelay({Kind::init_applied_fence, fence}));
  // Stored only after the fence was queued, so a failure leaves the phase at awaiting_init.
  fence_ = fence;
  phase_ = Phase::awaiting_applied;
  return {};
}

bool Transport::retryInput(const InputSink& sink) {
  if (pending_len_ == 0) return true;
  // The bytes stay parked until the sink takes them, and pending_len_ is cleared only then.
  if (!sink.queue(sink.context, pending_origin_, Bytes(input_.data(), pending_len_))) return false;
  pending_len_ = 0;
  return true;
}

Result<std::optional<Observation>> Transport::receive(Bytes payload, const InputSink& sink) {
  using R = std::optional<Observation>;
  // There is room for one parked fragment, and a later one must not overtake it.
  if (pending_len_ > 0) return fail(Error::InvalidState);
  auto packet = KEL_TRY(np::decodeIpcRecord(negotiation_, lifetime_, payload, native_channel::Direction::to_host,
                                            operations_));
  switch (packet.kind) {
    case Kind::user_input:
    case Kind::generated_other: {
      if (phase_ == Phase::awaiting_init) return fail(Error::InvalidState);
      const auto& f = std::get<np::Fragment>(packet.body);
      const auto origin = packet.kind == Kind::user_input ? np::InputOrigin::user : np::InputOrigin::generated_other;
      // Checked before the sink sees the bytes, so a fragment the receiver refuses never reaches
      // the shell.
      KEL_TRY(receiver_.accept(f, origin));
      if (!sink.queue(sink.context, origin, f.bytes)) {
        // The receiver has already counted this fragment, so it is kept for retryInput instead of
        // being lost. The observation is still returned now.
        std::memcpy(input_.data(), f.bytes.data(), f.bytes.size());
        pending_len_ = f.bytes.size();
        pending_origin_ = origin;
      }
      if (origin == np::InputOrigin::user) return R{InputSeen{f.write_id}};
      return R{GeneratedOtherSeen{}};
    }
    case Kind::generated_color:
      if (!active_) return R{};
      return R{std::get<np::GeneratedColor>(packet.body)};
    case Kind::client_state: {
      const auto& s = std::get<np::ClientState>(packet.body);
      // Stale and repeated states are ignored without an error: with revision 5 stored, 5 is
      // dropped and 6 is taken.
      if (ui_ && s.revision <= ui_->revision) return R{};
      ui_ = s;
      return R{s};
    }
    case Kind::applied: {
      const auto& a = std::get<np::Applied>(packet.body);
      switch (phase_) {
        case Phase::awaiting_init:
          return R{};
        case Phase::awaiting_applied:
          // For an active client the record itself ends the wait, and its contents are passed on
          // for the engine to judge.
          if (active_) {
            phase_ = Phase::applied;
            applied_ = a;
            return R{a};
          }
          if (!ui_) return fail(Error::InvalidState);
          // Without an engine the match is checked here, against both the fence and the latest ui
          // state. A record that differs is ignored, and the phase stays at awaiting_applied.
          if (a.replay == fence_->replay && a.epoch == fence_->epoch && a.config == fence_->config &&
              a.config == ui_->config && a.revision == ui_->revision) {
            phase_ = Phase::applied;
            applied_ = a;
          }
          return R{};
        default:
          if (active_) return R{a};
          return R{};
      }
    }
    default:
      // Program-status kinds share the framing but never travel here.
      return fail(Error::InvalidOperation);
  }
}

// ---- connection -------------------------------------------------------------------

Connection::Connection() : response_(native_queue::Framing::ipc_frames, 0, kResponseLimit) {}

Connection::~Connection() { close(); }

void Connection::close() {
  // The flag makes sure the admission goes back only once, since the destructor calls close()
  // again.
  if (holds_admission_) {
    Reservation::release();
    holds_admission_ = false;
  }
  state_ = State::closed;
  transport_.reset();
  response_.clear();
}

Result<void> Connection::closeWith(Error e) {
  close();
  return fail(e);
}

Phase Connection::phase() const {
  switch (state_) {
    case State::eligible: return Phase::eligible;
    case State::legacy_only: return Phase::legacy_only;
    case State::challenged: return Phase::challenged;
    // transport_ is set before the state becomes accepted and is dropped only in close(), so it is
    // not null here.
    case State::accepted: return transport_->phase();
    case State::closed: return Phase::closed;
  }
  return Phase::closed;
}

std::optional<np::Lifetime> Connection::activeLifetime() const {
  if (state_ == State::accepted && transport_->active()) return transport_->lifetime();
  return std::nullopt;
}

Result<void> Connection::markLegacy() {
  // Repeating the call is fine, but a connection that was already challenged cannot turn back.
  if (state_ != State::eligible && state_ != State::legacy_only) return fail(Error::InvalidState);
  state_ = State::legacy_only;
  return {};
}

Result<void> Connection::request(Bytes payload, const Services& services, bool client_fresh) {
  if (!client_fresh || state_ != State::eligible) return fail(Error::InvalidState);
  if (auto ok = decodeChallengeRequest(payload); !ok) return closeWith(ok.error());
  if (auto ok = Reservation::acquire(); !ok) return closeWith(ok.error());
  // Set right after the acquire, so that closeWith on the error paths below gives the admission
  // back.
  holds_admission_ = true;
  // The clock starts before the random bytes are drawn; the check further down catches a slow
  // draw.
  const MonotonicMs deadline = services.now(services.context) + kHandshakeMs;
  auto lifetime = drawLifetime();
  if (!lifetime) return closeWith(lifetime.error());
  np::Challenge c;
  c.lifetime = *lifetime;
  if (auto ok = services.entropy(services.context, c.random); !ok) return closeWith(ok.error());
  if (services.now(services.context) >= deadline) return closeWith(Error::HandshakeTimeout);
  auto frame = encodeChallenge(c);
  if (auto ok = response_.enqueueFrame(tagOf(native_channel::IpcTag::challenge), frame); !ok) {
    return closeWith(ok.error());
  }
  challenge_ = c;
  deadline_ = deadline;
  state_ = State::challenged;
  return {};
}

Result<void> Connection::offer(Bytes payload, const Services& services, bool appearance_present) {
  if (state_ != State::challenged) return fail(Error::Unnegotiated);
  // The deadline itself is already too late: with a deadline of 5000, an offer at 4999 is heard
  // and one at 5000 is not.
  if (services.now(services.context) >= deadline_) return closeWith(Error::HandshakeTimeout);
  auto offer = decodeOffer(payload);
  if (!offer) return closeWith(offer.error());
  // The offer must repeat both the lifetime and the random bytes sent to this connection.
  if (!(offer->challenge == challenge_)) return closeWith(Error::WrongConnection);
  const auto granted =
      static_cast<std::uint16_t>(offer->features & (kFeatureNative | (appearance_present ? kFeatureActive : 0)));
  if (!out_of_memory::attempt([&] {
    transport_ = std::make_unique<Transport>(challenge_.lifetime, granted);
  })) {
    return closeWith(Error::OutOfMemory);
  }
  np::Offer accept{challenge_, granted};
  auto frame = encodeOffer(accept);
  if (auto ok = transport_->queue().enqueueFrame(tagOf(native_channel::IpcTag::accept), frame); !ok) {
    return closeWith(ok.error());
  }
  // Comes last, so the state never says accepted without a transport and a queued accept frame.
  state_ = State::accepted;
  return {};
}

Result<std::optional<Observation>> Connection::receive(Bytes payload, const InputSink& sink) {
  if (state_ != State::accepted) return fail(Error::Unnegotiated);
  return transport_->receive(payload, sink);
}

Result<void> Connection::finishInit(np::Epoch epoch, std::uint64_t offset) {
  if (state_ != State::accepted) return fail(Error::Unnegotiated);
  return transport_->finishInit(epoch, offset);
}

Result<void> Connection::enqueue(std::uint8_t tag, Bytes payload) {
  if (state_ != State::accepted) return fail(Error::Unnegotiated);
  return transport_->enqueue(tag, payload);
}

Result<void> Connection::enqueueRelay(const np::Packet& packet) {
  // Refuses connections without the active feature. The init fence still reaches those, because
  // Transport::finishInit queues it directly.
  if (state_ != State::accepted || !transport_->active()) return fail(Error::Unnegotiated);
  return transport_->enqueueRelay(packet);
}

Result<void> Connection::flush(int fd) {
  if (state_ == State::challenged) return response_.flush(fd);
  if (state_ != State::accepted) return fail(Error::Unnegotiated);
  KEL_TRY_VOID(response_.flush(fd));
  // The socket took only part of the challenge. Writing the next queue now would put its bytes in
  // the middle of that frame.
  if (!response_.empty()) return {};
  return transport_->queue().flush(fd);
}

bool Connection::retryInput(const InputSink& sink) {
  // No input can be parked before acceptance or after closing, so there is nothing to wait for.
  if (state_ != State::accepted) return true;
  return transport_->retryInput(sink);
}

Result<void> Connection::expire(MonotonicMs now) {
  // Only an unanswered challenge times out; an accepted connection has no deadline here.
  if (state_ == State::challenged && now >= deadline_) return closeWith(Error::HandshakeTimeout);
  return {};
}

std::optional<int> Connection::pollTimeoutMs(MonotonicMs now) const {
  if (state_ != State::challenged) return std::nullopt;
  if (now >= deadline_) return 0;
  // With a deadline of 5000 at time 4200 this gives 800. The cap keeps a long wait within the int
  // that poll takes.
  return static_cast<int>(std::min<MonotonicMs>(deadline_ - now, INT_MAX));
}

Stats Connection::stats() const {
  if (state_ == State::accepted) return transport_->stats();
  Stats s;
  // Before acceptance only the challenge can be queued, so a value above 0 means it has not been
  // fully written yet.
  s.queued_control = response_.controlBytes();
  return s;
}

}  // namespace kel::native_ipc
