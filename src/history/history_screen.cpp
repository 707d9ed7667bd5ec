// The screen document writers: plain text, schema 2 and schema 3.
#include "history/history_screen.h"

#include <fmt/format.h>

#include "base/assert.h"
#include "base/hex.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "session_host/history_tail.h"
#include "state/shell_identity.h"

namespace kel::history_screen {
namespace {

// Checks a screen's metadata and writes it out as plain text or JSON in two passes. The first pass
// runs the document through a counting writer to learn its exact size, and the second runs the
// same functions into a buffer of that size, so both passes must produce identical bytes.
// serialize covers plain text and schema 2; serializeProjected covers schema 3, which adds the
// cursor line, styled runs and a deadline. Write errors travel up through KEL_TRY_VOID. The
// returned buffer belongs to the caller, who gives it back through freeDocument with the same
// allocator.
Result<void> put(Writer& w, std::string_view s) { return w.write(s); }

Result<void> putU64(Writer& w, std::uint64_t v) {
  // The digits live in f's own buffer, so the view is good only until this function returns.
  fmt::format_int f(v);
  return w.write({f.data(), f.size()});
}

Result<void> putBool(Writer& w, bool v) { return w.write(v ? "true" : "false"); }

Result<void> putRgb(Writer& w, Rgb c) {
  KEL_TRY_VOID(put(w, "{\"r\":"));
  KEL_TRY_VOID(putU64(w, c.r));
  KEL_TRY_VOID(put(w, ",\"g\":"));
  KEL_TRY_VOID(putU64(w, c.g));
  KEL_TRY_VOID(put(w, ",\"b\":"));
  KEL_TRY_VOID(putU64(w, c.b));
  return put(w, "}");
}

std::string_view underlineName(Underline u) {
  switch (u) {
    case Underline::none: return "none";
    case Underline::single: return "single";
    case Underline::double_: return "double";
    case Underline::curly: return "curly";
    case Underline::dotted: return "dotted";
    case Underline::dashed: return "dashed";
  }
  return "none";
}

// The plain form of one line: safe tokens copied, every byte of an unsafe
// token as "\xNN". Runs of safe bytes go to the writer in one call.
Result<void> writePlainLine(Writer& w, std::string_view line) {
  // safe_from marks the start of safe bytes not yet written; they are flushed before an escaped
  // token and once more at the end of the line.
  std::size_t safe_from = 0, i = 0;
  while (i < line.size()) {
    const auto t = history_tail::nextToken(line.substr(i));
    if (t.escaped) {
      if (i > safe_from) KEL_TRY_VOID(put(w, line.substr(safe_from, i - safe_from)));
      for (std::size_t k = 0; k < t.len; ++k) {
        const auto c = static_cast<unsigned char>(line[i + k]);
        // The high half of the byte comes first: 0x1b becomes the four characters \x1b.
        const char esc[4] = {'\\', 'x', hex::kLowerDigits[c >> 4], hex::kLowerDigits[c & 15]};
        KEL_TRY_VOID(put(w, {esc, 4}));
      }
      // The next safe run starts after the whole token, since all its bytes have gone out escaped.
      safe_from = i + t.len;
    }
    i += t.len;
  }
  if (i > safe_from) KEL_TRY_VOID(put(w, line.substr(safe_from, i - safe_from)));
  return put(w, "\n");
}

// Writes the elements and commas only; the enclosing brackets come from the prefix and from the
// caller.
Result<void> writeLines(Writer& w, std::span<const std::string_view> lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) KEL_TRY_VOID(put(w, ","));
    KEL_TRY_VOID(writeJsonString(w, lines[i]));
  }
  return {};
}

