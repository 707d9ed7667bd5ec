// The home agent's readers of what a peer or another process sent: the
// stream protocol's frame bodies, the enrollment document, the control
// request and reply, the route request and status. The first byte chooses
// the reader. Invariants: what decodes encodes again to bytes (or text) that
// decode to the same value and encode to the same bytes again.
// A first byte of 0xfe reads the rest as one of the agent's documents on
// disk (its next byte: 0 a regular file, 1 none, 2 a directory), 0xff as the
// request a management exchange reads from its input (its next byte odd: the
// writer leaves the stream open, so the read waits out its deadline), 0xfd
// as what a broker sends a source's stream connection on its socket (its
// next byte odd: a data connection, else a wake one), stepped as the source
// runtime steps it until it closes or has read everything, and 0xfc as
// what a source sends a target home's broker on a connection to its real
// socket once the challenge came (its next byte odd: a hello signed with
// the enrolled key goes first, so the rest reaches a bound channel; that
// byte's bit 1: the hello's purpose is data, which the home's one shell
// demands, else wake; bit 2 with both: a shell's agent client opens a relay
// once the data channel is ready).
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/home_agent_control.h"
#include "agent/home_agent_document.h"
#include "agent/home_agent_enrollment.h"
#include "agent/home_agent_management.h"
#include "agent_gate/home_agent_paths.h"
#include "agent_gate/home_agent_route.h"
#include "agent/home_agent_installation.h"
#include "agent/home_agent_source.h"
#include "agent/home_agent_stream.h"
#include "agent/agent_socket.h"
#include "agent/home_agent_broker.h"
#include "agent/home_agent_enrollment.h"
#include "daemon/daemon_state.h"
#include "state/session_state.h"
#include "state/shell_birth.h"
#include "agent_gate/home_agent_wire.h"
#include "base/error.h"
#include "base/posix_compat.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;
namespace wire = kel::home_agent_wire;

void frame(std::string_view in) {
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  auto m = wire::decode(body);
  if (!m) return;
  std::array<std::uint8_t, wire::kFrameMax> buf;
  auto f = wire::encode(buf, *m);
  require(f.has_value(), "a decoded message encodes");
  require(f->size() == in.size() + 4, "the frame is the body and its length");
  // As bytes: a char above 0x7f compares unequal to the same byte unsigned.
  require(std::equal(in.begin(), in.end(), f->begin() + 4,
                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }),
          "a message encodes to the bytes it came from");
}

void enrollment(std::string_view in) {
  auto d = kel::home_agent_enrollment::parse(in);
  if (!d) return;
  const std::string e = kel::home_agent_enrollment::serialize(*d);
  auto again = kel::home_agent_enrollment::parse(e);
  require(again.has_value() && *again == *d, "a document re-reads to itself");
  require(kel::home_agent_enrollment::serialize(*again) == e, "a document writes to a fixed point");
}

void control(std::string_view in, bool reply) {
  namespace c = kel::home_agent_control;
  if (reply) {
    auto r = c::parseReply(in);
    if (!r) return;
    const std::string e = c::serializeReply(*r);
    auto again = c::parseReply(e);
    require(again.has_value() && *again == *r, "a reply re-reads to itself");
    return;
  }
  auto r = c::parseRequest(in);
  if (!r) return;
  const std::string e = c::serializeRequest(*r);
  auto again = c::parseRequest(e);
  require(again.has_value() && *again == *r, "a request re-reads to itself");
}

void route(std::string_view in, bool status) {
  namespace r = kel::home_agent_route;
  if (status) {
    auto s = r::parseStatus(in);
    if (!s) return;
    const std::string e = r::encodeStatus(*s);
    auto again = r::parseStatus(e);
    require(again.has_value() && *again == *s, "a status re-reads to itself");
    return;
  }
  auto q = r::parseRequest(in);
  if (!q) return;
  const std::string e = r::encodeRequest(*q);
  auto again = r::parseRequest(e);
  require(again.has_value() && r::encodeRequest(*again) == e, "a request writes to a fixed point");
}

constexpr std::size_t kDocumentMax = 1024;

