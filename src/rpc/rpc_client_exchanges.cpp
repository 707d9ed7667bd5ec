// Client exchanges that do not take the plain request road: the app broker
// and program-status exchanges (read with the app-control frame reader under
// hard deadlines), the operator presence set (method 43, after a version
// exchange that must advertise presence_v1) and a request to the SSH owner
// service or the home agent on the owner socket (the daemon frame, no
// version handshake).
#include <cstdio>
#include <memory>
#include <string>

#include "app/app_control_transport.h"
#include "base/posix_compat.h"

#include "base/strict_json.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"

namespace kel::rpc_client {

namespace {

using Kind = strict_json::Value::Kind;

constexpr std::uint8_t kVersionMethod = 7;
constexpr std::uint8_t kProgramAttentionRead = 38;
constexpr std::size_t kAppPayloadMax = 65536;
constexpr std::uint32_t kAppTimeoutMax = 5000;
constexpr std::size_t kProgramPayloadMax = 1024;
constexpr std::int64_t kProgramDeadlineMs = 1000;

// "YYYY-MM-DDTHH:MM:SSZ" to epoch seconds.
std::optional<std::uint64_t> parseUntil(std::string_view t) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
      *s > 60)
    return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  int yy = *y - (*mo <= 2);
  int era = yy / 400;
  int yoe = yy - era * 400;
  int doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * 86400 + static_cast<std::uint64_t>(*h * 3600 + *mi * 60 + *s);
}

}  // namespace

Result<presence_lease::SetResult> decodePresenceSetReply(std::string_view reply) {
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return fail(Error::InvalidDocument);
  const auto& root = tree->root();
  if (const auto* e = root.find("error")) {
    if (e->kind == Kind::String) {
      if (auto known = errorFromName(e->text)) return fail(*known);
    }
    return fail(Error::RpcError);
  }
  const auto* state = root.find("state");
  const auto* source = root.find("source");
  const auto* applied = root.find("applied");
  if (!state || !source || !applied || state->kind != Kind::String || source->kind != Kind::String ||
      applied->kind != Kind::Bool)
    return fail(Error::InvalidDocument);
  presence_lease::SetResult out;
  out.applied = applied->boolean;
  if (state->text == "here" && source->text == "toggle") {
    const auto* until = root.find("until");
    auto at = until && until->kind == Kind::String ? parseUntil(until->text) : std::nullopt;
    if (!at) return fail(Error::InvalidDocument);
    out.snapshot = {presence_lease::Snapshot::Kind::here_toggle, *at};
  } else if (state->text == "away" && source->text == "toggle") {
    out.snapshot = {presence_lease::Snapshot::Kind::away_toggle, 0};
  } else if (state->text == "away" && source->text == "default") {
    out.snapshot = {presence_lease::Snapshot::Kind::away_default, 0};
  } else {
    return fail(Error::InvalidDocument);
  }
  return out;
}

Result<presence_lease::SetResult> RpcClient::presenceSet(const presence_lease::SetInput& input) {
  if (first_request_pending) KEL_TRY(version());
  if (!presence_supported) return fail(Error::PresenceUnsupported);
  char buf[256];
  int n = input.here ? std::snprintf(buf, sizeof buf,
                                     "{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":%llu,"
                                     "\"ttl_ms\":%u}",
                                     static_cast<unsigned long long>(input.set_at_ms), input.ttl_ms)
                     : std::snprintf(buf, sizeof buf,
                                     "{\"op\":\"set\",\"state\":\"away\",\"source\":\"toggle\",\"set_at_ms\":%llu}",
                                     static_cast<unsigned long long>(input.set_at_ms));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return fail(Error::NoSpaceLeft);
  auto reply = sendRequestSequentialBounded(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!reply) return fail(reply.error() == Error::MethodMismatch ? Error::PresenceUnsupported : reply.error());
  return decodePresenceSetReply(*reply);
}

Result<std::string> RpcClient::ownerRequest(std::uint8_t method, std::string_view payload) {
  if (!isOpen()) return fail(Error::EndOfStream);
  if (payload.size() > rpc_wire::kMaxPayloadLen) {
    close();
    return fail(Error::Overflow);
  }
  std::string frame = frameOf(method, payload);
  if (auto w = writeAllBounded(frame); !w) {
    if (w.error() == Error::BrokenPipe || w.error() == Error::ConnectionResetByPeer) {
      // The service may have answered and closed at once.
      if (auto early = readResponsePayload(method)) return early;
    }
    close();
    return fail(w.error());
  }
  auto reply = readResponsePayload(method);
  if (!reply) close();
  return reply;
}

