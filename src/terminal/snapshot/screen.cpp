/*
 * Converts one screen between its live form and the screen record that precedes its page records.
 * encodeHeader() packs the fixed fields and the optional saved cursor into a buffer, then writes
 * them and the cursor's hyperlink as one record; the page records are not written here. decode()
 * runs the other way: decodeFields() reads and verifies the whole record into a Fields value, the
 * announced pages are built into a new page list, and only then is a Screen created and given that
 * list, its cursor and its modes. The put and get calls on the two sides must keep the same order
 * and widths, since nothing on the wire names a field.
 */
#include "terminal/snapshot/screen.h"

#include <algorithm>

#include "terminal/snapshot/history.h"
#include "terminal/snapshot/hyperlink.h"
#include "terminal/snapshot/kitty.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/style.h"

namespace kel::terminal::snapshot::screen {

namespace {

using Cell = terminal::page::Cell;
using u8 = std::uint8_t;
using u16 = std::uint16_t;

// Fields 1-16 and the optional saved cursor (fields 17-21) on the wire.
constexpr std::size_t kFixedLen = 2 + 2 + 8 + 2 + 2 + 1 + 1 + style::kLen + 4 + 2 + 1 + 1 +
                                  kKittyKeyboardDepth + 1 + 1 + 1;
// 23 bytes with a 16-byte pen. The presence flag is the last byte of the fixed part, so the
// decoder knows whether to read these before it reaches the hyperlink.
constexpr std::size_t kSavedLen = 2 + 2 + style::kLen + 1 + 2;

class Buf {
 public:
  // The wire width is the width of T, so callers name T explicitly; a deduced type could change
  // the layout.
  template <class T>
  void put(T v) {
    u8 b[sizeof(T)];
    io::putInt(b, v);
    bytes.insert(bytes.end(), b, b + sizeof(T));
  }
  void putBytes(std::span<const u8> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  std::vector<u8> bytes;
};

// Walks a byte array that has already been read in full; this is not Screen::Cursor. It keeps no
// end pointer, so the gets on one instance must add up to no more than the array's length.
class Cursor {
 public:
  explicit Cursor(std::span<const u8> b) : p_(b.data()) {}
  template <class T>
  T get() {
    T v = io::getInt<T>(p_);
    p_ += sizeof(T);
    return v;
  }
  std::span<const u8, style::kLen> style() {
    std::span<const u8, style::kLen> s(p_, style::kLen);
    p_ += style::kLen;
    return s;
  }