void document(std::string_view in) {
  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  const std::string path = s.file("document.json");
  const int kind = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 3;
  const std::string_view bytes = in.empty() ? in : in.substr(1);
  if (kind == 0) fuzz_support::writeFile(path, bytes);
  if (kind == 2) require(::mkdir(path.c_str(), 0700) == 0, "scratch directory");
  auto r = kel::home_agent_document::read(path, kDocumentMax, kel::Error::InvalidSourceConfig,
                                          kel::Error::SourceConfigTooLarge);
  if (kind == 1) {
    require(r.has_value() && !r->has_value(), "no document is none");
  } else if (kind == 2) {
    require(!r && r.error() == kel::Error::InvalidSourceConfig, "a directory is no document");
  } else if (bytes.size() > kDocumentMax) {
    require(!r && r.error() == kel::Error::SourceConfigTooLarge, "a document past its limit is refused");
  } else {
    require(r.has_value() && r->has_value() && **r == bytes, "a document reads as written");
  }
}

void managementRequest(std::string_view in) {
  const bool held_open = !in.empty() && (static_cast<unsigned char>(in[0]) & 1) != 0;
  const std::string_view bytes = in.empty() ? in : in.substr(1);
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int size = 1 << 20;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
    require(n > 0, "socket write");
    done += static_cast<std::size_t>(n);
  }
  if (!held_open) ::shutdown(fds[1], SHUT_WR);
  require(::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0, "non-blocking");
  // A deadline already passed: an open stream with nothing more to read
  // times out at once.
  auto r = kel::home_agent_management::readRequest(fds[0], kel::posix_compat::monotonicMs());
  ::close(fds[0]);
  ::close(fds[1]);
  if (bytes.size() >= kel::home_agent_management::kRequestBuffer) {
    require(!r && r.error() == kel::Error::MessageTooLarge, "a request past the buffer is refused");
  } else if (held_open) {
    require(!r && r.error() == kel::Error::Timeout, "an open stream waits out its deadline");
  } else {
    require(r.has_value() && *r == bytes, "a request reads as written");
  }
}

// A source home made once: its installation signs each connection's hello,
// and its provider socket is a path nothing listens on, so a relay the
// broker opens fails as one whose agent is gone.
struct SourceHome {
  std::string dir;
  std::unique_ptr<kel::home_agent_installation::Installation> installation;
  std::unique_ptr<kel::home_agent_installation::Transport> transport;
  std::unique_ptr<kel::agent_socket::HomeSource> holder;
  std::unique_ptr<kel::home_agent_source::Source> source;
  kel::home_agent_source::Enrollment enrollment{};

  static SourceHome& get() {
    static SourceHome h;
    return h;
  }

 private:
  SourceHome() {
    std::string tmpl = fuzz_support::Scratch::get().path() + "-source-XXXXXX";
    require(::mkdtemp(tmpl.data()) != nullptr, "source home");
    dir = tmpl;
    auto in = kel::home_agent_installation::Installation::create(dir);
    require(in.has_value(), "installation");
    installation = std::move(*in);
    require(installation->start().has_value(), "installation starts");
    auto t = installation->beginLocalTransport(kel::home_agent_wire::Target{"u", "/target", 1}, 1);
    require(t.has_value(), "transport");
    transport = std::move(*t);
    holder = std::make_unique<kel::agent_socket::HomeSource>(dir + "/provider.sock");
    auto s = kel::home_agent_source::Source::init(holder.get());
    require(s.has_value(), "source");
    source = std::move(*s);
    auto e = source->enroll(0);
    require(e.has_value(), "enrollment");
    enrollment = *e;
  }
};

