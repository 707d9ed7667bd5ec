// The screen record (tag 2): one screen of a terminal (key 0 primary, 1
// alternate) with its cursor, pen, character sets, protection, kitty
// keyboard flag stack, semantic-prompt click mode, saved cursor and the
// cursor's open hyperlink. page_count page records (page.h) follow it: the
// screen's pages from the one holding the top of the active area to the last.
//
// Payload, in order (little-endian):
//   u16 key, u16 page_count, u64 history_rows (rows above the active area),
//   u16 cursor_x, u16 cursor_y (within the active area), u8 cursor_style,
//   u8 cursor_flags (bit 0 pending_wrap, 1 protected, 2-3 semantic content,
//   4 semantic content clear-eol), 16-byte pen (style.h),
//   u32 hyperlink_implicit_id, u16 charset, u8 protected_mode,
//   u8 kitty_keyboard_index, 8 × u8 kitty keyboard flags (5 bits each),
//   u8 semantic_click, u8 semantic_click_value, u8 saved_cursor_present,
//   when present: u16 saved_x, u16 saved_y, 16-byte saved pen,
//   u8 saved_flags (bit 0 protected, 1 pending_wrap, 2 origin),
//   u16 saved_charset;
//   then the cursor hyperlink: one 0 byte, or the encoding of hyperlink.h.
//
// Charset word: bits 0-1 G0 … 6-7 G3 (0 utf8, 1 ascii, 2 british,
// 3 dec_special), bits 8-9 GL, 10-11 GR (slot 0-3), bits 12-14 single shift
// (0 none, 1-4 G0-G3), bit 15 zero.
//
// The kitty keyboard stack is kept in Screen::kitty_keyboard as the index
// followed by the eight entries (empty: index 0, every entry 0).
//
// Written by the ready-stream freezer on the loop thread; read by the stream
// decoder, which rebuilds the screen with its page list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/fs_compat.h"
#include "terminal/model/screen.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/record.h"

namespace kel::terminal::snapshot::screen {

using ::kel::terminal::Screen;

inline constexpr std::size_t kKittyKeyboardDepth = 8;

std::uint16_t encodeCharsetState(const Screen::CharsetState& c);
Screen::CharsetState decodeCharsetState(std::uint16_t v);

struct KittyKeyboard {
  std::uint8_t index = 0;
  std::array<std::uint8_t, kKittyKeyboardDepth> flags{};
  static KittyKeyboard init(const Screen& s);
  // The screen's flag stack.
  KittyKeyFlagStack terminal() const;
};

// Count the active pages and write one screen record. PageCountOverflow
// above 65,535 pages; InvalidUri / InvalidExplicitId for an open link the
// hyperlink encoding refuses. Nothing is written on error.
Result<void> encodeHeader(const Screen& s, std::uint16_t key, record::Writer& writer);

// The first page of the active area and the number of pages from it to the last.
struct ActivePages {
  PageList::Node* first = nullptr;
  std::size_t count = 0;
};
ActivePages activePages(const PageList& pages);

struct DecodeOptions {
  Screen::Options screen;
  const fs_compat::Dir* spool = nullptr;
};

struct Decoded {
  std::unique_ptr<Screen> screen;
  std::uint64_t history_rows = 0;
  std::uint16_t key = 0;
};

// The record whose header was just read and its page records. Errors:
// UnexpectedRecordTag, InvalidKey, InvalidPageCount, InvalidDimensions, those
// of the page records, NoPages, InvalidPageDimensions, InsufficientRows.
Result<Decoded> decode(io::Source& source, const record::Header& header, const DecodeOptions& options);

}  // namespace kel::terminal::snapshot::screen
