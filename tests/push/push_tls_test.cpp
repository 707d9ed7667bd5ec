/*
 * Tests the TLS client session against real openssl s_server processes, using certificates made
 * afresh for the test, and pins the embedded roots by digest. Pki writes the keys and certificates
 * to a temporary directory, Server runs openssl with a chosen pair, and each block dials it and
 * opens a Session over that descriptor. The descriptor stays with the test, which closes it
 * whether the handshake succeeded or failed. The refusal cases change one condition at a time from
 * a handshake that works.
 */
#include "push/push_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/sha256.h"
#include "support/temp_home.h"

// POSIX leaves this declaration to the program; it hands the test's environment to the spawned
// server.
extern char** environ;

namespace kel::push_tls {
namespace push_tls_test {

// The digests are SHA-256 over each certificate's DER bytes, compared in order, so reordering the
// embedded roots fails as surely as replacing one.
TEST(PushTls, EmbeddedRootsAreTheFive) {
  const char* expected[] = {
      "e793c9b02fd8aa13e21c31228accb08119643b749c898964b1746d46c3d4cbd2",
      "4ff460d54b9c86dabfbcfc5712e0400d2bed3fbc4d4fbdaa86e06adcd2a9ad7a",
      "d947432abde7b7fa90fc2e6b59101b1280e0e1c7e4e40fa3c6887fff57a7f4cf",
      "34d8a73ee208d9bcdb0d956520934b4e40e69482596e8b6f73c8426b010a6f48",
      "349dfa4058c5e263123b398ae795573c4e1313c83fe68f93556cd5e8031b3c7d",
  };
  auto pem = embeddedAnchors();
  // Mbed TLS accepts PEM input only when the terminating NUL is there and counted in the length.
  ASSERT_EQ(pem.back(), '\0');
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  ASSERT_EQ(mbedtls_x509_crt_parse(&chain, reinterpret_cast<const unsigned char*>(pem.data()), pem.size()), 0);
  int i = 0;
  // The first certificate lives in the chain struct itself, so an empty chain shows as a zero raw
  // length and not as a null pointer.
  for (const mbedtls_x509_crt* c = &chain; c && c->raw.len; c = c->next, ++i) {
    // Stops a sixth certificate before it indexes past expected; the check after the loop catches
    // too few.
    ASSERT_LT(i, 5);
    auto d = sha256::hex(sha256::digest({reinterpret_cast<const char*>(c->raw.p), c->raw.len}));
    EXPECT_EQ(std::string(d.data(), 64), expected[i]) << i;
  }
  EXPECT_EQ(i, 5);
  mbedtls_x509_crt_free(&chain);
}

// A test root, a "localhost" leaf it signed, and a self-signed stranger.
class Pki {
 public:
  // The order matters: the root key and certificate must exist before the leaf can be signed with
  // them.
  Pki() {
    auto sh = [this](const std::string& cmd) {
      auto r = test::run({"/bin/sh", "-c", "cd " + dir_.path() + " && " + cmd});
      EXPECT_EQ(r.status, 0) << cmd << r.err;
    };
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem "
       "-days 2 -subj /CN=kel-test-root 2>/dev/null");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
       "-subj /CN=localhost 2>/dev/null");
    sh("printf 'subjectAltName=DNS:localhost\\n' > ext && openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key "
       "-CAcreateserial -out leaf.pem -days 2 -extfile ext 2>/dev/null");
    // The stranger carries the same localhost name as the leaf, so a refusal comes from missing
    // trust and not from the name.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key -out self.pem "
       "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null");
    anchors_ = test::readFile(dir_.file("root.pem"));
    // The NUL is part of what anchors() returns, because the PEM parser needs it inside the
    // length.
    anchors_.push_back('\0');
  }
  std::string file(const std::string& n) const { return dir_.file(n); }
  std::string_view anchors() const { return anchors_; }

 private:
  test::TempDir dir_;
  std::string anchors_;
};

