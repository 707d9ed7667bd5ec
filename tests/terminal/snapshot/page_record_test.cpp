/*
 * Exercises the page record and the pieces it is built from: style and hyperlink encodings, row
 * and cell packing, and the replay of streamed input. Most cases fill a page or write a payload by
 * hand, frame it as a record, decode it into a new page and compare content or the named error.
 * Decoding keeps a fixed order: read the header, initialise the decoder, create a page with the
 * capacity it reports, then decode into that page. Structural damage must be refused, while
 * damaged cells, styles and links are repaired or dropped and must leave the page's tables
 * consistent.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/page_test_util.h"
#include "support/temp_home.h"
#include "terminal/snapshot/grid.h"
#include "terminal/snapshot/hyperlink.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/record.h"
#include "terminal/snapshot/replay.h"
#include "terminal/snapshot/style.h"

namespace kel::terminal::snapshot {
namespace page_record_test {

using Bytes = std::vector<std::uint8_t>;
using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Row;
using terminal::style::Color;
using terminal::style::Style;
using test::OwnedPage;

// The areas are small on purpose: 512 bytes of strings cannot take the 5000-byte URI that one of
// the hyperlink cases tries to store.
Capacity smallCapacity(std::uint16_t cols, std::uint16_t rows) {
  return Capacity{.grapheme_bytes = 512, .string_bytes = 512, .cols = cols, .rows = rows,
                  .styles = 16, .hyperlink_bytes = 4 * 48, .hyperlink_cells = 32};
}

// One framed page record of the page.
Bytes pageRecord(const terminal::page::Page& p) {
  Bytes out;
  io::VectorWriter w(out);
  record::Writer writer(w);
  auto r = page::encode(p, writer);
  EXPECT_TRUE(r.has_value()) << (r ? "" : std::string(errorName(r.error())));
  return out;
}

// The counterpart of frame: that one wraps a payload in a new header, this one strips the header
// off.
Bytes payloadOf(const Bytes& rec) { return Bytes(rec.begin() + record::kHeaderLen, rec.end()); }

// A record with the given payload and a correct checksum.
Bytes frame(const Bytes& payload) {
  Bytes out;
  io::VectorWriter w(out);
  record::Writer writer(w);
  // The payload has to be written between begin and finish, as finish completes the record that
  // the header describes.
  writer.begin(record::Tag::page);
  EXPECT_TRUE(writer.writer().write(payload));
  EXPECT_TRUE(writer.finish());
  return out;
}

// Owns the decoded page and notes whether the decoder had to replay its input instead of reading
// it straight from the source's buffer.
struct Decoded {
  std::unique_ptr<OwnedPage> page;
  bool replayed = false;
};

// Decodes one page record from `source` into a page created the way callers
// create it.
Result<Decoded> decodeFrom(io::Source& source, const fs_compat::Dir* spool = nullptr) {
  const auto h = KEL_TRY(record::nextHeader(source));
  page::Decoder d;
  KEL_TRY_VOID(d.init(source, h, spool));
  // A damaged header may ask for gigabytes; the engine's allocator would
  // refuse that, here it is simply not attempted.
  if (terminal::page::Page::layout(d.capacity()).total_size > (std::size_t{16} << 20)) {
    // The limit is 16 MiB of page memory. Altered headers with a larger layout end here as an
    // ordinary error, before anything is allocated.
    return fail(Error::OutOfMemory);
  }
  Decoded out;
  out.page = std::make_unique<OwnedPage>(d.capacity());
  // Already settled by init, so it can be read before the cells are decoded.
  out.replayed = d.replayed();
  KEL_TRY_VOID(d.decode(**out.page));
  return out;
}

Result<Decoded> decodeBytes(const Bytes& rec) {
  io::MemorySource src(rec);
  return decodeFrom(src);
}

// Feeds the record through a pull callback in pieces no larger than the span it is handed. The
// position is captured by reference, so it is declared before the source and outlives it.
Result<Decoded> decodeStreaming(const Bytes& rec, std::size_t buffer) {
  std::size_t pos = 0;
  io::PullSource src(
      [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
        // Once the record is used up this yields 0, which marks the end of the stream. For 100
        // bytes asked for 64 at a time the results are 64, 36 and 0.
        const std::size_t n = std::min(out.size(), rec.size() - pos);
        std::copy_n(rec.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
        pos += n;
        return n;
      },
      buffer);
  return decodeFrom(src);
}

// Writes one cell per code point, without regard to character width. With a style it sets the id
// and the row flag but takes no reference, so callers must add references until there is one for
// each styled cell.
void putText(terminal::page::Page& p, std::size_t y, std::size_t x, std::u32string_view text,
             std::uint16_t style = 0) {
  auto* row = p.getRow(y);
  for (char32_t ch : text) {
    Cell* c = p.getCells(row) + x++;
    *c = Cell::init(ch);
    if (style != 0) {
      c->setStyleId(style);
      row->set(Row::kStyled, true);
    }
  }
}

// Every visible property of every cell, for comparing two pages.
std::string describe(const terminal::page::Page& p) {
  // Table ids are left out because a decoded page may number its styles and links differently.
  // Each id is cleared from the printed bits, and the style or link it stands for is printed in
  // its place, so two pages compare by content.
  std::string out;
  for (std::size_t y = 0; y < p.size.rows; ++y) {
    const Row* row = p.getRow(y);
    out += fmt::format("row {} wrap={} cont={} prompt={}\n", y, row->wrap(), row->wrapContinuation(),
                       static_cast<int>(row->semanticPrompt()));
    const Cell* cells = p.getCells(row);
    for (std::size_t x = 0; x < p.size.cols; ++x) {
      const Cell& c = cells[x];
      // Blank cells print nothing, so trailing blanks that a record does not store make no
      // difference.
      if (c.isZero()) continue;
      Cell plain = c;
      plain.setStyleId(0);
      plain.setHyperlink(false);
      // The tag of a cell with a grapheme cluster is reset to a plain code point, since the
      // cluster's extra code points are printed separately below.
      plain.setContentTag(c.hasGrapheme() ? Cell::ContentTag::codepoint : c.contentTag());
      out += fmt::format(" {}:{:x}", x, plain.bits);
      if (c.styleId() != 0) {
        const Style& s = p.styles.get(p.memory, c.styleId());
        out += fmt::format(" style={:x}/{:x}", s.words[0], s.words[1]);
      }
      if (auto id = p.lookupHyperlink(&c)) {
        const auto& e = p.hyperlink_set.get(p.memory, *id);
        out += fmt::format(" link={}|{}|{}", static_cast<int>(e.id_tag), e.explicitIdIn(p), e.uriIn(p));
        // Only implicit links have a numeric id; explicit ones are identified by the string
        // already printed.
        if (e.id_tag == terminal::hyperlink::PageEntry::IdTag::implicit) out += std::to_string(e.implicit_id);
      }
      if (auto g = p.lookupGrapheme(&c)) {
        for (auto cp : *g) out += fmt::format(" +{:x}", cp);
      }
    }
    out += "\n";
  }
  return out;
}

// A page that uses every feature of the record.
void fillRich(terminal::page::Page& p) {
  // Needs a page of at least 6 rows and 13 columns, as the text placed furthest right covers
  // columns 10 to 12 of row 1. It returns void because the ASSERT macros return from the function
  // they stand in.
  Style bold;
  bold.setFlag(terminal::style::kBold, true);
  bold.setFg(Color::palette(196));
  Style rgb;
  rgb.setBg(Color::rgb(10, 20, 30));
  rgb.setUnderline(terminal::style::Underline::curly);
  rgb.setUnderlineColor(Color::rgb(1, 2, 3));
  const auto s1 = *p.styles.add(p.memory, bold, {});
  const auto s2 = *p.styles.add(p.memory, rgb, {});
  putText(p, 0, 0, U"hello");
  putText(p, 1, 0, U"bold", s1);
  // Adding the style gave one reference; three more make four, one for each letter of "bold". The
  // integrity check relies on this match.
  for (int i = 0; i < 3; ++i) p.styles.use(p.memory, s1);
  putText(p, 1, 10, U"rgb", s2);
  for (int i = 0; i < 2; ++i) p.styles.use(p.memory, s2);
  // Wide CJK with its spacer tail, and a wrapped row.
  auto* r2 = p.getRow(2);
  Cell* c2 = p.getCells(r2);
  c2[0] = Cell::init(0x4E2D);
  c2[0].setWide(Cell::Wide::wide);
  c2[1].setWide(Cell::Wide::spacer_tail);
  c2[2] = Cell::init(U'é');
  // The flags form a pair: row 2 wraps, and row 3 is marked as its continuation.
  r2->set(Row::kWrap, true);
  p.getRow(3)->set(Row::kWrapContinuation, true);
  p.getRow(3)->setSemanticPrompt(Row::SemanticPrompt::prompt);
  putText(p, 3, 0, U"$ ls");
  p.getCells(p.getRow(3))[0].setSemanticContent(Cell::SemanticContent::prompt);
  // Links: an explicit id over two cells, an implicit one over one.
  putText(p, 4, 0, U"link");
  auto l1 = *p.insertHyperlink({std::string("doc"), "https://example.com/a"});
  auto* r4 = p.getRow(4);
  ASSERT_TRUE(p.setHyperlink(r4, p.getCells(r4) + 0, l1));
  // The insertion's own reference covers the first linked cell, so the second cell needs another
  // before the link is set on it.
  p.hyperlink_set.use(p.memory, l1);
  ASSERT_TRUE(p.setHyperlink(r4, p.getCells(r4) + 1, l1));
  auto l2 = *p.insertHyperlink({std::uint32_t{77}, "file:///tmp"});
  // Column 2 stays without a link between the two, which makes three linked cells in all.
  ASSERT_TRUE(p.setHyperlink(r4, p.getCells(r4) + 3, l2));
  // A combining mark cluster and a background-colour cell.
  putText(p, 5, 2, U"e");
  auto* r5 = p.getRow(5);
  // Two marks on one base letter, so the cluster stored for this cell holds more than one extra
  // code point.
  ASSERT_TRUE(p.appendGrapheme(r5, p.getCells(r5) + 2, 0x301));
  ASSERT_TRUE(p.appendGrapheme(r5, p.getCells(r5) + 2, 0x302));
  p.getCells(r5)[5] = Cell::bgRgb({9, 8, 7});
  p.getCells(r5)[6] = Cell::bgPalette(4);
  p.getCells(r5)[7] = Cell::init('p');
  p.getCells(r5)[7].setProtected(true);
}

std::size_t spoolEntries(const fs_compat::Dir& d) {
  auto listing = d.openDir(".", fs_compat::OpenDirOptions{.iterate = true});
  std::size_t n = 0;
  auto it = listing->iterate();
  // The loop ends at the end of the listing or at the first entry that could not be read, so the
  // result counts readable entries up to there.
  while (auto e = it.next()) {
    if (!*e) break;
    ++n;
  }
  return n;
}

// ---- style and hyperlink encodings ------------------------------------

TEST(SnapshotStyle, GoldenBytesAndRoundTrip) {
  // The default style is sixteen zero bytes, and zero bytes parse back to it.
  EXPECT_EQ(style::encodeBuf(Style{}), style::Encoded{});
  EXPECT_EQ(style::parse(style::Encoded{}), Style{});

  Style s;
  s.setFg(Color::palette(255));
  s.setUnderlineColor(Color::rgb(1, 2, 3));
  s.setBg(Color::rgb(0xAA, 0xBB, 0xCC));
  s.setFlag(terminal::style::kItalic, true);
  s.setFlag(terminal::style::kOverline, true);
  s.setUnderline(terminal::style::Underline::dashed);
  // Three colours of four bytes each, a kind and then its value: foreground palette 255,
  // background rgb, underline rgb. Byte 12 holds the attributes, 0x02 for italic and 0x80 for
  // overline giving 0x82; byte 13 holds the underline, 5 for dashed; the last two are reserved as
  // zero.
  const style::Encoded want = {0x01, 0xFF, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0xCC,
                               0x02, 0x01, 0x02, 0x03, 0x82, 0x05, 0x00, 0x00};
  EXPECT_EQ(style::encodeBuf(s), want);
  EXPECT_EQ(style::parse(want), s);
}

// Each case changes one byte of an otherwise default style. In byte 13 the low three bits are the
// underline, so 6 and 7 are bad underlines, while 8 leaves the underline at 0 and sets a flag bit
// that must be clear.
TEST(SnapshotStyle, ParseRefusals) {
  struct Case {
    std::size_t at;
    std::uint8_t value;
    Error want;
  } cases[] = {
      {0, 3, Error::InvalidColorKind},  {4, 0xFF, Error::InvalidColorKind},
      {1, 1, Error::InvalidColor},       // none with a non-zero byte
      {8 + 3, 1, Error::InvalidColor},   // palette with byte 3 set (with kind below)
      {13, 6, Error::InvalidUnderline}, {13, 7, Error::InvalidUnderline},
      {13, 8, Error::InvalidFlags},     {14, 1, Error::InvalidReserved},
      {15, 0x80, Error::InvalidReserved},
  };
  for (const auto& c : cases) {
    style::Encoded b{};
    // Makes the underline colour a palette colour. Without this the kind would be none, and the
    // case would repeat the rule that none allows no non-zero byte.
    if (c.at == 11) b[8] = 1;
    b[c.at] = c.value;
    auto got = style::parse(b);
    ASSERT_FALSE(got.has_value()) << c.at;
    EXPECT_EQ(got.error(), c.want) << c.at << " " << int(c.value);
    EXPECT_FALSE(style::parseOrNull(b).has_value());
  }
  // 01 05 00 01: a palette colour with a stray byte; decodeOrNull gives no style.
  Bytes in = {0x01, 0x05, 0x00, 0x01};
  in.resize(16, 0);
  io::MemorySource src(in);
  auto got = style::decodeOrNull(src);
  // There are two layers: the outer result says that sixteen bytes were read, the inner one that
  // they form a style. A reader can thus pass over a bad style and go on.
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // Fifteen bytes cannot be read as a style at all, so this is an error and not an absent style.
  io::MemorySource shorter(std::span<const std::uint8_t>(in).first(15));
  EXPECT_EQ(style::decodeOrNull(shorter).error(), Error::EndOfStream);
}

TEST(SnapshotHyperlink, EncodeDecodeAndRefusals) {
  for (const terminal::hyperlink::Hyperlink& link :
       {terminal::hyperlink::Hyperlink{std::uint32_t{0xDEADBEEF}, "https://a.example/"},
        terminal::hyperlink::Hyperlink{std::string("id-1"), "file:///x"}}) {
    Bytes out;
    io::VectorWriter w(out);
    ASSERT_TRUE(hyperlink::encode(link, w));
    io::MemorySource src(out);
    auto back = hyperlink::decode(src);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, link.id);
    EXPECT_EQ(back->uri, link.uri);
    EXPECT_TRUE(src.atEnd());
    // Every proper prefix, the empty one included, must report the end of the stream rather than a
    // shortened link.
    for (std::size_t cut = 0; cut < out.size(); ++cut) {
      io::MemorySource part(std::span<const std::uint8_t>(out).first(cut));
      EXPECT_EQ(hyperlink::decode(part).error(), Error::EndOfStream) << cut;
    }
  }
  Bytes sink;
  io::VectorWriter w(sink);
  // The encoder refuses an empty URI and an empty explicit id itself, the same two conditions that
  // the decoder refuses below.
  EXPECT_EQ(hyperlink::encodeParts(std::uint32_t{1}, "", w).error(), Error::InvalidUri);
  EXPECT_EQ(hyperlink::encodeParts(std::string_view(""), "u", w).error(), Error::InvalidExplicitId);
  struct Bad {
    Bytes bytes;
    Error want;
  } bad[] = {
      {{3, 0, 0, 0, 0}, Error::InvalidKind},
      {{2, 0, 0, 0, 0, 1, 0, 0, 0, 'u'}, Error::InvalidExplicitId},
      {{1, 1, 0, 0, 0, 0, 0, 0, 0}, Error::InvalidUri},
  };
  for (const auto& b : bad) {
    io::MemorySource src(b.bytes);
    EXPECT_EQ(hyperlink::decode(src).error(), b.want);
  }
}

TEST(SnapshotHyperlink, PageEntriesThatCannotBeKeptAreConsumedExactly) {
  const std::string uri = "0123456789";
  // Kind 2 with an empty id: 1 + 4 + 4 + 10 bytes, no link.
  Bytes empty_id = {2, 0, 0, 0, 0, 10, 0, 0, 0};
  empty_id.insert(empty_id.end(), uri.begin(), uri.end());
  Bytes big;  // an explicit link too long for the page's strings
  {
    io::VectorWriter w(big);
    ASSERT_TRUE(hyperlink::encodeParts(std::string_view("id"), std::string(5000, 'u'), w));
  }
  Bytes ok;
  {
    io::VectorWriter w(ok);
    ASSERT_TRUE(hyperlink::encodeParts(std::uint32_t{5}, "https://k/", w));
  }
  OwnedPage p(smallCapacity(10, 2));
  for (const Bytes* b : {&empty_id, &big, &ok}) {
    for (terminal::page::Page* target : {static_cast<terminal::page::Page*>(nullptr), &*p}) {
      Bytes in = *b;
      // The extra byte stands right behind the link, so reading too much moves the position past
      // the expected end instead of stopping at the end of input.
      in.push_back(0xEE);  // the next field
      io::MemorySource src(in);
      auto id = hyperlink::decodePage(target, src);
      ASSERT_TRUE(id.has_value());
      // This must hold even when the link is dropped or no page is given, because the next field
      // of a record begins exactly here.
      EXPECT_EQ(src.position(), b->size());
      // Id 0 means that no link was kept. Only the valid link with a real page yields an id.
      const bool keeps = target != nullptr && b == &ok;
      EXPECT_EQ(*id != 0, keeps) << (b == &big) << (b == &ok) << (target != nullptr) << " id=" << *id;
      if (keeps) {
        EXPECT_EQ(p->hyperlink_set.get(p->memory, *id).uriIn(*p), "https://k/");
      }
    }
  }
  // The kept URI has 10 bytes but occupies 32 in the allocator's count. The total also shows that
  // the oversized link left no strings behind.
  EXPECT_EQ(p->string_alloc.usedBytes(p->memory), 32u);  // only the kept URI
  Bytes bad_kind = {9};
  io::MemorySource src(bad_kind);
  // An unknown kind stays an error here, unlike a link that merely cannot be kept.
  EXPECT_EQ(hyperlink::decodePage(&*p, src).error(), Error::InvalidKind);
}

// ---- rows, cells and the page record ----------------------------------

TEST(SnapshotPage, BlankPageGoldenPayload) {
  OwnedPage p(Capacity{.cols = 80, .rows = 24});
  const Bytes rec = pageRecord(*p);
  const Bytes payload = payloadOf(rec);
  // The page header takes 20 bytes, starting with columns and rows. Each blank row then takes
  // three, flags and a two-byte cell count, and a four-byte grapheme count of zero ends the
  // payload: 20 + 24 x 3 + 4 = 96.
  Bytes want = {80, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 24; ++i) want.insert(want.end(), {0, 0, 0});
  want.insert(want.end(), {0, 0, 0, 0});
  EXPECT_EQ(payload.size(), 96u);
  EXPECT_EQ(payload, want);
  auto back = decodeBytes(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->page->p.size.cols, 80);
  EXPECT_EQ(back->page->p.size.rows, 24);

  // One byte short of 3 × rows + 24.
  Bytes short_payload(want.begin(), want.end() - 1);
  EXPECT_EQ(decodeBytes(frame(short_payload)).error(), Error::EndOfStream);
}

// The row flags carry the cell width: 0x00 for one byte, 0x10 for two, 0x30 for eight. The widest
// cell decides for its whole row, which is why the 'a' beside the CJK character takes two bytes as
// well.
TEST(SnapshotPage, RowEncodingsAreTheNarrowestThatFit) {
  struct Case {
    const char* what;
    std::u32string text;
    std::uint16_t style;
    std::uint8_t flags;
    Bytes cells;
  } cases[] = {
      {"hello", U"hello", 0, 0x00, {'h', 'e', 'l', 'l', 'o'}},
      {"latin-1 still one byte", U"ab\u00e9", 0, 0x00, {'a', 'b', 0xE9}},
      {"CJK needs two", U"a\u4e2d", 0, 0x10, {'a', 0, 0x2D, 0x4E}},
      {"style 64 forces eight", U"x", 64, 0x30,
       {0xE0, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},  // 'x' << 2, style 64 << 26
  };
  for (const auto& c : cases) {
    Capacity cap = smallCapacity(80, 1);
    cap.styles = 128;
    OwnedPage p(cap);
    if (c.style != 0) {
      // Fill ids 1..63 so the next style gets id 64.
      for (int i = 1; i <= c.style; ++i) {
        Style s;
        s.setFg(Color::palette(static_cast<std::uint8_t>(i)));
        ASSERT_EQ(*p->styles.add(p->memory, s, {}), i);
      }
      // Releasing ids 1 to 63 leaves style 64 as the only one in use, so the record carries a
      // single style entry and the grid offset computed below holds.
      for (int i = 1; i < c.style; ++i) p->styles.release(p->memory, static_cast<std::uint16_t>(i));
    }
    putText(*p, 0, 0, c.text, c.style);
    const Bytes payload = payloadOf(pageRecord(*p));
    // The grid follows the 20-byte page header and, for the styled case, one table entry of 18
    // bytes: a two-byte id and the sixteen-byte style.
    const std::size_t grid_at = 20 + (c.style ? 18 : 0);
    ASSERT_GE(payload.size(), grid_at + 3 + c.cells.size()) << c.what;
    EXPECT_EQ(payload[grid_at], c.flags) << c.what;
    // This is the low byte of the cell count. It equals the text length although the page has 80
    // columns, so trailing blank cells are not stored.
    EXPECT_EQ(payload[grid_at + 1], c.text.size()) << c.what;
    EXPECT_EQ(Bytes(payload.begin() + grid_at + 3, payload.begin() + grid_at + 3 + c.cells.size()),
              c.cells)
        << c.what;
  }
  // A wrapped blank row is flags 0x01, count 0; decoding sets only its wrap bit.
  OwnedPage p(smallCapacity(80, 1));
  p->getRow(0)->set(Row::kWrap, true);
  const Bytes rec = pageRecord(*p);
  // Offset 30 is the first row: 10 bytes of record header plus 20 of page header.
  EXPECT_EQ(Bytes(rec.begin() + 30, rec.begin() + 33), (Bytes{0x01, 0, 0}));
  auto back = decodeBytes(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->page->p.getRow(0)->wrap());
}

TEST(SnapshotPage, RichPageRoundTripsBufferedAndStreamed) {
  OwnedPage p(smallCapacity(20, 6));
  fillRich(*p);
  p->assertIntegrity();
  const Bytes rec = pageRecord(*p);
  const std::string want = describe(*p);
  auto whole = decodeBytes(rec);
  ASSERT_TRUE(whole.has_value()) << errorName(whole.error());
  EXPECT_FALSE(whole->replayed);
  EXPECT_EQ(describe(whole->page->p), want);
  whole->page->p.assertIntegrity();
  // The restored capacity's hyperlink map is sized for the three linked cells.
  EXPECT_EQ(whole->page->p.capacity.hyperlink_cells, 3);
  // Re-encoding the decoded page gives the same record.
  EXPECT_EQ(pageRecord(whole->page->p), rec);

  for (std::size_t buffer : {std::size_t{16}, std::size_t{64}, std::size_t{4096}}) {
    auto streamed = decodeStreaming(rec, buffer);
    ASSERT_TRUE(streamed.has_value()) << buffer << " " << errorName(streamed.error());
    // A record that fits the source's buffer is decoded from it directly; a longer one has to be
    // replayed. The sizes are chosen to cover both paths, and the page must come out the same.
    EXPECT_EQ(streamed->replayed, buffer < rec.size()) << buffer;
    EXPECT_EQ(describe(streamed->page->p), want) << buffer;
    streamed->page->p.assertIntegrity();
  }
}

TEST(SnapshotPage, DecodeRepairsDamagedCells) {
  // A hand-built 6-column page: four-byte surrogate, a two-byte surrogate, an
  // undefined style id, a misplaced spacer tail and a wide cell without tail.
  auto cell = [](std::uint64_t bits) {
    Bytes b(8);
    io::putInt(b.data(), bits);
    return b;
  };
  Bytes payload = {6, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Row 0, four-byte: U+D800.
  payload.insert(payload.end(), {0x20, 1, 0});
  Bytes c4(4);
  io::putInt(c4.data(), std::uint32_t{0xD800u << 2});
  payload.insert(payload.end(), c4.begin(), c4.end());
  // Row 1, two-byte: 0xDABC.
  payload.insert(payload.end(), {0x10, 1, 0, 0xBC, 0xDA});
  // Row 2, eight-byte: spacer tail in column 0, style 9 undefined, semantic 3.
  payload.insert(payload.end(), {0x30, 2, 0});
  for (auto b : cell(2ull << 42 | std::uint64_t{'a'} << 2)) payload.push_back(b);
  for (auto b : cell(9ull << 26 | 3ull << 46 | std::uint64_t{'b'} << 2)) payload.push_back(b);
  // Row 3, eight-byte: a wide cell as the last written of a shorter row, and
  // a link reference naming no table entry.
  payload.insert(payload.end(), {0x30, 1, 0});
  for (auto b : cell(1ull << 42 | 5ull << 48 | 1ull << 45 | std::uint64_t{'w'} << 2)) payload.push_back(b);
  // Graphemes: one outside the page, one on a blank cell.
  payload.insert(payload.end(), {2, 0, 0, 0, 5, 0, 3, 0, 1, 0, 1, 3, 0, 0, 0, 0, 5, 0, 1, 0, 1, 3, 0, 0});
  auto back = decodeBytes(frame(payload));
  ASSERT_TRUE(back.has_value()) << errorName(back.error());
  const auto& p = back->page->p;
  EXPECT_EQ(p.getCells(p.getRow(0))[0].codepoint(), 0xFFFDu);
  EXPECT_EQ(p.getCells(p.getRow(1))[0].codepoint(), 0xFFFDu);
  const Cell* r2 = p.getCells(p.getRow(2));
  EXPECT_EQ(r2[0].wide(), Cell::Wide::narrow);
  // An id without a table entry falls back to the default style.
  EXPECT_EQ(r2[1].styleId(), 0);
  EXPECT_EQ(r2[1].semanticContent(), Cell::SemanticContent::output);
  const Cell* r3 = p.getCells(p.getRow(3));
  // The column to its right was never written and so holds no spacer tail; a wide cell without one
  // becomes narrow.
  EXPECT_EQ(r3[0].wide(), Cell::Wide::narrow);
  EXPECT_FALSE(r3[0].hyperlink());
  // With the bad reference gone no cell of the row is linked, so the row flag has to be clear as
  // well.
  EXPECT_FALSE(p.getRow(3)->hyperlink());
  p.assertIntegrity();
}

TEST(SnapshotPage, StyleTableFirstDefinitionWinsAndRefusedStylesAreDefault) {
  // Columns 3, rows 1, three style entries: id 7 bold, id 7 italic, id 9 refused.
  Bytes payload = {3, 0, 1, 0, 3, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Appends an 18-byte table entry. The first style byte is the foreground kind, so a non-zero
  // bad_kind such as 7 makes the whole style unparsable, whatever its attributes say.
  auto entry = [&](std::uint16_t id, std::uint8_t attrs, std::uint8_t bad_kind) {
    payload.push_back(static_cast<std::uint8_t>(id));
    payload.push_back(0);
    style::Encoded b{};
    b[0] = bad_kind;
    b[12] = attrs;
    payload.insert(payload.end(), b.begin(), b.end());
  };
  entry(7, 0x01, 0);
  entry(7, 0x02, 0);
  entry(9, 0x01, 7);
  payload.insert(payload.end(), {0x30, 3, 0});
  // One cell for the id defined twice, one for the refused style and one for an id that the table
  // does not name.
  for (std::uint16_t id : {7, 9, 5}) {
    Bytes c(8);
    io::putInt(c.data(), std::uint64_t{id} << 26 | std::uint64_t{'s'} << 2);
    payload.insert(payload.end(), c.begin(), c.end());
  }
  payload.insert(payload.end(), {0, 0, 0, 0});
  auto back = decodeBytes(frame(payload));
  ASSERT_TRUE(back.has_value()) << errorName(back.error());
  const auto& p = back->page->p;
  const Cell* cells = p.getCells(p.getRow(0));
  // Checked against 0 and not 7, because the page assigns its own style ids and the record's
  // number need not survive.
  ASSERT_NE(cells[0].styleId(), 0);
  EXPECT_EQ(p.styles.get(p.memory, cells[0].styleId()).flags(), terminal::style::kBold);
  EXPECT_EQ(cells[1].styleId(), 0);
  EXPECT_EQ(cells[2].styleId(), 0);
  // Only the style a cell uses survives, with one reference per cell.
  EXPECT_EQ(p.styles.count(), 1u);
  EXPECT_EQ(p.styles.refCount(p.memory, cells[0].styleId()), 1);
  p.assertIntegrity();
}

TEST(SnapshotPage, StructuralRefusals) {
  testing::internal::CaptureStderr();
  Bytes payload = {80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 81, 0};
  // All 81 cell bytes are present, so the refusal must come from the count exceeding the 80
  // columns and not from running out of input.
  payload.resize(payload.size() + 81, 'x');
  payload.insert(payload.end(), {0, 0, 0, 0});
  EXPECT_EQ(decodeBytes(frame(payload)).error(), Error::InvalidRowCellCount);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("snapshot grid reject reason=invalid-row-cell-count cols=80 count=81"),
            std::string::npos)
      << err;

  Bytes zero_cols = {0, 0, 1, 0};
  // Header, one empty row and the grapheme count are complete, leaving the zero column count as
  // the only thing wrong.
  zero_cols.resize(20 + 3 + 4, 0);
  EXPECT_EQ(decodeBytes(frame(zero_cols)).error(), Error::InvalidDimensions);
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF};
  huge.resize(20, 0);
  // Supplies three bytes for each of the 65535 rows, so the payload is as long as its header
  // claims and only the size is refused.
  huge.resize(20 + 3 * 65535 + 4, 0);
  EXPECT_EQ(decodeBytes(frame(huge)).error(), Error::CapacityTooLarge);

  OwnedPage blank(Capacity{.cols = 8, .rows = 2});
  Bytes rec = pageRecord(*blank);
  rec[0] = 4;  // a history record where a page is due
  io::MemorySource src(rec);
  auto h = record::nextHeader(src);
  page::Decoder d;
  EXPECT_EQ(d.init(src, *h).error(), Error::UnexpectedRecordTag);

  // The destination must be created with the record's capacity; more rows are fine.
  OwnedPage p(smallCapacity(10, 3));
  putText(*p, 0, 0, U"abc");
  const Bytes ok = pageRecord(*p);
  for (int extra_rows : {0, 5}) {
    for (int extra_styles : {0, 1}) {
      io::MemorySource s(ok);
      auto hh = record::nextHeader(s);
      page::Decoder dd;
      ASSERT_TRUE(dd.init(s, *hh));
      // The capacity is known once init has succeeded. Raising the row count keeps the page
      // acceptable, but one extra style makes it a mismatch, with or without the extra rows.
      Capacity c = dd.capacity();
      c.rows = static_cast<std::uint16_t>(c.rows + extra_rows);
      c.styles = static_cast<std::uint16_t>(c.styles + extra_styles);
      OwnedPage dst(c);
      auto r = dd.decode(*dst);
      if (extra_styles) {
        EXPECT_EQ(r.error(), Error::InvalidDestinationCapacity);
      } else {
        EXPECT_TRUE(r.has_value()) << extra_rows;
      }
    }
  }
}

TEST(SnapshotPage, TruncatedFlippedAndMutatedRecordsNeverCrash) {
  OwnedPage p(smallCapacity(20, 6));
  fillRich(*p);
  const Bytes rec = pageRecord(*p);
  for (std::size_t cut = 0; cut < rec.size(); ++cut) {
    auto r = decodeBytes(Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_FALSE(r.has_value()) << cut;
  }
  for (std::size_t i = record::kHeaderLen; i < rec.size(); ++i) {
    // Tries bits 0, 3 and 6 of every payload byte. The checksum is left as it was, so each change
    // must be refused, even where the altered payload would decode.
    for (int bit = 0; bit < 8; bit += 3) {
      Bytes bad = rec;
      bad[i] ^= static_cast<std::uint8_t>(1 << bit);
      auto r = decodeBytes(bad);
      ASSERT_FALSE(r.has_value()) << i;
    }
  }
  // Payload changes behind a valid checksum: a page or a named error, and the
  // page's tables stay consistent.
  const Bytes payload = payloadOf(rec);
  // The fixed seed gives the same mutations in every run, so a reported round number can be
  // reproduced.
  std::mt19937 rng(12);
  // Refused grids log a line to stderr; capturing keeps the many rounds from flooding the output
  // until the capture is ended below.
  testing::internal::CaptureStderr();
  for (int round = 0; round < 1500; ++round) {
    Bytes m = payload;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // One to four flips per round. Two may hit the same bit and cancel out, in which case the
    // payload is simply valid.
    for (int k = 0; k < flips; ++k) m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto r = decodeBytes(frame(m));
    if (!r) continue;
    // Whatever was accepted is a sound page that encodes and reads back.
    r->page->p.assertIntegrity();
    // The page decoded from a mutated payload may encode differently from that payload, so the
    // comparison is by page content and not against the mutated bytes.
    const Bytes again = pageRecord(r->page->p);
    auto back = decodeBytes(again);
    ASSERT_TRUE(back.has_value()) << round;
    EXPECT_EQ(describe(back->page->p), describe(r->page->p)) << round;
    // After one round trip the encoding is a fixed point.
    const Bytes twice = pageRecord(back->page->p);
    auto third = decodeBytes(twice);
    ASSERT_TRUE(third.has_value()) << round;
    // Bytes are compared from the second encoding on, once the page being encoded has itself come
    // from a record written by the encoder.
    EXPECT_EQ(pageRecord(third->page->p), twice) << round;
  }
  testing::internal::GetCapturedStderr();
}

TEST(SnapshotReplay, RecordsChunksAndSpools) {
  // 5,000 recorded bytes span two chunks; after rewind the source continues.
  Bytes data(6000);
  // The pattern repeats only every 256 bytes, so a replay shifted by a few bytes would not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  {
    io::MemorySource src(data);
    Replay r(src, nullptr);
    Bytes first(5000);
    ASSERT_TRUE(io::readExact(r, first));
    ASSERT_TRUE(r.rewind());
    Bytes again(6000);
    // The first 5000 bytes come from the recording and the last 1000 from the source, with no gap
    // or overlap where the two meet.
    ASSERT_TRUE(io::readExact(r, again));
    EXPECT_EQ(again, data);
    // Bytes read past the recording after a rewind are not added to it, so the length stays at
    // 5000.
    EXPECT_EQ(r.length(), 5000u);
  }
  // Beyond 8 MiB the recording moves to a spool file, removed afterwards;
  // without a spool directory the replay fails for lack of memory.
  Bytes big(Replay::kMemoryLimit + 1);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i >> 5);
  kel::test::TempDir spool_dir;
  auto spool = fs_compat::Dir::cwd().openDir(spool_dir.path());
  ASSERT_TRUE(spool.has_value());
  {
    io::MemorySource src(big);
    Replay r(src, &*spool);
    Bytes got(big.size());
    ASSERT_TRUE(io::readExact(r, got));
    EXPECT_TRUE(r.onDisk());
    EXPECT_TRUE(r.spoolName().starts_with(".devivad-page-")) << r.spoolName();
    EXPECT_EQ(spoolEntries(*spool), 1u);
    ASSERT_TRUE(r.rewind());
    Bytes again(big.size());
    ASSERT_TRUE(io::readExact(r, again));
    // Compared inside EXPECT_TRUE so that a mismatch does not print millions of bytes.
    EXPECT_TRUE(again == big);
    EXPECT_TRUE(r.exhausted());
  }
  EXPECT_EQ(spoolEntries(*spool), 0u);
  {
    io::MemorySource src(big);
    Replay r(src, nullptr);
    Bytes got(big.size());
    // The reading side only sees a general read error; the replay keeps the actual cause, which
    // failure() returns.
    EXPECT_EQ(io::readExact(r, got).error(), Error::ReadFailed);
    EXPECT_EQ(r.failure(), Error::OutOfMemory);
  }
}

}  // namespace
}  // namespace kel::terminal::snapshot
