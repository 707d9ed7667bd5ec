/*
 * Serves a broker socket, where a source home opens wake and data streams, and a route socket for
 * local connections and their relays. Each tick updates the demand, steps the streams, takes a
 * newcomer, does the same for locals, and then moves the relays; descriptors and deadline tell the
 * loop when the next tick is due. A stream goes from candidate to bound through the registry's
 * gate, and the gate's close effect comes back through closeChannel. reconcile opens the broker
 * socket for the current enrollment revision and stop takes it down, while the route socket lasts
 * as long as the object.
 */
#include "agent/home_agent_broker.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include "agent_gate/home_agent_paths.h"
#include "base/fs_compat.h"
#include "base/errno_error.h"
#include "base/posix_compat.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/text_sanitize.h"

namespace kel::home_agent_broker {

namespace wire = home_agent_wire;
using session_state::ShellSlot;

namespace {

constexpr auto log = log::scoped("home_agent");

Error openError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string sourceHex(const wire::SourceId& s) { return hex::lower(s.data(), s.size()); }

// Removes the socket file only while it is still the one this broker bound.
void removeIfOurs(const std::string& path, const std::optional<posix_compat::FileIdentity>& instance) {
  auto now = posix_compat::fileIdentity(path);
  if (!now) {
    if (now.error() != Error::FileNotFound) log.warn("home broker cleanup observation cause={}", errorName(now.error()));
    return;
  }
  // With no recorded identity nothing is removed, since the file could belong to another broker
  // that has bound the path since.
  if (!instance || !(*now == *instance)) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log.warn("home broker cleanup cause={}", errorName(openError(errno)));
  }
}

}  // namespace

std::string occupiedWords(std::string_view path) {
  return text_sanitize::escapeControlsForLog(path) +
         " (not a socket of this account kel may replace): move it aside, then restart the home's daemon";
}

Result<int> listen(const std::string& path) {
  const std::string dir = parentOf(path);
  KEL_TRY(fs_compat::privateDir(dir, {.not_dir = Error::InsecureDirectory, .foreign = Error::InsecureDirectory}));
  struct stat st {};
  // The path itself, not what a symbolic link there points to: only a
  // socket of this account at the path is ours to replace (one a broker of
  // an earlier daemon of this home left); another account's is named.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::BrokerPathOccupied);
    // ENOENT passes because a socket that vanished after the lstat leaves the path just as free.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(openError(errno));
  } else if (errno != ENOENT) {
    return fail(openError(errno));
  }
  sockaddr_un addr{};
  // One byte must stay for the ending zero, which the zeroed addr supplies: where sun_path has 108
  // bytes, the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) return fail(Error::NameTooLong);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  // 0600 from the bind on; nothing is changed through the name.
  if (!posix_compat::bindPrivate(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) {
    // Saved first, as close may overwrite errno.
    const int bind_errno = errno;
    ::close(fd);
    return fail(errno_error::fromErrno(errno_error::Family::connect, bind_errno));
  }
  if (::listen(fd, 128) != 0) {
    const Error e = openError(errno);
    // The bind has already created the file, so a failed listen must remove it as well as close
    // the descriptor.
    if (::unlink(path.c_str()) != 0) log.warn("home broker bind cleanup cause={}", errorName(openError(errno)));
    ::close(fd);
    return fail(e);
  }
  return fd;
}

// hasDemand and eligible both go through this test, so they judge a birth record by one rule. A
// phase not named here answers false, so a newly added one raises no demand until it is listed.
bool recordEligible(const ShellSlot& slot) {
  if (!slot.birth) return false;
  const shell_birth::Record& r = *slot.birth;
  if (r.agent_opt_out || r.handoff == shell_birth::Handoff::required) return false;
  if (std::holds_alternative<shell_birth::Pending>(r.phase) || std::holds_alternative<shell_birth::Materialized>(r.phase)) {
    return true;
  }
  if (const auto* p = std::get_if<shell_birth::Prepared>(&r.phase)) {
    return std::holds_alternative<shell_birth::Ready>(p->setup);
  }
  if (const auto* s = std::get_if<shell_birth::Starting>(&r.phase)) {
    return std::holds_alternative<shell_birth::Ready>(s->setup);
  }
  return false;
}