void streamConnection(std::string_view in) {
  namespace stream = kel::home_agent_stream;
  auto& home = SourceHome::get();
  const bool data = !in.empty() && (static_cast<unsigned char>(in[0]) & 1) != 0;
  const std::string_view bytes = in.empty() ? in : in.substr(1);
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int size = 1 << 20;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const std::int64_t now = kel::posix_compat::monotonicMs();
  auto c = stream::Connection::init(home.transport.get(), home.source.get(), home.enrollment,
                                    data ? wire::Purpose::data : wire::Purpose::wake, fds[0], now + 60000);
  require(c.has_value(), "a stream connection starts");
  std::size_t done = 0;
  // Each step reads at most one frame and stages at most one; what the
  // connection writes back is drained so it never waits on the broker.
  for (int steps = 0; steps < 4096 && !(*c)->closed(); ++steps) {
    if (done < bytes.size()) {
      const ssize_t n = ::send(fds[1], bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (done == bytes.size()) ::shutdown(fds[1], SHUT_WR);
    } else if (bytes.empty()) {
      ::shutdown(fds[1], SHUT_WR);
    }
    char sink[4096];
    while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    auto e = (*c)->step(now);
    if (!e) break;
  }
  c->reset();
  ::close(fds[1]);
}

// A target home made for each input, so relay ids and route revisions
// start alike on every run: its daemon state, its enrollment of a source
// whose signing key the harness holds, and its broker listening on the
// real broker socket.
struct TargetHome {
  static constexpr std::uint64_t kEpoch = 77;
  std::string home;
  kel::daemon_state::Store* store = nullptr;
  std::unique_ptr<kel::home_agent_enrollment::Registry> registry;
  std::unique_ptr<kel::home_agent_broker::Broker> broker;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  wire::PublicKey key{};
  wire::SourceId source{};
  std::string broker_path;
  std::string route_path;

  void tick() {
    broker->reconcile();
    broker->tick(kel::posix_compat::monotonicMs());
  }

  TargetHome() {
    std::string tmpl = fuzz_support::Scratch::get().path() + "-target-XXXXXX";
    require(::mkdtemp(tmpl.data()) != nullptr, "target home");
    home = std::filesystem::canonical(tmpl).string();
    auto claimed = kel::daemon_state::claim(home);
    require(claimed.has_value(), "daemon state");
    store = *claimed;
    auto r = kel::home_agent_enrollment::Registry::open(home, ::getpid());
    require(r.has_value(), "registry");
    registry = std::move(*r);
    auto b = kel::home_agent_broker::Broker::init(*registry, store, home, kEpoch);
    require(b.has_value(), "broker");
    broker = std::move(*b);
    require(::sodium_init() >= 0, "sodium");
    ::crypto_sign_keypair(key.data(), secret.data());
    source.fill(0x5a);
    require(registry->enroll(registry->revision(), wire::Target{"u", home, 1}, source, key).has_value(), "enrolled");
    // One shell whose birth is settled without the agent: a data channel is
    // demanded, and the relays the source is asked to open name it.
    auto txn = kel::daemon_state::begin(home);
    require(txn.has_value(), "a daemon state transaction");
    auto state = txn->read();
    kel::session_state::ShellSlot slot;
    slot.handle = "s1";
    slot.backing_id = "s1.g1";
    slot.creation_epoch = "e1";
    slot.materialized = true;
    kel::shell_birth::Record record;
    record.phase = kel::shell_birth::Materialized{
        kel::shell_birth::Unavailable{kel::shell_birth_protocol::Reason::unsupported}};
    slot.birth = record;
    state.shell_slots.push_back(std::move(slot));
    require(txn->commit(state).has_value(), "the shell is recorded");
    tick();
    require(broker->running(), "the broker listens");
    // Where the source dials it and the home's own processes reach it.
    auto dialed = kel::home_agent_paths::broker(source, wire::Target{"u", home, 1});
    auto routed = kel::home_agent_paths::route(home);
    require(dialed && routed, "the broker's socket paths");
    broker_path = *dialed;
    route_path = *routed;
  }
  ~TargetHome() {
    broker.reset();
    registry.reset();
    kel::daemon_state::release(store);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  TargetHome(const TargetHome&) = delete;
  TargetHome& operator=(const TargetHome&) = delete;
};

int dial(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "client socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  require(path.size() < sizeof a.sun_path, "socket path fits");
  std::memcpy(a.sun_path, path.data(), path.size());
  require(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect to the broker");
  return fd;
}

// Ticks the broker until `fd` holds a whole frame or closes; its body.
std::optional<std::string> brokerFrame(TargetHome& target, int fd, std::int64_t deadline_ms) {
  std::string got;
  while (kel::posix_compat::monotonicMs() < deadline_ms) {
    target.tick();
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, got.size() < 4 ? 4 - got.size() : sizeof buf, MSG_DONTWAIT);
    if (n == 0) return std::nullopt;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (got.size() >= 4) {
      auto size = wire::frameSize(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(got.data()), 4));
      require(size.has_value(), "the broker sends frames it can size");
      if (got.size() >= *size) return got.substr(4, *size - 4);
    }
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 2);
    }
  }
  require(false, "the broker challenges a connection in time");
  return std::nullopt;
}

// A hello signed with the enrolled key, answering `challenge`, framed.
std::string signedHello(const TargetHome& target, const wire::Challenge& challenge, bool data) {
  wire::Hello h;
  h.purpose = data ? wire::Purpose::data : wire::Purpose::wake;
  h.source = target.source;
  h.target = wire::TargetView{wire::TargetKind::local, "u", target.home};
  h.enrollment_revision = target.registry->revision();
  h.source_epoch = 1;
  h.master_generation = 1;
  h.broker_epoch = challenge.broker_epoch;
  auto digest = wire::continuityDigest(h, challenge);
  require(digest.has_value(), "a hello's digest");
  ::crypto_sign_detached(h.proof.data(), nullptr, digest->data(), digest->size(), target.secret.data());
  std::array<std::uint8_t, wire::kFrameMax> buf;
  auto f = wire::encode(buf, wire::Message{h});
  require(f.has_value(), "a hello encodes");
  return std::string(reinterpret_cast<const char*>(f->data()), f->size());
}

