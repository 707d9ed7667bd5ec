// Open-addressing hash maps that live inside a page buffer, keyed by a cell's
// offset: which cell has which grapheme, which cell has which hyperlink.
// Memory of a map: a u32 entry count, one metadata byte per slot (0 free,
// 0x80 | 7-bit fingerprint used), then the keys and the values. Linear
// probing; removal shifts entries back, so there are no tombstones. The map
// never grows; it reports OutOfMemory at its maximum load. Used by the page
// on the thread that owns the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/assert.h"
#include "base/error.h"
#include "terminal/primitives/size.h"

namespace kel::terminal::hash_map {

// The low 32 bits pick a key's home slot, the top 7 its fingerprint. Keys
// are byte offsets of 8-byte cells, and the cells of one stretch of 64 take
// consecutive home slots from a place the stretch's number hashes to: text
// gives its graphemes (and links) to neighbouring cells, whose entries then
// share cache lines instead of each touching three random ones, while
// stretches far apart (rows at a stride, columns of a table) still land
// apart. The fingerprint is the cell's low bits, distinct along a stretch.
inline std::uint64_t hashKey(std::uint32_t key) {
  const std::uint32_t cell = key >> 3;
  const std::uint64_t stretch = (std::uint64_t{cell >> 6} * 0x9E3779B97F4A7C15ull) >> 32;
  return (std::uint64_t{cell & 0x7F} << 57) | ((stretch + (cell & 63)) & 0xFFFFFFFFu);
}

inline std::uint32_t pow2AtLeast(std::uint64_t n) {
  std::uint64_t c = 1;
  while (c < n) c <<= 1;
  KEL_ASSERT(c <= 0x80000000u);
  return static_cast<std::uint32_t>(c);
}

template <class V, unsigned MaxLoadPercent>
class OffsetHashMap {
 public:
  using K = std::uint32_t;

  struct Layout {
    std::uint32_t capacity = 0;
    std::size_t metadata_start = 0;  // after the 4-byte count
    std::size_t keys_start = 0;
    std::size_t values_start = 0;
    std::size_t total_size = 0;
  };

  // Room for `entries` entries at the maximum load.
  static Layout layoutForEntries(std::uint64_t entries) {
    std::uint32_t cap = 0;
    if (entries > 0) cap = pow2AtLeast((entries * 100 + MaxLoadPercent - 1) / MaxLoadPercent);
    return layoutForCapacity(cap);
  }

  static Layout layoutForCapacity(std::uint32_t cap) {
    Layout l;
    l.capacity = cap;
    l.metadata_start = 4;
    l.keys_start = size::alignForward(4 + std::size_t{cap}, alignof(K));
    std::size_t keys_end = l.keys_start + std::size_t{cap} * sizeof(K);
    l.values_start = size::alignForward(keys_end, alignof(V));
    std::size_t values_end = l.values_start + std::size_t{cap} * sizeof(V);
    l.total_size = size::alignForward(values_end, alignof(V) > 4 ? alignof(V) : 4);
    return l;
  }

  static OffsetHashMap init(std::size_t start, const Layout& l) {
    OffsetHashMap m;
    m.metadata_.offset = static_cast<std::uint32_t>(start + l.metadata_start);
    m.keys_.offset = static_cast<std::uint32_t>(start + l.keys_start);
    m.values_.offset = static_cast<std::uint32_t>(start + l.values_start);
    m.capacity_ = l.capacity;
    return m;
  }

  // The live view over a page's base address.
  class Map {
   public:
    Map(const OffsetHashMap& m, std::uint8_t* base)
        : meta_(m.metadata_.ptr(base)), keys_(m.keys_.ptr(base)), values_(m.values_.ptr(base)),
          cap_(m.capacity_) {}

    std::uint32_t count() const {
      std::uint32_t c;
      std::memcpy(&c, meta_ - 4, 4);
      return c;
    }
    std::uint32_t capacity() const { return cap_; }
    std::uint32_t maxLoad() const {
      return static_cast<std::uint32_t>(std::uint64_t{cap_} * MaxLoadPercent / 100);
    }

