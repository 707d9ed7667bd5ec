// A list whose elements never move once added: the first `Prealloc` live
// inside the list itself, the rest on shelves of doubling size (4, 8, 16, …
// for Prealloc 2). Used for colour requests of the OSC colour parsers, where
// the usual one or two elements need no allocation. Single-threaded.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/assert.h"
#include "base/error.h"

namespace kel::datastruct::segmented_list {

template <class T, std::size_t Prealloc = 2>
class SegmentedList {
  static_assert(Prealloc > 0 && std::has_single_bit(Prealloc),
                "the inline prefix is a power of two");
  static constexpr std::size_t kShift = std::bit_width(Prealloc) - 1;  // log2(Prealloc)

 public:
  SegmentedList() = default;
  SegmentedList(const SegmentedList&) = delete;
  SegmentedList& operator=(const SegmentedList&) = delete;
  // take moves inline elements with T's move constructor, so one that throws here ends the
  // process.
  SegmentedList(SegmentedList&& o) noexcept { take(std::move(o)); }
  SegmentedList& operator=(SegmentedList&& o) noexcept {
    if (this != &o) {
      clear();
      take(std::move(o));
    }
    return *this;
  }
  ~SegmentedList() { clear(); }

  // A new value-initialised element at index len(); the list is unchanged on
  // failure.
  Result<T*> addOne() {
    // Shelves are never dropped while elements remain and the length grows by one, so at most one
    // new shelf is needed per call.
    std::size_t new_len = len_ + 1;
    std::size_t need = shelvesFor(new_len);
    if (need > shelf_count_) {
      // The larger table is built aside and copies only shelf pointers: existing elements keep
      // their addresses, and a failure can discard the new table and shelves while the list still
      // uses the old ones.
      auto** arr = static_cast<T**>(std::malloc(need * sizeof(T*)));
      if (arr == nullptr) return std::unexpected(Error::OutOfMemory);
      for (std::size_t s = 0; s < shelf_count_; ++s) arr[s] = shelves_[s];
      for (std::size_t s = shelf_count_; s < need; ++s) {
        arr[s] = static_cast<T*>(::operator new(shelfSize(s) * sizeof(T), std::align_val_t{alignof(T)},
                                                std::nothrow));
        if (arr[s] == nullptr) {
          for (std::size_t u = shelf_count_; u < s; ++u)
            ::operator delete(arr[u], std::align_val_t{alignof(T)});
          std::free(arr);
          return std::unexpected(Error::OutOfMemory);
        }
      }
      std::free(shelves_);
      shelves_ = arr;
      shelf_count_ = need;
    }
    T* slot = slotAt(len_);
    ::new (static_cast<void*>(slot)) T();
    // Raised only after construction, so if T() throws, clear does not destroy an element that was
    // never built; a shelf added above stays for the next call.
    len_ = new_len;
    return slot;
  }

  std::size_t len() const { return len_; }
  std::size_t shelfCount() const { return shelf_count_; }
  T& at(std::size_t i) {
    KEL_ASSERT(i < len_);
    return *slotAt(i);
  }
  const T& at(std::size_t i) const {
    KEL_ASSERT(i < len_);
    return *const_cast<SegmentedList*>(this)->slotAt(i);
  }

  // Which shelf element i lives on, and where; i must be ≥ Prealloc.
  static std::size_t shelfIndex(std::size_t i) {
    // Adding Prealloc makes every shelf start at a power of two, so the bit width names the shelf.
    // With Prealloc 2 (kShift 1), i = 5 gives 7, width 3, shelf 0; i = 6 gives 8, width 4, shelf
    // 1.
    return std::bit_width(i + Prealloc) - 1 - kShift - 1;
  }
  static std::size_t shelfSlot(std::size_t i) {
    // Subtracts the shelf's starting power of two: with Prealloc 2, i = 9 gives 11 - 8 = slot 3 of
    // shelf 1.
    return (i + Prealloc) - (std::size_t{1} << (shelfIndex(i) + kShift + 1));
  }
  static std::size_t shelfSize(std::size_t s) { return std::size_t{1} << (s + kShift + 1); }

  // Holds an index, not a pointer, so it stays usable after addOne; an end() taken earlier still
  // marks the old length. Equality compares the index alone, so compare iterators of one list
  // only.
  template <class L>
  class Iter {
   public:
    Iter(L* list, std::size_t i) : list_(list), i_(i) {}
    auto& operator*() const { return list_->at(i_); }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    L* list_;
    std::size_t i_;
  };
  Iter<SegmentedList> begin() { return {this, 0}; }
  Iter<SegmentedList> end() { return {this, len_}; }
  Iter<const SegmentedList> begin() const { return {this, 0}; }
  Iter<const SegmentedList> end() const { return {this, len_}; }

 private:
  static std::size_t shelvesFor(std::size_t len) {
    if (len <= Prealloc) return 0;
    // With Prealloc 2, length 6 ends at index 5 and needs one shelf; length 7 ends at index 6 and
    // needs two.
    return shelfIndex(len - 1) + 1;
  }

  T* slotAt(std::size_t i) {
    if (i < Prealloc) return std::launder(reinterpret_cast<T*>(prealloc_ + i * sizeof(T)));
    return shelves_[shelfIndex(i)] + shelfSlot(i);
  }

  void clear() {
    // Elements go before the shelves that store them; the resets below leave a valid empty list,
    // which move assignment then fills.
    for (std::size_t i = 0; i < len_; ++i) slotAt(i)->~T();
    for (std::size_t s = 0; s < shelf_count_; ++s)
      ::operator delete(shelves_[s], std::align_val_t{alignof(T)});
    std::free(shelves_);
    shelves_ = nullptr;
    shelf_count_ = 0;
    len_ = 0;
  }

  // Expects this list to be empty, since its shelf table is overwritten without being freed. Shelf
  // elements keep their addresses because the table changes hands, but inline ones are moved
  // singly, so pointers to them do not follow the list.
  void take(SegmentedList&& o) {
    for (std::size_t i = 0; i < Prealloc && i < o.len_; ++i) {
      ::new (static_cast<void*>(slotAt(i))) T(std::move(*o.slotAt(i)));
      o.slotAt(i)->~T();
    }
    shelves_ = o.shelves_;
    shelf_count_ = o.shelf_count_;
    len_ = o.len_;
    o.shelves_ = nullptr;
    o.shelf_count_ = 0;
    o.len_ = 0;
  }

  // Raw bytes: a T exists only in slots below len_, which is why construction and destruction are
  // explicit.
  alignas(T) unsigned char prealloc_[Prealloc * sizeof(T)];
  T** shelves_ = nullptr;
  std::size_t shelf_count_ = 0;
  std::size_t len_ = 0;
};

}  // namespace kel::datastruct::segmented_list
