#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "terminal/primitives/hash_map.h"

namespace kel::terminal {
namespace hash_map_test {

using Map = hash_map::OffsetHashMap<std::uint64_t, 100>;

// A map over its own zeroed buffer, and beside it the slot array that plain
// linear probing from each key's home slot gives for the same operations:
// a page's map must keep exactly that layout, since a page is copied,
// compressed and restored byte for byte.
struct Fixture {
  explicit Fixture(std::uint32_t cap)
      : layout(Map::layoutForCapacity(cap)), buf(layout.total_size + 64, 0), map(Map::init(0, layout)),
        slots(cap) {}

  Map::Map view() { return map.map(buf.data()); }

  std::uint32_t home(std::uint32_t key) const {
    return static_cast<std::uint32_t>(hash_map::hashKey(key)) & (layout.capacity - 1);
  }
  void modelPut(std::uint32_t key) {
    std::uint32_t i = home(key);
    while (slots[i]) i = (i + 1) & (layout.capacity - 1);
    slots[i] = key;
  }
  void modelRemove(std::uint32_t key) {
    const std::uint32_t mask = layout.capacity - 1;
    std::uint32_t i = 0;
    while (slots[i] != std::optional<std::uint32_t>(key)) ++i;
    std::uint32_t j = (i + 1) & mask;
    // A full table has no free slot to stop at: one lap at most.
    for (std::uint32_t steps = 1; steps < layout.capacity && slots[j]; ++steps) {
      const std::uint32_t h = home(*slots[j]);
      if (((i - h) & mask) < ((j - h) & mask)) {
        slots[i] = slots[j];
        i = j;
      }
      j = (j + 1) & mask;
    }
    slots[i].reset();
  }
  // The slot a key's value sits in, from its address.
  std::uint32_t slotOf(const std::uint64_t* value) const {
    const auto* base = reinterpret_cast<const std::uint64_t*>(buf.data() + layout.values_start);
    return static_cast<std::uint32_t>(value - base);
  }

  Map::Layout layout;
  std::vector<std::uint8_t> buf;
  Map map;
  std::vector<std::optional<std::uint32_t>> slots;
};

// Filled to the last slot and emptied again at random, on capacities below,
// at and above the sixteen-slot probe group, so that clusters longer than a
// group, clusters that wrap past the last slot and a full table all occur:
// every lookup agrees with a reference map and every slot with plain linear
// probing.
TEST(OffsetHashMap, KeepsLinearProbingLayoutThroughFillAndRemoval) {
  for (std::uint32_t cap : {1u, 2u, 8u, 16u, 32u, 64u, 1024u}) {
    SCOPED_TRACE(cap);
    Fixture f(cap);
    std::mt19937 rng(cap);
    std::map<std::uint32_t, std::uint64_t> want;
    auto check = [&] {
      auto v = f.view();
      ASSERT_EQ(v.count(), want.size());
      for (auto [k, val] : want) {
        const std::uint64_t* got = v.getPtr(k);
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(*got, val);
      }
      for (int i = 0; i < 64; ++i) EXPECT_EQ(v.getPtr(rng() | 1), nullptr);  // stored keys are even
      for (std::uint32_t i = 0; i < cap; ++i) {
        if (!f.slots[i]) continue;
        const std::uint64_t* at = v.getPtr(*f.slots[i]);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(f.slotOf(at), i) << "key " << *f.slots[i];
      }
    };
    for (int round = 0; round < 3; ++round) {
      // Fill to capacity with keys that are cell-offset-like (multiples of 8,
      // many sharing home slots in small tables).
      while (want.size() < cap) {
        const std::uint32_t k = (rng() % (cap * 64)) * 8;
        if (want.contains(k)) {
          ASSERT_NE(f.view().getPtr(k), nullptr);
          continue;
        }
        f.modelPut(k);
        const std::uint64_t val = std::uint64_t{k} * 0x9E3779B97F4A7C15ull;
        // The insert for keys known to be absent must take the same slot.
        if (rng() % 2 == 0) ASSERT_TRUE(f.view().putNoClobber(k, val));
        else ASSERT_TRUE(f.view().putAbsent(k, val));
        want[k] = val;
      }
      EXPECT_FALSE(f.view().putNoClobber(0xFFFFFFF8u, 0));
      EXPECT_FALSE(f.view().putAbsent(0xFFFFFFF8u, 0));
      check();
      // Remove about half (the back-shift moves entries).
      for (auto it = want.begin(); it != want.end();) {
        if (rng() % 2 == 0) {
          ++it;
          continue;
        }
        f.view().remove(it->first);
        f.modelRemove(it->first);
        it = want.erase(it);
      }
      check();
    }
  }
}

}  // namespace
}  // namespace kel::terminal
