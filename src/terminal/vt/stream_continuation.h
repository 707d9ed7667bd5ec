// The continuation tracker of a VT stream: a bounded copy of the bytes of a
// sequence the stream has started but not finished (an escape sequence whose
// parser is not back in ground, or the first bytes of a UTF-8 character).
// A snapshot stores them as its continuation record so that a restored
// terminal can replay them through its parser; a tracker that could not keep
// everything says so (`broken`) and holds nothing.
//
// Owned by its stream, on the stream's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/allocator.h"

namespace kel::terminal::stream_continuation {

// The index of the last ESC in bytes, or none.
std::optional<std::size_t> findVTReplayStart(std::span<const std::uint8_t> bytes);

class Tracker {
 public:
  enum class Pending : std::uint8_t { vt = 0, utf8 = 1 };

  explicit Tracker(std::size_t max_bytes,
                   datastruct::Allocator& alloc = datastruct::heapAllocator())
      : alloc_(&alloc), max_bytes_(max_bytes) {}
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // After a chunk that leaves a sequence unfinished (`pending` says which kind).
  void append(Pending pending, std::span<const std::uint8_t> chunk);
  // After a chunk that leaves nothing unfinished: empty and whole again.
  void clear() {
    len_ = 0;
    broken_ = false;
  }

  std::span<const std::uint8_t> bytes() const { return {data_, len_}; }
  // Defined in test builds only, where tests read it.
  bool broken() const;

 private:
  bool reserve(std::size_t n);
  void breakOff() {
    len_ = 0;
    broken_ = true;
  }

  datastruct::Allocator* alloc_;
  std::size_t max_bytes_;
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  bool broken_ = false;
};

}  // namespace kel::terminal::stream_continuation
