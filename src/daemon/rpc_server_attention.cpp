// The server's attention and presence services: building the attention
// store (loaded, with journaled deaths and exited agents pruned), the agent
// watch around serving, the presence lease host and the viewer cache, the
// handlers of methods 14 (presence_submit) and 43 (presence), and the
// listing's attention map joined with program status.
//
// Built on the main thread while the server initialises; the handlers run on
// worker threads and lock the services they use.
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "attention/attention_lifecycle.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "daemon/rpc_server.h"
#include "state/lifecycle_journal.h"

namespace kel::rpc_server {

namespace {
constexpr auto log = log::scoped("rpc");
// Upper bound on waiting for the lifecycle journal when dead shells are pruned. It is added to a
// monotonic time, so a change of the wall clock neither shortens nor stretches the wait.
constexpr std::int64_t kJournalLeaseMs = 2000;

// The two state enums name the same five states.
attention::State attentionState(program_status::State s) {
  // Without a default label the compiler can warn when a new program state is not mapped here.
  // Idle leaves the switch and shares the final return.
  switch (s) {
    case program_status::State::blocked: return attention::State::blocked;
    case program_status::State::error: return attention::State::error;
    case program_status::State::done: return attention::State::done;
    case program_status::State::working: return attention::State::working;
    case program_status::State::idle: break;
  }
  return attention::State::idle;
}

// Translates a stored state back into program_status's own urgency scale, so an envelope and a
// program record can be compared as plain numbers. An envelope with no state ranks as 0.
int urgencyOf(std::optional<attention::State> s) {
  if (!s) return 0;
  switch (*s) {
    case attention::State::blocked: return program_status::urgency(program_status::State::blocked);
    case attention::State::error: return program_status::urgency(program_status::State::error);
    case attention::State::done: return program_status::urgency(program_status::State::done);
    case attention::State::working: return program_status::urgency(program_status::State::working);
    case attention::State::idle: break;
  }
  return program_status::urgency(program_status::State::idle);
}

// Rounds toward negative infinity, where plain division would round toward zero: 1999 gives 1,
// -2000 gives -2, and -1500 gives -1 from the division, less 1 for the negative remainder, so -2.
std::int64_t floorSeconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// What the listing shows of one envelope, copied out of the store so no
// store lock is held while the broker is asked.
struct EnvelopeCopy {
  std::optional<attention::State> state;
  std::optional<std::string> reason;
  std::int64_t ts = 0;
  std::optional<std::string> native_session;
  std::optional<attention::Progress> progress;
  std::int64_t last_output = 0;
  attention::Origin origin = attention::Origin::submit;