// Binds to port 0, reads back the number the kernel chose, and closes the socket so that openssl
// can bind the port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Returns -1 when nothing accepts, which lets Server poll with it. Otherwise the caller owns the
// descriptor.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// openssl s_server on loopback, serving one certificate and key.
class Server {
 public:
  Server(const std::string& cert, const std::string& key, std::vector<std::string> extra = {}) {
    port_ = freePort();
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-quiet", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> a;
    // These pointers refer into argv's strings, so argv must not change between here and the
    // spawn.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn does not search PATH, hence the absolute path in the first argument.
    EXPECT_EQ(posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The spawn returns before openssl is listening. A probe connection that succeeds and is
    // closed again shows that the port accepts.
    EXPECT_TRUE(test::waitUntil([&] {
      int fd = dial(port_);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }));
  }
  // Waiting after the signal reaps the child, so no zombie remains and the process is gone before
  // the next block starts its own server.
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(PushTls, HandshakesAgainstOpensslServer) {
  Pki pki;
  {
    Server s(pki.file("leaf.pem"), pki.file("leaf.key"));
    int fd = dial(s.port());
    ASSERT_GE(fd, 0);
    // This is the baseline: the right root, name and time limit must succeed, or the refusals
    // below would prove nothing.
    auto session = Session::openWithAnchors(fd, "localhost", Alpn::none, PerOperationMs{5000}, pki.anchors());
    ASSERT_TRUE(session) << errorName(session.error());
    // The session works over fd, so it is ended before the descriptor is closed.
    session->reset();
    ::close(fd);
  }
  {
    // The embedded roots never trust the test root.
    Server s(pki.file("leaf.pem"), pki.file("leaf.key"));
    int fd = dial(s.port());
    auto session = Session::openWithAnchors(fd, "localhost", Alpn::none, PerOperationMs{5000}, embeddedAnchors());
    EXPECT_EQ(session.error(), Error::PeerUnverified);
    ::close(fd);
  }
  {
    Server s(pki.file("self.pem"), pki.file("self.key"));
    int fd = dial(s.port());
    auto session = Session::openWithAnchors(fd, "localhost", Alpn::none, PerOperationMs{5000}, pki.anchors());
    EXPECT_EQ(session.error(), Error::PeerUnverified);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // the socket is still the caller's
    ::close(fd);
  }
  {
    Server s(pki.file("leaf.pem"), pki.file("leaf.key"));
    int fd = dial(s.port());
    // The chain is trusted here, but the leaf names localhost and not the host asked for.
    auto session = Session::openWithAnchors(fd, "other.example", Alpn::none, PerOperationMs{5000}, pki.anchors());
    EXPECT_EQ(session.error(), Error::PeerUnverified);
    ::close(fd);
  }
  {
    Server s(pki.file("leaf.pem"), pki.file("leaf.key"), {"-alpn", "http/1.1"});
    int fd = dial(s.port());
    // OpenSSL 3.0's s_server answers an ALPN list without overlap with a
    // fatal no_application_protocol alert.
    auto session = Session::openWithAnchors(fd, "localhost", Alpn::h2, PerOperationMs{5000}, pki.anchors());
    EXPECT_EQ(session.error(), Error::HandshakeFailed) << errorName(session.error());
    ::close(fd);
  }
  {
    // A server that ignores ALPN completes the handshake without choosing.
    Server s(pki.file("leaf.pem"), pki.file("leaf.key"));
    int fd = dial(s.port());
    auto session = Session::openWithAnchors(fd, "localhost", Alpn::h2, PerOperationMs{5000}, pki.anchors());
    EXPECT_EQ(session.error(), Error::AlpnNotNegotiated) << errorName(session.error());
    ::close(fd);
  }
  {
    Server s(pki.file("leaf.pem"), pki.file("leaf.key"));
    int fd = dial(s.port());
    // A deadline one millisecond in the past ends the handshake as WouldBlock, and the socket is
    // still left open.
    auto session = Session::openWithAnchors(fd, "localhost", Alpn::none,
                                            io_ctx::Deadline::at(io_ctx::MonotonicMs(posix_compat::monotonicMs() - 1)), pki.anchors());
    EXPECT_EQ(session.error(), Error::WouldBlock) << errorName(session.error());
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
  }
  // The PEM markers are valid but what they enclose is no certificate, so the anchors cannot be
  // used.
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  broken.push_back('\0');
  // No server is needed: the other end of the pair stays silent, and the error is about the
  // anchors and not a timeout.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(Session::openWithAnchors(sv[0], "localhost", Alpn::none, PerOperationMs{100}, broken).error(),
            Error::TrustAnchorsUnusable);
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace kel::push_tls
