// The shell_watch stream: request, setup, hub attach, the pump that relays
// and re-anchors hub frames, journal replay and catch-up, heartbeats,
// probes and client replies. One stream per RPC worker thread.
#include "daemon/watch_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "app/presentation_host.h"
#include "app/presentation_json.h"
#include "app/presentation_wire.h"
#include "base/posix_compat.h"
#include "daemon/watch_hub.h"
#include "state/epoch.h"
#include "state/session_state.h"
#include "state/watch.h"

namespace kel::watch_stream {

namespace {

constexpr auto log = log::scoped("libkel");
constexpr auto rpc_log = log::scoped("rpc");
constexpr std::uint8_t kMethod = 11;
// One less than the 1048576 that the length field may hold, since that field also counts the
// method byte.
constexpr std::size_t kMaxPayload = 1048575;
constexpr std::size_t kReplyPayloadMax = 256;
// Four length bytes, one method byte and the largest accepted reply body: 261 bytes, so one whole
// reply always fits.
constexpr std::size_t kReplyBufferMax = 5 + kReplyPayloadMax;
constexpr std::uint32_t kHubFrameMax = 64u << 20;

using Json = watch::Json;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// ---- request members read by the daemon ------------------------------------------------

Result<std::optional<std::string>> identityField(const Json& doc, std::string_view key) {
  const Json* v = doc.find(key);
  // Absent and null both mean "not given". An empty string is not the same thing: it is refused,
  // as is a value over 256 bytes.
  if (!v || v->isNull()) return std::optional<std::string>{};
  if (!v->isString() || v->text.empty() || v->text.size() > 256) return fail(Error::InvalidWatchAckClient);
  return std::optional<std::string>{v->text};
}

Result<bool> bootstrapField(const Json& doc) {
  const Json* v = doc.find("bootstrap");
  if (!v) return false;
  // Null is refused here, unlike in identityField: the member is either absent or exactly
  // "snapshot".
  if (!v->isString() || v->text != "snapshot") return fail(Error::InvalidWatchBootstrap);
  return true;
}

// The client of this system writes `true`; the integer 1 is the stream's
// own form. Both turn liveness on.
Result<bool> livenessField(const Json& doc) {
  const Json* v = doc.find("liveness");
  if (!v) return false;
  if (v->isInteger() && v->integer == 1) return true;
  if (v->isBool() && v->boolean) return true;
  // False, 0 and null are errors, not a way to say "off"; a client that wants no liveness leaves
  // the member out.
  return fail(Error::InvalidWatchLiveness);
}

// The app run id of a valid opt-in; none without one. The request is read
// again by the presentation reader, within limits as wide as the frame,
// so that the opt-in has one decoder.
Result<std::optional<std::string>> presentationField(const Json& doc, std::string_view payload) {
  if (!doc.find("presentation")) return std::nullopt;
  const presentation_json::Limits limits{payload.size(), payload.size(), 0xFFFF, 16};
  auto parsed = presentation_json::parse(payload, limits);
  // Out of memory keeps its own name, so it is not reported as a bad request.
  if (!parsed) return fail(parsed.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidWatchPresentation);
  auto object = parsed->root().object("presentation");
  if (!object) return fail(Error::InvalidWatchPresentation);
  auto run = presentation_wire::decodeWatchOptIn(*object);
  if (!run) return fail(Error::InvalidWatchPresentation);
  return std::optional<std::string>(std::move(*run));
}

// A stream's presentation subscription: the owner queues events and writes
// one byte to the wake pipe; the stream pulls and relays them.
class PresentationStream {
 public:
  ~PresentationStream() { close(); }
  // Refusals are logged and the stream goes on without presentation.
  Result<void> open(presentation_host::Host& host, std::string_view app_run) {
    int p[2];
    // The read end must not block, because flush reads until the pipe is empty and would otherwise
    // hang there. Both ends stay owned by this object; the host is only lent the write end.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::SystemResources);
    auto id = host.subscribe(app_run, p[1]);
    if (!id) {
      log.warn("presentation subscription refused err={}", errorName(id.error()));
      ::close(p[0]);
      ::close(p[1]);
      return {};
    }
    // Set only once the subscription exists. A null host_ is how flush and close know there is
    // nothing to pull or unsubscribe, and wakeFd is then -1.
    host_ = &host;
    id_ = std::move(*id);
    pipe_[0] = p[0];
    pipe_[1] = p[1];
    return {};
  }
  int wakeFd() const { return pipe_[0]; }
  // Relays every queued event; false when a write fails (the stream ends).
  Result<bool> flush(int fd) {
    if (!host_) return true;
    char drain[64];
    // The pipe is emptied before the queue is read. An event queued afterwards leaves a fresh byte
    // behind and wakes the next poll; in the other order its byte could be swallowed while the
    // event stayed queued. The number of bytes does not matter.
    while (::read(pipe_[0], drain, sizeof drain) > 0) {
    }
    for (;;) {
      auto next = host_->owner().nextEvent(id_);
      // A lost subscription ends its stream once drained.
      if (next.kind == presentation::Next::Kind::closed) return false;
      if (next.kind == presentation::Next::Kind::empty) return true;
      std::array<char, presentation_wire::kEventMax> buf;
      auto text = KEL_TRY(presentation_wire::encodeEvent(*next.frame, buf));
      if (!KEL_TRY(writeShellWatchFrame(fd, text))) return false;
    }
  }
  void close() {
    // Unsubscribe before closing, since the owner was given the write end's number and the process
    // may reuse that number once it is closed. A second call finds host_ null and both descriptors
    // at -1 and does nothing.
    if (host_) host_->owner().unsubscribe(id_);
    host_ = nullptr;
    for (int& f : pipe_) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }

