/*
 * Elects one client as owner and carries a colour query from the output stream to an ordered
 * reply. A client enters with add(), sends its UI through event() and joins once applied() accepts
 * its acknowledgement; elect() then points the open queries at the owner. observe() opens a query
 * in a slot, receive() fills it, admit() queues the reply, and close() turns the slot into an
 * outcome for the caller to drain. tick() cancels what has reached its deadline. Numbered
 * selections tie a reply to one owner and one attempt, so a late answer matches nothing.
 */
#include "app/appearance_state.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kel::appearance_state {

namespace {

// The two markers share their first four bytes and part at the fifth, so observe() has to test a
// partial match against both.
constexpr std::array<std::uint8_t, 6> kPasteStart{0x1b, '[', '2', '0', '0', '~'};
constexpr std::array<std::uint8_t, 6> kPasteEnd{0x1b, '[', '2', '0', '1', '~'};

bool prefixOf(const std::array<std::uint8_t, 6>& seq, const std::uint8_t* p, std::size_t n) {
  // The length test comes first: std::equal would otherwise read past the end of seq.
  return n <= seq.size() && std::equal(p, p + n, seq.begin());
}

// Increments before returning, so a counter that starts at 0 first yields 1 and 0 stays free to
// mean "none", as epochId() uses it. At the maximum it fails rather than wrap and reissue old
// numbers.
Result<std::uint64_t> take(std::uint64_t& counter) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) return fail(Error::IdentityExhausted);
  return ++counter;
}

bool activeUi(const Ui& u) { return u.foreground || u.focused; }

}  // namespace

// ---- paste fence -------------------------------------------------------------

bool PasteFence::holdsAdmission() const {
  // A half-seen start marker holds replies back too, since bytes queued between ESC [ 2 and 0 0 ~
  // would break the marker.
  return in_paste || (len > 0 && prefixOf(kPasteStart, partial.data(), len));
}

// Matches markers byte by byte and keeps the partial match between calls, so a marker split over
// two writes is still found. A start marker counts only when bracketed_paste is set; an end marker
// clears in_paste regardless.
void PasteFence::observe(np::Bytes bytes, bool bracketed_paste) {
  for (std::uint8_t b : bytes) {
    if (len == partial.size()) len = 0;
    partial[len++] = b;
    if (len == 6 && prefixOf(kPasteStart, partial.data(), 6)) {
      if (bracketed_paste) in_paste = true;
      len = 0;
    } else if (len == 6 && prefixOf(kPasteEnd, partial.data(), 6)) {
      in_paste = false;
      len = 0;
    } else if (!prefixOf(kPasteStart, partial.data(), len) && !prefixOf(kPasteEnd, partial.data(), len)) {
      // Keep only an ESC that may begin a new marker.
      len = 0;
      // ESC occurs only at the head of either marker, so after a mismatch no other byte can start
      // a match. For ESC ESC [ the second ESC is kept and the match goes on from there.
      if (b == 0x1b) partial[len++] = b;
    }
  }
}

// ---- state -----------------------------------------------------------------------

State::State() = default;

State::Client* State::find(np::Lifetime lifetime) {
  for (auto& c : clients_) {
    if (c && c->lifetime == lifetime) return &*c;
  }
  return nullptr;
}

const State::Client* State::client(np::Lifetime lifetime) const {
  return const_cast<State*>(this)->find(lifetime);
}

// Phase ready alone is not enough: after rawDetached() opens a new epoch, clients keep the old
// epoch number until applied() records their acknowledgement.
bool State::readyInActiveEpoch(np::Lifetime lifetime) const {
  const Client* c = client(lifetime);
  return c && active_ && c->phase == Client::Phase::ready && c->ready.epoch == epoch_id_;
}

// True when the query began at or after the client's own start position and was opened no earlier
// than its membership. With ready.start 400 and membership 2, a query at 500 under membership 3
// passes, one at 300 does not.
bool State::joinedBy(const Pending& p, const Client& c) const {
  return p.start >= c.ready.start && p.membership >= c.ready.membership;
}