namespace {

// The proof names one backing: a slot proven gone for backing A that now has backing B counts as
// present.
bool notGone(const ShellSlot& slot) {
  return !slot.gone_proven_backing || *slot.gone_proven_backing != slot.backing_id;
}

}  // namespace

Result<std::unique_ptr<Broker>> Broker::init(home_agent_enrollment::Registry& registry, daemon_state::Store* store,
                                             std::string home, std::uint64_t epoch) {
  std::unique_ptr<Broker> b(new Broker());
  b->registry_ = &registry;
  b->store_ = store;
  b->home_ = std::move(home);
  // The gate's init refuses a zero epoch as InvalidEnrollment, so zero becomes 1.
  b->epoch_ = epoch == 0 ? 1 : epoch;
  b->local_path_ = KEL_TRY(home_agent_paths::route(b->home_));
  b->local_listener_ = KEL_TRY(listen(b->local_path_));
  // The identity is what later allows the destructor to remove the socket file. Without it the
  // file is unlinked here at once, and the listener is set to -1 so that the destructor does not
  // close the descriptor a second time.
  auto identity = posix_compat::fileIdentity(b->local_path_);
  if (!identity) {
    if (::unlink(b->local_path_.c_str()) != 0) {
      log.warn("home broker local bind cleanup cause={}", errorName(openError(errno)));
    }
    ::close(b->local_listener_);
    b->local_listener_ = -1;
    return fail(identity.error());
  }
  b->local_instance_ = *identity;
  return b;
}

Broker::~Broker() {
  // The close callback given to the registry captures this object, so the registry is stopped
  // while all members are still alive.
  stop();
  closeRelays();
  for (std::size_t i = 0; i < kLocals; ++i) closeLocal(i);
  if (local_listener_ >= 0) ::close(local_listener_);
  removeIfOurs(local_path_, local_instance_);
}

std::vector<ShellSlot> Broker::slots() const {
  // A missing store and a failed snapshot both read as no shells: demand falls away and no
  // identity is eligible.
  if (!store_) return {};
  auto s = store_->snapshotShellSlots();
  if (!s) return {};
  return std::move(*s);
}

bool Broker::eligible(const home_agent_route::Identity& identity, const std::vector<ShellSlot>& slots) const {
  for (const ShellSlot& slot : slots) {
    // The first slot with this backing decides. The creation epoch must match too, so an identity
    // taken from an earlier shell of the same backing is turned down.
    if (slot.backing_id != identity.backing) continue;
    return slot.creation_epoch && *slot.creation_epoch == identity.creation_epoch && notGone(slot) &&
           recordEligible(slot);
  }
  return false;
}

bool Broker::hasDemand() const {
  for (const ShellSlot& slot : slots()) {
    if (notGone(slot) && recordEligible(slot)) return true;
  }
  return false;
}

// ---- running and stopping -------------------------------------------------------

void Broker::reconcile() {
  const std::uint64_t rev = registry_->revision();
  if (revision_ != rev) conflict_.reset();
  if (revision_ != rev || !registry_->enabled()) stop();
  // A revision that failed to start is remembered, so repeated calls neither try nor log it again
  // until the registry's revision moves on.
  if (!registry_->enabled() || listener_ >= 0 || failed_revision_ == rev) return;
  int fd = -1;
  std::optional<std::string> path;
  auto started = [&]() -> Result<void> {
    const auto pin = registry_->pin();
    if (!pin) return fail(Error::EnrollmentDisabled);
    path = KEL_TRY(home_agent_paths::broker(pin->source, pin->target));
    fd = KEL_TRY(listen(*path));
    instance_ = KEL_TRY(posix_compat::fileIdentity(*path));
    // The gate starts last, when the socket and its identity are already in hand, so no gate runs
    // for a socket that could not be bound.
    KEL_TRY_VOID(registry_->start(epoch_, [this](wire::Purpose p, home_agent::Channel c) { closeChannel(p, c); }));
    return {};
  }();
  if (!started) {
    // listener_ and path_ are still unset, so stop() would leave this socket and its file behind;
    // they are removed by hand first.
    if (fd >= 0) {
      if (::unlink(path->c_str()) != 0) log.warn("home broker bind cleanup cause={}", errorName(openError(errno)));
      ::close(fd);
    }
    instance_.reset();
    stop();
    failed_revision_ = rev;
    if (started.error() == Error::BrokerPathOccupied && path) {
      log.warn("home broker revision={} state=unavailable cause={} path={}", rev, errorName(started.error()),
               occupiedWords(*path));
    } else {
      log.warn("home broker revision={} state=unavailable cause={}", rev, errorName(started.error()));
    }
    return;
  }
  listener_ = fd;
  path_ = std::move(path);
  revision_ = rev;
  failed_revision_.reset();
}

