// Generated shell-output streams for the engine benchmarks: the same bytes
// for the same seed, so runs on different days measure the same input.
//   ascii:   plain ASCII lines of words;
//   sgr:     coloured words, 256-colour and RGB foregrounds and backgrounds;
//   cursor:  a full-screen program: cursor-addressed writes, erase to end
//            of line;
//   unicode: CJK, emoji and letters with combining marks;
//   addressing: dense cursor addressing, a CUP and a short word each,
//            an erase to end of line now and then, no colours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace kel::bench {

// `program` is ascii with a program-status report (OSC 7501, a changing
// progress) about every 4 KiB; it is not one of the engine's streams, and
// only the harness runs it, when named.
enum class StreamKind { ascii, sgr, cursor, unicode, program, addressing };

inline constexpr StreamKind kStreamKinds[] = {StreamKind::ascii, StreamKind::sgr, StreamKind::cursor,
                                              StreamKind::unicode, StreamKind::addressing};

inline std::string_view streamName(StreamKind k) {
  switch (k) {
    case StreamKind::ascii: return "ascii";
    case StreamKind::sgr: return "sgr";
    case StreamKind::cursor: return "cursor";
    case StreamKind::unicode: return "unicode";
    case StreamKind::program: return "program";
    case StreamKind::addressing: return "addressing";
  }
  return "?";
}

namespace detail {

inline void utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  void word(std::string& out, std::uint32_t max_len) {
    const std::uint32_t n = 1 + below(max_len);
    for (std::uint32_t i = 0; i < n; ++i) out += static_cast<char>('a' + below(26));
  }
  void colour(std::string& out) {
    const unsigned target = below(2) == 0 ? 38 : 48;
    out += "\033[" + std::to_string(target);
    if (below(2) == 0) {
      out += ";5;" + std::to_string(below(256));
    } else {
      out += ";2;" + std::to_string(below(256)) + ";" + std::to_string(below(256)) + ";" +
             std::to_string(below(256));
    }
    out += 'm';
  }

 private:
  std::mt19937_64 rng_;
};

// One screen line (at most 80 columns) of each kind.
inline void line(Gen& g, StreamKind k, std::string& out) {
  switch (k) {
    case StreamKind::program:  // its reports are added by generateStream
    case StreamKind::ascii: {
      std::size_t cols = 0;
      const std::size_t width = 20 + g.below(60);
      while (cols < width) {
        const std::size_t before = out.size();
        g.word(out, 10);
        out += ' ';
        cols += out.size() - before;
      }
      out += "\r\n";
      return;
    }
    case StreamKind::sgr: {
      for (int w = 0, n = 3 + static_cast<int>(g.below(8)); w < n; ++w) {
        g.colour(out);
        if (g.below(4) == 0) out += "\033[1m";
        g.word(out, 8);
        out += "\033[0m ";
      }
      out += "\r\n";
      return;
    }
    case StreamKind::cursor: {
      out += "\033[" + std::to_string(1 + g.below(24)) + ";" + std::to_string(1 + g.below(40)) + "H";
      if (g.below(3) == 0) g.colour(out);
      g.word(out, 12);
      out += ' ';
      g.word(out, 12);
      out += "\033[K";
      if (g.below(3) == 0) out += "\033[m";
      return;
    }
    case StreamKind::addressing: {
      out += "\033[" + std::to_string(1 + g.below(24)) + ";" + std::to_string(1 + g.below(80)) + "H";
      g.word(out, 6);
      if (g.below(4) == 0) out += "\033[K";
      return;
    }
    case StreamKind::unicode: {
      std::size_t cols = 0;
      while (cols < 70) {
        switch (g.below(4)) {
          case 0:  // CJK ideographs, two columns each
            utf8(out, 0x4E00 + g.below(0x5000));
            cols += 2;
            break;
          case 1:  // emoji, some with a skin tone
            utf8(out, 0x1F600 + g.below(0x50));
            if (g.below(4) == 0) utf8(out, 0x1F3FB + g.below(5));
            cols += 2;
            break;
          case 2:  // a letter with one or two combining marks
            out += static_cast<char>('a' + g.below(26));
            utf8(out, 0x0300 + g.below(0x70));
            if (g.below(2) == 0) utf8(out, 0x0300 + g.below(0x70));
            cols += 1;
            break;
          default:
            out += ' ';
            cols += 1;
        }
      }
      out += "\r\n";
      return;
    }
  }
}

}  // namespace detail

// At least `bytes` bytes of the stream, ending at a line boundary.
inline std::string generateStream(StreamKind k, std::size_t bytes, std::uint64_t seed = 0x6b656c) {
  detail::Gen g(seed + static_cast<std::uint64_t>(k));
  std::string out;
  out.reserve(bytes + 256);
  std::size_t next_report = 4096;
  unsigned progress = 0;
  while (out.size() < bytes) {
    detail::line(g, k, out);
    if (k == StreamKind::program && out.size() >= next_report) {
      out += "\033]7501;state=working:id=cat:progress=" + std::to_string(progress++ % 101) + "\007";
      next_report += 4096;
    }
  }
  return out;
}

}  // namespace kel::bench
