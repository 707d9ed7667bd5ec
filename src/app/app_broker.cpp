/*
 * Carries client requests and mints over long-lived app connections and waits for the matching
 * replies. Registration checks the peer, starts a reader thread and stores the channel in a free
 * slot; the reader then waits for activate before it touches the socket. A forwarding call raises
 * the channel's user count under the broker's mutex, lets that mutex go, and blocks in exchange
 * until the reader hands it a reply, the channel dies or the deadline passes. A channel is removed
 * from its slot first and its reader joined afterwards with the broker's mutex free, because the
 * reader locks that mutex as it exits.
 */
#include "app/app_broker.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"

namespace kel::app_broker {

namespace {

constexpr auto log = kel::log::scoped("app_control");

constexpr std::size_t kThreadStack = 16 * 1024 * 1024;
// Bounds a heartbeat write, counted from the start of the reader's round, so a peer that stops
// reading cannot hold the reader thread for long.
constexpr std::int64_t kSendMs = 2000;

// Overflow gives INT64_MAX, so a deadline too far away to represent stays in the far future
// instead of wrapping into the past.
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return INT64_MAX;
  return out;
}

// A thread that cannot start for lack of resources is SystemResources;
// every other refusal is Unexpected.
Result<pthread_t> startThread(void* (*entry)(void*), void* arg) {
  auto thread = thread_start::start(kThreadStack, 4096, entry, arg);
  if (!thread) return fail(thread.error() == Error::SystemResources ? Error::SystemResources : Error::Unexpected);
  return *thread;
}

// Waits on `cv` until the monotonic deadline; false once it has passed.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ms) {
  std::int64_t left = deadline_ms - io_ctx::systemClock().monotonicMs();
  if (left <= 0) return false;
  // The wait can end early, through a notify meant for another waiter or a spurious wakeup. True
  // therefore means only "look again": callers loop on their own condition.
  cv.wait_for(lock, std::chrono::milliseconds(left));
  return true;
}

}  // namespace

std::string errorJson(Error error) {
  std::string out = "{\"schema\":1,\"kind\":\"error\",\"reason\":";
  app_control::appendJsonString(out, errorName(error));
  out += '}';
  return out;
}

// ---- channels ---------------------------------------------------------------

Channel::Channel(Broker& broker, int fd, app_control::Registration registration, std::uint64_t generation)
    : broker_(broker),
      registration_(std::move(registration)),
      generation_(generation),
      fd_(fd),
      storage_(new char[app_control::kEnvelopeBytes]),
      receiver_(std::span<char>(storage_.get(), app_control::kEnvelopeBytes), broker.known_) {
  // Both clocks start at construction, not at activate, so time spent finishing the registration
  // counts towards the silence limit.
  last_seen_ms_ = io_ctx::systemClock().monotonicMs();
  next_heartbeat_ms_ = satAdd(last_seen_ms_, app_control::kHeartbeatMs);
}

// Joins the reader but leaves the descriptor open. Closing takes an earlier finish(true), which
// turns this call into a no-op; after a failed registration the descriptor still belongs to the
// caller.
Channel::~Channel() { finish(false); }

// Runs its work once; later calls return at once. The reader must already be able to end (ready,
// and not live or interrupted), and the caller must hold neither the broker's nor the channel's
// mutex, or the join would never return.
void Channel::finish(bool close_fd) {
  if (finished_) return;
  finished_ = true;
  if (thread_) {
    pthread_join(*thread_, nullptr);
    thread_.reset();
  }
  // Closing comes after the join: a descriptor number closed earlier could be reused while the
  // reader was still reading from it.
  if (close_fd) ::close(fd_);
}

Result<void> Channel::startReader() {
  thread_ = KEL_TRY(startThread(&Channel::readMain, this));
  return {};
}

void Channel::setReady() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  changed_.notify_all();
}

// The reader is let go before the registration's hold on the channel is dropped. Once release
// returns, the reaper may destroy the channel if it has ended, so the caller must not rely on the
// pointer afterwards.
void Channel::activate() {
  setReady();
  broker_.release(*this);
}

bool Channel::isLive() {
  std::lock_guard lock(mutex_);
  return live_;
}

