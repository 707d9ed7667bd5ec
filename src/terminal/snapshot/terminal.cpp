/*
 * Turns a live terminal into one terminal record and such a record back into a terminal. On the
 * way out Header::init gathers and normalises the state, validate checks it, and the fixed header
 * is followed by encodePayload's variable part inside a record that is cancelled on failure. On
 * the way in decodePayload reads and finishes the whole record first; only then does decode check
 * the sizes and build a Term. Writer and reader each list the fields by hand, so the two orders
 * must change together.
 */
#include "terminal/snapshot/terminal.h"
#include "terminal/model/grid_limits.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/assert.h"

namespace kel::terminal::snapshot::terminal {

namespace {

// 0xFFFFFFFF fails this test as well, so Header::decode reads kNoCodepoint as no codepoint without
// a case of its own.
bool isScalar(std::uint32_t cp) { return cp < 0x110000 && !(cp >= 0xD800 && cp <= 0xDFFF); }

const Screen& primaryOrActive(const Term& t) {
  const Screen* s = t.screens.get(ScreenSet::Key::primary);
  return s ? *s : t.screen();
}

// The base colour of every entry: the configured palette when the terminal
// names one, else the colours it shows for the entries nobody changed.
std::array<color::RGB, 256> baseOf(const color::DynamicPalette& p) {
  return p.original ? *p.original : p.current;
}

}  // namespace

std::array<std::uint8_t, 3> encodeRGB(color::RGB c) { return {c.r, c.g, c.b}; }
color::RGB decodeRGB(std::span<const std::uint8_t, 3> b) { return {b[0], b[1], b[2]}; }

std::array<std::uint8_t, 8> encodeDynamicRGB(const color::DynamicRGB& c) {
  std::array<std::uint8_t, 8> b{};
  // This assigns all eight bytes, so it has to come before the override. An override of 255, 0, 0
  // without a default gives 0, 0, 0, 0, 1, 255, 0, 0.
  if (c.default_) b = {1, c.default_->r, c.default_->g, c.default_->b, 0, 0, 0, 0};
  if (c.override_) {
    b[4] = 1;
    b[5] = c.override_->r;
    b[6] = c.override_->g;
    b[7] = c.override_->b;
  }
  return b;
}

color::DynamicRGB decodeDynamicRGB(std::span<const std::uint8_t, 8> b) {
  color::DynamicRGB c;
  if (b[0] == 1) c.default_ = color::RGB{b[1], b[2], b[3]};
  if (b[4] == 1) c.override_ = color::RGB{b[5], b[6], b[7]};
  return c;
}

// The same three codes serve the header bytes and the two mouse-shift-capture bits of Term::flags,
// so renumbering them would affect both. Code 3 reads as none.
std::uint8_t encodeOptionalBool(std::optional<bool> v) { return v ? (*v ? 2 : 1) : 0; }
std::optional<bool> decodeOptionalBool(std::uint8_t b) {
  if (b == 1) return false;
  if (b == 2) return true;
  return std::nullopt;
}

std::optional<std::uint64_t> decodeOptionalLimit(std::uint64_t v) {
  if (v == kNoLimit) return std::nullopt;
  return v;
}

std::size_t nativeScrollbackLimit(std::uint64_t v) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(v, kNoLimit - 1));
}

