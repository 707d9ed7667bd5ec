// One accepted connection on its worker thread: at most two requests, the
// connection's time budget, the per-method payload caps, version admission of
// the first request, the methods served on the connection, and the replies.
#include <sys/socket.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "app/app_control_transport.h"
#include "app/presentation_wire.h"
#include "base//log.h"
#include "base/place_table.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "daemon/rpc_admission.h"
#include "daemon/rpc_deadline_wire.h"
#include "daemon/rpc_restricted_attach.h"
#include "daemon/rpc_server.h"

namespace kel::rpc_server {

namespace {

using rpc_wire::MethodId;

constexpr auto log = log::scoped("rpc");

constexpr std::int64_t kSmallWriteMs = 800;

// A plain read of exactly out.size() bytes, bounded only by the receive
// timeout (WouldBlock when it expires).
Result<void> readPlain(int fd, std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::recv(fd, out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(Error::WouldBlock);
      if (errno == ECONNRESET) return fail(Error::ConnectionResetByPeer);
      return fail(Error::Unexpected);
    }
    if (n == 0) return fail(Error::EndOfStream);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> readBy(int fd, std::span<char> out, std::optional<std::int64_t> deadline_ms) {
  if (deadline_ms) return rpc_deadline_wire::readExact(fd, out, *deadline_ms);
  return readPlain(fd, out);
}

bool silentReadEnd(Error e) { return e == Error::EndOfStream || e == Error::Timeout || e == Error::WouldBlock; }

}  // namespace

std::string RpcServer::programReceipt(Error cause) const {
  std::string out = "{\"broker_instance\":";
  appendJsonStringValue(out, program_instance_);
  out += ",\"status\":\"error\",\"staged_seq\":0,\"applied_seq\":0,\"committed_seq\":0,\"err\":";
  appendJsonStringValue(out, errorName(cause));
  out += "}";
  return out;
}

Result<void> RpcServer::writeConnectionError(int fd, MethodId method, Error error,
                                             std::optional<std::int64_t> deadline_ms) const {
  if (deadline_ms && posix_compat::monotonicMs() >= *deadline_ms) return {};
  std::string payload = errorPayload(error);
  noteRefusal(method, payload);
  auto id = static_cast<std::uint8_t>(method);
  if (deadline_ms) return rpc_deadline_wire::write(fd, id, payload, *deadline_ms);
  return writeFramedResponse(fd, id, payload);
}

void RpcServer::refuseAppControl(int fd, MethodId method, Error error) {
  foldRefusal(method, errorName(error));
  (void)app_control_transport::writeFrame(fd, static_cast<std::uint8_t>(method), app_broker::errorJson(error),
                                          posix_compat::monotonicMs() + app_control::kRegistrationMs);
}

bool RpcServer::registerApplication(int fd, std::string_view payload) {
  auto broker = desktopBroker();
  auto channel = broker ? (*broker)->registerApp(fd, payload) : fail(broker.error());
  if (!channel) {
    refuseAppControl(fd, MethodId::app_register, channel.error());
    return false;
  }
  // The connection belongs to the channel from here on.
  (*channel)->activate();
  return true;
}

bool shortPayloadMethod(MethodId method) {
  return method == MethodId::attention_submit || method == MethodId::program_status_sync ||
         method == MethodId::program_dismiss || method == MethodId::program_attention_read;
}

bool overPayloadCap(MethodId method, std::uint32_t len) {
  switch (method) {
    case MethodId::program_dismiss:
    case MethodId::program_attention_read: return len > 1024;
    case MethodId::attention_submit:
    case MethodId::program_status_sync: return len > 65536;
    case MethodId::presence: return len > 4096;
    default: return false;
  }
}

void RpcServer::handleConnectionOwned(Admitted connection) {
  const int fd = connection.fd;
  std::int64_t conn_deadline = connection.first.taken_ms + budgets_.pipeline_wait_ms;
  timeval tv{};
  tv.tv_sec = budgets_.pipeline_wait_ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((budgets_.pipeline_wait_ms % 1000) * 1000);
  bool version_answered = false;
  bool parked = false;  // a presence wait handed the connection over
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
      serveRequest(fd, &connection.first, conn_deadline, version_answered, parked) && !parked &&
      awaitSecondRequest(fd)) {
    (void)serveRequest(fd, nullptr, conn_deadline, version_answered, parked);
  }
  // The slot is returned before the close: a client that connects again as
  // soon as it sees its connection end finds the slot free.
  pool_.release();
  if (!parked) closeStreamFdGracefully(fd);
}

// A client that keeps its connection after its version is answered (an
// orchestrator keeps the verified one for later) would otherwise hold its
// slot for the whole pipeline wait: a few such clients, each connecting
// anew every cycle, kept every slot taken and every short request answered
// "server-busy". The thread waits on; only the slot is given back. With the
// waiting list full the waiter silent the longest gives way and is shut
// down (its descriptor stays open until its own worker, which finds it gone
// from the list, closes it); one whose next request already waits in its
// socket never does. The newcomer is itself a client between two requests,
// so no floor keeps it waiting; when every waiter has its next request in,
// it keeps its slot while it waits.
bool RpcServer::awaitSecondRequest(int fd) {
  bool holds_slot = false;
  {
    std::lock_guard lock(pool_.gate_mu);
    const std::int64_t now = posix_compat::monotonicMs();
    if (pool_.between_requests.size() >= WorkerPool::kBetweenRequestsMax) {
      std::vector<place_table::Place> places;
      places.reserve(pool_.between_requests.size());
      for (const auto& p : pool_.between_requests) places.push_back({p.fd, false, p.since_ms});
      const auto room = place_table::admit(places, places.size(), WorkerPool::kBetweenRequestsMax, now, 0);
      if (room.kind == place_table::Admission::Kind::evict) {
        (void)::shutdown(pool_.between_requests[room.index].fd, SHUT_RDWR);
        pool_.between_requests.erase(pool_.between_requests.begin() + static_cast<std::ptrdiff_t>(room.index));
      } else {
        holds_slot = true;
      }
    }
    if (!holds_slot) {
      pool_.between_requests.push_back({fd, now});
      pool_.active.fetch_sub(1);
      pool_.changed.notify_all();
    }
  }
  pollfd p{fd, POLLIN, 0};
  int rc = 0;
  const std::int64_t deadline = posix_compat::monotonicMs() + budgets_.pipeline_wait_ms;
  for (;;) {
    const std::int64_t left = std::max<std::int64_t>(0, deadline - posix_compat::monotonicMs());
    rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc >= 0 || errno != EINTR) break;
  }
  if (!holds_slot) {
    std::lock_guard lock(pool_.gate_mu);
    std::erase_if(pool_.between_requests, [fd](const WorkerPool::Parked& p) { return p.fd == fd; });
    pool_.active.fetch_add(1);
  }
  return rc > 0;
}

