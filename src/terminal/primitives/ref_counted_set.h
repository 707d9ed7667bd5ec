// A reference-counted set inside a page buffer that gives each distinct value
// (a style, a hyperlink entry) a small stable u16 id. Robin Hood hashing over
// a table of slots, with per-probe-length statistics; items are indexed by
// id, id 0 is never used. An item whose count fell to 0 stays in the table,
// dead, until it is trimmed, reused by an insert or deleted by addWithId.
// Once every id has been handed out a new value takes the id of a dead item.
// The set never grows: it reports OutOfMemory when nine tenths of its ids are
// live (or a probe grew too long). Used by the page on the owning thread.
//
// Layout, from the set's start (4-byte aligned), for `requested` ids:
// cap = 13/16 of pow2(requested) ids and table_cap = twice pow2(requested)
// (at most 65,536) slots.
//   table   table_cap u32 slots: bits 0-15 id (0: empty), 16-23 the slot's
//           distance from the value's home bucket, 24-31 the top byte of
//           the value's hash
//   refs    cap u16 reference counts, indexed by id
//   buckets cap u16 table positions, indexed by id (0xFFFF: not in it)
//   items   cap values, indexed by id, at alignof(T)
// A probe reads only slots, and reads an item only where the hash byte
// matches; moving references touches only the dense count array. Both stay
// in a few cache lines where a record per id would cost a miss each.
//
// A context gives hash(value), eql(added, stored) and deleted(stored); the
// hyperlink context reads strings out of pages, so every operation takes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/assert.h"
#include "base/error.h"
#include "terminal/primitives/size.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kel::terminal::ref_counted_set {

using Id = std::uint16_t;
using RefCount = std::uint16_t;
// A count that reaches its largest value stays there, and its item stays in
// the set until the page itself is cleared or freed: a wide page can hold
// more cells of one style than the count can name (one row of 65,535 columns
// and the pen's own reference already do), and wrapping the count would free
// an item cells still name.
inline constexpr RefCount kPinned = 0xFFFF;

inline constexpr std::uint16_t kNoBucket = 0xFFFF;
inline constexpr std::size_t kPslStats = 32;

// ceil((n + 1) / 0.8125): the capacity a set needs for n distinct values.
inline std::size_t capacityForCount(std::size_t n) { return ((n + 1) * 16 + 12) / 13; }

