// Fake push providers on loopback for the transport tests: a test root and
// a "localhost" certificate it signed (made with openssl), and a TLS server
// (mbedtls, one thread per connection) that speaks either HTTP/2 (ALPN h2)
// as APNs does or HTTP/1.1 as the Google endpoints do. Every request is
// recorded; a responder decides each answer. The HTTP/2 side keeps the
// connection-level flow-control window of RFC 9113: it sends DATA only while
// the client has given it window.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "push/push_h2.h"
#include "push/push_hpack.h"
#include "support/temp_home.h"

namespace kel::test {

// root.pem (the test anchor), leaf.pem/leaf.key for "localhost", and a
// stranger root with its own "localhost" leaf.
class FakePki {
 public:
  // Does not throw when openssl fails: the failure is kept in ok(), which a test has to check
  // before it relies on the files.
  FakePki() {
    // Each command runs in a new shell, so each needs its own cd. One failure keeps ok_ false,
    // though later commands still run.
    auto sh = [this](const std::string& cmd) {
      auto r = run({"/bin/sh", "-c", "cd " + dir_.path() + " && " + cmd});
      ok_ = ok_ && r.status == 0;
    };
    // The first pass signs "leaf" with root, the second "stranger" with other. Both leaves name
    // localhost, so a client that trusts root can refuse the stranger for its signer alone.
    for (const char* who : {"root", "other"}) {
      std::string w = who;
      sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + w + ".key -out " + w +
         ".pem -days 2 -subj /CN=kel-test-" + w + " 2>/dev/null");
      std::string leaf = w == "root" ? "leaf" : "stranger";
      // -nodes leaves the key unencrypted; the server later parses it with no password.
      sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + leaf + ".key -out " + leaf +
         ".csr -subj /CN=localhost 2>/dev/null");
      // The host name has to be given again as an extension at signing, because openssl x509 does
      // not copy extensions from the request by default. Clients match the name against
      // subjectAltName.
      sh("printf 'subjectAltName=DNS:localhost\\n' > ext && openssl x509 -req -in " + leaf + ".csr -CA " + w +
         ".pem -CAkey " + w + ".key -CAcreateserial -days 2 -extfile ext -out " + leaf + ".pem 2>/dev/null");
    }
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // The test root as an anchor bundle, with its terminating NUL.
  std::string anchors() const {
    // The in-memory parser of mbedtls takes a buffer for PEM only if the last byte counted in its
    // length is NUL.
    std::string pem = readAll(path("root.pem"));
    pem.push_back('\0');
    return pem;
  }
  // Gives an empty string for a file that can't be opened, the same as for an empty file.
  static std::string readAll(const std::string& p) {
    std::string out;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

 private:
  TempDir dir_;
  bool ok_ = true;
};

struct FakeRequest {
  std::vector<std::pair<std::string, std::string>> fields;  // HTTP/2, in order
  std::string head;                                         // HTTP/1.1, raw
  std::string body;
  std::uint64_t connection = 0;
  // Returns the first match, or an empty string if there is none. It searches the HTTP/2 fields;
  // for HTTP/1.1 the caller has to look in head.
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return {};
  }
};

// close is checked before goaway, and the HTTP/1.1 side ignores goaway. An empty body is a valid
// answer.
struct FakeAnswer {
  std::uint16_t status = 200;
  std::string body;
  bool goaway = false;  // HTTP/2: GOAWAY instead of an answer
  bool close = false;   // close the connection instead of answering
};

// One thread accepts and each connection gets a worker. The responder runs on the workers without
// the lock, so it may call requests(), but with several connections it can run on several threads
// at once.
class FakeProvider {
 public:
  enum class Kind { h2, http1 };
  using Responder = std::function<FakeAnswer(const FakeRequest&)>;

