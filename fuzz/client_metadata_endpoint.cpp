// A session host's client-metadata endpoint fed what a local reader sends
// on it. One server runs for the whole process over a scratch home, bound
// at its real socket, and the harness turns its service as the host's loop
// does, between its own reads of the answers (one thread, no races). The
// session it describes has twenty clients, so a snapshot runs to two pages,
// and two members for a membership query.
//
// Each input is one connection: frames of a tag byte, a little-endian u32
// length, three reserved bytes and the body, sent one at a time; after an
// answer the harness sends the next. The bytes "$token" in a body are
// replaced by the snapshot token of the last page read (and the frame's
// length mended), so a reader's request for a later page can be written.
//
// Invariants: every answer is a whole frame of its request's tag: Info's is
// the 552-byte Info payload, a query's or membership's a JSON object; the
// server closes the connection within its one second life; and once it has,
// the server holds no connection of it.
#include <poll.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strict_json.h"
#include "fuzz_support.h"
#include "relay/client_metadata_server.h"
#include "relay/client_metadata_storage.h"
#include "session_host/client_metadata.h"
#include "session_host/ipc.h"
#include "socket_client.h"

namespace {

using fuzz_support::require;
namespace cms = kel::client_metadata_storage;
namespace meta = kel::client_metadata;

constexpr std::uint32_t kClients = 20;
constexpr std::int64_t kLifeMs = fuzz_support::kDeadlineMs;  // the server's own is 1 s

void info(void*, kel::ipc::Info* out) {
  *out = kel::ipc::Info{};
  out->clients_len = kClients;
  out->pid = 4242;
}

kel::Result<void> capture(void*, meta::Snapshot* s) {
  s->count = kClients;
  s->sampled_at_ms = 1700000000000;
  for (std::uint32_t k = 0; k < kClients; ++k) {
    meta::Record r;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", k);
    r.connection_id = *s->keep(id);
    r.attached_at_ms = 1700000000000 - k;
    r.attached_age_ms = k;
    if (k % 3 == 0) {
      r.texts[static_cast<std::size_t>(meta::Text::app_version)] = *s->keep("1.2.3");
      r.client_kind = meta::Kind::desktop;
      r.metadata_status = meta::Status::declared;
      r.last_input_at_ms = 1700000000001;
      r.last_input_age_ms = 5;
    }
    s->records[s->len++] = r;
  }
  return {};
}

kel::Result<void> membership(void*, kel::client_metadata_server::MembershipCapture* out) {
  out->sampled_at_ms = 1700000000000;
  for (std::uint32_t k = 0; k < 2; ++k) {
    auto& m = out->members[out->len++];
    std::snprintf(m.connection_id.data(), 32, "%031x", k);
    m.connection_id[31] = 'a';
    if (k == 1) {
      m.view_id.emplace();
      m.view_id->fill('b');
    }
    ++out->count;
  }
  return {};
}

struct Endpoint {
  std::unique_ptr<kel::client_metadata_server::Server> server;
  kel::client_metadata_server::Source source{nullptr, &info, &capture, &membership, 77};
  std::string path;

  Endpoint() {
    const std::string home = fuzz_support::Scratch::get().path();
    require(::mkdir((home + "/dod").c_str(), 0700) == 0, "dod directory");
    require(::mkdir((home + "/ns").c_str(), 0700) == 0, "namespace directory");
    require(cms::provision(home, home + "/dod", home + "/ns").has_value(), "storage root provisioned");
    auto root = cms::Root::open(home, home + "/dod", home + "/ns");
    require(root.has_value(), "storage root opens");
    auto s = kel::client_metadata_server::Server::init(std::move(*root), "s1.g3");
    require(s.has_value(), "endpoint binds");
    server = std::move(*s);
    path = std::string(server->path());
  }

  // One turn of the host's loop: its poll (bounded by `wait_ms` and the
  // server's own timeout, and woken by the client's socket) and a service.
  void turn(int client_fd, int wait_ms) {
    std::vector<pollfd> fds;
    server->appendPollFds(fds);
    const bool has_listener = !fds.empty();
    fds.push_back({client_fd, POLLIN, 0});
    int t = wait_ms;
    if (auto s = server->pollTimeoutMs()) t = static_cast<int>(std::min<std::int64_t>(t, *s));
    (void)::poll(fds.data(), fds.size(), t);
    const bool listener_ready = has_listener && (fds[0].revents & POLLIN) != 0;
    server->service(source, listener_ready);
  }

