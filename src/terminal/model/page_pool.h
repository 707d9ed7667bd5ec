// The memory behind one page list, private to the page list's files: the
// pool of page buffers (4 KiB-aligned, the standard page size), list nodes
// and tracked-pin slots, with the two allocators that meter a page's
// auxiliary (heap) and native (mapped) bytes against the thread's history
// budget scope and the pool's own budget. One pool per list (a resize aside
// and a builder have their own); one thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "base/assert.h"
#include "terminal/model/page_list.h"

namespace kel::terminal {

namespace page_pool {

struct alignas(4096) PageBuffer {
  std::uint8_t bytes[page::kStdSize];
};
static_assert(sizeof(PageBuffer) == page::kStdSize);

inline std::size_t roundPage(std::size_t n) { return (n + 4095) / 4096 * 4096; }

// Gives a range's memory back to the system; it stays mapped and reads as
// zeros. Logs and returns false on failure.
bool decommit(std::uint8_t* p, std::size_t len);

// Each thread keeps a few freed page mappings, as they are, for the next
// allocation of the same length: a resize copies the whole list into fresh
// pages and frees the old ones, a page that grew past the standard size is
// freed and made again at the same length as history scrolls, and a list is
// torn down and built again on a reset, and every fresh mapping faults in
// each 4 KiB piece again as it is first written, and is unmapped again
// after. The reserve is bounded (kKeptMax mappings, kKeptMaxBytes in all,
// none longer than kKeptMaxLen; the oldest goes back to the system first)
// and is given back whole when the thread's last pool closes and when a
// list goes idle (cold pages compressed), so an idle session host holds
// none of it. A kept mapping is zeroed as it is handed out, writing only
// the pieces that were populated and do not read as zero, unless it came
// back already zero (a spare buffer of a pool's free list).
inline constexpr std::size_t kKeptMax = 16;
inline constexpr std::size_t kKeptMaxBytes = std::size_t{8} << 20;
inline constexpr std::size_t kKeptMaxLen = std::size_t{4} << 20;

// Poisons what a node's buffer holds nothing live in (under the address
// sanitizer): the page's unused parts and, for a standard buffer, the part
// past its page's layout (a page laid out smaller than the standard size
// leaves the buffer's end unused). Run as a node gets a page laid out.
inline void poisonUnusedOf(const PageList::Node& n) {
  n.record.poisonUnused();
  if (n.owned == PageList::Node::Owned::pool && n.record.memory_len < page::kStdSize)
    page::poisonBytes(n.record.memory + n.record.memory_len, page::kStdSize - n.record.memory_len);
}

// A zeroed mapping of `len` bytes (a multiple of 4 KiB) from the reserve,
// or nullptr when it holds none of that length.
void* takeKept(std::size_t len);
// Puts a mapping into the reserve (`zeroed`: every byte of it is zero);
// false when it is too long to keep (the caller unmaps it). A kept mapping
// is poisoned until it is taken again.
bool keep(void* p, std::size_t len, bool zeroed);
// Unmaps every kept mapping.
void releaseKept();
// Bytes the reserve holds now.
// Defined in test builds only, where tests read it.
std::size_t keptBytes();
// Counts the thread's open pools; the last to close releases the reserve.
void poolOpened();
void poolClosed();

}  // namespace page_pool

struct PageList::PinSlot {
  Pin pin;
  PinSlot* next_free = nullptr;
};

struct PageList::MemoryPool {
  // Meters auxiliary bytes (small allocations) and forwards to the heap.
  class Auxiliary final : public datastruct::Allocator {
   public:
    explicit Auxiliary(MemoryPool* p) : pool_(p) {}
    void* alloc(std::size_t n, std::size_t a) override {
      if (!pool_->charge(false, n)) return nullptr;
      return datastruct::heapAllocator().alloc(n, a);
    }
    bool resize(void* p, std::size_t o, std::size_t a, std::size_t n) override {
      if (n > o && !pool_->charge(false, n - o)) return false;
      return datastruct::heapAllocator().resize(p, o, a, n);
    }
    void* remap(void* p, std::size_t o, std::size_t a, std::size_t n) override {
      if (n > o && !pool_->charge(false, n - o)) return nullptr;
      return datastruct::heapAllocator().remap(p, o, a, n);
    }
    void free(void* p, std::size_t n, std::size_t a) override {
      datastruct::heapAllocator().free(p, n, a);
    }

   private:
    MemoryPool* pool_;
  };

