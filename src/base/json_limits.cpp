/*
 * Puts a JSON text through its limits before handing out a tree. Byte size is tested first, then
 * UTF-8 and nesting on the raw text, and only then is the tree built. A recursive walk adds
 * members and string bytes into one shared Totals and stops at the first limit passed.
 */
#include "base/json_limits.h"

namespace kel::json_limits {
namespace {

struct Totals {
  std::size_t members = 0;
  std::size_t string_bytes = 0;
};

// `depth` counts the containers around `v`, so the root enters with 0. With depth_max 1, an array
// inside the root object arrives with depth 1, and 1 + 1 > 1 refuses it.
bool walk(const strict_json::Value& v, std::size_t depth, const Limits& l, Totals& t) {
  using K = strict_json::Value::Kind;
  auto text = [&](std::string_view s) {
    t.string_bytes += s.size();
    return s.find('\0') == std::string_view::npos && t.string_bytes <= l.string_bytes_max;
  };
  switch (v.kind) {
    case K::String:
      return text(v.text);
    case K::Array:
      if (depth + 1 > l.depth_max) return false;
      for (std::size_t k = 0; k < v.count; ++k)
        if (!walk(v.items[k], depth + 1, l, t)) return false;
      return true;
    case K::Object:
      if (depth + 1 > l.depth_max) return false;
      // Added before the members are visited, so an object over the limit is refused without
      // descending into it.
      t.members += v.count;
      if (t.members > l.members_max) return false;
      for (std::size_t k = 0; k < v.count; ++k) {
        if (!text(v.members[k].name) || !walk(v.members[k].value, depth + 1, l, t)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

Result<strict_json::Tree> parseObject(std::string_view text, const Limits& limits) {
  if (text.size() > limits.bytes_max) return fail(Error::PayloadTooLarge);
  if (!strict_json::validUtf8(text) || !strict_json::bounded(text, limits.depth_max)) {
    return fail(Error::InvalidDocument);
  }
  auto tree = strict_json::parseTree(text);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidDocument);
  Totals t;
  if (tree->root().kind != strict_json::Value::Kind::Object || !walk(tree->root(), 0, limits, t)) {
    return fail(Error::InvalidDocument);
  }
  return tree;
}

}  // namespace kel::json_limits