// Connects to the broker socket and reads its challenge.
std::pair<int, wire::Challenge> challenged(TargetHome& target, std::int64_t deadline_ms) {
  const int fd = dial(target.broker_path);
  const int size = 1 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  auto first = brokerFrame(target, fd, deadline_ms);
  require(first.has_value(), "a connection is challenged");
  auto m = wire::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(first->data()), first->size()));
  require(m && std::holds_alternative<wire::Challenge>(*m), "the first frame is a challenge");
  return {fd, std::get<wire::Challenge>(*m)};
}

void brokerStream(std::string_view in) {
  TargetHome target;
  const bool signed_hello = !in.empty() && (static_cast<unsigned char>(in[0]) & 1) != 0;
  const bool data = !in.empty() && (static_cast<unsigned char>(in[0]) & 2) != 0;
  const bool relay = !in.empty() && (static_cast<unsigned char>(in[0]) & 4) != 0;
  const std::string_view bytes = in.empty() ? in : in.substr(1);
  const std::int64_t deadline = kel::posix_compat::monotonicMs() + 10000;
  int wake = -1;
  if (signed_hello && data && relay) {
    // A relay opens only while the source holds a wake channel too.
    auto [w, c] = challenged(target, deadline);
    wake = w;
    const std::string hello = signedHello(target, c, false);
    require(::send(wake, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()), "the hello");
    require(brokerFrame(target, wake, deadline).has_value(), "a wake channel is told the demand");
  }
  auto [fd, challenge] = challenged(target, deadline);
  std::string out;
  if (signed_hello) out = signedHello(target, challenge, data);
  int shell = -1;
  if (signed_hello && data && relay) {
    // Once the data channel is ready, a shell's agent client asks the route
    // socket to open a relay and sends its first agent request, so the
    // source's answers meet an open relay.
    require(::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()), "the hello");
    out.clear();
    auto ready = brokerFrame(target, fd, deadline);
    if (ready) {
      shell = dial(target.route_path);
      const std::string req = R"({"version":1,"command":{"open":{"identity":{"backing":"s1.g1","creation_epoch":"e1"},"broker_epoch":)" + std::to_string(TargetHome::kEpoch) + R"(,"route_revision":)" +
                              std::to_string(target.broker->serviceStatus().route_revision) + "}}}";
      std::string framed(4, '\0');
      for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>(req.size() >> (24 - 8 * i));
      framed += req;
      framed += std::string("\0\0\0\1\x0b", 5);
      require(::send(shell, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size()),
              "the shell's open");
      // The source's bytes follow the broker's open, as a source answers it.
      for (;;) {
        auto f = brokerFrame(target, fd, deadline);
        if (!f) break;
        auto m = wire::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f->data()), f->size()));
        require(m.has_value(), "the broker sends frames that decode");
        if (std::holds_alternative<wire::Open>(*m)) break;
      }
    }
  }
  out.append(bytes);
  std::size_t done = 0;
  bool said = false;
  // The broker runs its turn as its loop does while the source writes and
  // reads; the connection ends when the broker closes it or the source has
  // said everything and the broker has had its turns.
  for (int turns = 0; turns < 4096; ++turns) {
    if (done < out.size()) {
      const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) done += static_cast<std::size_t>(n);
    } else if (!said) {
      said = true;
      turns = 4096 - 16;
    }
    target.tick();
    char sink[4096];
    if (shell >= 0) {
      while (::recv(shell, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    ssize_t n;
    while ((n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0) break;
  }
  if (shell >= 0) ::close(shell);
  if (wake >= 0) ::close(wake);
  ::close(fd);
  // The broker sees the source and the shell gone.
  for (int i = 0; i < 4; ++i) target.tick();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  if (data[0] == 0xfe) {
    document(in);
    return 0;
  }
  if (data[0] == 0xfc) {
    brokerStream(in);
    return 0;
  }
  if (data[0] == 0xfd) {
    streamConnection(in);
    return 0;
  }
  if (data[0] == 0xff) {
    managementRequest(in);
    return 0;
  }
  switch (data[0] % 6) {
    case 0: frame(in); break;
    case 1: enrollment(in); break;
    case 2: control(in, false); break;
    case 3: control(in, true); break;
    case 4: route(in, false); break;
    default: route(in, true); break;
  }
  return 0;
}
