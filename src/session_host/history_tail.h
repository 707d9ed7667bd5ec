// The history tail: the newest scrollback rows of a shell as plain text, in
// one frame of at most 64 KiB, bounded by a row count and by the bytes the
// reader prints after escaping. Also the reply budget that every history
// reply of a session host shares (one queued reply per client; bounded slots
// for tail and page replies, a byte budget for full-history replies).
//
// Request payload of tag HistoryTail (129), exactly 8 bytes, little-endian:
//   0 u8 version 1 | 1 u8 reserved 0 | 2 u16 rows 1..200 | 4 u32 max_bytes 1,024..65,536
// Reply payload: an 8-byte header, then the rows oldest first.
//   0 u8 version 1 | 1 u8 status | 2 u8 truncated 0/1 | 3 u8 reserved 0
//   4 u16 row_count | 6 u16 reserved 0 | 8.. rows: u16 length, then the row
// A reply other than ok has truncated 0 and no rows. At most 65,544 bytes.
//
// Tokens (what the reader prints): a byte below 0x80 is one token, escaped
// when it is a control byte, the backslash or DEL; a valid UTF-8 sequence is
// one token, escaped when it encodes a C1 control; any other byte is one
// escaped token. An escaped token prints as "\x" and two lowercase hex
// digits per byte; a row prints its tokens plus one line end.
//
// The host side runs on the session host's loop thread; the reader side on
// the verb's thread. No state is kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "terminal/format/formatter.h"
#include "terminal/model/page_list.h"

namespace kel::history_tail {

inline constexpr std::size_t kRequestSize = 8;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kReplyArea = 65536;
inline constexpr std::size_t kRowArea = 65535;
inline constexpr std::size_t kMaxPayload = kReplyArea + kHeaderSize;
inline constexpr std::uint16_t kMaxRows = 200;
inline constexpr std::uint32_t kMinMaxBytes = 1024;
inline constexpr std::uint32_t kMaxMaxBytes = 65536;

enum class Status : std::uint8_t { ok = 0, invalid_request = 1, row_too_large = 2, unavailable = 3 };

struct Request {
  std::uint32_t max_bytes = 0;
  std::uint16_t rows = 0;
  bool operator==(const Request&) const = default;
};
std::array<char, kRequestSize> encodeRequest(const Request& r);
// InvalidRequest for anything but a well-formed, in-range request.
Result<Request> decodeRequest(std::string_view payload);

struct Token {
  std::size_t len = 0;
  bool escaped = false;
};
// The first token of a non-empty byte string.
Token nextToken(std::string_view bytes);
// Printed size of a row's tokens (without the line end).
std::size_t printedSize(std::string_view row);
// Appends the row's tokens as printed.
void writeEscaped(std::string& out, std::string_view row);

struct Reply {
  std::string_view rows_wire;
  std::uint16_t row_count = 0;
  Status status = Status::ok;
  bool truncated = false;
};
// The reader's check of a reply against its request: Malformed for any
// violation (rows must parse exactly and print within max_bytes).
Result<Reply> decodeReply(std::string_view payload, const Request& request);

class RowIterator {
 public:
  explicit RowIterator(std::string_view rows_wire) : rest_(rows_wire) {}
  // The next row, or nullopt at the end (decodeReply has checked the rows).
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
};

// Reads exactly buf.size() bytes before the deadline (ipc::readExactWithin):
// the deadline's errors, Closed for a host that closed the connection,
// Transport for a read error.
Result<void> readExactWithin(int fd, std::span<char> buf, const ipc::Deadline& d);

// --- the shared reply budget (host side) -----------------------------------

// Clients whose queued history reply holds a bounded slot.
std::size_t boundedInUse(const host_record::Record& d);
// Bytes of full-history replies queued by all clients.
std::size_t legacyInUse(const host_record::Record& d);
// Appends one reply frame and records the reservation it holds; false when
// the append ran out of memory (nothing is recorded then).
bool queueReply(host_record::Client& c, ipc::Tag tag, std::string_view payload, host_record::HistoryReservation r);

// Renders the row at `row` alone, whole width, into `area` (a compressed
// page is restored first). WriteFailed when it does not fit.
Result<std::string_view> renderRow(const terminal::PageList::Pin& row,
                                   const terminal::formatter::Options& opts, std::span<char> area);

}  // namespace kel::history_tail
