#include "agent/home_agent_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/assert.h"
#include "base/errno_error.h"

namespace kel::home_agent_stream {

namespace wire = home_agent_wire;
namespace src = home_agent_source;

wire::Reason reasonFor(Error error) {
  switch (error) {
    case Error::RelayCapacity:
    case Error::BufferCapacity:
    case Error::HolderCapacity: return wire::Reason::capacity;
    case Error::UnsolicitedResponse:
    case Error::InvalidFrame: return wire::Reason::invalid;
    case Error::AgentDisabled: return wire::Reason::revoked;
    default: return wire::Reason::unavailable;
  }
}

Result<std::unique_ptr<Connection>> Connection::init(home_agent_installation::Transport* transport, src::Source* source,
                                                     src::Enrollment enrollment, wire::Purpose purpose, int fd,
                                                     std::int64_t deadline_ms) {
  std::unique_ptr<Connection> c(new Connection());
  c->fd_ = fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  c->transport_ = transport;
  c->source_ = source;
  c->purpose_ = purpose;
  c->deadline_ms_ = deadline_ms;
  c->phase_ = Phase::challenge;
  auto budget = source->bufferBudget(enrollment);
  if (!budget) {
    c->phase_ = Phase::closed;
    return fail(budget.error());
  }
  c->buffered_ = *budget;
  Connection* self = c.get();
  auto registered = source->registerStream(enrollment, purpose, src::Retirement{[self] { self->close(); }});
  if (!registered) {
    // Not registered: closing must not unregister another's slot.
    c->registration_ = 0;
    c->close();
    return fail(registered.error());
  }
  c->registration_ = *registered;
  return c;
}

void Connection::close() {
  if (phase_ == Phase::closed) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  if (buffered_) buffered_->release(input_len_ + output_len_ - output_sent_);
  phase_ = Phase::closed;
  if (source_ && registration_) source_->unregister(registration_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (auto& r : relays_) r.reset();
  input_len_ = output_len_ = output_sent_ = 0;
}

std::optional<std::int64_t> Connection::handshakeDeadline() const {
  if (phase_ == Phase::challenge || phase_ == Phase::acknowledgment) return deadline_ms_;
  return std::nullopt;
}

Result<void> Connection::queue(const wire::Message& message) {
  KEL_ASSERT(output_len_ == 0);
  auto frame = KEL_TRY(wire::encode(output_, message));
  KEL_TRY_VOID(buffered_->retain(frame.size()));
  output_len_ = frame.size();
  output_sent_ = 0;
  return {};
}

namespace {

// The bytes of the current frame still to read: its length field first,
// then the rest of it.
Result<std::size_t> wanted(const std::array<std::uint8_t, kFrameBuffer>& input, std::size_t held) {
  if (held < 4) return 4;
  return wire::frameSize(std::span<const std::uint8_t, 4>(input.data(), 4));
}

}  // namespace

void Connection::descriptors(std::vector<pollfd>& out) const {
  if (phase_ == Phase::closed) return;
  short events = POLLIN;
  if (output_len_) {
    events = POLLOUT;
    // A whole frame waits in the input until the staged one is written.
    auto want = wanted(input_, input_len_);
    if (want && input_len_ < *want) events |= POLLIN;
  }
  out.push_back({fd_, events, 0});
  if (phase_ != Phase::data) return;
  for (const auto& r : relays_) {
    if (!r || r->close) continue;
    if (auto p = channel_.poll(r->id)) out.push_back(*p);
  }
}

Result<Event> Connection::step(std::int64_t now) {
  if (phase_ == Phase::closed) return fail(Error::StreamClosed);
  if ((phase_ == Phase::challenge || phase_ == Phase::acknowledgment) && now >= deadline_ms_) {
    return failed(Error::HandshakeExpired);
  }
  // Write the staged frame.
  if (output_len_) {
    const ssize_t n = ::send(fd_, output_.data() + output_sent_, output_len_ - output_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::size_t written = 0;
    if (n > 0) {
      written = static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return failed(Error::TransportLost);
    }
    buffered_->release(written);
    output_sent_ += written;
    if (output_sent_ == output_len_) output_len_ = output_sent_ = 0;
  }
  // Read the current frame, never past it.
  auto want = wanted(input_, input_len_);
  if (!want) return failed(want.error());
  if (input_len_ < *want) {
    const std::size_t bound = std::min(*want - input_len_, buffered_->available());
    if (bound == 0) return failed(Error::BufferCapacity);
    const ssize_t n = ::recv(fd_, input_.data() + input_len_, bound, MSG_DONTWAIT);
    if (n == 0) return failed(Error::TransportLost);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return failed(errno_error::fromErrno(errno_error::Family::read, errno));
    }
    if (n > 0) {
      if (auto k = buffered_->retain(static_cast<std::size_t>(n)); !k) return failed(k.error());
      input_len_ += static_cast<std::size_t>(n);
    }
    if (input_len_ >= 4) {
      want = wanted(input_, input_len_);
      if (!want) return failed(want.error());
    }
  }
  // A frame is handled only once the staged one is out, since handling it
  // may stage the next.
  if (input_len_ < 4 || input_len_ < *want || output_len_) {
    if (phase_ == Phase::data && !output_len_) {
      if (auto a = advanceRelays(); !a) return failed(a.error());
    }
    return Event{EventNone{}};
  }
  auto message = wire::decode(std::span<const std::uint8_t>(input_.data() + 4, input_len_ - 4));
  if (!message) return failed(message.error());
  // The decoded message may view the input: dispatch before reusing it.
  auto event = dispatch(*message, now);
  buffered_->release(input_len_);
  input_len_ = 0;
  if (!event) return failed(event.error());
  if (phase_ == Phase::data && !output_len_) {
    if (auto a = advanceRelays(); !a) return failed(a.error());
  }
  return event;
}

Result<Event> Connection::dispatch(const wire::Message& message, std::int64_t now) {
  switch (phase_) {
    case Phase::challenge: {
      if (now >= deadline_ms_) return fail(Error::HandshakeExpired);
      const auto* c = std::get_if<wire::Challenge>(&message);
      if (!c) return fail(Error::UnexpectedMessage);
      auto hello = KEL_TRY(transport_->hello(purpose_, *c));
      KEL_TRY_VOID(queue(hello));
      phase_ = Phase::acknowledgment;
      return Event{EventNone{}};
    }
    case Phase::acknowledgment: {
      if (now >= deadline_ms_) return fail(Error::HandshakeExpired);
      if (purpose_ == wire::Purpose::wake) {
        const auto* d = std::get_if<wire::Demand>(&message);
        if (!d) return fail(Error::UnexpectedMessage);
        phase_ = Phase::wake;
        return demand(*d);
      }
      const auto* r = std::get_if<wire::Ready>(&message);
      if (!r) return fail(Error::UnexpectedMessage);
      channel_ = KEL_TRY(source_->attach(registration_));
      route_revision_ = r->route_revision;
      phase_ = Phase::data;
      return Event{EventReady{r->route_revision}};
    }
    case Phase::wake: {
      if (const auto* d = std::get_if<wire::Demand>(&message)) return demand(*d);
      if (const auto* v = std::get_if<wire::Revoke>(&message)) {
        close();
        return Event{EventRevoked{v->revision}};
      }
      return fail(Error::UnexpectedMessage);
    }
    case Phase::data: {
      if (const auto* v = std::get_if<wire::Revoke>(&message)) {
        close();
        return Event{EventRevoked{v->revision}};
      }
      if (std::holds_alternative<wire::Open>(message) || std::holds_alternative<wire::Data>(message) ||
          std::holds_alternative<wire::Credit>(message) || std::holds_alternative<wire::Close>(message)) {
        KEL_TRY_VOID(relayMessage(message));
        return Event{EventNone{}};
      }
      return fail(Error::UnexpectedMessage);
    }
    case Phase::closed: break;
  }
  return fail(Error::StreamClosed);
}

Result<Event> Connection::demand(const wire::Demand& d) {
  if (d.revision < last_demand_) return fail(Error::StaleDemand);
  if (d.revision == last_demand_ && d.needed != last_level_) {
    return fail(Error::ConflictingDemand);
  }
  last_demand_ = d.revision;
  last_level_ = d.needed;
  KEL_TRY_VOID(queue(wire::Ack{d.revision}));
  return Event{EventDemand{d.revision, d.needed}};
}

std::optional<Connection::Relay>* Connection::findRelay(wire::RelayId id) {
  for (auto& r : relays_)
    if (r && r->id == id) return &r;
  return nullptr;
}

Result<void> Connection::relayMessage(const wire::Message& message) {
  if (const auto* o = std::get_if<wire::Open>(&message)) {
    if (o->relay <= last_relay_) return fail(Error::ReusedRelay);
    last_relay_ = o->relay;
    if (o->route_revision != route_revision_) return queue(wire::ResultMsg{o->relay, wire::ResultOutcome::stale});
    auto free = std::find_if(relays_.begin(), relays_.end(), [](const auto& r) { return !r.has_value(); });
    if (free == relays_.end()) return queue(wire::ResultMsg{o->relay, wire::ResultOutcome::capacity});
    KEL_TRY_VOID(channel_.open(o->relay));
    Relay relay;
    relay.id = o->relay;
    *free = relay;
    return queue(wire::ResultMsg{o->relay, wire::ResultOutcome::admitted});
  }
  wire::RelayId id = 0;
  if (const auto* d = std::get_if<wire::Data>(&message)) id = d->relay;
  if (const auto* c = std::get_if<wire::Credit>(&message)) id = c->relay;
  if (const auto* c = std::get_if<wire::Close>(&message)) id = c->relay;
  auto* slot = findRelay(id);
  if (!slot) {
    // An id already used was closed on this side: late traffic is dropped.
    if (id <= last_relay_) return {};
    return fail(Error::UnknownRelay);
  }
  Relay& r = **slot;
  if (const auto* d = std::get_if<wire::Data>(&message)) {
    if (r.close) return {};
    KEL_TRY_VOID(r.incoming.consume(static_cast<std::uint32_t>(d->bytes.size())));
    if (auto k = channel_.receive(r.id, d->bytes); !k) failRelay(r, reasonFor(k.error()));
    return {};
  }
  if (const auto* c = std::get_if<wire::Credit>(&message)) {
    if (r.close) return {};
    return r.outgoing.grant(c->bytes);
  }
  // The broker's close: nothing is sent back.
  if (!r.close) KEL_TRY_VOID(channel_.remove(r.id));
  slot->reset();
  return {};
}

void Connection::failRelay(Relay& r, wire::Reason reason) {
  if (r.close) return;
  // A relay already gone from the channel (or a channel gone stale) has
  // nothing left to free there.
  (void)channel_.remove(r.id);
  r.close = reason;
}

Result<void> Connection::advanceRelays() {
  if (phase_ != Phase::data || output_len_) return {};
  for (std::size_t k = 0; k < relays_.size(); ++k) {
    const std::size_t i = (next_output_ + k) % relays_.size();
    auto& slot = relays_[i];
    if (!slot) continue;
    Relay& r = *slot;
    if (!r.close) {
      if (!channel_.holds(r.id)) {
        failRelay(r, wire::Reason::unavailable);
      } else if (auto a = channel_.advance(r.id); !a) {
        failRelay(r, reasonFor(a.error()));
      }
    }
    if (r.close) {
      const wire::Close message{r.id, *r.close};
      slot.reset();
      KEL_TRY_VOID(queue(message));
      next_output_ = (i + 1) % relays_.size();
      return {};
    }
    // Grant the broker what the request buffer can still take.
    const std::size_t held = KEL_TRY(channel_.requestHeld(r.id));
    const std::size_t room = src::kFrameMax - held;
    const std::size_t in = r.incoming.available;
    const std::size_t grant =
        std::min<std::size_t>(wire::kCreditMax - in, room > in ? room - in : 0);
    if (grant > 0) {
      KEL_TRY_VOID(r.incoming.grant(static_cast<std::uint32_t>(grant)));
      KEL_TRY_VOID(queue(wire::Credit{r.id, static_cast<std::uint32_t>(grant)}));
      next_output_ = (i + 1) % relays_.size();
      return {};
    }
    auto ready = KEL_TRY(channel_.output(r.id));
    if (!ready) continue;
    const std::size_t chunk = std::min<std::size_t>({r.outgoing.available, wire::kDataMax, ready->size()});
    if (chunk == 0) continue;
    r.outgoing.available -= static_cast<std::uint32_t>(chunk);
    KEL_TRY_VOID(queue(wire::Data{r.id, ready->substr(0, chunk)}));
    KEL_TRY_VOID(channel_.consume(r.id, chunk));
    // A conversation that had to end after this reply is gone from the
    // channel now: its close follows in a later pass.
    if (!channel_.holds(r.id)) r.close = wire::Reason::denied;
    next_output_ = (i + 1) % relays_.size();
    return {};
  }
  return {};
}

#if defined(KEL_TEST_SEAMS)
home_agent_wire::Purpose Connection::purpose() const { return purpose_; }
#endif

}  // namespace kel::home_agent_stream
