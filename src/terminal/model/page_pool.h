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
  // per allocation, unmapped on free. The last few freed mappings are kept
  // and handed out again, zeroed, for an allocation of the same length: a
  // page that grew past the standard size is freed and made again at the
  // same length over and over as history scrolls, and a fresh mapping would
  // fault in every one of its pages again.
  class Native final : public datastruct::Allocator {
   public:
    explicit Native(MemoryPool* p) : pool_(p) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() override {
      for (std::size_t i = 0; i < kept_len_; ++i) ::munmap(kept_[i].p, kept_[i].len);
    }
    void* alloc(std::size_t n, std::size_t a) override {
      KEL_ASSERT(a <= 4096);
      if (!pool_->charge(true, n)) return nullptr;
      const std::size_t len = page_pool::roundPage(n);
      for (std::size_t i = kept_len_; i-- > 0;) {
        if (kept_[i].len != len) continue;
        void* p = kept_[i].p;
        kept_[i] = kept_[--kept_len_];
        std::memset(p, 0, len);
        return p;
      }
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
      if (len > kKeepMaxLen) {
        ::munmap(p, len);
        return;
      }
      if (kept_len_ == kKeep) {  // the oldest goes back to the system
        ::munmap(kept_[0].p, kept_[0].len);
        std::memmove(&kept_[0], &kept_[1], (kKeep - 1) * sizeof(Kept));
        --kept_len_;
      }
      kept_[kept_len_++] = Kept{p, len};
    }
    // Gives the kept mappings back to the system (the list has gone idle).
    void releaseKept() {
      for (std::size_t i = 0; i < kept_len_; ++i) ::munmap(kept_[i].p, kept_[i].len);
      kept_len_ = 0;
    }

   private:
    static constexpr std::size_t kKeep = 2;
    static constexpr std::size_t kKeepMaxLen = std::size_t{4} << 20;
    struct Kept {
      void* p;
      std::size_t len;
    };
    MemoryPool* pool_;
    Kept kept_[kKeep] = {};
    std::size_t kept_len_ = 0;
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
    while (pin_chunks != nullptr) {
      auto* next = *reinterpret_cast<void**>(pin_chunks);
      aux.free(pin_chunks, kPinChunkBytes, alignof(PinSlot));
      pin_chunks = next;
    }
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
    for (auto* x : bufs) p->pages.destroy(x);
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
