/*
 * Tests the glyph protocol from request text to stored outline. Small builders assemble glyf bytes
 * by hand and base64 them; run() then parses a body, executes it against a glossary and returns
 * the reply bytes, while entry() stops after decoding so that the points and options can be
 * inspected. The glossary tests call registerGlyph directly to check eviction order and the
 * accepted code point ranges.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/protocols/apc/glyph/execute.h"
#include "terminal/model/glyph/glossary.h"
#include "terminal/protocols/apc/glyph/request.h"
#include "terminal/protocols/apc/glyph/response.h"
#include "support/base64.h"

namespace glyph = kel::terminal::apc::glyph;
using kel::Error;

namespace glyph_test {

std::string b64(const std::vector<std::uint8_t>& in) { return kel::test::base64Encode(in); }

// Big-endian, with negative values in two's complement: -500 is written as FE 0C.
void be16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// A glyf header: numberOfContours and four unused bounds.
std::vector<std::uint8_t> header(int contours) {
  // Ten bytes in all, so the builders below continue at offset 10.
  std::vector<std::uint8_t> g;
  be16(g, contours);
  for (int i = 0; i < 4; ++i) be16(g, 0);
  return g;
}

// One triangle: (0,0) on, (100,0) off, (50,-20) on; mixes short and long deltas.
std::vector<std::uint8_t> triangle() {
  // Layout after the header: end point at 10, instruction length at 12, three flags at 14, x
  // deltas at 17 and 18, y delta at 19. Later cases patch or cut these offsets.
  auto g = header(1);
  be16(g, 2);  // end point of contour 0
  be16(g, 0);  // no instructions
  g.push_back(0x01 | 0x10 | 0x20);  // on, x same, y same: (0,0)
  // Together with the short bit 0x02, bit 0x10 means a positive delta; without 0x02 it means the
  // same x as before.
  g.push_back(0x02 | 0x10 | 0x20);  // off, x short positive, y same
  // Neither 0x10 nor 0x20 is set, so both one-byte deltas are subtracted: x goes from 100 to 50
  // and y from 0 to -20.
  g.push_back(0x01 | 0x02 | 0x04);  // on, x short negative, y short negative
  g.push_back(100);                 // x delta +100
  g.push_back(50);                  // x delta -50
  g.push_back(20);                  // y delta -20
  return g;
}

// A bare header with zero contours and no instruction length, which still decodes as a glyph
// without points.
const std::string kEmpty = b64(header(0));
const std::string kTriangle = b64(triangle());

std::string reply(std::string_view body) { return "\033_25a1;" + std::string(body) + "\033\\"; }

// Runs one request body (after "25a1;") and returns the reply bytes, "" for
// no reply or "error <Name>" when the request does not parse.
std::string run(glyph::Glossary& g, std::string_view body) {
  // The limit is far above any body used here, so feeding cannot fail for size.
  glyph::request::CommandParser p(1 << 20);
  EXPECT_TRUE(p.feedSlice(body));
  auto req = p.complete();
  if (!req) return "error " + std::string(kel::errorName(req.error()));
  auto resp = glyph::execute::execute(g, *req);
  std::string out;
  if (resp) resp->formatWire(out);
  return out;
}

TEST(GlyphProtocol, RequestsAndReplies) {
  // One glossary serves all rows, so their order matters: e000 is unknown to the first query,
  // registered by the next row and found after that, until the bare "c" near the end clears
  // everything.
  glyph::Glossary g;
  struct Case {
    std::string body;
    // In register rows, reply=0 silences every answer, reply=2 leaves only failures, and 1, a
    // missing or an unreadable value answers both. A repeated key takes its last value. Code point
    // 41 with a bad payload reports malformed_payload, since decoding comes before the range
    // check.
    std::string want;
  };
  const Case cases[] = {
      {"s", reply("s;fmt=glyf")},
      {"s;", reply("s;fmt=glyf")},
      {"s;xyz", reply("s;fmt=glyf")},
      {"q;cp=e000", reply("q;cp=e000;status=")},
      {"r;cp=e000;" + kEmpty, reply("r;cp=e000;status=0")},
      {"q;cp=e000", reply("q;cp=e000;status=glossary")},
      {"q;cp=E000", reply("q;cp=e000;status=glossary")},
      {"q;cp=+e_000", reply("q;cp=e000;status=glossary")},
      {"q;cp=zz", ""},
      {"q", ""},
      {"q;cp=41", reply("q;cp=41;status=")},
      {"r;cp=e000;AAAA", reply("r;cp=e000;status=1;reason=malformed_payload")},
      {"r;cp=e000;reply=0;AAAA", ""},
      {"r;cp=e000;reply=2;AAAA", reply("r;cp=e000;status=1;reason=malformed_payload")},
      {"r;cp=e001;reply=2;" + kTriangle, ""},
      {"r;cp=e001;reply=1;" + kTriangle, reply("r;cp=e001;status=0")},
      {"r;cp=e001;reply=x;" + kTriangle, reply("r;cp=e001;status=0")},
      {"r;cp=41;" + kTriangle, reply("r;cp=41;status=1;reason=out_of_namespace")},
      {"r;cp=41;AAAA", reply("r;cp=41;status=1;reason=malformed_payload")},
      {"r;cp=1fffff;" + kEmpty, reply("r;cp=1fffff;status=1;reason=out_of_namespace")},
      {"r;cp=200000;" + kEmpty, reply("r;cp=0;status=1;reason=malformed_payload")},
      {"r;AAAA", "error InvalidFormat"},
      {"", "error InvalidFormat"},
      {"x;", "error InvalidFormat"},
      {"sx", "error InvalidFormat"},
      {"r;x=1;AAAA", reply("r;cp=0;status=1;reason=malformed_payload")},
      {"r;cp=e002;reply=1;reply=0;" + kTriangle, ""},
      {"r;cp=e002;reply=1;reply=0;AAAA", ""},
      {"r;cp=e003;fmt=colrv0;" + kEmpty, reply("r;cp=e003;status=1;reason=malformed_payload")},
      {"r;cp=e003;" + b64(header(-1)), reply("r;cp=e003;status=1;reason=composite_unsupported")},
      {"c;cp=41", reply("c;status=1;reason=out_of_namespace")},
      {"c;cp=xyz", reply("c;status=1;reason=malformed_payload")},
      {"c;cp=f0000", reply("c;status=0")},
      {"c;cp=e001", reply("c;status=0")},
      {"q;cp=e001", reply("q;cp=e001;status=")},
      {"q;cp=e002", reply("q;cp=e002;status=glossary")},
      {"c", reply("c;status=0")},
      {"q;cp=e000", reply("q;cp=e000;status=")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(g, c.body), c.want) << c.body;
  EXPECT_EQ(g.size(), 0u);
}

TEST(GlyphProtocol, OnlyRegisterAndClearChangeGlyphs) {
  using R = glyph::request::Request;
  // The answer depends on the kind of request alone, so the empty payload does not matter even
  // though registering it would fail.
  EXPECT_TRUE(glyph::execute::changesGlyphs(*R::parse("r;cp=e000;")));
  EXPECT_TRUE(glyph::execute::changesGlyphs(*R::parse("c;")));
  EXPECT_FALSE(glyph::execute::changesGlyphs(*R::parse("q;")));
  EXPECT_FALSE(glyph::execute::changesGlyphs(*R::parse("s;")));
}

TEST(GlyphGlossary, EvictsTheOldestRegistration) {
  glyph::Glossary g;
  // Fills the glossary to its limit of 1,024 entries without evicting any.
  for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(g.registerGlyph(0xE000 + i, {}));
  // Re-registering the first moves it to the end, so the second goes first.
  ASSERT_TRUE(g.registerGlyph(0xE000, {}));
  ASSERT_TRUE(g.registerGlyph(0xF000, {}));  // the 1,025th distinct code point
  EXPECT_EQ(g.size(), 1024u);
  EXPECT_TRUE(g.contains(0xE000));
  EXPECT_FALSE(g.contains(0xE001));
  // After the second registration of E000 the order runs E001, E002 ... E3FF, E000. Adding F000
  // pushes out E001, leaving E002 in front.
  EXPECT_EQ(g.order().front(), 0xE002u);
  EXPECT_EQ(g.order().back(), 0xF000u);

  glyph::Glossary fresh;
  // The inclusive bound makes 1,025 registrations, so the last one, 0x100400, evicts the first.
  for (std::uint32_t i = 0; i <= 1024; ++i) ASSERT_TRUE(fresh.registerGlyph(0x100000 + i, {}));
  EXPECT_FALSE(fresh.contains(0x100000));
  EXPECT_TRUE(fresh.contains(0x100400));

  EXPECT_EQ(g.registerGlyph(0x41, {}).error(), Error::OutOfNamespace);
  EXPECT_EQ(g.remove(0xF8FF + 1).error(), Error::OutOfNamespace);
  // First and last code points of the three accepted ranges; the next list holds their outer
  // neighbours. The two upper ranges end at FFFD, leaving out the last two code points of their
  // planes.
  const std::uint32_t edges[] = {0xE000, 0xF8FF, 0xF0000, 0xFFFFD, 0x100000, 0x10FFFD};
  for (auto cp : edges) EXPECT_TRUE(glyph::inNamespace(cp)) << cp;
  const std::uint32_t outside[] = {0xDFFF, 0xF900, 0xEFFFF, 0xFFFFE, 0x10FFFE, 0x41};
  for (auto cp : outside) EXPECT_FALSE(glyph::inNamespace(cp)) << cp;
}

// Decodes a register request without storing it. A non-empty options string must end in a
// semicolon, because the payload is appended straight after it.
kel::Result<glyph::Glossary::Entry> entry(const std::string& options, const std::string& payload) {
  auto req = glyph::request::Request::parse("r;" + options + payload);
  EXPECT_TRUE(req);
  return glyph::execute::entryFromRegister(std::get<glyph::request::Request::Register>(req->v));
}

TEST(GlyphGlossary, PayloadDecoding) {
  auto e = entry("cp=e000;", kTriangle);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->glyph.points.size(), 3u);
  // Contours are kept as the index of their last point, so three points in one contour give 2.
  EXPECT_EQ(e->glyph.contours, std::vector<std::uint16_t>{2});
  EXPECT_EQ(e->glyph.points[0].x, 0);
  EXPECT_TRUE(e->glyph.points[0].on_curve);
  EXPECT_EQ(e->glyph.points[1].x, 100);
  EXPECT_FALSE(e->glyph.points[1].on_curve);
  EXPECT_EQ(e->glyph.points[2].x, 50);
  EXPECT_EQ(e->glyph.points[2].y, -20);

  // Repeated flags and long (i16) coordinates.
  auto g = header(1);
  be16(g, 3);
  be16(g, 0);
  // Bit 0x08 says a repeat count follows: the flag itself plus 3 repeats covers four points. With
  // no short or same bits, each delta takes two bytes.
  g.push_back(0x01 | 0x08);  // on, long x, long y, repeated
  g.push_back(3);
  for (int i = 0; i < 4; ++i) be16(g, 1000);   // x: 1000, 2000, 3000, 4000
  for (int i = 0; i < 4; ++i) be16(g, -500);   // y: -500 ... -2000
  e = entry("cp=e000;", b64(g));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->glyph.points.size(), 4u);
  EXPECT_EQ(e->glyph.points[3].x, 4000);
  EXPECT_EQ(e->glyph.points[3].y, -2000);

  // The instruction length is read even with zero contours, so a non-zero one is refused as
  // hinting.
  auto hinted = header(0);
  be16(hinted, 4);
  auto hinted1 = triangle();
  // Offset 13 is the low byte of the instruction length, which becomes 1.
  hinted1[13] = 1;
  auto repeats_past_end = header(1);
  be16(repeats_past_end, 1);
  be16(repeats_past_end, 0);
  // One flag plus 2 repeats makes three, but an end point of 1 allows only two points.
  repeats_past_end.push_back(0x08);
  repeats_past_end.push_back(2);
  // End points must strictly increase; two equal ones are refused.
  auto not_increasing = header(2);
  be16(not_increasing, 3);
  be16(not_increasing, 3);
  auto too_many = header(1);
  be16(too_many, 5461);  // 5,462 points
  be16(too_many, 0);
  // The most points accepted, past the 4,096 whose flags fit the call's
  // own buffer: each flag repeated, every coordinate the same as before.
  auto most = header(1);
  be16(most, 5460);
  be16(most, 0);
  // 0x39 sets on-curve, repeat, same x and same y, so no coordinate bytes follow. Each pair covers
  // up to 256 points: 21 pairs with count 255 make 5,376, and a last one with count 84 covers the
  // other 85.
  for (int left = 5461; left > 0; left -= 256) {
    most.push_back(0x39);
    most.push_back(static_cast<std::uint8_t>(std::min(left, 256) - 1));
  }
  auto truncated = triangle();
  // Removes the only y delta, so the data ends while a flag still calls for it.
  truncated.pop_back();
  std::vector<std::uint8_t> max = header(0);
  // The size limit applies to the decoded bytes: 65,536 pass and one more is too large.
  max.resize(65536, 0);  // contours 0, instruction length 0, trailing bytes ignored
  std::vector<std::uint8_t> over = max;
  over.push_back(0);
  struct Case {
    std::string payload;
    kel::Result<int> want;  // points, or the error
  };
  const Case cases[] = {
      {"", kel::fail(Error::MalformedPayload)},
      {"AAA", kel::fail(Error::MalformedPayload)},
      {"!!!!", kel::fail(Error::MalformedPayload)},
      {kEmpty, 0},
      {b64(header(-1)), kel::fail(Error::CompositeUnsupported)},
      {b64(hinted), kel::fail(Error::HintingUnsupported)},
      {b64(hinted1), kel::fail(Error::HintingUnsupported)},
      {b64(repeats_past_end), kel::fail(Error::MalformedPayload)},
      {b64(not_increasing), kel::fail(Error::MalformedPayload)},
      {b64(too_many), kel::fail(Error::PayloadTooLarge)},
      {b64(most), 5461},
      {b64(truncated), kel::fail(Error::MalformedPayload)},
      {b64(max), 0},
      {b64(over), kel::fail(Error::PayloadTooLarge)},
  };
  for (const auto& c : cases) {
    auto r = entry("cp=e000;", c.payload);
    if (c.want) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(r) << c.payload.substr(0, 40) << " " << kel::errorName(r.error());
      EXPECT_EQ(static_cast<int>(r->glyph.points.size()), *c.want);
    } else {
      ASSERT_FALSE(r) << c.payload.substr(0, 40);
      EXPECT_EQ(r.error(), c.want.error()) << c.payload.substr(0, 40);
    }
  }
}

TEST(GlyphGlossary, OptionsAndConstraint) {
  using C = glyph::Constraint;
  auto e = entry("cp=e000;pad=0.5,0,0.5,0;", kEmpty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->constraint.pad_top, 0);
  EXPECT_EQ(e->constraint.pad_bottom, 0);
  // A leading dot and a plus sign are both accepted in numbers.
  e = entry("cp=e000;pad=0.25,0.25,.25,+0.25;", kEmpty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->constraint.pad_top, 0.25);
  EXPECT_EQ(e->constraint.pad_right, 0.25);
  EXPECT_EQ(e->constraint.pad_left, 0.25);
  e = entry("cp=e000;align=end,baseline;size=stretch;width=2;", kEmpty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->constraint.align_horizontal, C::Align::end);
  // Baseline is stored as the start alignment.
  EXPECT_EQ(e->constraint.align_vertical, C::Align::start);
  EXPECT_EQ(e->constraint.size, C::Size::stretch);
  EXPECT_EQ(e->width, glyph::request::Width::wide);
  e = entry("cp=e000;upm=2048;", kEmpty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->design.units_per_em, 2048u);
  // When only upm is given, the advance width and line height take its value.
  EXPECT_EQ(e->design.advance_width, 2048u);
  EXPECT_EQ(e->design.line_height, 2048u);
  e = entry("cp=e000;size=contain;", kEmpty);
  ASSERT_TRUE(e);
  // Contain is stored as cover, and horizontal alignment is center when align is missing.
  EXPECT_EQ(e->constraint.size, C::Size::cover);
  EXPECT_EQ(e->constraint.align_horizontal, C::Align::center);

  // Among these, align needs exactly two values and pad exactly four, zero metrics are refused,
  // and the last upm is 2 to the 32nd, one more than 32 bits can hold.
  const char* refused[] = {"align=center;", "align=end,baseline,start;", "align=left,top;",
                           "upm=0;",        "aw=0;",                     "lh=x;",
                           "width=3;",      "size=huge;",                "pad=0,0,0;",
                           "pad=0,0,0,0,0;", "pad=.,0,0,0;",             "fmt=png;",
                           "upm=4294967296;"};
  for (const char* opt : refused) {
    auto r = entry(std::string("cp=e000;") + opt, kEmpty);
    ASSERT_FALSE(r) << opt;
    EXPECT_EQ(r.error(), Error::InvalidOptions) << opt;
  }
  // A recognised format that cannot be used has its own error, unlike the unknown fmt=png above.
  EXPECT_EQ(entry("cp=e000;fmt=colrv1;", kEmpty).error(), Error::UnsupportedFormat);
}

}  // namespace glyph_test
