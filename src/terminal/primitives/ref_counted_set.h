// A reference-counted set inside a page buffer that gives each distinct value
// (a style, a hyperlink entry) a small stable u16 id. Robin Hood hashing over
// a table of ids, with per-probe-length statistics; items are indexed by id,
// id 0 is never used. An item whose count fell to 0 stays in the table, dead,
// until it is trimmed, reused by an insert or deleted by addWithId. Once every
// id has been handed out a new value takes the id of a dead item. The set
// never grows: it reports OutOfMemory when nine tenths of its ids are live
// (or a probe grew too long). Used by the page on the owning thread.
//
// A context gives hash(value), eql(added, stored) and deleted(stored); the
// hyperlink context reads strings out of pages, so every operation takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/assert.h"
#include "base/error.h"
#include "terminal/primitives/size.h"

namespace kel::terminal::ref_counted_set {

using Id = std::uint16_t;
using RefCount = std::uint16_t;

inline constexpr std::uint16_t kNoBucket = 0xFFFF;
inline constexpr std::size_t kPslStats = 32;

struct Meta {
  std::uint16_t bucket = kNoBucket;
  std::uint16_t psl = 0;
  RefCount ref = 0;
};

// ceil((n + 1) / 0.8125): the capacity a set needs for n distinct values.
inline std::size_t capacityForCount(std::size_t n) { return ((n + 1) * 16 + 12) / 13; }

template <class T, class Context>
class RefCountedSet {
 public:
  struct Item {
    T value;
    Meta meta;
  };

  struct Layout {
    std::size_t cap = 0;
    std::size_t table_cap = 0;
    std::size_t table_start = 0;
    std::size_t items_start = 0;
    std::size_t total_size = 0;
    std::uint16_t table_mask = 0;
  };

  static Layout layout(std::size_t requested) {
    Layout l;
    if (requested == 0) return l;
    std::size_t table_cap = 1;
    while (table_cap < requested) table_cap <<= 1;
    KEL_ASSERT(table_cap <= 65536);
    l.table_cap = table_cap;
    l.cap = table_cap * 13 / 16;
    l.table_mask = static_cast<std::uint16_t>(table_cap - 1);
    l.table_start = 0;
    l.items_start = size::alignForward(table_cap * sizeof(Id), alignof(Item));
    l.total_size = l.items_start + l.cap * sizeof(Item);
    return l;
  }

  static RefCountedSet initAssumeZeroed(std::size_t start, const Layout& l) {
    RefCountedSet s;
    s.layout_ = l;
    s.table_.offset = static_cast<std::uint32_t>(start + l.table_start);
    s.items_.offset = static_cast<std::uint32_t>(start + l.items_start);
    return s;
  }

  // A zeroed item reads as bucket 0; fresh items are never consulted before
  // insert writes them, except through isDead on ids below next_id.

  Result<Id> add(std::uint8_t* base, const T& value, const Context& ctx) {
    Item* items = items_.ptr(base);
    while (next_id_ > 1 && items[next_id_ - 1].meta.ref == 0) {
      --next_id_;
      deleteItem(base, next_id_, ctx);
    }
    if (auto id = lookup(base, value, ctx)) {
      KEL_ASSERT(items[*id].meta.ref < 0xFFFF);
      ++items[*id].meta.ref;
      ctx.deleted(value);
      return *id;
    }
    if (psl_stats_[kPslStats - 1] != 0) return std::unexpected(Error::OutOfMemory);
    Id new_id = next_id_;
    if (next_id_ >= layout_.cap) {
      if (living_ >= layout_.cap * 9 / 10) return std::unexpected(Error::OutOfMemory);
      // Every id is taken but a tenth or more are held by dead items: the new
      // value takes one of those ids. Rebuilding the set instead would copy
      // the whole page each time the ids run out, which for output that
      // keeps changing colour is every few dozen new styles.
      new_id = deadId(base);
      deleteItem(base, new_id, ctx);
    }
    Id id = insert(base, value, new_id, ctx);
    items[id].meta.ref = 1;
    ++living_;
    if (id == next_id_) ++next_id_;
    return id;
  }

