// The scan algorithm of every build, written once over a block-operation
// policy O (kWidth, firstEscOrHigh, firstEsc, widenBlock and, for blocks
// wider than a byte, classify). This file has no include guard: it is
// included inside each build's namespace so that the code is compiled with
// that build's instruction set.
//
// Text after the first non-ASCII byte decodes a block at a time: one pass
// of vector compares classifies every byte of the block (ASCII, continuation,
// lead of each length, the four leads whose second byte is restricted), and
// a few operations on the resulting bit masks tell whether the block, up to
// its last character that ends inside it, is well formed. Such a block is
// widened (all ASCII) or decoded character by character from its lead-byte
// mask, each character independent of the one before; a block with anything
// ill-formed goes through the scalar decoder, which substitutes U+FFFD by
// maximal subparts. Both keep the same books (where the last non-ASCII
// character ended), so every build stops at the same place before a long
// ASCII run.

template <class O>
struct Scan {
  static std::size_t indexOfEscOrHigh(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + O::kWidth <= n; i += O::kWidth) {
      std::ptrdiff_t k = O::firstEscOrHigh(p + i);
      if (k >= 0) return i + static_cast<std::size_t>(k);
    }
    for (; i < n; ++i) {
      if (p[i] == 0x1B || p[i] >= 0x80) return i;
    }
    return n;
  }

  static std::size_t indexOfEsc(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + O::kWidth <= n; i += O::kWidth) {
      std::ptrdiff_t k = O::firstEsc(p + i);
      if (k >= 0) return i + static_cast<std::size_t>(k);
    }
    for (; i < n; ++i) {
      if (p[i] == 0x1B) return i;
    }
    return n;
  }

  static void widen(const std::uint8_t* p, std::size_t n, std::uint32_t* out) {
    std::size_t i = 0;
    for (; i + O::kWidth <= n; i += O::kWidth) O::widenBlock(p + i, out + i);
    for (; i < n; ++i) out[i] = p[i];
  }

  // Decoding state over in[0, end): the next byte, the code points written
  // and where the last non-ASCII character ended.
  struct State {
    const std::uint8_t* in;
    std::size_t end;
    std::uint32_t* out;
    std::size_t i;
    std::size_t o;
    std::size_t since;
  };

  // Whether the ASCII bytes from `since` to `run_end` are enough to hand
  // the run to the ASCII path; then the state is moved back to `since`.
  static bool handOff(State& s, std::size_t run_end) {
    if (run_end - s.since < ::kel::simd::vt::kAsciiHandOff) return false;
    s.o -= s.i - s.since;
    s.i = s.since;
    return true;
  }

  // Characters one at a time until `stop` (or the end); true when a long
  // ASCII run ended the decoding.
  static bool scalarUntil(State& s, std::size_t stop) {
    namespace d = ::kel::simd::vt::detail;
    while (s.i < stop && s.i < s.end) {
      if (s.in[s.i] < 0x80) {
        s.out[s.o++] = s.in[s.i++];
        if (handOff(s, s.i)) return true;
        continue;
      }
      s.i += d::decodeOne(s.in + s.i, s.end - s.i, s.out + s.o);
      ++s.o;
      s.since = s.i;
    }
    return false;
  }

  // A well-formed character at p; up to three bytes after it are read and
  // ignored.
  static std::uint32_t decodeValid(const std::uint8_t* p) {
    // By the lead byte's top nibble: payload mask | shift << 8.
    static constexpr std::uint16_t kLead[16] = {
        0x7F | 18 << 8, 0x7F | 18 << 8, 0x7F | 18 << 8, 0x7F | 18 << 8, 0x7F | 18 << 8, 0x7F | 18 << 8,
        0x7F | 18 << 8, 0x7F | 18 << 8, 0, 0, 0, 0, 0x1F | 12 << 8, 0x1F | 12 << 8, 0x0F | 6 << 8,
        0x07 | 0 << 8};
    std::uint32_t w;
    std::memcpy(&w, p, 4);  // little-endian on every supported machine
    const std::uint16_t l = kLead[p[0] >> 4];
    const std::uint32_t all = (w & (l & 0xFFu)) << 18 | (w >> 8 & 0x3F) << 12 | (w >> 16 & 0x3F) << 6 |
                              (w >> 24 & 0x3F);
    return all >> (l >> 8);
  }

  // One block at s.i, O::kWidth bytes with three more readable after them.
  // False when the block holds anything ill-formed (nothing consumed).
  static bool block(State& s, bool& stopped) {
    constexpr std::size_t W = O::kWidth;
    constexpr std::uint64_t kFull = (std::uint64_t{1} << W) - 1;
    const auto m = O::classify(s.in + s.i);
    const std::uint64_t nonascii = ~m.ascii & kFull;
    if (nonascii == 0) {
      if (handOff(s, s.i + W)) {
        stopped = true;
        return true;
      }
      O::widenBlock(s.in + s.i, s.out + s.o);
      s.i += W;
      s.o += W;
      return true;
    }
    const std::uint64_t starts = m.ascii | m.lead2 | m.lead3 | m.lead4;
    const std::uint64_t expect = (m.lead2 | m.lead3 | m.lead4) << 1 | (m.lead3 | m.lead4) << 2 | m.lead4 << 3;
    // The block up to its last character that ends inside it.
    std::size_t len = W;
    if ((expect >> W) != 0) len = 63 - static_cast<std::size_t>(__builtin_clzll(starts));
    if (len == 0) return false;
    const std::uint64_t mask = (std::uint64_t{1} << len) - 1;
    const std::uint64_t second = ((m.e0 << 1) & m.low_a0) | ((m.ed << 1) & m.cont & ~m.low_a0) |
                                 ((m.f0 << 1) & m.low_90) | ((m.f4 << 1) & m.cont & ~m.low_90);
    const std::uint64_t bad = ((m.cont ^ expect) | ~(starts | m.cont) | second) & mask;
    if (bad != 0 || (len < W && ((expect >> len) & 1) != 0)) return false;
    const std::uint64_t high = nonascii & mask;
    if (handOff(s, high != 0 ? s.i + static_cast<std::size_t>(__builtin_ctzll(high)) : s.i + len)) {
      stopped = true;
      return true;
    }
    if constexpr (requires { O::decodeStarts; }) {
      s.o += O::decodeStarts(s.in + s.i, static_cast<std::uint32_t>(starts & mask), s.out + s.o);
    } else {
      for (std::uint64_t st = starts & mask; st != 0; st &= st - 1) {
        s.out[s.o++] = decodeValid(s.in + s.i + static_cast<std::size_t>(__builtin_ctzll(st)));
      }
    }
    if (high != 0) s.since = s.i + 64 - static_cast<std::size_t>(__builtin_clzll(high));
    s.i += len;
    return true;
  }

  static ::kel::simd::vt::DecodeResult run(const std::uint8_t* in, std::size_t n,
                                           std::uint32_t* out) {
    namespace d = ::kel::simd::vt::detail;
    const std::size_t base = indexOfEscOrHigh(in, n);
    if (base == n || in[base] == 0x1B || base >= ::kel::simd::vt::kAsciiHandOff) return {base, base, true};
    widen(in, base, out);
    const std::size_t esc = base + indexOfEsc(in + base, n - base);
    const std::size_t end = esc < n ? esc : n - d::trimValidPartial(in + base, n - base);
    State s{in, end, out, base, base, base};
    if constexpr (O::kWidth > 1) {
      while (s.i + O::kWidth <= end && s.i + O::kWidth + 3 <= n) {
        bool stopped = false;
        if (!block(s, stopped)) {
          if (scalarUntil(s, s.i + O::kWidth)) return {s.i, s.o, false};
          continue;
        }
        if (stopped) return {s.i, s.o, false};
      }
    }
    scalarUntil(s, end);
    return {s.i, s.o, false};
  }
};