void Broker::stop() {
  // The registry stops before the streams are closed, so closeStream may find no gate and has to
  // allow for that.
  registry_->stop();
  for (std::size_t i = 0; i < kStreams; ++i) closeStream(i);
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  if (path_) removeIfOurs(*path_, instance_);
  path_.reset();
  instance_.reset();
  stream_wait_until_.reset();
  revision_ = 0;
}

// ---- streams ------------------------------------------------------------------------

void Broker::closeStream(std::size_t index) {
  auto& slot = streams_[index];
  if (!slot) return;
  Stream& s = *slot;
  auto* gate = registry_->gate();
  // A candidate returns its ticket, which frees the gate's pending place before its deadline; a
  // bound stream reports its channel lost. The gate may then call closeChannel, which closes the
  // descriptor and sets fd to -1, so the close below does not repeat it.
  if (s.phase == Stream::Phase::candidate) {
    if (gate) gate->cancel(s.ticket);
  } else if (s.phase == Stream::Phase::bound) {
    if (gate) gate->lost(s.channel);
  }
  if (s.fd >= 0) ::close(s.fd);
  slot.reset();
}

void Broker::closeChannel(wire::Purpose purpose, home_agent::Channel channel) {
  for (auto& slot : streams_) {
    // The slot is marked closed and not reset, because closeStream may be further up the call
    // chain with a reference to this very stream. The next stepStream answers StreamClosed and
    // tick then frees the slot.
    if (!slot || slot->phase != Stream::Phase::bound || slot->channel != channel || slot->purpose != purpose) continue;
    if (slot->fd >= 0) ::close(slot->fd);
    slot->fd = -1;
    slot->phase = Stream::Phase::closed;
  }
  // Relays are carried by the data stream, so none can outlast its channel.
  if (purpose == wire::Purpose::data) closeRelays();
}

Result<void> Broker::queue(Stream& stream, const wire::Message& message) {
  // The buffer holds one frame and is written from its start, so a caller must first see that the
  // previous frame is all out.
  KEL_ASSERT(stream.output_len == 0);
  auto frame = KEL_TRY(wire::encode(stream.output, message));
  stream.output_len = frame.size();
  stream.output_sent = 0;
  return {};
}

const Broker::Stream* Broker::dataStream() const {
  for (std::size_t i = kStreams; i-- > 0;) {
    const auto& s = streams_[i];
    if (s && s->phase == Stream::Phase::bound && s->purpose == wire::Purpose::data) return s.get();
  }
  return nullptr;
}

place_table::Admission Broker::streamRoom(std::int64_t now) const {
  std::array<place_table::Place, kStreams> places;
  std::size_t held = 0, candidates = 0;
  for (const auto& s : streams_) {
    if (!s) continue;
    const bool candidate = s->phase == Stream::Phase::candidate;
    candidates += candidate ? 1 : 0;
    // A bound stream is attached; a candidate whose challenge is not all
    // out is owed bytes.
    places[held++] = place_table::Place{s->fd, !candidate || s->output_len > 0, s->heard_ms,
                                        stream_returns_.returned(s->holder)};
  }
  // The gate's unanswered challenges, one per candidate, are a table of
  // their own within the streams: at either bound the table is full.
  const bool full = held == kStreams || candidates >= home_agent::kPendingMax;
  // The count can exceed the places passed: two candidates alone, with kPendingMax at 2, are
  // reported as kStreams held, so admission is judged as for a full table.
  return place_table::admit(std::span(places.data(), held), full ? kStreams : held, kStreams, now,
                            place_table::kFloorMs);
}

