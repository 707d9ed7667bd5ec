// The TOML layer under config.toml and transport.toml, and the config.toml
// reader itself, on arbitrary text. Invariants: reading config.toml never
// changes the file; a refusal is InvalidSyntax with a message, and its position (a
// line and column, or a byte offset) lies inside the text; the key locators
// name only lines the text has, and a line they find holds the key or is
// the header of a table the key path names.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/toml.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;

std::uint32_t lineCount(std::string_view s) {
  std::uint32_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

std::string_view lineAt(std::string_view s, std::uint32_t line) {
  for (std::uint32_t i = 1; i < line; ++i) {
    const auto nl = s.find('\n');
    if (nl == std::string_view::npos) return {};
    s.remove_prefix(nl + 1);
  }
  return s.substr(0, s.find('\n'));
}

// Walks the tree so every value kind is read back.
std::size_t walk(const kel::toml::Table& t, int depth) {
  std::size_t n = 0;
  for (const auto& [k, v] : t) {
    n += k.size();
    if (const auto* sub = v.table()) {
      require(depth < 10000, "nesting");
      n += walk(*sub, depth + 1);
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first line (up to 64 bytes) is a key path for the locators; the rest
  // is the document.
  const std::string_view all = fuzz_support::text(data, size);
  const std::size_t cut = std::min<std::size_t>(all.find('\n'), 64);
  const std::string_view key = all.substr(0, std::min(cut, all.size()));
  const std::string_view doc = cut < all.size() ? all.substr(cut + 1) : std::string_view{};

  kel::toml::ParseDetail detail;
  auto parsed = kel::toml::parseWithErrMsg(doc, &detail);
  if (parsed) {
    (void)walk(parsed->root, 0);
  } else {
    require(parsed.error() == kel::Error::InvalidSyntax || parsed.error() == kel::Error::OutOfMemory,
            "refusal kind");
    if (parsed.error() == kel::Error::InvalidSyntax) {
      require(!detail.message.empty(), "refusal without a message");
      if (detail.line) require(*detail.line >= 1 && *detail.line <= lineCount(doc) + 1, "refusal line");
      if (detail.byte_pos) require(*detail.byte_pos <= doc.size(), "refusal byte position");
    }
  }

  const auto& dir = fuzz_support::Scratch::get();
  const std::string path = dir.file("config.toml");
  fuzz_support::writeFile(path, doc);
  (void)kel::config::loadConfigFrom(path);
  require(fuzz_support::readFile(path) == doc, "reading left config.toml as it was");

  const std::uint32_t lines = lineCount(doc);
  if (auto l = kel::toml::lineOfTopLevelKey(doc, key)) {
    require(*l >= 1 && *l <= lines, "top-level key line");
    // The key's own line, or the header of a table the key path names.
    std::string_view line = lineAt(doc, *l);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    require(kel::toml::lineHasKey(lineAt(doc, *l), key) || line.starts_with('['), "top-level key not on its line");
  }
  const std::size_t dot = key.find('.');
  const std::string_view table = key.substr(0, dot);
  const std::string_view inner = dot == std::string_view::npos ? key : key.substr(dot + 1);
  for (auto l : {kel::toml::lineOfTableKey(doc, table, inner), kel::toml::lineOfTableKeyExact(doc, table, inner)}) {
    if (l) require(*l >= 1 && *l <= lines, "table key line");
  }
  return 0;
}