  // 0 when the value now has `id` (ids are never 0), or the id it got instead.
  Result<Id> addWithId(std::uint8_t* base, const T& value, Id id,
                                      const Context& ctx) {
    KEL_ASSERT(id != 0);
    Item* items = items_.ptr(base);
    if (id < next_id_) {
      Item& it = items[id];
      if (it.meta.ref > 0) {
        if (ctx.eql(value, it.value)) {
          KEL_ASSERT(it.meta.ref < 0xFFFF);
          ++it.meta.ref;
          ctx.deleted(value);
          return Id{0};
        }
        auto got = add(base, value, ctx);
        if (!got) return std::unexpected(got.error());
        return *got;
      }
      if (auto found = lookup(base, value, ctx)) {
        KEL_ASSERT(items[*found].meta.ref < 0xFFFF);
        ++items[*found].meta.ref;
        ctx.deleted(value);
        return *found;
      }
      if (psl_stats_[kPslStats - 1] != 0) return std::unexpected(Error::OutOfMemory);
      deleteItem(base, id, ctx);
      Id got = insert(base, value, id, ctx);
      items[got].meta.ref = 1;
      ++living_;
      if (got == id) return Id{0};
      return got;
    }
    auto got = add(base, value, ctx);
    if (!got) return std::unexpected(got.error());
    return *got;
  }

  std::optional<Id> lookup(const std::uint8_t* base, const T& value, const Context& ctx) const {
    if (layout_.table_cap == 0) return std::nullopt;
    const Id* table = table_.ptr(base);
    const Item* items = items_.ptr(base);
    std::uint64_t h = ctx.hash(value);
    for (std::size_t i = 0; i <= max_psl_; ++i) {
      Id id = table[(h + i) & layout_.table_mask];
      if (id == 0) return std::nullopt;
      const Item& it = items[id];
      if (it.meta.psl < i) return std::nullopt;
      if (it.meta.psl == i && it.meta.ref > 0 && ctx.eql(value, it.value)) return id;
    }
    return std::nullopt;
  }

  const T& get(const std::uint8_t* base, Id id) const {
    KEL_ASSERT(id != 0 && id < layout_.cap);
    return items_.ptr(base)[id].value;
  }
  RefCount refCount(const std::uint8_t* base, Id id) const {
    KEL_ASSERT(id != 0 && id < layout_.cap);
    return items_.ptr(base)[id].meta.ref;
  }

  void use(std::uint8_t* base, Id id) { useMultiple(base, id, 1); }
  void useMultiple(std::uint8_t* base, Id id, std::size_t n) {
    Item& it = item(base, id);
    KEL_ASSERT(it.meta.ref > 0);
    KEL_ASSERT(std::size_t{it.meta.ref} + n <= 0xFFFF);
    it.meta.ref = static_cast<RefCount>(it.meta.ref + n);
  }
  void release(std::uint8_t* base, Id id) { releaseMultiple(base, id, 1); }
  void releaseMultiple(std::uint8_t* base, Id id, std::size_t n) {
    Item& it = item(base, id);
    KEL_ASSERT(n > 0 && it.meta.ref >= n);
    it.meta.ref = static_cast<RefCount>(it.meta.ref - n);
    if (it.meta.ref == 0) --living_;
  }

  std::size_t count() const { return living_; }
  std::size_t capacity() const { return layout_.cap; }
  const Layout& setLayout() const { return layout_; }
  Id nextId() const { return next_id_; }
  std::uint16_t maxPsl() const { return max_psl_; }

 private:
  Item& item(std::uint8_t* base, Id id) {
    KEL_ASSERT(id != 0 && id < layout_.cap);
    return items_.ptr(base)[id];
  }

  // A dead id below next_id_ (the caller knows one exists), searched for
  // from where the last search stopped so live ids are not walked again.
  Id deadId(const std::uint8_t* base) {
    const Item* items = items_.ptr(base);
    for (std::size_t k = 0; k + 1 < next_id_; ++k) {
      if (reuse_from_ == 0 || reuse_from_ >= next_id_) reuse_from_ = 1;
      const Id id = reuse_from_++;
      if (items[id].meta.ref == 0) return id;
    }
    KEL_ASSERT(false);
    return 0;
  }

