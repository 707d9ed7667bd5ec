// Strict JSON on arbitrary bytes: never crashes, a document is accepted
// only when it passes the nesting pre-scan and is valid UTF-8, and the named
// tree reader agrees with the tree reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strict_json.h"

namespace {

struct Inner {
  std::uint64_t n = 0;
  std::optional<std::string> s;
  static constexpr auto jsonFields() {
    using kel::strict_json::field;
    return std::tuple{field<&Inner::n>("n"), field<&Inner::s>("s", kel::strict_json::kHasDefault)};
  }
};

struct Doc {
  std::vector<Inner> items;
  std::array<std::uint8_t, 4> id{};
  std::variant<kel::strict_json::Tagged<"a", Inner>, kel::strict_json::Tagged<"b", std::int8_t>> u;
  static constexpr auto jsonFields() {
    using kel::strict_json::field;
    using kel::strict_json::kHasDefault;
    return std::tuple{field<&Doc::items>("items"), field<&Doc::id>("id", kHasDefault),
                      field<&Doc::u>("u", kHasDefault)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool loose : {false, true}) {
    kel::strict_json::Options o{.depth_max = loose ? 8192u : 6u, .ignore_unknown_fields = loose};
    auto r = kel::strict_json::parse<Doc>(text, o);
    if (r) {
      if (!kel::strict_json::bounded(text, o.depth_max) || !kel::strict_json::validUtf8(text)) __builtin_trap();
    } else if (r.error() != kel::Error::InvalidDocument && r.error() != kel::Error::OutOfMemory) {
      __builtin_trap();
    }
  }
  // The named reader accepts exactly what the tree reader accepts, and names
  // every refusal.
  auto tree = kel::strict_json::parseTree(text);
  auto named = kel::strict_json::parseTreeDetailed(text);
  if (tree.has_value() != named.has_value()) __builtin_trap();
  if (!named && named.error() != kel::Error::DuplicateField && named.error() != kel::Error::SyntaxError &&
      named.error() != kel::Error::UnexpectedEndOfInput && named.error() != kel::Error::OutOfMemory) {
    __builtin_trap();
  }
  return 0;
}
