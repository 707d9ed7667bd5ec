// The scan algorithm of every build, written once over a block-operation
// policy O (kWidth, firstEscOrHigh, firstEsc, widenBlock). This file has no
// include guard: it is included inside each build's namespace so that the
// code is compiled with that build's instruction set.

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

  static ::kel::simd::vt::DecodeResult run(const std::uint8_t* in, std::size_t n,
                                           std::uint32_t* out) {
    namespace d = ::kel::simd::vt::detail;
    const std::size_t base = indexOfEscOrHigh(in, n);
    if (base == n || in[base] == 0x1B) return {base, base, true};
    widen(in, base, out);
    const std::size_t esc = base + indexOfEsc(in + base, n - base);
    if (esc < n) {
      return {esc, base + d::decodeUtf8(in + base, esc - base, out + base), false};
    }
    const std::size_t held = d::trimValidPartial(in + base, n - base);
    const std::size_t end = n - held;
    return {end, base + d::decodeUtf8(in + base, end - base, out + base), false};
  }
};