void Broker::acceptStream(std::int64_t now) {
  if (listener_ < 0) return;
  if (stream_wait_until_ && now < *stream_wait_until_) return;
  stream_wait_until_.reset();
  // Asked before accept4, so that a newcomer told to wait is still in the backlog and holds no
  // descriptor here.
  const place_table::Admission room = streamRoom(now);
  if (room.kind == place_table::Admission::Kind::wait) {
    stream_wait_until_ = now + room.wait_ms;
    return;
  }
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  auto refused = [&](Error e) {
    stream_refusals_.note(fmt::format("home broker accept refused cause={}", errorName(e)), now);
  };
  if (fd < 0) {
    // No one waiting, an interrupted call and a peer that hung up before being accepted are
    // ordinary, and go unlogged.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      refused(errno_error::fromErrno(errno_error::Family::accept, errno));
    }
    return;
  }
  auto refuse = [&](Error e) {
    ::close(fd);
    refused(e);
  };
  // A local source and OpenSSH's forwarding process run as this account.
  auto uid = posix_compat::peerUid(fd);
  // The account is checked before the verdict on room is acted on, so a peer of another account
  // cannot make an existing stream give way.
  if (!uid || *uid != ::geteuid()) return refuse(uid ? Error::PeerUidMismatch : uid.error());
  if (room.kind == place_table::Admission::Kind::refuse) return refuse(Error::HandshakeCapacity);
  if (room.kind == place_table::Admission::Kind::evict) {
    // room.index counts occupied places only, as streamRoom packed them. With streams 0 and 2
    // held, index 1 means stream 2.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < kStreams; ++i) {
      if (!streams_[i] || seen++ != room.index) continue;
      stream_returns_.gaveWay(streams_[i]->holder);
      closeStream(i);
      stream_refusals_.note("home broker stream place given way reason=silent", now);
      break;
    }
  }
  auto free = std::find_if(streams_.begin(), streams_.end(), [](const auto& s) { return !s; });
  if (free == streams_.end()) return refuse(Error::HandshakeCapacity);
  auto* gate = registry_->gate();
  if (!gate) return refuse(Error::EnrollmentRevoked);
  auto offer = gate->challenge(now);
  if (!offer) return refuse(offer.error());
  auto s = std::make_unique<Stream>();
  s->phase = Stream::Phase::candidate;
  s->ticket = offer->ticket;
  // The gate set the same deadline from the same now, so the stream lapses at the very time accept
  // would start to refuse its ticket.
  s->deadline_ms = now + home_agent::kHandshakeMs;
  s->fd = fd;
  s->heard_ms = now;
  s->holder = place_table::Returns::holder(fd);
  // The stream is not in its slot yet, so closeStream could not return the ticket; without the
  // cancel it would hold a pending place until it lapsed.
  if (auto q = queue(*s, wire::Message{offer->challenge}); !q) {
    gate->cancel(offer->ticket);
    return refuse(q.error());
  }
  *free = std::move(s);
}