Result<void> State::add(np::Lifetime lifetime) {
  if (lifetime == 0 || find(lifetime)) return fail(Error::InvalidState);
  for (auto& c : clients_) {
    if (!c) {
      c = Client{};
      c->lifetime = lifetime;
      ++client_count_;
      return {};
    }
  }
  return fail(Error::Capacity);
}

// Leaves owner_ alone, so a removed owner stays named until an election or deactivate() changes
// it; observe() opens nothing in the meantime.
Result<void> State::remove(np::Lifetime lifetime) {
  for (auto& c : clients_) {
    if (c && c->lifetime == lifetime) {
      c.reset();
      --client_count_;
      return {};
    }
  }
  return fail(Error::UnknownConnection);
}

Result<void> State::exclude(np::Lifetime lifetime) {
  Client* c = find(lifetime);
  if (!c) return fail(Error::UnknownConnection);
  c->phase = Client::Phase::excluded;
  return {};
}

// The attempt number is new for each selection, so two requests to the same owner in the same
// generation still differ.
Result<np::Selection> State::nextSelection(np::Lifetime lifetime) {
  return np::Selection{lifetime, generation_, KEL_TRY(take(next_attempt_))};
}

// The slot must be occupied. Room is checked before anything changes, so a failure leaves the
// query open, and the outcome is copied out before reset() destroys the Pending that p refers to.
Result<void> State::close(std::size_t slot, Outcome::Kind kind, np::Failure reason) {
  if (outcome_count_ == kOutcomes) return fail(Error::Capacity);
  const Pending& p = *slots_[slot];
  outcomes_[outcome_count_++] = Outcome{kind, p.key, p.selection, reason};
  slots_[slot].reset();
  --open_slots_;
  return {};
}

bool State::admissionWaiting() const {
  if (open_slots_ == 0) return refresh_.kind == Refresh::Kind::complete;
  for (const auto& s : slots_) {
    if (s && s->complete) return true;
  }
  return refresh_.kind == Refresh::Kind::complete;
}

bool State::idle() const {
  return client_count_ == 0 && open_slots_ == 0 && outcome_count_ == 0 && transition_count_ == 0 &&
         refresh_.kind == Refresh::Kind::not_due;
}

std::optional<std::uint64_t> State::earliestDeadline() const {
  std::optional<std::uint64_t> best;
  for (const auto& s : slots_) {
    // Completed replies count as well: one that cannot be admitted still expires in tick().
    if (s && (!best || s->deadline_ms < *best)) best = s->deadline_ms;
  }
  return best;
}

Result<void> State::tick(std::uint64_t now) {
  if (now < last_now_ms_) return fail(Error::ClockRegressed);
  last_now_ms_ = now;
  // Reasons are decided against the queries open before this tick, so a newer
  // reply held behind an older silent query is told why it waited.
  std::array<std::optional<np::Failure>, kSlots> reasons{};
  std::array<np::Lifetime, kSlots> timed_out{};
  std::size_t timed_out_count = 0;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const auto& s = slots_[i];
    // A query expires when now equals its deadline, not one millisecond later.
    if (!s || now < s->deadline_ms) continue;
    if (!s->complete) {
      reasons[i] = np::Failure::owner_reply_timeout;
      timed_out[timed_out_count++] = s->selection.lifetime;
    } else if (paste_.holdsAdmission()) {
      reasons[i] = np::Failure::paste_admission_timeout;
    } else {
      bool older = false;
      // With a silent query at start 10 and a complete one at 20, both expired, the second gets
      // ordered_admission_timeout. Closing slots inside this loop could remove the first too early
      // and turn that into pty_admission_timeout.
      for (const auto& o : slots_) older = older || (o && o->start < s->start);
      reasons[i] = older ? np::Failure::ordered_admission_timeout : np::Failure::pty_admission_timeout;
    }
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (reasons[i]) KEL_TRY_VOID(close(i, Outcome::Kind::canceled, *reasons[i]));
  }
  // Clients that let a query time out are excluded before any election, so reelect() cannot choose
  // them again. Only losing the owner calls for an election.
  bool owner_out = false;
  for (std::size_t i = 0; i < timed_out_count; ++i) {
    if (Client* c = find(timed_out[i])) {
      c->phase = Client::Phase::excluded;
      owner_out = owner_out || (owner_ && *owner_ == c->lifetime);
    }
  }
  if (owner_out) {
    owner_.reset();
    KEL_TRY_VOID(reelect());
  }
  return {};
}

