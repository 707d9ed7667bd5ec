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
// runtime steps it until it closes or has read everything.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/home_agent_control.h"
#include "agent/home_agent_document.h"
#include "agent/home_agent_enrollment.h"
#include "agent/home_agent_management.h"
#include "agent/home_agent_route.h"
#include "agent/home_agent_installation.h"
#include "agent/home_agent_source.h"
#include "agent/home_agent_stream.h"
#include "agent/agent_socket.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  if (data[0] == 0xfe) {
    document(in);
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