Result<std::string> RpcClient::appExchange(std::uint8_t method, std::string_view payload, std::uint32_t timeout_ms) {
  namespace act = app_control_transport;
  if (payload.size() > kAppPayloadMax) return fail(Error::AppControlSizeLimit);
  if (timeout_ms > kAppTimeoutMax) return fail(Error::InvalidAppDeadline);
  std::int64_t now = posix_compat::monotonicMs();
  std::int64_t deadline = now + timeout_ms;
  std::uint32_t window = KEL_TRY(readWindow());
  if (window != 0) deadline = std::min(deadline, now + static_cast<std::int64_t>(window));

  auto fails = [this](Error e) {
    close();
    return fail(e);
  };
  response_received_for_last_call = false;
  if (stream < 0) return fail(Error::EndOfStream);
  if (!posix_compat::setNonblocking(stream)) return fails(Error::Unexpected);
  auto storage = std::make_unique_for_overwrite<char[]>(rpc_wire::kMaxPayloadLen);
  act::FrameReader reader({storage.get(), rpc_wire::kMaxPayloadLen}, knownMethodByte);
  // A reader that timed out after part of a frame had arrived says so.
  auto readFails = [&](Error e) {
    if (e == Error::AppChannelIdle && reader.state() != act::FrameReader::State::idle) e = Error::AppControlTimeout;
    return fails(e);
  };

  if (first_request_pending) {
    std::string version_payload = versionRequestPayload();
    if (version_payload.size() > rpc_wire::kMaxPayloadLen) return fails(Error::MessageTooLarge);
    if (auto w = act::writeAll(stream, frameOf(kVersionMethod, version_payload), deadline); !w)
      return fails(w.error());
    auto frame = reader.read(stream, deadline, deadline);
    if (!frame) return readFails(frame.error());
    if (frame->method != kVersionMethod) return fails(Error::MethodMismatch);
    KEL_TRY_VOID(acceptVersionReply(std::string_view(frame->payload.data(), frame->payload.size())));
    first_request_pending = false;
  }
  if (auto w = act::writeAll(stream, frameOf(method, payload), deadline); !w) return fails(w.error());
  auto frame = reader.read(stream, deadline, std::nullopt);
  if (!frame) return readFails(frame.error());
  if (frame->method != method) return fails(Error::MethodMismatch);
  response_received_for_last_call = true;
  return std::string(frame->payload.data(), frame->payload.size());
}

Result<std::string> RpcClient::programExchange(std::string_view payload) {
  namespace act = app_control_transport;
  if (stream < 0) return fail(Error::EndOfStream);
  if (first_request_pending) return fail(Error::AppControlHandshakeRequired);
  if (payload.size() > kProgramPayloadMax) return fail(Error::InvalidProgramRequest);
  std::int64_t now = posix_compat::monotonicMs();
  std::int64_t deadline = exchange_deadline_ms.value_or(now + kProgramDeadlineMs);
  std::uint32_t window = KEL_TRY(readWindow());
  if (window != 0) deadline = std::min(deadline, now + static_cast<std::int64_t>(window));
  KEL_TRY_VOID(posix_compat::setNonblocking(stream));
  response_received_for_last_call = false;

  KEL_TRY_VOID(act::writeAll(stream, frameOf(kProgramAttentionRead, payload), deadline));
  char storage[kProgramPayloadMax];
  act::FrameReader reader(storage, knownMethodByte);
  auto frame = reader.read(stream, deadline, deadline);
  if (!frame) {
    if (frame.error() == Error::AppChannelIdle) return fail(Error::AppControlTimeout);
    if (frame.error() == Error::AppControlSizeLimit) return fail(Error::MessageTooLarge);
    return fail(frame.error());
  }
  if (frame->method != kProgramAttentionRead) return fail(Error::MethodMismatch);
  response_received_for_last_call = true;
  return std::string(frame->payload.data(), frame->payload.size());
}

}  // namespace kel::rpc_client