// Serves one request: the first from the frame the accept loop read (its
// payload's rest, if any, from the socket), the second from the socket;
// true when its reply was written normally and the connection may carry the
// next one.
bool RpcServer::serveRequest(int fd, const FirstFrame* pre, std::int64_t conn_deadline, bool& version_answered,
                             bool& parked) {
  const bool first = pre != nullptr;
  std::optional<std::int64_t> first_deadline;
  if (first) first_deadline = conn_deadline;

  std::array<std::uint8_t, rpc_wire::kHeaderLen> bytes{};
  std::int64_t header_time = 0;
  if (pre) {
    bytes = pre->header;
    header_time = pre->header_ms;
  } else {
    std::array<char, rpc_wire::kHeaderLen> raw{};
    if (auto r = readBy(fd, std::span<char>(raw.data(), 1), first_deadline); !r) return false;
    header_time = posix_compat::monotonicMs();
    if (auto r = rpc_deadline_wire::readExact(fd, std::span<char>(raw.data() + 1, 4), header_time + kHeaderRestMs);
        !r)
      return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(raw[i]);
  }
  auto header = rpc_wire::parseHeader(bytes);
  if (!header) {
    (void)writeConnectionError(fd, MethodId::version, header.error(), first_deadline);
    return false;
  }
  const MethodId method = header->method;
  const std::uint32_t len = header->payload_len;
  const std::int64_t small_write = header_time + kSmallWriteMs;

  // Caps from the header alone: an oversized request costs no allocation.
  switch (method) {
    case MethodId::program_dismiss:
    case MethodId::program_attention_read:
      if (len > 1024) {
        (void)writeConnectionError(fd, method, Error::MessageTooLarge, small_write);
        return false;
      }
      break;
    case MethodId::attention_submit:
    case MethodId::program_status_sync:
      if (len > 65536) {
        auto receipt = programReceipt(Error::MessageTooLarge);
        noteRefusal(method, receipt);
        (void)rpc_deadline_wire::write(fd, static_cast<std::uint8_t>(method), receipt, small_write);
        return false;
      }
      break;
    case MethodId::presence:
      if (len > 4096) {
        (void)writeConnectionError(fd, method, Error::PayloadTooLarge, first_deadline);
        return false;
      }
      break;
    default:
      break;
  }

  std::optional<std::int64_t> payload_deadline = first_deadline;
  if (shortPayloadMethod(method)) {
    std::int64_t d = header_time + kHeaderRestMs;
    if (first) d = std::min(d, conn_deadline);
    payload_deadline = d;
  }
  const std::size_t have = pre ? std::min<std::size_t>(pre->payload.size(), len) : 0;
  if (have < len && payload_deadline && posix_compat::monotonicMs() >= *payload_deadline) return false;
  std::string payload(len, '\0');
  if (have > 0) std::copy_n(pre->payload.data(), have, payload.data());
  if (have < len) {
    if (auto r = readBy(fd, std::span<char>(payload.data() + have, len - have), payload_deadline); !r) {
      if (silentReadEnd(r.error())) return false;
      (void)writeConnectionError(fd, method, r.error(), first ? first_deadline : std::nullopt);
      return false;
    }
  }
  // The payload is UTF-8; no method's reader sees one that is not (its JSON
  // readers pass bytes from 0x80 up as they come, so a stray byte would be
  // stored and sent back). Refused in the shape the method's clients read.
  if (auto utf8 = rpc_wire::checkPayload(payload); !utf8) {
    if (method == MethodId::program_status_sync || method == MethodId::attention_submit) {
      auto receipt = programReceipt(utf8.error());
      noteRefusal(method, receipt);
      (void)rpc_deadline_wire::write(fd, static_cast<std::uint8_t>(method), receipt, small_write);
    } else {
      (void)writeConnectionError(fd, method, utf8.error(), shortPayloadMethod(method) ? small_write : first_deadline);
    }
    return false;
  }

  // Program-status transfers: the broker answers each with a receipt and
  // the connection ends.
  if (method == MethodId::program_status_sync || method == MethodId::attention_submit) {
    auto tree = strict_json::parseTree(payload);
    bool transfer = method == MethodId::program_status_sync;
    if (method == MethodId::attention_submit && tree && tree->root().kind == strict_json::Value::Kind::Object &&
        tree->root().find("program"))
      transfer = true;
    if (transfer) {
      parked = serveProgramTransfer(fd, method, payload, header_time);
      return false;
    }
  }

  bool admitted_version = false;
  if (first && method == MethodId::version) {
    auto cls = rpc_admission::classify(payload);
    if (!cls) {
      (void)writeConnectionError(fd, MethodId::version, cls.error(), conn_deadline);
      return false;
    }
    if (*cls == rpc_admission::Classification::restricted) {
      rpc_admission::Identity identity{sourceId(), std::nullopt};
      if (auto r = machine_.reported()) identity.host_name = std::string(*r);
      auto meta = rpc_admission::metadata(buildHash(), identity);
      if (!rpc_deadline_wire::write(fd, static_cast<std::uint8_t>(MethodId::version), meta, conn_deadline))
        return false;
      (void)rpc_restricted_attach::serve(kel_home_, buildHash(), fd, conn_deadline);
      return false;
    }
    admitted_version = true;
  }

  Result<std::string> reply = fail(Error::Unexpected);
  switch (method) {
    case MethodId::shell_watch:
      handleShellWatch(fd, payload);
      return false;
    case MethodId::app_register:
      if (!version_answered) {
        refuseAppControl(fd, method, Error::AppControlHandshakeRequired);
        return false;
      }
      parked = registerApplication(fd, payload);
      return false;
    case MethodId::app_mint:
      if (!version_answered) {
        refuseAppControl(fd, method, Error::AppControlHandshakeRequired);
        return false;
      }
      reply = handleRequestWithAllocator(method, payload, fd);
      break;
    case MethodId::program_dismiss: {
      const std::string answer = programDismissReply(payload, small_write - 50);
      (void)rpc_deadline_wire::write(fd, static_cast<std::uint8_t>(method), answer, small_write);
      return false;
    }
    case MethodId::presentation: {
      if (!presentation_) {
        reply = jsonError(errorName(Error::UnknownMethod));
        noteRefusal(method, *reply);
        break;
      }
      auto outcome = presentation_->handle(fd, payload);
      if (!outcome) {
        (void)writeConnectionError(fd, method, outcome.error(), std::nullopt);
        return false;
      }
      if (outcome->parked()) {
        // The owner's timer answers on this connection and closes it.
        parked = true;
        return false;
      }
      std::array<char, presentation_wire::kDocumentMax> buf;
      auto text = presentation_wire::encodeAnswer(*outcome->answer, buf);
      if (!text) {
        (void)writeConnectionError(fd, method, text.error(), std::nullopt);
        return false;
      }
      reply = std::string(*text);
      break;
    }
    case MethodId::presence: {
      auto outcome = handlePresence(payload, fd);
      if (!outcome) {
        (void)writeConnectionError(fd, method, outcome.error(), std::nullopt);
        return false;
      }
      if (outcome->parked()) {
        parked = true;
        return false;
      }
      reply = std::move(*outcome->response);
      noteRefusal(method, *reply);
      break;
    }
    default:
      reply = handleRequestWithAllocator(method, payload, fd);
      break;
  }
  std::optional<std::int64_t> write_deadline;
  if (admitted_version) write_deadline = conn_deadline;
  if (!reply) {
    (void)writeConnectionError(fd, method, reply.error(), write_deadline);
    return false;
  }
  auto id = static_cast<std::uint8_t>(method);
  auto written = write_deadline ? rpc_deadline_wire::write(fd, id, *reply, *write_deadline)
                                : writeFramedResponse(fd, id, *reply);
  if (!written) return false;
  if (method == MethodId::version) version_answered = true;
  return true;
}

}  // namespace kel::rpc_server