Result<void> checkMetadata(const Metadata& m) {
  // This check matters for the output too: writeJsonPrefix puts the id between quotes without
  // escaping it.
  if (!shell_identity::parseSplitBackingId(m.backing_id)) return fail(Error::ScreenInvalidReply);
  if (m.cols < 1 || m.cols > 400 || m.rows < 1 || m.rows > 200) return fail(Error::ScreenInvalidReply);
  // Cursor positions count from zero, so 80 columns allow 0 to 79.
  if (m.cursor_x >= m.cols || m.cursor_y >= m.rows) return fail(Error::ScreenInvalidReply);
  if (m.run == 0 || m.revision == 0) return fail(Error::ScreenInvalidReply);
  return {};
}

// Every member is written even when it is false or default, so each run object has the same keys
// in the same order. Only the text needs escaping; the underline names are fixed words.
Result<void> writeRun(Writer& w, const Run& r) {
  KEL_TRY_VOID(put(w, "{\"text\":"));
  KEL_TRY_VOID(writeJsonString(w, r.text));
  KEL_TRY_VOID(put(w, ",\"faint\":"));
  KEL_TRY_VOID(putBool(w, r.faint));
  KEL_TRY_VOID(put(w, ",\"bold\":"));
  KEL_TRY_VOID(putBool(w, r.bold));
  KEL_TRY_VOID(put(w, ",\"italic\":"));
  KEL_TRY_VOID(putBool(w, r.italic));
  KEL_TRY_VOID(put(w, ",\"underline\":\""));
  KEL_TRY_VOID(put(w, underlineName(r.underline)));
  KEL_TRY_VOID(put(w, "\",\"inverse\":"));
  KEL_TRY_VOID(putBool(w, r.inverse));
  KEL_TRY_VOID(put(w, ",\"fg\":"));
  KEL_TRY_VOID(writeColor(w, r.fg));
  KEL_TRY_VOID(put(w, ",\"bg\":"));
  KEL_TRY_VOID(writeColor(w, r.bg));
  KEL_TRY_VOID(put(w, ",\"underline_color\":"));
  KEL_TRY_VOID(writeColor(w, r.underline_color));
  KEL_TRY_VOID(put(w, ",\"blink\":"));
  KEL_TRY_VOID(putBool(w, r.blink));
  KEL_TRY_VOID(put(w, ",\"invisible\":"));
  KEL_TRY_VOID(putBool(w, r.invisible));
  KEL_TRY_VOID(put(w, ",\"strikethrough\":"));
  KEL_TRY_VOID(putBool(w, r.strikethrough));
  KEL_TRY_VOID(put(w, ",\"overline\":"));
  KEL_TRY_VOID(putBool(w, r.overline));
  return put(w, "}");
}

Result<void> writeStyleContext(Writer& w, const StyleContext& c) {
  KEL_TRY_VOID(put(w, "{\"palette\":["));
  for (std::size_t i = 0; i < c.palette.size(); ++i) {
    if (i != 0) KEL_TRY_VOID(put(w, ","));
    KEL_TRY_VOID(putRgb(w, c.palette[i]));
  }
  KEL_TRY_VOID(put(w, "],\"default_fg\":"));
  KEL_TRY_VOID(putRgb(w, c.default_fg));
  KEL_TRY_VOID(put(w, ",\"default_bg\":"));
  KEL_TRY_VOID(putRgb(w, c.default_bg));
  KEL_TRY_VOID(put(w, ",\"reverse_screen\":"));
  KEL_TRY_VOID(putBool(w, c.reverse_screen));
  return put(w, "}");
}

// Allocation of the measured document; the allocator's refusal is a limit.
Result<std::span<char>> allocateDocument(datastruct::Allocator& alloc, std::size_t n) {
  // An empty document still asks for one byte, so a null result can only mean refusal. The span
  // keeps the true size of 0.
  void* p = alloc.alloc(n == 0 ? 1 : n, 1);
  if (p == nullptr) return fail(Error::ScreenLimit);
  return std::span<char>(static_cast<char*>(p), n);
}

}  // namespace

void freeDocument(datastruct::Allocator& alloc, std::span<char> doc) {
  // Mirrors allocateDocument: an empty span with a pointer stands for a one-byte block. The span
  // must be the whole document as returned, because its size is handed to the allocator.
  if (doc.data() != nullptr) alloc.free(doc.data(), doc.empty() ? 1 : doc.size(), 1);
}