// Makes a ready client the owner and moves the open queries to it; does nothing if it already is
// the owner. The generation rises before any selection is made, so the new selections carry the
// new number.
Result<void> State::elect(np::Lifetime lifetime) {
  if (owner_ && *owner_ == lifetime) return {};
  if (!readyInActiveEpoch(lifetime)) return fail(Error::InvalidState);
  const Client& c = *find(lifetime);
  owner_ = lifetime;
  KEL_TRY(take(generation_));
  // Drops a scheme report asked of the previous owner, even one that is complete but not yet
  // admitted.
  refresh_ = Refresh{};
  if (subscribed_) {
    refresh_.kind = Refresh::Kind::requested;
    refresh_.request.selection = KEL_TRY(nextSelection(lifetime));
    refresh_.request.config = c.ui ? c.ui->config : 0;
    refresh_.request.scheme = c.ui ? c.ui->scheme : np::Scheme::dark;
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    auto& s = slots_[i];
    if (!s) continue;
    if (joinedBy(*s, c)) {
      // A reply from the old owner is discarded even if complete, and the new selection makes
      // receive() ignore its late answers. The deadline stays, so the new owner has only the time
      // that is left.
      s->selection = KEL_TRY(nextSelection(lifetime));
      s->complete = false;
      s->len = 0;
    } else {
      KEL_TRY_VOID(close(i, Outcome::Kind::canceled, np::Failure::capture_unavailable));
    }
  }
  return {};
}

// Ranks ready clients by active UI, then latest activation, then latest join sequence. A focused
// client with activation 3 beats an unfocused one with activation 9. With no candidate the epoch
// ends.
Result<void> State::reelect() {
  const Client* best = nullptr;
  for (const auto& c : clients_) {
    if (!c || !readyInActiveEpoch(c->lifetime)) continue;
    if (!best) {
      best = &*c;
      continue;
    }
    const bool ca = c->ui && activeUi(*c->ui);
    const bool ba = best->ui && activeUi(*best->ui);
    if (ca != ba) {
      if (ca) best = &*c;
    } else if (c->activation != best->activation) {
      if (c->activation > best->activation) best = &*c;
    } else if (c->ready.sequence > best->ready.sequence) {
      best = &*c;
    }
  }
  if (best) return elect(best->lifetime);
  return deactivate(np::Failure::no_native_owner);
}

// An inactive candidate never displaces an existing owner, and an active one does so only if the
// owner's UI is not active.
bool State::outranksOwner(bool foreground, bool focused) const {
  if (!owner_) return true;
  if (!foreground && !focused) return false;
  const Client* o = client(*owner_);
  return !(o && o->ui && activeUi(*o->ui));
}

// Cancels the open queries and ends the epoch, recording a transition only if one was active.
// epoch_id_ keeps its number, which epochId() reports as 0, and inactive_reason_ is what
// rawDetached() later reads to decide on a restart.
Result<void> State::deactivate(np::Failure reason) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (slots_[i]) KEL_TRY_VOID(close(i, Outcome::Kind::canceled, reason));
  }
  if (active_) {
    if (transition_count_ == kTransitions) return fail(Error::Capacity);
    transitions_[transition_count_++] = Transition{Transition::Kind::ended, epoch_id_, 0, reason};
  }
  owner_.reset();
  active_ = false;
  inactive_reason_ = reason;
  refresh_ = Refresh{};
  return {};
}

