// Decoders of the app folder that read what another process sends: the
// native attach handshake's challenge request (tag 135), challenge (136) and
// offer or accept (130), and the pane-open timing text a client passes in.
// The first byte chooses the decoder. Invariants: each frame decodes only at
// its fixed size, and what decodes encodes to bytes that decode to the same
// value; a timing text that decodes encodes to a text that decodes equal.
// A first byte of 0xfd reads the header of a frame an accepted native client
// sends (an admitted one is within a packet); 0xfc feeds an accepted native
// connection what its client sends (see engine()). A first byte of 0xfe drives an attach relay over socketpairs instead: the
// rest is a script of what its session host and its app send (see relay()),
// and whatever they send, each poll turn ends the relay or leaves it running.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/native_ipc.h"
#include "app/native_protocol.h"
#include "app/native_relay.h"
#include "app/pane_open.h"
#include "fuzz_support.h"
#include "session_host/ipc.h"

namespace {

namespace native_ipc = kel::native_ipc;
using fuzz_support::require;

void handshake(std::span<const std::uint8_t> p, int which) {
  if (which == 0) {
    if (native_ipc::decodeChallengeRequest(p)) {
      require(p.size() == native_ipc::kChallengeRequestSize, "challenge request size");
      const auto e = native_ipc::encodeChallengeRequest();
      require(native_ipc::decodeChallengeRequest(e).has_value(), "an encoded challenge request decodes");
    }
  } else if (which == 1) {
    auto c = native_ipc::decodeChallenge(p);
    if (!c) return;
    require(p.size() == native_ipc::kChallengeSize, "challenge size");
    const auto e = native_ipc::encodeChallenge(*c);
    auto again = native_ipc::decodeChallenge(e);
    require(again && *again == *c, "a challenge re-encodes to itself");
  } else {
    auto o = native_ipc::decodeOffer(p);
    if (!o) return;
    require(p.size() == native_ipc::kOfferSize, "offer size");
    const auto e = native_ipc::encodeOffer(*o);
    auto again = native_ipc::decodeOffer(e);
    require(again && again->challenge == o->challenge && again->features == o->features,
            "an offer re-encodes to itself");
  }
}

// The header of a frame an accepted native client sends, a tag then a
// 32-bit little-endian length, as the native host admits it before reading
// the payload.
void accepted(std::span<const std::uint8_t> p) {
  if (p.size() < 5) return;
  const std::uint32_t len = std::uint32_t{p[1]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]} << 16 |
                            std::uint32_t{p[4]} << 24;
  if (native_ipc::acceptedHeaderAdmissible(p[0], len))
    require(len <= kel::native_protocol::kPacketSize, "an admitted frame within a packet");
}

// An accepted native connection fed what its client sends after the
// handshake, as the session host dispatches it: the client asks for a
// challenge, reads it off its socket and offers it back (features from the
// script's first byte: bit 1 active); bit 2 of that byte has the client's
// Init applied. Then come engine frames, each a little-endian u16 length and
// that many payload bytes (one native packet), admitted by the connection's
// header rules and received by its transport; the connection closes on the
// first error, as the host closes the client.
void engine(std::span<const std::uint8_t> p) {
  if (p.empty()) return;
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  native_ipc::Connection conn;
  const auto services = native_ipc::Services::system();
  const auto ask = native_ipc::encodeChallengeRequest();
  bool ok = conn.request(ask, services).has_value() && conn.flush(sv[0]).has_value();
  std::array<std::uint8_t, 8 + native_ipc::kChallengeSize> got{};
  ok = ok && ::recv(sv[1], got.data(), got.size(), MSG_DONTWAIT) == static_cast<ssize_t>(got.size());
  ::close(sv[0]);
  ::close(sv[1]);
  if (!ok) return;  // every admission is taken
  auto challenge = native_ipc::decodeChallenge(std::span<const std::uint8_t>(got).subspan(8));
  require(challenge.has_value(), "the connection's challenge decodes");
  kel::native_protocol::Offer offer;
  offer.challenge = *challenge;
  offer.features = static_cast<std::uint16_t>(native_ipc::kFeatureNative | (p[0] & native_ipc::kFeatureActive));
  if (!conn.offer(native_ipc::encodeOffer(offer), services, false)) return;
  require(conn.accepted(), "a valid offer is accepted");
  // An active client's Init names the terminal's first epoch; an inactive
  // one's names none.
  if ((p[0] & 4) && !conn.finishInit(conn.transport()->active() ? 1 : 0, 0)) return;
  struct Taken {
    std::size_t bytes = 0;
  } taken;
  native_ipc::InputSink sink{&taken, [](void* c, kel::native_protocol::InputOrigin, native_ipc::Bytes b) {
                               auto* t = static_cast<Taken*>(c);
                               if (t->bytes + b.size() > 4096) return false;  // the queue is full now
                               t->bytes += b.size();
                               return true;
                             }};
  std::size_t at = 1;
  while (at + 2 <= p.size() && conn.accepted()) {
    const std::size_t n = std::min<std::size_t>(p[at] | (p[at + 1] << 8), p.size() - at - 2);
    const auto payload = p.subspan(at + 2, n);
    at += 2 + n;
    const auto engine_tag = static_cast<std::uint8_t>(kel::native_channel::IpcTag::engine);
    if (!native_ipc::acceptedHeaderAdmissible(engine_tag, static_cast<std::uint32_t>(n))) break;
    if (!conn.receive(payload, sink)) break;
    if (conn.transport()->inputPending()) (void)conn.retryInput(sink);
  }
}

