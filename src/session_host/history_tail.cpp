/*
 * Answers a request for the last scrollback rows of the primary screen as plain text, and holds
 * the reader's half of the same exchange. The host handler walks upward from the newest history
 * row and fills its reply buffer from the back, so the rows come out oldest first without a second
 * pass. Both sides measure a row by its escaped, printed size, so the byte limit in the request
 * bounds what the reader will print rather than what travels. A queued reply marks its client
 * until that mark is cleared, and those marks are what the slot and byte counts are computed from.
 */
#include "session_host/history_tail.h"
#include "session_host/host_record.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/hex.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/utf8.h"
#include "terminal/model/screen.h"
#include "terminal/model/screen_set.h"
#include "terminal/model/terminal.h"

namespace kel::history_tail {

namespace {

void putU16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
std::uint16_t getU16(const char* p) {
  // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the high
  // bits. Bytes 34 12 give 0x1234.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t getU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

std::array<char, kHeaderSize> header(Status s, bool truncated, std::uint16_t count) {
  std::array<char, kHeaderSize> h{};
  h[0] = 1;
  h[1] = static_cast<char>(s);
  h[2] = truncated ? 1 : 0;
  putU16(&h[4], count);
  return h;
}

}  // namespace

std::array<char, kRequestSize> encodeRequest(const Request& r) {
  std::array<char, kRequestSize> out{};
  out[0] = 1;
  putU16(&out[2], r.rows);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((r.max_bytes >> (8 * i)) & 0xFF);
  return out;
}

Result<Request> decodeRequest(std::string_view p) {
  if (p.size() != kRequestSize || p[0] != 1 || p[1] != 0) return fail(Error::InvalidRequest);
  // The initialiser follows the struct's order, max_bytes then rows, while on the wire rows comes
  // first, at offset 2.
  Request r{getU32(p.data() + 4), getU16(p.data() + 2)};
  if (r.rows < 1 || r.rows > kMaxRows) return fail(Error::InvalidRequest);
  if (r.max_bytes < kMinMaxBytes || r.max_bytes > kMaxMaxBytes) return fail(Error::InvalidRequest);
  return r;
}

// Takes the next unit to print from b, which must not be empty. Control bytes, backslash and DEL
// are escaped, and a byte that does not start valid UTF-8 is escaped alone, so decoding resumes at
// the following byte. The code points U+0080 to U+009F are valid UTF-8 but are controls too, so
// their bytes are escaped as well.
Token nextToken(std::string_view b) {
  const auto c0 = static_cast<unsigned char>(b[0]);
  if (c0 < 0x80) return {1, c0 < 0x20 || c0 == 0x5C || c0 == 0x7F};
  const auto d = utf8::decodeAt(b, 0);
  if (!d) return {1, true};
  return {d->len, d->cp >= 0x80 && d->cp <= 0x9F};
}

std::size_t printedSize(std::string_view row) {
  std::size_t total = 0;
  while (!row.empty()) {
    Token t = nextToken(row);
    // An escaped byte prints as \xNN, four characters. A tab costs 4, and U+0085, two bytes long,
    // costs 8.
    total += t.escaped ? 4 * t.len : t.len;
    row.remove_prefix(t.len);
  }
  return total;
}

void writeEscaped(std::string& out, std::string_view row) {
  while (!row.empty()) {
    // A run of printable ASCII is copied whole: most text is nothing else,
    // and a byte at a time was most of the reader's own work.
    std::size_t plain = 0;
    while (plain < row.size()) {
      const auto c = static_cast<unsigned char>(row[plain]);
      // This test must stop at every ASCII byte that nextToken escapes, or the text written would
      // differ in length from what printedSize counted.
      if (c < 0x20 || c >= 0x7F || c == 0x5C) break;
      ++plain;
    }
    if (plain > 0) {
      out.append(row.data(), plain);
      row.remove_prefix(plain);
      continue;
    }
    Token t = nextToken(row);
    if (!t.escaped) {
      out.append(row.substr(0, t.len));
    } else {
      for (std::size_t i = 0; i < t.len; ++i) {
        const auto c = static_cast<unsigned char>(row[i]);
        out += "\\x";
        out += hex::kLowerDigits[c >> 4];
        out += hex::kLowerDigits[c & 15];
      }
    }
    row.remove_prefix(t.len);
  }
}

Result<Reply> decodeReply(std::string_view p, const Request& req) {
  if (p.size() < kHeaderSize || p.size() > kMaxPayload) return fail(Error::Malformed);
  const auto status = static_cast<unsigned char>(p[1]);
  const auto truncated = static_cast<unsigned char>(p[2]);
  if (p[0] != 1 || p[3] != 0 || p[6] != 0 || p[7] != 0 || status > 3 || truncated > 1)
    return fail(Error::Malformed);
  Reply r;
  r.status = static_cast<Status>(status);
  r.truncated = truncated == 1;
  r.row_count = getU16(p.data() + 4);
  r.rows_wire = p.substr(kHeaderSize);
  if (r.status != Status::ok) {
    // A refusal carries no rows and no truncated flag, which is why the host builds its error
    // headers with false and 0.
    if (r.truncated || r.row_count != 0 || !r.rows_wire.empty()) return fail(Error::Malformed);
    return r;
  }
  if (r.row_count > req.rows) return fail(Error::Malformed);
  std::string_view rest = r.rows_wire;
  std::size_t printed = 0;
  for (std::uint16_t i = 0; i < r.row_count; ++i) {
    if (rest.size() < 2) return fail(Error::Malformed);
    const std::uint16_t len = getU16(rest.data());
    if (rest.size() - 2 < len) return fail(Error::Malformed);
    // The same sum the host keeps: printed size plus one byte per row. A row holding a, backslash,
    // b counts 1 + 4 + 1 + 1 = 7.
    printed += printedSize(rest.substr(2, len)) + 1;
    rest.remove_prefix(2 + std::size_t{len});
  }
  if (!rest.empty() || printed > req.max_bytes) return fail(Error::Malformed);
  return r;
}

// Gives the next row as a view into the reply's bytes. The end and a cut-off row both give
// nullopt, so run decodeReply first to tell a malformed reply from a finished one.
std::optional<std::string_view> RowIterator::next() {
  if (rest_.size() < 2) return std::nullopt;
  const std::uint16_t len = getU16(rest_.data());
  if (rest_.size() - 2 < len) return std::nullopt;
  std::string_view row = rest_.substr(2, len);
  rest_.remove_prefix(2 + std::size_t{len});
  return row;
}

Result<void> readExactWithin(int fd, std::span<char> buf, const ipc::Deadline& d) {
  return ipc::readExactWithin(fd, buf, d);
}

std::size_t boundedInUse(const host_record::Record& d) {
  std::size_t n = 0;
  for (const auto& c : d.clients)
    if (c && c->history_tail_queued_len != 0 &&
        c->history_reservation.kind == host_record::HistoryReservation::Kind::bounded)
      ++n;
  return n;
}

// Unlike boundedInUse, which counts clients, this adds up the bytes their reservations hold.
std::size_t legacyInUse(const host_record::Record& d) {
  std::size_t n = 0;
  for (const auto& c : d.clients)
    if (c && c->history_tail_queued_len != 0 &&
        c->history_reservation.kind == host_record::HistoryReservation::Kind::legacy)
      n += c->history_reservation.bytes;
  return n;
}

bool queueReply(host_record::Client& c, ipc::Tag tag, std::string_view payload, host_record::HistoryReservation r) {
  // The client's fields change after the append has succeeded, so a reply dropped for lack of
  // memory takes up no slot.
  if (!out_of_memory::attempt([&] { return c.write_buf.appendMessage(tag, payload); })) return false;
  c.history_tail_queued_len = c.write_buf.size();
  c.history_reservation = r;
  c.has_pending_output = true;
  return true;
}

// The result points into area, so the next call with the same area overwrites it. Copy the row out
// first.
Result<std::string_view> renderRow(const terminal::PageList::Pin& row,
                                   const terminal::formatter::Options& opts, std::span<char> area) {
  terminal::formatter::PageFormatter f;
  f.page = &row.node->page();
  f.opts = opts;
  f.start_y = row.y;
  f.end_y = row.y;
  terminal::formatter::FixedWriter w(area);
  KEL_TRY(f.formatWithState(w));
  return w.written();
}

}  // namespace kel::history_tail

namespace kel::host_record {

using history_tail::Status;

Result<void> Record::handleHistoryTail(Client& client, terminal::Terminal& term, std::string_view payload) {
  if (client.history_tail_queued_len != 0) return fail(Error::ReplyQueued);
  if (!client.is_terminal) client.is_reader = true;

  auto finish = [&](std::string_view reply, HistoryReservation r) -> Result<void> {
    if (!history_tail::queueReply(client, ipc::Tag::HistoryTail, reply, r))
      log::default_log.warn("history tail reply dropped session={} err=OutOfMemory", session_name);
    return {};
  };
  const HistoryReservation bounded{HistoryReservation::Kind::bounded, 0};

  std::unique_ptr<char[]> ws;
  if (history_tail::boundedInUse(*this) < history_limits.bounded_slots)
    ws.reset(new (std::nothrow) char[history_tail::kRowArea + history_tail::kReplyArea]);
  // A full set of slots and a failed allocation give the same answer, and both are tested before
  // the request is decoded.
  if (!ws) {
    auto h = history_tail::header(Status::unavailable, false, 0);
    return finish({h.data(), h.size()}, {});
  }
  auto req = history_tail::decodeRequest(payload);
  if (!req) {
    auto h = history_tail::header(Status::invalid_request, false, 0);
    return finish({h.data(), h.size()}, bounded);
  }
  std::span<char> row_area(ws.get(), history_tail::kRowArea);
  char* reply = ws.get() + history_tail::kRowArea;

  const terminal::Screen* primary = term.screens.get(terminal::ScreenSet::Key::primary);
  std::optional<terminal::PageList::Pin> at;
  // With no primary screen or no history, at stays empty and the reply is ok with zero rows.
  if (primary) at = primary->pages.getBottomRight(terminal::point::Tag::history);

  std::size_t start = history_tail::kReplyArea;
  std::size_t output_bytes = 0;
  std::uint16_t count = 0;
  bool truncated = false;
  while (at) {
    auto row = history_tail::renderRow(*at, terminal::formatter::kPlain, row_area);
    bool fits = false;
    std::size_t printed = 0;
    if (row) {
      printed = history_tail::printedSize(*row);
      // The size must fit the 16-bit length prefix. The 10 spare bytes are for that prefix and for
      // the header put in front after the loop.
      fits = row->size() < 65536 && output_bytes + printed + 1 <= req->max_bytes &&
             start >= row->size() + 10;
    }
    if (!fits) {
      truncated = true;
      if (count == 0) {
        auto h = history_tail::header(Status::row_too_large, false, 0);
        return finish({h.data(), h.size()}, bounded);
      }
      break;
    }
    // Text goes in first and its length in front of it: with start at 1000, a 5-byte row lands at
    // 995 and its length at 993.
    start -= row->size();
    std::memcpy(reply + start, row->data(), row->size());
    start -= 2;
    history_tail::putU16(reply + start, static_cast<std::uint16_t>(row->size()));
    ++count;
    output_bytes += printed + 1;
    // Looking for a row above before testing the count keeps truncated exact: a request for 3 rows
    // from a history of 3 ends here with it false, and from a history of 4 it is set below.
    auto up = at->up(1);
    if (!up) break;
    if (count == req->rows) {
      truncated = true;
      break;
    }
    at = up;
  }
  auto h = history_tail::header(Status::ok, truncated, count);
  start -= history_tail::kHeaderSize;
  std::memcpy(reply + start, h.data(), h.size());
  return finish({reply + start, history_tail::kReplyArea - start}, bounded);
}

}  // namespace kel::host_record
