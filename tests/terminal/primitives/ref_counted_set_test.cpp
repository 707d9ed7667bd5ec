#include "terminal/primitives/ref_counted_set.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "terminal/primitives/style.h"

namespace kel::terminal::ref_counted_set {
namespace ref_counted_set_test {

using style::Style;
using Set = RefCountedSet<Style, style::Set>;

// A set in a zeroed buffer of its own, aligned for its items.
struct OwnedSet {
  explicit OwnedSet(std::size_t requested) {
    const Set::Layout l = Set::layout(requested);
    storage.resize(l.total_size / sizeof(Style) + 1);
    set = Set::initAssumeZeroed(0, l);
  }
  std::uint8_t* base() { return reinterpret_cast<std::uint8_t*>(storage.data()); }
  std::vector<Style> storage;
  Set set;
};

Style value(unsigned k) {
  Style s;
  s.setFg(style::Color::rgb(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 7));
  return s;
}

struct Held {
  Id id;
  RefCount ref;
};

// Random adds, releases and adds under a wanted id over a small pool of
// values, in a set small enough that items are displaced, deleted, left dead
// and reused all the time. After every step each live value is found under
// its id with its count, the freed ones are not found, and the set refuses
// a new value only when nine tenths of its ids are live.
TEST(RefCountedSet, MatchesAModelUnderRandomUse) {
  // The set laid out for 4 has ids 1 and 2 in 8 slots: most probes there
  // run past the table's end.
  struct Run {
    unsigned seed;
    std::size_t requested;
  };
  for (const auto& [seed, requested] : {Run{1, 64}, Run{2, 64}, Run{3, 64}, Run{4, 4}}) {
    OwnedSet o(requested);
    Set& set = o.set;
    const std::size_t cap = set.capacity();
    std::map<unsigned, Held> model;  // pool index -> id and count
    std::mt19937 rng(seed);
    std::uniform_int_distribution<unsigned> pool(0, 89), op(0, 9);
    std::uniform_int_distribution<unsigned> any_id(1, static_cast<unsigned>(cap - 1));
    auto heldBy = [&](Id id) {
      for (const auto& [k, h] : model)
        if (h.id == id) return static_cast<int>(k);
      return -1;
    };
    for (int step = 0; step < 20000; ++step) {
      const unsigned k = pool(rng);
      const unsigned what = op(rng);
      auto it = model.find(k);
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " value " << k);
      if (what < 4) {
        auto got = set.add(o.base(), value(k), {});
        if (it != model.end()) {
          ASSERT_TRUE(got);
          EXPECT_EQ(*got, it->second.id);
          ++it->second.ref;
        } else if (!got) {
          EXPECT_EQ(got.error(), Error::OutOfMemory);
          EXPECT_GE(model.size(), cap * 9 / 10);
        } else {
          ASSERT_NE(*got, 0);
          ASSERT_LT(*got, cap);
          EXPECT_EQ(heldBy(*got), -1);
          model[k] = {*got, 1};
        }
      } else if (what < 5) {
        const Id want = static_cast<Id>(any_id(rng));
        auto got = set.addWithId(o.base(), value(k), want, {});
        if (!got) {
          EXPECT_EQ(got.error(), Error::OutOfMemory);
          EXPECT_EQ(it, model.end());
          continue;
        }
        const Id now = *got == 0 ? want : *got;
        if (it != model.end()) {
          EXPECT_EQ(now, it->second.id);
          ++it->second.ref;
        } else {
          ASSERT_LT(now, cap);
          EXPECT_EQ(heldBy(now), -1);
          model[k] = {now, 1};
        }
      } else if (it != model.end()) {
        set.release(o.base(), it->second.id);
        if (--it->second.ref == 0) model.erase(it);
      }
      ASSERT_EQ(set.count(), model.size());
      for (const auto& [key, h] : model) {
        auto found = set.lookup(o.base(), value(key), {});
        ASSERT_TRUE(found) << "lost value " << key;
        ASSERT_EQ(*found, h.id);
        ASSERT_EQ(set.refCount(o.base(), h.id), h.ref);
        ASSERT_TRUE(set.get(o.base(), h.id).eql(value(key)));
      }
      if (model.find(k) == model.end()) {
        EXPECT_FALSE(set.lookup(o.base(), value(k), {}));
      }
    }
  }
}

// A set laid out for nothing holds nothing and says so.
TEST(RefCountedSet, EmptyLayoutRefusesEveryValue) {
  OwnedSet o(0);
  EXPECT_FALSE(o.set.lookup(o.base(), value(1), {}));
  auto got = o.set.add(o.base(), value(1), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace kel::terminal::ref_counted_set
