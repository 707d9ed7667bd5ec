#include "app/presentation.h"

#include <unistd.h>

#include "app/presentation_id.h"

namespace kel::presentation {

Owner::Subscription* Owner::findLocked(std::string_view id) {
  for (auto& s : subs_) {
    if (s && s->id == id) return &*s;
  }
  return nullptr;
}

void Owner::wake(const Subscription& s) {
  if (!s.wake_fd) return;
  const char one = 0x01;
  (void)!::write(*s.wake_fd, &one, 1);
}

void Owner::loseLocked(Subscription& s) {
  // Operations are not recorded yet, so a lost subscription seals nothing.
  s.lost = true;
}

void Owner::enqueueLocked(Subscription& s, presentation_wire::Event event) {
  if (s.lost) return;
  if (s.len == kQueueLen) {
    // A reader this far behind has missed too much to follow: it gets
    // nothing more and its stream ends.
    s.len = 0;
    for (auto& q : s.queue) q.reset();
    loseLocked(s);
    changed_.notify_all();
    wake(s);
    return;
  }
  s.queue[(s.head + s.len) % kQueueLen] = presentation_wire::EventFrame{std::move(event), instance_, s.id};
  ++s.len;
  changed_.notify_all();
  wake(s);
}

Owner::Subscription::Subscription() = default;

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
    enqueueLocked(*slot, presentation_wire::Ready{});
    return slot->id;
  }
  return fail(Error::Capacity);
}

Next Owner::nextEvent(std::string_view subscription) {
  std::lock_guard lock(mu_);
  Subscription* s = findLocked(subscription);
  if (!s) return {Next::Kind::closed, std::nullopt};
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
    if (slot && slot->id == subscription) {
      loseLocked(*slot);
      slot.reset();
    }
  }
  changed_.notify_all();
}

void Owner::enqueue(std::string_view subscription, presentation_wire::Event event) {
  std::lock_guard lock(mu_);
  if (Subscription* s = findLocked(subscription)) enqueueLocked(*s, std::move(event));
}

void Owner::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& s : subs_) {
    if (s) wake(*s);
  }
  changed_.notify_all();
}

}  // namespace kel::presentation