// Leaves the object and its descriptor in place, so it may be called repeatedly and with the
// broker's mutex held. The notify wakes a caller blocked in exchange, and the interrupt reaches a
// reader blocked on the socket.
void Channel::retire() {
  {
    std::lock_guard lock(mutex_);
    live_ = false;
    changed_.notify_all();
  }
  app_control_transport::interrupt(fd_);
}

Result<void> Channel::send(app_control::EnvelopeKind kind, std::uint64_t request_id, std::string_view body,
                           std::int64_t deadline_ms) {
  std::string envelope = app_control::encodeEnvelope(generation_, request_id, registration_.app, kind, body);
  // Callers' requests and the reader's heartbeats share one socket; without this lock their frames
  // could interleave.
  std::lock_guard lock(write_mutex_);
  return app_control_transport::writeFrame(fd_, app_control::kMethodRequest, envelope, deadline_ms);
}

// Claims the single pending slot, sends, then sleeps until the reader files a reply under the same
// id. The caller must hold a user count on the channel for the whole call.
Result<std::string> Channel::exchange(std::string_view body, std::int64_t deadline_ms) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!live_) return fail(Error::AppUnavailable);
    if (pending_) return fail(Error::AppBusy);
    if (last_request_ >= app_control::kCounterMax) return fail(Error::AppControlCapacity);
    // Ids start at 1 and are never reused within a channel, so none equals the 0 that heartbeats
    // carry.
    id = ++last_request_;
    // The slot is claimed before the write because the reader may receive the answer before send
    // returns; an unclaimed id would make it drop that answer.
    pending_ = id;
    reply_.clear();
    reply_for_.reset();
  }
  // Must run with the channel's mutex held. Every way out after the claim calls it, or each later
  // request would get AppBusy.
  auto releasePending = [&] {
    if (pending_ == id) pending_.reset();
  };
  if (auto sent = send(app_control::EnvelopeKind::request, id, body, deadline_ms); !sent) {
    // A failed write may have left part of a frame on the stream, so the connection cannot carry
    // another one.
    retire();
    std::lock_guard lock(mutex_);
    releasePending();
    return fail(sent.error());
  }
  std::unique_lock lock(mutex_);
  // The reply is tested before liveness, so an answer that arrived just before the channel was
  // retired is still returned. An empty reply_for_ compares unequal to any id.
  while (reply_for_ != id) {
    if (!live_) {
      releasePending();
      return fail(Error::AppUnavailable);
    }
    if (!waitUntil(changed_, lock, deadline_ms)) {
      releasePending();
      // A timeout leaves the channel live, and the next request can use it at once.
      return fail(Error::AppControlTimeout);
    }
  }
  std::string out = std::move(reply_);
  reply_.clear();
  reply_for_.reset();
  releasePending();
  return out;
}

void* Channel::readMain(void* self) {
  auto* c = static_cast<Channel*>(self);
  {
    std::unique_lock lock(c->mutex_);
    // Holds the reader back until activate, so it sends and reads nothing while registration is
    // still using the connection. Any path that joins the reader must make sure setReady has run,
    // or this wait never ends.
    c->changed_.wait(lock, [&] { return c->ready_; });
  }
  auto ended = c->readLoop();
  if (!ended) {
    log.warn("app channel ended app={} generation={} cause={}", c->registration_.app.text(), c->generation_,
             errorName(ended.error()));
  }
  bool complete = false;
  {
    std::lock_guard lock(c->mutex_);
    complete = c->registration_complete_;
  }
  // An abandoned registration never sets the flag. Its descriptor goes back to the caller, so the
  // reader must not interrupt the connection.
  if (complete) c->retire();
  // Notifying under the broker's mutex keeps the wakeup from falling between the reaper's check of
  // the channels and its wait.
  std::lock_guard lock(c->broker_.mutex_);
  c->broker_.changed_.notify_all();
  return nullptr;
}

