/*
 * Carries traffic between a session host and the app, driven by one poll loop. create queues the
 * declarations and a challenge request; run then calls step until it yields an End. Phases go from
 * challenge through acceptance to replay and ready, or, when the challenge is not answered in
 * time, through legacy_probe to the same two with legacy_ set. Host frames pass readDaemon, admits
 * and daemon into downstream_; app packets pass readEngine and engine into upstream_. Errors
 * travel up to step, which turns them into an End and closes the relay.
 */
#include "app/native_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "app/native_ipc.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"

namespace kel::native_relay {

using native_channel::IpcTag;
using native_channel::Kind;

// Shared by the relays of the process. It starts at 1 because 0 means no identity.
std::atomic<std::uint64_t> next_legacy_lifetime{1};

namespace {

constexpr std::uint64_t kPhaseMs = 1000;
// 917,504 bytes, which leaves 128 KiB of the 1 MiB control ring for packets that one more read may
// complete.
constexpr std::size_t kUpstreamReadPause = 0xE0000;
constexpr int kPollMaxMs = 60000;
constexpr std::size_t kDaemonFrameMax = 16777216;
constexpr std::size_t kReadyPacketSize = 64;
constexpr std::size_t kEngineRead = 4096;
constexpr std::size_t kDaemonRead = 65536;

constexpr std::uint8_t tagOf(ipc::Tag t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t tagOf(IpcTag t) { return static_cast<std::uint8_t>(t); }

// Takes the next number by compare-and-swap; a failed exchange reloads cur, so the loop needs no
// second load. The largest value is refused, since adding one to it would wrap to 0. Relaxed order
// is enough because only uniqueness matters.
Result<np::Lifetime> drawLegacyLifetime() {
  std::uint64_t cur = next_legacy_lifetime.load(std::memory_order_relaxed);
  for (int i = 0; i < 64; ++i) {
    if (cur == std::numeric_limits<std::uint64_t>::max()) return fail(Error::IdentityExhausted);
    if (next_legacy_lifetime.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) return cur;
  }
  return fail(Error::IdentityContention);
}

// readDaemon and the queues' flush go on until a call would block, so a blocking descriptor would
// stall both directions. The flag belongs to the open file, so duplicates of the descriptor see it
// too.
void setNonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// upstream_ has no output allowance, so what goes to the host must count as control. daemon_bytes_
// holds the largest frame and its header in one piece, which lets payloads be passed on as views.
Relay::Relay(Ports ports, ipc::Resize size, Mode mode, bool owned)
    : ports_(ports),
      owned_(owned),
      mode_(mode),
      size_(size),
      upstream_(native_queue::Framing::ipc_frames, 0, native_ipc::kControlLimit),
      downstream_(native_queue::Framing::packets, native_ipc::kOutputLimit, native_ipc::kControlLimit),
      daemon_bytes_(new std::uint8_t[kDaemonFrameMax + 8]) {}

Relay::~Relay() { close(); }

// Nothing is written here: the frames wait in upstream_ in the order queued and leave with the
// first steps. Once the Relay exists, an early return destroys it and so closes owned descriptors.
Result<std::unique_ptr<Relay>> Relay::create(Ports ports, const Declarations& declarations, ipc::Resize size,
                                             Mode mode, std::uint64_t now, bool owned) {
  // input and output may be the same descriptor, and -1 means there is no stop descriptor; other
  // sharing is refused.
  const bool fds_ok = ports.daemon >= 0 && ports.input >= 0 && ports.output >= 0 && ports.stop >= -1 &&
                      ports.daemon != ports.input && ports.daemon != ports.output &&
                      (ports.stop == -1 || (ports.stop != ports.daemon && ports.stop != ports.input &&
                                            ports.stop != ports.output));
  if (!fds_ok) {
    if (owned) {
      // Each distinct descriptor once: closing a number twice could close
      // what another thread opened in between.
      const int fds[4] = {ports.daemon, ports.input, ports.output, ports.stop};
      for (int i = 0; i < 4; ++i) {
        if (fds[i] >= 0 && std::find(fds, fds + i, fds[i]) == fds + i) ::close(fds[i]);
      }
    }
    return fail(Error::InvalidPorts);
  }
  std::unique_ptr<Relay> relay;
  if (!out_of_memory::attempt([&] {
    relay.reset(new Relay(ports, size, mode, owned));
  })) {
    return fail(Error::OutOfMemory);
  }
  // Tested after construction so that this refusal also closes owned descriptors.
  if (declarations.upstream.size() > kUpstreamDeclarationMax) return fail(Error::InvalidLength);
  KEL_TRY_VOID(relay->upstreamFrame(tagOf(ipc::Tag::AgentDeclaration), declarations.upstream));
  if (declarations.caps) KEL_TRY_VOID(relay->upstreamFrame(tagOf(ipc::Tag::AttachCaps), *declarations.caps));
  if (declarations.view) {
    // The presentation bind: a compact object, "version" first.
    std::string bind = "{\"version\":1,\"view_id\":" + declarations.view->json() + "}";
    KEL_TRY_VOID(relay->upstreamFrame(
        tagOf(ipc::Tag::PresentationBind),
        np::Bytes(reinterpret_cast<const std::uint8_t*>(bind.data()), bind.size())));
  }
  const auto request = native_ipc::encodeChallengeRequest();
  KEL_TRY_VOID(relay->upstreamFrame(tagOf(IpcTag::challenge_request), request));
  relay->phase_ = Phase::challenge;
  relay->deadline_ = now + kPhaseMs;
  for (int fd : {ports.daemon, ports.input, ports.output}) setNonblocking(fd);
  return relay;
}

Result<void> Relay::upstreamFrame(std::uint8_t tag, np::Bytes payload) {
  return upstream_.enqueueFrame(tag, payload);
}

// Takes effect once, however often it is called: finish and the destructor both reach it. Unsent
// bytes in either queue are dropped, and borrowed descriptors stay open.
void Relay::close() {
  if (closed_) return;
  closed_ = true;
  phase_ = Phase::closed;
  upstream_.clear();
  downstream_.clear();
  if (!owned_) return;
  ::shutdown(ports_.daemon, SHUT_RDWR);
  ::close(ports_.daemon);
  ::shutdown(ports_.input, SHUT_RDWR);
  ::close(ports_.input);
  if (ports_.output != ports_.input) {
    ::shutdown(ports_.output, SHUT_RDWR);
    ::close(ports_.output);
  }
}

std::optional<End> Relay::finish(End end) {
  close();
  return end;
}

End Relay::run() {
  while (true) {
    if (auto end = step(native_ipc::systemNow())) return *end;
  }
}

// One turn: poll, stop check, timer, reads, then writes. nullopt means carry on. Since now was
// taken before the wait, a deadline that passes during poll is acted on in the next call.
std::optional<End> Relay::step(std::uint64_t now) {
  if (closed_) return End{End::Kind::failed, Error::Closed};
  auto failed = [this](Error e) -> std::optional<End> {
    if (e == Error::ServerClosed) {
      // Worked out before finish, because close overwrites phase_.
      const bool handshake =
          phase_ == Phase::challenge || phase_ == Phase::acceptance || phase_ == Phase::legacy_probe;
      return finish({goodbye_ ? End::Kind::goodbye : End::Kind::server_closed, e, handshake && !goodbye_});
    }
    if (e == Error::EngineClosed) return finish({End::Kind::engine_closed, e});
    return finish({End::Kind::failed, e});
  };

  pollfd fds[4] = {};
  // Once unsupported, only the app's last packet is written. The app is not
  // read while much waits for the host: its input backs up instead.
  const bool unsupported = phase_ == Phase::unsupported;
  // POLLOUT is asked for only with bytes waiting; otherwise a writable descriptor would wake poll
  // at once, again and again.
  fds[0] = {ports_.daemon, static_cast<short>((unsupported ? 0 : POLLIN) | (upstream_.empty() ? 0 : POLLOUT)), 0};
  fds[1] = {ports_.input, static_cast<short>(unsupported || upstream_.used() > kUpstreamReadPause ? 0 : POLLIN), 0};
  // A legacy replay is held back until the Info reply ends it, so if the host fails first the app
  // has seen none of it.
  const bool hold_downstream = phase_ == Phase::replay && legacy_;
  fds[2] = {ports_.output, static_cast<short>(downstream_.empty() || hold_downstream ? 0 : POLLOUT), 0};
  fds[3] = {ports_.stop, POLLIN, 0};
  const nfds_t nfds = ports_.stop >= 0 ? 4 : 3;
  int timeout = kPollMaxMs;
  const bool timed = phase_ == Phase::challenge || phase_ == Phase::acceptance || phase_ == Phase::legacy_probe ||
                     (phase_ == Phase::replay && legacy_);
  // With the deadline at 5000 and now at 4200 this waits 800 ms. Once the deadline has passed it
  // gives 0 instead of letting the unsigned difference wrap.
  if (timed) timeout = static_cast<int>(std::min<std::uint64_t>(deadline_ > now ? deadline_ - now : 0, kPollMaxMs));
  int n;
  do {
    n = ::poll(fds, nfds, timeout);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed(Error::Transport);
  if (nfds == 4 && fds[3].revents) return finish({End::Kind::cancelled, Error::Cancelled});
  for (int i = 0; i < 3; ++i) {
    if (fds[i].revents & (POLLERR | POLLNVAL)) return failed(Error::Transport);
  }
  if (fds[2].revents & POLLHUP) return failed(Error::EngineClosed);

  if (timed && now >= deadline_) {
    // A frame the host began and did not finish in time is not waited for.
    if (daemon_used_ > 0) return failed(Error::Truncated);
    if (auto r = tick(now); !r) return failed(r.error());
  }
  // A hangup is read as well, because bytes sent before it may still be waiting; a read that
  // returns 0 then ends the relay.
  if (fds[0].revents & (POLLIN | POLLHUP)) {
    if (auto r = readDaemon(now); !r) return failed(r.error());
  }
  if (fds[1].revents & (POLLIN | POLLHUP)) {
    if (auto r = readEngine(); !r) return failed(r.error());
  }
  // Tried each turn without waiting for POLLOUT, so what the reads just queued can leave at once.
  // A full descriptor counts as success.
  if (auto r = flushUpstream(); !r) return failed(r.error());
  if (auto r = flushDownstream(); !r) return failed(r.error());
  if (phase_ == Phase::unsupported && downstream_.empty()) return finish({End::Kind::unsupported, Error::Closed});
  return std::nullopt;
}

Result<void> Relay::tick(std::uint64_t now) {
  switch (phase_) {
    case Phase::challenge:
      // No answer to the challenge: perhaps a host that predates the native
      // protocol. Ask it for Info.
      KEL_TRY_VOID(upstreamFrame(tagOf(ipc::Tag::Info), {}));
      phase_ = Phase::legacy_probe;
      deadline_ = now + kPhaseMs;
      return {};
    case Phase::acceptance:
    case Phase::legacy_probe:
      return fail(Error::HandshakeTimeout);
    case Phase::replay:
      if (legacy_) return fail(Error::HandshakeTimeout);
      return {};
    default:
      return {};
  }
}

// Judges a frame by its header alone, before its payload is read. This keeps Output within
// daemon_bytes_: a length of 20,000,000 is over 16,777,216 and is refused before a byte of it is
// stored.
Result<void> Relay::admits(std::uint8_t tag, std::uint32_t len) const {
  // 0 admitted, 1 a tag not expected now, 2 an expected tag of a wrong length.
  auto verdict = [](bool tag_ok, bool len_ok) { return !tag_ok ? 1 : !len_ok ? 2 : 0; };
  const bool info_len = len == ipc::kInfoSize || len == ipc::kInfoWithTitleSize;
  int v = 1;
  switch (phase_) {
    case Phase::challenge: v = verdict(tag == tagOf(IpcTag::challenge), len == native_ipc::kChallengeSize); break;
    case Phase::acceptance: v = verdict(tag == tagOf(IpcTag::accept), len == native_ipc::kOfferSize); break;
    case Phase::legacy_probe: v = verdict(tag == tagOf(ipc::Tag::Info), info_len); break;
    case Phase::replay:
    case Phase::ready:
      if (tag == tagOf(ipc::Tag::Output)) {
        v = verdict(true, len <= kDaemonFrameMax);
      } else if (tag == tagOf(ipc::Tag::Info)) {
        v = verdict(true, info_len);
      } else if (tag == tagOf(ipc::Tag::Goodbye)) {
        v = verdict(true, len <= ipc::kGoodbyeMax);
      } else if (tag == tagOf(IpcTag::relay)) {
        v = verdict(true, len >= 8 && len <= native_channel::kPacketMax);
      }
      break;
    default:
      break;
  }
  // A frame the phase does not admit, by tag or by length, is refused alike.
  if (v != 0) return fail(Error::InvalidLength);
  return {};
}

// Collects one frame at a time: 8 header bytes, then the length they give. want stops at the
// frame's end, so bytes of the next frame are not mixed in. For a payload of 100, daemon_expected_
// goes from 8 to 108 and back to 8.
Result<void> Relay::readDaemon(std::uint64_t now) {
  // A bounded number of reads per turn keeps the app's side served too.
  for (int reads = 0; reads < 64 && !closed_ && phase_ != Phase::unsupported; ++reads) {
    const std::size_t want = std::min(daemon_expected_ - daemon_used_, kDaemonRead);
    auto r = posix_compat::read(ports_.daemon,
                                std::span<char>(reinterpret_cast<char*>(daemon_bytes_.get()) + daemon_used_, want));
    if (!r) {
      if (r.error() == Error::WouldBlock) return {};
      if (r.error() == Error::ConnectionResetByPeer) return fail(daemon_used_ == 0 ? Error::ServerClosed : Error::Truncated);
      return fail(Error::Transport);
    }
    // An end between two frames is an ordinary close; inside a header or payload it means a
    // cut-off frame.
    if (*r == 0) return fail(daemon_used_ == 0 && daemon_expected_ == 8 ? Error::ServerClosed : Error::Truncated);
    daemon_used_ += *r;
    if (daemon_used_ < daemon_expected_) continue;
    const std::uint8_t tag = daemon_bytes_[0];
    const std::uint32_t len = static_cast<std::uint32_t>(daemon_bytes_[1]) | (static_cast<std::uint32_t>(daemon_bytes_[2]) << 8) |
                              (static_cast<std::uint32_t>(daemon_bytes_[3]) << 16) |
                              (static_cast<std::uint32_t>(daemon_bytes_[4]) << 24);
    if (daemon_expected_ == 8) {
      KEL_TRY_VOID(admits(tag, len));
      daemon_expected_ = 8 + static_cast<std::size_t>(len);
      if (len > 0) continue;
    }
    // Reset before the call; the bytes stay where they are, so the payload view holds until the
    // next read.
    daemon_used_ = 0;
    daemon_expected_ = 8;
    KEL_TRY_VOID(daemon(tag, np::Bytes(daemon_bytes_.get() + 8, len), now));
  }
  return {};
}

Result<void> Relay::checkInfo(np::Bytes payload) const {
  auto info = ipc::decodeInfo(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!info) return fail(Error::InvalidLength);
  return {};
}

// Acts on one frame that admits let through. The handshake phases answer it and move on; in replay
// and ready it is an Info, Output, Goodbye or relay frame.
Result<void> Relay::daemon(std::uint8_t tag, np::Bytes payload, std::uint64_t now) {
  switch (phase_) {
    case Phase::challenge: {
      auto challenge = KEL_TRY(native_ipc::decodeChallenge(payload));
      np::Offer offer{challenge, static_cast<std::uint16_t>(1 | (mode_ == Mode::active ? 2 : 0))};
      const auto frame = native_ipc::encodeOffer(offer);
      KEL_TRY_VOID(upstreamFrame(tagOf(IpcTag::offer), frame));
      negotiation_.state = np::Negotiation::State::offered;
      negotiation_.offer = offer;
      phase_ = Phase::acceptance;
      deadline_ = now + kPhaseMs;
      return {};
    }
    case Phase::acceptance: {
      if (negotiation_.state != np::Negotiation::State::offered) return fail(Error::UnexpectedAcceptance);
      // The host may drop offered bits but not add any. With 1 offered and 3 in this byte, bit
      // value 2 is left over and the acceptance is refused.
      if (payload[2] & ~negotiation_.offer.features) return fail(Error::UnexpectedAcceptance);
      auto accept = KEL_TRY(native_ipc::decodeOffer(payload));
      if (!(accept.challenge == negotiation_.offer.challenge)) return fail(Error::WrongConnection);
      negotiation_.state = np::Negotiation::State::accepted;
      negotiation_.lifetime = accept.challenge.lifetime;
      negotiation_.features = accept.features;
      if (mode_ == Mode::active && !(accept.features & 2)) return unsupported(np::UnsupportedReason::inactive_only);
      return beginReplay(accept.challenge.lifetime, false, accept.features, now);
    }
    case Phase::legacy_probe: {
      KEL_TRY_VOID(checkInfo(payload));
      const np::Lifetime lifetime = KEL_TRY(drawLegacyLifetime());
      if (mode_ == Mode::active) return unsupported(np::UnsupportedReason::legacy_daemon);
      // Queues Init, which has to precede the Info below for that reply to come after the replayed
      // output.
      KEL_TRY_VOID(beginReplay(lifetime, true, 0, now));
      // Its reply marks the end of the replay.
      return upstreamFrame(tagOf(ipc::Tag::Info), {});
    }
    case Phase::replay:
    case Phase::ready:
      break;
    default:
      return fail(Error::InvalidOperation);
  }
  const bool in_replay = phase_ == Phase::replay;
  if (tag == tagOf(ipc::Tag::Info)) {
    if (!legacy_ || !in_replay) return fail(Error::InvalidOperation);
    KEL_TRY_VOID(checkInfo(payload));
    // Replay 1 matches the ready packet, and the legacy path tracks no epoch, offset or config, so
    // they are 0. Leaving the replay phase then releases the held packets.
    KEL_TRY_VOID(emit({Kind::init_applied_fence, np::Fence{1, 0, 0, 0}}));
    phase_ = Phase::ready;
    return {};
  }
  if (tag == tagOf(ipc::Tag::Output)) {
    if (!legacy_ && active()) return fail(Error::InvalidOperation);
    return output(payload);
  }
  if (tag == tagOf(ipc::Tag::Goodbye)) {
    auto g = ipc::decodeGoodbye(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!g) return fail(Error::InvalidOperation);
    // Kept before failing, so that step reports a goodbye instead of a plain close.
    goodbye_ = *g;
    return fail(Error::ServerClosed);
  }
  // relay (134): one packet for the app.
  if (legacy_) return fail(Error::Unnegotiated);
  // Decoded only to be checked: the app gets the original bytes.
  auto packet = KEL_TRY(np::decodeIpcRecord(negotiation_, lifetime_, payload, native_channel::Direction::to_client,
                                            operations_));
  bool admitted = false;
  switch (packet.kind) {
    case Kind::output:
      // Replay scope must come during the replay and the other scopes after it; a live output
      // before the fence is refused.
      admitted = active() && ((std::get<np::Output>(packet.body).scope == np::Scope::replay) == in_replay);
      break;
    case Kind::init_applied_fence: {
      const auto& f = std::get<np::Fence>(packet.body);
      // The fence must name replay 1, as the ready packet did. When not active, it must carry no
      // epoch or offset.
      admitted = in_replay && f.replay == 1 && (active() || (f.epoch == 0 && f.offset == 0));
      break;
    }
    case Kind::capture_color:
    case Kind::select_capture:
    case Kind::release_color:
    case Kind::appearance_status:
    case Kind::refresh_scheme:
    case Kind::epoch_fence:
      admitted = active() && !in_replay;
      break;
    default:
      break;
  }
  if (!admitted) return fail(Error::InvalidOperation);
  KEL_TRY_VOID(emitRaw(payload));
  if (packet.kind == Kind::init_applied_fence) phase_ = Phase::ready;
  return {};
}

// Starts the replay for both kinds of host: Init to the host, ready to the app. Room upstream is
// checked before anything is queued or changed.
Result<void> Relay::beginReplay(np::Lifetime lifetime, bool legacy, std::uint16_t features, std::uint64_t now) {
  if (upstream_.controlRoom() < 16) return fail(Error::ControlOverflow);
  const auto init = ipc::encodeResize(size_);
  KEL_TRY_VOID(upstreamFrame(tagOf(ipc::Tag::Init),
                             np::Bytes(reinterpret_cast<const std::uint8_t*>(init.data()), init.size())));
  legacy_ = legacy;
  lifetime_ = lifetime;
  features_ = features;
  np::Ready ready{lifetime, 1, 0, legacy ? np::Ready::Daemon::legacy : np::Ready::Daemon::native, std::nullopt};
  KEL_TRY_VOID(emit({Kind::ready, ready}));
  // downstream_ was empty before the ready packet, so the first 64 bytes flushed are this packet.
  // flushDownstream counts them down, and readEngine refuses app data until the count is 0.
  ready_remaining_ = kReadyPacketSize;
  phase_ = Phase::replay;
  // A native replay has no deadline; the host's fence ends it.
  if (legacy) deadline_ = now + kPhaseMs;
  return {};
}

// The packet must hold at least its 8-byte header. Both parts are copied into the ring, so the
// caller's buffer may be reused.
Result<void> Relay::emitRaw(np::Bytes packet) {
  return downstream_.enqueueParts(packet.first(native_channel::kHeaderSize),
                                  packet.subspan(native_channel::kHeaderSize));
}

Result<void> Relay::emit(const np::Packet& packet) {
  auto whole = np::encodePacket(frame_, packet);
  if (!whole) return fail(whole.error() == Error::BufferTooSmall ? Error::InvalidLength : whole.error());
  return emitRaw(*whole);
}

// Wraps raw terminal bytes in packets. Each carries up to 65,504 bytes, which with 24 bytes of
// fields and an 8-byte header makes 65,536. An Output of 150,000 bytes becomes 65,504, 65,504 and
// 18,992; an empty one produces nothing.
Result<void> Relay::output(np::Bytes bytes) {
  const np::Scope scope = phase_ == Phase::replay ? np::Scope::replay : np::Scope::inactive;
  for (std::size_t sent = 0; sent < bytes.size();) {
    const std::size_t n = std::min(bytes.size() - sent, np::kFragmentMax);
    KEL_TRY_VOID(emit({Kind::output, np::Output{scope, 0, 0, bytes.subspan(sent, n)}}));
    sent += n;
  }
  return {};
}

// Drops what was waiting so that this packet is the last thing written. step then ends the relay
// once downstream_ is empty.
Result<void> Relay::unsupported(np::UnsupportedReason reason) {
  upstream_.clear();
  downstream_.clear();
  KEL_TRY_VOID(emit({Kind::unsupported, np::Unsupported{reason}}));
  phase_ = Phase::unsupported;
  return {};
}

Result<void> Relay::readEngine() {
  std::array<std::uint8_t, kEngineRead> buf;
  auto r = posix_compat::read(ports_.input, std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
  if (!r) {
    if (r.error() == Error::WouldBlock) return {};
    return fail(Error::Transport);
  }
  if (*r == 0) {
    KEL_TRY_VOID(input_.finish());
    return fail(Error::EngineClosed);
  }
  if ((phase_ != Phase::replay && phase_ != Phase::ready) || ready_remaining_ > 0) return fail(Error::Unnegotiated);
  std::span<const std::uint8_t> left(buf.data(), *r);
  while (!left.empty()) {
    // One read may hold several packets or part of one, so a step can consume bytes without giving
    // a record.
    auto step = KEL_TRY(input_.next(left));
    left = left.subspan(step.consumed);
    if (step.record) KEL_TRY_VOID(engine(*step.record));
  }
  return {};
}

// Decodes each packet before routing it, even one that a native host then gets unchanged. A legacy
// host receives only what fits its own frames: Resize, and bare bytes as Input.
Result<void> Relay::engine(const native_channel::Record& record) {
  auto packet = KEL_TRY(np::decodePayload(record, operations_));
  if (native_channel::direction(packet.kind) != native_channel::Direction::to_host) {
    return fail(Error::WrongDirection);
  }
  if (packet.kind == Kind::user_input || packet.kind == Kind::generated_other) {
    const auto origin = packet.kind == Kind::user_input ? np::InputOrigin::user : np::InputOrigin::generated_other;
    KEL_TRY(receiver_.accept(std::get<np::Fragment>(packet.body), origin));
  }
  if (packet.kind == Kind::program_probe || packet.kind == Kind::program_control) {
    return fail(Error::InvalidOperation);
  }
  if (packet.kind == Kind::resize) {
    const auto& s = std::get<np::Resize>(packet.body);
    const auto frame = ipc::encodeResize(ipc::Resize{s.rows, s.cols, s.xpixel, s.ypixel});
    return upstreamFrame(tagOf(ipc::Tag::Resize),
                         np::Bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
  }
  if (!legacy_) {
    // The packet travels unchanged inside one engine frame.
    const auto size = static_cast<std::uint32_t>(record.payload.size() + native_channel::kHeaderSize);
    std::array<std::uint8_t, 16> head{};
    const auto ipc_header = ipc::encodeHeader(tagOf(IpcTag::engine), size);
    std::memcpy(head.data(), ipc_header.data(), 8);
    native_channel::encodeHeaderInto(std::span<std::uint8_t, 8>(head.data() + 8, 8), size, record.kind);
    return upstream_.enqueueParts(head, record.payload);
  }
  switch (packet.kind) {
    case Kind::user_input:
    case Kind::generated_other:
      return upstreamFrame(tagOf(ipc::Tag::Input), std::get<np::Fragment>(packet.body).bytes);
    case Kind::generated_color: {
      const auto& g = std::get<np::GeneratedColor>(packet.body);
      // A colour answer without bytes, or an unavailable one, sends nothing to a legacy host.
      if (auto* c = std::get_if<np::Capture>(&g); c && !c->bytes.empty()) {
        return upstreamFrame(tagOf(ipc::Tag::Input), c->bytes);
      }
      if (auto* s = std::get_if<np::SchemeReport>(&g); s && !s->bytes.empty()) {
        return upstreamFrame(tagOf(ipc::Tag::Input), s->bytes);
      }
      return {};
    }
    default:
      return {};  // client_state and applied mean nothing to a legacy host
  }
}

Result<void> Relay::flushUpstream() {
  if (upstream_.empty()) return {};
  return upstream_.flush(ports_.daemon);
}

Result<void> Relay::flushDownstream() {
  if (downstream_.empty() || (phase_ == Phase::replay && legacy_)) return {};
  KEL_TRY_VOID(downstream_.flush(ports_.output));
  const std::size_t n = downstream_.lastWritten();
  // The ready packet may leave in pieces: after a flush of 40 bytes 24 remain, and a later flush
  // of 1000 stops at 0.
  ready_remaining_ = ready_remaining_ > n ? ready_remaining_ - n : 0;
  return {};
}

}  // namespace kel::native_relay