    V* getPtr(K key) const {
      std::uint32_t i;
      return find(key, i) ? &values_[i] : nullptr;
    }
    // getPtr, trying first the slot `hint` (any number: a slot the key was
    // put in earlier, perhaps moved or removed since, or out of range).
    V* getPtrHinted(K key, std::uint32_t hint) const {
      if (hint < cap_ && meta_[hint] != 0 && keys_[hint] == key) return &values_[hint];
      return getPtr(key);
    }
    bool contains(K key) const { return getPtr(key) != nullptr; }

    struct GetOrPut {
      bool found_existing;
      K* key;
      V* value;
    };
    Result<GetOrPut> getOrPut(K key) {
      std::uint32_t max = maxLoad();
      std::uint32_t n = count();
      KEL_ASSERT(n <= max);
      if (n >= cap_) {  // full (or no slots at all): nothing to probe for
        std::uint32_t i;
        if (find(key, i)) return GetOrPut{true, &keys_[i], &values_[i]};
        return std::unexpected(Error::OutOfMemory);
      }
      const Probe p = probe(key);
      if (p.found) return GetOrPut{true, &keys_[p.slot], &values_[p.slot]};
      if (n >= max) return std::unexpected(Error::OutOfMemory);
      const std::uint32_t i = claim(p, key);
      return GetOrPut{false, &keys_[i], &values_[i]};
    }

    // The absence check costs nothing extra: the probe that finds the free
    // slot passes every slot the key could be in. Returns the slot taken.
    Result<std::uint32_t> putNoClobber(K key, const V& value) {
      if (count() >= cap_) return std::unexpected(Error::OutOfMemory);
      const Probe p = probe(key);
      KEL_ASSERT(!p.found);
      const std::uint32_t i = claim(p, key);
      values_[i] = value;
      return i;
    }

    // putNoClobber for a key the caller knows is absent (a cell whose tag
    // says it has no entry): the first free slot from its home is where
    // the key goes, found without comparing fingerprints or keys.
    Result<std::uint32_t> putAbsent(K key, const V& value) {
      const std::uint32_t n = count();
      if (n >= cap_) return std::unexpected(Error::OutOfMemory);
      const std::uint64_t h = hashKey(key);
      const std::uint32_t mask = cap_ - 1;
      std::uint32_t i = static_cast<std::uint32_t>(h) & mask;
      std::uint32_t slot = kNoSlot;
#if defined(__SSE2__)
      if (i + kGroup <= cap_) {
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(meta_ + i));
        const auto free_bits =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, _mm_setzero_si128())));
        if (free_bits != 0) slot = i + static_cast<std::uint32_t>(__builtin_ctz(free_bits));
      }
