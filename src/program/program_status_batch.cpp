/*
 * Keeps a fixed table of owners, gives the dirty or retired ones a ticket, and hands them to the
 * caller one at a time. begin copies the due owners into a round sorted by ticket, take yields the
 * next member and makes it active, and finish releases it, leaves it idle or queues it again with
 * a new ticket. A member got from take must go through finish before the next take, since there is
 * room for one active member.
 */
#include "program/program_status_batch.h"

#include <algorithm>
#include <limits>

namespace kel::program_status_batch {

using program_status_store::Owner;

Entry* Scheduler::find(const Owner* owner) {
  for (auto& e : entries_)
    if (e && e->owner == owner) return &*e;
  return nullptr;
}

const Entry* Scheduler::find(const Owner* owner) const {
  for (const auto& e : entries_)
    if (e && e->owner == owner) return &*e;
  return nullptr;
}

bool Scheduler::waiting(const Owner* owner) const {
  if (!round_open_) return false;
  for (std::size_t i = cursor_; i < count_; ++i)
    if (members_[i].owner == owner) return true;
  return false;
}

bool Scheduler::queued(const Owner* owner) const {
  const Entry* e = find(owner);
  return e && e->ticket;
}

Result<void> Scheduler::attach(Owner* owner) {
  std::optional<Entry>* free_slot = nullptr;
  for (auto& e : entries_) {
    if (e && e->owner->key() == owner->key()) return fail(Error::ProgramBackingBusy);
    if (!e && !free_slot) free_slot = &e;
  }
  if (!free_slot) return fail(Error::ProgramOwnerCapacity);
  *free_slot = Entry{owner, std::nullopt, 0};
  return {};
}

void Scheduler::refresh(Owner* owner) {
  Entry* e = find(owner);
  if (!e) return;
  if (!owner->retired() && !owner->dirty()) {
    e->ticket.reset();
    return;
  }
  // An owner already in the round or being written gets no second ticket here; finish issues one
  // if it is still dirty by then.
  if (e->ticket || (active_ && active_->owner == owner) || waiting(owner)) return;
  e->ticket = next_ticket_++;
}

bool Scheduler::due(const Entry& e, std::int64_t now) const {
  const Owner& o = *e.owner;
  if (o.retired()) return !o.writerToken() && now >= e.cleanup_retry_ms;
  return o.due(now);
}

bool Scheduler::begin(std::int64_t now) {
  if (now < next_start_ms_) return false;
  bool any = false;
  for (const auto& e : entries_)
    if (e && e->ticket && due(*e, now)) any = true;
  if (!any) return false;
  count_ = 0;
  cursor_ = 0;
  for (auto& e : entries_) {
    if (!e || !e->ticket || !due(*e, now)) continue;
    // A round can open with no member at all when the due owners are all ineligible. The gap still
    // counts, and take closes the round on its first call.
    if (!e->owner->batchEligible()) continue;
    members_[count_++] =
        Member{e->owner, *e->ticket, e->owner->retired() ? Operation::remove : Operation::checkpoint};
  }
  std::sort(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(count_),
            [](const Member& a, const Member& b) { return a.ticket < b.ticket; });
  next_start_ms_ = now + kBatchGapMs;
  ++starts_;
  round_open_ = true;
  return true;
}

std::optional<Member> Scheduler::take() {
  if (!round_open_) return std::nullopt;
  if (cursor_ >= count_) {
    round_open_ = false;
    return std::nullopt;
  }
  Member m = members_[cursor_++];
  // The operation was chosen in begin; an owner retired since then has to be removed instead of
  // written.
  if (m.owner->retired()) m.operation = Operation::remove;
  if (Entry* e = find(m.owner)) e->ticket.reset();
  active_ = m;
  return m;
}

bool Scheduler::finish(const Member& member, std::int64_t now, bool success) {
  // The owner must have given up its writer token first, and a member other than the active one
  // changes nothing.
  if (!active_ || active_->owner != member.owner || member.owner->writerToken()) return false;
  active_.reset();
  Entry* e = find(member.owner);
  if (!e) return false;
  if (member.operation == Operation::remove && member.owner->retired()) {
    if (success) return release(member.owner);
    e->cleanup_retry_ms = now + kCleanupRetryMs;
  }
  if (member.owner->retired() || member.owner->dirty()) {
    if (!e->ticket) e->ticket = next_ticket_++;
  } else {
    e->ticket.reset();
  }
  return false;
}

bool Scheduler::release(Owner* owner) {
  if ((active_ && active_->owner == owner) || waiting(owner) || owner->writerToken()) return false;
  for (auto& e : entries_)
    if (e && e->owner == owner) e.reset();
  return true;
}

std::optional<std::int64_t> Scheduler::nextDue(std::int64_t now) const {
  if (round_open_) return now;
  std::optional<std::int64_t> best;
  for (const auto& e : entries_) {
    if (!e || !e->ticket || e->owner->writerToken()) continue;
    const Owner& o = *e->owner;
    std::int64_t at = 0;
    if (o.retired()) {
      at = e->cleanup_retry_ms;
    } else {
      if (!o.dirtyDueMs()) continue;
      at = std::max(*o.dirtyDueMs(), o.retryMs());
    }
    // With an owner due at 1000 and a round begun at 900, the next start is 1150, so 1150 is the
    // answer.
    at = std::max(at, next_start_ms_);
    if (!best || at < *best) best = at;
  }
  return best;
}

}  // namespace kel::program_status_batch