Header Header::init(const Term& t, bool include_alternate) {
  Header h;
  h.columns = t.cols;
  h.rows = t.rows;
  h.width_px = t.width_px;
  h.height_px = t.height_px;
  // Bounds are inclusive: 80 columns by 24 rows give 0, 23, 0, 79. A size of 0 would wrap to
  // 65535.
  h.region = {0, static_cast<std::uint16_t>(t.rows - 1), 0, static_cast<std::uint16_t>(t.cols - 1)};
  h.status_display = t.status_display;
  h.active_screen_key = 0;
  h.screen_count = include_alternate ? 2 : 1;
  h.previous_codepoint = t.previous_char;
  h.cursor = t.cursor;
  h.shell_redraw = static_cast<std::uint8_t>(t.flags & Term::kShellRedrawMask);
  h.modify_other_keys_2 = (t.flags & Term::kModifyOtherKeys2) != 0;
  h.mouse_event = static_cast<std::uint8_t>((t.flags >> Term::kMouseEventShift) & 0x7);
  h.mouse_format = static_cast<std::uint8_t>((t.flags >> Term::kMouseFormatShift) & 0x7);
  h.mouse_shift_capture = decodeOptionalBool((t.flags >> Term::kMouseShiftCaptureShift) & 0x3);
  h.mouse_shape = t.mouse_shape;
  h.password_input = (t.flags & Term::kPasswordInput) != 0;
  // ~kAltScreenModes alone would let bits from 43 up through; kModeMask cuts them.
  h.current_modes = t.modes.values & kModeMask & ~kAltScreenModes;
  h.saved_modes = t.modes.saved & kModeMask & ~kAltScreenModes;
  h.default_modes = t.modes.default_ & kModeMask & ~kAltScreenModes;
  h.background = t.colors.background;
  h.foreground = t.colors.foreground;
  h.cursor_color = t.colors.cursor;
  // The record has room for one pair of limits, the primary's; decode gives them to Term::init and
  // creates the alternate screen with a byte limit of 0.
  const auto& limits = primaryOrActive(t).pages.limits();
  h.max_scrollback_bytes = limits.bytes.explicit_;
  h.max_scrollback_rows = limits.lines.explicit_;
  return h;
}

Result<void> Header::validate() const {
  // Header::decode would quietly read a surrogate such as 0xD800 as no codepoint, so it is refused
  // before writing.
  if (previous_codepoint && !isScalar(*previous_codepoint)) {
    return fail(Error::InvalidPreviousCodepoint);
  }
  return {};
}

std::array<std::uint8_t, kHeaderLen> Header::encode() const {
  std::array<std::uint8_t, kHeaderLen> b{};
  std::uint8_t* p = b.data();
  // Each put writes as many bytes as its argument's type has, which makes the field types part of
  // the format: widening a one-byte member would move everything behind it. This is why the enums
  // and bools are cast.
  auto put = [&p]<class T>(T v) {
    io::putInt(p, v);
    p += sizeof(T);
  };
  auto putBytes = [&p](std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), p);
    p += bytes.size();
  };
  put(columns);
  put(rows);
  put(width_px);
  put(height_px);
  put(region.top);
  put(region.bottom);
  put(region.left);
  put(region.right);
  put(static_cast<std::uint8_t>(status_display));
  put(active_screen_key);
  put(screen_count);
  put(previous_codepoint.value_or(kNoCodepoint));
  put(static_cast<std::uint8_t>(cursor.is_default ? 1 : 0));
  put(static_cast<std::uint8_t>(static_cast<std::uint8_t>(cursor.default_style) & 0x3));
  put(encodeOptionalBool(cursor.default_blink));
  put(shell_redraw);
  put(static_cast<std::uint8_t>(modify_other_keys_2 ? 1 : 0));
  put(mouse_event);
  put(mouse_format);
  put(encodeOptionalBool(mouse_shift_capture));
  put(mouse_shape);
  put(static_cast<std::uint8_t>(password_input ? 1 : 0));
  put(current_modes);
  put(saved_modes);
  put(default_modes);
  putBytes(encodeDynamicRGB(background));
  putBytes(encodeDynamicRGB(foreground));
  putBytes(encodeDynamicRGB(cursor_color));
  put(max_scrollback_bytes);
  put(max_scrollback_rows);
  // Catches a field added or retyped without a matching change to kHeaderLen.
  KEL_ASSERT(p == b.data() + kHeaderLen);
  return b;
}

