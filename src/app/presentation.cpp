/*
 * Moves native-presentation operations through their states, replies to each request from the
 * stored record, and queues events for app subscriptions. Request handlers that touch an operation
 * lock the mutex, sweep what has timed out, then look the record up by id. When outside facts are
 * needed they copy what they need, release the mutex for the call, then lock, sweep, look up and
 * check again, because anything may have changed meanwhile. An operation ends by being sealed,
 * which moves its record from the live table to the retained one. The timer thread expires
 * operations without traffic and answers parked waits.
 */
#include "app/presentation.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "app/presentation_id.h"

namespace kel::presentation {

namespace w = presentation_wire;
namespace pm = presentation_membership;

namespace {

w::Answer refusal(w::Refusal r) { return w::Answer(r); }

std::int64_t ms(std::int64_t n) { return n * 1'000'000; }

bool sameRoute(const w::Route& a, const w::Route& b) { return a == b; }

}  // namespace

Owner::Record::Record() = default;
Owner::Subscription::Subscription() = default;

Owner::Owner(Environment env, std::string instance) : env_(std::move(env)), instance_(std::move(instance)) {}

// ---- look-ups and replies ----

Owner::Record* Owner::findLocked(std::string_view id) {
  for (auto& r : live_) {
    if (r && r->id == id) return &*r;
  }
  for (auto& r : retained_) {
    if (r && r->id == id) return &*r;
  }
  return nullptr;
}

std::size_t Owner::liveCountLocked() const {
  return static_cast<std::size_t>(std::count_if(live_.begin(), live_.end(), [](const auto& r) { return r.has_value(); }));
}

std::size_t Owner::freeRetainedLocked() const {
  return static_cast<std::size_t>(
      std::count_if(retained_.begin(), retained_.end(), [](const auto& r) { return !r.has_value(); }));
}

w::Reply Owner::replyFor(const Record& record, std::int64_t now) const {
  w::Reply r;
  // Only an unfinished operation carries a remaining time. Division drops part milliseconds and
  // the clamp stops negatives: 600,500,000 ns left gives 600, while 999,999 ns left or a deadline
  // already passed gives 0.
  if (!w::terminal(record.state)) {
    const std::int64_t left = (record.deadline_ns - now) / 1'000'000;
    r.remaining_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, 0xFFFFFFFFll));
  }
  r.daemon_instance = instance_;
  r.operation = record.id;
  r.state = record.state;
  r.reason = record.reason;
  r.source_backing = record.prepare.source_backing;
  if (record.pinned) {
    r.source_incarnation = record.pinned->incarnation;
    r.source_connection = record.pinned->connection;
  }
  r.target = record.target;
  // A placement is reported only for an applied result; a failed or unknown finish leaves the
  // field unset.
  if (record.result && record.result->kind == w::FinishResult::Kind::applied) r.placement = record.result->placement;
  return r;
}

w::Reply Owner::unknownReply(std::string_view id) const {
  w::Reply r;
  r.daemon_instance = instance_;
  r.operation = std::string(id);
  r.state = State::unknown;
  return r;
}

// Stores nothing, so a repeat with the same id is judged afresh and may succeed once there is
// room. A decline kept by declineNewLocked is instead replayed until its retention ends.
w::Answer Owner::transientDecline(std::string_view id, const w::Prepare& prepare, Reason reason) const {
  w::Reply r = unknownReply(id);
  r.state = State::declined;
  r.reason = reason;
  r.source_backing = prepare.source_backing;
  return r;
}

// A repeated prepare is recognised by its content as well as its id. The same backing, tty and
// route get the operation's current state, which may have moved on since the first answer; any
// difference under the same id is a conflict.
w::Answer Owner::replayPrepare(const Record& record, const w::Prepare& prepare, std::int64_t now) const {
  const w::Prepare& p = record.prepare;
  if (p.source_backing == prepare.source_backing && p.source_tty_rdev == prepare.source_tty_rdev &&
      sameRoute(p.route, prepare.route))
    return replyFor(record, now);
  return refusal(w::Refusal::conflict());
}