std::int64_t monotonicMs() { return posix_compat::monotonicMs(); }

// The text is left out on purpose of the comparison, which covers appearance alone. A style field
// added to Run has to be added here too, or runs that differ in it will count as equal.
bool Run::sameStyle(const Run& a, const Run& b) {
  return a.faint == b.faint && a.bold == b.bold && a.italic == b.italic && a.underline == b.underline &&
         a.inverse == b.inverse && a.blink == b.blink && a.invisible == b.invisible &&
         a.strikethrough == b.strikethrough && a.overline == b.overline && a.fg == b.fg && a.bg == b.bg &&
         a.underline_color == b.underline_color;
}

UnicodeToken unicodeToken(std::string_view bytes) {
  const auto d = utf8::decodeAt(bytes, 0);
  // Bytes that do not decode give length 1 and no code point, so a caller stepping by the length
  // moves past bad input one byte at a time.
  if (!d) return {1, std::nullopt};
  return {d->len, d->cp};
}

Result<void> writeJsonString(Writer& w, std::string_view bytes) {
  KEL_TRY_VOID(put(w, "\""));
  // The callback cannot return an error to this function, so the first failure is kept here, later
  // pieces are skipped, and the check after the call passes it on.
  Result<void> wrote;
  strict_json::escapeString(bytes, strict_json::string_policy::kPrintable, [&](std::string_view piece) {
    if (wrote && !piece.empty()) wrote = put(w, piece);
  });
  KEL_TRY_VOID(wrote);
  return put(w, "\"");
}

Result<void> writeColor(Writer& w, const Color& c) {
  switch (c.kind) {
    case Color::Kind::default_: return put(w, "{\"kind\":\"default\"}");
    case Color::Kind::palette:
      KEL_TRY_VOID(put(w, "{\"kind\":\"palette\",\"index\":"));
      KEL_TRY_VOID(putU64(w, c.index));
      return put(w, "}");
    case Color::Kind::rgb:
      KEL_TRY_VOID(put(w, "{\"kind\":\"rgb\",\"r\":"));
      KEL_TRY_VOID(putU64(w, c.rgb.r));
      KEL_TRY_VOID(put(w, ",\"g\":"));
      KEL_TRY_VOID(putU64(w, c.rgb.g));
      KEL_TRY_VOID(put(w, ",\"b\":"));
      KEL_TRY_VOID(putU64(w, c.rgb.b));
      return put(w, "}");
  }
  return {};
}

// Opens the document and leaves its "lines" array open, so the caller must write the elements and
// the closing "]". The screen hash must be present, which callers make sure of beforehand.
Result<void> writeJsonPrefix(Writer& w, const Metadata& m, int version) {
  KEL_ASSERT(m.screen_hash.has_value());
  KEL_TRY_VOID(put(w, "{\"schema_version\":"));
  KEL_TRY_VOID(putU64(w, static_cast<std::uint64_t>(version)));
  KEL_TRY_VOID(put(w, ",\"backing_id\":\""));
  KEL_TRY_VOID(put(w, m.backing_id));
  KEL_TRY_VOID(put(w, m.screen == Screen::alternate ? "\",\"screen\":\"alternate\",\"cols\":"
                                                     : "\",\"screen\":\"primary\",\"cols\":"));
  KEL_TRY_VOID(putU64(w, m.cols));
  KEL_TRY_VOID(put(w, ",\"rows\":"));
  KEL_TRY_VOID(putU64(w, m.rows));
  KEL_TRY_VOID(put(w, ",\"cursor_x\":"));
  KEL_TRY_VOID(putU64(w, m.cursor_x));
  KEL_TRY_VOID(put(w, ",\"cursor_y\":"));
  KEL_TRY_VOID(putU64(w, m.cursor_y));
  KEL_TRY_VOID(put(w, ",\"cursor_visible\":"));
  KEL_TRY_VOID(putBool(w, m.cursor_visible));
  // run and revision are written as quoted strings, unlike the sizes, so a reader that stores
  // numbers as doubles loses no digits above 2^53.
  KEL_TRY_VOID(put(w, ",\"run\":\""));
  KEL_TRY_VOID(putU64(w, m.run));
  KEL_TRY_VOID(put(w, "\",\"revision\":\""));
  KEL_TRY_VOID(putU64(w, m.revision));
  KEL_TRY_VOID(put(w, "\",\"screen_hash\":\""));
  // The 32 hash bytes become 64 digits without a terminator, which is why the length is passed
  // along below. A byte 0xa7 gives "a7".
  char hex[64];
  for (std::size_t i = 0; i < 32; ++i) {
    hex[2 * i] = hex::kLowerDigits[m.screen_hash->bytes[i] >> 4];
    hex[2 * i + 1] = hex::kLowerDigits[m.screen_hash->bytes[i] & 15];
  }
  KEL_TRY_VOID(put(w, {hex, 64}));
  return put(w, "\",\"lines\":[");
}