Result<Header> Header::decode(io::ByteReader& in) {
  std::array<std::uint8_t, kHeaderLen> b;
  KEL_TRY_VOID(io::readExact(in, b));
  const std::uint8_t* p = b.data();
  // The argument only names the type: get(u16{}) returns a two-byte value and moves p by 2. Since
  // each call moves p, the calls must stay in wire order.
  auto get = [&p]<class T>(T) {
    T v = io::getInt<T>(p);
    p += sizeof(T);
    return v;
  };
  using u8 = std::uint8_t;
  using u16 = std::uint16_t;
  using u32 = std::uint32_t;
  using u64 = std::uint64_t;
  Header h;
  h.columns = get(u16{});
  h.rows = get(u16{});
  h.width_px = get(u32{});
  h.height_px = get(u32{});
  h.region.top = get(u16{});
  h.region.bottom = get(u16{});
  h.region.left = get(u16{});
  h.region.right = get(u16{});
  const u8 status = get(u8{});
  h.status_display = status == 1 ? Term::StatusDisplay::status_line : Term::StatusDisplay::main;
  h.active_screen_key = get(u16{});
  h.screen_count = get(u16{});
  const u32 prev = get(u32{});
  if (isScalar(prev)) h.previous_codepoint = prev;
  // Any non-zero byte counts as true here, while modify_other_keys_2 and password_input need
  // exactly 1.
  h.cursor.is_default = get(u8{}) != 0;
  const u8 style = get(u8{});
  h.cursor.default_style = style < 4 ? static_cast<Screen::CursorStyle>(style) : Screen::CursorStyle::block;
  h.cursor.default_blink = decodeOptionalBool(get(u8{}));
  const u8 redraw = get(u8{});
  h.shell_redraw = redraw <= 2 ? redraw : 0;
  h.modify_other_keys_2 = get(u8{}) == 1;
  const u8 event = get(u8{});
  // Values up to 4 are kept. The bound also matters to decode, which shifts this into a three-bit
  // flag field: an unchecked 9 would reach the bits next to it.
  h.mouse_event = event < 5 ? event : 0;
  const u8 format = get(u8{});
  h.mouse_format = format < 5 ? format : 0;
  h.mouse_shift_capture = decodeOptionalBool(get(u8{}));
  const u8 shape = get(u8{});
  h.mouse_shape = shape < 34 ? shape : 8;
  h.password_input = get(u8{}) == 1;
  h.current_modes = get(u64{}) & kModeMask;
  h.saved_modes = get(u64{}) & kModeMask;
  h.default_modes = get(u64{}) & kModeMask;
  h.background = decodeDynamicRGB(std::span<const u8, 8>(p, 8));
  h.foreground = decodeDynamicRGB(std::span<const u8, 8>(p + 8, 8));
  h.cursor_color = decodeDynamicRGB(std::span<const u8, 8>(p + 16, 8));
  // The three spans above do not move p, so their 3 × 8 bytes are skipped by hand.
  p += 24;
  h.max_scrollback_bytes = get(u64{});
  h.max_scrollback_rows = get(u64{});
  return h;
}

