// Chunked storage inside a page buffer for variable-length data: grapheme
// codepoints (16-byte chunks) and hyperlink strings (32-byte chunks). A
// bitmap word per 64 chunks marks chunks in use; an all-zero region is an
// empty allocator, and everything is addressed by offsets from the page
// start. It never grows: a full allocator reports OutOfMemory and the page
// is copied into a larger capacity. Used by the page on the owning thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "base/assert.h"
#include "base/error.h"
#include "terminal/primitives/size.h"

namespace kel::terminal::bitmap_allocator {

// First fit in word order for k free chunks; sets their bits and returns the
// chunk index, or nothing.
std::optional<std::size_t> findFreeChunks(std::span<std::uint64_t> words, std::size_t k);

template <std::size_t Chunk>
class BitmapAllocator {
 public:
  static constexpr std::size_t kChunk = Chunk;

  struct Layout {
    std::size_t total_size = 0;
    std::size_t bitmap_count = 0;
    std::size_t bitmap_start = 0;
    std::size_t chunks_start = 0;
  };

  static Layout layout(std::size_t cap_bytes) {
    std::size_t chunks = (cap_bytes + Chunk - 1) / Chunk;
    std::size_t bitmap_count = (chunks + 63) / 64;
    return Layout{bitmap_count * 8 + bitmap_count * 64 * Chunk, bitmap_count, 0, bitmap_count * 8};
  }

  static BitmapAllocator initAssumeZeroed(std::size_t start, const Layout& l) {
    BitmapAllocator a;
    a.bitmap_count_ = l.bitmap_count;
    a.search_start_ = 0;
    a.bitmap_.offset = static_cast<std::uint32_t>(start + l.bitmap_start);
    a.chunks_.offset = static_cast<std::uint32_t>(start + l.chunks_start);
    return a;
  }

  // n elements of E (4-byte codepoint slots or bytes), in whole chunks.
  template <class E>
  Result<typename size::Offset<E>::Slice> alloc(std::uint8_t* base, std::size_t n) {
    KEL_ASSERT(n > 0);
    std::size_t k = (n * sizeof(E) + Chunk - 1) / Chunk;
    const std::size_t from = search_start_ < bitmap_count_ ? search_start_ : bitmap_count_;
    std::uint64_t* words = bitmap_.ptr(base);
    std::size_t chunk_index;
    std::size_t start = from;  // becomes the first word with a free chunk
    if (k == 1) {
      // The common single chunk, inline: the lowest free bit of the first
      // word that has one (what the general search finds for one chunk).
      std::size_t w = from;
      while (w < bitmap_count_ && words[w] == ~std::uint64_t{0}) ++w;
      if (w == bitmap_count_) return std::unexpected(Error::OutOfMemory);
      const auto bit = static_cast<std::size_t>(std::countr_one(words[w]));
      words[w] |= std::uint64_t{1} << bit;
      chunk_index = w * 64 + bit;
      start = w;
    } else {
      auto idx = findFreeChunks(std::span(words + from, bitmap_count_ - from), k);
      if (!idx) return std::unexpected(Error::OutOfMemory);
      chunk_index = from * 64 + *idx;
    }
    while (start < bitmap_count_ && words[start] == ~std::uint64_t{0}) ++start;
    search_start_ = start;
    typename size::Offset<E>::Slice s;
    s.len = n;
    s.offset.offset = static_cast<std::uint32_t>(chunks_.offset + chunk_index * Chunk);
    return s;
  }

  // One chunk, as alloc of up to a chunk's bytes gives it (the lowest free
  // chunk of the first word that has one), returned as its offset from the
  // page start. The search start always names a word with a free chunk or
  // the end, so this looks at one word unless that word fills up.
  std::optional<std::uint32_t> allocChunk(std::uint8_t* base) {
    std::uint64_t* words = bitmap_.ptr(base);
    std::size_t w = search_start_;
    while (w < bitmap_count_ && words[w] == ~std::uint64_t{0}) ++w;
    if (w >= bitmap_count_) {
      search_start_ = bitmap_count_;
      return std::nullopt;
    }
    const std::uint64_t word = words[w];
    const auto bit = static_cast<std::size_t>(std::countr_one(word));
    const std::uint64_t taken = word | (std::uint64_t{1} << bit);
    words[w] = taken;
    std::size_t start = w;
    if (taken == ~std::uint64_t{0}) {
      ++start;
      while (start < bitmap_count_ && words[start] == ~std::uint64_t{0}) ++start;
    }
    search_start_ = start;
    return static_cast<std::uint32_t>(chunks_.offset + (w * 64 + bit) * Chunk);
  }

  template <class E>
  void free(std::uint8_t* base, const typename size::Offset<E>::Slice& s) {
    KEL_ASSERT(s.offset.offset >= chunks_.offset);
    std::size_t rel = s.offset.offset - chunks_.offset;
    KEL_ASSERT(rel % Chunk == 0);
    std::size_t index = rel / Chunk;
    std::size_t k = (s.len * sizeof(E) + Chunk - 1) / Chunk;
    KEL_ASSERT(index + k <= bitmap_count_ * 64);
    if (index / 64 < search_start_) search_start_ = index / 64;
    std::uint64_t* words = bitmap_.ptr(base);
    for (std::size_t i = index; i < index + k; ++i) {
      KEL_ASSERT(words[i / 64] & (std::uint64_t{1} << (i % 64)));
      words[i / 64] &= ~(std::uint64_t{1} << (i % 64));
    }
  }

  std::size_t usedBytes(const std::uint8_t* base) const {
    const std::uint64_t* words = bitmap_.ptr(base);
    std::size_t bits = 0;
    for (std::size_t i = 0; i < bitmap_count_; ++i) bits += std::popcount(words[i]);
    return bits * Chunk;
  }
  std::size_t capacityBytes() const { return bitmap_count_ * 64 * Chunk; }

 private:
  std::size_t bitmap_count_ = 0;
  std::size_t search_start_ = 0;
  size::Offset<std::uint64_t> bitmap_;
  size::Offset<std::uint8_t> chunks_;
};

}  // namespace kel::terminal::bitmap_allocator