void timing(std::string_view text) {
  auto t = kel::pane_open::ClientTiming::decode(text);
  if (!t) return;
  const std::string e = t->encode();
  auto again = kel::pane_open::ClientTiming::decode(e);
  require(again && *again == *t, "a timing text re-encodes to itself");
}

// The relay's two streams. The script's first byte chooses the mode (bit 0
// set: active); then come ops, each one byte and its operands:
//   0 n bytes[n]  the session host sends n raw bytes
//   1 n bytes[n]  the app sends n raw bytes
//   2 f           the host accepts the last offer it read, features & f
//   3             the host sends a challenge
//   4             the host sends Info
//   5 c           the host sends goodbye with cause c
//   6             the handshake deadline passes
// After each op the relay takes turns while its host or app side is
// readable. At the end of the script the app closes (last op byte even) or
// the host does.
class RelayRun {
 public:
  RelayRun() {
    int d[2], i[2], o[2];
    bool ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, d) == 0;
    ok = ok && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, i) == 0;
    ok = ok && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, o) == 0;
    require(ok, "socketpairs");
    ports_ = {d[0], i[0], o[0], -1};
    host_ = d[1];
    app_ = i[1];
    app_out_ = o[1];
  }
  ~RelayRun() {
    for (int fd : {host_, app_, app_out_}) ::close(fd);
    if (!relay_) {
      for (int fd : {ports_.daemon, ports_.input, ports_.output}) ::close(fd);
    }
  }

  void start(kel::native_relay::Mode mode) {
    kel::native_relay::Declarations decl;
    auto r = kel::native_relay::Relay::create(ports_, decl, kel::ipc::Resize{24, 80, 0, 0}, mode, now_);
    require(r.has_value(), "a relay starts on socketpairs");
    relay_ = std::move(*r);
    pump();
  }

  void host(std::span<const std::uint8_t> b) { send(host_, b); }
  void app(std::span<const std::uint8_t> b) { send(app_, b); }
  void frame(std::uint8_t tag, std::span<const std::uint8_t> payload) {
    const auto h = kel::ipc::encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
    std::vector<std::uint8_t> f(h.begin(), h.end());
    f.insert(f.end(), payload.begin(), payload.end());
    host(f);
  }
  void accept(std::uint8_t features) {
    if (offer_.empty()) return;
    std::vector<std::uint8_t> a = offer_;
    a[2] &= features;
    frame(static_cast<std::uint8_t>(kel::native_channel::IpcTag::accept), a);
  }
  void challenge() {
    kel::native_protocol::Challenge c;
    c.lifetime = 7;
    c.random.fill(0x5a);
    frame(static_cast<std::uint8_t>(kel::native_channel::IpcTag::challenge), kel::native_ipc::encodeChallenge(c));
  }
  void info() {
    const auto i = kel::ipc::encodeInfo(kel::ipc::Info{});
    frame(static_cast<std::uint8_t>(kel::ipc::Tag::Info),
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(i.data()), i.size()));
  }
  // Only a phase with a deadline takes a turn with nothing readable: any
  // other would wait in poll.
  void late() {
    now_ += 1001;
    using kel::native_relay::Phase;
    const Phase ph = over_ ? Phase::closed : relay_->phase();
    const bool timed = ph == Phase::challenge || ph == Phase::acceptance || ph == Phase::legacy_probe ||
                       (ph == Phase::replay && probed_);
    if (timed) turn(); else pump();
  }
  void close(bool app_side) {
    int& fd = app_side ? app_ : host_;
    ::close(fd);
    fd = -1;
    pump();
  }
  bool over() const { return over_; }

  // Turns while a side is readable (a turn with nothing readable would
  // wait for the relay's deadline).
  void pump() {
    for (int i = 0; i < 16 && !over_; ++i) {
      pollfd p[2] = {{ports_.daemon, POLLIN, 0}, {ports_.input, POLLIN, 0}};
      if (::poll(p, 2, 0) <= 0) return;
      turn();
    }
  }

 private:
  void send(int fd, std::span<const std::uint8_t> b) {
    if (over_ || fd < 0) return;
    if (!b.empty()) (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    pump();
  }
  void turn() {
    if (over_) return;
    if (auto end = relay_->step(now_)) {
      over_ = true;
      require(relay_->phase() == kel::native_relay::Phase::closed, "an ended relay is closed");
      return;
    }
    drain();
  }
  // Reads what the relay wrote: the host keeps the last offer it saw.
  void drain() {
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(host_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      upstream_.insert(upstream_.end(), buf, buf + n);
    }
    while (upstream_.size() >= 8) {
      const std::size_t len = upstream_[1] | (upstream_[2] << 8) | (upstream_[3] << 16) |
                              (static_cast<std::size_t>(upstream_[4]) << 24);
      if (upstream_.size() < 8 + len) break;
      // Only a relay that probed the host with Info serves a legacy replay,
      // the one replay with a deadline.
      if (upstream_[0] == static_cast<std::uint8_t>(kel::ipc::Tag::Info)) probed_ = true;
      if (upstream_[0] == static_cast<std::uint8_t>(kel::native_channel::IpcTag::offer) &&
          len == kel::native_ipc::kOfferSize) {
        offer_.assign(upstream_.begin() + 8, upstream_.begin() + 8 + len);
      }
      upstream_.erase(upstream_.begin(), upstream_.begin() + 8 + len);
    }
    while (::recv(app_out_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }

  kel::native_relay::Ports ports_;
  int host_ = -1, app_ = -1, app_out_ = -1;
  std::uint64_t now_ = 1000;
  std::unique_ptr<kel::native_relay::Relay> relay_;
  std::vector<std::uint8_t> upstream_;
  std::vector<std::uint8_t> offer_;
  bool over_ = false;
  bool probed_ = false;
};

void relay(std::span<const std::uint8_t> p) {
  if (p.empty()) return;
  RelayRun run;
  run.start(p[0] & 1 ? kel::native_relay::Mode::active : kel::native_relay::Mode::inactive);
  std::size_t at = 1;
  std::uint8_t last = 0;
  auto operand = [&]() -> std::uint8_t { return at < p.size() ? p[at++] : 0; };
  while (at < p.size() && !run.over()) {
    last = p[at++];
    switch (last % 7) {
      case 0:
      case 1: {
        const std::size_t n = std::min<std::size_t>(operand() | (operand() << 8), p.size() - at);
        const auto bytes = p.subspan(at, n);
        at += n;
        if (last % 7 == 0) run.host(bytes); else run.app(bytes);
        break;
      }
      case 2: run.accept(operand()); break;
      case 3: run.challenge(); break;
      case 4: run.info(); break;
      case 5: {
        const std::uint8_t g[1] = {operand()};
        run.frame(static_cast<std::uint8_t>(kel::ipc::Tag::Goodbye), g);
        break;
      }
      default: run.late(); break;
    }
  }
  run.close(last % 2 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> p(data + 1, size - 1);
  if (data[0] == 0xfe) {
    relay(p);
    return 0;
  }
  if (data[0] == 0xfc) {
    engine(p);
    return 0;
  }
  if (data[0] == 0xfd) {
    accepted(p);
    return 0;
  }
  const int which = data[0] % 4;
  if (which < 3) {
    handshake(p, which);
  } else {
    timing(fuzz_support::text(data + 1, size - 1));
  }
  return 0;
}
