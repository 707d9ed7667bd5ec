// TLS client sessions for the push gateway's provider connections and the
// daemon's push client: mbedtls over a TCP socket the caller connected,
// trusting only the anchors handed in (production callers pass the five
// embedded roots; the operating system's store is never consulted), with
// either per-operation socket timeouts or one monotonic deadline.
//
// With this machine's mbedtls (2.28) sessions negotiate TLS 1.2; the
// minimum accepted version is TLS 1.2.
// One thread at a time per session; the library's one-time initialisation
// is process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/io_ctx.h"

namespace kel::push_tls {

enum class Alpn : std::uint8_t { none = 0, h2 = 1 };

struct PerOperationMs {
  std::uint32_t ms = 0;
};
// Either a timeout per socket operation or one deadline for the whole session.
using Bound = std::variant<PerOperationMs, io_ctx::Deadline>;

// The PEM bundle of the five embedded roots, with its terminating NUL.
std::string_view embeddedAnchors();

class Session {
 public:
  // Handshakes over `fd` (borrowed, never closed), verifying the server
  // against `anchors` (a PEM bundle with its terminating NUL) and
  // `server_name`. EntropyUnavailable, SocketDeadlineRefused,
  // TrustAnchorsUnusable, ConfigurationRefused, WouldBlock, PeerUnverified,
  // AlpnNotNegotiated, HandshakeFailed.
  static Result<std::unique_ptr<Session>> openWithAnchors(int fd, const char* server_name, Alpn alpn, Bound bound,
                                                          std::string_view anchors);
  ~Session();  // close_notify (result ignored), then frees the TLS state
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One mbedtls_ssl_write / mbedtls_ssl_read: a byte count or the library's
  // negative code (WANT_READ/WANT_WRITE, MBEDTLS_ERR_SSL_TIMEOUT, a peer
  // close as 0 or MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, other failures).
  int write(const void* data, std::size_t len);
  int read(void* data, std::size_t len);
  int fd() const;

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kel::push_tls
