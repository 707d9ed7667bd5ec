// The broker's relays: one shell's agent conversation each, multiplexed on
// the data channel by relay id, one request and one response at a time,
// under credit both ways.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "agent/home_agent_broker.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "state/shell_identity.h"

namespace kel::home_agent_broker {

namespace wire = home_agent_wire;
namespace route = home_agent_route;
namespace agent = host_agent_protocol;

namespace {

constexpr std::uint32_t kCredit = wire::kCreditMax;

// Adds n to a credit. The sum is taken in 64 bits so that a huge n from the wire cannot wrap
// around and pass the limit; a grant of zero is an error as well.
Result<void> grant(std::uint32_t& credit, std::uint32_t n) {
  if (n == 0 || static_cast<std::uint64_t>(credit) + n > kCredit) return fail(Error::InvalidCredit);
  credit += n;
  return {};
}

// Spends credit before bytes are queued or stored. Zero bytes are refused, so an empty Data frame
// from the source is an error and not a no-op.
Result<void> consume(std::uint32_t& credit, std::size_t n) {
  if (n == 0 || n > credit) return fail(Error::CreditExceeded);
  credit -= static_cast<std::uint32_t>(n);
  return {};
}

}  // namespace

Result<void> Broker::openRelay(std::size_t local_index, const route::Request& request, route::Status status) {
  Local& l = *locals_[local_index];
  // A refusal is an ordinary status reply on the same route connection: the client stays a Local
  // and no relay is made. The source's epoch and generation are cleared, since no route is being
  // offered.
  auto refuse = [&](route::Reason reason) -> Result<void> {
    status.outcome = route::Outcome::unavailable;
    status.reason = reason;
    status.source_epoch.reset();
    status.master_generation.reset();
    l.output = route::frame(route::encodeStatus(status));
    l.sent = 0;
    l.phase = Local::Phase::response;
    return {};
  };
  // The client asks on the strength of a status it read earlier; if the broker's epoch or route
  // revision has changed since, that status no longer holds.
  if (request.broker_epoch != epoch_ || request.route_revision != route_revision_) {
    return refuse(route::Reason::stale);
  }
  auto free = std::find_if(relays_.begin(), relays_.end(), [](const auto& r) { return !r; });
  if (free == relays_.end()) return refuse(route::Reason::capacity);
  // Stops before the serial could wrap to 0, the id dispatchRelay takes to mean that a message
  // names no relay. Ids start at 1 and are not reused, which also lets it tell an ended relay from
  // one never opened.
  if (relay_serial_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  auto r = std::make_unique<Relay>();
  r->id = ++relay_serial_;
  r->fd = l.fd;
  r->identity = request.identity;
  r->incoming = kCredit;
  r->outgoing = kCredit;
  r->phase = Relay::Phase::opening;
  *free = std::move(r);
  // The socket belongs to the relay now.
  l.fd = -1;
  // Destroys the Local that l refers to; the caller must not use this slot's client after a
  // successful open without checking it.
  locals_[local_index].reset();
  return {};
}

void Broker::freeRelay(std::size_t index) {
  auto& r = relays_[index];
  if (!r) return;
  if (r->fd >= 0) ::close(r->fd);
  r.reset();
}

void Broker::closeRelays() {
  for (std::size_t i = 0; i < kRelays; ++i) freeRelay(i);
}

// Queues at most one frame per call and then starts the next search behind the relay that got it,
// so a busy relay cannot starve the others. With next_relay_ at 1 and relays 1 and 3 busy, relay 1
// goes first, the search resumes at 2, and relay 3 is next.
Result<void> Broker::advanceRelays(Stream& stream) {
  for (std::size_t step = 0; step < kRelays; ++step) {
    const std::size_t i = (next_relay_ + step) % kRelays;
    auto& slot = relays_[i];
    if (!slot) continue;
    Relay& r = *slot;
    bool staged = false;
    switch (r.phase) {
      case Relay::Phase::opening:
        // The relay stays in opening until the source's result arrives, so the flag keeps later
        // calls from sending Open again.
        if (!r.open_sent) {
          const auto generation = shell_identity::parseBackingGeneration(r.identity.backing);
          KEL_TRY_VOID(queue(stream, wire::Message{wire::Open{r.id, r.identity.backing, generation.value_or(0),
                                                              route_revision_}}));
          r.open_sent = true;
          staged = true;
        }
        break;
      case Relay::Phase::sending:
        // Without credit the relay is passed over until a Credit message raises outgoing. With 300
        // bytes left and a credit of 120, at most 120 go now and the phase stays sending.
        if (r.request_sent < r.request_len && r.outgoing > 0) {
          const std::size_t chunk =
              std::min({r.request_len - r.request_sent, static_cast<std::size_t>(r.outgoing), wire::kDataMax});
          KEL_TRY_VOID(consume(r.outgoing, chunk));
          KEL_TRY_VOID(queue(stream, wire::Message{wire::Data{
                                         r.id, std::string_view(r.request.data() + r.request_sent, chunk)}}));
          r.request_sent += chunk;
          if (r.request_sent == r.request_len) r.phase = Relay::Phase::awaiting;
          staged = true;
        }
        break;
      case Relay::Phase::closing:
        KEL_TRY_VOID(queue(stream, wire::Message{wire::Close{r.id, wire::Reason::revoked}}));
        // Frees the relay that r and slot refer to, so the Close frame, which needs its id, is
        // queued first and only the index is used afterwards.
        freeRelay(i);
        staged = true;
        break;
      default: {
        // Room for exactly one response frame: at most 65,540 bytes are in
        // flight or held at any time.
        const std::int64_t room = static_cast<std::int64_t>(kAgentFrameMax) -
                                  static_cast<std::int64_t>(r.response_len) - static_cast<std::int64_t>(r.incoming);
        const std::int64_t g = std::min<std::int64_t>(kCredit - r.incoming, room);
        if (g > 0) {
          KEL_TRY_VOID(grant(r.incoming, static_cast<std::uint32_t>(g)));
          KEL_TRY_VOID(queue(stream, wire::Message{wire::Credit{r.id, static_cast<std::uint32_t>(g)}}));
          staged = true;
        }
        break;
      }
    }
    if (staged) {
      next_relay_ = (i + 1) % kRelays;
      return {};
    }
  }
  return {};
}

Result<void> Broker::dispatchRelay(const wire::Message& message) {
  wire::RelayId id = 0;
  std::visit(
      [&](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, wire::ResultMsg> || std::is_same_v<M, wire::Data> ||
                      std::is_same_v<M, wire::Credit> || std::is_same_v<M, wire::Close>) {
          id = m.relay;
        }
      },
      message);
  if (id == 0) return fail(Error::UnexpectedMessage);
  Relay* relay = nullptr;
  for (auto& r : relays_) {
    if (r && r->id == id) relay = r.get();
  }
  if (!relay) {
    // An id above the serial was never given out, so the source broke the protocol. A lower one
    // belongs to a relay that ended while this message was on its way, and is ignored.
    if (id > relay_serial_) return fail(Error::UnknownRelay);
    return {};  // a relay that already ended
  }
  Relay& r = *relay;
  // The source may not have read the Close yet, so what it still sends for this relay is dropped
  // without an error.
  if (r.phase == Relay::Phase::closing) return {};
  if (const auto* m = std::get_if<wire::ResultMsg>(&message)) {
    if (r.phase != Relay::Phase::opening || !r.open_sent) return fail(Error::UnexpectedMessage);
    // The route is judged afresh, since it may have changed while the open was under way: an
    // admission by the source counts only if the route is still ready, and otherwise the client
    // reads denied.
    route::Status st = status(r.identity);
    const bool admitted = m->outcome == wire::ResultOutcome::admitted && st.outcome == route::Outcome::ready;
    if (admitted) {
      st.outcome = route::Outcome::admitted;
      st.reason.reset();
    } else {
      st.outcome = route::Outcome::unavailable;
      st.reason = m->outcome == wire::ResultOutcome::capacity ? route::Reason::capacity : route::Reason::denied;
      st.source_epoch.reset();
      st.master_generation.reset();
    }
    const std::string framed = route::frame(route::encodeStatus(st));
    if (framed.size() > r.response.size()) return fail(Error::BufferCapacity);
    // The status frame borrows the response buffer; stepRelay sends it and sets response_len back
    // to 0 before any agent response can be stored there.
    std::copy(framed.begin(), framed.end(), r.response.begin());
    r.response_len = framed.size();
    r.response_sent = 0;
    r.admitted = admitted;
    r.phase = Relay::Phase::acknowledgment;
    return {};
  }
  if (const auto* m = std::get_if<wire::Data>(&message)) {
    // Data is accepted only once the whole request has been sent, which keeps the conversation to
    // one request and one response at a time.
    if (r.phase != Relay::Phase::awaiting) return fail(Error::UnsolicitedResponse);
    KEL_TRY_VOID(consume(r.incoming, m->bytes.size()));
    if (m->bytes.size() > r.response.size() - r.response_len) return fail(Error::BufferCapacity);
    std::copy(m->bytes.begin(), m->bytes.end(), r.response.begin() + static_cast<std::ptrdiff_t>(r.response_len));
    r.response_len += m->bytes.size();
    const std::string_view held(r.response.data(), r.response_len);
    const auto size = KEL_TRY(agent::frameSize(held));
    if (!size) return {};
    if (*size < r.response_len) return fail(Error::UnsolicitedResponse);
    r.close_after_reply = KEL_TRY(agent::response(r.kind, held.substr(4)));
    r.response_sent = 0;
    r.phase = Relay::Phase::delivering;
    return {};
  }
  if (const auto* m = std::get_if<wire::Credit>(&message)) return grant(r.outgoing, m->bytes);
  // What remains is a Close from the source. A reply already being delivered is finished first; in
  // the other phases the relay goes straight to closing, and advanceRelays answers with a Close
  // and frees it.
  if (r.phase == Relay::Phase::delivering) {
    r.close_after_reply = true;
  } else {
    r.phase = Relay::Phase::closing;
  }
  return {};
}

Result<void> Broker::stepRelay(std::size_t index, const std::vector<session_state::ShellSlot>& current) {
  Relay& r = *relays_[index];
  // Checked on each step and in each phase, so a shell that loses its right to the agent in
  // mid-conversation gets no further bytes through here.
  if (!eligible(r.identity, current)) return fail(Error::StaleBacking);
  auto sendRest = [&](const char* data, std::size_t len, std::size_t& sent) -> Result<bool> {
    // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE for the whole
    // process. A full socket gives false, and sent keeps the place for the next step.
    const ssize_t n = ::send(r.fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return fail(Error::TransportLost);
    sent += static_cast<std::size_t>(n);
    return sent == len;
  };
  switch (r.phase) {
    case Relay::Phase::opening:
    case Relay::Phase::sending:
    case Relay::Phase::awaiting: {
      // With no events asked for, poll still reports a hangup or an error. The client's departure
      // is noticed this way without reading bytes it may have sent early.
      pollfd p{r.fd, 0, 0};
      const int n = ::poll(&p, 1, 0);
      if (n < 0 && errno != EINTR) return fail(errno_error::fromErrno(errno_error::Family::poll, errno));
      if (n > 0 && p.revents != 0) return fail(Error::ClientClosed);
      return {};
    }
    case Relay::Phase::receiving: {
      // Reads the four-byte length first and then no more than the rest of that frame, so bytes of
      // a following request stay in the socket. A 5-byte frame takes a read of 4 and then one of
      // 1.
      std::size_t want = 4;
      if (r.request_len >= 4) {
        auto size = KEL_TRY(agent::frameSize(std::string_view(r.request.data(), r.request_len)));
        want = size ? *size : 0;
      }
      const ssize_t n = ::recv(r.fd, r.request.data() + r.request_len, want - r.request_len, MSG_DONTWAIT);
      if (n == 0) return fail(Error::TransportLost);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return fail(errno_error::fromErrno(errno_error::Family::read, errno));
      }
      r.request_len += static_cast<std::size_t>(n);
      const auto size = KEL_TRY(agent::frameSize(std::string_view(r.request.data(), r.request_len)));
      if (!size || *size != r.request_len) return {};
      // The kind is kept because the response is later judged against the request it answers.
      r.kind = KEL_TRY(agent::request(std::string_view(r.request.data() + 4, r.request_len - 4)));
      r.request_sent = 0;
      r.phase = Relay::Phase::sending;
      return {};
    }
    case Relay::Phase::acknowledgment: {
      if (!KEL_TRY(sendRest(r.response.data(), r.response_len, r.response_sent))) return {};
      // Emptying the buffer also makes room again for advanceRelays to grant the source credit.
      r.response_len = 0;
      r.request_len = 0;
      // A client that was not admitted has its status by now, so the relay only has to be closed.
      r.phase = r.admitted ? Relay::Phase::receiving : Relay::Phase::closing;
      return {};
    }
    case Relay::Phase::delivering: {
      if (!KEL_TRY(sendRest(r.response.data(), r.response_len, r.response_sent))) return {};
      r.response_len = 0;
      r.request_len = 0;
      r.phase = r.close_after_reply ? Relay::Phase::closing : Relay::Phase::receiving;
      return {};
    }
    case Relay::Phase::closing: return {};
  }
  return {};
}

}  // namespace kel::home_agent_broker
