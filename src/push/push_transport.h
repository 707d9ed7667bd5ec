// The credentialed gateway's provider transport: a pool of three TLS links
// pinned to the trust anchors it was given, the APNs sender (HTTP/2, one
// long-lived connection), the FCM sender and the Google OAuth token client
// (HTTP/1.1, one exchange per connection, "connection: close"), and the
// HTTP/1.1 response reader they share, which reads one response entirely
// inside fixed buffers and names every excess or malformation.
//
// Request heads on the HTTP/1.1 side are composed with bare line feeds and
// sent with every line ending CR LF:
//   POST <path> HTTP/1.1
//   host: <host>
//   [authorization: <value>]            (FCM)
//   content-type: <type>
//   content-length: <decimal>
//   connection: close
//   <empty line><body>
// The buffers that held a bearer are overwritten with zeros before the
// sender lets go of them.
//
// Threads: the gateway's route workers call the senders concurrently; each
// provider holds its own mutex for a whole call (so APNs requests are
// sequential on their one connection), the pool's mutex guards only link
// bookkeeping, and abort() may run on the stopping thread while a send is
// blocked (it shuts the sockets down; the senders then fail and every later
// dial is DialAborted).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_ctx.h"
#include "push/push_attest_google.h"
#include "push/push_h2.h"
#include "push/push_jwt.h"
#include "push/push_provider.h"
#include "push/push_server.h"
#include "push/push_tls.h"

namespace kel::push_transport {

struct Http1Buffers {
  std::array<char, 4096> request_head;
  std::array<char, 8192> request;
  std::array<char, 8192> head;
  std::array<char, 32768> body;
};

struct Http1Response {
  std::uint16_t status = 0;
  std::string_view body;  // into Http1Buffers::body
  std::string_view head;  // into Http1Buffers::head, up to its empty line
};

// ResponseTooLarge, ProviderProtocol, ProviderUnreachable.
Result<Http1Response> readHttp1(const push_h2::Io& io, Http1Buffers& buffers);
// The first field of that name (any case), trimmed of spaces and tabs.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name);

// The provider's short reason: the string at `keys` (a path of object
// members) in a JSON-like body, at most 64 bytes, empty when absent,
// escaped, longer or malformed. A tolerant scan; never fails.
push_server::Reason reasonAt(std::string_view body, std::initializer_list<std::string_view> keys);

// Where a provider is reached: the TLS server name and :authority / host
// line, and the port.
struct Endpoint {
  std::string host;
  std::uint16_t port = 443;
};

// The dialing interface the provider clients hold.
struct Dial {
  // A byte stream over a fresh TLS link.
  std::function<Result<push_h2::Io>(const char* host, std::uint16_t port, push_tls::Alpn alpn)> open;
  // Ends the link of that stream (a second close is harmless).
  std::function<void(const push_h2::Io& io)> close;
};

class TlsDial {
 public:
  static constexpr std::size_t kLinks = 3;
  // `anchors`: a PEM bundle with its terminating NUL.
  TlsDial(std::string anchors, std::uint32_t read_timeout_ms, std::uint32_t connect_timeout_ms);
  ~TlsDial();
  TlsDial(const TlsDial&) = delete;
  TlsDial& operator=(const TlsDial&) = delete;

  // DialAborted, NoFreeLink, NameResolutionFailed, InvalidPort,
  // ProviderUnreachable (no address), the last address's connect error, or
  // the TLS session's error.
  Result<push_h2::Io> open(const char* host, std::uint16_t port, push_tls::Alpn alpn);
  void close(const push_h2::Io& io);
  // Marks the pool aborted and shuts every held socket down both ways.
  void abort();
  Dial dial();
  // Links reserved now (tests).
  // Defined in test builds only, where tests read it.
  std::size_t liveLinks();

 private:
  struct Link {
    std::unique_ptr<push_tls::Session> session;
    int fd = -1;
    bool live = false;
  };
  int detach(Link& link);
  void release(Link& link);

  const std::string anchors_;
  const std::uint32_t read_timeout_ms_;
  const std::uint32_t connect_timeout_ms_;
  io_ctx::Mutex mutex_;
  std::array<Link, kLinks> links_;
  bool aborted_ = false;
};

// The complete value of an "authorization" header, valid until the next call.
using AuthorizationSource = std::function<Result<std::string_view>()>;

// Google's OAuth 2.0 token endpoint over the pool, one exchange per call.
class GoogleOAuth {
 public:
  GoogleOAuth(Dial dial, Endpoint endpoint) : dial_(std::move(dial)), endpoint_(std::move(endpoint)) {}
  ~GoogleOAuth();
  // POST /token with the form body: ProviderUnreachable, ProviderProtocol,
  // ResponseTooLarge.
  Result<push_jwt::OAuthResponse> exchange(std::string_view body);

