// `kel push-gateway`: selects the gateway's mode from the environment, runs
// its start-up checks, binds the listener, prints the start-up report and
// serves until the process ends.
//
// Recording mode sends nothing to Apple or Google: every provider request is
// answered by the --policy reply and printed after the connection that
// caused it was answered.
//
// Credentialed mode delivers itself: the APNs key and the Firebase service
// account (push_jwt) sign for the provider transport (push_transport: TLS
// pinned to the embedded roots, HTTP/2 to APNs, the FCM sender and Google's
// token endpoint). Capabilities mode adds the capability routes (push_mint)
// over the key ring, with App Attest and Play Integrity verifying the phones.
// Everything is checked and built before the port is bound, so a refusal
// leaves no listener behind.
// The command's own thread, then the server's threads.
//
// The daemon's side of a gateway (push_gateway_exchange.cpp) is the HTTP
// client below: one POST of one JSON body within one deadline. Registered
// gateways (named by phones) must be https and may not resolve to private,
// loopback, link-local, documentation or multicast addresses; name lookups
// run on at most four shared detached threads the exchange can walk away
// from. Called on the push sender's worker; the lookup table is
// process-wide behind one mutex that is never held across network I/O.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/net_compat.h"
#include "push/push_admission.h"
#include "push/push_client.h"

namespace kel::push_gateway {

enum class StubPolicy : std::uint8_t { all_delivered = 0, all_drop = 1, all_retry = 2 };
std::string_view policyName(StubPolicy policy);

// The parsed options of the verb.
struct Options {
  std::optional<std::uint32_t> replicas;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> bind_address{127, 0, 0, 1};
  StubPolicy policy = StubPolicy::all_delivered;
  bool attestation_off = false;
  bool attestation_replay_google = false;
  std::array<push_admission::Cidr, push_admission::kMaxTrustedProxies> trusted_proxy_storage{};
  std::uint8_t trusted_proxy_count = 0;
};

// Runs the gateway. Returns when the server stopped (nothing) or with the
// refusal text that follows "push-gateway: " in the fatal line.
std::optional<std::string> run(const Options& options);

// ---- the daemon's exchange ------------------------------------------------

// The resolver and connector a lookup uses. Lookups of one host share a slot
// only when they use the same network (the same `identity`).
struct Network {
  const void* identity = nullptr;  // nullptr: the system pair
  std::function<Result<std::size_t>(const char* host, std::uint16_t port, std::span<net_compat::Address> out)>
      resolve;
  std::function<Result<net_compat::Stream>(const net_compat::Address& address, std::uint32_t timeout_ms)> connect;
};
// The system resolver and a TCP connect bounded by the timeout.
const Network& systemNetwork();

inline constexpr std::uint32_t kExchangeMs = 30000;
inline constexpr std::size_t kAnswerMax = 65536;
inline constexpr std::size_t kLookupSlots = 4;
inline constexpr std::size_t kLookupAddresses = 8;

// One POST of request.body to request.url. With bearer auth the token is
// read from KEL_PUSH_GATEWAY_TOKEN for this request only (PushGatewayTokenMissing,
// PushKeychainTokenInvalid). The home is not used.
Result<std::string> postJson(std::string_view home, const push_client::Request& request);
// The exchange itself: the body of a 2xx answer, or UnsupportedScheme,
// MalformedUrl, ResolverBusy, ResolveTimedOut, NameResolutionFailed,
// PushGatewayAddressForbidden, ConnectFailed, a connect error, a TLS error,
// WriteFailed, ReadFailed, ConnectionClosed, TransportFailed, WouldBlock,
// MalformedHttp, ResponseTooLarge, GatewayStatus; Cancelled whenever the
// request's cancel fired, also when it cut the exchange off midway.
Result<std::string> postJsonWithBearerWithin(const push_client::Request& request,
                                             std::optional<std::string_view> bearer, std::uint32_t timeout_ms,
                                             const Network& network = systemNetwork());

// The address policy of registered destinations.
bool ip4Allowed(std::array<std::uint8_t, 4> ip);
bool ip6Allowed(const std::array<std::uint8_t, 16>& ip);
bool addressAllowed(const net_compat::Address& address);

// An answer split at the end of its head.
struct HttpMessage {
  std::string_view head;  // through CR LF CR LF
  std::string_view body;  // exactly Content-Length bytes
  std::uint16_t status = 0;
};
// One read of at most buffer.size() bytes: a count, 0 at end of stream, or
// an error that ends the exchange.
using ReadSome = std::function<Result<std::size_t>(std::span<char> buffer)>;
// Reads one answer into `buffer` (kAnswerMax bytes). ResponseTooLarge,
// MalformedHttp, and the reader's errors.
Result<HttpMessage> readHttpMessage(const ReadSome& read, std::span<char> buffer);
// The head's first Content-Length (any case, spaces and tabs trimmed);
// MalformedHttp when absent or not a number.
Result<std::size_t> contentLength(std::string_view head);
// The status line's code; MalformedHttp.
Result<std::uint16_t> statusCode(std::string_view head);

}  // namespace kel::push_gateway
