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

}  // namespace

Result<presence_lease::SetResult> decodePresenceSetReply(std::string_view reply) {
  auto decoded = KEL_TRY(presence_lease::decodeReplyCommon(presence_lease::ReplyKind::set, reply));
  return presence_lease::SetResult{decoded.snapshot, decoded.applied.value_or(false)};
}

Result<presence_lease::SetResult> RpcClient::presenceSet(const presence_lease::SetInput& input) {
  if (first_request_pending) KEL_TRY(version());
  if (!presence_supported) return fail(Error::PresenceUnsupported);
  presence_lease::WireRequest request;
  request.op = presence_lease::WireRequest::Op::set;
  request.set = input;
  auto reply = sendRequestSequentialBounded(presence_lease::encodeRequest(request));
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
  const std::int64_t deadline = KEL_TRY(prepareProgramRead());
  KEL_TRY_VOID(act::writeAll(stream, frameOf(kProgramAttentionRead, payload), deadline));
  return readProgramReply(deadline);
}

Result<std::optional<std::string>> RpcClient::versionThenProgramExchange(std::string_view payload,
                                                                         bool (*served)(const RpcClient&)) {
  if (stream < 0) return fail(Error::EndOfStream);
  if (payload.size() > kProgramPayloadMax) return fail(Error::InvalidProgramRequest);
  detached_agent_grant = DetachedAgentGrant::unsupported;
  handshake_answered = false;
  lifecycle_restore_supported = false;
  first_request_pending = false;
  // Both frames in one write: the request waits in the daemon's socket
  // while it answers the version frame.
  std::string frames = frameOf(kVersionMethod, versionRequestPayload()) + frameOf(kProgramAttentionRead, payload);
  auto written = writeAllBounded(frames);
  if (!written) {
    close();
    return fail(written.error());
  }
  auto version_reply = readResponsePayload(kVersionMethod);
  if (!version_reply) {
    close();
    return fail(version_reply.error());
  }
  KEL_TRY_VOID(acceptVersionReply(*version_reply));
  // A daemon that does not serve the method was sent it anyway; what it
  // does with it is never read.
  if (!served(*this)) return std::optional<std::string>();
  const std::int64_t deadline = KEL_TRY(prepareProgramRead());
  return readProgramReply(deadline);
}

Result<std::int64_t> RpcClient::prepareProgramRead() {
  const std::int64_t now = posix_compat::monotonicMs();
  std::int64_t deadline = exchange_deadline_ms.value_or(now + kProgramDeadlineMs);
  const std::uint32_t window = KEL_TRY(readWindow());
  if (window != 0) deadline = std::min(deadline, now + static_cast<std::int64_t>(window));
  KEL_TRY_VOID(posix_compat::setNonblocking(stream));
  response_received_for_last_call = false;
  return deadline;
}

Result<std::string> RpcClient::readProgramReply(std::int64_t deadline) {
  namespace act = app_control_transport;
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