Result<void> Broker::stepStream(std::size_t index, std::int64_t now) {
  // One turn makes at most one send, one recv and one dispatch, none of which waits on the socket,
  // so a slow peer cannot hold up the others. Any error returned makes tick close the stream.
  Stream& s = *streams_[index];
  if (s.phase == Stream::Phase::closed) return fail(Error::StreamClosed);
  if (s.phase == Stream::Phase::candidate && s.deadline_ms <= now) return fail(Error::HandshakeExpired);
  if (s.output_len > 0) {
    const ssize_t n =
        ::send(s.fd, s.output.data() + s.output_sent, s.output_len - s.output_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.output_sent += static_cast<std::size_t>(n);
      if (s.output_sent == s.output_len) {
        s.output_len = s.output_sent = 0;
        s.heard_ms = now;  // answered: its silence counts from here
      }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return fail(Error::TransportLost);
    }
  }
  // Reading goes on while a staged frame waits for room: both ends may
  // have filled their send buffers, and one frame read keeps the other end
  // moving.
  std::size_t want = 4;
  // Input is read in two parts, the four size bytes and then exactly the rest, so bytes of a
  // following frame stay in the socket. The size includes its own prefix: for a frame of 20,
  // decode gets 16.
  if (s.input_len >= 4) {
    want = KEL_TRY(wire::frameSize(std::span<const std::uint8_t, 4>(s.input.data(), 4)));
  }
  if (s.input_len < want) {
    const ssize_t n = ::recv(s.fd, s.input.data() + s.input_len, want - s.input_len, MSG_DONTWAIT);
    if (n == 0) return fail(Error::TransportLost);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return fail(errno_error::fromErrno(errno_error::Family::read, errno));
      }
    } else {
      s.input_len += static_cast<std::size_t>(n);
      s.heard_ms = now;
      // The recv that completes the prefix asked for no more than that, so the body is read on a
      // later step.
      if (s.input_len == 4) {
        want = KEL_TRY(wire::frameSize(std::span<const std::uint8_t, 4>(s.input.data(), 4)));
      }
    }
  }
  if (s.input_len >= 4 && s.input_len == want) {
    auto message = KEL_TRY(wire::decode(std::span<const std::uint8_t>(s.input.data() + 4, s.input_len - 4)));
    // A hello answers with a staged frame of its own; it waits for room.
    if (!(s.output_len > 0 && std::holds_alternative<wire::Hello>(message))) {
      KEL_TRY_VOID(dispatch(index, message, now));
      // Cleared only after dispatch. A hello held back keeps its bytes, so the next step decodes
      // the same frame again and reads nothing past it.
      s.input_len = 0;
    }
  }
  // Looked at afresh, since dispatch may just have bound the stream and staged a Ready.
  if (s.phase != Stream::Phase::bound || s.output_len > 0) return {};
  // Only the newest demand goes out: if the revision moves from 4 to 6 while a frame is still
  // being sent, 5 is skipped.
  if (s.purpose == wire::Purpose::wake && s.demand_sent != demand_.revision) {
    KEL_TRY_VOID(queue(s, wire::Message{demand_}));
    s.demand_sent = demand_.revision;
  } else if (s.purpose == wire::Purpose::data) {
    KEL_TRY_VOID(advanceRelays(s));
  }
  return {};
}