// Opens an epoch without choosing an owner; that is left to join() or applied(). The transition
// table is checked first, so a full one leaves the counters untouched.
Result<void> State::beginEpoch(Cause cause) {
  if (transition_count_ == kTransitions) return fail(Error::Capacity);
  KEL_TRY(take(membership_));
  epoch_id_ = KEL_TRY(take(next_epoch_));
  transitions_[transition_count_++] = Transition{Transition::Kind::started, epoch_id_, membership_, {}};
  active_ = true;
  cause_ = cause;
  return {};
}

// Returns false, changing nothing, when no epoch is active and a raw client is attached. Otherwise
// the client becomes ready under a raised membership, starting an epoch if needed.
Result<bool> State::join(np::Lifetime lifetime, std::uint64_t start, bool foreground) {
  Client* c = find(lifetime);
  if (!c) return fail(Error::UnknownConnection);
  if (active_) {
    KEL_TRY(take(membership_));
  } else {
    if (raw_interactive_ > 0) return false;
    KEL_TRY_VOID(beginEpoch(Cause::fresh_applied));
  }
  c->phase = Client::Phase::ready;
  c->ready = Ready{c->replay, start, membership_, KEL_TRY(take(sequence_)), epoch_id_};
  // Queries already open carry a lower membership than this client (say 2 against 3), so if it is
  // elected here, elect() cancels them as capture_unavailable.
  if (foreground || !owner_) KEL_TRY_VOID(elect(lifetime));
  return true;
}

// Handles a client's acknowledgement of a replay, UI revision, config and epoch. One that no
// longer matches is ignored without error, but acknowledging before any UI was sent is
// InvalidState. While no epoch is active the matching epoch is 0.
Result<void> State::applied(np::Lifetime lifetime, const np::Applied& a, std::uint64_t position) {
  Client* c = find(lifetime);
  if (!c) return fail(Error::UnknownConnection);
  if (a.replay != c->replay || c->phase == Client::Phase::excluded) return {};
  if (!c->ui) return fail(Error::InvalidState);
  if (a.revision != c->ui->revision || a.config != c->ui->config || a.epoch != epochId()) return {};
  if (c->phase == Client::Phase::awaiting) {
    KEL_TRY(join(lifetime, position, c->ui->foreground));
    return {};
  }
  if (active_ && c->ready.epoch != epoch_id_) {
    // Acknowledging the new epoch.
    KEL_TRY(take(membership_));
    c->ready.epoch = epoch_id_;
    c->ready.start = position;
    c->ready.membership = membership_;
    // A restarted epoch has no owner, so the first client to acknowledge it is elected; later ones
    // need an active UI while the owner's is inactive.
    if (cause_ == Cause::raw_cohort_drain && outranksOwner(c->ui->foreground, c->ui->focused)) {
      KEL_TRY_VOID(elect(lifetime));
    }
  }
  return {};
}

Result<void> State::event(np::Lifetime lifetime, const Event& e) {
  Client* c = find(lifetime);
  if (!c) return fail(Error::UnknownConnection);
  switch (e.kind) {
    case Event::Kind::input: {
      // Ids must rise: after 7, another 7 or a 5 changes nothing.
      if (e.id <= c->last_input) return {};
      c->last_input = e.id;
      // Recorded even when the client is not ready, so that a later reelect() can rank it.
      c->activation = KEL_TRY(take(sequence_));
      if (readyInActiveEpoch(lifetime)) KEL_TRY_VOID(elect(lifetime));
      return {};
    }
    case Event::Kind::ui: {
      const Ui& u = e.ui;
      if (u.revision == 0) return fail(Error::InvalidState);
      if (c->ui && u.revision <= c->ui->revision) return {};
      // Only a change from off to on activates; repeating focused = true in a newer revision does
      // not take ownership back.
      const bool activated = (u.foreground && !(c->ui && c->ui->foreground)) || (u.focused && !(c->ui && c->ui->focused));
      const bool changed = !c->ui || c->ui->scheme != u.scheme || c->ui->config != u.config;
      // Stored after the comparisons with the old values and before elect(), which reads config
      // and scheme from it.
      c->ui = u;
      if (activated) {
        c->activation = KEL_TRY(take(sequence_));
        if (readyInActiveEpoch(lifetime)) KEL_TRY_VOID(elect(lifetime));
      }
      if (owner_ && *owner_ == lifetime && changed) KEL_TRY_VOID(scheduleRefresh());
      return {};
    }
    default:
      return {};
  }
}