 private:
  Dial dial_;
  Endpoint endpoint_;
  std::unique_ptr<Http1Buffers> buffers_ = std::make_unique<Http1Buffers>();
};

// One POST on a fresh link, every head line in `lines` after the request
// line and the host line: ProviderUnreachable (dial or write), ProviderProtocol
// (head too long), or readHttp1's errors. The request buffers are zeroed on
// every exit.
Result<Http1Response> postHttp1(const Dial& dial, const Endpoint& endpoint, std::string_view path,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> lines,
                                std::string_view body, Http1Buffers& buffers);

// Google's Play Integrity decode service: one POST
// "/v1/<package>:decodeIntegrityToken" {"integrityToken":"<token>"} per
// call on a fresh link. One caller at a time (the Google verifier's mutex).
class PlayIntegrity {
 public:
  PlayIntegrity(Dial dial, Endpoint endpoint, std::string package, AuthorizationSource authorization)
      : dial_(std::move(dial)), endpoint_(std::move(endpoint)), package_(std::move(package)),
        authorization_(std::move(authorization)) {}
  // TokenInvalid (1 to 8,192 bytes of letters, digits, "-", "_" and ".",
  // not only dots), the authorization source's error, ProviderUnreachable,
  // ProviderProtocol, ResponseTooLarge.
  Result<push_attest_google::Reply> decode(std::string_view token);

 private:
  Dial dial_;
  Endpoint endpoint_;
  std::string package_;
  AuthorizationSource authorization_;
  std::unique_ptr<Http1Buffers> buffers_ = std::make_unique<Http1Buffers>();
};

struct ApnsProviderConfig {
  Dial dial;
  Endpoint endpoint;
  std::string topic;
  std::optional<std::string> bearer;
  AuthorizationSource authorization;
};

// APNs: one request per call on a kept HTTP/2 connection.
class ApnsProvider {
 public:
  explicit ApnsProvider(ApnsProviderConfig config);
  ~ApnsProvider();
  // ProviderUnconfigured, ProviderUnreachable, the authorization source's
  // error, or the HTTP/2 client's error for one that keeps the connection.
  Result<push_server::Reply> send(const push_provider::ApnsRequest& request);
  // Connections dialled so far (tests and the benchmark).
  std::uint64_t dials() const { return dials_; }

 private:
  void dropLink();
  ApnsProviderConfig cfg_;
  std::unique_ptr<push_h2::Buffers> buffers_ = std::make_unique<push_h2::Buffers>();
  std::optional<push_h2::Io> link_;
  push_h2::Connection connection_;
  io_ctx::Mutex mutex_;
  std::uint64_t dials_ = 0;
};

struct FcmProviderConfig {
  Dial dial;
  Endpoint endpoint;
  std::optional<std::string> bearer;
  AuthorizationSource authorization;
};

// FCM: one HTTP/1.1 exchange on a new connection per call.
class FcmProvider {
 public:
  explicit FcmProvider(FcmProviderConfig config) : cfg_(std::move(config)) {}
  Result<push_server::Reply> send(const push_provider::FcmRequest& request);

 private:
  FcmProviderConfig cfg_;
  std::unique_ptr<Http1Buffers> buffers_ = std::make_unique<Http1Buffers>();
  io_ctx::Mutex mutex_;
};

struct ApnsCredentials {
  push_jwt::Key key;
  std::string topic;
  bool sandbox = true;
};

struct CredentialedConfig {
  std::optional<ApnsCredentials> apns;
  std::unique_ptr<push_jwt::FcmServiceAccount> fcm_account;
  std::uint32_t read_timeout_ms = 10'000;
  std::uint32_t connect_timeout_ms = 10'000;
  std::string anchors;  // PEM with its NUL: the embedded roots in production
  Endpoint apns_endpoint;  // production or sandbox, as `apns` says
  Endpoint fcm_endpoint;
  Endpoint oauth_endpoint;
};

// The credentialed gateway's Transport: the pool, the minters and the two
// senders, built once per process.
class CredentialedProviders {
 public:
  explicit CredentialedProviders(CredentialedConfig config);
  ~CredentialedProviders();
  Result<push_server::Reply> sendApns(const push_provider::ApnsRequest& request);
  Result<push_server::Reply> sendFcm(const push_provider::FcmRequest& request);
  void abort();
  push_server::Transport transport();
  // Defined in test builds only, where tests read it.
  bool apnsConfigured() const;
  // The link pool every provider client of the process shares.
  TlsDial& dialer() { return dialer_; }

 private:
  TlsDial dialer_;
  std::unique_ptr<GoogleOAuth> oauth_;
  std::unique_ptr<push_jwt::ApnsMinter> apns_minter_;
  std::unique_ptr<push_jwt::FcmMinter> fcm_minter_;
  std::unique_ptr<ApnsProvider> apns_;
  std::unique_ptr<FcmProvider> fcm_;
};

}  // namespace kel::push_transport