 private:
  presentation_host::Host* host_ = nullptr;
  std::string id_;
  int pipe_[2] = {-1, -1};
};

// ---- the snapshot lease -------------------------------------------------------------------

struct Lease {
  // run goes from none to reconciling when it pins retention, then either releases the lease or
  // moves it to awaiting_apply. Only in that last state do cursor and deadline_ms mean anything.
  enum class Kind : std::uint8_t { none, reconciling, awaiting_apply } kind = Kind::none;
  int fd = -1;
  // The journal position the client must repeat in its snapshot_applied reply.
  std::uint64_t cursor = 0;
  std::int64_t deadline_ms = 0;

  void awaitApply(std::uint64_t c, std::int64_t deadline) {
    kind = Kind::awaiting_apply;
    cursor = c;
    deadline_ms = deadline;
  }
  bool awaiting() const { return kind == Kind::awaiting_apply; }
  bool expired(std::int64_t now) const { return awaiting() && now >= deadline_ms; }
  // At least 1, so a deadline that has passed never gives poll a zero or negative timeout.
  std::int64_t msUntilDeadline(std::int64_t now) const { return std::max<std::int64_t>(1, deadline_ms - now); }
  // Can be called repeatedly: the destructor runs it again after an acknowledged lease has already
  // been let go.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    kind = Kind::none;
  }
  ~Lease() { release(); }
};

// State of the numbered probes. A probe is outstanding while sent_seq is above answered_seq, for
// example sent 3 and answered 2; sent_seq 0 means none has gone out yet. livenessChecks never
// sends a new probe while one is outstanding.
struct Liveness {
  std::int64_t probe_ms = 0;
  std::int64_t ack_ms = 0;
  std::uint64_t sent_seq = 0;
  std::uint64_t answered_seq = 0;
  std::int64_t sent_ms = 0;
  // Bytes read from the client but not yet a whole frame; they carry over from one readReplies
  // call to the next.
  std::string replies;
  // Set by readReplies and settled by livenessChecks, which either acknowledges the lease with it
  // or ends the stream.
  std::optional<std::uint64_t> applied_snapshot;
};

// With snapshot, the hub's snapshot covers everything up to high_water and no journal is replayed
// at its end. With resume, the journal entries after the request's since, up to high_water, are
// replayed.
enum class StartKind : std::uint8_t { snapshot = 0, resume = 1 };
struct Start {
  std::uint64_t high_water = 0;
  StartKind kind = StartKind::snapshot;
};

// ---- slot metadata ---------------------------------------------------------------------

// The object rewritten with "prefix" and "creation_epoch" from the slot
// whose backing id is its "name", when the daemon state has one.
Result<std::string> withSlotMetadata(std::string_view home, std::string_view payload,
                                     std::optional<session_state::SessionState>& state) {
  Json doc = KEL_TRY(watch::parseJson(payload));
  if (!doc.isObject()) return std::string(payload);
  const Json* t = doc.find("t");
  const Json* name = doc.find("name");
  if (!t || !t->isString() || !(t->text == "shell" || t->text == "shell_created" || t->text == "shell_died") ||
      !name || !name->isString())
    return std::string(payload);
  // Read on first need and kept in the caller's optional, so a run of frames shares one read. The
  // caller must reset it to see later changes to the slots.
  if (!state) state = KEL_TRY_DROP_PATH(session_state::readDaemonState(home));
  const session_state::ShellSlot* slot = nullptr;
  for (const auto& s : state->shell_slots) {
    if (s.backing_id == name->text) {
      slot = &s;
      break;
    }
  }
  if (!slot) return std::string(payload);
  std::optional<std::string_view> prefix, creation;
  // An oversized value counts as missing; the frame still goes out, with whatever the other value
  // adds.
  if (slot->shell_prefix && slot->shell_prefix->size() <= 256) prefix = *slot->shell_prefix;
  if (slot->creation_epoch && slot->creation_epoch->size() <= 256) creation = *slot->creation_epoch;
  if (!prefix && !creation) return std::string(payload);
  std::string out = "{";
  bool first = true;
  for (const auto& m : doc.members) {
    // A member is dropped only when a replacement follows, so the key never appears twice and an
    // old value survives when the slot has none.
    if ((prefix && m.name == "prefix") || (creation && m.name == "creation_epoch")) continue;
    if (!first) out += ',';
    first = false;
    KEL_TRY_VOID(watch::appendJsonString(out, m.name));
    out += ':';
    // The value's own bytes are copied by their span in the payload, so numbers and nested objects
    // keep their exact form.
    out += payload.substr(m.value.begin, m.value.end - m.value.begin);
  }
  // The leading comma is correct because "t" and "name" were required above and have been copied.
  // With slot prefix "p", {"t":"shell","name":"a","prefix":"old"} becomes
  // {"t":"shell","name":"a","prefix":"p"}.
  if (prefix) {
    out += ",\"prefix\":";
    KEL_TRY_VOID(watch::appendJsonString(out, *prefix));
  }
  if (creation) {
    out += ",\"creation_epoch\":";
    KEL_TRY_VOID(watch::appendJsonString(out, *creation));
  }
  out += '}';
  return out;
}

// ---- the stream ----------------------------------------------------------------------------

class Stream {
 public:
  Stream(Environment& host, int fd) : host_(host), fd_(fd) {}
  ~Stream() {
    // The registry was given a reference to this Claim, so it has to let go before the object is
    // destroyed.
    if (claim_) host_.registry->release(*claim_);
  }
  Result<void> run(std::string_view payload);