// Ends without an error only when it finds the channel dead (retired, or
// silent for too long) at the top of a round.
Result<void> Channel::readLoop() {
  using app_control::EnvelopeKind;
  for (;;) {
    std::int64_t now = io_ctx::systemClock().monotonicMs();
    bool heartbeat = false;
    std::int64_t dead_at = 0;
    std::int64_t wake_at = 0;
    {
      std::lock_guard lock(mutex_);
      if (!live_ || now - last_seen_ms_ >= app_control::kChannelDeadMs) return {};
      if (now >= next_heartbeat_ms_) {
        heartbeat = true;
        next_heartbeat_ms_ = satAdd(now, app_control::kHeartbeatMs);
      }
      dead_at = satAdd(last_seen_ms_, app_control::kChannelDeadMs);
      // Wakes for whichever comes first. For a channel built at 100000 ms, with a 5000 ms
      // heartbeat and a 15000 ms limit, the first wake is at 105000 and silence ends it at 115000;
      // each valid envelope moves the second time, each heartbeat sent moves the first.
      wake_at = std::min(next_heartbeat_ms_, dead_at);
    }
    if (heartbeat) KEL_TRY_VOID(send(EnvelopeKind::heartbeat, 0, "null", satAdd(now, kSendMs)));
    auto frame = receiver_.read(fd_, wake_at, dead_at);
    if (!frame) {
      // Idle only means the wake time came, so the loop goes round to send a heartbeat or to
      // notice that the channel is dead.
      if (frame.error() == Error::AppChannelIdle) continue;
      return fail(frame.error());
    }
    if (frame->method != app_control::kMethodRequest) return fail(Error::InvalidAppChannelMethod);
    auto envelope = KEL_TRY(app_control::parseEnvelope(std::string_view(frame->payload.data(), frame->payload.size()),
                                                       registration_.app, generation_));
    if (envelope.kind == EnvelopeKind::request) return fail(Error::InvalidAppChannelDirection);
    std::lock_guard lock(mutex_);
    // The channel may have been retired while this thread was reading; nothing that arrives after
    // that is delivered.
    if (!live_) return fail(Error::StaleAppChannel);
    last_seen_ms_ = io_ctx::systemClock().monotonicMs();
    if (envelope.kind == EnvelopeKind::heartbeat) continue;
    // With request 8 pending, a reply to 8 is delivered, a late reply to 7 is dropped, and a reply
    // to 9, an id never issued, ends the channel.
    if (pending_ && *pending_ == envelope.request_id) {
      if (envelope.body.size() > app_control::kEnvelopeBytes) return fail(Error::AppControlSizeLimit);
      reply_ = std::move(envelope.body);
      reply_for_ = envelope.request_id;
      changed_.notify_all();
    } else if (envelope.request_id > last_request_) {
      return fail(Error::InvalidAppReply);
    }
    // Otherwise the answer to a request whose caller gave up: dropped.
  }
}

// ---- the broker ---------------------------------------------------------------

Result<std::unique_ptr<Broker>> Broker::init(std::string home, std::string build_hash,
                                             app_control_transport::FrameReader::KnownMethod known) {
  std::unique_ptr<Broker> b(new Broker());
  b->home_ = std::move(home);
  b->build_hash_ = std::move(build_hash);
  b->known_ = known;
  // Started last, once the fields are set. If it fails, the destructor runs with reaper_ empty and
  // skips the join.
  b->reaper_ = KEL_TRY(startThread(&Broker::reapMain, b.get()));
  return b;
}

Broker::~Broker() {
  {
    // Taking the registration mutex waits out a registration in progress, and later ones see
    // stopping_ and are refused.
    std::scoped_lock both(registration_mutex_, mutex_);
    stopping_ = true;
    changed_.notify_all();
    for (auto& c : channels_) {
      if (!c) continue;
      c->retire();
      // A reader still waiting for activate must be let go too, or the join below would hang.
      c->setReady();
    }
  }
  // Joined with both mutexes free, since the reaper needs them to reach its stopping_ checks.
  // After this no other thread here empties the slots.
  if (reaper_) pthread_join(*reaper_, nullptr);
  std::array<std::unique_ptr<Channel>, kChannels> removed;
  {
    std::scoped_lock both(registration_mutex_, mutex_);
    for (std::size_t i = 0; i < kChannels; ++i) removed[i] = std::move(channels_[i]);
  }
  for (auto& c : removed) {
    if (c) c->finish(true);
  }
}