bool Owner::hasReadySubscriberLocked() const {
  return std::any_of(subs_.begin(), subs_.end(), [](const auto& s) { return s && !s->lost; });
}

// Three limits apply: the live slots, the pending operations of one source, and the retained
// reserve. A claimed operation no longer counts against its source, since only the pending state
// is counted.
bool Owner::capacityRefusedLocked(const w::Prepare& prepare) const {
  const std::size_t live = liveCountLocked();
  if (live >= kLive) return true;
  std::size_t pending = 0;
  for (const auto& r : live_) {
    if (r && r->state == State::pending && r->prepare.source_backing == prepare.source_backing) ++pending;
  }
  if (pending >= kPendingPerSource) return true;
  // Admission needs strictly more free retained slots than live operations. With 10 live and 11
  // free, one more is admitted and leaves 11 and 11, so each can still be sealed; with 10 and 10
  // it is refused. Sealing takes one from both counts and keeps the balance.
  return freeRetainedLocked() <= live;
}

// ---- sealing and sweeping ----

w::Answer Owner::sealLocked(Record& record, State state, std::optional<Reason> reason, std::int64_t now) {
  // Finds the live slot by address, so the argument must refer to an element of live_ and not to a
  // copy or a retained record.
  std::size_t from = kLive;
  for (std::size_t i = 0; i < kLive; ++i) {
    if (live_[i] && &*live_[i] == &record) from = i;
  }
  std::size_t to = kRetained;
  for (std::size_t j = 0; j < kRetained && to == kRetained; ++j) {
    if (!retained_[j]) to = j;
  }
  // Only live records are sealed, and the reserve rule keeps a free
  // retained slot for every one of them.
  if (from == kLive || to == kRetained) return refusal(w::Refusal::invalidState());
  record.state = state;
  record.reason = reason;
  record.sealed_at_ns = now;
  // The caller's reference points into the slot emptied here, so it must not be used after this
  // call. Anything that has to survive, such as a result or decliner, is set on the record
  // beforehand.
  retained_[to] = std::move(*live_[from]);
  live_[from].reset();
  const Record& sealed = *retained_[to];
  // The winner is told only when the end was not its own doing: finish stores the result before
  // sealing, which suppresses the event. A plain cancel has no reason on the record, so the event
  // falls back to cancelled. Queueing can overflow the winner's ring and so seal its other
  // operations from within this call.
  if (sealed.winner && !sealed.result && !sealed.decliner) {
    const std::string sub = sealed.winner->subscription;
    enqueueToLocked(sub, w::CancelEvent{sealed.id, reason.value_or(Reason::cancelled)});
  }
  changed_.notify_all();
  return replyFor(*retained_[to], now);
}

// Handlers rely on this running first under the mutex: a live record they find afterwards is
// within its deadline, so they need not compare times themselves. An operation expires at the
// exact deadline, not one tick later.
void Owner::sweepLocked(std::int64_t now) {
  for (auto& r : live_) {
    if (!r || now < r->deadline_ns) continue;
    // Once authorized, the app may already have opened the tab, so running out of time proves
    // nothing about the outcome and the state becomes unknown. Earlier states had no permission to
    // place and simply expire.
    const State to = r->state == State::authorized ? State::unknown : State::expired;
    sealLocked(*r, to, Reason::expired, now);
  }
  for (auto& r : retained_) {
    if (r && now >= r->sealed_at_ns + kRetentionNs) r.reset();
  }
}

// Keeps the decline for replay only if that leaves enough retained slots for the live operations.
// With 3 live and 4 free it is stored, leaving 3 and 3; with 3 and 3 the answer is given but not
// remembered.
w::Answer Owner::declineNewLocked(std::string_view id, const w::Prepare& prepare, std::int64_t deadline, Reason reason,
                                  std::int64_t now) {
  if (freeRetainedLocked() > liveCountLocked()) {
    for (auto& slot : retained_) {
      if (slot) continue;
      Record r;
      r.id = std::string(id);
      r.state = State::declined;
      r.reason = reason;
      r.prepare = prepare;
      r.deadline_ns = deadline;
      r.sealed_at_ns = now;
      slot = std::move(r);
      changed_.notify_all();
      return replyFor(*slot, now);
    }
  }
  return transientDecline(id, prepare, reason);
}

