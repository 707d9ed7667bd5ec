// Strict validation of a screen document that came back from another host.
// Every decoded value (strings, arrays, records) lives in one arena carved
// from a single working buffer; running out of it is a limit, any other
// failure a malformed reply. Arrays are counted by a skipping pass before
// their elements are parsed, so each is allocated once at its exact length.
#include <algorithm>
#include <bitset>
#include <cstring>
#include <new>

#include "base/assert.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "history/history_screen.h"
#include "state/shell_identity.h"

namespace kel::history_screen {
namespace {

constexpr std::size_t kMaxDepth = 64;

class Arena {
 public:
  Arena(char* base, std::size_t cap) : base_(base), cap_(cap) {}
  void reset() { used_ = 0; }
  // Room for `n` objects of T, uninitialised (T is trivially copyable), or
  // ScreenLimit.
  template <class T>
  Result<T*> take(std::size_t n) {
    const std::size_t align = alignof(T);
    std::size_t at = (used_ + align - 1) / align * align;
    if (at > cap_ || n > (cap_ - at) / sizeof(T)) return fail(Error::ScreenLimit);
    used_ = at + n * sizeof(T);
    return reinterpret_cast<T*>(base_ + at);
  }

 private:
  char* base_;
  std::size_t cap_;
  std::size_t used_ = 0;
};

Error invalid() { return Error::ScreenInvalidReply; }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    ws();
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  Result<void> expect(char c) {
    if (!eat(c)) return fail(invalid());
    return {};
  }
  bool literal(std::string_view word) {
    ws();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A number token of digits only: its value, or invalid when it has a
  // sign, fraction or exponent, a leading zero, or does not fit 64 bits.
  Result<std::uint64_t> digits() {
    ws();
    const std::size_t start = i_;
    std::uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (v > (UINT64_MAX - d) / 10) return fail(invalid());
      v = v * 10 + d;
      ++i_;
    }
    const std::size_t n = i_ - start;
    if (n == 0 || (n > 1 && s_[start] == '0')) return fail(invalid());
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E' || next == '-' || next == '+') return fail(invalid());
    return v;
  }