void Broker::release(Channel& channel) {
  std::lock_guard lock(mutex_);
  if (channel.users_ > 0) --channel.users_;
  changed_.notify_all();
}

void Broker::noteRefusal(Error error) {
  std::lock_guard lock(mutex_);
  last_refusal_ = error;
  last_refusal_at_ms_ = io_ctx::systemClock().wallMs();
}

Result<Channel*> Broker::registerApp(int fd, std::string_view payload) {
  // Held until the registration finishes. A second registration, or one that meets the reaper at
  // work, gets AppBusy instead of queueing.
  std::unique_lock registering(registration_mutex_, std::try_to_lock);
  if (!registering.owns_lock()) return fail(Error::AppBusy);
  auto home = KEL_TRY_DROP_PATH(app_control_transport::validateEndpoint(home_));
  // A peer whose pid cannot be read here proves nothing: 0 matches no
  // registration.
  auto peer = posix_compat::peerPid(fd);
  const auto proven = peer ? static_cast<std::uint32_t>(*peer) : 0u;
  auto registration = app_control::parseRegistration(payload, build_hash_, home, proven);
  if (!registration) {
    // Only a registration that fails parsing or its identity checks is noted; AppBusy and the
    // failures in registerLocked are not.
    noteRefusal(registration.error());
    return fail(registration.error());
  }
  return registerLocked(fd, *registration);
}

Result<Channel*> Broker::registerLocked(int fd, const app_control::Registration& registration) {
  KEL_TRY_VOID(app_control_transport::prepareSocket(fd));
  // One deadline covers both the wait for users of old channels and the write of the reply.
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + app_control::kRegistrationMs;
  std::unique_lock lock(mutex_);
  if (stopping_) return fail(Error::AppUnavailable);
  // A second registration of an app replaces its first channel; every
  // registration also clears channels that have ended.
  for (auto& slot : channels_) {
    if (!slot) continue;
    if (slot->registration_.app == registration.app) slot->retire();
    if (slot->isLive()) continue;
    // Retiring woke any exchange on this channel, so its users soon drain. The wait releases the
    // broker's mutex, but the slot stays put because emptying it takes the registration mutex,
    // which this thread holds.
    while (slot->users_ > 0) {
      if (!waitUntil(changed_, lock, deadline)) return fail(Error::AppBusy);
    }
    slot->setReady();
    std::unique_ptr<Channel> gone = std::move(slot);
    // The slot is already empty, so nobody can find the channel while the lock is dropped for the
    // join.
    lock.unlock();
    gone->finish(true);
    gone.reset();
    lock.lock();
  }
  std::optional<std::size_t> free_slot;
  for (std::size_t i = 0; i < kChannels && !free_slot; ++i) {
    if (!channels_[i]) free_slot = i;
  }
  if (!free_slot) return fail(Error::AppControlCapacity);
  if (generation_ >= app_control::kCounterMax) return fail(Error::AppControlCapacity);
  // A number is spent even if a later step fails, so no two channels of this broker share a
  // generation.
  const std::uint64_t generation = ++generation_;
  std::unique_ptr<Channel> channel;
  if (!out_of_memory::attempt([&] {
    channel = std::make_unique<Channel>(*this, fd, registration, generation);
  })) {
    return fail(Error::OutOfMemory);
  }
  // Undoes a channel whose registration failed. It clears live_ directly instead of calling
  // retire, which would interrupt a connection the caller keeps; the reader then finds the channel
  // dead before it reads anything. The broker's mutex must be released first so the reader can
  // exit.
  auto abandon = [&](Error e) -> Result<Channel*> {
    {
      std::lock_guard c(channel->mutex_);
      channel->live_ = false;
    }
    channel->setReady();
    channel->finish(false);
    return fail(e);
  };
  if (auto started = channel->startReader(); !started) {
    lock.unlock();
    return abandon(started.error());
  }
  std::string reply = "{\"schema\":1,\"kind\":\"registered\",\"app\":";
  app_control::appendJsonString(reply, registration.app.text());
  reply += ",\"generation\":" + std::to_string(generation) + ",\"home\":";
  app_control::appendJsonString(reply, home_);
  reply += ",\"build_hash\":";
  app_control::appendJsonString(reply, build_hash_);
  reply += ",\"limits\":";
  reply += app_control::limitsJson();
  reply += '}';
  // The reply is written under the mutex and the channel stored before it
  // is let go, so an app that has read its "registered" is already counted
  // and found by the next status, list or mint. The frame is small and the socket fresh, so the write
  // does not wait on the peer in practice; its deadline still bounds it.
  if (auto written = app_control_transport::writeFrame(fd, app_control::kMethodRegister, reply, deadline); !written) {
    lock.unlock();
    return abandon(written.error());
  }
  {
    std::lock_guard c(channel->mutex_);
    channel->registration_complete_ = true;
  }
  // Counts the caller as a user until activate, so neither the reaper nor a replacement can
  // destroy the channel before then.
  channel->users_ = 1;
  Channel* out = channel.get();
  channels_[*free_slot] = std::move(channel);
  return out;
}