template <class T, class Context>
class RefCountedSet {
 public:
  using Slot = std::uint32_t;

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
    l.cap = table_cap * 13 / 16;
    // Twice as many slots as the ids need: a slot is 4 bytes where an id
    // costs 20, and at under half load (dead items included) nearly every
    // probe ends within the first four slots.
    if (table_cap < 65536) table_cap <<= 1;
    l.table_cap = table_cap;
    l.table_mask = static_cast<std::uint16_t>(table_cap - 1);
    l.table_start = 0;
    l.items_start = size::alignForward(table_cap * sizeof(Slot) + l.cap * 2 * sizeof(std::uint16_t), alignof(T));
    l.total_size = l.items_start + l.cap * sizeof(T);
    return l;
  }

  static RefCountedSet initAssumeZeroed(std::size_t start, const Layout& l) {
    KEL_ASSERT(start % alignof(Slot) == 0);
    RefCountedSet s;
    s.layout_ = l;
    s.refs_.offset = static_cast<std::uint32_t>(start + l.table_start + l.table_cap * sizeof(Slot));
    s.items_.offset = static_cast<std::uint32_t>(start + l.items_start);
    return s;
  }

  // A zeroed id reads as bucket 0; ids at or above next_id are never
  // consulted before insert writes them.

  Result<Id> add(std::uint8_t* base, const T& value, const Context& ctx) {
    RefCount* refs = refs_.ptr(base);
    if (next_id_ > 1 && refs[next_id_ - 1] == 0) [[unlikely]]
      trim(base, ctx);
    if (layout_.table_cap == 0) return std::unexpected(Error::OutOfMemory);
    const std::uint64_t h = ctx.hash(value);
    const Probe pr = probe(base, value, h, ctx);
    if (pr.found != 0) {
      if (refs[pr.found] != kPinned) ++refs[pr.found];
      ctx.deleted(value);
      return pr.found;
    }
    if (psl_stats_[kPslStats - 1] != 0) return std::unexpected(Error::OutOfMemory);
    // No dead item anywhere and the probe ended at an empty slot: every slot
    // before it stays where it is, so the new value goes there under the
    // next id, as insert would put it.
    if (pr.free_at < kPslStats && next_id_ < layout_.cap && living_ + 1 == next_id_) {
      const Id id = next_id_++;
      const std::size_t bucket = (h + pr.free_at) & layout_.table_mask;
      tableOf(base)[bucket] = makeSlot(id, pr.free_at, hashTag(h));
      bucketsOf(base)[id] = static_cast<std::uint16_t>(bucket);
      items_.ptr(base)[id] = value;
      refs[id] = 1;
      ++living_;
      ++psl_stats_[pr.free_at];
      if (pr.free_at > max_psl_) max_psl_ = static_cast<std::uint16_t>(pr.free_at);
      return id;
    }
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
    Id id = insert(base, value, h, new_id, ctx);
    refs[id] = 1;
    ++living_;
    if (id == next_id_) ++next_id_;
    return id;
  }

  // 0 when the value now has `id` (ids are never 0), or the id it got instead.
  Result<Id> addWithId(std::uint8_t* base, const T& value, Id id, const Context& ctx) {
    KEL_ASSERT(id != 0);
    RefCount* refs = refs_.ptr(base);
    if (id < next_id_) {
      if (refs[id] > 0) {
        if (ctx.eql(value, items_.ptr(base)[id])) {
          if (refs[id] != kPinned) ++refs[id];
          ctx.deleted(value);
          return Id{0};
        }
        auto got = add(base, value, ctx);
        if (!got) return std::unexpected(got.error());
        return *got;
      }
      const std::uint64_t h = ctx.hash(value);
      if (const Id found = probe(base, value, h, ctx).found; found != 0) {
        if (refs[found] != kPinned) ++refs[found];
        ctx.deleted(value);
        return found;
      }
      if (psl_stats_[kPslStats - 1] != 0) return std::unexpected(Error::OutOfMemory);
      deleteItem(base, id, ctx);
      Id got = insert(base, value, h, id, ctx);
      refs[got] = 1;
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
    const Id id = probe(base, value, ctx.hash(value), ctx).found;
    if (id == 0) return std::nullopt;
    return id;
  }

  const T& get(const std::uint8_t* base, Id id) const {
    KEL_ASSERT(id != 0 && id < layout_.cap);
    return items_.ptr(base)[id];
  }
  RefCount refCount(const std::uint8_t* base, Id id) const {
    KEL_ASSERT(id != 0 && id < layout_.cap);
    return refs_.ptr(base)[id];
  }
  // Every id's count at once, indexed by id (capacity() of them; id 0 is
  // never used), for a checker that compares them all.
  const RefCount* refCounts(const std::uint8_t* base) const { return refs_.ptr(base); }

  void use(std::uint8_t* base, Id id) { useMultiple(base, id, 1); }
  void useMultiple(std::uint8_t* base, Id id, std::size_t n) {
    RefCount& r = ref(base, id);
    KEL_ASSERT(r > 0);
    r = static_cast<RefCount>(std::min<std::size_t>(std::size_t{r} + n, kPinned));
  }
  void release(std::uint8_t* base, Id id) { releaseMultiple(base, id, 1); }
  void releaseMultiple(std::uint8_t* base, Id id, std::size_t n) {
    RefCount& r = ref(base, id);
    if (r == kPinned) return;
    KEL_ASSERT(n > 0 && r >= n);
    r = static_cast<RefCount>(r - n);
    if (r == 0) --living_;
  }

  std::size_t count() const { return living_; }
  std::size_t capacity() const { return layout_.cap; }
  Id nextId() const { return next_id_; }

 private:
  // What a probe for a value found: its id (0: absent) and, when the probe
  // ended at an empty slot, that slot's distance from the value's home
  // (kNoFree when it ended at a slot nearer its own home).
  static constexpr std::size_t kNoFree = ~std::size_t{0};
  struct Probe {
    Id found = 0;
    std::size_t free_at = kNoFree;
  };

  // The probe for a value whose hash is `h` (the table is not empty). It ends
  // at an empty slot or at one nearer its home than the value would be, and
  // always within max_psl_ + 2 slots.
  Probe probe(const std::uint8_t* base, const T& value, std::uint64_t h, const Context& ctx) const {
    const Slot* table = tableOf(base);
    const Slot tag = hashTag(h);
    std::size_t i = 0;
#if defined(__SSE2__)
    // The first four slots at once when they do not wrap: the distances and
    // hash bytes are compared together, so a probe that ends among them (the
    // common case) takes no branch per slot.
    const std::size_t home = h & layout_.table_mask;
    if (home + 4 <= layout_.table_cap) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + home));
      const __m128i dist = _mm_setr_epi32(0, 1, 2, 3);
      const __m128i psl = _mm_and_si128(_mm_srli_epi32(s, 16), _mm_set1_epi32(0xFF));
      const __m128i empty = _mm_cmpeq_epi32(s, _mm_setzero_si128());
      const __m128i stop = _mm_or_si128(empty, _mm_cmplt_epi32(psl, dist));
      const __m128i cand = _mm_and_si128(
          _mm_cmpeq_epi32(psl, dist),
          _mm_cmpeq_epi32(_mm_srli_epi32(s, 24), _mm_set1_epi32(static_cast<int>(tag))));
      const unsigned ms = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(stop)));
      unsigned mc = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(cand)));
      const unsigned stop_at = ms != 0 ? static_cast<unsigned>(__builtin_ctz(ms)) : 4;
      mc &= (1u << stop_at) - 1;
      while (mc != 0) {
        const Id id = slotId(table[home + static_cast<unsigned>(__builtin_ctz(mc))]);
        if (refs_.ptr(base)[id] > 0 && ctx.eql(value, items_.ptr(base)[id])) return {id, kNoFree};
        mc &= mc - 1;
      }
      if (ms != 0) return {0, table[home + stop_at] == 0 ? stop_at : kNoFree};
      i = 4;
    }