// The plain form uses only the lines and ignores the metadata, so it works without a screen hash.
Result<void> writeOutput(Writer& w, const Metadata& m, std::span<const std::string_view> lines, bool json) {
  if (!json) {
    for (auto line : lines) KEL_TRY_VOID(writePlainLine(w, line));
    return {};
  }
  KEL_TRY_VOID(writeJsonPrefix(w, m, 2));
  KEL_TRY_VOID(writeLines(w, lines));
  return put(w, "]}\n");
}

Result<void> writeProjected(Writer& w, const Metadata& m, std::span<const std::string_view> lines,
                            const std::optional<CursorLine>& cursor, const Styles& styles,
                            std::int64_t deadline_ms, Clock clock) {
  KEL_TRY_VOID(writeJsonPrefix(w, m, 3));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The clock is read before each line, and reaching the deadline exactly already counts as a
    // timeout.
    if (clock() >= deadline_ms) return fail(Error::ScreenTimeout);
    if (i != 0) KEL_TRY_VOID(put(w, ","));
    KEL_TRY_VOID(writeJsonString(w, lines[i]));
  }
  KEL_TRY_VOID(put(w, "],\"cursor_line\":"));
  if (!cursor) {
    KEL_TRY_VOID(put(w, "null"));
  } else {
    KEL_TRY_VOID(put(w, "{\"row\":"));
    KEL_TRY_VOID(putU64(w, cursor->row));
    KEL_TRY_VOID(put(w, ",\"before\":"));
    KEL_TRY_VOID(writeJsonString(w, cursor->before));
    KEL_TRY_VOID(put(w, ",\"after\":"));
    KEL_TRY_VOID(writeJsonString(w, cursor->after));
    KEL_TRY_VOID(put(w, ",\"after_dim\":"));
    KEL_TRY_VOID(putBool(w, cursor->after_dim));
    KEL_TRY_VOID(put(w, "}"));
  }
  // Both members are present either way: they are null together when styles are left out, so the
  // set of keys does not change.
  if (!styles.included()) {
    KEL_TRY_VOID(put(w, ",\"runs\":null,\"style_context\":null"));
  } else {
    KEL_TRY_VOID(put(w, ",\"runs\":["));
    for (std::size_t r = 0; r < styles.runs.size(); ++r) {
      if (r != 0) KEL_TRY_VOID(put(w, ","));
      KEL_TRY_VOID(put(w, "["));
      const auto row = styles.runs[r];
      for (std::size_t k = 0; k < row.size(); ++k) {
        // Checked per run rather than per row, since one row can hold many runs. A row without
        // runs is written as [].
        if (clock() >= deadline_ms) return fail(Error::ScreenTimeout);
        if (k != 0) KEL_TRY_VOID(put(w, ","));
        KEL_TRY_VOID(writeRun(w, row[k]));
      }
      KEL_TRY_VOID(put(w, "]"));
    }
    KEL_TRY_VOID(put(w, "],\"style_context\":"));
    KEL_TRY_VOID(writeStyleContext(w, *styles.context));
  }
  // A document that is finished too late fails as well, even though only its closing brace is
  // still to come.
  if (clock() >= deadline_ms) return fail(Error::ScreenTimeout);
  return put(w, "}\n");
}