 private:
  Result<void> attach();
  // True when the hub closed before its first frame.
  Result<bool> pump(int hub_fd);
  // False to end the stream; the frame is handled or dropped.
  Result<bool> hubFrame(std::string_view payload);
  Result<bool> replay(std::uint64_t after, std::optional<std::uint64_t> negotiated);
  Result<bool> catchUp();
  Result<bool> livenessChecks();
  bool readReplies(bool allow_snapshot);
  Result<bool> write(std::string_view payload) { return writeShellWatchFrame(fd_, payload); }
  // The flag is atomic because it is set from outside this stream; the stream only polls it, in
  // attach and in each pump pass.
  bool superseded() const { return claim_ && claim_->superseded.load(); }
  // True when the request asked for a bootstrap. Such a stream gets slot metadata, and an overflow
  // frame when its position in the journal can no longer be served.
  bool negotiated() const { return start_.has_value(); }

  Environment& host_;
  int fd_;
  watch::Request request_;
  std::optional<Start> start_;
  std::optional<Liveness> liveness_;
  std::unique_ptr<Claim> claim_;
  Lease lease_;
  std::int64_t idle_ms_ = 120000;
  std::size_t batch_ = 256;

  // Pump state of one hub connection.
  std::uint64_t delivered_ = 0;
  // False while the hub's snapshot is still arriving; hubFrame sets it at snapshot_end. Catch-up
  // runs only after that.
  bool live_ = false;
  // True once a hub frame has been relayed. From then on a lost hub ends the stream, since a new
  // attach would start a second snapshot on the same connection.
  bool received_ = false;
  std::int64_t last_activity_ = 0;
  std::int64_t last_heartbeat_ = 0;
  std::int64_t last_catchup_ = 0;
  // Two caches of the daemon state with different lifetimes: this one lasts for the whole
  // snapshot, while live_state_ is dropped on every pump pass so that live frames see current
  // slots.
  std::optional<session_state::SessionState> snapshot_state_;
  std::optional<session_state::SessionState> live_state_;
  PresentationStream presentation_;
};

Result<void> Stream::run(std::string_view payload) {
  idle_ms_ = idleMsFromEnv();
  (void)posix_compat::setWriteTimeout(fd_, 5000);
  // The descriptor belongs to the caller, so its flags are put back by Restore on every way out,
  // errors included.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::DescriptorFlagsFailed);
  struct Restore {
    int fd, flags;
    ~Restore() { (void)::fcntl(fd, F_SETFL, flags); }
  } restore{fd_, flags};

  Json doc = KEL_TRY(watch::parseJson(payload));
  if (!doc.isObject()) return fail(Error::InvalidWatchRequest);
  request_ = KEL_TRY(watch::parseRequest(payload));
  auto ack_client = KEL_TRY(identityField(doc, "ack_client"));
  if (request_.subscriber.size() > 256) return fail(Error::InvalidWatchAckClient);
  auto instance = KEL_TRY(identityField(doc, "stream_instance"));
  bool bootstrap = KEL_TRY(bootstrapField(doc));
  bool liveness = KEL_TRY(livenessField(doc));
  auto app_run = KEL_TRY(presentationField(doc, payload));
  batch_ = watch::queueMaxFromEnv();

  // An acknowledging bootstrap client gets liveness even without asking: its snapshot_applied
  // reply is read only by the liveness code, and a stream without it ends as soon as the client
  // sends anything.
  if (liveness || (ack_client && bootstrap)) {
    liveness_.emplace();
    liveness_->probe_ms = host_.budgets.probe_ms;
    liveness_->ack_ms = host_.budgets.ack_ms;
  }
  if (ack_client) {
    // Pinned before the journal bounds are read and held until the start position is acknowledged,
    // either below or when the client reports the snapshot applied.
    lease_.fd = KEL_TRY(pinSnapshotRetention(host_.home));
    lease_.kind = Lease::Kind::reconciling;
    claim_ = std::make_unique<Claim>();
    claim_->ack_client = *ack_client;
    claim_->subscriber = request_.subscriber;
    claim_->instance = instance;
    if (auto r = host_.registry->claim(*claim_); !r) {
      // Dropped so that the destructor does not release a claim the registry turned down.
      claim_.reset();
      return fail(r.error());
    }
  }
  // Without a presentation host a valid opt-in is accepted and carries nothing.
  if (app_run && host_.presentation) KEL_TRY_VOID(presentation_.open(*host_.presentation, *app_run));
  // Runs before the bounds are read, so that whatever it adds to the journal counts in high_water.
  if (host_.reconcile) host_.reconcile();
  auto bounds = KEL_TRY_DROP_PATH(epoch::readJournalBounds(host_.home));
  if (bootstrap) {
    Start s{bounds.high_water, StartKind::snapshot};
    // The oldest since that can still resume is one before the first entry, because replay starts
    // after since. With start_cursor 41 and high_water 60, since 40 resumes with 41 to 60, while
    // 39 and 61 get a snapshot. The zero case avoids unsigned wrap-around.
    std::uint64_t floor = bounds.start_cursor == 0 ? 0 : bounds.start_cursor - 1;
    if (!bounds.prefix_only && request_.since != 0 && request_.since <= bounds.high_water && request_.since >= floor)
      s.kind = StartKind::resume;
    start_ = s;
  }
  if (claim_) {
    if (start_ && start_->kind == StartKind::snapshot) {
      // The client's time to apply the snapshot starts now, so connecting to the hub and relaying
      // the snapshot both count against it.
      lease_.awaitApply(start_->high_water, io_ctx::systemClock().wallMs() + host_.budgets.snapshot_apply_ms);
    } else {
      // A client that already holds everything up to since has nothing to apply, so its position
      // is acknowledged at once and the lease is not needed.
      host_.registry->acknowledge(host_.home, *claim_, request_.since, bounds.high_water);
      lease_.release();
    }
  }
  return attach();
}

// Errors meaning the connection was lost or never made, where another attempt may reach a working
// hub. WatchHubDisconnected and WouldBlock are not among them and end attach at once.
bool retryableAttach(Error e) {
  return e == Error::BrokenPipe || e == Error::NotOpenForWriting || e == Error::ConnectionResetByPeer ||
         e == Error::ConnectionRefused || e == Error::SocketNotConnected || e == Error::SessionAbsent ||
         e == Error::Transport || e == Error::Closed;
}

Result<void> sendHubRequest(int hub_fd, std::string_view request) {
  if (request.size() > 0xFFFFFFFFu) return fail(Error::MessageTooLarge);
  KEL_TRY_VOID(posix_compat::setNonblocking(hub_fd));
  std::string frame;
  // The header is eight bytes: tag, little-endian length, three zero bytes. A request of 300 bytes
  // has the length bytes 2C 01 00 00. pump reads hub frames with the same layout; the client side
  // uses a different, big-endian one.
  frame += static_cast<char>(watch::kHubFrameTag);
  auto len = static_cast<std::uint32_t>(request.size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((len >> (8 * i)) & 0xFF);
  frame.append(3, '\0');
  frame += request;
  std::string_view rest = frame;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed hub into EPIPE, which can be retried, instead of a SIGPIPE to
    // the daemon.
    ssize_t n = ::send(hub_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // One second for each wait, not for the whole request: a hub that keeps taking bytes is
        // given more time.
        auto ready = posix_compat::pollUntil(hub_fd, POLLOUT, io_ctx::systemClock().monotonicMs() + 1000);
        if (!ready || !*ready) return fail(Error::WouldBlock);
        continue;
      }
      return fail(errno_error::fromErrno(errno,
                                         {{EPIPE, Error::BrokenPipe},
                                          {ECONNRESET, Error::ConnectionResetByPeer},
                                          {ENOTCONN, Error::SocketNotConnected},
                                          {EBADF, Error::NotOpenForWriting}},
                                         Error::Unexpected));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> Stream::attach() {
  std::string hub_request = KEL_TRY(watch::encodeWatchRequest(request_, true));
  // The three attempts are shared by failed sends and by hubs that close before their first frame.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (host_.shutting_down && host_.shutting_down->load()) return {};
    // The lease outlives a single hub connection, so its deadline is checked here as well as
    // inside pump.
    if (lease_.expired(io_ctx::systemClock().wallMs())) {
      log.info("watch stream snapshot unapplied before hub attach subscriber={}", text_sanitize::escapeControlsForLog(request_.subscriber));
      return {};
    }
    if (superseded()) {
      log.info("watch stream superseded subscriber={}", text_sanitize::escapeControlsForLog(request_.subscriber));
      return {};
    }
    Result<int> hub = host_.connect_hub ? host_.connect_hub() : Result<int>(fail(Error::WatchHubDisconnected));
    // One byte on this descriptor signals that the daemon should retire; a failed write is
    // ignored. The stream itself still fails with this error, which is not a retryable one.
    if (!hub && hub.error() == Error::WatchHubImageUnavailable && host_.retire_wake_fd) {
      rpc_log.warn("[kel-daemon] retiring: watch hub image unavailable pid={}", ::getpid());
      (void)!::write(*host_.retire_wake_fd, "w", 1);
    }
    Result<void> sent = hub ? sendHubRequest(*hub, hub_request) : Result<void>(fail(hub.error()));
    if (!sent) {
      if (hub) ::close(*hub);
      if (retryableAttach(sent.error()) && attempt < 3) {
        log.info("watch hub attach retry subscriber={} attempt={} err={}", text_sanitize::escapeControlsForLog(request_.subscriber), attempt,
                 errorName(sent.error()));
        continue;
      }
      return fail(sent.error());
    }
    auto pumped = pump(*hub);
    ::close(*hub);
    if (!pumped) return fail(pumped.error());
    // False means the stream is over. True means no hub frame reached the client, so connecting
    // again cannot repeat a snapshot.
    if (!*pumped) return {};
    if (attempt < 3)
      log.info("watch hub closed before first frame, retrying subscriber={} attempt={}", text_sanitize::escapeControlsForLog(request_.subscriber), attempt);
  }
  return {};
}

// Writes the journal events after the given cursor up to a fixed target, one batch at a time.
// False means the stream must end, because a write failed or an overflow was sent. delivered_
// moves only when the whole range is done. The parameter named negotiated is the target agreed for
// a bootstrap stream, and hides the method of that name.
Result<bool> Stream::replay(std::uint64_t after, std::optional<std::uint64_t> negotiated) {
  // A corrupt lifecycle journal does not stop the replay of what has already been mirrored; any
  // other error does.
  if (auto r = epoch::mirrorPendingLifecycle(host_.home); !r && r.error() != Error::CorruptLifecycleJournal)
    return fail(name_refusal::dropPath(r.error()));
  // Fixed before the loop, so a journal that keeps growing cannot prolong the replay; later
  // entries are left to catchUp.
  std::uint64_t target = negotiated ? *negotiated : KEL_TRY(epoch::journalHighWater(host_.home));
  epoch::ReplayFrom from{epoch::ReplayFrom::Kind::resume_after, after};
  bool warned = false;
  while (true) {
    auto batch = KEL_TRY(epoch::loadJournalReplaySinceLimit(host_.home, from, batch_, target));
    // The entries right after the cursor have been compacted away. A bootstrap client is told by
    // an overflow frame and the stream ends; an older-style client is served what the batch holds,
    // with one warning in the log.
    if (batch.snapshot_required) {
      if (negotiated) {
        (void)KEL_TRY(write("{\"t\":\"overflow\"}"));
        return false;
      }
      if (!warned) {
        log.warn("watch replay cursor predates compacted journal since={} start={}; serving snapshot tail", after,
                 batch.journal_start_cursor);
        warned = true;
      }
    }
    std::optional<session_state::SessionState> state;
    for (const auto& entry : batch.entries) {
      // Alternatives 0 and 1 carry a shell name and are filtered by the subscriber's prefix;
      // alternative 2 goes to every subscriber.
      if (entry.event.index() != 2) {
        std::string_view name = entry.event.index() == 0 ? std::string_view(std::get<0>(entry.event).name)
                                                         : std::string_view(std::get<1>(entry.event).name);
        if (!name.starts_with(request_.prefix)) continue;
      }
      std::string text = epoch::encodeJournalEvent(entry);
      if (negotiated) text = KEL_TRY(withSlotMetadata(host_.home, text, state));
      if (!KEL_TRY(write(text))) return false;
    }
    // Checked after the loop above, so the entries loaded ahead of the corruption still reach the
    // client.
    if (batch.corruption) return fail(Error::CorruptLifecycleJournal);
    if (batch.complete) {
      delivered_ = target;
      return true;
    }
    std::uint64_t start_after = from.cursor;
    // Each unfinished batch must end beyond the cursor it began from. Continuing after 100 with a
    // last entry of 100 would load the same batch forever, so it is an error.
    if (batch.entries.empty() || batch.entries.back().cursor <= start_after)
      return fail(Error::JournalReplayMadeNoProgress);
    from = {epoch::ReplayFrom::Kind::continue_after, batch.entries.back().cursor};
  }
}

Result<bool> Stream::catchUp() {
  if (host_.reconcile) host_.reconcile();
  std::uint64_t high = KEL_TRY(epoch::journalHighWater(host_.home));
  // The client has been given a position the journal no longer reaches, so cursors can't be
  // compared any more. Without a bootstrap nothing is sent and the stream goes on.
  if (negotiated() && delivered_ > high) {
    (void)KEL_TRY(write("{\"t\":\"overflow\"}"));
    return false;
  }
  if (high > delivered_) {
    std::optional<std::uint64_t> hw;
    if (negotiated()) hw = high;
    if (!KEL_TRY(replay(delivered_, hw))) return false;
    delivered_ = high;
    last_activity_ = io_ctx::systemClock().wallMs();
  }
  // Set even when nothing was new, so the next check is a full interval away.
  last_catchup_ = io_ctx::systemClock().wallMs();
  return true;
}

// The hub's creation or death with its deaths-journal cursor, replaced by
// the events journal's replay form; none when the frame is dropped.
Result<std::optional<std::string>> reanchor(std::string_view home, std::string_view payload) {
  Json doc = KEL_TRY(watch::parseJson(payload));
  if (!doc.isObject()) return std::optional<std::string>{std::string(payload)};
  const Json* t = doc.find("t");
  if (!t || !t->isString() || (t->text != "shell_created" && t->text != "shell_died"))
    return std::optional<std::string>{std::string(payload)};
  const Json* c = doc.find("cursor");
  if (!c) return fail(Error::MissingLifecycleCursor);
  // Negative values are refused before the cast, which would turn -1 into a huge cursor.
  if (!c->isInteger() || c->integer < 0) return fail(Error::InvalidLifecycleCursor);
  auto source = static_cast<std::uint64_t>(c->integer);
  // The lookups below search the events journal, so the lifecycle entry must be mirrored into it
  // first.
  KEL_TRY_VOID_DROP_PATH(epoch::mirrorPendingLifecycle(home));
  if (t->text == "shell_died") {
    std::string active = epoch::joinPath(epoch::watchDirPath(home), epoch::kActiveJournal);
    return KEL_TRY(epoch::cachedDeathPayloadDup(active, source));
  }
  auto events = KEL_TRY(epoch::loadJournalEventsSince(home, 0));
  for (const auto& e : events) {
    // Matched by source cursor, not by name. A creation the hub numbers 7 is found as the entry
    // whose source_cursor is 7, and goes out with that entry's own journal cursor, the numbering a
    // client can resume from.
    if (e.event.index() == 0 && std::get<0>(e.event).source_cursor == source)
      return std::optional<std::string>{epoch::encodeJournalEvent(e)};
  }
  return fail(Error::MirroredCreationNotFound);
}

Result<std::string> snapshotBegin(std::string_view home, std::string_view payload, const std::optional<Start>& start) {
  std::string stamp = KEL_TRY_DROP_PATH(epoch::readStamp(home));
  Json doc = KEL_TRY(watch::parseJson(payload));
  const Json* t = doc.isObject() ? doc.find("t") : nullptr;
  const Json* sub = doc.isObject() ? doc.find("sub_id") : nullptr;
  // hubFrame picks this frame by a text search, so its real type is confirmed here before it is
  // rewritten.
  if (!t || !t->isString() || t->text != "snapshot_begin" || !sub || !sub->isString())
    return fail(Error::InvalidWatchSnapshot);
  // Built anew instead of edited: sub_id is the only member carried over from the hub's frame.
  std::string out = "{\"t\":\"snapshot_begin\",\"sub_id\":";
  KEL_TRY_VOID(watch::appendJsonString(out, sub->text));
  out += ",\"journal_schema\":{\"major\":2,\"minor\":0},\"live_epoch\":";
  KEL_TRY_VOID(watch::appendJsonString(out, stamp));
  // Only bootstrap clients get these two members. high_water is also the cursor that an
  // acknowledging client sends back, so a start at 60 is answered by snapshot_applied with cursor
  // 60.
  if (start) {
    out += ",\"high_water\":" + std::to_string(start->high_water);
    out += start->kind == StartKind::snapshot ? ",\"start\":\"snapshot\"" : ",\"start\":\"resume\"";
  }
  out += '}';
  return out;
}

Result<bool> Stream::hubFrame(std::string_view payload) {
  // The hub serves its most watchers: this stream ends with that as its
  // error, which the subscriber reads.
  if (watch::refusedReason(payload)) {
    rpc_log.warn("watch hub refused subscriber={} err={}", text_sanitize::escapeControlsForLog(request_.subscriber), errorName(Error::WatchHubFull));
    return fail(Error::WatchHubFull);
  }
  auto text = KEL_TRY(reanchor(host_.home, payload));
  // A dropped frame counts neither as activity nor as the first frame received.
  if (!text) return true;
  if (contains(*text, "\"t\":\"snapshot_begin\"")) *text = KEL_TRY(snapshotBegin(host_.home, *text, start_));
  if (negotiated()) *text = KEL_TRY(withSlotMetadata(host_.home, *text, live_ ? live_state_ : snapshot_state_));
  // The journal is replayed before snapshot_end is written, so the client gets the missed events
  // while its snapshot is still open. A snapshot start replays nothing, as its snapshot already
  // covers high_water.
  if (!live_ && contains(*text, "\"t\":\"snapshot_end\"")) {
    if (!start_) {
      if (!KEL_TRY(replay(request_.since, std::nullopt))) return false;
    } else if (start_->kind == StartKind::resume) {
      if (!KEL_TRY(replay(request_.since, start_->high_water))) return false;
    }
    snapshot_state_.reset();
    live_ = true;
    last_catchup_ = io_ctx::systemClock().wallMs();
  }
  if (!KEL_TRY(write(*text))) return false;
  last_activity_ = io_ctx::systemClock().wallMs();
  // The overflow is relayed first, so the client learns why the stream ends.
  if (contains(*text, "\"t\":\"overflow\"")) return false;
  received_ = true;
  return true;
}

Result<bool> Stream::livenessChecks() {
  Liveness& l = *liveness_;
  std::int64_t now = io_ctx::systemClock().wallMs();
  bool outstanding = l.sent_seq > l.answered_seq;
  bool expired = outstanding && now - l.sent_ms > l.ack_ms;
  // A reply may have arrived while the stream was busy writing, so the socket is read once more
  // before a missed deadline is held against the client.
  if (expired || (lease_.expired(now) && !l.applied_snapshot)) {
    if (!readReplies(lease_.awaiting())) return false;
  }
  if (l.applied_snapshot) {
    // Only the exact cursor of a waiting lease counts; a different cursor, or one with no lease
    // waiting, ends the stream.
    if (lease_.awaiting() && *l.applied_snapshot == lease_.cursor) {
      host_.registry->acknowledge(host_.home, *claim_, lease_.cursor, lease_.cursor);
      lease_.release();
      l.applied_snapshot.reset();
    } else {
      return false;
    }
  }
  if (lease_.expired(now)) {
    log.info("watch stream snapshot unapplied at deadline subscriber={} cursor={}", text_sanitize::escapeControlsForLog(request_.subscriber), lease_.cursor);
    return false;
  }
  // Computed again, because the read above may have brought the pong. With ack_ms 3000 and a probe
  // sent at 10000, the stream survives 13000 and ends from 13001.
  outstanding = l.sent_seq > l.answered_seq;
  if (outstanding && now - l.sent_ms > l.ack_ms) {
    log.info("watch stream probe unanswered subscriber={} seq={} ack_ms={}", text_sanitize::escapeControlsForLog(request_.subscriber), l.sent_seq, l.ack_ms);
    return false;
  }
  // A bootstrap stream holds back its first probe until the snapshot has ended; others are probed
  // at once. The interval runs from the last send, not from its answer.
  if ((live_ || !negotiated()) && (l.sent_seq == 0 || now - l.sent_ms >= l.probe_ms) && !outstanding) {
    l.sent_seq += 1;
    l.sent_ms = now;
    if (!KEL_TRY(write("{\"t\":\"heartbeat\",\"seq\":" + std::to_string(l.sent_seq) + "}"))) return false;
  }
  return true;
}

// Reads what the client has sent without blocking and records it in liveness_; deadlines are left
// to livenessChecks. False ends the stream. Pongs and the snapshot are stored only after all
// frames of this call have parsed, so a bad frame or a close discards the good ones before it.
bool Stream::readReplies(bool allow_snapshot) {
  Liveness& l = *liveness_;
  std::optional<Error> ended;
  std::optional<std::uint64_t> snapshot;
  std::uint64_t max_pong = 0;
  bool twice = false;
  // At most four reads per call, so a client that never stops sending cannot keep the pump from
  // the hub.
  for (int reads = 0; reads < 4 && !ended; ++reads) {
    char buf[kReplyBufferMax];
    std::size_t room = kReplyBufferMax - l.replies.size();
    if (room == 0) break;
    ssize_t n = ::recv(fd_, buf, room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ended = errno_error::fromErrno(errno, {{ECONNRESET, Error::WatchClientClosed}}, Error::Unexpected);
      break;
    }
    if (n == 0) {
      ended = Error::WatchClientClosed;
      break;
    }
    l.replies.append(buf, static_cast<std::size_t>(n));
    while (!ended && l.replies.size() >= 5) {
      const auto* h = reinterpret_cast<const std::uint8_t*>(l.replies.data());
      // The big-endian length counts the method byte but not itself. {"t":"pong","seq":7} is 20
      // bytes, so its length is 21 and the frame takes 25.
      std::uint32_t len = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | h[3];
      if (len < 1 || len > 1048576 || h[4] != kMethod || len - 1 > kReplyPayloadMax) {
        ended = Error::WatchClientFrameInvalid;
        break;
      }
      // Checked after the limits above, so an oversized frame is refused from its header without
      // waiting for its body.
      if (l.replies.size() < 4 + len) break;
      std::string body = l.replies.substr(5, len - 1);
      l.replies.erase(0, 4 + len);
      auto doc = watch::parseJson(body);
      const Json* t = doc && doc->isObject() ? doc->find("t") : nullptr;
      if (!t || !t->isString()) {
        ended = Error::WatchClientFrameInvalid;
        break;
      }
      if (t->text == "pong") {
        const Json* seq = doc->find("seq");
        // Probe numbers start at 1, so a zero cannot answer any probe.
        if (!seq || !seq->isInteger() || seq->integer < 1) {
          ended = Error::WatchClientFrameInvalid;
          break;
        }
        // Only the highest number matters: a pong also settles every earlier probe.
        max_pong = std::max(max_pong, static_cast<std::uint64_t>(seq->integer));
      } else if (t->text == "snapshot_applied") {
        const Json* c = doc->find("cursor");
        std::uint64_t value = 0;
        bool ok = false;
        if (c && c->isInteger() && c->integer >= 0) {
          value = static_cast<std::uint64_t>(c->integer);
          ok = true;
        } else if (c && c->kind == Json::Kind::Float && !c->text.empty()) {
          // A number that is not held as an integer is still accepted when its text is plain
          // digits that fit 64 unsigned bits. "1.5" is refused, because parsing stops at the point
          // and not at the end.
          auto [p, ec] = std::from_chars(c->text.data(), c->text.data() + c->text.size(), value);
          ok = ec == std::errc() && p == c->text.data() + c->text.size();
        }
        // Two snapshot_applied frames in one call are a protocol error, even with the same cursor.
        if (!ok || snapshot) {
          ended = Error::WatchClientFrameInvalid;
          twice = snapshot.has_value();
          break;
        }
        snapshot = value;
      } else {
        ended = Error::WatchClientFrameInvalid;
      }
    }
  }
  (void)twice;
  if (ended) {
    log.info("watch stream client frame ended stream subscriber={} err={}", text_sanitize::escapeControlsForLog(request_.subscriber), errorName(*ended));
    return false;
  }
  if (snapshot) {
    // Refused when no lease can take it, or when an earlier one has not been settled yet.
    if (!allow_snapshot || l.applied_snapshot) return false;
    l.applied_snapshot = snapshot;
  }
  if (max_pong > 0) {
    // A pong for a probe that was never sent cannot be genuine progress, so it ends the stream
    // instead of raising answered_seq.
    if (max_pong > l.sent_seq) {
      log.info("watch stream client frame ended stream subscriber={} err=WatchPongUnknownSeq seq={}",
               text_sanitize::escapeControlsForLog(request_.subscriber), max_pong);
      return false;
    }
    l.answered_seq = std::max(l.answered_seq, max_pong);
  }
  return true;
}

Result<bool> Stream::pump(int hub_fd) {
  // For a snapshot start, everything up to high_water counts as delivered by the snapshot itself,
  // and the first catch-up continues from there.
  delivered_ = start_ && start_->kind == StartKind::snapshot ? start_->high_water : request_.since;
  // attach may call pump again on a new hub connection, so nothing from the last one may remain.
  live_ = false;
  received_ = false;
  last_activity_ = last_heartbeat_ = last_catchup_ = io_ctx::systemClock().wallMs();
  snapshot_state_.reset();
  std::string buf;
  while (true) {
    if (host_.shutting_down && host_.shutting_down->load()) return false;
    if (superseded()) {
      log.info("watch stream superseded subscriber={}", text_sanitize::escapeControlsForLog(request_.subscriber));
      return false;
    }
    // Whole frames are consumed by moving off and erased together after the loop. The payload
    // views point into buf, so buf must not change while hubFrame is running.
    std::size_t off = 0;
    while (buf.size() - off >= 8) {
      if (host_.shutting_down && host_.shutting_down->load()) return false;
      const auto* h = reinterpret_cast<const std::uint8_t*>(buf.data() + off);
      std::uint32_t len = std::uint32_t(h[1]) | (std::uint32_t(h[2]) << 8) | (std::uint32_t(h[3]) << 16) |
                          (std::uint32_t(h[4]) << 24);
      // Checked before the body has arrived, so a bad length cannot make the buffer grow without
      // limit.
      if (len > kHubFrameMax) return fail(Error::MessageTooLarge);
      if (buf.size() - off - 8 < len) break;
      std::uint8_t tag = h[0];
      std::string_view payload(buf.data() + off + 8, len);
      off += 8 + len;
      // A frame with an unknown tag is skipped whole, which keeps the reader aligned on the next
      // header.
      if (tag != watch::kHubFrameTag) continue;
      if (!KEL_TRY(hubFrame(payload))) return false;
    }
    buf.erase(0, off);
    // Frames handled in one pass share a read of the daemon state; the next pass reads it afresh.
    live_state_.reset();
    // Presentation events follow the hub's first frame, so the stream still
    // opens with its snapshot_begin.
    if (received_ && !KEL_TRY(presentation_.flush(fd_))) return false;

    if (live_ && io_ctx::systemClock().wallMs() - last_catchup_ >= host_.budgets.reconcile_interval_ms) {
      if (!KEL_TRY(catchUp())) return false;
    }
    std::int64_t now = io_ctx::systemClock().wallMs();
    // Numbered probes take the place of the plain idle heartbeat; a stream sends one kind or the
    // other.
    if (liveness_) {
      if (!KEL_TRY(livenessChecks())) return false;
    } else if (now - last_activity_ > idle_ms_) {
      if (!KEL_TRY(write("{\"t\":\"heartbeat\"}"))) return false;
      last_heartbeat_ = last_activity_ = io_ctx::systemClock().wallMs();
    }

    now = io_ctx::systemClock().wallMs();
    // The upper bound of the wait. Nothing polled here signals a shutdown or a superseded claim,
    // so both are noticed within about 250 ms.
    std::int64_t wait = 250;
    // Takes the nearest due time, but at least 1, because a negative timeout would make poll wait
    // forever. Due in 80 gives 80, overdue by 20 gives 1, due in 5000 leaves 250.
    auto consider = [&](std::int64_t ms) { wait = std::min(wait, std::max<std::int64_t>(1, ms)); };
    if (liveness_) {
      const Liveness& l = *liveness_;
      if (l.sent_seq > l.answered_seq) consider(l.sent_ms + l.ack_ms - now);
      else if (l.sent_seq > 0) consider(l.sent_ms + l.probe_ms - now);
    } else {
      consider(idle_ms_ - std::max<std::int64_t>(0, now - last_activity_));
    }
    if (live_) consider(last_catchup_ + host_.budgets.reconcile_interval_ms - now);
    if (lease_.awaiting()) consider(lease_.msUntilDeadline(now));
    wait = std::max<std::int64_t>(1, wait);

    pollfd fds[3] = {{hub_fd, POLLIN, 0},
                     {fd_, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0},
                     {presentation_.wakeFd(), POLLIN, 0}};
    // The presentation pipe is watched only after the first hub frame. flush does not run before
    // then, so an undrained byte would make poll return at once, over and over.
    int rc = ::poll(fds, presentation_.wakeFd() >= 0 && received_ ? 3 : 2, static_cast<int>(wait));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Unexpected);
    }
    short crev = fds[1].revents;
    if (crev & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (crev & POLLIN) {
      // Without liveness the client has nothing to say, so readable means either stray data or a
      // close; both end the stream.
      if (!liveness_) return false;
      // A snapshot cannot have been applied before its end was relayed, so snapshot_applied is
      // taken here only once the stream is live.
      if (!readReplies(live_ && lease_.awaiting())) return false;
    }
    short hrev = fds[0].revents;
    // Tested before the hang-up flags, so bytes the hub wrote just before closing are still read;
    // the close then shows up as a zero-length read.
    if (hrev & POLLIN) {
      char chunk[4096];
      ssize_t n = ::recv(hub_fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        last_activity_ = io_ctx::systemClock().wallMs();
      } else if (n == 0) {
        // A close after at least one relayed frame is a normal end, not an error.
        return !received_;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        if (errno == EPIPE || errno == ECONNRESET) {
          if (!received_) return true;
          return fail(errno_error::fromErrno(errno, {{EPIPE, Error::BrokenPipe}}, Error::ConnectionResetByPeer));
        }
        return fail(Error::Unexpected);
      }
    } else if (hrev & (POLLERR | POLLHUP | POLLNVAL)) {
      return !received_;
    }
  }
}

}  // namespace