  // A JSON string decoded into `out` (when given); returns its length. With
  // `out` null the string is only checked.
  Result<std::size_t> string(char* out, std::size_t room) {
    ws();
    if (peek() != '"') return fail(invalid());
    ++i_;
    std::size_t n = 0;
    auto emit = [&](std::string_view bytes) -> Result<void> {
      if (out != nullptr) {
        if (bytes.size() > room - n) return fail(Error::ScreenLimit);
        std::memcpy(out + n, bytes.data(), bytes.size());
      }
      n += bytes.size();
      return {};
    };
    for (;;) {
      if (atEnd()) return fail(invalid());
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return n;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail(invalid());
      if (c != '\\') {
        std::size_t j = i_;
        while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
        KEL_TRY_VOID(emit(s_.substr(i_, j - i_)));
        i_ = j;
        continue;
      }
      ++i_;
      if (atEnd()) return fail(invalid());
      const char e = s_[i_++];
      char one = 0;
      switch (e) {
        case '"': one = '"'; break;
        case '\\': one = '\\'; break;
        case '/': one = '/'; break;
        case 'b': one = '\b'; break;
        case 'f': one = '\f'; break;
        case 'n': one = '\n'; break;
        case 'r': one = '\r'; break;
        case 't': one = '\t'; break;
        case 'u': {
          std::uint32_t cp = KEL_TRY(hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fail(invalid());
            i_ += 2;
            const std::uint32_t lo = KEL_TRY(hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(invalid());
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(invalid());
          }
          char buf[utf8::kSequenceMax];
          const std::size_t len = utf8::encode(cp, buf);
          KEL_TRY_VOID(emit({buf, len}));
          continue;
        }
        default: return fail(invalid());
      }
      KEL_TRY_VOID(emit({&one, 1}));
    }
  }

  // Skips one value of any kind, checking its grammar; allocates nothing.
  Result<void> skipValue(std::size_t depth) {
    if (depth > kMaxDepth) return fail(Error::ScreenLimit);
    ws();
    const char c = peek();
    if (c == '{') {
      ++i_;
      if (eat('}')) return {};
      do {
        KEL_TRY(string(nullptr, 0));
        KEL_TRY_VOID(expect(':'));
        KEL_TRY_VOID(skipValue(depth + 1));
      } while (eat(','));
      return expect('}');
    }
    if (c == '[') {
      ++i_;
      if (eat(']')) return {};
      do KEL_TRY_VOID(skipValue(depth + 1));
      while (eat(','));
      return expect(']');
    }
    if (c == '"') {
      KEL_TRY(string(nullptr, 0));
      return {};
    }
    if (literal("true") || literal("false") || literal("null")) return {};
    if (c == '-' || (c >= '0' && c <= '9')) return skipNumber();
    return fail(invalid());
  }

  // The number of elements of the array that starts here; the scanner does
  // not move.
  Result<std::size_t> countElements() {
    Scanner probe = *this;
    KEL_TRY_VOID(probe.expect('['));
    if (probe.eat(']')) return std::size_t{0};
    std::size_t n = 0;
    do {
      KEL_TRY_VOID(probe.skipValue(1));
      ++n;
    } while (probe.eat(','));
    KEL_TRY_VOID(probe.expect(']'));
    return n;
  }

 private:
  Result<std::uint32_t> hex4() {
    if (s_.size() - i_ < 4) return fail(invalid());
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      const int d = hex::digitValue(h);
      if (d < 0) return fail(invalid());
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }
  Result<void> skipNumber() {
    if (peek() == '-') ++i_;
    auto isDigit = [&] { return peek() >= '0' && peek() <= '9'; };
    if (!isDigit()) return fail(invalid());
    if (peek() == '0') {
      ++i_;
    } else {
      while (isDigit()) ++i_;
    }
    if (peek() == '.') {
      ++i_;
      if (!isDigit()) return fail(invalid());
      while (isDigit()) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!isDigit()) return fail(invalid());
      while (isDigit()) ++i_;
    }
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// A member name, decoded into a small buffer; longer names match nothing.
Result<std::string_view> memberName(Scanner& sc, std::array<char, 32>& buf) {
  Scanner probe = sc;
  auto fits = probe.string(buf.data(), buf.size());
  if (fits) {
    sc = probe;
    return std::string_view(buf.data(), *fits);
  }
  if (fits.error() != Error::ScreenLimit) return fail(fits.error());
  KEL_TRY(sc.string(nullptr, 0));
  return std::string_view("\x01");  // no member has this name
}

// Walks an object's members; `member(index)` parses the value of the name
// at `index` in `names`. Unknown, repeated and missing names are invalid.
template <class F>
Result<void> strictObject(Scanner& sc, std::span<const std::string_view> names, F&& member) {
  KEL_TRY_VOID(sc.expect('{'));
  std::bitset<32> seen;
  KEL_ASSERT(names.size() <= seen.size());
  if (!sc.eat('}')) {
    do {
      std::array<char, 32> buf;
      const auto name = KEL_TRY(memberName(sc, buf));
      const auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) return fail(invalid());
      const auto idx = static_cast<std::size_t>(it - names.begin());
      if (seen.test(idx)) return fail(invalid());
      seen.set(idx);
      KEL_TRY_VOID(sc.expect(':'));
      KEL_TRY_VOID(member(idx));
    } while (sc.eat(','));
    KEL_TRY_VOID(sc.expect('}'));
  }
  if (seen.count() != names.size()) return fail(invalid());
  return {};
}

struct Parser {
  Scanner sc;
  Arena& arena;