  // Meters native bytes and forwards to the system: one anonymous mapping
  // per allocation. A freed mapping goes to the thread's reserve (below)
  // and is handed out again, zeroed, for an allocation of the same length.
  class Native final : public datastruct::Allocator {
   public:
    explicit Native(MemoryPool* p) : pool_(p) { page_pool::poolOpened(); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    // Declared before the pools that allocate through it, so it goes last.
    ~Native() override { page_pool::poolClosed(); }
    void* alloc(std::size_t n, std::size_t a) override {
      KEL_ASSERT(a <= 4096);
      if (!pool_->charge(true, n)) return nullptr;
      const std::size_t len = page_pool::roundPage(n);
      if (void* p = page_pool::takeKept(len)) return p;
      void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      return p == MAP_FAILED ? nullptr : p;
    }
    bool resize(void*, std::size_t o, std::size_t, std::size_t n) override {
      return page_pool::roundPage(n) <= page_pool::roundPage(o);
    }
    void* remap(void* p, std::size_t o, std::size_t a, std::size_t n) override {
      return resize(p, o, a, n) ? p : nullptr;
    }
    void free(void* p, std::size_t n, std::size_t) override {
      if (p == nullptr || n == 0) return;
      const std::size_t len = page_pool::roundPage(n);
      if (page_pool::keep(p, len, frees_zeroed_)) return;
      page::unpoisonBytes(p, len);
      ::munmap(p, len);
    }
    // Frees what `free` is given while `f` runs as mappings known to be all
    // zeros (a pool's spare buffers are).
    template <class F>
    auto freeingZeroed(F&& f) {
      frees_zeroed_ = true;
      auto r = f();
      frees_zeroed_ = false;
      return r;
    }
    // Gives the thread's kept mappings back to the system (a list has gone
    // idle).
    void releaseKept() { page_pool::releaseKept(); }

   private:
    MemoryPool* pool_;
    bool frees_zeroed_ = false;
  };

  // A charge goes to the thread's scope budget and to the pool's own budget
  // (none for every pool of this system); it is never given back.
  bool charge(bool native, std::size_t amount) {
    HistoryBudget* scope = allocationScopeBudget();
    if (scope != nullptr && !(native ? scope->chargeNative(amount) : scope->chargeAuxiliary(amount)))
      return false;
    if (budget != nullptr && budget != scope &&
        !(native ? budget->chargeNative(amount) : budget->chargeAuxiliary(amount)))
      return false;
    return true;
  }

  MemoryPool() : aux(this), native(this), nodes(aux, aux), pages(native, aux) {}
  ~MemoryPool() {
    while (trimFreePage()) {
    }
    while (pin_chunks != nullptr) {
      auto* next = *reinterpret_cast<void**>(pin_chunks);
      aux.free(pin_chunks, kPinChunkBytes, alignof(PinSlot));
      pin_chunks = next;
    }
  }

  // Frees one spare page buffer (they are all zeros); false when there is
  // none.
  bool trimFreePage() {
    return native.freeingZeroed([&] { return pages.trimOne(); });
  }

  static constexpr std::size_t kPinsPerChunk = 64;
  static constexpr std::size_t kPinChunkBytes = sizeof(PinSlot) * (kPinsPerChunk + 1);

  Result<void> growPins() {
    void* chunk = aux.alloc(kPinChunkBytes, alignof(PinSlot));
    if (chunk == nullptr) return std::unexpected(Error::OutOfMemory);
    // The first slot's room links the chunks; the rest are pins.
    *reinterpret_cast<void**>(chunk) = pin_chunks;
    pin_chunks = chunk;
    auto* slots = reinterpret_cast<PinSlot*>(chunk) + 1;
    for (std::size_t i = 0; i < kPinsPerChunk; ++i) {
      new (&slots[i]) PinSlot{};
      slots[i].next_free = pin_free;
      pin_free = &slots[i];
    }
    return {};
  }

  static Result<MemoryPool*> create(std::size_t preheat) {
    if (HistoryBudget* scope = allocationScopeBudget()) {
      if (!scope->chargeAuxiliary(sizeof(MemoryPool))) return std::unexpected(Error::OutOfMemory);
    }
    auto* p = new (std::nothrow) MemoryPool();
    if (p == nullptr) return std::unexpected(Error::OutOfMemory);
    auto fail = [&]() -> Result<MemoryPool*> {
      delete p;
      return std::unexpected(Error::OutOfMemory);
    };
    {
      auto n = p->nodes.create();
      if (!n) return fail();
      p->nodes.destroy(*n);
    }
    std::vector<page_pool::PageBuffer*> bufs;
    for (std::size_t i = 0; i < preheat; ++i) {
      auto b = p->pages.create();
      if (!b) {
        for (auto* x : bufs) p->pages.destroy(x);
        return fail();
      }
      bufs.push_back(*b);
    }
    for (auto* x : bufs) {
      page::poisonBytes(x, sizeof(page_pool::PageBuffer));
      p->pages.destroy(x);
    }
    if (!p->growPins()) return fail();
    return p;
  }

  HistoryBudget* budget = nullptr;
  Auxiliary aux;
  Native native;
  datastruct::untouched_pool::UntouchedPool<Node, 8> nodes;
  datastruct::untouched_pool::UntouchedPool<page_pool::PageBuffer, 4096> pages;
  void* pin_chunks = nullptr;
  PinSlot* pin_free = nullptr;
};

}  // namespace kel::terminal