void* Broker::reapMain(void* self) {
  static_cast<Broker*>(self)->reapLoop();
  return nullptr;
}

void Broker::reapLoop() {
  // Needs the broker's mutex, which guards users_; isLive takes the channel's mutex inside it, in
  // the permitted order.
  auto collectable = [](const std::unique_ptr<Channel>& c) { return c && c->users_ == 0 && !c->isLive(); };
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopping_) return;
        bool any = false;
        for (const auto& c : channels_) any = any || collectable(c);
        if (any) break;
        changed_.wait(lock);
      }
    }
    // The broker's mutex was dropped first to keep the lock order. A registration may have cleared
    // the ended channel in that gap, so the slots are searched again and finding none is normal.
    std::unique_lock registering(registration_mutex_);
    std::unique_ptr<Channel> gone;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& c : channels_) {
        if (collectable(c)) {
          gone = std::move(c);
          // One channel is taken per round; the outer loop returns for the others.
          break;
        }
      }
    }
    // The reader takes only the broker's mutex on its way out, which is free.
    if (gone) {
      gone->setReady();
      gone->finish(true);
    }
  }
}

Result<std::string> Broker::list(std::string_view payload) {
  KEL_TRY_VOID(app_control::parseListQuery(payload));
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return fail(Error::AppBusy);
  std::string out = "{\"schema\":1,\"kind\":\"apps\",\"home\":";
  app_control::appendJsonString(out, home_);
  out += ",\"build_hash\":";
  app_control::appendJsonString(out, build_hash_);
  out += ",\"complete\":true,\"apps\":[";
  bool first = true;
  for (const auto& c : channels_) {
    // A mint-only app is left out of the list, though mintStatus still counts it.
    if (!c || !c->isLive() || c->registration_.mintOnly()) continue;
    const auto& r = c->registration_;
    if (!first) out += ',';
    first = false;
    out += "{\"app\":";
    app_control::appendJsonString(out, r.app.text());
    out += ",\"generation\":" + std::to_string(c->generation_) + ",\"build_hash\":";
    app_control::appendJsonString(out, r.build_hash);
    out += ",\"pid\":" + std::to_string(r.pid) + ",\"bundle_id\":";
    app_control::appendJsonString(out, r.bundle_id);
    out += ",\"display_name\":";
    app_control::appendJsonString(out, r.display_name);
    out += ",\"home\":";
    app_control::appendJsonString(out, home_);
    out += ",\"actions\":[";
    for (std::size_t i = 0; i < r.actions.size(); ++i) {
      if (i) out += ',';
      app_control::appendJsonString(out, r.actions[i]);
    }
    out += "]}";
  }
  out += "],\"limits\":";
  out += app_control::limitsJson();
  out += '}';
  return out;
}

Result<std::string> Broker::request(std::string_view payload) {
  auto parsed = KEL_TRY(app_control::parseRequest(payload));
  Channel* channel = nullptr;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return fail(Error::AppBusy);
    for (const auto& c : channels_) {
      if (c && c->registration_.app == parsed.app && c->isLive()) {
        channel = c.get();
        break;
      }
    }
    if (!channel) return fail(Error::AppUnavailable);
    // The count keeps the channel alive once the lock is dropped. From here each path must reach
    // release, so an unsupported action sets an error reply instead of returning early.
    ++channel->users_;
  }
  Result<std::string> reply = fail(Error::UnsupportedAppAction);
  if (channel->registration_.supports(parsed.action)) {
    reply = channel->exchange(parsed.body, io_ctx::systemClock().monotonicMs() + app_control::deadlineMs(parsed.action));
  }
  release(*channel);
  return reply;
}

