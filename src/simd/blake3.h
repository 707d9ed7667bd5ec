// BLAKE3 hashing (default hash mode): inputs of any length split into
// 1024-byte chunks, each chunk compressed block by block, the chunk chaining
// values merged pairwise into a binary tree whose root gives the output.
// Output is 32 bytes by default and extendable to any length.
//
// Owns the digest that persisted scrollback files are named by in their
// manifest. Bulk input is hashed as complete subtrees of up to 64 chunks,
// sixteen chunks (or parent nodes) at a time with AVX-512 or eight with AVX2
// when the processor has them, chosen at run time; otherwise one at a time.
// A Hasher belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kel::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

using Digest = std::array<std::uint8_t, kOutLen>;

class Hasher {
 public:
  Hasher();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // The 32-byte digest of everything so far; the hasher may keep growing.
  Digest finalize() const;
  // Extended output: out.size() bytes of the output stream (its first 32 are finalize()).
  void finalize(std::span<std::uint8_t> out) const;

  void reset();

 private:
  using Cv = std::array<std::uint32_t, 8>;

  struct ChunkState {
    Cv cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };

  void pushCv(Cv cv, std::uint64_t total_chunks, unsigned level);
  void resetChunk(std::uint64_t counter);

  ChunkState chunk_;
  // One entry per set bit of the number of completed chunks; 54 covers 2^64 bytes.
  std::array<Cv, 54> stack_;
  std::uint8_t stack_len_ = 0;
};

Digest hash(std::span<const std::uint8_t> bytes);
inline Digest hash(std::string_view bytes) {
  return hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Lowercase hexadecimal, 64 characters.
std::string toHex(const Digest& digest);

// Lanes of the bulk routine: whole chunks and parent nodes are hashed this
// many at a time.
enum class Width : std::uint8_t { portable = 1, avx2 = 8, avx512 = 16 };

// The widest routine this processor runs.
Width widestAvailable();
// Caps the routine used from now on, so tests and benchmarks can compare the
// routines; process-wide, call it before hashing starts on other threads.
void limitWidth(Width width);

}  // namespace kel::blake3
