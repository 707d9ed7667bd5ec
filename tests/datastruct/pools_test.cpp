#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "datastruct/limited_allocator.h"
#include "datastruct/segmented_list.h"
#include "datastruct/untouched_pool.h"

namespace kel::datastruct {
namespace pools_test {

struct Item {
  std::uint64_t words[8];
};

// Counts what reaches the heap and can be told to refuse.
class CountingAllocator final : public Allocator {
 public:
  void* alloc(std::size_t n, std::size_t a) override {
    if (refuse) return nullptr;
    ++allocs;
    return heapAllocator().alloc(n, a);
  }
  bool resize(void* p, std::size_t o, std::size_t a, std::size_t n) override {
    return heapAllocator().resize(p, o, a, n);
  }
  void* remap(void* p, std::size_t o, std::size_t a, std::size_t n) override {
    return heapAllocator().remap(p, o, a, n);
  }
  void free(void* p, std::size_t n, std::size_t a) override {
    ++frees;
    heapAllocator().free(p, n, a);
  }
  bool refuse = false;
  int allocs = 0;
  int frees = 0;
};

TEST(UntouchedPool, RecyclesLastInFirstOutWithoutTouchingItems) {
  CountingAllocator source;
  {
    untouched_pool::UntouchedPool<Item, 64> pool(source);
    auto a = pool.create();
    ASSERT_TRUE(a);
    EXPECT_EQ(pool.live(), 1u);
    EXPECT_EQ(pool.freeCapacity(), 17u);  // (0+1) + (0+1)/2 + 16
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*a) % 64, 0u);
    auto b = pool.create();
    ASSERT_TRUE(b);
    (*a)->words[3] = 0xfeed;
    pool.destroy(*b);
    pool.destroy(*a);
    auto again = pool.create();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);                 // the item handed back last
    EXPECT_EQ((*again)->words[3], 0xfeedu);  // as its last user left it
    EXPECT_EQ(pool.live(), 2u);
    EXPECT_EQ(source.allocs, 2);
    pool.destroy(*again);
  }
  EXPECT_EQ(source.frees, 2);
}

TEST(UntouchedPool, InitCapacityAndOutOfMemory) {
  CountingAllocator source;
  auto pool = untouched_pool::UntouchedPool<Item>::initCapacity(4, source);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->live(), 4u);
  EXPECT_EQ(pool->freeCount(), 4u);
  source.refuse = true;
  std::vector<Item*> out;
  for (int i = 0; i < 4; ++i) out.push_back(*pool->create());  // from the free list
  auto more = pool->create();
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), Error::OutOfMemory);
  EXPECT_EQ(pool->live(), 4u);
  for (auto* p : out) pool->destroy(p);
}

TEST(UntouchedPoolDeath, TearingDownWithItemsOutAborts) {
  EXPECT_DEATH(
      {
        untouched_pool::UntouchedPool<Item> pool;
        (void)pool.create();
      },
      "assertion failed");
}

TEST(LimitedAllocator, RefusesOnlyRequestsOverTheLimit) {
  CountingAllocator child;
  limited_allocator::LimitedAllocator lim(child, 100);
  void* ok = lim.alloc(100, 8);
  ASSERT_NE(ok, nullptr);
  EXPECT_FALSE(lim.limitExceeded());
  EXPECT_EQ(lim.alloc(101, 8), nullptr);
  EXPECT_TRUE(lim.limitExceeded());
  EXPECT_EQ(lim.remap(ok, 100, 8, 200), nullptr);
  EXPECT_FALSE(lim.resize(ok, 100, 8, 101));
  void* other = lim.alloc(60, 8);  // the limit bounds each request, not the sum
  ASSERT_NE(other, nullptr);
  lim.free(other, 60, 8);
  lim.free(ok, 100, 8);
  EXPECT_EQ(child.frees, 2);
}

TEST(SegmentedList, ElementsNeverMoveAndShelvesDouble) {
  segmented_list::SegmentedList<std::uint64_t, 2> list;
  std::vector<std::uint64_t*> addrs;
  struct Expect {
    std::size_t len;
    std::size_t shelves;
  };
  // Two inline, then shelves of 4 (indices 2..5), 8 (6..13), 16 (14..29).
  const Expect table[] = {{1, 0}, {2, 0}, {3, 1}, {6, 1}, {7, 2}, {14, 2}, {15, 3}, {30, 3}, {31, 4}};
  std::size_t t = 0;
  for (std::size_t i = 0; i < 40; ++i) {
    auto p = list.addOne();
    ASSERT_TRUE(p);
    EXPECT_EQ(**p, 0u);
    **p = i * 7;
    addrs.push_back(*p);
    if (t < std::size(table) && table[t].len == list.len()) {
      EXPECT_EQ(list.shelfCount(), table[t].shelves) << "len " << list.len();
      ++t;
    }
  }
  EXPECT_EQ(t, std::size(table));
  EXPECT_GE(reinterpret_cast<char*>(addrs[0]), reinterpret_cast<char*>(&list));
  EXPECT_LT(reinterpret_cast<char*>(addrs[1]), reinterpret_cast<char*>(&list + 1));
  std::size_t i = 0;
  for (auto& v : list) {
    EXPECT_EQ(&v, addrs[i]);
    EXPECT_EQ(v, i * 7);
    ++i;
  }
  EXPECT_EQ(i, 40u);
}

}  // namespace
}  // namespace kel::datastruct