std::function<Result<int>()> supervisedHub(watch_hub::Supervisor* hub) {
  return [hub]() -> Result<int> {
    // The pointer is kept as it is, so the supervisor must outlive the returned function. Null is
    // reported as an error on each call.
    if (!hub) return fail(Error::WatchHubDisconnected);
    return name_refusal::dropPath(hub->ensure(watch_hub::Policy::replace_orphan));
  };
}

std::int64_t idleMsFromEnv() {
  auto v = env_vars::get(env_vars::Var::KEL_WATCH_IDLE_MS);
  if (!v) return 120000;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be a nonzero decimal number that fits 32 bits: "90000" is used, while
  // "90s", "0", "-5" and "5000000000" all give the default.
  if (ec != std::errc() || p != v->data() + v->size() || v->empty() || n == 0) return 120000;
  return n;
}

// Only an oversized payload is an error; false means the client did not take the whole frame. Part
// of it may have gone out by then, so the caller must end the stream and not write again.
Result<bool> writeShellWatchFrame(int fd, std::string_view payload) {
  if (payload.size() > kMaxPayload) return fail(Error::Overflow);
  std::string frame;
  frame.reserve(payload.size() + 5);
  // The length covers the method byte. {"t":"heartbeat"} is 17 bytes, so the frame starts 00 00 00
  // 12 0B and is 22 bytes long.
  auto n = static_cast<std::uint32_t>(payload.size() + 1);
  frame += static_cast<char>(n >> 24);
  frame += static_cast<char>(n >> 16);
  frame += static_cast<char>(n >> 8);
  frame += static_cast<char>(n);
  frame += static_cast<char>(kMethod);
  frame += payload;
  // One deadline for the whole frame, so a client that takes a few bytes at a time still runs out
  // after five seconds.
  std::int64_t deadline = io_ctx::systemClock().monotonicMs() + 5000;
  std::string_view rest = frame;
  while (!rest.empty()) {
    auto sent = posix_compat::sendUntil(fd, rest, deadline);
    if (!sent) return false;
    rest.remove_prefix(*sent);
  }
  return true;
}

Result<void> handleShellWatchStream(Environment& host, int fd, std::string_view payload) {
  // Lives for this call only: on return its claim, retention lease and presentation subscription
  // are gone, while fd stays open for the caller.
  Stream stream(host, fd);
  return stream.run(payload);
}

}  // namespace kel::watch_stream