// ---- serving ----

Outcome Owner::handle(std::string_view request, Connection connection) {
  auto r = w::decodeRequest(request);
  if (!r) {
    return {r.error() == Error::UnsupportedVersion ? refusal(w::Refusal::unsupportedVersion())
                                                   : refusal(w::Refusal::invalidShape())};
  }
  return serve(*r, connection);
}

Outcome Owner::serve(const w::Request& request, Connection connection) {
  // Checked before the operation is looked at, so an id issued under another daemon instance is
  // never matched against this table.
  if (request.daemon_instance != instance_) return {refusal(w::Refusal::staleInstance())};
  return std::visit(
      [&](const auto& p) -> Outcome {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, w::op::Prepare>) return prepare(request, p);
        else if constexpr (std::is_same_v<T, w::op::Claim>) return claim(request, p.binder);
        else if constexpr (std::is_same_v<T, w::op::Decline>) return decline(request, p);
        else if constexpr (std::is_same_v<T, w::op::Present>) return present(request, p.target);
        else if constexpr (std::is_same_v<T, w::op::Authorize>) return authorize(request, p.binder);
        else if constexpr (std::is_same_v<T, w::op::Finish>) return finish(request, p);
        else if constexpr (std::is_same_v<T, w::op::Cancel>) return cancel(request);
        else if constexpr (std::is_same_v<T, w::op::Get>) return get(request);
        else if constexpr (std::is_same_v<T, w::op::Wait>) return wait(request, p.ms, connection);
        else return observe(p);
      },
      request.op);
}

Outcome Owner::prepare(const w::Request& req, const w::op::Prepare& p) {
  // Taken before the lock, so waiting for the mutex and reading the membership both count against
  // the one-second allowance.
  const std::int64_t deadline = env_.now_ns() + kPrepareNs;
  std::unique_lock lk(mu_);
  std::int64_t now = env_.now_ns();
  sweepLocked(now);
  // The replay test comes before the capacity and subscriber tests, so a repeated prepare gets its
  // stored answer even when new operations are being refused.
  if (Record* r = findLocked(req.operation)) return {replayPrepare(*r, p, now)};
  if (capacityRefusedLocked(p)) return {transientDecline(req.operation, p, Reason::capacity)};
  if (!hasReadySubscriberLocked()) return {declineNewLocked(req.operation, p, deadline, Reason::no_viewer, now)};
  lk.unlock();

  const bool live = env_.backing_live(p.source_backing);
  if (!live) {
    lk.lock();
    now = env_.now_ns();
    sweepLocked(now);
    if (Record* r = findLocked(req.operation)) return {replayPrepare(*r, p, now)};
    return {declineNewLocked(req.operation, p, deadline, Reason::source_gone, now)};
  }
  pm::Query q{p.source_tty_rdev, p.source_backing, std::nullopt};
  const pm::Verdict verdict = pm::soleBoundViewer(env_.read_membership(q, deadline));

  lk.lock();
  now = env_.now_ns();
  sweepLocked(now);
  // Another thread may have created this id while the mutex was free. Its record wins and the
  // membership verdict just read is dropped, which prevents two records with one id.
  if (Record* r = findLocked(req.operation)) return {replayPrepare(*r, p, now)};
  if (const auto* refused = std::get_if<pm::Refusal>(&verdict))
    return {declineNewLocked(req.operation, p, deadline, w::fromRefusal(*refused), now)};
  if (now >= deadline) return {declineNewLocked(req.operation, p, deadline, Reason::expired, now)};
  // The tables may have filled during the read. Passing this test again also proves that a live
  // slot is empty, which is why the search below is not checked for failure.
  if (capacityRefusedLocked(p)) return {transientDecline(req.operation, p, Reason::capacity)};
  auto slot = std::find_if(live_.begin(), live_.end(), [](const auto& r) { return !r.has_value(); });
  Record& r = slot->emplace();
  r.id = req.operation;
  r.state = State::pending;
  r.prepare = p;
  r.deadline_ns = deadline;
  const auto remaining = static_cast<std::uint32_t>((deadline - now) / 1'000'000);
  // Every open subscription hears of the operation, and the first valid claim decides which one
  // gets it. A subscription whose ring is full is lost here, which can seal other operations it
  // had won.
  for (auto& s : subs_) {
    if (s && !s->lost) enqueueLocked(*s, w::PrepareEvent{remaining, p.route, req.operation, p.source_backing});
  }
  changed_.notify_all();
  // Queueing cannot seal a pending record: it has no winner yet.
  return {replyFor(r, now)};
}

