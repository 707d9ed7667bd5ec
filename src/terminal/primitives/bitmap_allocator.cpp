/*
 * Searches a bitmap, where a set bit means a used chunk, for a run of free chunks and marks it
 * used. Runs of up to 64 chunks must fit inside one word; longer ones start at the top of a word
 * and continue through the next.
 */
#include "terminal/primitives/bitmap_allocator.h"

namespace kel::terminal::bitmap_allocator {

std::optional<std::size_t> findFreeChunks(std::span<std::uint64_t> words, std::size_t k) {
  KEL_ASSERT(k > 0);
  if (k <= 64) {
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::uint64_t free = ~words[w];
      if (free == 0) continue;
      // Bit p of `run` survives when bits p .. p+k-1 are all free.
      std::uint64_t run = free;
      // For k = 3 and free bits 0, 2, 3 and 4, only bit 2 survives, so the run starts there.
      for (std::size_t s = 1; s < k && run != 0; ++s) run &= free >> s;
      if (run == 0) continue;
      std::size_t p = static_cast<std::size_t>(std::countr_zero(run));
      // Shifting a 64-bit value by 64 is undefined, so a full word has its own case.
      std::uint64_t mask = k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1) << p;
      words[w] |= mask;
      return w * 64 + p;
    }
    return std::nullopt;
  }
  std::size_t b = 0;
  while (b < words.size()) {
    std::size_t c = static_cast<std::size_t>(std::countl_zero(words[b]));  // free bits at the top
    if (c == 0) {
      ++b;
      continue;
    }
    // With k = 100 and 10 free top bits, 90 remain: one whole free word, then 26 low bits of the
    // word after it.
    std::size_t need = k - c;
    std::size_t w = b + 1;
    bool broken = false;
    while (need > 64) {
      if (w >= words.size()) return std::nullopt;
      if (words[w] != 0) {
        broken = true;
        break;
      }
      need -= 64;
      ++w;
    }
    if (!broken) {
      if (w >= words.size()) return std::nullopt;
      std::size_t bottom_free = static_cast<std::size_t>(std::countr_zero(words[w]));
      if (words[w] == 0) bottom_free = 64;
      if (bottom_free >= need) {
        words[b] |= c == 64 ? ~std::uint64_t{0} : ~((std::uint64_t{1} << (64 - c)) - 1);
        for (std::size_t m = b + 1; m < w; ++m) words[m] = ~std::uint64_t{0};
        words[w] |= need == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << need) - 1;
        return b * 64 + 64 - c;
      }
    }
    b = w;  // continue the search at the word that broke the run
  }
  return std::nullopt;
}

}  // namespace kel::terminal::bitmap_allocator
