// The terminal record (tag 1): the first record of every ready stream. It
// carries the terminal-wide state that belongs to no screen: size, pixel
// size, scrolling region, cursor defaults, the three mode sets, mouse and
// keyboard reporting, dynamic colours and the palette, scrollback limits,
// tab stops, working directory and title.
//
// Payload, in order (little-endian):
//   u16 columns, u16 rows, u32 width_px, u32 height_px,
//   u16 region top, bottom, left, right,
//   u8 status_display (0 main, 1 status line), u16 active_screen_key,
//   u16 screen_count (1 or 2: screen records that follow),
//   u32 previous_codepoint (0xFFFFFFFF none),
//   u8 cursor_is_default, u8 cursor_default_style, u8 cursor_default_blink
//   (optional bool: 0 none, 1 false, 2 true), u8 shell_redraw,
//   u8 modify_other_keys_2, u8 mouse_event, u8 mouse_format,
//   u8 mouse_shift_capture (optional bool), u8 mouse_shape, u8 password_input,
//   u64 current, saved and default modes (the 43 bits of modes::ModePacked),
//   background, foreground, cursor colour: 8 bytes each (u8 default present,
//   3 bytes RGB, u8 override present, 3 bytes RGB; zero when absent),
//   u64 max_scrollback_bytes, u64 max_scrollback_rows (all ones: none),
//   ceil(columns / 8) bytes of tab stops (bit k of byte i: column 8i+k),
//   256 × RGB base palette, 32-byte change mask, 3 bytes per set mask bit
//   (the current colour, ascending index),
//   u32 pwd_len + pwd, u32 title_len + title.
//
// The writer always names the whole screen as the scrolling region, the
// primary screen as the active one, and leaves the alternate-screen modes
// (47, 1047, 1049) out of every mode set: a restored terminal starts on its
// primary screen. The reader is strict about length and checksum and
// lenient about values (out-of-range enumerations become defaults, a bad
// region the whole screen).
//
// Called by the ready-stream freezer (loop thread) and the stream decoder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "terminal/primitives/color.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/record.h"
#include "terminal/model/terminal.h"

namespace kel::terminal::snapshot::terminal {

using Term = ::kel::terminal::Terminal;

inline constexpr std::uint32_t kNoCodepoint = 0xFFFFFFFF;
inline constexpr std::uint64_t kNoLimit = 0xFFFFFFFFFFFFFFFF;
// Fields 1-30 on the wire.
inline constexpr std::size_t kHeaderLen = 103;
// Image byte limit of every screen a decoded terminal gets.
inline constexpr std::size_t kKittyImageLimit = 10'000'000;
// The alternate-screen modes a snapshot never carries.
inline constexpr modes::ModePacked kAltScreenModes =
    (modes::ModePacked{1} << 16) | (modes::ModePacked{1} << 33) | (modes::ModePacked{1} << 35);
inline constexpr modes::ModePacked kModeMask = (modes::ModePacked{1} << 43) - 1;

std::array<std::uint8_t, 3> encodeRGB(color::RGB rgb);
color::RGB decodeRGB(std::span<const std::uint8_t, 3> b);
std::array<std::uint8_t, 8> encodeDynamicRGB(const color::DynamicRGB& c);
color::DynamicRGB decodeDynamicRGB(std::span<const std::uint8_t, 8> b);
std::uint8_t encodeOptionalBool(std::optional<bool> v);
std::optional<bool> decodeOptionalBool(std::uint8_t b);
// All ones is no limit.
std::optional<std::uint64_t> decodeOptionalLimit(std::uint64_t v);
// A present limit as the page list can hold it (at most 2^64 - 2).
std::size_t nativeScrollbackLimit(std::uint64_t v);

struct Header {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  Term::ScrollingRegion region;
  Term::StatusDisplay status_display = Term::StatusDisplay::main;
  std::uint16_t active_screen_key = 0;
  std::uint16_t screen_count = 1;
  std::optional<std::uint32_t> previous_codepoint;
  Term::CursorDefaults cursor;
  std::uint8_t shell_redraw = 0;
  bool modify_other_keys_2 = false;
  std::uint8_t mouse_event = 0;
  std::uint8_t mouse_format = 0;
  std::optional<bool> mouse_shift_capture;
  std::uint8_t mouse_shape = 8;
  bool password_input = false;
  modes::ModePacked current_modes = 0;
  modes::ModePacked saved_modes = 0;
  modes::ModePacked default_modes = 0;
  color::DynamicRGB background;
  color::DynamicRGB foreground;
  color::DynamicRGB cursor_color;
  std::uint64_t max_scrollback_bytes = kNoLimit;
  std::uint64_t max_scrollback_rows = kNoLimit;

  // Gathered from a live terminal as the writer normalises it.
  static Header init(const Term& t, bool include_alternate);
  // InvalidPreviousCodepoint.
  Result<void> validate() const;
  std::array<std::uint8_t, kHeaderLen> encode() const;
  // Lenient: values outside their ranges become defaults.
  static Result<Header> decode(io::ByteReader& in);
};

struct DecodedPayload {
  Header header;
  Tabstops tabstops;
  // The configured palette, the change mask and the current colours.
  std::array<color::RGB, 256> palette_base{};
  color::DynamicPalette palette;
  std::string pwd;
  std::string title;
};

struct EncodeOptions {
  // Write screen_count 2: the alternate screen's record follows the primary's.
  bool include_alternate = false;
};

// screen_count 2 exactly when the alternate screen exists and is active.
Result<void> encodePrimaryWithAlternate(const Term& t, record::Writer& writer);
// On any error the record is cancelled.
Result<void> encodeWithOptions(const Term& t, record::Writer& writer, const EncodeOptions& options);
// Fields 31-38.
Result<void> encodePayload(const Term& t, io::ByteWriter& out);

// Fields 1-38 and the record's finish.
Result<DecodedPayload> decodePayload(io::Source& source, const record::Header& header);

struct DecodeOptions {
  bool reflow_on_next_resize = false;
};
// The terminal the record describes, with one empty screen per screen_count
// (the alternate one active when the record says so). UnexpectedRecordTag,
// InvalidDimensions, InvalidScreenCount, the reader's errors.
Result<std::unique_ptr<Term>> decode(io::Source& source, const record::Header& header,
                                     const DecodeOptions& options = {});

}  // namespace kel::terminal::snapshot::terminal