Result<void> encodePayload(const Term& t, io::ByteWriter& out) {
  // The checks come before the first write. This one keeps the loop below, which runs to t.cols,
  // in step with the tab stop table.
  if (t.tabstops.cols() != t.cols) return fail(Error::InvalidTabStops);
  const auto& pal = t.colors.palette;
  const auto base = baseOf(pal);
  for (std::size_t i = 0; i < 256; ++i) {
    // The reader gives an unmasked entry its base colour, so a different current colour without a
    // mask bit would be lost.
    if (!pal.mask.test(i) && pal.current[i] != base[i]) return fail(Error::InvalidPalette);
  }
  if (t.pwd.size() > 0xFFFFFFFFu || t.title.size() > 0xFFFFFFFFu) return fail(Error::StringTooLong);

  // Rounded up: 80 columns take 10 bytes, 81 take 11. A stop at column 10 sets bit 2 of byte 1.
  std::vector<std::uint8_t> stops((t.cols + 7u) / 8u, 0);
  for (std::size_t c = 0; c < t.cols; ++c) {
    if (t.tabstops.get(c)) stops[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
  }
  KEL_TRY_VOID(out.write(stops));
  std::array<std::uint8_t, 256 * 3> base_bytes;
  std::array<std::uint8_t, 32> mask{};
  std::vector<std::uint8_t> overrides;
  for (std::size_t i = 0; i < 256; ++i) {
    const auto rgb = encodeRGB(base[i]);
    std::copy(rgb.begin(), rgb.end(), base_bytes.begin() + 3 * i);
    if (pal.mask.test(i)) {
      mask[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      const auto cur = encodeRGB(pal.current[i]);
      // No count is written; the reader takes three bytes per set mask bit. Changes to entries 1
      // and 200 set bit 1 of byte 0 and bit 0 of byte 25, and add 6 bytes in that order.
      overrides.insert(overrides.end(), cur.begin(), cur.end());
    }
  }
  KEL_TRY_VOID(out.write(base_bytes));
  KEL_TRY_VOID(out.write(mask));
  KEL_TRY_VOID(out.write(overrides));
  for (const std::string* s : {&t.pwd, &t.title}) {
    KEL_TRY_VOID(io::writeInt(out, static_cast<std::uint32_t>(s->size())));
    KEL_TRY_VOID(out.write(std::span(reinterpret_cast<const std::uint8_t*>(s->data()), s->size())));
  }
  return {};
}

Result<void> encodeWithOptions(const Term& t, record::Writer& writer, const EncodeOptions& options) {
  const Header h = Header::init(t, options.include_alternate);
  KEL_TRY_VOID(h.validate());
  writer.begin(record::Tag::terminal);
  // Wrapped in a lambda so that an early return from either write lands at the check below, where
  // the begun record is cancelled. validate fails before begin and needs no cancel.
  auto body = [&]() -> Result<void> {
    KEL_TRY_VOID(writer.writer().write(h.encode()));
    return encodePayload(t, writer.writer());
  }();
  if (!body) {
    writer.cancel();
    return body;
  }
  return writer.finish();
}

Result<void> encodePrimaryWithAlternate(const Term& t, record::Writer& writer) {
  const bool alt = t.screens.active_key == ScreenSet::Key::alternate &&
                   t.screens.get(ScreenSet::Key::alternate) != nullptr;
  return encodeWithOptions(t, writer, EncodeOptions{alt});
}

namespace {

Result<std::string> readString(record::Reader& r) {
  const auto len = KEL_TRY(io::readInt<std::uint32_t>(r));
  // A streaming record's remaining() is only what its header claims; the
  // buffer grows with the bytes that really arrive.
  if (len > r.remaining()) return fail(Error::EndOfStream);
  std::string s;
  KEL_TRY_VOID(io::readDeclared(r, len, s));
  return s;
}

}  // namespace

Result<DecodedPayload> decodePayload(io::Source& source, const record::Header& rh) {
  if (rh.tag != static_cast<std::uint16_t>(record::Tag::terminal)) {
    return fail(Error::UnexpectedRecordTag);
  }
  auto r = record::Reader::initHeader(source, rh);
  DecodedPayload d;
  d.header = KEL_TRY(Header::decode(r));
  // Not yet range-checked, but 16 bits wide, so the tab stop buffer is 8192 bytes at most.
  const std::uint16_t cols = d.header.columns;
  std::vector<std::uint8_t> stops((cols + 7u) / 8u);
  KEL_TRY_VOID(io::readExact(r, stops));
  // The loop below sets stops and clears none, so the table has to start out without any.
  d.tabstops = KEL_TRY(Tabstops::init(cols, 0));
  for (std::size_t c = 0; c < cols; ++c) {
    if ((stops[c / 8] >> (c % 8)) & 1) d.tabstops.set(c);
  }
  std::array<std::uint8_t, 256 * 3> base_bytes;
  KEL_TRY_VOID(io::readExact(r, base_bytes));
  std::array<std::uint8_t, 32> mask;
  KEL_TRY_VOID(io::readExact(r, mask));
  for (std::size_t i = 0; i < 256; ++i) {
    d.palette_base[i] = decodeRGB(std::span<const std::uint8_t, 3>(base_bytes.data() + 3 * i, 3));
    d.palette.current[i] = d.palette_base[i];
  }
  // A second pass, since the changed colours follow the complete base palette and mask; they
  // overwrite the base colours copied above.
  for (std::size_t i = 0; i < 256; ++i) {
    if (!((mask[i / 8] >> (i % 8)) & 1)) continue;
    std::array<std::uint8_t, 3> rgb;
    KEL_TRY_VOID(io::readExact(r, rgb));
    d.palette.current[i] = decodeRGB(rgb);
    d.palette.mask.set(i);
  }
  d.pwd = KEL_TRY(readString(r));
  d.title = KEL_TRY(readString(r));
  // No Term is built from these values until the record has finished without error.
  KEL_TRY_VOID(r.finish());
  return d;
}

Result<std::unique_ptr<Term>> decode(io::Source& source, const record::Header& rh,
                                     const DecodeOptions& options) {
  DecodedPayload d = KEL_TRY(decodePayload(source, rh));
  Header& h = d.header;
  // A bad size is an error, whereas a bad region is repaired. Refusing 0 here also keeps the rows
  // - 1 and columns - 1 below from wrapping.
  if (h.columns == 0 || h.rows == 0 || !::kel::terminal::gridFits(h.columns, h.rows)) return fail(Error::InvalidDimensions);
  if (h.screen_count != 1 && h.screen_count != 2) return fail(Error::InvalidScreenCount);
  // Each axis is repaired alone: with 24 rows, 5 to 24 becomes 0 to 23 while a valid left and
  // right are kept.
  if (h.region.top > h.region.bottom || h.region.bottom >= h.rows) {
    h.region.top = 0;
    h.region.bottom = static_cast<std::uint16_t>(h.rows - 1);
  }
  if (h.region.left > h.region.right || h.region.right >= h.columns) {
    h.region.left = 0;
    h.region.right = static_cast<std::uint16_t>(h.columns - 1);
  }

  Term::Options o;
  o.cols = h.columns;
  o.rows = h.rows;
  if (auto b = decodeOptionalLimit(h.max_scrollback_bytes)) o.max_scrollback_bytes = nativeScrollbackLimit(*b);
  if (auto l = decodeOptionalLimit(h.max_scrollback_rows)) o.max_scrollback_lines = nativeScrollbackLimit(*l);
  // The configured base colours are not kept apart from the terminal's
  // palette: entries nobody changed show their base colour anyway.
  o.colors.palette = d.palette;
  o.colors.background = h.background;
  o.colors.foreground = h.foreground;
  o.colors.cursor = h.cursor_color;
  o.default_modes = h.default_modes;
  o.kitty_image_storage_limit = kKittyImageLimit;
  o.default_cursor_style = h.cursor.default_style;
  o.default_cursor_blink = h.cursor.default_blink;
  auto made = Term::init(o);
  if (!made) return fail(made.error() == Error::InvalidValue ? Error::InvalidDimensions : made.error());
  std::unique_ptr<Term> t = std::move(*made);

  if (h.screen_count == 2) {
    Screen::Options so;
    so.cols = h.columns;
    so.rows = h.rows;
    so.max_scrollback_bytes = 0;
    so.kitty_image_storage_limit = kKittyImageLimit;
    so.reflow_on_next_resize = options.reflow_on_next_resize;
    t->screens.all[1] = KEL_TRY(Screen::init(so));
    // The alternate screen has to be in place before it can be selected.
    if (h.active_screen_key == 1) t->screens.switchTo(ScreenSet::Key::alternate);
  }
  t->width_px = h.width_px;
  t->height_px = h.height_px;
  t->scrolling_region = h.region;
  t->status_display = h.status_display;
  t->previous_char = h.previous_codepoint;
  t->cursor = h.cursor;
  t->modes.values = h.current_modes;
  t->modes.saved = h.saved_modes;
  std::uint32_t flags = t->flags;
  // Term::init may have set some of these fields, and |= cannot clear bits, so they are zeroed
  // first; flags the record does not carry are kept.
  flags &= ~(Term::kShellRedrawMask | Term::kModifyOtherKeys2 | (0x7u << Term::kMouseEventShift) |
             (0x7u << Term::kMouseFormatShift) | (0x3u << Term::kMouseShiftCaptureShift) |
             Term::kPasswordInput);
  flags |= h.shell_redraw;
  if (h.modify_other_keys_2) flags |= Term::kModifyOtherKeys2;
  flags |= std::uint32_t{h.mouse_event} << Term::kMouseEventShift;
  flags |= std::uint32_t{h.mouse_format} << Term::kMouseFormatShift;
  flags |= std::uint32_t{encodeOptionalBool(h.mouse_shift_capture)} << Term::kMouseShiftCaptureShift;
  if (h.password_input) flags |= Term::kPasswordInput;
  t->flags = flags;
  t->mouse_shape = h.mouse_shape;
  t->pwd = std::move(d.pwd);
  t->title = std::move(d.title);
  t->tabstops = std::move(d.tabstops);
  return t;
}

}  // namespace kel::terminal::snapshot::terminal
