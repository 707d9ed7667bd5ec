// The broker's route service: the clients of <home>/a/r.sock, one request
// each, and the statuses it answers with.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>

#include "agent/home_agent_broker.h"
#include "base/errno_error.h"
#include "base/log.h"

namespace kel::home_agent_broker {

namespace wire = home_agent_wire;
namespace route = home_agent_route;
using session_state::ShellSlot;

namespace {

constexpr auto log = log::scoped("home_agent");

}  // namespace

route::Status Broker::serviceStatus() const {
  route::Status s;
  s.version = 1;
  s.enrollment_revision = registry_->revision();
  s.broker_epoch = epoch_;
  s.route_revision = route_revision_;
  s.conflict = conflict_;
  if (const auto pin = registry_->pin()) s.source = pin->source;
  if (registry_->publicationUnknown()) {
    s.outcome = route::Outcome::unavailable;
    s.reason = route::Reason::denied;
  } else if (!registry_->enabled()) {
    s.outcome = route::Outcome::not_applicable;
    s.reason = route::Reason::disabled;
  } else {
    s.outcome = route::Outcome::unavailable;
    s.reason = route::Reason::unsupported;
  }
  return s;
}

route::Status Broker::status(const route::Identity& identity) const {
  route::Status s = serviceStatus();
  if (s.outcome == route::Outcome::not_applicable || registry_->publicationUnknown()) return s;
  const auto current = slots();
  for (const ShellSlot& slot : current) {
    if (slot.backing_id == identity.backing && !slot.birth) {
      s.reason = route::Reason::unsupported;
      return s;
    }
  }
  if (!eligible(identity, current)) {
    s.reason = route::Reason::unknown_backing;
    return s;
  }
  const Stream* data = dataStream();
  if (listener_ < 0 || !data) {
    s.reason = route::Reason::transport_lost;
    return s;
  }
  s.outcome = route::Outcome::ready;
  s.reason.reset();
  s.source_epoch = data->counters.source_epoch;
  s.master_generation = data->counters.master_generation;
  return s;
}

void Broker::writeRefusal(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) log.info("{} repeated={} within {} ms", cause, repeated, refusal_fold::kIntervalMs);
  else log.info("{}", cause);
}

place_table::Admission Broker::localRoom(std::int64_t now) const {
  std::array<place_table::Place, kLocals> places;
  std::size_t held = 0;
  for (const auto& l : locals_) {
    if (!l) continue;
    // A client whose reply is being written is owed bytes.
    places[held++] =
        place_table::Place{l->fd, l->phase == Local::Phase::response, l->heard_ms, local_returns_.returned(l->holder)};
  }
  return place_table::admit(std::span(places.data(), held), held, kLocals, now, place_table::kFloorMs);
}

void Broker::refuseLocal(int fd, std::int64_t now) {
  route::Status s = serviceStatus();
  s.outcome = route::Outcome::unavailable;
  s.reason = route::Reason::capacity;
  const std::string frame = route::frame(route::encodeStatus(s));
  // One attempt: a socket just accepted takes a short frame at once.
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  local_refusals_.note(fmt::format("home broker local accept refused cause={} places={}",
                                   errorName(Error::LocalAdmissionCapacity), kLocals),
                       now);
}