#endif
    for (;; ++i) {
      const Slot s = table[(h + i) & layout_.table_mask];
      if (s == 0) return {0, i};
      const std::size_t psl = slotPsl(s);
      if (psl < i) return {};
      if (psl == i && (s >> 24) == tag) {
        const Id id = slotId(s);
        if (refs_.ptr(base)[id] > 0 && ctx.eql(value, items_.ptr(base)[id])) return {id, kNoFree};
      }
    }
  }

  static Id slotId(Slot s) { return static_cast<Id>(s); }
  static std::size_t slotPsl(Slot s) { return (s >> 16) & 0xFF; }
  static Slot hashTag(std::uint64_t h) { return static_cast<Slot>(h >> 56); }
  static Slot makeSlot(Id id, std::size_t psl, Slot tag) {
    return Slot{id} | static_cast<Slot>(psl) << 16 | tag << 24;
  }

  RefCount& ref(std::uint8_t* base, Id id) {
    KEL_ASSERT(id != 0 && id < layout_.cap);
    return refs_.ptr(base)[id];
  }

  // Drops the dead items at the top of the ids, so next_id_ hands them out
  // again in order.
  void trim(std::uint8_t* base, const Context& ctx) {
    const RefCount* refs = refs_.ptr(base);
    while (next_id_ > 1 && refs[next_id_ - 1] == 0) {
      --next_id_;
      deleteItem(base, next_id_, ctx);
    }
  }

  // A dead id below next_id_ (the caller knows one exists), searched for
  // from where the last search stopped so live ids are not walked again.
  Id deadId(const std::uint8_t* base) {
    const RefCount* refs = refs_.ptr(base);
    for (std::size_t k = 0; k + 1 < next_id_; ++k) {
      if (reuse_from_ == 0 || reuse_from_ >= next_id_) reuse_from_ = 1;
      const Id id = reuse_from_++;
      if (refs[id] == 0) return id;
    }
    KEL_ASSERT(false);
    return 0;
  }

  Id insert(std::uint8_t* base, const T& value, std::uint64_t h, Id new_id, const Context& ctx) {
    Slot* table = tableOf(base);
    RefCount* refs = refs_.ptr(base);
    std::uint16_t* buckets = bucketsOf(base);
    T* items = items_.ptr(base);
    // The new value is kept aside until its id is settled; a displaced live
    // item keeps its id, only its slot moves.
    bool holding_new = true;
    Id held_id = new_id;
    std::size_t held_psl = 0;
    RefCount held_ref = 0;
    Slot held_tag = hashTag(h);
    std::size_t fresh_bucket = kNoBucket;
    Id chosen = new_id;
    auto placeHeld = [&](std::size_t bucket) {
      KEL_ASSERT(held_psl < kPslStats);
      table[bucket] = makeSlot(held_id, held_psl, held_tag);
      if (holding_new)
        fresh_bucket = bucket;
      else
        buckets[held_id] = static_cast<std::uint16_t>(bucket);
      ++psl_stats_[held_psl];
      if (held_psl > max_psl_) max_psl_ = static_cast<std::uint16_t>(held_psl);
    };
    bool finished = false;
    for (std::size_t step = 0; step < layout_.table_cap; ++step) {
      const std::size_t bucket = (h + step) & layout_.table_mask;
      const Slot there = table[bucket];
      const Id there_id = slotId(there);
      const std::size_t there_psl = slotPsl(there);
      // A dead item's slot is taken only where a live item in it would be
      // passed on: one farther from its home stays, or the items behind it
      // (up to one step farther still) would stop being found.
      if (there == 0 || (refs[there_id] == 0 && there_psl <= held_psl)) {
        if (there != 0) {
          --psl_stats_[there_psl];
          ctx.deleted(items[there_id]);
          items[there_id] = T{};
          buckets[there_id] = kNoBucket;
          if (there_id < chosen) chosen = there_id;
        }
        placeHeld(bucket);
        finished = true;
        break;
      }
      const RefCount there_ref = refs[there_id];
      if (there_psl < held_psl || (there_psl == held_psl && there_ref < held_ref)) {
        placeHeld(bucket);
        --psl_stats_[there_psl];
        buckets[there_id] = kNoBucket;
        holding_new = false;
        held_id = there_id;
        held_psl = there_psl;
        held_ref = there_ref;
        held_tag = there >> 24;
      }
      ++held_psl;
    }
    KEL_ASSERT(finished);
    table[fresh_bucket] = (table[fresh_bucket] & ~Slot{0xFFFF}) | chosen;
    buckets[chosen] = static_cast<std::uint16_t>(fresh_bucket);
    refs[chosen] = 0;
    items[chosen] = value;
    return chosen;
  }

  void deleteItem(std::uint8_t* base, Id id, const Context& ctx) {
    Slot* table = tableOf(base);
    std::uint16_t* buckets = bucketsOf(base);
    T* items = items_.ptr(base);
    if (buckets[id] == kNoBucket) return;
    std::size_t b = buckets[id];
    KEL_ASSERT(slotId(table[b]) == id);
    ctx.deleted(items[id]);
    --psl_stats_[slotPsl(table[b])];
    table[b] = 0;
    items[id] = T{};
    buckets[id] = kNoBucket;
    refs_.ptr(base)[id] = 0;
    std::size_t cur = b;
    for (;;) {
      const std::size_t next = (cur + 1) & layout_.table_mask;
      const Slot ns = table[next];
      if (ns == 0 || slotPsl(ns) == 0) break;
      const std::size_t psl = slotPsl(ns);
      --psl_stats_[psl];
      ++psl_stats_[psl - 1];
      buckets[slotId(ns)] = static_cast<std::uint16_t>(cur);
      table[cur] = ns - (Slot{1} << 16);
      table[next] = 0;
      cur = next;
    }
    while (max_psl_ > 0 && psl_stats_[max_psl_] == 0) --max_psl_;
  }

  // The table just before the counts and the slot positions just after them:
  // two offsets kept, so the set (and the page holding it) stays as small as
  // its readers' hot fields need.
  Slot* tableOf(std::uint8_t* base) const {
    return reinterpret_cast<Slot*>(base + refs_.offset) - layout_.table_cap;
  }
  const Slot* tableOf(const std::uint8_t* base) const {
    return reinterpret_cast<const Slot*>(base + refs_.offset) - layout_.table_cap;
  }
  std::uint16_t* bucketsOf(std::uint8_t* base) const { return refs_.ptr(base) + layout_.cap; }

  Layout layout_;
  size::Offset<RefCount> refs_;
  size::Offset<T> items_;
  std::size_t living_ = 0;
  std::uint16_t max_psl_ = 0;
  std::uint16_t psl_stats_[kPslStats] = {};
  Id next_id_ = 1;
  Id reuse_from_ = 1;
};

}  // namespace kel::terminal::ref_counted_set
