// A growable array of trivially copyable elements allocated from an optional
// allocator; a failed growth is reported, never thrown. Used for request
// lists of the OSC parsers, released by the OSC parser's reset.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "datastruct/allocator.h"

namespace kel::terminal::osc {

template <class T>
class List {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  List() = default;
  explicit List(datastruct::Allocator* alloc) : alloc_(alloc) {}
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  List(List&& o) noexcept { *this = std::move(o); }
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      release();
      alloc_ = std::exchange(o.alloc_, nullptr);
      data_ = std::exchange(o.data_, nullptr);
      len_ = std::exchange(o.len_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~List() { release(); }

  // False when the list could not grow (it is unchanged then).
  bool append(const T& v) {
    if (len_ == cap_) {
      if (alloc_ == nullptr) return false;
      std::size_t ncap = cap_ == 0 ? 8 : cap_ * 2;
      auto* p = static_cast<T*>(alloc_->alloc(ncap * sizeof(T), alignof(T)));
      if (p == nullptr) return false;
      if (len_ != 0) std::memcpy(p, data_, len_ * sizeof(T));
      if (data_ != nullptr) alloc_->free(data_, cap_ * sizeof(T), alignof(T));
      data_ = p;
      cap_ = ncap;
    }
    data_[len_++] = v;
    return true;
  }

  void release() {
    if (data_ != nullptr && alloc_ != nullptr) alloc_->free(data_, cap_ * sizeof(T), alignof(T));
    data_ = nullptr;
    len_ = cap_ = 0;
  }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const T> items() const { return {data_, len_}; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  datastruct::Allocator* alloc_ = nullptr;
  T* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace kel::terminal::osc