Result<std::string> Broker::mintOnce(std::string_view body, std::int64_t deadline_ms) {
  Channel* channel = nullptr;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return fail(Error::AppBusy);
    std::size_t found = 0;
    for (const auto& c : channels_) {
      if (!c || !c->isLive() || !c->registration_.supportsName("mint")) continue;
      ++found;
      // Holds the last match, which is used only when exactly one was found.
      channel = c.get();
    }
    if (found == 0) return fail(Error::MintNoApp);
    if (found > 1) return fail(Error::MintAmbiguous);
    ++channel->users_;
  }
  Result<std::string> reply = fail(Error::UnsupportedAppAction);
  if (channel->registration_.supportsName("mint")) reply = channel->exchange(body, deadline_ms);
  release(*channel);
  return reply;
}

Result<std::string> Broker::mint(std::string_view body, std::int64_t spawn_not_after_ms) {
  constexpr std::int64_t kRetryMs = 10;
  // Retries stop at the spawn limit, while the exchange may run a little longer. With a limit of
  // 10000 the exchange deadline is 10250; a busy answer at 9990 is retried, one at 9991 is
  // returned and noted.
  const std::int64_t deadline = satAdd(spawn_not_after_ms, 250);
  for (;;) {
    auto reply = mintOnce(body, deadline);
    if (!reply && reply.error() == Error::AppBusy && io_ctx::systemClock().monotonicMs() + kRetryMs <= spawn_not_after_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
      continue;
    }
    if (!reply) {
      noteMintRefusal(errorName(reply.error()));
      return reply;
    }
    // A refusal inside a well-formed reply is noted by its reason, or as "unknown" when it gives
    // none. The reply goes back unchanged either way, and one that does not parse is returned
    // without a note.
    if (auto parsed = app_mint::parseReply(*reply); parsed && parsed->kind != app_mint::ReplyKind::spawned)
      noteMintRefusal(parsed->reason ? std::string_view(*parsed->reason) : std::string_view("unknown"));
    return reply;
  }
}

void Broker::noteMintRefusal(std::string_view text) {
  std::lock_guard lock(mutex_);
  last_mint_refusal_.set(text, io_ctx::systemClock().wallMs());
}

std::string Broker::mintStatus() {
  std::size_t apps = 0, other = 0;
  std::optional<Error> refusal;
  std::int64_t refusal_at = 0;
  app_mint::RefusalNote note;
  {
    // Waits for the mutex instead of answering AppBusy, as this call has no error to return. The
    // notes are copied out so the JSON is built without holding it.
    std::lock_guard lock(mutex_);
    for (const auto& c : channels_) {
      if (!c || !c->isLive()) continue;
      // Mint apps are counted, not just detected: 0 matches MintNoApp and 2 or more matches
      // MintAmbiguous.
      ++(c->registration_.supportsName("mint") ? apps : other);
    }
    refusal = last_refusal_;
    refusal_at = last_refusal_at_ms_;
    note = last_mint_refusal_;
  }
  std::string out = "{\"schema\":1,\"kind\":\"mint_status\",\"apps\":" + std::to_string(apps) +
                    ",\"other_apps\":" + std::to_string(other);
  if (refusal) {
    out += ",\"last_refusal\":";
    app_control::appendJsonString(out, errorName(*refusal));
    out += ",\"last_refusal_at_ms\":" + std::to_string(refusal_at);
  }
  if (auto reason = note.reason()) {
    out += ",\"last_mint_refusal\":";
    app_control::appendJsonString(out, *reason);
    out += ",\"last_mint_refusal_at_ms\":" + std::to_string(note.at_ms);
  }
  out += '}';
  return out;
}

#if defined(KEL_TEST_SEAMS)
const app_control::Registration& Channel::registration() const { return registration_; }
#endif

}  // namespace kel::app_broker
