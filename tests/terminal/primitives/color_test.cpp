/*
 * Checks how colour text becomes an RGB value of three bytes and how such a value is written back
 * out. RGB::parse is given whole specifications, while fromHex and fromIntensity are tried on
 * single components. Expected colours are packed as 0xRRGGBB and unpacked by rgb() for the
 * comparison. The table-driven loops add the row's text to the failure message.
 */
#include "terminal/primitives/color.h"

#include <gtest/gtest.h>

namespace kel::terminal::color {
namespace color_test {

// The casts keep the low byte of each shift: 0xff8000 >> 8 is 0xff80, which becomes green 0x80.
RGB rgb(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

TEST(Color, ParsesEveryAcceptedSyntax) {
  struct Row {
    const char* text;
    std::uint32_t want;
  };
  // The digits per channel set the scale and the result is truncated: 800 gives 2048 * 255 / 4095
  // = 127.5, so 0x7f, whereas two-digit 80 stays 0x80.
  const Row rows[] = {
      {" \t#FFF \t", 0xffffff},
      {"Red", 0xff0000},
      {"RED", 0xff0000},
      {"tan", 0xd2b48c},
      {"gray", 0xbebebe},
      {"grey", 0xbebebe},
      {"green", 0x00ff00},
      {"lime", 0x00ff00},
      {"x11 green", 0x00ff00},
      {"web green", 0x008000},
      {"maroon", 0xb03060},
      {"web maroon", 0x800000},
      {"purple", 0xa020f0},
      {"rebecca purple", 0x663399},
      {"grey50", 0x7f7f7f},
      {"dark grey", 0xa9a9a9},
      {"DarkGrey", 0xa9a9a9},
      {"LightGoldenrodYellow", 0xfafad2},
      {"lightgoldenrodyellow", 0xfafad2},
      {"light goldenrod yellow", 0xfafad2},
      {"abc", 0xaabbcc},
      {"fab", 0xffaabb},
      {"ff8000", 0xff8000},
      {"#fff", 0xffffff},
      {"#800800800", 0x7f7f7f},
      {"#800080008000", 0x7f7f7f},
      {"#ffff0000ffff", 0xff00ff},
      {"#123456", 0x123456},
      {"rgb:f/80/8000", 0xff807f},
      {"rgb:ff/00/00", 0xff0000},
      {"rgbi:1/0.5/0", 0xff7f00},
      {"rgbi:.5/1./+0", 0x7fff00},
  };
  for (const auto& r : rows) {
    auto got = RGB::parse(r.text);
    // ASSERT leaves the test at a refused row, so the dereference below never meets an empty
    // result.
    ASSERT_TRUE(got.has_value()) << r.text;
    EXPECT_EQ(*got, rgb(r.want)) << r.text;
  }
}

TEST(Color, RefusesMalformedText) {
  // Colour names ignore case but the rgb: prefix does not, and one space between words is accepted
  // where two are not.
  for (const char* text :
       {"", "   ", "light  goldenrod yellow", "rgb:1/2", "rgb:/1/2", "RGB:1/2/3", "rgbi:2/0/0",
        "rgb:1/2/3/4", "#12345", "#", "#ggg", "zz", "rgb:12345/0/0", "rgbi:1.5/0/0", "rgbi:./0/0",
        "notacolorname", "12345g"}) {
    auto got = RGB::parse(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), Error::InvalidFormat) << text;
  }
}

TEST(Color, Components) {
  struct Row {
    const char* text;
    int want;  // -1: refused
  };
  for (Row r : {Row{"f", 255}, Row{"ff", 255}, Row{"fff", 255}, Row{"ffff", 255}, Row{"8", 136},
                Row{"80", 128}, Row{"8000", 127}, Row{"", -1}, Row{"fffff", -1}, Row{"g", -1}}) {
    auto v = RGB::fromHex(r.text);
    EXPECT_EQ(v ? int(*v) : -1, r.want) << r.text;
  }
  // Truncated, not rounded: 0.5 * 255 = 127.5 gives 127. A minus sign passes on zero.
  for (Row r : {Row{"1", 255}, Row{"0.5", 127}, Row{".5", 127}, Row{"1.", 255}, Row{"0", 0},
                Row{"-0", 0}, Row{".", -1}, Row{"2", -1}, Row{"1.5", -1}, Row{"", -1}}) {
    auto v = RGB::fromIntensity(r.text);
    EXPECT_EQ(v ? int(*v) : -1, r.want) << r.text;
  }
}

TEST(Color, EncodesSixteenBitForm) {
  std::string out;
  // Each byte is written twice, so 0x80 becomes 8080 and 0xff reaches the full ffff.
  RGB::encodeRgb16(rgb(0xff8000), out);
  EXPECT_EQ(out, "rgb:ffff/8080/0000");
}

TEST(Color, NameTableIsComplete) {
  // The classic list, its spelling variants and the additions.
  for (const char* name : {"snow", "ghost white", "GhostWhite", "gray0", "grey100", "navy blue",
                           "WebGray", "web grey", "X11Maroon", "x11 purple", "crimson", "aqua",
                           "olive", "silver", "indigo", "fuchsia", "teal"}) {
    EXPECT_TRUE(lookupName(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace kel::terminal::color