  Id insert(std::uint8_t* base, const T& value, Id new_id, const Context& ctx) {
    Id* table = table_.ptr(base);
    Item* items = items_.ptr(base);
    // The new item is kept aside until it is finished; a displaced live item
    // is held in its own slot (only its meta changes).
    Item fresh{value, Meta{kNoBucket, 0, 0}};
    bool holding_new = true;
    Id held_id = new_id;
    Id chosen = new_id;
    auto heldMeta = [&]() -> Meta& { return holding_new ? fresh.meta : items[held_id].meta; };
    auto placeHeld = [&](std::size_t bucket) {
      Meta& m = heldMeta();
      table[bucket] = held_id;
      m.bucket = static_cast<std::uint16_t>(bucket);
      KEL_ASSERT(m.psl < kPslStats);
      ++psl_stats_[m.psl];
      if (m.psl > max_psl_) max_psl_ = m.psl;
    };
    const std::uint64_t h = ctx.hash(value);
    bool finished = false;
    for (std::size_t step = 0; step < layout_.table_cap; ++step) {
      std::size_t bucket = (h + step) & layout_.table_mask;
      Id there = table[bucket];
      // A dead item's slot is taken only where a live item in it would be
      // passed on: one farther from its home stays, or the items behind it
      // (up to one step farther still) would stop being found.
      if (there == 0 || (items[there].meta.ref == 0 && items[there].meta.psl <= heldMeta().psl)) {
        if (there != 0) {
          Item& dead = items[there];
          --psl_stats_[dead.meta.psl];
          ctx.deleted(dead.value);
          dead = Item{T{}, Meta{kNoBucket, 0, 0}};
          if (there < chosen) chosen = there;
        }
        placeHeld(bucket);
        finished = true;
        break;
      }
      Meta& live = items[there].meta;
      Meta& held = heldMeta();
      if (live.psl < held.psl || (live.psl == held.psl && live.ref < held.ref)) {
        placeHeld(bucket);
        --psl_stats_[live.psl];
        live.bucket = kNoBucket;
        holding_new = false;
        held_id = there;
      }
      Meta& now = heldMeta();
      KEL_ASSERT(now.psl < 0xFFFF);
      ++now.psl;
    }
    KEL_ASSERT(finished);
    table[fresh.meta.bucket] = chosen;
    items[chosen] = fresh;
    return chosen;
  }

  void deleteItem(std::uint8_t* base, Id id, const Context& ctx) {
    Id* table = table_.ptr(base);
    Item* items = items_.ptr(base);
    Item& it = items[id];
    if (it.meta.bucket == kNoBucket) return;
    std::size_t b = it.meta.bucket;
    KEL_ASSERT(table[b] == id);
    ctx.deleted(it.value);
    --psl_stats_[it.meta.psl];
    table[b] = 0;
    it = Item{T{}, Meta{kNoBucket, 0, 0}};
    std::size_t cur = b;
    for (;;) {
      std::size_t next = (cur + 1) & layout_.table_mask;
      Id nid = table[next];
      if (nid == 0 || items[nid].meta.psl == 0) break;
      Item& n = items[nid];
      --psl_stats_[n.meta.psl];
      --n.meta.psl;
      ++psl_stats_[n.meta.psl];
      n.meta.bucket = static_cast<std::uint16_t>(cur);
      table[cur] = nid;
      table[next] = 0;
      cur = next;
    }
    while (max_psl_ > 0 && psl_stats_[max_psl_] == 0) --max_psl_;
  }

  Layout layout_;
  size::Offset<Id> table_;
  size::Offset<Item> items_;
  std::size_t living_ = 0;
  std::uint16_t max_psl_ = 0;
  std::uint16_t psl_stats_[kPslStats] = {};
  Id next_id_ = 1;
  Id reuse_from_ = 1;
};

}  // namespace kel::terminal::ref_counted_set
