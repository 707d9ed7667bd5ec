// The TOML layer of kel (on toml++): text becomes a tree of Values with a
// precise error report, and source-line locators let configuration errors name
// the line they come from. Used by config (config.toml) and the transport
// configuration (transport.toml).
//
// A parse failure is InvalidSyntax with an optional ParseDetail whose message
// reads "at <line>:<column>: <what>" (line and column set), or
// "invalid UTF-8 at byte pos <n>" (byte_pos set). Values of kinds kel does not
// read (dates and times) fail the conversion; arrays are recorded without
// their elements. No shared state; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::toml {

struct Value;
using Table = std::map<std::string, Value, std::less<>>;
struct Array {};  // the key is recorded, the elements are not kept

struct Value {
  std::variant<std::string, std::int64_t, double, bool, Table, Array> v;

  const std::string* string() const { return std::get_if<std::string>(&v); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v); }
  const double* floating() const { return std::get_if<double>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  const Table* table() const { return std::get_if<Table>(&v); }
  bool isArray() const { return std::holds_alternative<Array>(v); }
};

struct Document {
  Table root;
};

struct ParseDetail {
  std::string message;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::optional<std::uint64_t> byte_pos;
};

// Parses `text`; on failure fills `detail` (when given; a previous detail is
// cleared first) and returns InvalidSyntax.
Result<Document> parseWithErrMsg(std::string_view text, ParseDetail* detail);

// Source-line locators (1-based lines). Lines are split at "\n" and trimmed of
// spaces, tabs and carriage returns; empty lines and comments never match. Key
// paths are dotted; a dot inside double quotes does not split, a backslash in
// quotes protects the next character, and one pair of surrounding quotes is
// removed from each component.
bool lineHasKey(std::string_view line, std::string_view key_path);
std::optional<std::uint32_t> lineOfTopLevelKey(std::string_view text, std::string_view key_path);
std::optional<std::uint32_t> lineOfTableKeyExact(std::string_view text, std::string_view table_path,
                                                 std::string_view key_path);
std::optional<std::uint32_t> lineOfTableKey(std::string_view text, std::string_view table_path,
                                            std::string_view key_path);

}  // namespace kel::toml