Result<std::optional<np::Key>> State::observe(std::uint64_t now, std::uint64_t start, std::uint64_t end) {
  using R = std::optional<np::Key>;
  if (!active_) return R{};
  if (start >= end) return fail(Error::InvalidState);
  if (!owner_) return R{};
  std::size_t open = 0;
  for (const auto& s : slots_) open += s ? 1 : 0;
  // Keeps open queries plus undrained outcomes at 64 or fewer, so close() has room for each open
  // query. With 60 open and 4 undrained the sum is 64, above 63, and deactivate() fills the table
  // exactly.
  if (open + outcome_count_ > kSlots - 1) {
    KEL_TRY_VOID(deactivate(np::Failure::query_capacity_exhausted));
    return R{};
  }
  std::size_t free_slot = kSlots;
  for (std::size_t i = 0; i < kSlots && free_slot == kSlots; ++i) {
    if (!slots_[i]) free_slot = i;
  }
  if (free_slot == kSlots) return fail(Error::Capacity);
  const np::QueryId query = KEL_TRY(take(next_query_));
  const Client* o = find(*owner_);
  // The owner can answer only for output at or after its own start. The query number is already
  // spent here, so numbers may skip.
  if (!o || !readyInActiveEpoch(*owner_) || start < o->ready.start || membership_ < o->ready.membership) return R{};
  slots_[free_slot] = std::make_unique<Pending>();
  auto& s = *slots_[free_slot];
  ++open_slots_;
  s.key = np::Key{epoch_id_, query, end};
  s.start = start;
  s.membership = membership_;
  s.deadline_ms = now + kOwnerReplyMs;
  s.selection = KEL_TRY(nextSelection(*owner_));
  s.complete = false;
  s.len = 0;
  return R{s.key};
}

// Stores the owner's reply until admit() can queue it. A second capture, or one for an older
// selection, finds no match and is dropped. An empty capture is valid and completes the query with
// len 0.
Result<void> State::receive(np::Lifetime lifetime, const np::Capture& capture) {
  if (capture.bytes.size() > np::kCaptureBytes) return fail(Error::ProtocolViolation);
  // Only the selected client may answer: a selection names its lifetime.
  if (capture.selection.lifetime != lifetime) return {};
  for (auto& s : slots_) {
    if (s && !s->complete && s->key == capture.key && s->selection == capture.selection) {
      if (!capture.bytes.empty()) std::memcpy(s->bytes.data(), capture.bytes.data(), capture.bytes.size());
      s->len = static_cast<std::uint16_t>(capture.bytes.size());
      s->config = capture.config;
      s->complete = true;
      return {};
    }
  }
  return {};
}

Result<void> State::unavailable(np::Lifetime lifetime, const np::Select& select) {
  if (select.selection.lifetime != lifetime) return {};
  for (std::size_t i = 0; i < kSlots; ++i) {
    const auto& s = slots_[i];
    // A reply already stored for this selection is canceled too, as complete is not tested.
    if (s && s->key == select.key && s->selection == select.selection) {
      return close(i, Outcome::Kind::canceled, np::Failure::capture_unavailable);
    }
  }
  return {};
}

Result<void> State::receiveScheme(np::Lifetime lifetime, const np::SchemeReport& report) {
  if (report.bytes.size() > np::kSchemeReportMax) return fail(Error::ProtocolViolation);
  if (refresh_.kind != Refresh::Kind::requested || !active_ || report.epoch != epoch_id_ || !owner_ ||
      *owner_ != lifetime) {
    return {};
  }
  const RefreshRequest& q = refresh_.request;
  if (!(report.selection == q.selection) || report.config != q.config || report.scheme != q.scheme) return {};
  refresh_.kind = Refresh::Kind::complete;
  if (!report.bytes.empty()) std::memcpy(refresh_.bytes.data(), report.bytes.data(), report.bytes.size());
  refresh_.len = static_cast<std::uint8_t>(report.bytes.size());
  return {};
}