  FakeProvider(const FakePki& pki, Kind kind, Responder responder, bool stranger = false)
      : kind_(kind), responder_(std::move(responder)) {
    std::string leaf = stranger ? "stranger" : "leaf";
    // Just the paths are kept. The files are read again for each connection, so they must exist as
    // long as clients connect.
    cert_path_ = pki.path(leaf + ".pem");
    key_path_ = pki.path(leaf + ".key");
    ok_ = true;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ok_ && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 16) == 0;
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    // Started last, since the loop uses the listening socket and the stop pipe. The socket already
    // listens, so a client may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. The byte in the pipe ends the accept loop, and joining it first means no
  // new worker can appear. Shutting the sockets down then wakes workers blocked in a read. They
  // are joined without the lock because each takes it on its way out; holding it here would
  // deadlock.
  ~FakeProvider() {
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::vector<FakeRequest> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // Counts accepted sockets, so a connection whose handshake fails is included.
  std::uint64_t connections() const { return connections_.load(); }
  // The client preface and the first SETTINGS payload of each HTTP/2 connection.
  std::vector<std::string> clientSettings() {
    // An entry is the SETTINGS payload alone; the preface is checked when it arrives but not
    // stored.
    std::lock_guard<std::mutex> g(mu_);
    return settings_;
  }
  // Raw header block bytes of each HTTP/2 request.
  std::vector<std::string> blocks() {
    std::lock_guard<std::mutex> g(mu_);
    return blocks_;
  }
  // Settings the HTTP/2 side announces (id, value pairs).
  std::vector<std::pair<std::uint16_t, std::uint32_t>> announce;

 private:
  struct Tls {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_net_context net;
    // Each connection parses its own key: the library caches curve tables
    // inside the key's group while signing.
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    // All contexts are initialised before any step that can fail, so the destructor can free them
    // after a partial setup.
    Tls() {
      mbedtls_x509_crt_init(&cert);
      mbedtls_pk_init(&key);
      mbedtls_entropy_init(&entropy);
      mbedtls_ctr_drbg_init(&drbg);
      mbedtls_ssl_config_init(&conf);
      mbedtls_ssl_init(&ssl);
      mbedtls_net_init(&net);
    }
    // Users are freed before what they point to: ssl refers to conf, conf to the generator, key
    // and certificate, and the generator to the entropy. net is left out because serve() closes
    // the socket itself.
    ~Tls() {
      mbedtls_ssl_free(&ssl);
      mbedtls_ssl_config_free(&conf);
      mbedtls_ctr_drbg_free(&drbg);
      mbedtls_entropy_free(&entropy);
      mbedtls_pk_free(&key);
      mbedtls_x509_crt_free(&cert);
    }
  };

  void acceptLoop() {
    while (true) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A stop byte, a poll error or 60 seconds without an event ends the loop, and no client is
      // accepted after that.
      if (::poll(p, 2, 60'000) <= 0 || (p[1].revents & POLLIN)) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::uint64_t id = ++connections_;
      // The socket is listed before its worker starts, so the destructor can reach it and the
      // worker's erase at the end finds it.
      std::lock_guard<std::mutex> g(mu_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Owns fd. A failed setup or handshake skips the protocol part but still reaches the cleanup at
  // the end.
  void serve(int fd, std::uint64_t id) {
    // A client that goes silent makes the read fail after 30 seconds instead of holding the
    // worker.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto t = std::make_unique<Tls>();
    // mbedtls keeps the pointer to the protocol list without copying it, so the lists are static.
    // The null entry ends them.
    static const char* h2[] = {"h2", nullptr};
    static const char* h1[] = {"http/1.1", nullptr};
    t->net.fd = fd;
    bool ready = mbedtls_x509_crt_parse_file(&t->cert, cert_path_.c_str()) == 0 &&
                 mbedtls_pk_parse_keyfile(&t->key, key_path_.c_str(), nullptr) == 0 &&
                 mbedtls_ctr_drbg_seed(&t->drbg, mbedtls_entropy_func, &t->entropy, nullptr, 0) == 0 &&
                 mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ready) {
      mbedtls_ssl_conf_rng(&t->conf, mbedtls_ctr_drbg_random, &t->drbg);
      ready = mbedtls_ssl_conf_own_cert(&t->conf, &t->cert, &t->key) == 0 &&
              mbedtls_ssl_conf_alpn_protocols(&t->conf, kind_ == Kind::h2 ? h2 : h1) == 0 &&
              mbedtls_ssl_setup(&t->ssl, &t->conf) == 0;
    }
    if (ready) {
      mbedtls_ssl_set_bio(&t->ssl, &t->net, mbedtls_net_send, mbedtls_net_recv, nullptr);
      int rc;
      // WANT_READ and WANT_WRITE mean that the handshake is unfinished, not that it failed.
      do {
        rc = mbedtls_ssl_handshake(&t->ssl);
      } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
      ready = rc == 0;
    }
    if (ready) {
      push_h2::Io io;
      mbedtls_ssl_context* ssl = &t->ssl;
      // An end of stream and a close notice both count as ConnectionClosed; other failures are
      // TransportFailed.
      io.read = [ssl](std::span<char> b) -> Result<std::size_t> {
        int r = mbedtls_ssl_read(ssl, reinterpret_cast<unsigned char*>(b.data()), b.size());
        if (r > 0) return static_cast<std::size_t>(r);
        return fail(r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? Error::ConnectionClosed : Error::TransportFailed);
      };
      io.write = [ssl](std::string_view b) -> Result<void> {
        // One call may take just part of the data, so the rest is offered again until nothing is
        // left.
        while (!b.empty()) {
          int r = mbedtls_ssl_write(ssl, reinterpret_cast<const unsigned char*>(b.data()), b.size());
          if (r <= 0) return fail(Error::TransportFailed);
          b.remove_prefix(static_cast<std::size_t>(r));
        }
        return {};
      };
      if (kind_ == Kind::h2) {
        serveH2(io, id);
      } else {
        serveHttp1(io, id);
      }
      (void)mbedtls_ssl_close_notify(&t->ssl);
    }
    t.reset();
    // The socket leaves the list and is closed under one lock. Otherwise the destructor could shut
    // down a descriptor number already reused for something else.
    std::lock_guard<std::mutex> g(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  static std::string frame(push_h2::FrameType type, std::uint8_t flags, std::uint32_t stream, std::string_view p) {
    std::array<char, push_h2::kFrameHeaderSize> h;
    push_h2::encodeFrameHeader(h, p.size(), type, flags, stream);
    return std::string(h.data(), h.size()) + std::string(p);
  }

  // Handles one request at a time on the connection's thread. Returning, for whatever reason, ends
  // the connection.
  void serveH2(const push_h2::Io& io, std::uint64_t id) {
    using push_h2::FrameType;
    std::array<char, 24> preface;
    std::size_t have = 0;
    while (have < preface.size()) {
      // Asks for no more than what is left of the 24 bytes, so the start of the first frame is not
      // swallowed.
      auto n = io.read(std::span<char>(preface.data() + have, preface.size() - have));
      if (!n) return;
      have += *n;
    }
    if (std::string_view(preface.data(), 24) != push_h2::kPreface) return;
    std::string s;
    // A setting is six big-endian bytes, two for the id and four for the value: id 3 with value
    // 100 becomes 00 03 00 00 00 64. The list is read without the lock, so a test fills it before
    // its client connects.
    for (auto [k, v] : announce) {
      const char b[6] = {static_cast<char>(k >> 8), static_cast<char>(k), static_cast<char>(v >> 24),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
      s.append(b, 6);
    }
    if (!io.write(frame(FrameType::settings, 0, 0, s))) return;
    push_h2::Connection reader(io);
    auto buf = std::make_unique<std::array<char, push_h2::kMaxFrame>>();
    std::int64_t window = push_h2::kDefaultWindow;
    bool first_settings = true;
    // These belong to the connection and not to a stream, so a client has to finish sending one
    // request before it starts the next.
    std::string block, body;
    auto answer = [&](std::uint32_t stream) -> bool {
      FakeRequest req;
      std::vector<char> scratch(16'384);
      // A new decoder for each request carries nothing over from earlier header blocks. The fields
      // are copied into strings because scratch ends with this call.
      push_hpack::Decoder dec(block, scratch);
      while (true) {
        auto f = dec.next();
        if (!f || !*f) break;
        req.fields.emplace_back((*f)->name, (*f)->value);
      }
      req.body = body;
      req.connection = id;
      {
        // Both lists grow under one lock, so blocks() and requests() match by index. This comes
        // before the answer, so a client that has its answer can count on the request being
        // recorded.
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
        blocks_.push_back(block);
      }
      block.clear();
      body.clear();
      FakeAnswer a = responder_(req);
      if (a.close) return false;
      // Eight zero bytes are last stream 0 and error code 0: no stream was processed, and the
      // connection ends without an error.
      if (a.goaway) {
        (void)io.write(frame(FrameType::goaway, 0, 0, std::string(8, '\0')));
        return false;
      }
      std::array<char, 256> out;
      push_hpack::Encoder enc(out);
      (void)enc.field(":status", std::to_string(a.status));
      if (a.body.empty()) return bool(io.write(frame(FrameType::headers, push_h2::kEndHeaders | push_h2::kEndStream, stream, enc.bytes())));
      std::string head = frame(FrameType::headers, push_h2::kEndHeaders, stream, enc.bytes());
      // Wait for window, as a server bound by the connection window must.
      while (window < static_cast<std::int64_t>(a.body.size())) {
        // The body goes out as one DATA frame, so the window has to cover all of it: with 65,535
        // left, a body of 70,000 waits for 4,465 more. Frames other than connection window updates
        // are dropped during the wait.
        auto f = reader.readFrame(*buf);
        if (!f) return false;
        if (f->kind == FrameType::window_update && f->stream == 0 && f->payload.size() == 4) {
          // The mask clears the reserved top bit, leaving a 31-bit increment; 00 01 00 00 adds
          // 65,536.
          window += (static_cast<unsigned char>(f->payload[0]) & 0x7f) << 24 |
                    static_cast<unsigned char>(f->payload[1]) << 16 | static_cast<unsigned char>(f->payload[2]) << 8 |
                    static_cast<unsigned char>(f->payload[3]);
        }
      }
      window -= static_cast<std::int64_t>(a.body.size());
      return bool(io.write(head + frame(FrameType::data, push_h2::kEndStream, stream, a.body)));
    };
    while (true) {
      auto f = reader.readFrame(*buf);
      if (!f) return;
      switch (f->kind) {
        case FrameType::settings:
          // An ACK answers the settings sent above and must not be acknowledged in turn.
          if (f->flags & push_h2::kAck) break;
          if (first_settings) {
            std::lock_guard<std::mutex> g(mu_);
            settings_.emplace_back(f->payload);
            first_settings = false;
          }
          if (!io.write(frame(FrameType::settings, push_h2::kAck, 0, ""))) return;
          break;
        case FrameType::window_update:
          if (f->stream == 0 && f->payload.size() == 4) {
            window += (static_cast<unsigned char>(f->payload[0]) & 0x7f) << 24 |
                      static_cast<unsigned char>(f->payload[1]) << 16 |
                      static_cast<unsigned char>(f->payload[2]) << 8 | static_cast<unsigned char>(f->payload[3]);
          }
          break;
        case FrameType::headers:
        case FrameType::continuation:
          // The payload is taken whole, so the client's HEADERS frames must carry no padding or
          // priority fields.
          block += f->payload;
          if ((f->flags & push_h2::kEndHeaders) && (f->flags & push_h2::kEndStream) && !answer(f->stream)) return;
          break;
        case FrameType::data:
          body += f->payload;
          // Give the connection's window back, as a provider does: without
          // it a client's bodies stop after the first 65,535 bytes.
          if (!f->payload.empty()) {
            // The credit is for stream 0 alone. A stream's own window is not refilled, so a single
            // body larger than that window needs a larger initial window in announce. Empty frames
            // are skipped because an increment of 0 is a protocol error.
            const auto n = static_cast<std::uint32_t>(f->payload.size());
            const char inc[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                 static_cast<char>(n)};
            if (!io.write(frame(FrameType::window_update, 0, 0, std::string(inc, 4)))) return;
          }
          if ((f->flags & push_h2::kEndStream) && !answer(f->stream)) return;
          break;
        default:
          break;
      }
    }
  }

  void serveHttp1(const push_h2::Io& io, std::uint64_t id) {
    std::string in;
    std::array<char, 4096> b;
    std::size_t end;
    // Searches all the text so far after each read, so an end mark split between two reads is
    // still found.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = io.read(b);
      if (!n) return;
      in.append(b.data(), *n);
    }
    FakeRequest req;
    req.head = in.substr(0, end + 4);
    req.connection = id;
    std::size_t length = 0;
    // The name is matched in lower case with one space, 16 characters in all. Without it the
    // length is 0 and the body is just what came along with the head.
    auto cl = req.head.find("content-length: ");
    if (cl != std::string::npos) length = std::stoul(req.head.substr(cl + 16));
    req.body = in.substr(end + 4);
    // The first reads may already hold part of the body, so reading goes on only until the
    // announced length is reached.
    while (req.body.size() < length) {
      auto n = io.read(b);
      if (!n) return;
      req.body.append(b.data(), *n);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(req);
    }
    FakeAnswer a = responder_(req);
    // Returning without a write makes the client see the connection end in place of an answer.
    if (a.close) return;
    (void)io.write("HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body);
  }

  Kind kind_;
  Responder responder_;
  std::string cert_path_, key_path_;
  bool ok_ = false;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> connections_{0};
  std::thread acceptor_;
  // Guards the members below it. The destructor joins workers_ without it, once the accept loop
  // has ended and can add no more.
  std::mutex mu_;
  std::list<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<FakeRequest> requests_;
  std::vector<std::string> settings_;
  std::vector<std::string> blocks_;
};

}  // namespace kel::test
