/*
 * Opens a verified TLS client session on a socket that is already connected and moves bytes
 * through it. The session state owns the mbedtls contexts and serves as the context of the two
 * socket callbacks, which choose between deadline-bound calls and plain ones. Opening seeds the
 * random generator, loads the anchors, fills the configuration, attaches the callbacks and
 * handshakes, in that order. On a failed step the state is destroyed and the descriptor stays with
 * the caller.
 */
#include "push/push_tls.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/posix_compat.h"
#include "crypto/tls_init.h"

namespace kel::push_tls {
namespace {
#include "push/push_tls_anchors.inc"

constexpr unsigned char kPersonalisation[] = "kelpush1";
// mbedtls keeps the pointer to this null-terminated list instead of copying it, so it needs static
// storage.
const char* kAlpnH2[] = {"h2", nullptr};
}  // namespace

// Built from pointer and size, not from a C string, so that the terminating NUL is counted; the
// mbedtls parser recognises PEM only when the length includes it.
std::string_view embeddedAnchors() { return {kEmbeddedAnchors, sizeof kEmbeddedAnchors}; }

// The contexts point at each other and mbedtls holds the address of this object for its callbacks,
// so it lives on the heap and must not be copied or moved.
struct Session::State {
  std::optional<std::int64_t> deadline_ms;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr_drbg;
  mbedtls_x509_crt anchors;
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;
  int fd = -1;
  bool open = false;

  State() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr_drbg);
    mbedtls_x509_crt_init(&anchors);
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
  }
  ~State() {
    // Only a session whose handshake completed says goodbye. The descriptor must still be open
    // here, so callers destroy the session before closing it.
    if (open) (void)mbedtls_ssl_close_notify(&ssl);
    // Frees users before what they use: ssl refers to config, config to the anchors and the
    // generator, the generator to the entropy source.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_x509_crt_free(&anchors);
    mbedtls_ctr_drbg_free(&ctr_drbg);
    mbedtls_entropy_free(&entropy);
  }

  static int bioSend(void* ctx, const unsigned char* buf, size_t len) {
    auto* s = static_cast<State*>(ctx);
    std::string_view bytes(reinterpret_cast<const char*>(buf), len);
    auto r = s->deadline_ms ? posix_compat::sendUntil(s->fd, bytes, *s->deadline_ms) : posix_compat::write(s->fd, bytes);
    if (r) return static_cast<int>(*r);
    // A timeout must not become a WANT code: the handshake loop retries those, and would then run
    // past its time limit.
    if (r.error() == Error::Timeout || r.error() == Error::WouldBlock) return MBEDTLS_ERR_SSL_TIMEOUT;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }
  static int bioRecv(void* ctx, unsigned char* buf, size_t len) {
    auto* s = static_cast<State*>(ctx);
    std::span<char> out(reinterpret_cast<char*>(buf), len);
    auto r = s->deadline_ms ? posix_compat::recvUntil(s->fd, out, *s->deadline_ms) : posix_compat::read(s->fd, out);
    // A read of 0 bytes means the peer closed the connection, and is turned into an error code so
    // that it can't pass for progress.
    if (r) return *r == 0 ? MBEDTLS_ERR_SSL_CONN_EOF : static_cast<int>(*r);
    if (r.error() == Error::Timeout || r.error() == Error::WouldBlock) return MBEDTLS_ERR_SSL_TIMEOUT;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
};

Session::Session(std::unique_ptr<State> state) : s_(std::move(state)) {}
Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::openWithAnchors(int fd, const char* server_name, Alpn alpn, Bound bound,
                                                          std::string_view anchors) {
  int init = tls_init::kel_mbedtls_init();
  auto s = std::make_unique<State>();
  s->fd = fd;
  if (const auto* d = std::get_if<io_ctx::Deadline>(&bound)) s->deadline_ms = d->instant.value();
  if (init != 0) return fail(Error::EntropyUnavailable);
  if (const auto* p = std::get_if<PerOperationMs>(&bound)) {
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. For these
    // socket options a value of 0 means no timeout.
    timeval tv{static_cast<time_t>(p->ms / 1000), static_cast<suseconds_t>((p->ms % 1000) * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return fail(Error::SocketDeadlineRefused);
    }
  }
  // The length 8 leaves out the terminating NUL of kPersonalisation. Seeding comes before the
  // handshake, which draws its random numbers from this generator.
  if (mbedtls_ctr_drbg_seed(&s->ctr_drbg, mbedtls_entropy_func, &s->entropy, kPersonalisation, 8) != 0) {
    return fail(Error::EntropyUnavailable);
  }
  if (mbedtls_x509_crt_parse(&s->anchors, reinterpret_cast<const unsigned char*>(anchors.data()), anchors.size()) !=
      0) {
    return fail(Error::TrustAnchorsUnusable);
  }
  if (mbedtls_ssl_config_defaults(&s->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    return fail(Error::ConfigurationRefused);
  }
  mbedtls_ssl_conf_authmode(&s->config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&s->config, &s->anchors, nullptr);
  mbedtls_ssl_conf_rng(&s->config, mbedtls_ctr_drbg_random, &s->ctr_drbg);
  // Major 3, minor 3 is the wire number of TLS 1.2.
  mbedtls_ssl_conf_min_version(&s->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  if (alpn == Alpn::h2 && mbedtls_ssl_conf_alpn_protocols(&s->config, kAlpnH2) != 0) {
    return fail(Error::ConfigurationRefused);
  }
  if (mbedtls_ssl_setup(&s->ssl, &s->config) != 0 || mbedtls_ssl_set_hostname(&s->ssl, server_name) != 0) {
    return fail(Error::ConfigurationRefused);
  }
  mbedtls_ssl_set_bio(&s->ssl, s.get(), State::bioSend, State::bioRecv, nullptr);
  int rc;
  do {
    rc = mbedtls_ssl_handshake(&s->ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  if (rc == 0) {
    if (mbedtls_ssl_get_verify_result(&s->ssl) != 0) return fail(Error::PeerUnverified);
    // Set before the ALPN check, so that a session refused there still sends close_notify when its
    // state is destroyed.
    s->open = true;
    if (alpn == Alpn::h2) {
      const char* chosen = mbedtls_ssl_get_alpn_protocol(&s->ssl);
      if (!chosen || std::string_view(chosen) != "h2") return fail(Error::AlpnNotNegotiated);
    }
    return std::unique_ptr<Session>(new Session(std::move(s)));
  }
  // Both kinds of bound end up here: an expired deadline and an expired socket timeout are
  // reported as WouldBlock.
  if (rc == MBEDTLS_ERR_SSL_TIMEOUT) return fail(Error::WouldBlock);
  if (mbedtls_ssl_get_verify_result(&s->ssl) != 0) return fail(Error::PeerUnverified);
  return fail(Error::HandshakeFailed);
}

int Session::write(const void* data, std::size_t len) {
  return mbedtls_ssl_write(&s_->ssl, static_cast<const unsigned char*>(data), len);
}
int Session::read(void* data, std::size_t len) {
  return mbedtls_ssl_read(&s_->ssl, static_cast<unsigned char*>(data), len);
}
int Session::fd() const { return s_->fd; }

}  // namespace kel::push_tls