#endif
      if (slot == kNoSlot) {
        while (meta_[i] != 0) i = (i + 1) & mask;
        slot = i;
      }
      meta_[slot] = static_cast<std::uint8_t>(0x80 | (h >> 57));
      keys_[slot] = key;
      values_[slot] = value;
      setCount(n + 1);
      return slot;
    }

    void putAssumeCapacityNoClobber(K key, const V& value) {
      KEL_ASSERT(count() < cap_);
      const Probe p = probe(key);
      KEL_ASSERT(!p.found);
      values_[claim(p, key)] = value;
    }

    // `value` is a pointer returned by getPtr/getOrPut of this map.
    void removeByPtr(V* value) {
      std::uint32_t n = count();
      KEL_ASSERT(n > 0);
      std::uint32_t i = static_cast<std::uint32_t>(value - values_);
      KEL_ASSERT(i < cap_ && meta_[i] != 0);
      const std::uint32_t mask = cap_ - 1;
      std::uint32_t j = (i + 1) & mask;
      for (std::uint32_t steps = 1; steps < cap_ && meta_[j] != 0; ++steps) {
        std::uint32_t h = static_cast<std::uint32_t>(hashKey(keys_[j])) & mask;
        if (((i - h) & mask) < ((j - h) & mask)) {
          meta_[i] = meta_[j];
          keys_[i] = keys_[j];
          values_[i] = values_[j];
          i = j;
        }
        j = (j + 1) & mask;
      }
      meta_[i] = 0;
      setCount(n - 1);
    }
    void remove(K key) {
      V* v = getPtr(key);
      KEL_ASSERT(v != nullptr);
      removeByPtr(v);
    }

   private:
    void setCount(std::uint32_t c) { std::memcpy(meta_ - 4, &c, 4); }

    bool find(K key, std::uint32_t& out) const {
      if (count() == 0) return false;
      std::uint64_t h = hashKey(key);
      const std::uint32_t mask = cap_ - 1;
      std::uint8_t fp = static_cast<std::uint8_t>(0x80 | (h >> 57));
      std::uint32_t i = static_cast<std::uint32_t>(h) & mask;
      if (const Probe p = probeGroup(key, fp, i); p.slot != kNoSlot) {
        out = p.slot;
        return p.found;
      }
      for (std::uint32_t probes = 0; probes < cap_; ++probes) {
        if (meta_[i] == 0) return false;
        if (meta_[i] == fp && keys_[i] == key) {
          out = i;
          return true;
        }
        i = (i + 1) & mask;
      }
      return false;
    }

    // Where `key` is, or else the free slot where it goes (linear probing
    // meets the key, if present, before the first free slot). Only called
    // with at least one free slot, so the probe always ends.
    struct Probe {
      bool found;
      std::uint8_t fp;
      std::uint32_t slot;
    };
    static constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
    static constexpr std::uint32_t kGroup = 16;

    // The probe over the sixteen slots from `i` at once, when they do not
    // wrap: the key's slot or the first free one, or kNoSlot when all
    // sixteen are used and none holds the key (the slot loop goes on from
    // there). A probe's length varies from key to key, so a loop over the
    // slots mispredicts its exit about once a probe; here only a fingerprint
    // match (one in 128 used slots) branches.
    Probe probeGroup(K key, std::uint8_t fp, std::uint32_t i) const {
#if defined(__SSE2__)
      if (i + kGroup <= cap_) {
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(meta_ + i));
        const auto free_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, _mm_setzero_si128())));
        auto fp_bits = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(m, _mm_set1_epi8(static_cast<char>(fp)))));
        // Slots past the first free one cannot hold the key.
        fp_bits &= (free_bits & (0u - free_bits)) - 1;
        while (fp_bits != 0) {
          const auto j = static_cast<std::uint32_t>(__builtin_ctz(fp_bits));
          if (keys_[i + j] == key) return Probe{true, fp, i + j};
          fp_bits &= fp_bits - 1;
        }
        if (free_bits != 0) return Probe{false, fp, i + static_cast<std::uint32_t>(__builtin_ctz(free_bits))};
      }
#else
      (void)key;
      (void)fp;
      (void)i;
#endif
      return Probe{false, fp, kNoSlot};
    }

    Probe probe(K key) const {
      const std::uint64_t h = hashKey(key);
      const std::uint32_t mask = cap_ - 1;
      const std::uint8_t fp = static_cast<std::uint8_t>(0x80 | (h >> 57));
      std::uint32_t i = static_cast<std::uint32_t>(h) & mask;
      if (const Probe p = probeGroup(key, fp, i); p.slot != kNoSlot) return p;
      for (std::uint32_t probes = 0; probes < cap_; ++probes) {
        if (meta_[i] == 0) return Probe{false, fp, i};
        if (meta_[i] == fp && keys_[i] == key) return Probe{true, fp, i};
        i = (i + 1) & mask;
      }
      KEL_UNREACHABLE();
    }

    std::uint32_t claim(const Probe& p, K key) {
      meta_[p.slot] = p.fp;
      keys_[p.slot] = key;
      setCount(count() + 1);
      return p.slot;
    }

    std::uint8_t* meta_;
    K* keys_;
    V* values_;
    std::uint32_t cap_;
  };

  Map map(std::uint8_t* base) const { return Map(*this, base); }
  Map map(const std::uint8_t* base) const { return Map(*this, const_cast<std::uint8_t*>(base)); }
  std::uint32_t capacity() const { return capacity_; }

 private:
  size::Offset<std::uint8_t> metadata_;
  size::Offset<K> keys_;
  size::Offset<V> values_;
  std::uint32_t capacity_ = 0;
};

}  // namespace kel::terminal::hash_map
