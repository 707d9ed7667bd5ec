/*
 * Turns TOML text into the Value tree and, separately, finds the source line of a key by scanning
 * the raw text. parseWithErrMsg checks the encoding, lets toml++ parse, then copies the result
 * through convertTable, so no toml++ type leaves this code and its exceptions become Results. The
 * locators never look at the parsed tree: eachLine hands them trimmed lines, and they compare
 * dotted paths component by component. lineOfTableKey builds on the other two locators, trying the
 * narrowest reading of a path first.
 */
#include "base/toml.h"

#include <fmt/format.h>

// toml++ in its header-only mode: the parser is compiled here, once, instead
// of coming from Debian's shared libtomlplusplus, which would bring the
// shared C++ runtime into a kel that links its own. Its internal assertions
// stay off in every build, as in Debian's library (built with NDEBUG): some
// fire on malformed input ("\n[\n" trips one in parse_key), and bad bytes
// from a file become an Error, never an abort.
#define TOML_HEADER_ONLY 1
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include <vector>

#include "base/text_sanitize.h"

namespace kel::toml {

namespace {

// The offset of the first byte that starts no valid UTF-8 sequence, if any.
std::optional<std::size_t> firstInvalidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto len = text_sanitize::sequenceLength(static_cast<std::uint8_t>(text[i]));
    // The length is compared with what is left before substr, so a sequence cut off by the end of
    // the text is reported at its first byte: "ab" followed by a lone C3 gives 2.
    if (!len || *len > text.size() - i || !text_sanitize::decodeSequence(text.substr(i, *len))) return i;
    i += *len;
  }
  return std::nullopt;
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Tried in the order boolean, integer, float, string; tables recursively;
// arrays without contents; anything else (dates and times) fails.
Result<Table> convertTable(const ::toml::table& in) {
  Table out;
  for (const auto& [key, node] : in) {
    Value v;
    // value_exact never converts between kinds, so 1 stays an integer and 1.0 a double.
    if (auto b = node.value_exact<bool>()) {
      v.v = *b;
    } else if (auto i = node.value_exact<std::int64_t>()) {
      v.v = *i;
    } else if (auto d = node.value_exact<double>()) {
      v.v = *d;
    } else if (auto s = node.value_exact<std::string>()) {
      v.v = std::move(*s);
    } else if (const auto* t = node.as_table()) {
      // A failure in a nested table ends the whole conversion; no partial tree is returned.
      v.v = KEL_TRY(convertTable(*t));
    } else if (node.is_array()) {
      // Elements are not visited, so a date inside an array does not fail the conversion as a date
      // directly under a key does.
      v.v = Array{};
    } else {
      return fail(Error::InvalidSyntax);
    }
    out.emplace(std::string(key.str()), std::move(v));
  }
  return out;
}

std::string_view trimLine(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Components of a dotted key path.
std::vector<std::string_view> components(std::string_view path) {
  // The components are views into the path, so its text must outlive them. Quotes are stripped but
  // escapes stay as written: a."b.c" gives a and b.c.
  std::vector<std::string_view> out;
  bool quoted = false, escaped = false;
  std::size_t start = 0;
  auto push = [&](std::size_t end) {
    std::string_view c = path.substr(start, end - start);
    while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
    if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
    out.push_back(c);
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (quoted) {
      if (escaped) {
        // The protected character is consumed here, so an escaped quote does not close the quoted
        // part.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '.') {
      push(i);
      start = i + 1;
    }
  }
  // The last component has no dot after it. An empty path therefore yields one empty component,
  // never an empty list.
  push(path.size());
  return out;
}

// Spacing around dots and surrounding quotes make no difference: a . "b" equals a.b.
bool samePath(std::string_view a, std::string_view b) { return components(a) == components(b); }

// Walks the significant lines: fn(line number, trimmed line) returns true to stop.
template <class F>
std::optional<std::uint32_t> eachLine(std::string_view text, F&& fn) {
  std::uint32_t number = 0;
  std::size_t at = 0;
  // The bound is inclusive because a final newline leaves at equal to the size; that last empty
  // line is skipped and the missing newline ends the loop.
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = trimLine(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    // Counted before the filter, so blank lines and comments still take a number and the result
    // matches the source.
    ++number;
    if (!line.empty() && line.front() != '#' && fn(line)) return number;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

bool isTableHeader(std::string_view line) { return line.starts_with('[') && !line.starts_with("[["); }

std::string_view headerName(std::string_view line) {
  // Stopping at the bracket drops a trailing comment: "[a.b] # x" gives a.b. Without a bracket the
  // rest of the line is the name.
  std::size_t close = line.find(']');
  return line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
}

// Joins "a" "." "b" into a 512-byte budget; none when it does not fit.
std::optional<std::string> joined(std::string_view a, std::string_view b) {
  if (a.size() + 1 + b.size() > 512) return std::nullopt;
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a).append(".").append(b);
  return s;
}

}  // namespace

Result<Document> parseWithErrMsg(std::string_view text, ParseDetail* detail) {
  if (detail) *detail = ParseDetail{};
  auto failWith = [&](std::string message, std::optional<std::uint32_t> line, std::optional<std::uint32_t> column,
                      std::optional<std::uint64_t> byte_pos) -> Result<Document> {
    if (detail) {
      detail->message = std::string(trimEnd(message));
      detail->line = line;
      detail->column = column;
      detail->byte_pos = byte_pos;
    }
    return fail(Error::InvalidSyntax);
  };
  try {
    // Checked before parsing so that bad bytes are reported by offset, with no line or column.
    if (auto bad = firstInvalidUtf8(text)) {
      return failWith(fmt::format("invalid UTF-8 at byte pos {}", *bad), std::nullopt, std::nullopt, *bad);
    }
    ::toml::table parsed = ::toml::parse(text);
    Document doc;
    auto root = convertTable(parsed);
    // The converter does not say which value it refused, so this message carries no position.
    if (!root) return failWith("unsupported value type", std::nullopt, std::nullopt, std::nullopt);
    doc.root = std::move(*root);
    return doc;
  } catch (const ::toml::parse_error& e) {
    auto line = static_cast<std::uint32_t>(e.source().begin.line);
    auto column = static_cast<std::uint32_t>(e.source().begin.column);
    return failWith(fmt::format("at {}:{}: {}", line, column, e.description()), line, column, std::nullopt);
  } catch (const std::bad_alloc&) {
    // The detail stays cleared here: running out of memory says nothing about the text.
    return fail(Error::OutOfMemory);
  }
}

bool lineHasKey(std::string_view line, std::string_view key_path) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  auto have = components(trimLine(line.substr(0, eq)));
  auto want = components(key_path);
  // A key path matches as a prefix: "a" is found in "a.b = 1", since that line also defines a. The
  // size check keeps the loop inside have.
  if (want.size() > have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != have[i]) return false;
  }
  return true;
}

std::optional<std::uint32_t> lineOfTopLevelKey(std::string_view text, std::string_view key_path) {
  return eachLine(text, [&](std::string_view line) {
    if (isTableHeader(line)) {
      std::string_view name = trimLine(headerName(line));
      if (samePath(name, key_path)) return true;
      auto have = components(name), want = components(key_path);
      // A header below the path counts too, because [a.b] brings a into being. The size comparison
      // must come first: std::equal reads want.size() elements from have without a bound of its
      // own.
      return have.size() > want.size() && std::equal(want.begin(), want.end(), have.begin());
    }
    return lineHasKey(line, key_path);
  });
}

std::optional<std::uint32_t> lineOfTableKeyExact(std::string_view text, std::string_view table_path,
                                                 std::string_view key_path) {
  // An empty table path means the root table, which is in force until the first header.
  bool in_table = table_path.empty();
  return eachLine(text, [&](std::string_view line) {
    if (isTableHeader(line)) {
      // Each header decides anew, so a table is left as soon as another begins; the header line
      // itself is never the answer.
      in_table = samePath(trimLine(headerName(line)), table_path);
      return false;
    }
    return in_table && lineHasKey(line, key_path);
  });
}

// The same key can be written in several ways, so the path is split ever further to the left. For
// table a.b and key c it looks for c under [a.b], then b.c under [a], and last for a.b.c through
// lineOfTopLevelKey.
std::optional<std::uint32_t> lineOfTableKey(std::string_view text, std::string_view table_path,
                                            std::string_view key_path) {
  if (auto line = lineOfTableKeyExact(text, table_path, key_path)) return line;
  // Dots of the table path outside quotes, at most 16, tried from the last.
  std::vector<std::size_t> dots;
  bool quoted = false, escaped = false;
  for (std::size_t i = 0; i < table_path.size() && dots.size() < 16; ++i) {
    char c = table_path[i];
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '.') {
      dots.push_back(i);
    }
  }
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    auto key = joined(table_path.substr(*it + 1), key_path);
    // Later splits make the key longer still, so once one does not fit, the rest are skipped as
    // well.
    if (!key) continue;
    if (auto line = lineOfTableKeyExact(text, table_path.substr(0, *it), *key)) return line;
  }
  auto full = joined(table_path, key_path);
  if (!full) return std::nullopt;
  return lineOfTopLevelKey(text, *full);
}

}  // namespace kel::toml
