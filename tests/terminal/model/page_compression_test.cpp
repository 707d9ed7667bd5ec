// Compressing the cold pages of a real terminal: what is compressed and what
// stays, the screen read back cell for cell, and a terminal compressed as it
// goes against a twin that never is.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "terminal/stream_terminal_fixture.h"
#include "terminal/terminal_test_util.h"

namespace kel::terminal {
namespace page_compression_test {

enum class Kind { ascii, sgr, unicode };

// Shell-like output of each kind, the same for the same seed.
std::string output(Kind k, int lines, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto word = [&](std::string& out, std::uint32_t max) {
    for (std::uint32_t i = 0, n = 1 + below(max); i < n; ++i) out += static_cast<char>('a' + below(26));
  };
  std::string out;
  for (int l = 0; l < lines; ++l) {
    switch (k) {
      case Kind::ascii:
        for (int w = 0, n = 3 + static_cast<int>(below(20)); w < n; ++w) {
          word(out, 10);
          out += ' ';
        }
        break;
      case Kind::sgr:
        for (int w = 0, n = 3 + static_cast<int>(below(8)); w < n; ++w) {
          out += below(2) ? "\x1b[38;5;" + std::to_string(below(256)) + "m"
                          : "\x1b[48;2;" + std::to_string(below(256)) + ";" + std::to_string(below(256)) + ";" +
                                std::to_string(below(256)) + "m";
          word(out, 8);
          out += "\x1b[0m ";
        }
        break;
      case Kind::unicode:
        for (int c = 0; c < 30; ++c) {
          switch (below(4)) {
            case 0: out += test::utf8(0x4E00 + below(0x5000)); break;
            case 1: out += test::utf8(0x1F600 + below(0x50)); break;
            case 2:
              out += static_cast<char>('a' + below(26));
              out += test::utf8(0x0300 + below(0x70));
              break;
            default: out += ' ';
          }
        }
        break;
    }
    out += "\r\n";
  }
  return out;
}

// A terminal behind a stream, with the session host's scrollback of bytes.
struct Fed {
  explicit Fed(std::size_t scrollback_bytes = 10'000'000) : t(make(scrollback_bytes)), s(options(), *t) {}
  static std::unique_ptr<Terminal> make(std::size_t scrollback_bytes) {
    Terminal::Options o;
    o.cols = 80;
    o.rows = 24;
    o.max_scrollback_bytes = scrollback_bytes;
    auto t = Terminal::init(o);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  static stream::Options options() {
    stream::Options o;
    o.allocator = &datastruct::heapAllocator();
    return o;
  }
  PageList& pages() { return t->screen().pages; }
  std::unique_ptr<Terminal> t;
  stream_terminal::TerminalStream s;
};

std::vector<std::vector<std::uint8_t>> memoryOf(PageList& l) {
  std::vector<std::vector<std::uint8_t>> out;
  for (PageList::Node* n = l.first(); n; n = n->next) {
    const page::Page& p = n->page();
    const page::Page::WholeBuffer whole(p);  // unused parts are poisoned
    out.emplace_back(p.memory, p.memory + p.memory_len);
  }
  return out;
}

class ColdPages : public ::testing::TestWithParam<Kind> {};

// Every page above the active area is compressed, small, and read back byte
// for byte; the active area's pages stay resident.
TEST_P(ColdPages, CompressEveryPageAboveTheActiveAreaAndReadBackUnchanged) {
  Fed f;
  f.s.nextSlice(output(GetParam(), 3000));
  PageList& l = f.pages();
  const auto before = memoryOf(l);
  const std::string screen = kel::test::describe(*f.t);
  const PageList::Node* hot = l.activeTop().node;
  std::size_t cold = 0;
  for (const PageList::Node* n = l.first(); n != hot; n = n->next) ++cold;
  ASSERT_GE(cold, 3u);

  EXPECT_EQ(l.compressColdPages(), cold);
  std::size_t i = 0, encoded = 0, memory = 0;
  for (const PageList::Node* n = l.first(); n; n = n->next, ++i) {
    EXPECT_EQ(n->compressed, i < cold) << i;
    if (!n->compressed) continue;
    encoded += n->encoded_len;
    memory += n->record.memory_len;
  }
  // Cells of text are mostly the same bytes but for their codepoints.
  EXPECT_LT(encoded * 3, memory) << encoded << " of " << memory;
  EXPECT_EQ(l.compressColdPages(), 0u);
  l.assertIntegrity();

  EXPECT_EQ(kel::test::describe(*f.t), screen);
  EXPECT_EQ(memoryOf(l), before);
  for (const PageList::Node* n = l.first(); n; n = n->next) EXPECT_FALSE(n->compressed);
  l.assertIntegrity();
}

// A terminal whose cold pages are compressed after every slice, scrolling
// far past its byte limit (oldest pages compressed when they are started
// over), ends cell for cell like its twin that is never compressed.
TEST_P(ColdPages, ATerminalCompressedAsItGoesMatchesItsTwin) {
  Fed a(2'000'000), b(2'000'000);
  const std::string bytes = output(GetParam(), 12000, 7);
  std::size_t compressed = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 40000) {
    const std::string_view slice = std::string_view(bytes).substr(at, 40000);
    a.s.nextSlice(slice);
    b.s.nextSlice(slice);
    compressed += a.pages().compressColdPages();
  }
  EXPECT_GT(compressed, 10u);
  a.pages().assertIntegrity();
  EXPECT_EQ(kel::test::describe(*a.t), kel::test::describe(*b.t));
  EXPECT_EQ(a.pages().totalRows(), b.pages().totalRows());
}

INSTANTIATE_TEST_SUITE_P(Streams, ColdPages, ::testing::Values(Kind::ascii, Kind::sgr, Kind::unicode),
                         [](const auto& info) {
                           return std::string(info.param == Kind::ascii ? "ascii"
                                              : info.param == Kind::sgr ? "sgr"
                                                                        : "unicode");
                         });

// The pages the viewport shows are read at every redraw: a viewport at the
// top of the history keeps its page resident.
TEST(ColdPagesViewport, PagesInViewStayResident) {
  Fed f;
  f.s.nextSlice(output(Kind::ascii, 3000));
  PageList& l = f.pages();
  l.setViewport(PageList::Viewport::top);
  const std::size_t done = l.compressColdPages();
  EXPECT_GT(done, 0u);
  EXPECT_FALSE(l.first()->compressed);
  EXPECT_TRUE(l.first()->next->next->compressed);
  l.setViewport(PageList::Viewport::active);
  EXPECT_EQ(l.compressColdPages(), 1u);
  l.assertIntegrity();
}

}  // namespace
}  // namespace kel::terminal
