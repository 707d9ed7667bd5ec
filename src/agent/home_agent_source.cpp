#include "agent/home_agent_source.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/assert.h"
#include "base/errno_error.h"

namespace kel::home_agent_source {

namespace wire = home_agent_wire;
namespace proto = host_agent_protocol;

struct Source::Relay {
  enum class Phase : std::uint8_t { receiving, sending, awaiting, replying };
  bool used = false;
  wire::RelayId id = 0;
  std::size_t request_len = 0;
  std::size_t response_len = 0;
  Phase phase = Phase::receiving;
  std::size_t length = 0;  // sending: the request frame's size
  std::size_t sent = 0;    // sending: written to the provider; replying: handed over
  proto::Request kind = proto::Request::identities;
  bool close = false;  // replying: the relay ends once its reply is handed over
  int fd = -1;
  std::uint8_t* request = nullptr;
  std::uint8_t* response = nullptr;
};

struct Source::Target {
  home_agent::BufferBudget buffered;
  std::optional<Enrollment> enrollment;
  struct Registered {
    Registration id = 0;
    Retirement retirement;
  };
  std::array<std::optional<Registered>, 2> streams;  // wake, data
  Registration generation = 0;
  wire::RelayId last_relay = 0;
  std::array<Relay, kRelays> relays;
  bool active = false;
};

namespace {

using Relay = Source::Relay;
using Target = Source::Target;

std::string_view held(const std::uint8_t* bytes, std::size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

Relay* find(Target& t, wire::RelayId id) {
  for (auto& r : t.relays)
    if (r.used && r.id == id) return &r;
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<Source>> Source::init(const agent_socket::HomeSource* holder) {
  std::unique_ptr<Source> s(new Source());
  s->holder_ = holder;
  s->targets_ = std::make_unique<std::array<Target, kTargets>>();
  // Default-initialised: the pages stay untouched until a relay uses them.
  s->buffers_.reset(new (std::nothrow) std::uint8_t[kTargets * kRelays * 2 * kFrameMax]);
  if (!s->buffers_) return fail(Error::OutOfMemory);
  std::uint8_t* at = s->buffers_.get();
  for (auto& t : *s->targets_) {
    for (auto& r : t.relays) {
      r.request = at;
      r.response = at + kFrameMax;
      at += 2 * kFrameMax;
    }
  }
  return s;
}

Source::~Source() { revoke(); }

Result<Registration> Source::nextSerial() {
  if (serial_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  return ++serial_;
}

Result<Enrollment> Source::enroll(std::size_t slot) {
  KEL_ASSERT(slot < kTargets);
  if (!enabled_) return fail(Error::SourceRevoked);
  Target& t = (*targets_)[slot];
  if (t.enrollment) return *t.enrollment;
  t.enrollment = KEL_TRY(nextSerial());
  return *t.enrollment;
}

Result<std::size_t> Source::enrolled(Enrollment enrollment) const {
  if (!enabled_) return fail(Error::SourceRevoked);
  for (std::size_t i = 0; i < kTargets; ++i)
    if ((*targets_)[i].enrollment == enrollment) return i;
  return fail(Error::EnrollmentRevoked);
}

Result<home_agent::BufferBudget*> Source::bufferBudget(Enrollment enrollment) {
  const std::size_t slot = KEL_TRY(enrolled(enrollment));
  return &(*targets_)[slot].buffered;
}

std::size_t Source::buffered(std::size_t slot) const { return slot < kTargets ? (*targets_)[slot].buffered.used : 0; }

Result<Registration> Source::registerStream(Enrollment enrollment, wire::Purpose purpose, Retirement retirement) {
  std::size_t slot = KEL_TRY(enrolled(enrollment));
  const Registration id = KEL_TRY(nextSerial());
  const std::size_t index = home_agent::purposeIndex(purpose);
  std::optional<Target::Registered> before = std::move((*targets_)[slot].streams[index]);
  (*targets_)[slot].streams[index].reset();
  if (purpose == wire::Purpose::data) retire((*targets_)[slot]);
  // Closing the older connection may call back into the table.
  if (before && before->retirement.close) before->retirement.close();
  slot = KEL_TRY(enrolled(enrollment));
  (*targets_)[slot].streams[index] = Target::Registered{id, std::move(retirement)};
  return id;
}

void Source::unregister(Registration registration) {
  for (auto& t : *targets_) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (t.streams[i] && t.streams[i]->id == registration) {
        t.streams[i].reset();
        if (i == 1) retire(t);
        return;
      }
    }
  }
}

Result<Channel> Source::attach(Registration registration) {
  if (!enabled_) return fail(Error::SourceRevoked);
  for (std::size_t i = 0; i < kTargets; ++i) {
    Target& t = (*targets_)[i];
    if (!t.enrollment) continue;
    if (t.streams[0] && t.streams[0]->id == registration) return fail(Error::InvalidEnrollment);
    if (!t.streams[1] || t.streams[1]->id != registration) continue;
    if (t.generation == registration) return fail(Error::ChannelAlreadyAttached);
    retire(t);
    t.generation = registration;
    t.active = true;
    t.last_relay = 0;
    return Channel(this, i, registration);
  }
  return fail(Error::EnrollmentRevoked);
}

Result<void> Source::suspendEnrollment(Enrollment enrollment) {
  const std::size_t slot = KEL_TRY(enrolled(enrollment));
  retireEnrollment((*targets_)[slot]);
  return {};
}

void Source::revoke() {
  enabled_ = false;
  if (!targets_) return;
  for (auto& t : *targets_) retireEnrollment(t);
}

void Source::retire(Target& t) {
  t.active = false;
  for (auto& r : t.relays)
    if (r.used) closeHolder(t, r);
}

void Source::retireEnrollment(Target& t) {
  t.enrollment.reset();
  retire(t);
  for (auto& stream : t.streams) {
    if (!stream) continue;
    Retirement r = std::move(stream->retirement);
    stream.reset();
    if (r.close) r.close();
  }
}

void Source::closeHolder(Target& t, Relay& r) {
  t.buffered.release(r.request_len - (r.phase == Relay::Phase::sending ? r.sent : 0));
  t.buffered.release(r.response_len - (r.phase == Relay::Phase::replying ? r.sent : 0));
  if (r.fd >= 0) ::close(r.fd);
  std::uint8_t* request = r.request;
  std::uint8_t* response = r.response;
  r = Relay{};
  r.request = request;
  r.response = response;
}

Result<Target*> Source::currentTarget(const Channel& c) {
  if (c.source_ != this || c.target_ >= kTargets) return fail(Error::StaleChannel);
  Target& t = (*targets_)[c.target_];
  if (!t.active || t.generation != c.generation_) return fail(Error::StaleChannel);
  return &t;
}

const Source::Target* Source::peekTarget(const Channel& c) const {
  if (c.source_ != this || c.target_ >= kTargets) return nullptr;
  const Target& t = (*targets_)[c.target_];
  return t.active && t.generation == c.generation_ ? &t : nullptr;
}

Result<void> Source::prepare(Target& t, Relay& r) {
  KEL_ASSERT(r.phase == Relay::Phase::receiving);
  const auto size = KEL_TRY(proto::frameSize(held(r.request, r.request_len)));
  if (!size) return {};
  auto kind = proto::request(held(r.request + 4, *size - 4));
  if (!kind && kind.error() == Error::Forbidden) {
    // Answered here: the provider never sees it, and the relay ends.
    KEL_TRY_VOID(t.buffered.retain(kFailureReply.size()));
    std::memcpy(r.response, kFailureReply.data(), kFailureReply.size());
    r.response_len = kFailureReply.size();
    // The refused frame leaves the request buffer.
    t.buffered.release(*size);
    std::memmove(r.request, r.request + *size, r.request_len - *size);
    r.request_len -= *size;
    r.phase = Relay::Phase::replying;
    r.sent = 0;
    r.close = true;
    return {};
  }
  if (!kind) return fail(kind.error());
  if (r.fd < 0) {
    if (!holder_) return fail(Error::InvalidSocket);
    auto stream = KEL_TRY(holder_->dial());
    const int fd = stream.release();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(errno_error::fromErrno(errno_error::Family::open, e));
    }
    r.fd = fd;
  }
  r.phase = Relay::Phase::sending;
  r.length = *size;
  r.sent = 0;
  r.kind = *kind;
  return {};
}

// ---- channel operations ----------------------------------------------------------------

Result<void> Channel::current() const {
  if (!source_ || !source_->peekTarget(*this)) return fail(Error::StaleChannel);
  return {};
}

bool Channel::holds(wire::RelayId id) const {
  const Target* t = source_ ? source_->peekTarget(*this) : nullptr;
  if (!t) return false;
  for (const auto& r : t->relays)
    if (r.used && r.id == id) return true;
  return false;
}

Result<std::size_t> Channel::requestHeld(wire::RelayId id) const {
  const Target* t = source_ ? source_->peekTarget(*this) : nullptr;
  if (!t) return fail(Error::StaleChannel);
  for (const auto& r : t->relays)
    if (r.used && r.id == id) return r.request_len - (r.phase == Relay::Phase::sending ? r.sent : 0);
  return fail(Error::UnknownRelay);
}

Result<void> Channel::open(wire::RelayId id) {
  if (!source_) return fail(Error::StaleChannel);
  Target* t = KEL_TRY(source_->currentTarget(*this));
  if (id == 0 || id <= t->last_relay) return fail(Error::ReusedRelay);
  t->last_relay = id;
  for (auto& r : t->relays) {
    if (r.used) continue;
    r.used = true;
    r.id = id;
    r.request_len = r.response_len = 0;
    r.phase = Relay::Phase::receiving;
    r.fd = -1;
    return {};
  }
  return fail(Error::RelayCapacity);
}

Result<void> Channel::receive(wire::RelayId id, std::string_view bytes) {
  if (!source_) return fail(Error::StaleChannel);
  Target* t = KEL_TRY(source_->currentTarget(*this));
  Relay* r = find(*t, id);
  if (!r) return fail(Error::UnknownRelay);
  auto removed = [&](Error e) -> Result<void> {
    source_->closeHolder(*t, *r);
    return fail(e);
  };
  if (bytes.empty() || bytes.size() > kFrameMax - r->request_len) return removed(Error::InvalidFrame);
  if (auto k = t->buffered.retain(bytes.size()); !k) return removed(k.error());
  std::memcpy(r->request + r->request_len, bytes.data(), bytes.size());
  r->request_len += bytes.size();
  if (r->phase == Relay::Phase::receiving) {
    if (auto p = source_->prepare(*t, *r); !p) return removed(p.error());
  }
  return {};
}

Result<void> Channel::advance(wire::RelayId id) {
  if (!source_) return fail(Error::StaleChannel);
  Target* t = KEL_TRY(source_->currentTarget(*this));
  Relay* r = find(*t, id);
  if (!r) return fail(Error::UnknownRelay);
  if (r->fd < 0) return {};
  switch (r->phase) {
    case Relay::Phase::receiving: {
      char byte;
      const ssize_t n = ::recv(r->fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0) return fail(Error::HolderClosed);
      if (n > 0) return fail(Error::UnsolicitedResponse);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
      return fail(errno_error::fromErrno(errno_error::Family::read, errno));
    }
    case Relay::Phase::sending: {
      const ssize_t n = ::send(r->fd, r->request + r->sent, r->length - r->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
        if (errno == EPIPE || errno == ECONNRESET) return fail(Error::HolderClosed);
        return fail(Error::Unexpected);
      }
      if (n == 0) return fail(Error::HolderClosed);
      r->sent += static_cast<std::size_t>(n);
      t->buffered.release(static_cast<std::size_t>(n));
      if (r->sent < r->length) return {};
      std::memmove(r->request, r->request + r->length, r->request_len - r->length);
      r->request_len -= r->length;
      r->phase = Relay::Phase::awaiting;
      r->sent = 0;
      return {};
    }
    case Relay::Phase::awaiting: {
      const std::size_t bound = std::min(kFrameMax - r->response_len, t->buffered.available());
      if (bound == 0) return fail(Error::BufferCapacity);
      const ssize_t n = ::recv(r->fd, r->response + r->response_len, bound, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
        return fail(errno_error::fromErrno(errno_error::Family::read, errno));
      }
      if (n == 0) return fail(Error::HolderClosed);
      KEL_TRY_VOID(t->buffered.retain(static_cast<std::size_t>(n)));
      r->response_len += static_cast<std::size_t>(n);
      const auto size = KEL_TRY(proto::frameSize(held(r->response, r->response_len)));
      if (!size) return {};
      // A provider sends exactly one reply per request.
      if (r->response_len > *size) return fail(Error::InvalidFrame);
      const bool ends = KEL_TRY(proto::response(r->kind, held(r->response + 4, *size - 4)));
      r->phase = Relay::Phase::replying;
      r->sent = 0;
      r->close = ends;
      return {};
    }
    case Relay::Phase::replying: return {};
  }
  return {};
}

Result<std::optional<std::string_view>> Channel::output(wire::RelayId id) const {
  const Target* t = source_ ? source_->peekTarget(*this) : nullptr;
  if (!t) return fail(Error::StaleChannel);
  for (const auto& r : t->relays) {
    if (!r.used || r.id != id) continue;
    if (r.phase != Relay::Phase::replying || r.sent >= r.response_len) return std::optional<std::string_view>{};
    return std::optional<std::string_view>(held(r.response + r.sent, r.response_len - r.sent));
  }
  return fail(Error::UnknownRelay);
}

Result<void> Channel::consume(wire::RelayId id, std::size_t n) {
  if (!source_) return fail(Error::StaleChannel);
  Target* t = KEL_TRY(source_->currentTarget(*this));
  Relay* r = find(*t, id);
  if (!r) return fail(Error::UnknownRelay);
  if (r->phase != Relay::Phase::replying) {
    source_->closeHolder(*t, *r);
    return fail(Error::NoResponse);
  }
  if (n > r->response_len - r->sent) {
    source_->closeHolder(*t, *r);
    return fail(Error::InvalidCredit);
  }
  r->sent += n;
  t->buffered.release(n);
  if (r->sent < r->response_len) return {};
  if (r->close) {
    source_->closeHolder(*t, *r);
    return {};
  }
  r->phase = Relay::Phase::receiving;
  r->response_len = 0;
  r->sent = 0;
  if (auto p = source_->prepare(*t, *r); !p) {
    source_->closeHolder(*t, *r);
    return fail(p.error());
  }
  return {};
}

Result<void> Channel::remove(wire::RelayId id) {
  if (!source_) return fail(Error::StaleChannel);
  Target* t = KEL_TRY(source_->currentTarget(*this));
  Relay* r = find(*t, id);
  if (!r) return fail(Error::UnknownRelay);
  source_->closeHolder(*t, *r);
  return {};
}

std::optional<pollfd> Channel::poll(wire::RelayId id) const {
  const Target* t = source_ ? source_->peekTarget(*this) : nullptr;
  if (!t) return std::nullopt;
  for (const auto& r : t->relays) {
    if (!r.used || r.id != id) continue;
    if (r.fd < 0 || r.phase == Relay::Phase::replying) return std::nullopt;
    return pollfd{r.fd, static_cast<short>(r.phase == Relay::Phase::sending ? POLLOUT : POLLIN), 0};
  }
  return std::nullopt;
}

}  // namespace kel::home_agent_source