  // The connections the server holds: what its poll set names beside the
  // listener, as the host's loop sees them.
  std::size_t peers() const {
    std::vector<pollfd> fds;
    server->appendPollFds(fds);
    return fds.size() - 1;
  }
};

Endpoint& endpoint() {
  static Endpoint e;
  return e;
}

std::string header(std::uint8_t tag, std::size_t len) {
  auto h = kel::ipc::encodeHeader(tag, static_cast<std::uint32_t>(len));
  return std::string(h.data(), h.size());
}

// Reads the connection while turning the server, until one whole frame is
// there or the server has closed it.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  std::optional<std::pair<std::uint8_t, std::string>> frame(Endpoint& e) {
    const std::int64_t end = fuzz_support::monotonicMs() + kLifeMs;
    for (;;) {
      if (buf_.size() >= kel::ipc::kHeaderSize) {
        std::uint32_t len = 0;
        std::memcpy(&len, buf_.data() + 1, 4);
        if (buf_.size() - kel::ipc::kHeaderSize >= len) {
          std::pair<std::uint8_t, std::string> f{std::uint8_t(buf_[0]), buf_.substr(kel::ipc::kHeaderSize, len)};
          buf_.erase(0, kel::ipc::kHeaderSize + len);
          return f;
        }
      }
      if (closed_) {
        require(buf_.empty(), "the server's last frame is whole");
        return std::nullopt;
      }
      require(fuzz_support::monotonicMs() < end, "the server answers or closes within its connection's life");
      e.turn(fd_, 10);
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) closed_ = true;
      else buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  std::string buf_;
  bool closed_ = false;
};

void checkAnswer(std::uint8_t tag, const std::string& body) {
  if (tag == static_cast<std::uint8_t>(kel::ipc::Tag::Info)) {
    require(body.size() == 552, "Info's answer is the Info payload");
    return;
  }
  auto tree = kel::strict_json::parseTree(body);
  require(tree.has_value() && tree->root().kind == kel::strict_json::Value::Kind::Object, "an answer is a JSON object");
}

std::string tokenOf(const std::string& page) {
  auto tree = kel::strict_json::parseTree(page);
  if (!tree) return {};
  const auto* t = tree->root().find("snapshot_token");
  if (!t || t->kind != kel::strict_json::Value::Kind::String) return {};
  return std::string(t->text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  Endpoint& e = endpoint();
  std::string_view in = fuzz_support::text(data, size);
  {
    fuzz_support::SocketClient c(e.path);
    require(c.ok(), "client connects");
    Reader r(c.fd());
    std::string token = "none";
    bool open = true;
    while (open && !in.empty()) {
      if (in.size() < kel::ipc::kHeaderSize) {
        open = c.send(in);
        break;
      }
      std::uint32_t len = 0;
      std::memcpy(&len, in.data() + 1, 4);
      if (in.size() - kel::ipc::kHeaderSize < len) {
        open = c.send(in);
        break;
      }
      const auto tag = std::uint8_t(in[0]);
      std::string body(in.substr(kel::ipc::kHeaderSize, len));
      in.remove_prefix(kel::ipc::kHeaderSize + len);
      for (auto at = body.find("$token"); at != std::string::npos; at = body.find("$token", at + token.size()))
        body.replace(at, 6, token);
      if (!c.send(header(tag, body.size()) + body)) break;
      auto f = r.frame(e);
      if (!f) {
        open = false;
        break;
      }
      require(f->first == tag, "an answer carries its request's tag");
      checkAnswer(f->first, f->second);
      if (tag == kel::client_metadata_server::kQueryTag) {
        if (auto t = tokenOf(f->second); !t.empty()) token = t;
      }
    }
    if (open) {
      c.shutWrite();
      while (auto f = r.frame(e)) checkAnswer(f->first, f->second);
    }
  }
  // The server sees the connection gone within a turn or two.
  const std::int64_t end = fuzz_support::monotonicMs() + kLifeMs;
  while (e.peers() != 0) {
    require(fuzz_support::monotonicMs() < end, "a closed connection leaves the server");
    e.turn(-1, 10);
  }
  return 0;
}