Result<std::span<char>> serialize(datastruct::Allocator& alloc, const Metadata& m,
                                  std::span<const std::string_view> lines, const Request& request) {
  // The size limit and output kind are the caller's duty and are asserted, while bad metadata or a
  // wrong number of lines comes back as an error.
  KEL_ASSERT(request.max_bytes >= kMinMaxBytes && request.max_bytes <= kMaxMaxBytes);
  KEL_ASSERT(request.output == Output::plain || request.output == Output::json_v2);
  KEL_TRY_VOID(checkMetadata(m));
  const bool json = request.output == Output::json_v2;
  if (json && !m.screen_hash) return fail(Error::ScreenUnavailable);
  if (lines.size() != m.rows) return fail(Error::ScreenInvalidReply);
  std::size_t sum = 0;
  for (auto line : lines) {
    // Comparing with the room left avoids overflow in the sum, which never exceeds max_bytes. With
    // a limit of 100 and 90 used, a line of 11 bytes is refused.
    if (line.size() > request.max_bytes - sum) return fail(Error::ScreenLimit);
    sum += line.size();
  }
  terminal::formatter::CountingWriter count;
  KEL_TRY_VOID(writeOutput(count, m, lines, json));
  // The raw sum was only a lower bound, because escapes, newlines and JSON framing add bytes: a
  // plain line holding just 0x1b grows from 1 byte to 5.
  if (count.count() > request.max_bytes) return fail(Error::ScreenLimit);
  auto doc = KEL_TRY(allocateDocument(alloc, count.count()));
  terminal::formatter::FixedWriter fw(doc);
  auto written = writeOutput(fw, m, lines, json);
  // The input and code are the same as in the counting pass, so the write must succeed and fill
  // the buffer exactly.
  KEL_ASSERT(written.has_value() && fw.written().size() == doc.size());
  return doc;
}

Result<std::span<char>> serializeProjected(datastruct::Allocator& alloc, const Metadata& m,
                                           std::span<const std::string_view> lines,
                                           const std::optional<CursorLine>& cursor, const Styles& styles,
                                           std::uint32_t max_bytes, std::int64_t deadline_ms, Clock clock) {
  KEL_TRY_VOID(checkMetadata(m));
  // Here a wrong number of lines or a missing hash is a broken precondition, not an error result
  // as in serialize.
  KEL_ASSERT(lines.size() == m.rows && m.screen_hash.has_value());
  KEL_ASSERT(!styles.included() || styles.runs.size() == lines.size());
  terminal::formatter::CountingWriter count;
  // The deadline applies to this measuring pass as well, so a slow document can fail before
  // anything is allocated.
  KEL_TRY_VOID(writeProjected(count, m, lines, cursor, styles, deadline_ms, clock));
  if (count.count() > max_bytes) return fail(Error::ScreenLimit);
  auto doc = KEL_TRY(allocateDocument(alloc, count.count()));
  terminal::formatter::FixedWriter fw(doc);
  auto written = writeProjected(fw, m, lines, cursor, styles, deadline_ms, clock);
  // The clock has moved on since the first pass, so this one can time out although the first did
  // not. The buffer is released before the error is returned, as the caller never receives it.
  if (!written) {
    freeDocument(alloc, doc);
    if (written.error() == Error::ScreenTimeout) return fail(Error::ScreenTimeout);
    KEL_ASSERT(false && "the measured document no longer fits its buffer");
  }
  KEL_ASSERT(fw.written().size() == doc.size());
  return doc;
}

}  // namespace kel::history_screen