Outcome Owner::claim(const w::Request& req, const w::Binder& b) {
  std::unique_lock lk(mu_);
  std::int64_t now = env_.now_ns();
  sweepLocked(now);
  Record* r = findLocked(req.operation);
  if (!r) return {refusal(w::Refusal::invalidState())};
  // A repeated claim from the winner gets the current state, even after the operation has been
  // sealed; any other binder gets a conflict.
  if (r->winner) return {r->ownedBy(b) ? w::Answer(replyFor(*r, now)) : refusal(w::Refusal::conflict())};
  if (r->state != State::pending || !subscriptionLocked(b.subscription)) return {refusal(w::Refusal::invalidState())};
  const pm::Query q{r->prepare.source_tty_rdev, r->prepare.source_backing, std::nullopt};
  const std::int64_t deadline = r->deadline_ns;
  lk.unlock();

  const pm::Verdict verdict = pm::soleViewerFor(env_.read_membership(q, deadline), b.view);

  lk.lock();
  now = env_.now_ns();
  sweepLocked(now);
  r = findLocked(req.operation);
  if (!r) return {refusal(w::Refusal::invalidState())};
  // A rival claim may have been accepted during the membership read, so the winner is tested again
  // before this one is recorded.
  if (r->winner) return {r->ownedBy(b) ? w::Answer(replyFor(*r, now)) : refusal(w::Refusal::conflict())};
  if (r->state != State::pending || !subscriptionLocked(b.subscription)) return {refusal(w::Refusal::invalidState())};
  if (const auto* refused = std::get_if<pm::Refusal>(&verdict)) {
    // The reason goes on this reply only. The record stays pending and unmarked, so another claim
    // can still win it before the deadline.
    w::Reply reply = replyFor(*r, now);
    reply.reason = w::fromRefusal(*refused);
    return {reply};
  }
  r->winner = b;
  r->pinned = std::get<pm::Sole>(verdict);
  r->state = State::prepared;
  // The claim replaces the prepare deadline rather than adding to it: claimed 0.4 s after prepare,
  // the operation now runs until 30.4 s.
  r->deadline_ns = now + kClaimedNs;
  changed_.notify_all();
  return {replyFor(*r, now)};
}

Outcome Owner::decline(const w::Request& req, const w::op::Decline& d) {
  std::unique_lock lk(mu_);
  std::int64_t now = env_.now_ns();
  sweepLocked(now);
  // Steps shared by the first look and the look after the membership read:
  // an answer ends the request.
  auto check = [&](Record* r) -> std::optional<w::Answer> {
    if (!r) return refusal(w::Refusal::invalidState());
    if (r->decliner) {
      if (*r->decliner == d.binder && r->reason == d.reason) return w::Answer(replyFor(*r, now));
      return refusal(w::Refusal::conflict());
    }
    if (r->winner) return refusal(w::Refusal::conflict());
    if (r->state != State::pending || !subscriptionLocked(d.binder.subscription))
      return refusal(w::Refusal::invalidState());
    return std::nullopt;
  };
  Record* r = findLocked(req.operation);
  if (auto a = check(r)) return {*a};
  const pm::Query q{r->prepare.source_tty_rdev, r->prepare.source_backing, std::nullopt};
  const std::int64_t deadline = r->deadline_ns;
  lk.unlock();

  const pm::Verdict verdict = pm::soleViewerFor(env_.read_membership(q, deadline), d.binder.view);

  lk.lock();
  now = env_.now_ns();
  sweepLocked(now);
  r = findLocked(req.operation);
  if (auto a = check(r)) return {*a};
  // Only the sole viewer may decline.
  if (std::holds_alternative<pm::Refusal>(verdict)) return {refusal(w::Refusal::conflict())};
  // Must be set before sealing: the record is moved away by that call, and a repeated decline is
  // recognised by this field.
  r->decliner = d.binder;
  return {sealLocked(*r, State::declined, d.reason, now)};
}