  Result<std::uint64_t> number(std::uint64_t max) {
    const auto v = KEL_TRY(sc.digits());
    if (v > max) return fail(invalid());
    return v;
  }
  Result<bool> boolean() {
    if (sc.literal("true")) return true;
    if (sc.literal("false")) return false;
    return fail(invalid());
  }
  bool null() { return sc.literal("null"); }
  // A decoded string; its bytes are never longer than its JSON text.
  Result<std::string_view> string() {
    Scanner probe = sc;
    const std::size_t len = KEL_TRY(probe.string(nullptr, 0));
    char* out = KEL_TRY(arena.take<char>(len));
    const std::size_t n = KEL_TRY(sc.string(out, len));
    return std::string_view(out, n);
  }
  template <std::size_t N>
  Result<std::size_t> oneOf(const std::array<std::string_view, N>& options) {
    std::array<char, 32> buf;
    const auto name = KEL_TRY(memberName(sc, buf));
    const auto it = std::find(options.begin(), options.end(), name);
    if (it == options.end()) return fail(invalid());
    return static_cast<std::size_t>(it - options.begin());
  }
  Result<std::span<std::string_view>> lines() {
    const std::size_t n = KEL_TRY(sc.countElements());
    auto* out = KEL_TRY(arena.take<std::string_view>(n));
    KEL_TRY_VOID(sc.expect('['));
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) KEL_TRY_VOID(sc.expect(','));
      out[i] = KEL_TRY(string());
    }
    KEL_TRY_VOID(sc.expect(']'));
    return std::span<std::string_view>(out, n);
  }
  Result<Rgb> rgb() {
    static constexpr std::array<std::string_view, 3> kNames = {"r", "g", "b"};
    Rgb c;
    KEL_TRY_VOID(strictObject(sc, kNames, [&](std::size_t i) -> Result<void> {
      const auto v = static_cast<std::uint8_t>(KEL_TRY(number(255)));
      (i == 0 ? c.r : i == 1 ? c.g : c.b) = v;
      return {};
    }));
    return c;
  }
  Result<Color> color() {
    static constexpr std::array<std::string_view, 5> kNames = {"kind", "index", "r", "g", "b"};
    static constexpr std::array<std::string_view, 3> kKinds = {"default", "palette", "rgb"};
    // Every member is optional here; which ones must appear depends on the kind.
    KEL_TRY_VOID(sc.expect('{'));
    std::optional<std::size_t> kind;
    std::array<std::optional<std::uint8_t>, 4> bytes;  // index, r, g, b
    if (!sc.eat('}')) {
      do {
        std::array<char, 32> buf;
        const auto name = KEL_TRY(memberName(sc, buf));
        const auto it = std::find(kNames.begin(), kNames.end(), name);
        if (it == kNames.end()) return fail(invalid());
        KEL_TRY_VOID(sc.expect(':'));
        const auto idx = static_cast<std::size_t>(it - kNames.begin());
        if (idx == 0) {
          if (kind) return fail(invalid());
          kind = KEL_TRY(oneOf(kKinds));
        } else {
          if (bytes[idx - 1]) return fail(invalid());
          bytes[idx - 1] = static_cast<std::uint8_t>(KEL_TRY(number(255)));
        }
      } while (sc.eat(','));
      KEL_TRY_VOID(sc.expect('}'));
    }
    if (!kind) return fail(invalid());
    const bool has_index = bytes[0].has_value();
    const bool has_rgb = bytes[1] && bytes[2] && bytes[3];
    const bool any_rgb = bytes[1] || bytes[2] || bytes[3];
    switch (*kind) {
      case 0:
        if (has_index || any_rgb) return fail(invalid());
        return Color::none();
      case 1:
        if (!has_index || any_rgb) return fail(invalid());
        return Color::palette(*bytes[0]);
      default:
        if (has_index || !has_rgb) return fail(invalid());
        return Color::fromRgb({*bytes[1], *bytes[2], *bytes[3]});
    }
  }
  Result<std::optional<CursorLine>> cursorLine() {
    if (null()) return std::optional<CursorLine>();
    static constexpr std::array<std::string_view, 4> kNames = {"row", "before", "after", "after_dim"};
    CursorLine c;
    KEL_TRY_VOID(strictObject(sc, kNames, [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: c.row = static_cast<std::uint16_t>(KEL_TRY(number(65535))); break;
        case 1: c.before = KEL_TRY(string()); break;
        case 2: c.after = KEL_TRY(string()); break;
        default: c.after_dim = KEL_TRY(boolean()); break;
      }
      return {};
    }));
    return std::optional<CursorLine>(c);
  }
  Result<Run> run() {
    static constexpr std::array<std::string_view, 13> kNames = {
        "text", "faint", "bold", "italic", "underline", "inverse", "fg",
        "bg", "underline_color", "blink", "invisible", "strikethrough", "overline"};
    static constexpr std::array<std::string_view, 6> kUnderlines = {"none",   "single", "double",
                                                                    "curly",  "dotted", "dashed"};
    Run r;
    KEL_TRY_VOID(strictObject(sc, kNames, [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: r.text = KEL_TRY(string()); break;
        case 1: r.faint = KEL_TRY(boolean()); break;
        case 2: r.bold = KEL_TRY(boolean()); break;
        case 3: r.italic = KEL_TRY(boolean()); break;
        case 4: r.underline = static_cast<Underline>(KEL_TRY(oneOf(kUnderlines))); break;
        case 5: r.inverse = KEL_TRY(boolean()); break;
        case 6: r.fg = KEL_TRY(color()); break;
        case 7: r.bg = KEL_TRY(color()); break;
        case 8: r.underline_color = KEL_TRY(color()); break;
        case 9: r.blink = KEL_TRY(boolean()); break;
        case 10: r.invisible = KEL_TRY(boolean()); break;
        case 11: r.strikethrough = KEL_TRY(boolean()); break;
        default: r.overline = KEL_TRY(boolean()); break;
      }
      return {};
    }));
    return r;
  }
  Result<std::optional<std::span<std::span<const Run>>>> runs() {
    using Out = std::optional<std::span<std::span<const Run>>>;
    if (null()) return Out();
    const std::size_t rows = KEL_TRY(sc.countElements());
    auto* slots = KEL_TRY(arena.take<std::span<const Run>>(rows));
    KEL_TRY_VOID(sc.expect('['));
    for (std::size_t r = 0; r < rows; ++r) {
      if (r != 0) KEL_TRY_VOID(sc.expect(','));
      const std::size_t n = KEL_TRY(sc.countElements());
      Run* row = KEL_TRY(arena.take<Run>(n));
      KEL_TRY_VOID(sc.expect('['));
      for (std::size_t k = 0; k < n; ++k) {
        if (k != 0) KEL_TRY_VOID(sc.expect(','));
        new (row + k) Run(KEL_TRY(run()));
      }
      KEL_TRY_VOID(sc.expect(']'));
      new (slots + r) std::span<const Run>(row, n);
    }
    KEL_TRY_VOID(sc.expect(']'));
    return Out(std::span<std::span<const Run>>(slots, rows));
  }
  Result<const StyleContext*> styleContext() {
    if (null()) return static_cast<const StyleContext*>(nullptr);
    static constexpr std::array<std::string_view, 4> kNames = {"palette", "default_fg", "default_bg",
                                                               "reverse_screen"};
    StyleContext* c = KEL_TRY(arena.take<StyleContext>(1));
    new (c) StyleContext();
    KEL_TRY_VOID(strictObject(sc, kNames, [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: {
          if (KEL_TRY(sc.countElements()) != 256) return fail(invalid());
          KEL_TRY_VOID(sc.expect('['));
          for (std::size_t k = 0; k < 256; ++k) {
            if (k != 0) KEL_TRY_VOID(sc.expect(','));
            c->palette[k] = KEL_TRY(rgb());
          }
          return sc.expect(']');
        }
        case 1: c->default_fg = KEL_TRY(rgb()); break;
        case 2: c->default_bg = KEL_TRY(rgb()); break;
        default: c->reverse_screen = KEL_TRY(boolean()); break;
      }
      return {};
    }));
    return static_cast<const StyleContext*>(c);
  }
  Result<void> end() {
    sc.ws();
    if (!sc.atEnd()) return fail(invalid());
    return {};
  }
};