void Broker::acceptLocal(std::int64_t now) {
  if (local_listener_ < 0) return;
  if (local_wait_until_ && now < *local_wait_until_) return;
  local_wait_until_.reset();
  const place_table::Admission room = localRoom(now);
  if (room.kind == place_table::Admission::Kind::wait) {
    local_wait_until_ = now + room.wait_ms;
    return;
  }
  const int fd = ::accept4(local_listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      local_refusals_.note(fmt::format("home broker local accept refused cause={}",
                                       errorName(errno_error::fromErrno(errno_error::Family::accept, errno))),
                           now);
    }
    return;
  }
  // An "open" signs with the source home's keys for whoever names an
  // eligible shell: only this account's processes may ask.
  auto uid = posix_compat::peerUid(fd);
  if (!uid || *uid != ::geteuid()) {
    ::close(fd);
    local_refusals_.note(fmt::format("home broker local accept refused cause={}",
                                     errorName(uid ? Error::PeerUidMismatch : uid.error())),
                         now);
    return;
  }
  if (room.kind == place_table::Admission::Kind::refuse) return refuseLocal(fd, now);
  if (room.kind == place_table::Admission::Kind::evict) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < kLocals; ++i) {
      if (!locals_[i]) continue;
      if (seen++ != room.index) continue;
      local_returns_.gaveWay(locals_[i]->holder);
      closeLocal(i);
      local_refusals_.note("home broker local place given way reason=silent", now);
      break;
    }
  }
  auto free = std::find_if(locals_.begin(), locals_.end(), [](const auto& l) { return !l; });
  if (free == locals_.end()) return refuseLocal(fd, now);
  auto l = std::make_unique<Local>();
  l->fd = fd;
  l->deadline_ms = now + kLocalMs;
  l->heard_ms = now;
  l->holder = place_table::Returns::holder(fd);
  *free = std::move(l);
}

void Broker::closeLocal(std::size_t index) {
  auto& l = locals_[index];
  if (!l) return;
  if (l->fd >= 0) ::close(l->fd);
  l.reset();
}

Result<void> Broker::stepLocal(std::size_t index, std::int64_t now) {
  Local& l = *locals_[index];
  if (now >= l.deadline_ms) return fail(Error::HandshakeExpired);
  if (l.phase == Local::Phase::response) {
    const ssize_t n = ::send(l.fd, l.output.data() + l.sent, l.output.size() - l.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n <= 0) return fail(Error::TransportLost);
    l.sent += static_cast<std::size_t>(n);
    if (l.sent == l.output.size()) closeLocal(index);
    return {};
  }
  std::size_t want = 4;
  if (l.input.size() >= 4) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<std::uint8_t>(l.input[i]);
    want = 4 + len;
  }
  char buf[route::kRequestMax + 4];
  const ssize_t n = ::recv(l.fd, buf, want - l.input.size(), MSG_DONTWAIT);
  if (n == 0) return fail(Error::TransportLost);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return fail(errno_error::fromErrno(errno_error::Family::read, errno));
  }
  l.input.append(buf, static_cast<std::size_t>(n));
  l.heard_ms = now;
  if (l.input.size() == 4) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<std::uint8_t>(l.input[i]);
    if (len < 1 || len > route::kRequestMax) return fail(Error::InvalidLocalRequest);
    return {};
  }
  if (l.input.size() < 4 || l.input.size() < want) return {};
  return answerLocal(index, std::string_view(l.input).substr(4));
}

Result<void> Broker::answerLocal(std::size_t index, std::string_view json) {
  Local& l = *locals_[index];
  const auto request = KEL_TRY(route::parseRequest(json));
  local_returns_.forget(l.holder);
  route::Status reply;
  switch (request.kind) {
    case route::Request::Kind::service: reply = serviceStatus(); break;
    case route::Request::Kind::inspect: reply = status(request.identity); break;
    case route::Request::Kind::birth: {
      const std::string json_out = route::encodeClaimReply(birthReply(request.birth));
      if (json_out.size() > route::kReplyMax) return fail(Error::MessageTooLarge);
      l.output = route::frame(json_out);
      l.sent = 0;
      l.phase = Local::Phase::response;
      return {};
    }
    case route::Request::Kind::open:
      reply = status(request.identity);
      // Ready: the connection passes to a relay, which answers once the
      // source did.
      if (reply.outcome == route::Outcome::ready) return openRelay(index, request, reply);
      break;
  }
  const std::string json_out = route::encodeStatus(reply);
  if (json_out.size() > route::kReplyMax) return fail(Error::MessageTooLarge);
  l.output = route::frame(json_out);
  l.sent = 0;
  l.phase = Local::Phase::response;
  return {};
}

}  // namespace kel::home_agent_broker
