// Keeps at most one expensive per-host object (a connected host orchestrator
// of a roster walk) for each remote host between uses, so a later use for the
// same host and the same connection settings takes it back instead of
// connecting again.
//
// Shared by a walk's per-host worker threads: reserving, releasing and
// contains run under the holder's mutex; making a new item (connecting)
// runs outside it, and storing it into the reserved entry needs no lock
// because only the holder of an in-use entry touches it. Items are destroyed
// (their destructor is their teardown) under the mutex.
//
// Contract: an entry in use belongs to one holder; checking out a host whose
// entry is in use, releasing a slot that is empty or idle, keeping an entry
// without an item and destroying the holder with an entry in use are bugs of
// the caller and abort.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/assert.h"
#include "base/error.h"
#include "base/io_ctx.h"

namespace kel::kept_by_host {

inline constexpr std::size_t kSlots = 64;

struct Identity {
  std::string_view host;
  std::optional<std::string_view> remote_home;
  bool forward_agent = false;
};

// Hosts equal byte for byte, the same forward_agent, remote homes both absent
// or both present and equal.
bool sameIdentity(const Identity& a, const Identity& b);

enum class Disposition : std::uint8_t { keep = 0, discard = 1 };

template <class T>
class KeptByHost {
 public:
  struct Entry {
    std::string host;
    std::optional<std::string> remote_home;
    std::unique_ptr<T> item;
    bool forward_agent = false;
    bool in_use = false;

    Identity identity() const {
      return {host, remote_home ? std::optional<std::string_view>(*remote_home) : std::nullopt,
              forward_agent};
    }
  };

  struct Held {
    T* item = nullptr;
    std::optional<std::size_t> slot;
    bool reused = false;
  };

  KeptByHost() = default;
  KeptByHost(const KeptByHost&) = delete;
  KeptByHost& operator=(const KeptByHost&) = delete;
  ~KeptByHost() {
    std::lock_guard guard(mutex_);
    for (auto& e : entries_) {
      if (!e) continue;
      KEL_ASSERT(!e->in_use);
      e.reset();
    }
  }

  // A new entry for the identity: copies of its texts, no item, in use.
  static Result<Entry> claim(const Identity& id) {
    Entry e;
    e.host.assign(id.host);
    if (id.remote_home) e.remote_home.emplace(*id.remote_home);
    e.forward_agent = id.forward_agent;
    e.in_use = true;
    return e;
  }

  // The kept item for the identity, or a new one from `construction`
  // (a callable taking the identity and returning Result<unique_ptr<T>>).
  // HostCapacity when 64 other hosts hold every slot.
  template <class Construction>
  Result<Held> checkout(const Identity& id, Construction&& construction) {
    auto [slot, item] = KEL_TRY(reserve(id));
    if (item) return Held{item, slot, true};
    auto made = construction(id);
    if (!made) {
      release(slot, Disposition::discard);
      return fail(made.error());
    }
    T* raw = made->get();
    entries_[slot]->item = std::move(*made);  // in use: only this holder touches it
    return Held{raw, slot, false};
  }

  void checkin(const Held& held, Disposition disposition) {
    KEL_ASSERT(held.slot.has_value());
    release(*held.slot, disposition);
  }

  // An entry with exactly this identity holds an item (in use or not).
  bool contains(const Identity& id) const {
    std::lock_guard guard(mutex_);
    for (const auto& e : entries_)
      if (e && sameIdentity(e->identity(), id) && e->item) return true;
    return false;
  }

  void release(std::size_t index, Disposition disposition) {
    KEL_ASSERT(index < kSlots);
    std::lock_guard guard(mutex_);
    auto& e = entries_[index];
    KEL_ASSERT(e.has_value() && e->in_use);
    if (disposition == Disposition::keep) {
      KEL_ASSERT(e->item != nullptr);
      e->in_use = false;
      return;
    }
    e.reset();
  }

 private:
  struct Reservation {
    std::size_t slot;
    T* item;
  };

  Result<Reservation> reserve(const Identity& id) {
    std::lock_guard guard(mutex_);
    std::optional<std::size_t> free;
    for (std::size_t i = 0; i < kSlots; ++i) {
      auto& e = entries_[i];
      if (!e) {
        if (!free) free = i;
        continue;
      }
      if (e->host != id.host) continue;
      KEL_ASSERT(!e->in_use);
      e->in_use = true;
      if (sameIdentity(e->identity(), id)) return Reservation{i, e->item.get()};
      // The same host with other settings: the kept connection is no use.
      e.reset();
      auto fresh = claim(id);
      if (!fresh) return fail(fresh.error());
      e.emplace(std::move(*fresh));
      return Reservation{i, nullptr};
    }
    if (!free) return fail(Error::HostCapacity);
    auto fresh = claim(id);
    if (!fresh) return fail(fresh.error());
    entries_[*free].emplace(std::move(*fresh));
    return Reservation{*free, nullptr};
  }

  mutable io_ctx::Mutex mutex_;
  std::array<std::optional<Entry>, kSlots> entries_;
};

}  // namespace kel::kept_by_host
