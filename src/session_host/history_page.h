// History pages: a shell's whole scrollback, oldest row first, in pages of at
// most 64 KiB, as plain text, VT or HTML, while the shell keeps printing.
// Each reply carries a cursor the reader sends back for the next page; the
// host keeps no per-reader state.
//
// The cursor names rows by page serials, so new output at the bottom never
// moves the rows still to be read. The primary screen's page list is split
// at an anchor page: pages from the top through the anchor are the settled
// segment (position: page serial, row), everything after it is the tail
// segment, counted once at the first request (position: row index from row
// 0 of the page after the anchor, or of the first page for `list_top`).
//
// Cursor wire form, 40 bytes, little-endian (all zero: no cursor):
//   0 u8 version 1 | 1 u8 segment | 2 u8 anchor | 3 u8 reserved
//   4 u32 reflows | 8 u32 generation | 12 u16 next_row | 14 u16 reserved
//   16 u32 tail_next | 20 u32 tail_rows | 24 u64 next_serial | 32 u64 anchor_serial
// Request (tag HistoryPage, 139), exactly 48 bytes:
//   0 u8 version 1 | 1 u8 flags (bit 0 first page, bit 1 include the
//   visible screen) | 2 u8 format | 3 u8 reserved | 4 u32 max_bytes
//   1,024..65,488 | 8 cursor (zero on a first page)
// Reply: 0 u8 version 1 | 1 u8 status | 2 u16 reserved | 4 u32 rows |
//   8 next cursor or zeros | 48 body (at most max_bytes)
//
// Host side on the session host's loop thread; reader side on the verb's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "session_host/ipc.h"

namespace kel::history_page {

inline constexpr std::size_t kCursorSize = 40;
inline constexpr std::size_t kRequestSize = 48;
inline constexpr std::size_t kReplyHeaderSize = 48;
inline constexpr std::uint32_t kMinMaxBytes = 1024;
inline constexpr std::uint32_t kMaxMaxBytes = 65488;
inline constexpr std::size_t kMaxReply = 65536;

enum class Format : std::uint8_t { plain = 0, vt = 1, html = 2 };
enum class Status : std::uint8_t {
  ok = 0,
  done = 1,
  invalid_request = 2,
  unavailable = 3,
  width_changed = 4,
  screen_replaced = 5,
  truncated = 6,
  row_too_large = 7,
};
enum class Segment : std::uint8_t { settled = 0, tail = 1 };
enum class Anchor : std::uint8_t { node = 0, list_top = 1 };
enum class Expect : std::uint8_t { info = 0, probe = 1, page = 2 };

struct Cursor {
  std::uint64_t next_serial = 0;
  std::uint64_t anchor_serial = 0;
  std::uint32_t reflows = 0;
  std::uint32_t generation = 0;
  std::uint32_t tail_next = 0;
  std::uint32_t tail_rows = 0;
  std::uint16_t next_row = 0;
  Segment segment = Segment::settled;
  Anchor anchor = Anchor::node;

  bool isValid() const;
  std::array<char, kCursorSize> encode() const;
  // InvalidRequest for a wrong version, segment or anchor, a reserved byte
  // that is not zero, or an invalid cursor.
  static Result<Cursor> decode(std::span<const char, kCursorSize> bytes);
  bool operator==(const Cursor&) const = default;
};

struct Request {
  std::optional<Cursor> cursor;
  std::uint32_t max_bytes = kMaxMaxBytes;
  bool include_active = false;
  Format format = Format::plain;

  bool isValid() const;
  std::array<char, kRequestSize> encode() const;
  static Result<Request> decode(std::string_view payload);
};

struct Reply {
  std::optional<Cursor> cursor;
  std::string_view body;
  std::uint32_t rows = 0;
  Status status = Status::ok;
};

// The reader's check of a reply payload: Malformed for any violation.
Result<Reply> decodeReply(std::string_view payload, const Request& request);

// Reads frames until the expected answer (see Expect); an Info answer while
// probing gives an empty reply. A page's payload is stored in `buf`; a read
// that expects Info drains what it skips and leaves `buf` untouched.
Result<Reply> readPageWithin(int fd, const Request& request, const ipc::Deadline& d, Expect expect,
                             std::span<char, kMaxReply> buf);
Result<void> readExactWithin(int fd, std::span<char> buf, const ipc::Deadline& d);

}  // namespace kel::history_page