Result<void> Broker::dispatch(std::size_t index, const wire::Message& message, std::int64_t now) {
  Stream& s = *streams_[index];
  switch (s.phase) {
    case Stream::Phase::closed: return fail(Error::StreamClosed);
    case Stream::Phase::candidate: {
      const auto* hello = std::get_if<wire::Hello>(&message);
      if (!hello) return fail(Error::UnexpectedMessage);
      // Tested before accept, so a data stream that nobody needs leaves the gate's counters and
      // any live data channel untouched.
      if (hello->purpose == wire::Purpose::data && !demand_.needed) return fail(Error::NoDemand);
      auto* gate = registry_->gate();
      if (!gate) return fail(Error::EnrollmentRevoked);
      // accept may close the stream that this hello supersedes. closeChannel passes over the
      // present one, which is still a candidate until the phase is set below.
      auto admitted = gate->accept(s.ticket, *hello, now);
      if (!admitted) {
        if (admitted.error() == Error::SourceConflict) recordConflict(*hello);
        return fail(admitted.error());
      }
      s.phase = Stream::Phase::bound;
      stream_returns_.forget(s.holder);
      s.channel = admitted->channel;
      s.counters = admitted->counters;
      s.purpose = hello->purpose;
      if (s.purpose == wire::Purpose::data) {
        // Each admitted data stream is told a higher route revision than the one before; the limit
        // is checked so that the number cannot wrap to an old one.
        if (route_revision_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
        ++route_revision_;
        KEL_TRY_VOID(queue(s, wire::Message{wire::Ready{route_revision_}}));
      }
      return {};
    }
    case Stream::Phase::bound:
      if (s.purpose == wire::Purpose::wake) {
        const auto* ack = std::get_if<wire::Ack>(&message);
        if (!ack) return fail(Error::UnexpectedMessage);
        // Acknowledging a revision that was not yet issued is an error. A late answer to an older
        // one is accepted, and max keeps it from moving acknowledged_ back.
        if (ack->revision > demand_.revision) return fail(Error::InvalidAcknowledgment);
        acknowledged_ = std::max(acknowledged_, ack->revision);
        return {};
      }
      return dispatchRelay(message);
  }
  return fail(Error::UnexpectedMessage);
}

void Broker::recordConflict(const wire::Hello& hello) {
  const auto pin = registry_->pin();
  const std::size_t k = home_agent::purposeIndex(hello.purpose);
  // The pair the claim was measured against. With none stored, accepted stays unset and the log
  // shows zeros, which no valid pair contains.
  const auto accepted = registry_->highWaters()[k];
  home_agent_route::Conflict c;
  c.claimed_source = hello.source;
  c.purpose = hello.purpose == wire::Purpose::wake ? home_agent_route::Purpose::wake : home_agent_route::Purpose::data;
  c.claimed = {hello.source_epoch, hello.master_generation};
  if (accepted) c.accepted = home_agent_route::Counters{accepted->source_epoch, accepted->master_generation};
  c.enrollment_revision = registry_->revision();
  c.claimed_revision = hello.enrollment_revision;
  conflict_ = c;
  log.info(
      "home broker conflict source={} claimed_source={} purpose={} source_epoch={} generation={} accepted_epoch={} "
      "accepted_generation={}",
      pin ? sourceHex(pin->source) : std::string(32, '0'), sourceHex(hello.source),
      hello.purpose == wire::Purpose::wake ? "wake" : "data", hello.source_epoch, hello.master_generation,
      accepted ? accepted->source_epoch : 0, accepted ? accepted->master_generation : 0);
}

// ---- the turn -------------------------------------------------------------------------

void Broker::tick(std::int64_t now) {
  // Settled before the streams are stepped, so a changed answer can reach the wake stream in the
  // same turn. The revision moves only when the answer flips, not with each shell that comes or
  // goes.
  const bool needed = running() && hasDemand();
  if (needed != demand_.needed) {
    if (demand_.revision == std::numeric_limits<std::uint64_t>::max()) {
      log.warn("home broker demand unavailable cause=CounterExhausted");
      stop();
      return;
    }
    ++demand_.revision;
    demand_.needed = needed;
    withdraw_at_.reset();
    if (!needed) withdraw_at_ = now + kWithdrawMs;
  }
  if (!demand_.needed) {
    bool wake_bound = false;
    for (const auto& s : streams_) {
      wake_bound = wake_bound || (s && s->phase == Stream::Phase::bound && s->purpose == wire::Purpose::wake);
    }
    // Data streams outlast the demand until the withdrawal is acknowledged, its time runs out, or
    // no wake stream is left to acknowledge it. If revision 5 withdraws the demand, an
    // acknowledgment of 4 keeps them open; one of 5, read in stepStream, closes them on the next
    // tick.
    const bool withdrawn = !wake_bound || acknowledged_ >= demand_.revision || !withdraw_at_ || now >= *withdraw_at_;
    for (std::size_t i = 0; i < kStreams && withdrawn; ++i) {
      const auto& s = streams_[i];
      if (s && s->phase == Stream::Phase::bound && s->purpose == wire::Purpose::data) closeStream(i);
    }
  }
  for (std::size_t i = 0; i < kStreams; ++i) {
    if (!streams_[i]) continue;
    if (auto r = stepStream(i, now); !r) {
      // Folded per cause, as a peer that dials and drops again repeats it.
      stream_refusals_.noteLine(fmt::format("home broker stream closed cause={}", errorName(r.error())),
                                fmt::format("home broker revision={} stream={} closed cause={}", revision_, i,
                                            errorName(r.error())),
                                now);
      closeStream(i);
    }
  }
  // Newcomers come after the steps, so a place freed in this turn can be given out at once.
  acceptStream(now);
  stream_refusals_.flush(now);
  settleBirths(now);
  for (std::size_t i = 0; i < kLocals; ++i) {
    if (!locals_[i]) continue;
    if (auto r = stepLocal(i, now); !r) {
      // Folded per cause: a flood of connections that close unasked costs
      // the log a line a second, not one each.
      local_refusals_.note(fmt::format("home broker local admission closed cause={}", errorName(r.error())), now);
      closeLocal(i);
    }
  }
  acceptLocal(now);
  local_refusals_.flush(now);
  bool any_relay = false;
  for (const auto& r : relays_) any_relay = any_relay || r != nullptr;
  if (any_relay) {
    // One snapshot serves all relays of the turn, so they are judged by the same state, and it is
    // not taken when there is no relay.
    const auto current = slots();
    for (std::size_t i = 0; i < kRelays; ++i) {
      if (!relays_[i]) continue;
      if (auto r = stepRelay(i, current); !r) {
        // One a local connection: folded with theirs.
        local_refusals_.noteLine(fmt::format("home broker relay closed cause={}", errorName(r.error())),
                                 fmt::format("home broker relay={} closed cause={}", relays_[i]->id, errorName(r.error())),
                                 now);
        relays_[i]->phase = Relay::Phase::closing;
      }
    }
  }
  // A second pass: stepStream ran before the relays moved, so without it their new state would
  // wait for the next turn. A stream with a frame still going out is skipped, as queue needs an
  // empty buffer.
  for (auto& s : streams_) {
    if (!s || s->phase != Stream::Phase::bound || s->purpose != wire::Purpose::data || s->output_len > 0) continue;
    if (auto r = advanceRelays(*s); !r) {
      log.warn("home broker staging failed cause={}", errorName(r.error()));
      stop();
      return;
    }
  }
}

std::optional<std::int64_t> Broker::deadline() const {
  // The earliest time at which tick has work although no descriptor is ready; empty when nothing
  // is timed.
  std::optional<std::int64_t> at;
  auto merge = [&](std::int64_t t) {
    if (!at || t < *at) at = t;
  };
  for (const auto& s : streams_) {
    if (s && s->phase == Stream::Phase::candidate) merge(s->deadline_ms);
    // Counted only while a data stream is left to close. Otherwise a withdrawal time already past
    // would keep waking the loop with nothing to do.
    if (s && s->phase == Stream::Phase::bound && s->purpose == wire::Purpose::data && !demand_.needed &&
        withdraw_at_) {
      merge(*withdraw_at_);
    }
  }
  for (const auto& l : locals_) {
    if (l) merge(l->deadline_ms);
  }
  if (local_wait_until_) merge(*local_wait_until_);
  if (stream_wait_until_) merge(*stream_wait_until_);
  if (auto b = birthDeadline()) merge(*b);
  return at;
}

void Broker::descriptors(std::vector<pollfd>& out) const {
  // A newcomer waiting for a stream place stays in the backlog, as on the
  // route socket below.
  if (listener_ >= 0 && !stream_wait_until_) out.push_back({listener_, POLLIN, 0});
  for (const auto& s : streams_) {
    if (!s || s->phase == Stream::Phase::closed) continue;
    short events = 0;
    if (s->output_len > 0) events |= POLLOUT;
    std::size_t want = 4;
    if (s->input_len >= 4) {
      auto size = wire::frameSize(std::span<const std::uint8_t, 4>(s->input.data(), 4));
      want = size ? *size : 0;
    }
    // With a whole frame held back, POLLIN is left out: poll reports unread bytes again and again,
    // and stepStream will not read them before that frame is dispatched.
    if (s->input_len < want) events |= POLLIN;
    out.push_back({s->fd, events, 0});
  }
  // A newcomer waiting for a place is left in the backlog until one falls
  // silent the floor; the deadline wakes the loop then.
  if (local_listener_ >= 0 && !local_wait_until_) out.push_back({local_listener_, POLLIN, 0});
  for (const auto& l : locals_) {
    if (l) out.push_back({l->fd, static_cast<short>(l->phase == Local::Phase::request ? POLLIN : POLLOUT), 0});
  }
  for (const auto& r : relays_) {
    if (!r) continue;
    short events = 0;
    if (r->phase == Relay::Phase::receiving) events = POLLIN;
    if (r->phase == Relay::Phase::acknowledgment || r->phase == Relay::Phase::delivering) events = POLLOUT;
    // Relays in other phases are listed with no events, because poll reports a hangup or error
    // regardless and so still wakes the loop when the peer goes away.
    out.push_back({r->fd, events, 0});
  }
}

}  // namespace kel::home_agent_broker