Outcome Owner::present(const w::Request& req, const w::Target& t) {
  std::unique_lock lk(mu_);
  std::int64_t now = env_.now_ns();
  sweepLocked(now);
  auto check = [&](Record* r) -> std::optional<w::Answer> {
    if (!r) return refusal(w::Refusal::invalidState());
    // Tested before the state, so repeating the same target is answered with the current state
    // even after placing has moved on. A different target is a conflict.
    if (r->target) return *r->target == t ? w::Answer(replyFor(*r, now)) : refusal(w::Refusal::conflict());
    if (r->state != State::prepared) return refusal(w::Refusal::invalidState());
    return std::nullopt;
  };
  Record* r = findLocked(req.operation);
  if (auto a = check(r)) return {*a};
  const bool source = r->prepare.route.kind == w::Route::Kind::source;
  lk.unlock();

  std::optional<Reason> failed;
  // Only a source route has its target checked against this daemon and its roster. An instance
  // mismatch is settled first, because the roster look-up means something only for a backing of
  // this daemon.
  if (source) {
    if (t.daemon_instance != instance_) failed = Reason::target_changed;
    else if (!env_.backing_live(t.backing)) failed = Reason::target_gone;
  }

  lk.lock();
  now = env_.now_ns();
  sweepLocked(now);
  r = findLocked(req.operation);
  if (auto a = check(r)) return {*a};
  if (failed) return {sealLocked(*r, State::failed, *failed, now)};
  r->target = t;
  r->state = State::placing;
  // Copied out before queueing, since a full ring can lose the subscription and seal this very
  // record, emptying the slot that r points to.
  const std::string winner = r->winner->subscription;
  const w::PresentEvent event{static_cast<std::uint32_t>(std::max<std::int64_t>(0, (r->deadline_ns - now) / 1'000'000)),
                              r->id, r->prepare.source_backing, t};
  enqueueToLocked(winner, event);
  changed_.notify_all();
  // Queueing may have lost the winner's subscription, and with it this
  // operation.
  r = findLocked(req.operation);
  if (!r) return {unknownReply(req.operation)};
  return {replyFor(*r, now)};
}

Outcome Owner::authorize(const w::Request& req, const w::Binder& b) {
  std::unique_lock lk(mu_);
  std::int64_t now = env_.now_ns();
  sweepLocked(now);
  Record* r = findLocked(req.operation);
  if (!r || !r->winner) return {refusal(w::Refusal::invalidState())};
  if (!r->ownedBy(b)) return {refusal(w::Refusal::conflict())};
  // Before a target has been presented there is nothing to authorize. Past placing, a repeat gets
  // the current state without another membership read.
  if (r->state == State::pending || r->state == State::prepared) return {refusal(w::Refusal::invalidState())};
  if (r->state != State::placing) return {replyFor(*r, now)};
  const pm::Query q{r->prepare.source_tty_rdev, r->prepare.source_backing, r->pinned->incarnation};
  const std::int64_t deadline = r->deadline_ns;
  lk.unlock();

  const pm::Membership m = env_.read_membership(q, deadline);

  lk.lock();
  now = env_.now_ns();
  sweepLocked(now);
  r = findLocked(req.operation);
  if (!r) return {refusal(w::Refusal::invalidState())};
  if (!r->ownedBy(b)) return {refusal(w::Refusal::conflict())};
  if (r->state != State::placing) return {replyFor(*r, now)};
  // Compares the fresh membership with the viewer pinned at claim time, so a viewer that changed
  // in between fails the operation instead of being authorized.
  const pm::Verdict verdict = pm::matchesPinned(m, *r->pinned);
  if (const auto* refused = std::get_if<pm::Refusal>(&verdict))
    return {sealLocked(*r, State::failed, w::fromRefusal(*refused), now)};
  // From here cancel no longer ends the operation, and a timeout or lost subscriber gives unknown
  // rather than expired or failed.
  r->state = State::authorized;
  changed_.notify_all();
  return {replyFor(*r, now)};
}

