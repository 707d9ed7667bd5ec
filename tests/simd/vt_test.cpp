#include "simd/vt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kel::simd::vt {
namespace vt_test {

struct Out {
  DecodeResult r;
  std::vector<std::uint32_t> cps;  // the decoded code points (the input bytes when ascii)
};

Out scan(Target t, std::string_view s) {
  std::vector<std::uint32_t> out(s.size() + 1, 0xDEADBEEF);
  auto in = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  Out o{decodeWith(t, in, std::span<std::uint32_t>(out.data(), s.size())), {}};
  if (o.r.ascii) {
    for (std::size_t i = 0; i < o.r.consumed; ++i) o.cps.push_back(static_cast<std::uint8_t>(s[i]));
    // Nothing was written.
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(out[i], 0xDEADBEEF);
  } else {
    o.cps.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(o.r.decoded));
  }
  return o;
}

class VtScan : public ::testing::TestWithParam<Target> {};

std::vector<std::uint32_t> cps(std::initializer_list<std::uint32_t> l) { return l; }

TEST_P(VtScan, Cases) {
  const Target t = GetParam();
  struct Row {
    std::string in;
    DecodeResult r;
    std::vector<std::uint32_t> cps;
  };
  const std::string long_ascii = std::string(100, 'a') + "\x1b[m";
  const Row rows[] = {
      {"hello\r\n\x1b[0m", {7, 7, true}, cps({'h', 'e', 'l', 'l', 'o', '\r', '\n'})},
      {"", {0, 0, true}, {}},
      {"h\xc3\xa9llo", {6, 5, false}, cps({'h', 0xe9, 'l', 'l', 'o'})},
      {"ab\xe2\x82", {2, 2, false}, cps({'a', 'b'})},
      {"ab\xe2\x28", {4, 4, false}, cps({'a', 'b', 0xFFFD, '('})},
      {"a\x9b" "b", {3, 3, false}, cps({'a', 0xFFFD, 'b'})},
      {"\xe2\x82\x1b[m", {2, 1, false}, cps({0xFFFD})},
      {"x\xf4\x90\x80\x80", {5, 5, false}, cps({'x', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"\xf0\x9f\x98\x80!", {5, 2, false}, cps({0x1F600, '!'})},
      {"\xf0\x9f\x98", {0, 0, false}, {}},
      {"\xed\xa0\x80", {3, 3, false}, cps({0xFFFD, 0xFFFD, 0xFFFD})},
      {"\xc0\xaf", {2, 2, false}, cps({0xFFFD, 0xFFFD})},
      {"\x80\x80\x80\x80\x80", {5, 5, false}, cps({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"\x01\x02\x1b", {2, 2, true}, cps({1, 2})},
  };
  for (const auto& row : rows) {
    Out o = scan(t, row.in);
    EXPECT_EQ(o.r, row.r) << targetName(t) << " " << testing::PrintToString(row.in);
    EXPECT_EQ(o.cps, row.cps) << targetName(t) << " " << testing::PrintToString(row.in);
  }
  Out o = scan(t, long_ascii);
  EXPECT_EQ(o.r, (DecodeResult{100, 100, true}));
  // A long ASCII prefix before a non-ASCII byte comes back alone, as does
  // a long ASCII run after non-ASCII text; a short prefix is widened.
  std::string mixed = std::string(70, 'q') + "\xe4\xb8\xad" + std::string(40, 'z') + "\x1b";
  o = scan(t, mixed);
  EXPECT_EQ(o.r, (DecodeResult{70, 70, true}));
  o = scan(t, mixed.substr(70));
  EXPECT_EQ(o.r, (DecodeResult{3, 1, false}));
  EXPECT_EQ(o.cps, cps({0x4E2D}));
  o = scan(t, mixed.substr(40));
  EXPECT_EQ(o.r, (DecodeResult{33, 31, false}));
  EXPECT_EQ(o.cps[29], 'q');
  EXPECT_EQ(o.cps[30], 0x4E2Du);
  // A shorter run after it is decoded along.
  o = scan(t, "\xe4\xb8\xad" + std::string(31, 'z') + "\xc3\xa9");
  EXPECT_EQ(o.r, (DecodeResult{36, 33, false}));
}

// Decoding a piece the way the stream does (call after call, each result
// taken as bytes or code points, until nothing more is consumed) gives what
// the scalar decoder gives for the consumed bytes, and holds back the same
// rest. Ill-formed and truncated sequences are placed at every offset of a
// block, among ASCII and well-formed characters of every length, so each
// falls on block boundaries and ASCII hand-offs in every build.
TEST_P(VtScan, CallAfterCallDecodesLikeTheScalarDecoder) {
  const Target t = GetParam();
  const std::string odd[] = {
      "\x80",         "\xbf",         "\xc0\x80",     "\xc1\xbf",     "\xc2",         "\xdf",
      "\xe0\x80\x80", "\xe0\x9f\xbf", "\xe0\xa0",     "\xe2\x82",     "\xe2\x28\xa1", "\xed\xa0\x80",
      "\xed\xbf\xbf", "\xef\xbf",     "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf0\x9f\x98",
      "\xf4\x90\x80\x80", "\xf4\x8f\xbf", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xfe", "\xff",
      "\xc3\xa9\xa9", "\xe4\xb8\xad\x80"};
  const std::string fill[] = {"", "a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", std::string(40, 'k')};
  auto decodeLikeTheStream = [&](const std::string& s, std::size_t& consumed) {
    std::vector<std::uint32_t> got;
    consumed = 0;
    while (consumed < s.size()) {
      Out o = scan(t, std::string_view(s).substr(consumed));
      if (o.r.consumed == 0) break;
      got.insert(got.end(), o.cps.begin(), o.cps.end());
      consumed += o.r.consumed;
    }
    return got;
  };
  for (const std::string& bad : odd) {
    for (std::size_t offset = 0; offset < 40; ++offset) {
      for (const std::string& before : fill) {
        for (const std::string& after : fill) {
          std::string s = std::string(offset % 7, 'p') + before + std::string(offset, 'r') + bad + after + bad;
          std::size_t consumed = 0;
          const auto got = decodeLikeTheStream(s, consumed);
          std::vector<std::uint32_t> want(s.size());
          want.resize(detail::decodeUtf8(reinterpret_cast<const std::uint8_t*>(s.data()), consumed, want.data()));
          ASSERT_EQ(got, want) << targetName(t) << " " << testing::PrintToString(s);
          // Only an unfinished character is left, and it is one.
          const auto* rest = reinterpret_cast<const std::uint8_t*>(s.data()) + consumed;
          ASSERT_EQ(detail::trimValidPartial(rest, s.size() - consumed), s.size() - consumed)
              << targetName(t) << " " << testing::PrintToString(s);
        }
      }
    }
  }
}

TEST_P(VtScan, HeldBackCharacterCompletesNextCall) {
  const Target t = GetParam();
  std::string first = "price \xe2\x82";
  Out a = scan(t, first);
  EXPECT_EQ(a.r.consumed, 6u);
  std::string second = first.substr(a.r.consumed) + "\xac!";
  Out b = scan(t, second);
  EXPECT_EQ(b.r, (DecodeResult{4, 2, false}));
  EXPECT_EQ(b.cps, cps({0x20AC, '!'}));
}

// Random mixes of valid and invalid UTF-8 with escapes: every build agrees
// with the scalar one.
TEST_P(VtScan, AgreesWithScalarOnRandomInput) {
  const Target t = GetParam();
  std::mt19937 rng(1234);
  const std::vector<std::string> pieces = {
      "a", "hello world ", "\x1b", "\x1b[31m", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
      "\x80", "\xbf", "\xc2", "\xe2\x82", "\xf0\x9f", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xff", "\xc0\x80", "\r\n", "\t", std::string(1, '\0'), std::string(33, 'x')};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    std::size_t target_len = rng() % 300;
    while (s.size() < target_len) s += pieces[rng() % pieces.size()];
    if (s.size() > kMaxInput) s.resize(kMaxInput);
    Out want = scan(Target::scalar, s);
    Out got = scan(t, s);
    ASSERT_EQ(got.r, want.r) << targetName(t) << " " << testing::PrintToString(s);
    ASSERT_EQ(got.cps, want.cps) << targetName(t) << " " << testing::PrintToString(s);
  }
}

// Well-formed text only, so that whole blocks take the vector decoding:
// characters of every length with their edge values, and ASCII in runs
// too short to be handed off, at every offset against the block width.
// Every build decodes exactly the characters that were encoded.
TEST_P(VtScan, DecodesWellFormedTextExactly) {
  const Target t = GetParam();
  std::mt19937 rng(99);
  const std::uint32_t edges[] = {0x80,   0x7FF,  0x800,   0xFFF,   0x1000,  0xCFFF,  0xD000,
                                 0xD7FF, 0xE000, 0xFFFD,  0xFFFF,  0x10000, 0x3FFFF, 0x40000,
                                 0xFFFFF, 0x100000, 0x10FFFF};
  auto encode = [](std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (int iter = 0; iter < 2000; ++iter) {
    std::string s;
    std::vector<std::uint32_t> want;
    // A leading non-ASCII character, so the scan decodes from the start.
    const std::size_t target_len = 1 + rng() % (iter % 10 == 0 ? kMaxInput - 8 : 200);
    std::size_t ascii_run = 0;
    while (s.size() < target_len) {
      std::uint32_t c = 0;
      switch (rng() % 6) {
        case 0:
          if (ascii_run < 8 && !want.empty()) {
            c = 0x20 + rng() % 0x5F;
            break;
          }
          [[fallthrough]];
        case 1: c = edges[rng() % std::size(edges)]; break;
        case 2: c = 0x80 + rng() % (0x800 - 0x80); break;
        case 3:
          c = 0x800 + rng() % (0x10000 - 0x800);
          if (c >= 0xD800 && c < 0xE000) c -= 0x800;
          break;
        default: c = 0x10000 + rng() % (0x110000 - 0x10000); break;
      }
      ascii_run = c < 0x80 ? ascii_run + 1 : 0;
      encode(s, c);
      want.push_back(c);
    }
    while (s.size() > kMaxInput) {
      s.pop_back();
      want.clear();  // cut inside a character: compare with the scalar build only
    }
    const Out got = scan(t, s);
    const Out ref = scan(Target::scalar, s);
    ASSERT_EQ(got.r, ref.r) << targetName(t) << " " << iter;
    ASSERT_EQ(got.cps, ref.cps) << targetName(t) << " " << iter;
    if (!want.empty()) {
      ASSERT_EQ(got.r.consumed, s.size()) << iter;
      ASSERT_EQ(got.cps, want) << targetName(t) << " " << iter;
    }
  }
}

// The decoder's shortcuts for well-formed characters agree with decoding by
// maximal subparts, over every lead byte (and an ASCII byte and stray
// continuation bytes in its place) and the edge values of the bytes
// after it (also cut short).
TEST(VtDecode, ShortcutsAgreeWithMaximalSubparts) {
  auto reference = [](const std::uint8_t* p, std::size_t len) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < len;) {
      const std::size_t sub = p[i] < 0x80 ? 1 : detail::maximalSubpart(p + i, len - i);
      const std::uint8_t b = p[i];
      const std::size_t full = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (b < 0x80) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xF4 && sub == full) {
        std::uint32_t cp = b & (full == 2 ? 0x1F : full == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < sub; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        out.push_back(cp);
      } else {
        out.push_back(0xFFFD);
      }
      i += sub;
    }
    return out;
  };
  const std::uint8_t tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  std::uint32_t got[12];
  for (unsigned lead = 0x7F; lead <= 0xFF; ++lead) {
    for (std::uint8_t second : tails) {
      for (std::uint8_t third : tails) {
        for (std::uint8_t fourth : tails) {
          // The four bytes cut short, each alone and with well-formed text
          // after them (a character decodes another way with four bytes in
          // reach).
          static constexpr std::uint8_t kAfter[8] = {'A', 0xE4, 0xB8, 0x80, 0xF0, 0x9F, 0x98, 0x80};
          for (std::size_t len = 1; len <= 4; ++len) {
            for (std::size_t pad : {0, 8}) {
              std::uint8_t in[12] = {static_cast<std::uint8_t>(lead), second, third, fourth};
              std::memcpy(in + len, kAfter, pad);
              const std::size_t n = detail::decodeUtf8(in, len + pad, got);
              const auto want = reference(in, len + pad);
              ASSERT_EQ(std::vector<std::uint32_t>(got, got + n), want)
                  << std::hex << lead << " " << int{second} << " " << int{third} << " " << int{fourth}
                  << " len " << len << " pad " << pad;
            }
          }
        }
      }
    }
  }
}

// The word-at-a-time search agrees with a byte loop for every position of
// the first low byte, with high bytes around it, for both limits in use.
TEST(VtFirstByteBelow, AgreesWithByteLoop) {
  std::mt19937 rng(99);
  const std::uint8_t fill[] = {0x10, 0x1F, 0x20, 0x7F, 0x80, 0xC3, 0xFF};
  for (std::uint8_t limit : {std::uint8_t{0x10}, std::uint8_t{0x20}}) {
    for (int iter = 0; iter < 2000; ++iter) {
      std::vector<std::uint8_t> b(rng() % 40);
      for (auto& x : b) x = fill[rng() % std::size(fill)];
      if (!b.empty() && rng() % 4 != 0) b[rng() % b.size()] = static_cast<std::uint8_t>(rng() % limit);
      std::size_t want = 0;
      while (want < b.size() && b[want] >= limit) ++want;
      ASSERT_EQ(firstByteBelow(b.data(), b.size(), limit), want) << testing::PrintToString(b);
    }
  }
}

// The joined control-or-DEL search agrees with a byte loop wherever the
// first such byte falls, with DEL's neighbours around it.
TEST(VtFirstControlOrDel, AgreesWithByteLoop) {
  std::mt19937 rng(7);
  const std::uint8_t fill[] = {0x20, 0x41, 0x7E, 0x7D, 0x5F, 0x3F};
  const std::uint8_t stops[] = {0x00, 0x0A, 0x1B, 0x1F, 0x7F};
  for (int iter = 0; iter < 4000; ++iter) {
    std::vector<std::uint8_t> b(rng() % 40);
    for (auto& x : b) x = fill[rng() % std::size(fill)];
    if (!b.empty() && rng() % 4 != 0) b[rng() % b.size()] = stops[rng() % std::size(stops)];
    std::size_t want = 0;
    while (want < b.size() && b[want] >= 0x20 && b[want] != 0x7F) ++want;
    ASSERT_EQ(firstControlOrDel(b.data(), b.size()), want) << testing::PrintToString(b);
  }
}

// The printable-ASCII search agrees with a byte loop for every length up to
// past its first window and every place of the first stop, before, at and
// after the window's parts; each byte value below 0x20, DEL and above
// stops it, and the neighbours of those do not.
TEST(VtFirstControlDelOrHigh, AgreesWithByteLoop) {
  std::mt19937 rng(11);
  const std::uint8_t fill[] = {0x20, 0x21, 0x41, 0x7E, 0x5F};
  std::vector<std::uint8_t> stops;
  for (int b = 0; b < 0x20; ++b) stops.push_back(static_cast<std::uint8_t>(b));
  for (int b = 0x7F; b <= 0xFF; ++b) stops.push_back(static_cast<std::uint8_t>(b));
  const auto want = [](const std::vector<std::uint8_t>& b) {
    std::size_t i = 0;
    while (i < b.size() && b[i] >= 0x20 && b[i] < 0x7F) ++i;
    return i;
  };
  const std::size_t max_len = 2 * kLineWindow + 20;
  for (std::size_t len = 0; len <= max_len; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      std::vector<std::uint8_t> b(len);
      for (auto& x : b) x = fill[rng() % std::size(fill)];
      if (at < len) b[at] = stops[rng() % stops.size()];
      // A second stop later, which must not be the one found.
      if (at + 1 < len && rng() % 2 == 0) b[at + 1 + rng() % (len - at - 1)] = stops[rng() % stops.size()];
      ASSERT_EQ(firstControlDelOrHigh(b.data(), b.size()), want(b)) << len << " " << at;
    }
  }
  for (std::uint8_t stop : stops) {
    for (std::size_t at : {std::size_t{16}, std::size_t{63}, std::size_t{64}, kLineWindow - 1}) {
      std::vector<std::uint8_t> b(kLineWindow, 'x');
      b[at] = stop;
      ASSERT_EQ(firstControlDelOrHighInWindowTail(b.data()), at) << int(stop);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBuild, VtScan, ::testing::ValuesIn(availableTargets().begin(),
                                                                  availableTargets().end()),
                         [](const auto& info) { return std::string(targetName(info.param)); });

TEST(VtScanDispatch, ChoosesTheBestBuild) {
  auto ts = availableTargets();
  ASSERT_GE(ts.size(), 2u);
  EXPECT_EQ(ts.front(), Target::scalar);
  EXPECT_EQ(chosenTarget(), ts.back());
  std::uint32_t out[16];
  std::size_t count = 0;
  bool ascii = false;
  const std::uint8_t in[] = {'h', 0xc3, 0xa9, 0x1b, '['};
  EXPECT_EQ(devivad_simd_decode_utf8_until_control_seq(in, sizeof in, out, &count, &ascii), 3u);
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(ascii);
  EXPECT_EQ(out[1], 0xe9u);
}

// The dispatcher asks the processor itself: a process that scans text must
// not carry highway's run-time library (and the start-up time of its static
// initializer) for that one question.
TEST(VtScanDispatch, LoadsNoVectorLibraryAtRunTime) {
  ASSERT_FALSE(availableTargets().empty());
  std::ifstream maps("/proc/self/maps");
  ASSERT_TRUE(maps.is_open());
  std::string line;
  while (std::getline(maps, line)) EXPECT_EQ(line.find("libhwy"), std::string::npos) << line;
}

}  // namespace
}  // namespace kel::simd::vt
