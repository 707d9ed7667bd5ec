// The push gateway's HTTP server and its routes.
//
// The frame: an IPv4 listener with a stop pipe, an accept loop on the thread
// that called serve(), a fixed pool of worker threads that each serve one
// connection at a time (one request, one response, "Connection: close"), and
// a linger thread that holds sockets answered with an error, or refused as
// busy, half-closed for 100 ms while it discards what the client still sends.
//
// Request limits: request line, headers and body together in 73,728 bytes;
// Content-Length at most 65,536; the whole request within read_timeout_ms of
// a worker taking the connection; a response written within 10 s.
//
// Response wire form, every line ending CR LF:
//   HTTP/1.1 <status> <reason>
//   Content-Type: application/json
//   Content-Length: <n>
//   [Retry-After: <s>]
//   Connection: close
//   <empty line><body>
//
// The routes (handle): "/healthz", "/v1/intent" (wake intents to raw tokens
// with the gateway's bearer, or to capabilities), and the capability paths
// "/v1/challenge", "/v1/capability", "/v1/capability/possession",
// "/v1/capability/keys", which answer 503 capabilities_unconfigured while no
// capability routes are configured. handle() keeps no state between
// requests; provider sends go through the Transport table.
//
// The Recorder is recording mode's transport: it keeps what would have been
// sent and the observer prints it after each answered connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "push/push_admission.h"
#include "push/push_intent.h"
#include "push/push_provider.h"

namespace kel::push_mint {
class Capabilities;
}

namespace kel::push_server {

inline constexpr std::size_t kRequestBufferSize = 73'728;
inline constexpr std::size_t kMaxContentLength = 65'536;
inline constexpr std::size_t kMaxIntentBody = 65'536;
inline constexpr std::size_t kMaxPossessionBody = 4'096;
inline constexpr std::int64_t kWriteDeadlineMs = 10'000;
inline constexpr std::int64_t kRefusalWriteMs = 100;
inline constexpr std::int64_t kLingerMs = 100;
inline constexpr std::size_t kLingerSlots = 64;
inline constexpr std::uint32_t kBusyRetryAfterS = 5;

struct Request {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> authorization;
  std::string_view body;
  std::optional<std::string_view> forwarded_for;
  push_admission::Address peer;
};

struct Response {
  std::uint16_t status = 200;
  std::string body;
  std::optional<std::size_t> intent_targets;
  std::optional<std::uint32_t> retry_after_s;
};

// {"error":"<name>"}; the name is inserted unescaped (names and fixed words only).
Response ownedError(std::uint16_t status, std::string_view name);
std::string renderHttpResponse(const Response& response);

// The parsed head of a request (texts point into the caller's buffer).
struct Head {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> forwarded_for;
  std::uint64_t content_length = 0;
};
// The bytes before the first CR LF CR LF. MalformedHttp, DuplicateHeader.
Result<Head> parseHead(std::string_view head);
// Where the first CR LF CR LF starts, searching from `from` (which may be
// before the bytes received last, so a terminator split across receives is
// found); npos when absent.
std::size_t findHeadEnd(std::string_view bytes, std::size_t from);

struct Reason {
  std::array<char, 64> bytes{};
  std::uint8_t len = 0;
  std::string_view view() const { return {bytes.data(), len}; }
  static Reason of(std::string_view text);
};
struct Reply {
  std::uint16_t status = 200;
  Reason reason;
};

struct Transport {
  std::function<Result<Reply>(const push_provider::ApnsRequest&)> sendApns;
  std::function<Result<Reply>(const push_provider::FcmRequest&)> sendFcm;
  std::function<void()> abort;  // optional
};

struct Config {
  std::string bearer;
  std::string apns_topic;
  std::string fcm_parent;
  std::int64_t ttl_s = 600;
  push_mint::Capabilities* capabilities = nullptr;
  std::uint32_t read_timeout_ms = 10'000;
  std::uint32_t max_connections = 32;
  std::uint32_t max_requests = 28;
};

// The verdict of one provider reply.
push_provider::Verdict classifyApns(const Reply& reply);
push_provider::Verdict classifyFcm(const Reply& reply);

// Whether the Authorization value carries the configured bearer ("Bearer "
// in any case, then exactly the bearer; compared without early exit).
bool bearerMatches(std::string_view authorization, std::string_view bearer);

// Renders and sends one provider request; never fails. `device` names the
// target in log lines (a token fingerprint or "cap:" fingerprint).
push_provider::Verdict sendOne(const Config& cfg, const Transport& transport,
                               const push_intent::Intent& intent, const push_provider::Addressee& addressee,
                               std::string_view device);

Result<Response> handle(const Config& cfg, const Transport& transport, const Request& req);
Response dispatch(const Config& cfg, const Transport& transport, const push_intent::Intent& intent);

struct Listener {
  int fd = -1;
  int stop_r = -1;
  int stop_w = -1;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> address{};
  // BindFailed, or the stop pipe's error.
  static Result<Listener> init(std::array<std::uint8_t, 4> bind_address, std::uint16_t bind_port);
  void close();
};

// Told after each connection a worker finished: the response's intent count
// when a response of handle() was sent completely, absent otherwise.
using Observer = std::function<void(std::optional<std::size_t> intent_targets)>;

// Runs until a byte is written to the listener's stop pipe (success) or the
// accept loop's poll fails. Requires 0 < max_requests < max_connections.
Result<void> serve(const Listener& listener, const Config& cfg, const Transport& transport,
                   Observer observer);

// Recording mode's transport: keeps the last 64 calls for the printer.
class Recorder {
 public:
  struct Call {
    std::string headers;
    std::string body;
    push_devices::Platform platform;
    std::uint64_t seq;
  };
  Recorder(Reply apns_reply, Reply fcm_reply) : apns_reply_(apns_reply), fcm_reply_(fcm_reply) {}
  Result<Reply> recordApns(const push_provider::ApnsRequest& req);
  Result<Reply> recordFcm(const push_provider::FcmRequest& req);
  void append(push_devices::Platform platform, std::string headers, std::string body);
  Transport transport();
  // Prints every held call not yet printed, oldest first, then "--- 0
  // targets ---" when the answered intent had none; one print at a time.
  void printNew(std::optional<std::size_t> intent_targets, const std::function<void(std::string_view)>& out);

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t printed_ = 0;  // calls with seq below this were printed or dropped
  Reply apns_reply_, fcm_reply_;
};

}  // namespace kel::push_server