Outcome Owner::finish(const w::Request& req, const w::op::Finish& f) {
  std::lock_guard lk(mu_);
  const std::int64_t now = env_.now_ns();
  sweepLocked(now);
  Record* r = findLocked(req.operation);
  if (!r || !r->winner) return {refusal(w::Refusal::invalidState())};
  if (!r->ownedBy(f.binder)) return {refusal(w::Refusal::conflict())};
  // Repeating the same result is harmless and returns the sealed state; a different result cannot
  // overwrite the first. A finish that arrives after the sweep has no stored result, so it falls
  // through to the state tests and is refused.
  if (r->result) return {*r->result == f.result ? w::Answer(replyFor(*r, now)) : refusal(w::Refusal::conflict())};
  switch (f.result.kind) {
    case w::FinishResult::Kind::applied:
      if (r->state != State::authorized) return {refusal(w::Refusal::invalidState())};
      r->result = f.result;
      return {sealLocked(*r, State::applied, std::nullopt, now)};
    case w::FinishResult::Kind::failed:
      // Failure may be reported from any claimed state, whereas applied and unknown need prior
      // authorization.
      if (r->state != State::prepared && r->state != State::placing && r->state != State::authorized)
        return {refusal(w::Refusal::invalidState())};
      r->result = f.result;
      return {sealLocked(*r, State::failed, f.result.reason, now)};
    case w::FinishResult::Kind::unknown:
      if (r->state != State::authorized) return {refusal(w::Refusal::invalidState())};
      r->result = f.result;
      return {sealLocked(*r, State::unknown, Reason::outcome_lost, now)};
  }
  return {refusal(w::Refusal::invalidState())};
}

Outcome Owner::cancel(const w::Request& req) {
  std::lock_guard lk(mu_);
  const std::int64_t now = env_.now_ns();
  sweepLocked(now);
  Record* r = findLocked(req.operation);
  if (!r) return {refusal(w::Refusal::invalidState())};
  // An authorized or sealed operation is left as it is, and the reply shows that state, so the
  // caller must read it to learn whether the cancel took effect.
  if (r->state == State::pending || r->state == State::prepared || r->state == State::placing)
    return {sealLocked(*r, State::cancelled, std::nullopt, now)};
  return {replyFor(*r, now)};
}

Outcome Owner::get(const w::Request& req) {
  std::lock_guard lk(mu_);
  const std::int64_t now = env_.now_ns();
  sweepLocked(now);
  if (Record* r = findLocked(req.operation)) return {replyFor(*r, now)};
  return {unknownReply(req.operation)};
}

Outcome Owner::wait(const w::Request& req, std::uint16_t wait_ms, Connection connection) {
  std::lock_guard lk(mu_);
  const std::int64_t now = env_.now_ns();
  sweepLocked(now);
  Record* r = findLocked(req.operation);
  if (!r) return {unknownReply(req.operation)};
  if (w::terminal(r->state) || stopping_) return {replyFor(*r, now)};
  auto slot = std::find_if(parked_.begin(), parked_.end(), [](const auto& p) { return !p.has_value(); });
  // With all parking slots taken, the caller gets the unchanged state at once instead of an error.
  if (slot == parked_.end()) return {replyFor(*r, now)};
  *slot = Parked{std::min(now + ms(wait_ms), r->deadline_ns), connection, r->id, r->state};
  // The wait ends at the earlier of its own limit and the operation's deadline: 5,000 ms asked
  // with 800 ms left parks for 800 ms. Waking the timer lets it shorten a sleep that was computed
  // without this wait.
  changed_.notify_all();
  return {};
}