 private:
  const u8* p_;
};

// Masks to two bits, so callers can pass a shifted charset word with higher fields still in it.
Screen::Slot slotOf(unsigned v) { return static_cast<Screen::Slot>(v & 0x3); }

// The semantic click value that the mode allows, else no click mode.
void decodeSemanticClick(Screen::SemanticPrompt& sp, u8 click, u8 value) {
  using Click = Screen::SemanticPrompt::Click;
  // Reset first, so a pair that fits neither mode leaves no trace: click 1 with value 2 gives none
  // and 0, while click 2 with value 2 gives cl and 2.
  sp.click = Click::none;
  sp.click_value = 0;
  if (click == 1 && value <= 1) {
    sp.click = Click::click_events;
    sp.click_value = value;
  } else if (click == 2 && value <= 3) {
    sp.click = Click::cl;
    sp.click_value = value;
  }
}

// Stops at the first marked row or cell; a list without semantic content is scanned cell by cell
// to the end.
bool anySemanticContent(const PageList& pages) {
  using Row = terminal::page::Row;
  for (PageList::Node* n = pages.first(); n; n = n->next) {
    const auto& p = n->record;
    for (std::size_t y = 0; y < p.size.rows; ++y) {
      const Row* row = p.getRow(y);
      if (row->semanticPrompt() != Row::SemanticPrompt::none) return true;
      for (const Cell& c : p.cellsOf(row)) {
        if (c.semanticContent() != Cell::SemanticContent::output) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Example: charsets 1, 3, 0, 0 give 0x000D, GL 1 adds 0x0100, GR 2 adds 0x0800 and single shift to
// slot 2 adds 0x3000, so the word is 0x390D. The shift is stored plus one to keep 0 free for none.
std::uint16_t encodeCharsetState(const Screen::CharsetState& c) {
  unsigned v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= (static_cast<unsigned>(c.charsets[i]) & 0x3) << (2 * i);
  v |= (static_cast<unsigned>(c.gl) & 0x3) << 8;
  v |= (static_cast<unsigned>(c.gr) & 0x3) << 10;
  if (c.single_shift) v |= ((static_cast<unsigned>(*c.single_shift) & 0x3) + 1) << 12;
  return static_cast<u16>(v);
}

Screen::CharsetState decodeCharsetState(std::uint16_t v) {
  Screen::CharsetState c;
  for (unsigned i = 0; i < 4; ++i) c.charsets[i] = static_cast<Screen::Charset>((v >> (2 * i)) & 0x3);
  c.gl = slotOf(v >> 8);
  c.gr = slotOf(v >> 10);
  // Values 5 to 7 name no slot and decode as no single shift; bit 15 is ignored.
  const unsigned ss = (v >> 12) & 0x7;
  if (ss >= 1 && ss <= 4) c.single_shift = slotOf(ss - 1);
  return c;
}

KittyKeyboard KittyKeyboard::init(const Screen& s) {
  KittyKeyboard k;
  k.index = s.kitty_keyboard.idx & 0x7;
  for (std::size_t i = 0; i < kKittyKeyboardDepth; ++i) k.flags[i] = s.kitty_keyboard.flags[i] & 0x1F;
  return k;
}

// Masks again because the members are public and may have been filled by something other than
// init() or the decoder.
KittyKeyFlagStack KittyKeyboard::terminal() const {
  KittyKeyFlagStack st;
  st.idx = index & 0x7;
  for (std::size_t i = 0; i < kKittyKeyboardDepth; ++i) st.flags[i] = flags[i] & 0x1F;
  return st;
}

ActivePages activePages(const PageList& pages) {
  ActivePages a{pages.activeTop().node, 0};
  for (PageList::Node* n = a.first; n; n = n->next) ++a.count;
  return a;
}

Result<void> encodeHeader(const Screen& s, std::uint16_t key, record::Writer& writer) {
  const ActivePages active = activePages(s.pages);
  // The count travels as a u16, so it is checked before the cast below could truncate it.
  if (active.count > 0xFFFF) return fail(Error::PageCountOverflow);
  const Screen::Cursor& c = s.cursor;
  Buf b;
  b.put<u16>(key);
  b.put<u16>(static_cast<u16>(active.count));
  // Rows above the active area, for example 976 for 1,000 rows in total and 24 active.
  b.put<std::uint64_t>(s.pages.totalRows() - s.pages.rows());
  b.put<u16>(c.x);
  b.put<u16>(c.y);
  b.put<u8>(static_cast<u8>(c.cursor_style) & 0x3);
  b.put<u8>(static_cast<u8>((c.pending_wrap ? 1 : 0) | (c.protected_ ? 2 : 0) |
                            ((static_cast<unsigned>(c.semantic_content) & 0x3) << 2) |
                            (c.semantic_content_clear_eol ? 0x10 : 0)));
  b.putBytes(style::encodeBuf(c.style));
  b.put<std::uint32_t>(c.hyperlink_implicit_id);
  b.put<u16>(encodeCharsetState(s.charset));
  b.put<u8>(static_cast<u8>(s.protected_mode) & 0x3);
  const KittyKeyboard kk = KittyKeyboard::init(s);
  b.put<u8>(kk.index);
  b.putBytes(kk.flags);
  const auto& sp = s.semantic_prompt;
  b.put<u8>(static_cast<u8>(sp.click));
  // Keeps the value within what decodeSemanticClick() accepts for the mode: 0 to 3 for cl,
  // otherwise 0 or 1.
  b.put<u8>(static_cast<u8>(sp.click_value & (sp.click == Screen::SemanticPrompt::Click::cl ? 0x3 : 0x1)));
  b.put<u8>(s.saved_cursor ? 1 : 0);
  if (s.saved_cursor) {
    const auto& sc = *s.saved_cursor;
    b.put<u16>(sc.x);
    b.put<u16>(sc.y);
    b.putBytes(style::encodeBuf(sc.style));
    b.put<u8>(static_cast<u8>((sc.protected_ ? 1 : 0) | (sc.pending_wrap ? 2 : 0) | (sc.origin ? 4 : 0)));
    b.put<u16>(encodeCharsetState(sc.charset));
  }
  writer.begin(record::Tag::screen);
  // The lambda confines the early returns of KEL_TRY_VOID, so a failed write still reaches
  // cancel() below and the Writer is not left with an open record.
  auto body = [&]() -> Result<void> {
    KEL_TRY_VOID(writer.writer().write(b.bytes));
    if (c.hyperlink) return hyperlink::encode(*c.hyperlink, writer.writer());
    return io::writeInt<u8>(writer.writer(), 0);
  }();
  if (!body) {
    writer.cancel();
    return body;
  }
  return writer.finish();
}

namespace {

// Holds the decoded record until its checksum has been verified and the pages are built. charset
// is set on every successful decodeFields(), which is why decode() dereferences it without a test.
struct Fields {
  std::uint64_t history_rows = 0;
  Screen::Cursor cursor;
  std::optional<Screen::SavedCursor> saved;
  std::optional<Screen::CharsetState> charset;
  std::optional<hyperlink::Hyperlink> link;
  Screen::SemanticPrompt semantic;
  KittyKeyboard keyboard;
  Screen::ProtectedMode protected_mode = Screen::ProtectedMode::off;
  u16 key = 0;
  u16 page_count = 0;
};

// Only a bad key, a read failure or a failed finish() rejects the record. Other out-of-range
// values fall back to a default or are masked, so one odd field does not cost the whole screen.
Result<Fields> decodeFields(record::Reader& r) {
  std::array<u8, kFixedLen> fixed;
  KEL_TRY_VOID(io::readExact(r, fixed));
  Cursor in(fixed);
  Fields f;
  f.key = in.get<u16>();
  if (f.key > 1) return fail(Error::InvalidKey);
  f.page_count = in.get<u16>();
  f.history_rows = in.get<std::uint64_t>();
  f.cursor.x = in.get<u16>();
  f.cursor.y = in.get<u16>();
  const u8 cs = in.get<u8>();
  f.cursor.cursor_style = cs < 4 ? static_cast<Screen::CursorStyle>(cs) : Screen::CursorStyle::block;
  // Example: 0x1D sets pending_wrap and clear-eol, leaves protected off and carries content 3,
  // which has no meaning here and becomes output.
  const u8 flags = in.get<u8>();
  f.cursor.pending_wrap = flags & 1;
  f.cursor.protected_ = flags & 2;
  const unsigned content = (flags >> 2) & 0x3;
  f.cursor.semantic_content =
      content == 3 ? Cell::SemanticContent::output : static_cast<Cell::SemanticContent>(content);
  f.cursor.semantic_content_clear_eol = flags & 0x10;
  // style() moves past the pen whether or not it parses, so the fields after a rejected pen still
  // line up.
  f.cursor.style = style::parseOrNull(in.style()).value_or(style::Style{});
  f.cursor.hyperlink_implicit_id = in.get<std::uint32_t>();
  f.charset = decodeCharsetState(in.get<u16>());
  const u8 pm = in.get<u8>();
  f.protected_mode = pm <= 2 ? static_cast<Screen::ProtectedMode>(pm) : Screen::ProtectedMode::off;
  const u8 index = in.get<u8>();
  f.keyboard.index = index < 8 ? index : 0;
  for (auto& k : f.keyboard.flags) k = in.get<u8>() & 0x1F;
  const u8 click = in.get<u8>();
  const u8 value = in.get<u8>();
  decodeSemanticClick(f.semantic, click, value);
  if (in.get<u8>() != 0) {
    std::array<u8, kSavedLen> sb;
    KEL_TRY_VOID(io::readExact(r, sb));
    Cursor s(sb);
    Screen::SavedCursor sc;
    sc.x = s.get<u16>();
    sc.y = s.get<u16>();
    sc.style = style::parseOrNull(s.style()).value_or(style::Style{});
    const u8 sf = s.get<u8>();
    sc.protected_ = sf & 1;
    sc.pending_wrap = sf & 2;
    sc.origin = sf & 4;
    sc.charset = decodeCharsetState(s.get<u16>());
    f.saved = sc;
  }
  const u8 kind = KEL_TRY(io::readInt<u8>(r));
  if (kind != 0) {
    // Put the kind byte back in front of the rest for the hyperlink decoder.
    struct Prefixed final : io::ByteReader {
      Prefixed(u8 k, io::ByteReader& rest) : kind(k), rest(rest) {}
      // The first non-empty read returns just the kind byte, even into a larger buffer; later
      // reads go to the record reader.
      Result<std::size_t> read(std::span<u8> out) override {
        if (out.empty()) return 0;
        if (!sent) {
          sent = true;
          out[0] = kind;
          return 1;
        }
        return rest.read(out);
      }
      u8 kind;
      io::ByteReader& rest;
      bool sent = false;
    } pre(kind, r);
    auto link = hyperlink::decode(pre);
    if (link) {
      // A read failure means the stream itself is broken and is passed on; other link errors cost
      // only the link.
      f.link = std::move(*link);
    } else if (link.error() == Error::ReadFailed) {
      return fail(link.error());
    } else {
      // A link the decoder cannot use is dropped with the rest of the payload.
      KEL_TRY_VOID(r.discard());
    }
  }
  // Fails if payload bytes are left over or the checksum does not match, so nothing decoded above
  // is used before this succeeds. It must also come before the next header is read, because an
  // in-place payload is consumed from the source only here.
  KEL_TRY_VOID(r.finish());
  return f;
}

}  // namespace

Result<Decoded> decode(io::Source& source, const record::Header& header, const DecodeOptions& options) {
  if (header.tag != static_cast<std::uint16_t>(record::Tag::screen)) {
    return fail(Error::UnexpectedRecordTag);
  }
  auto r = record::Reader::initHeader(source, header);
  Fields f = KEL_TRY(decodeFields(r));
  if (f.page_count == 0) return fail(Error::InvalidPageCount);
  const Screen::Options& so = options.screen;
  // Zero dimensions would make the cols - 1 and rows - 1 clamps below wrap around.
  if (so.cols == 0 || so.rows == 0) return fail(Error::InvalidDimensions);

  PageList::Options po;
  po.cols = so.cols;
  po.rows = so.rows;
  po.max_size = so.max_scrollback_bytes;
  po.max_lines = so.max_scrollback_lines;
  auto builder = KEL_TRY(PageList::Builder::init(po));
  for (u16 i = 0; i < f.page_count; ++i) {
    // Unknown records between pages are skipped by nextHeader(); a known record of another kind
    // means that fewer pages arrived than page_count announced.
    const record::Header ph = KEL_TRY(record::nextHeader(source));
    if (ph.tag != static_cast<std::uint16_t>(record::Tag::page)) return fail(Error::UnexpectedRecordTag);
    page::Decoder pd;
    KEL_TRY_VOID(pd.init(source, ph, options.spool));
    // The page is allocated with the capacity its own record asks for, then decoded directly into
    // the list's node.
    PageList::Node* node = KEL_TRY(builder.allocatePage(pd.capacity()));
    KEL_TRY_VOID(pd.decode(node->record));
  }
  PageList pages = KEL_TRY(builder.finish());

  std::unique_ptr<Screen> s = KEL_TRY(Screen::init(so));
  // The blank list of init goes away with its tracked cursor pin; the
  // cursor is tracked again in the restored list below.
  s->cursor.page_pin = nullptr;
  s->pages = std::move(pages);
  // The recorded position is clamped to the dimensions in the options: x 100 on an 80-column
  // screen becomes 79. This keeps the point inside the active area, as the assertion below
  // expects.
  const u16 x = std::min<u16>(f.cursor.x, static_cast<u16>(so.cols - 1));
  const u16 y = std::min<u16>(f.cursor.y, static_cast<u16>(so.rows - 1));
  const auto pin = s->pages.pin(point::Point{point::Tag::active, {x, y}});
  KEL_ASSERT(pin.has_value());
  s->cursor.page_pin = KEL_TRY(s->pages.trackPin(*pin));
  s->cursor.x = x;
  s->cursor.y = y;
  s->cursorReload();
  Screen::Cursor& c = s->cursor;
  c.cursor_style = f.cursor.cursor_style;
  // A pending wrap makes sense only in the last column, so with 80 columns it survives at x 79 and
  // is dropped at x 40.
  c.pending_wrap = f.cursor.pending_wrap && x == so.cols - 1;
  c.protected_ = f.cursor.protected_;
  c.semantic_content = f.cursor.semantic_content;
  c.semantic_content_clear_eol = f.cursor.semantic_content_clear_eol;
  c.hyperlink_implicit_id = f.cursor.hyperlink_implicit_id;
  c.style = f.cursor.style;
  // The record carries the pen by value and no style id, so the id starts at 0 and
  // manualStyleUpdate() runs once the style is in place.
  c.style_id = 0;
  KEL_TRY_VOID(s->manualStyleUpdate());
  if (f.link) KEL_TRY_VOID(s->setHyperlink(*f.link));
  if (f.saved) {
    // The saved position gets the same clamp and wrap rule as the live cursor.
    Screen::SavedCursor sc = *f.saved;
    sc.x = std::min<u16>(sc.x, static_cast<u16>(so.cols - 1));
    sc.y = std::min<u16>(sc.y, static_cast<u16>(so.rows - 1));
    sc.pending_wrap = sc.pending_wrap && sc.x == so.cols - 1;
    s->saved_cursor = sc;
  }
  s->charset = *f.charset;
  s->protected_mode = f.protected_mode;
  s->kitty_keyboard = f.keyboard.terminal();
  s->semantic_prompt.click = f.semantic.click;
  s->semantic_prompt.click_value = f.semantic.click_value;
  // The record has no field for seen, so it is derived: a click mode is enough, and the pages are
  // scanned only without one.
  s->semantic_prompt.seen =
      f.semantic.click != Screen::SemanticPrompt::Click::none || anySemanticContent(s->pages);
  kitty::setStorageLimit(*s, so.kitty_image_storage_limit);
  s->reflow_on_next_resize = so.reflow_on_next_resize;
  // history_rows is handed to the caller as recorded; it is not checked against the rows restored
  // here.
  return Decoded{std::move(s), f.history_rows, f.key};
}

}  // namespace kel::terminal::snapshot::screen