// A typed reply; which members it has depends on its schema version (1: the
// legacy form without a hash, 2, 3 with the projection).
struct Reply {
  std::uint8_t version = 0;
  std::string_view backing_id;
  Screen screen = Screen::primary;
  std::uint16_t cols = 0, rows = 0, cursor_x = 0, cursor_y = 0;
  bool cursor_visible = false;
  std::string_view run, revision, screen_hash;
  std::span<std::string_view> lines;
  std::optional<CursorLine> cursor_line;
  std::optional<std::span<std::span<const Run>>> runs;
  const StyleContext* style_context = nullptr;
};

Result<Reply> parseReply(Parser& p, std::uint8_t version) {
  static constexpr std::array<std::string_view, 15> kAll = {
      "schema_version", "backing_id",  "screen", "cols",       "rows",
      "cursor_x",       "cursor_y",    "cursor_visible", "run", "revision",
      "lines",          "screen_hash", "cursor_line",    "runs", "style_context"};
  const std::size_t count = version == 1 ? 11 : version == 2 ? 12 : 15;
  static constexpr std::array<std::string_view, 2> kScreens = {"primary", "alternate"};
  Reply r;
  KEL_TRY_VOID(strictObject(p.sc, std::span(kAll.data(), count), [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: r.version = static_cast<std::uint8_t>(KEL_TRY(p.number(255))); break;
      case 1: r.backing_id = KEL_TRY(p.string()); break;
      case 2: r.screen = static_cast<Screen>(KEL_TRY(p.oneOf(kScreens))); break;
      case 3: r.cols = static_cast<std::uint16_t>(KEL_TRY(p.number(65535))); break;
      case 4: r.rows = static_cast<std::uint16_t>(KEL_TRY(p.number(65535))); break;
      case 5: r.cursor_x = static_cast<std::uint16_t>(KEL_TRY(p.number(65535))); break;
      case 6: r.cursor_y = static_cast<std::uint16_t>(KEL_TRY(p.number(65535))); break;
      case 7: r.cursor_visible = KEL_TRY(p.boolean()); break;
      case 8: r.run = KEL_TRY(p.string()); break;
      case 9: r.revision = KEL_TRY(p.string()); break;
      case 10: r.lines = KEL_TRY(p.lines()); break;
      case 11: r.screen_hash = KEL_TRY(p.string()); break;
      case 12: r.cursor_line = KEL_TRY(p.cursorLine()); break;
      case 13: r.runs = KEL_TRY(p.runs()); break;
      default: r.style_context = KEL_TRY(p.styleContext()); break;
    }
    return {};
  }));
  KEL_TRY_VOID(p.end());
  return r;
}