Outcome Owner::observe(const w::op::Observe& o) {
  const pm::Query q{std::nullopt, o.backing, std::nullopt};
  const pm::Membership m = env_.read_membership(q, env_.now_ns() + kObserveNs);
  // A failed read is kept apart from absence, so a caller does not take a missing answer for a
  // closed view.
  if (m.state != pm::State::available) return {w::Answer(w::Observation::unavailable)};
  for (std::uint32_t i = 0; i < m.capture.len; ++i) {
    const auto& v = m.capture.members[i].view_id;
    if (v && std::string_view(v->data(), v->size()) == o.view) return {w::Answer(w::Observation::attached)};
  }
  return {w::Answer(w::Observation::absent)};
}

// ---- subscriptions ----

Owner::Subscription* Owner::subscriptionAnyLocked(std::string_view id) {
  for (auto& s : subs_) {
    if (s && s->id == id) return &*s;
  }
  return nullptr;
}

// A lost subscription still occupies its slot until unsubscribe, but it can neither claim nor
// receive. The wider look-up above is for draining and closing it.
Owner::Subscription* Owner::subscriptionLocked(std::string_view id) {
  Subscription* s = subscriptionAnyLocked(id);
  return s && !s->lost ? s : nullptr;
}

void Owner::wake(const Subscription& s) {
  if (!s.wake_fd) return;
  // Non-blocking: a full pipe already holds a wake-up.
  const char one = 0x01;
  (void)!::write(*s.wake_fd, &one, 1);
}

void Owner::loseLocked(std::string_view subscription, std::int64_t now) {
  // Callers set lost first, so the cancel events raised by sealing find no open subscription and
  // cannot re-enter this path. The id is copied because the view may point into the subscription's
  // own slot.
  const std::string id(subscription);
  for (auto& r : live_) {
    if (!r || !r->winner || r->winner->subscription != id) continue;
    if (r->state == State::prepared || r->state == State::placing)
      sealLocked(*r, State::failed, Reason::subscriber_lost, now);
    else if (r->state == State::authorized)
      sealLocked(*r, State::unknown, Reason::subscriber_lost, now);
  }
}

void Owner::enqueueLocked(Subscription& s, w::Event event) {
  if (s.lost) return;
  if (s.len == kQueueLen) {
    // A reader this far behind has missed too much to follow: it gets
    // nothing more and its stream ends.
    s.len = 0;
    for (auto& q : s.queue) q.reset();
    // Set before the operations are sealed, which is what ends the recursion from sealing back
    // into queueing. The event that did not fit is dropped together with the 32 already queued.
    s.lost = true;
    const std::string id = s.id;
    loseLocked(id, env_.now_ns());
    changed_.notify_all();
    if (Subscription* again = subscriptionAnyLocked(id)) wake(*again);
    return;
  }
  // The write position wraps round the ring: head 30 with 5 frames queued puts the next one in
  // slot 3.
  s.queue[(s.head + s.len) % kQueueLen] = w::EventFrame{std::move(event), instance_, s.id};
  ++s.len;
  changed_.notify_all();
  wake(s);
}

void Owner::enqueueToLocked(std::string_view subscription, w::Event event) {
  if (Subscription* s = subscriptionLocked(subscription)) enqueueLocked(*s, std::move(event));
}

Result<std::string> Owner::subscribe(std::string_view app_run, std::optional<int> wake_fd) {
  std::lock_guard lock(mu_);
  if (stopping_) return fail(Error::Capacity);
  for (auto& slot : subs_) {
    if (slot) continue;
    auto id = presentation_id::randomText();
    slot.emplace();
    slot->wake_fd = wake_fd;
    slot->id.assign(id.data(), id.size());
    slot->app_run = std::string(app_run);
    // Ready is queued under the same lock that creates the subscription, so it is the first frame.
    // It also writes the wake descriptor, before the caller has received the id.
    enqueueLocked(*slot, w::Ready{});
    return slot->id;
  }
  return fail(Error::Capacity);
}