// Queues replies from the lowest start upward and stops at the first it cannot pass. If the query
// at 10 is unanswered, a complete reply at 20 waits. Empty replies skip both the fence and the
// sink.
Result<void> State::admit(const PtySink& sink) {
  while (true) {
    std::size_t oldest = kSlots;
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (slots_[i] && (oldest == kSlots || slots_[i]->start < slots_[oldest]->start)) oldest = i;
    }
    if (oldest == kSlots) return {};
    const Pending& p = *slots_[oldest];
    if (!p.complete) return {};
    if (p.len > 0) {
      if (paste_.holdsAdmission()) return {};
      // A full sink leaves the slot as it is, so the next call tries the same reply again.
      if (sink.try_queue(sink.context, np::Bytes(p.bytes.data(), p.len)) == Admission::full) return {};
    }
    KEL_TRY_VOID(close(oldest, Outcome::Kind::admitted, {}));
  }
}

Result<void> State::admitScheme(const PtySink& sink) {
  if (refresh_.kind != Refresh::Kind::complete) return {};
  if (refresh_.len > 0) {
    if (paste_.holdsAdmission()) return {};
    if (sink.try_queue(sink.context, np::Bytes(refresh_.bytes.data(), refresh_.len)) == Admission::full) return {};
  }
  refresh_ = Refresh{};
  return {};
}

// Draining also frees room that observe() counts when it opens a query.
std::size_t State::drainOutcomes(std::span<Outcome, kOutcomes> out) {
  const std::size_t n = outcome_count_;
  std::copy_n(outcomes_.begin(), n, out.begin());
  outcome_count_ = 0;
  return n;
}

std::size_t State::drainTransitions(std::span<Transition, kTransitions> out) {
  const std::size_t n = transition_count_;
  std::copy_n(transitions_.begin(), n, out.begin());
  transition_count_ = 0;
  return n;
}

// Ends the active epoch, if there is one, with the reason that rawDetached() looks for.
Result<void> State::rawAdmitted() {
  ++raw_interactive_;
  if (active_) return deactivate(np::Failure::capture_unavailable);
  return {};
}

Result<void> State::rawDetached() {
  if (raw_interactive_ == 0) return fail(Error::InvalidState);
  --raw_interactive_;
  // Restarts only after the last raw client leaves, and only if the epoch ended with
  // capture_unavailable; another reason such as no_native_owner stays inactive.
  if (raw_interactive_ > 0 || active_ || inactive_reason_ != np::Failure::capture_unavailable) return {};
  bool any_ready = false;
  for (const auto& c : clients_) any_ready = any_ready || (c && c->phase == Client::Phase::ready);
  if (!any_ready) return {};
  return beginEpoch(Cause::raw_cohort_drain);
}

Result<void> State::scheduleRefresh() {
  // Cleared before the checks, so an outdated request or report goes away even when no new one can
  // be made.
  refresh_ = Refresh{};
  if (!subscribed_ || !owner_ || !active_) return {};
  const Client* o = find(*owner_);
  refresh_.kind = Refresh::Kind::requested;
  refresh_.request.selection = KEL_TRY(nextSelection(*owner_));
  refresh_.request.config = o && o->ui ? o->ui->config : 0;
  refresh_.request.scheme = o && o->ui ? o->ui->scheme : np::Scheme::dark;
  return {};
}

Result<void> State::setSubscribed(bool subscribed) {
  if (subscribed == subscribed_) return {};
  if (subscribed) {
    // Counts changes from unsubscribed to subscribed; repeated calls with the same value return
    // above.
    KEL_TRY(take(subscription_));
    subscribed_ = true;
    return scheduleRefresh();
  }
  subscribed_ = false;
  refresh_ = Refresh{};
  return {};
}

#if defined(KEL_TEST_SEAMS)
Cause State::cause() const { return cause_; }
#endif

}  // namespace kel::appearance_state
