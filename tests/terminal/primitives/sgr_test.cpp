#include "terminal/primitives/sgr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kel::terminal::sgr {
namespace sgr_test {

using style::Color;
using style::Style;

// The pen as the attribute-by-attribute parser leaves it: what the one-pass
// decoding must match.
Style byAttribute(Style pen, const std::vector<std::uint16_t>& params, std::uint32_t sep) {
  Parser p(params, sep);
  while (auto a = p.next()) apply(pen, *a);
  return pen;
}

Style oneGo(Style pen, const std::vector<std::uint16_t>& params, std::uint32_t sep) {
  applyAll(pen, params, sep);
  return pen;
}

std::string show(const std::vector<std::uint16_t>& params) {
  std::string s;
  for (auto v : params) s += (s.empty() ? "" : ";") + std::to_string(v);
  return s;
}

Style pen(std::initializer_list<void (*)(Style&)> steps) {
  Style s;
  for (auto f : steps) f(s);
  return s;
}

TEST(SgrApplyAll, DecodesListsWithoutColons) {
  struct Case {
    std::vector<std::uint16_t> params;
    Style want;
  };
  const Case cases[] = {
      {{}, Style{}},
      {{1, 3, 31, 44}, pen({[](Style& s) { s.setFlag(style::kBold, true); },
                            [](Style& s) { s.setFlag(style::kItalic, true); },
                            [](Style& s) { s.setFg(Color::palette(1)); },
                            [](Style& s) { s.setBg(Color::palette(4)); }})},
      {{1, 0, 9}, pen({[](Style& s) { s.setFlag(style::kStrikethrough, true); }})},
      // The palette index keeps its low byte; colour components too.
      {{38, 5, 300}, pen({[](Style& s) { s.setFg(Color::palette(44)); }})},
      {{48, 2, 1, 2, 259}, pen({[](Style& s) { s.setBg(Color::rgb(1, 2, 3)); }})},
      {{58, 5, 9, 93}, pen({[](Style& s) { s.setUnderlineColor(Color::palette(9)); },
                            [](Style& s) { s.setFg(Color::palette(11)); }})},
      // A direct colour cut short takes only its introducer: "2;1;2" are then
      // faint, bold and faint.
      {{38, 2, 1, 2}, pen({[](Style& s) { s.setFlag(style::kFaint, true); },
                           [](Style& s) { s.setFlag(style::kBold, true); }})},
      {{38}, Style{}},
      // Three and five parameters that are not one colour of that length.
      {{38, 5, 1, 2, 3}, pen({[](Style& s) { s.setFg(Color::palette(1)); },
                              [](Style& s) { s.setFlag(style::kFaint, true); },
                              [](Style& s) { s.setFlag(style::kItalic, true); }})},
      {{48, 2, 1}, pen({[](Style& s) { s.setFlag(style::kFaint, true); },
                        [](Style& s) { s.setFlag(style::kBold, true); }})},
      {{58, 2, 7, 8, 9}, pen({[](Style& s) { s.setUnderlineColor(Color::rgb(7, 8, 9)); }})},
      // 38 and 48 plus 64, which a mask of introducers must not take for them.
      {{102, 5, 1}, pen({[](Style& s) { s.setBg(Color::palette(10)); },
                         [](Style& s) { s.setFlag(style::kBlink, true); },
                         [](Style& s) { s.setFlag(style::kBold, true); }})},
      {{112, 2, 1, 2, 3}, pen({[](Style& s) { s.setFlag(style::kFaint, true); },
                               [](Style& s) { s.setFlag(style::kBold, true); },
                               [](Style& s) { s.setFlag(style::kItalic, true); }})},
      {{39, 5, 7}, pen({[](Style& s) { s.setFlag(style::kBlink, true); },
                        [](Style& s) { s.setFlag(style::kInverse, true); }})},
      {{21, 107, 22}, pen({[](Style& s) { s.setUnderline(style::Underline::double_); },
                           [](Style& s) { s.setBg(Color::palette(15)); }})},
      {{4, 24, 777, 65535}, Style{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oneGo(Style{}, c.params, 0), c.want) << show(c.params);
    EXPECT_EQ(byAttribute(Style{}, c.params, 0), c.want) << show(c.params);
  }
}

// The lists decoded in line change only their own part of a pen that has
// every part set.
TEST(SgrApplyAll, CommonListsChangeOnlyTheirPart) {
  Style full;
  full.setFg(Color::rgb(1, 2, 3));
  full.setBg(Color::palette(200));
  full.setUnderlineColor(Color::rgb(9, 8, 7));
  full.setUnderline(style::Underline::curly);
  for (auto f : {style::kItalic, style::kFaint, style::kInverse, style::kOverline})
    full.setFlag(f, true);
  struct Case {
    std::vector<std::uint16_t> params;
    Style want;
  };
  Style bold = full, fg = full, bg = full, fg_rgb = full, bg_pal = full;
  bold.setFlag(style::kBold, true);
  fg.setFg(Color::palette(9));
  bg.setBg(Color::rgb(4, 5, 6));
  fg_rgb.setFg(Color::rgb(250, 0, 17));
  bg_pal.setBg(Color::palette(0));
  const Case cases[] = {
      {{}, Style{}},          {{0}, Style{}},           {{1}, bold},
      {{38, 5, 9}, fg},       {{48, 2, 4, 5, 6}, bg},   {{38, 2, 250, 0, 17}, fg_rgb},
      {{48, 5, 0}, bg_pal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oneGo(full, c.params, 0), c.want) << show(c.params);
    EXPECT_EQ(byAttribute(full, c.params, 0), c.want) << show(c.params);
  }
}

// Random lists drawn from every value the decoding tells apart, applied over
// random pens: the one-pass decoding leaves the pen exactly as the parser does,
// and lists with colons (which take the parser) do too.
TEST(SgrApplyAll, MatchesTheParserOnRandomLists) {
  const std::uint16_t values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 21, 22, 23,  24,  25,  26,
                                  27, 28, 29, 30, 37, 38, 39, 40, 47, 48, 49, 53, 55, 58,  59,  89,  90,
                                  97, 99, 100, 107, 108, 255, 256, 511, 1000, 65535};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(values) - 1), len(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint16_t> start(len(rng)), params(len(rng));
    for (auto& v : start) v = values[pick(rng)];
    for (auto& v : params) v = values[pick(rng)];
    const Style from = byAttribute(Style{}, start, 0);
    EXPECT_EQ(oneGo(from, params, 0), byAttribute(from, params, 0)) << show(start) << " then " << show(params);
    const std::uint32_t sep = static_cast<std::uint32_t>(rng()) & static_cast<std::uint32_t>(rng());
    EXPECT_EQ(oneGo(from, params, sep), byAttribute(from, params, sep)) << show(params) << " sep " << sep;
  }
}

}  // namespace
}  // namespace kel::terminal::sgr