Next Owner::nextEvent(std::string_view subscription) {
  std::lock_guard lock(mu_);
  Subscription* s = subscriptionAnyLocked(subscription);
  if (!s) return {Next::Kind::closed, std::nullopt};
  // Queued frames come before the lost test, so a subscription closed by stop still drains what it
  // had. One lost by overflow has an empty ring and reports closed at once.
  if (s->len > 0) {
    Next n{Next::Kind::event, std::move(s->queue[s->head])};
    s->queue[s->head].reset();
    s->head = static_cast<std::uint8_t>((s->head + 1) % kQueueLen);
    --s->len;
    return n;
  }
  return {s->lost ? Next::Kind::closed : Next::Kind::empty, std::nullopt};
}

void Owner::unsubscribe(std::string_view subscription) {
  std::lock_guard lock(mu_);
  for (auto& slot : subs_) {
    if (!slot || slot->id != subscription) continue;
    slot->lost = true;
    const std::string id = slot->id;
    loseLocked(id, env_.now_ns());
    // Sealing may not touch the slots, but look again rather than trust it.
    for (auto& again : subs_) {
      if (again && again->id == id) again.reset();
    }
    break;
  }
  changed_.notify_all();
}

void Owner::enqueue(std::string_view subscription, w::Event event) {
  std::lock_guard lock(mu_);
  if (Subscription* s = subscriptionAnyLocked(subscription)) enqueueLocked(*s, std::move(event));
}

void Owner::stop() {
  std::lock_guard lock(mu_);
  // Live operations are not sealed here. With every subscription lost, new claims are refused and
  // new prepares find no viewer, while parked waits are released by the timer.
  stopping_ = true;
  for (auto& s : subs_) {
    if (!s) continue;
    s->lost = true;
    wake(*s);
  }
  changed_.notify_all();
}

// ---- parked waits and the timer ----

std::vector<Owner::Due> Owner::takeDueLocked(std::int64_t now, std::optional<std::int64_t>& wake_at) {
  // Removes each wait that is due and frees its slot under the mutex, so none can be answered
  // twice. For those that stay, wake_at is lowered to the earliest time limit. A record that has
  // left both tables is answered as unknown.
  std::vector<Due> due;
  for (auto& p : parked_) {
    if (!p) continue;
    const Record* r = findLocked(p->operation);
    if (!r) {
      due.emplace_back(p->connection, unknownReply(p->operation));
    } else if (r->state == p->observed && now < p->until_ns && !stopping_) {
      wake_at = wake_at ? std::min(*wake_at, p->until_ns) : p->until_ns;
      continue;
    } else {
      due.emplace_back(p->connection, replyFor(*r, now));
    }
    p.reset();
  }
  return due;
}

void Owner::runTimer() {
  std::unique_lock lk(mu_);
  for (;;) {
    const std::int64_t now = env_.now_ns();
    sweepLocked(now);
    std::optional<std::int64_t> wake_at;
    std::vector<Due> due = takeDueLocked(now, wake_at);
    if (!due.empty()) {
      // Answers are delivered without the mutex, so the time, the states and wake_at may all be
      // stale afterwards; the loop starts over instead of sleeping on them.
      lk.unlock();
      for (const Due& d : due) env_.answer_parked(d.connection, d.answer);
      lk.lock();
      continue;
    }
    // Reached only when no answer is due. Stopping makes every parked wait due, so none is left
    // behind when the thread returns.
    if (stopping_) return;
    // Live deadlines also bound the sleep, so an operation expires on time even if no request
    // arrives to sweep it.
    for (const auto& r : live_) {
      if (r) wake_at = wake_at ? std::min(*wake_at, r->deadline_ns) : r->deadline_ns;
    }
    if (wake_at) {
      changed_.wait_for(lk, std::chrono::nanoseconds(std::max<std::int64_t>(1, *wake_at - now)));
    } else {
      changed_.wait_for(lk, std::chrono::seconds(1));
    }
  }
}

}  // namespace kel::presentation
