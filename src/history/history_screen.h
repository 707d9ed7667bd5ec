// The screen document of `kel history --screen`: the one place that defines
// the bytes of a shell's visible screen as plain text or JSON, and the strict
// check of such a document when it comes back from another host.
//
// Forms (`Output`):
//   plain      one escaped text line per row, each ending in "\n"; a byte
//              below 0x20, 0x7F, "\" , a C1 character (U+0080..U+009F) and
//              every byte of no valid UTF-8 sequence is written as "\xNN"
//   json_v2    {"schema_version":2,"backing_id":..,"screen":..,"cols":..,
//              "rows":..,"cursor_x":..,"cursor_y":..,"cursor_visible":..,
//              "run":"<u64>","revision":"<u64>","screen_hash":"<64 hex>",
//              "lines":[..]} and "\n", no whitespace anywhere
//   json_v3    the same with "schema_version":3 followed by "cursor_line"
//              (null or {"row","before","after","after_dim"}), "runs":null
//              and "style_context":null
//   styled_v3  json_v3 with "runs" (one array of run objects per row) and
//              "style_context" (256-entry palette, default colours, reverse
//              screen)
// JSON strings copy printable characters, escape '"' and '\', write other
// control and C1 characters as \u00NN and a byte of no valid UTF-8 sequence
// as the four characters "\\xNN".
//
// Every document is produced in two passes, a counting pass against the
// byte budget and a writing pass into one buffer of the exact size, so a
// document is either whole or absent. The validator works inside one buffer
// of 4,096 + 8 x max_bytes bytes and sorts every problem into ScreenUnavailable
// (well formed, unusable schema), ScreenInvalidReply or ScreenLimit.
//
// Client process, calling thread; no files, no shared state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "datastruct/allocator.h"
#include "session_host/snapshot.h"
#include "terminal/format/formatter_writer.h"

namespace kel::history_screen {

enum class Output : std::uint8_t { plain = 0, json_v2 = 1, json_v3 = 2, styled_v3 = 3 };

inline constexpr std::uint32_t kMinMaxBytes = 1024;
inline constexpr std::uint32_t kMaxMaxBytes = 1048576;

struct Request {
  std::uint32_t max_bytes = kMaxMaxBytes;
  Output output = Output::plain;
  bool operator==(const Request&) const = default;
};

enum class Screen : std::uint8_t { primary = 0, alternate = 1 };

struct Metadata {
  std::string_view backing_id;
  std::uint64_t run = 0;
  std::uint64_t revision = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t cursor_x = 0;
  std::uint16_t cursor_y = 0;
  Screen screen = Screen::primary;
  bool cursor_visible = false;
  std::optional<snapshot::ScreenHash> screen_hash;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Color {
  enum class Kind : std::uint8_t { default_ = 0, palette = 1, rgb = 2 };
  Kind kind = Kind::default_;
  std::uint8_t index = 0;  // palette only
  Rgb rgb;                 // rgb only

  static Color none() { return {}; }
  static Color palette(std::uint8_t i) { return {Kind::palette, i, {}}; }
  static Color fromRgb(Rgb c) { return {Kind::rgb, 0, c}; }
  // Same kind, and the payload of that kind.
  bool operator==(const Color& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::palette) return index == o.index;
    if (kind == Kind::rgb) return rgb == o.rgb;
    return true;
  }
};

enum class Underline : std::uint8_t { none = 0, single = 1, double_ = 2, curly = 3, dotted = 4, dashed = 5 };

// One stretch of a row's text whose cells share a style.
struct Run {
  std::string_view text;  // a slice of the row's line
  bool faint = false;
  bool bold = false;
  bool italic = false;
  Underline underline = Underline::none;
  bool inverse = false;
  Color fg;
  Color bg;
  Color underline_color;
  bool blink = false;
  bool invisible = false;
  bool strikethrough = false;
  bool overline = false;

  // Every field but `text` equal.
  static bool sameStyle(const Run& a, const Run& b);
};

// The cursor row's line split where the cursor's cell begins.
struct CursorLine {
  std::string_view before;
  std::string_view after;
  std::uint16_t row = 0;
  bool after_dim = false;
};

struct StyleContext {
  std::array<Rgb, 256> palette{};
  Rgb default_fg;
  Rgb default_bg;
  bool reverse_screen = false;
};

// Omitted (json_v3) or included (styled_v3): one run slice per line and the
// style context.
struct Styles {
  std::span<const std::span<const Run>> runs;
  const StyleContext* context = nullptr;
  bool included() const { return context != nullptr; }
  static Styles omitted() { return {}; }
  static Styles with(std::span<const std::span<const Run>> runs, const StyleContext& context) {
    return {runs, &context};
  }
};

// One decoded UTF-8 token: `len` bytes (at least 1) and the scalar value, or
// none for a byte that starts no valid sequence.
struct UnicodeToken {
  std::size_t len = 1;
  std::optional<std::uint32_t> codepoint;
};
UnicodeToken unicodeToken(std::string_view bytes);

// The monotonic millisecond clock the deadlines are read on; tests pass
// their own.
using Clock = std::int64_t (*)();
std::int64_t monotonicMs();

// The plain or schema 2 document, allocated from `alloc` at its exact size:
// ScreenInvalidReply (metadata, line count), ScreenUnavailable (json_v2
// without a screen hash) or ScreenLimit (budget, allocator). The caller frees
// the result with `alloc`. `request.output` must be plain or json_v2.
Result<std::span<char>> serialize(datastruct::Allocator& alloc, const Metadata& metadata,
                                  std::span<const std::string_view> lines, const Request& request);
// Gives a document of serialize or serializeProjected back to `alloc`.
void freeDocument(datastruct::Allocator& alloc, std::span<char> doc);
// The schema 3 document: ScreenInvalidReply, ScreenLimit or ScreenTimeout.
// The caller guarantees `rows` lines, a screen hash and, with styles, one
// run slice per line.
Result<std::span<char>> serializeProjected(datastruct::Allocator& alloc, const Metadata& metadata,
                                           std::span<const std::string_view> lines,
                                           const std::optional<CursorLine>& cursor,
                                           const Styles& styles, std::uint32_t max_bytes,
                                           std::int64_t deadline_ms, Clock clock = monotonicMs);

// The writers; each fails only when the writer does (writeProjected also with
// ScreenTimeout).
using Writer = terminal::formatter::Writer;
Result<void> writeOutput(Writer& w, const Metadata& metadata, std::span<const std::string_view> lines,
                         bool json);
Result<void> writeJsonPrefix(Writer& w, const Metadata& metadata, int version);
Result<void> writeProjected(Writer& w, const Metadata& metadata, std::span<const std::string_view> lines,
                            const std::optional<CursorLine>& cursor, const Styles& styles,
                            std::int64_t deadline_ms, Clock clock = monotonicMs);
Result<void> writeJsonString(Writer& w, std::string_view bytes);
Result<void> writeColor(Writer& w, const Color& color);

// ---- validation of a document from another host ----

// `bytes` is a remote command's standard output, non-empty and ending in
// "\n" (only what precedes it is read). Success, ScreenInvalidReply,
// ScreenUnavailable or ScreenLimit. `output` is json_v2, json_v3 or
// styled_v3; with `expected_backing` the document must name that backing.
Result<void> validateJson(datastruct::Allocator& alloc, std::string_view bytes, std::uint32_t max_bytes,
                          Output output, std::optional<std::string_view> expected_backing);

}  // namespace kel::history_screen