  attention::EnvelopeView view() const {
    attention::EnvelopeView v;
    v.state = state;
    if (reason) v.reason = *reason;
    v.ts = ts;
    if (native_session) v.native_session = *native_session;
    v.progress = progress;
    v.last_output = last_output;
    v.origin = origin;
    return v;
  }
};

// Takes the store lock first and the cache mutex second, the same order as
// appendResolvedAttentionMap; keep both alike, since opposite nesting could deadlock. A key that
// has left the map since it was collected gives nullopt, which the caller must expect.
std::optional<EnvelopeCopy> copyEnvelope(attention::Store& store, std::string_view key) {
  auto lock = store.lock();
  std::lock_guard cache_lock(store.cache().mu);
  auto it = store.cache().map.find(key);
  if (it == store.cache().map.end()) return std::nullopt;
  const attention::EnvelopeView v = attention::viewOf(it->second);
  EnvelopeCopy c;
  c.state = v.state;
  // The text becomes an owned string while the locks are held, so the result does not depend on
  // the map entry afterwards.
  if (v.reason) c.reason = std::string(*v.reason);
  c.ts = v.ts;
  if (v.native_session) c.native_session = std::string(*v.native_session);
  c.progress = v.progress;
  c.last_output = v.last_output;
  c.origin = v.origin;
  return c;
}

}  // namespace

// Works in two passes: the keys are gathered under the locks, then each key is looked up again on
// its own. An envelope may therefore change or vanish in between, and the output is not one
// snapshot of the store.
void RpcServer::appendResolvedAttentionMap(std::string& out, const std::vector<session_state::ShellSlot>& slots) {
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> seen;
  {
    auto lock = attention_store_->lock();
    std::lock_guard cache_lock(attention_store_->cache().mu);
    for (const auto& [key, envelope] : attention_store_->cache().map) {
      keys.push_back(key);
      seen.insert(key);
    }
  }
  for (const auto& slot : slots) {
    // The insert reports whether the key is new, so a slot that already has an envelope is not
    // written twice. Slots not yet materialized add no key.
    if (slot.materialized && seen.insert(slot.backing_id).second) keys.push_back(slot.backing_id);
  }

  out += '{';
  bool first = true;
  for (const std::string& key : keys) {
    const std::optional<EnvelopeCopy> copy = copyEnvelope(*attention_store_, key);
    const program_status_broker::Read read = program_broker_->read(key);
    // An available read with no records counts as unavailable, which is what allows lead() to be
    // dereferenced further down.
    const bool available =
        read.kind == program_status_broker::Read::Kind::available && !read.snapshot.records.empty();
    if (!available && !copy) continue;
    // The comma comes after the skip above, so a key with nothing to show leaves no stray
    // separator.
    if (!first) out += ',';
    first = false;
    appendJsonStringValue(out, key);
    out += ':';
    const std::int64_t now = io_ctx::systemClock().wallSeconds();
    if (!available) {
      attention::appendEnvelopeViewJson(out, copy->view(), now, std::nullopt, false);
      continue;
    }
    const program_status::Record& lead = *read.snapshot.lead();
    // The comparison is strict, so a tie keeps the envelope: if both say working, the envelope's
    // own reason, time and origin are shown.
    const bool program_wins = !copy || program_status::urgency(lead.status.state) > urgencyOf(copy->state);
    // Starts from the envelope even when the program wins, so its native session and progress
    // survive the overwriting below.
    EnvelopeCopy view = copy ? *copy : EnvelopeCopy{};
    if (!copy) view.origin = attention::Origin::osc_sniff;
    bool activity_unknown = false;
    std::optional<std::string> reason;
    if (program_wins) {
      // Reading a program's status tells the broker someone is looking, so
      // it samples that surface's output activity.
      const std::optional<std::int64_t> activity = program_broker_->activity(key, read.snapshot.instance);
      reason = read.snapshot.reason();
      view.state = attentionState(lead.status.state);
      view.reason = reason;
      view.ts = floorSeconds(lead.since_ms);
      view.origin = attention::Origin::osc_sniff;
      // Without an activity sample the start of the state stands in: since_ms 12500 gives 12 for
      // both ts and last_output, and activity_unknown marks the value as a substitute.
      view.last_output = floorSeconds(activity ? *activity : lead.since_ms);
      activity_unknown = !activity;
    }
    // The program's projection is written even when the envelope won.
    const std::string projection = read.snapshot.project().json();
    attention::appendEnvelopeViewJson(out, view.view(), now, projection, activity_unknown);
  }
  out += '}';
}

Result<void> RpcServer::initAttention() {
  attention_store_ = attention::Store::init(kel_home_);
  // Loading comes before both prunes, as they work on the loaded entries. A failed prune is only
  // logged, and startup goes on with the stale entries.
  attention_store_->load();
  if (auto r = pruneJournaledAttention(); !r)
    log.warn("attention death GC failed home={}{} err={}", text_sanitize::escapeControlsForLog(kel_home_), refusedPathField(r.error()),
             errorName(r.error()));
  if (auto r = attention_agent::pruneExitedOwners(*attention_store_); !r)
    log.warn("attention agent GC failed home={} err={}", text_sanitize::escapeControlsForLog(kel_home_), errorName(r.error()));
  // Unlike the prunes, a failure here ends the initialisation with its error, before the viewer
  // cache exists.
  presence_lease_ = KEL_TRY(presence_lease::Host::create());
  presence_cache_ = std::make_unique<presence::Cache>();
  presence_cache_->ttl_sec = 30;
  return {};
}

std::string RpcServer::refusedPathField(const name_refusal::Refusal& refusal) {
  // An empty path yields no text at all, so the log line can place this field directly after home
  // without a separator of its own.
  if (refusal.path.empty()) return {};
  return " path=" + text_sanitize::escapeControlsForLog(refusal.path);
}

name_refusal::Refused<void> RpcServer::pruneJournaledAttention() {
  if (!attention_store_) return {};
  std::vector<std::string> dead;
  {
    auto deadline = io_ctx::MonotonicMs::now().plus(kJournalLeaseMs);
    auto lease = KEL_TRY(lifecycle_journal::acquire(home_dirs::kDod.at(kel_home_), deadline, lifecycle_journal::Access::shared));
    auto& cache = attention_store_->cache();
    std::lock_guard lock(cache.mu);
    for (const auto& [key, envelope] : cache.map) {
      // Dead keys are only collected here. Removal follows once the walk is over and both the
      // cache lock and the journal lease are released, so the map does not change under the
      // iterator.
      if (lease.death(key)) dead.push_back(key);
    }
  }
  // The first failed removal returns at once, leaving the remaining dead keys in the store.
  for (const auto& key : dead) KEL_TRY(attention_store_->remove(key));
  return {};
}

void RpcServer::startAttentionWatch() {
  // Calling this again while a watch runs changes nothing; after stopAttentionWatch it starts a
  // new one.
  if (attention_store_ && !attention_watch_) attention_watch_ = attention_agent::Watch::start(*attention_store_);
}

void RpcServer::stopAttentionWatch() { attention_watch_.reset(); }

Result<presence_lease::Outcome> RpcServer::handlePresence(std::string_view payload, std::optional<int> connection) {
  // The refusal travels as an ordinary outcome, not as a failed Result, because serveRequest ends
  // the connection on a failed one.
  if (!presence_lease_) return presence_lease::Outcome{presence_lease::encodeError(Error::UnknownMethod)};
  return presence_lease_->handle(payload, connection);
}

std::string RpcServer::handlePresenceSubmit(std::string_view payload, std::optional<int> peer) {
  // The frame's kind is settled before anything is stored: operator frames go to the operator
  // store along with the peer, viewer frames to the cache, and a frame that fits both is refused
  // by name.
  auto frame = operator_beacon::classify(payload);
  if (!frame) return jsonError(presence::requestErrorMessage(frame.error()));
  switch (*frame) {
    case operator_beacon::Frame::ambiguous: return jsonError(errorName(Error::AmbiguousPresenceFrame));
    case operator_beacon::Frame::operator_frame: return operator_store_->processFromPeer(payload, peer);
    case operator_beacon::Frame::viewer: break;
  }
  return presence::handleViewerPayload(*presence_cache_, payload, io_ctx::systemClock().wallSeconds());
}

}  // namespace kel::rpc_server