// 1 to 20 decimal digits without a leading zero, fitting 64 bits.
bool counterText(std::string_view s) {
  if (s.empty() || s.size() > 20 || s[0] < '1' || s[0] > '9') return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

Result<void> validateDocument(const Reply& r, std::optional<std::string_view> expected_backing) {
  const bool ok = r.lines.size() == r.rows && counterText(r.run) && counterText(r.revision) &&
                  shell_identity::parseSplitBackingId(r.backing_id).has_value() && r.rows >= 1 &&
                  r.rows <= 200 && r.cols >= 1 && r.cols <= 400 && r.cursor_x < r.cols &&
                  r.cursor_y < r.rows && (!expected_backing || r.backing_id == *expected_backing);
  if (!ok) return fail(invalid());
  return {};
}

Result<void> checkScreenHash(std::string_view h) {
  if (h.size() != 64 || !hex::isLowerHex(h)) return fail(invalid());
  return {};
}

bool onlySpaces(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
}

Result<void> validateProjection(const Reply& r) {
  if (r.cursor_line) {
    const CursorLine& c = *r.cursor_line;
    if (!r.cursor_visible || c.row != r.cursor_y || c.row >= r.rows) return fail(invalid());
    const std::string_view line = r.lines[c.row];
    if (!line.starts_with(c.before) || line.substr(c.before.size()) != c.after) return fail(invalid());
    if (c.after_dim && onlySpaces(c.after)) return fail(invalid());
  }
  if (r.runs.has_value() != (r.style_context != nullptr)) return fail(invalid());
  if (!r.runs) return {};
  const auto& rows = *r.runs;
  if (rows.size() != r.rows) return fail(invalid());
  for (std::size_t y = 0; y < rows.size(); ++y) {
    const auto row = rows[y];
    if (row.size() > r.cols) return fail(invalid());
    const std::string_view line = r.lines[y];
    std::size_t at = 0;
    for (std::size_t k = 0; k < row.size(); ++k) {
      const auto text = row[k].text;
      if (text.empty() || line.substr(at, text.size()) != text) return fail(invalid());
      if (k > 0 && Run::sameStyle(row[k - 1], row[k])) return fail(invalid());
      at += text.size();
    }
    if (at != line.size()) return fail(invalid());
  }
  if (r.cursor_line) {
    const std::size_t cut = r.cursor_line->before.size();
    bool visible = false, all_dim = true;
    std::size_t at = 0;
    for (const Run& run : rows[r.cursor_line->row]) {
      const std::size_t start = at, end = at + run.text.size();
      at = end;
      if (end <= cut || run.invisible) continue;
      const std::string_view part = run.text.substr(start < cut ? cut - start : 0);
      if (onlySpaces(part)) continue;
      visible = true;
      if (!(run.faint || run.fg == Color::palette(8))) all_dim = false;
    }
    if ((visible && all_dim) != r.cursor_line->after_dim) return fail(invalid());
  }
  return {};
}

// The value of the top-level "schema_version", all other members skipped.
Result<std::uint64_t> versionPass(std::string_view text) {
  Scanner sc(text);
  KEL_TRY_VOID(sc.expect('{'));
  std::optional<std::uint64_t> version;
  if (!sc.eat('}')) {
    do {
      std::array<char, 32> buf;
      const auto name = KEL_TRY(memberName(sc, buf));
      KEL_TRY_VOID(sc.expect(':'));
      if (name == "schema_version") {
        if (version) return fail(invalid());
        version = KEL_TRY(sc.digits());
      } else {
        KEL_TRY_VOID(sc.skipValue(1));
      }
    } while (sc.eat(','));
    KEL_TRY_VOID(sc.expect('}'));
  }
  sc.ws();
  if (!sc.atEnd() || !version) return fail(invalid());
  return *version;
}

Result<void> genericObject(std::string_view text) {
  Scanner sc(text);
  sc.ws();
  if (sc.peek() != '{') return fail(invalid());
  KEL_TRY_VOID(sc.skipValue(0));
  sc.ws();
  if (!sc.atEnd()) return fail(invalid());
  return {};
}

Result<void> validateIn(Arena& arena, std::string_view text, Output output,
                        std::optional<std::string_view> expected_backing) {
  const std::uint64_t version = KEL_TRY(versionPass(text));
  if (version == 0) return fail(invalid());
  if (version >= 4) {
    KEL_TRY_VOID(genericObject(text));
    return fail(Error::ScreenUnavailable);
  }
  arena.reset();
  Parser p{Scanner(text), arena};
  const Reply r = KEL_TRY(parseReply(p, static_cast<std::uint8_t>(version)));
  if (version == 1) {
    KEL_TRY_VOID(validateDocument(r, expected_backing));
    return fail(Error::ScreenUnavailable);
  }
  KEL_TRY_VOID(checkScreenHash(r.screen_hash));
  KEL_TRY_VOID(validateDocument(r, expected_backing));
  if (version == 2) {
    if (output == Output::json_v2) return {};
    return fail(Error::ScreenUnavailable);
  }
  KEL_TRY_VOID(validateProjection(r));
  if (output == Output::json_v2) return fail(Error::ScreenUnavailable);
  const bool styled = r.runs.has_value();
  if ((output == Output::styled_v3) != styled) return fail(invalid());
  return {};
}

}  // namespace

Result<void> validateJson(datastruct::Allocator& alloc, std::string_view bytes, std::uint32_t max_bytes,
                          Output output, std::optional<std::string_view> expected_backing) {
  KEL_ASSERT(!bytes.empty() && bytes.back() == '\n');
  KEL_ASSERT(output != Output::plain);
  const std::string_view text = bytes.substr(0, bytes.size() - 1);
  for (std::size_t i = 0; i < text.size();) {
    const auto t = unicodeToken(text.substr(i));
    if (!t.codepoint || *t.codepoint < 0x20 || (*t.codepoint >= 0x7F && *t.codepoint <= 0x9F))
      return fail(invalid());
    i += t.len;
  }
  const std::size_t cap = 4096 + std::size_t{8} * max_bytes;
  void* buf = alloc.alloc(cap, alignof(std::max_align_t));
  if (buf == nullptr) return fail(Error::ScreenLimit);
  Arena arena(static_cast<char*>(buf), cap);
  auto r = validateIn(arena, text, output, expected_backing);
  alloc.free(buf, cap, alignof(std::max_align_t));
  return r;
}

}  // namespace kel::history_screen
