/*
 * Turns bytes into a parsed tree within a caller's limits and reads typed members out of it.
 * Checks on the whole text come first, then the tree is built, then one recursive walk totals its
 * members and string bytes. The accessors look members up by name in that tree, and a missing
 * member or a wrong kind becomes InvalidShape. Object views point into the tree, so the Parsed
 * that owns it must outlive them.
 */
#include "app/presentation_json.h"

#include <charconv>

namespace kel::presentation_json {

namespace {

using Kind = Value::Kind;

// Holds running totals for one document, so each walk needs a fresh Budget.
struct Budget {
  const Limits& limits;
  std::size_t members = 0;
  std::size_t string_bytes = 0;

  // Member names count as well as string values: {"ab":"cde"} uses 5 bytes.
  Result<void> noteText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail(Error::InvalidShape);
    string_bytes += text.size();
    if (string_bytes > limits.string_bytes_max) return fail(Error::InvalidShape);
    return {};
  }

  // Only containers are held to the depth limit. With depth_max 4, an array at depth 5 is refused
  // while a string at that level passes.
  Result<void> visit(const Value& v, std::size_t depth) {
    switch (v.kind) {
      case Kind::Null:
      case Kind::Bool:
        return {};
      case Kind::Number:
        // The result is dropped; converting here refuses a bad number even in a member that no
        // accessor reads.
        KEL_TRY(integerOf(v));
        return {};
      case Kind::String:
        return noteText(v.text);
      case Kind::Array:
        if (depth > limits.depth_max) return fail(Error::InvalidShape);
        for (std::size_t i = 0; i < v.count; ++i) KEL_TRY_VOID(visit(v.items[i], depth + 1));
        return {};
      case Kind::Object:
        if (depth > limits.depth_max) return fail(Error::InvalidShape);
        for (std::size_t i = 0; i < v.count; ++i) {
          // Counts object members across all objects together; array elements add nothing
          // themselves.
          if (++members > limits.members_max) return fail(Error::InvalidShape);
          KEL_TRY_VOID(noteText(v.members[i].name));
          KEL_TRY_VOID(visit(v.members[i].value, depth + 1));
        }
        return {};
    }
    return fail(Error::InvalidShape);
  }
};

// An explicit null has kind Null and so fails here like a missing member; nullableMember is the
// variant that accepts it.
Result<const Value*> member(const Value* obj, std::string_view name, Kind kind) {
  const Value* v = obj->find(name);
  if (!v || v->kind != kind) return fail(Error::InvalidShape);
  return v;
}

// The member, which must exist; none when it is null, else it must have `kind`.
Result<const Value*> nullableMember(const Value* obj, std::string_view name, Kind kind) {
  const Value* v = obj->find(name);
  if (!v) return fail(Error::InvalidShape);
  if (v->kind == Kind::Null) return nullptr;
  if (v->kind != kind) return fail(Error::InvalidShape);
  return v;
}

}  // namespace

Result<std::int64_t> integerOf(const Value& v) {
  if (v.kind != Kind::Number) return fail(Error::InvalidShape);
  std::int64_t out = 0;
  const char* first = v.text.data();
  const char* last = first + v.text.size();
  auto [end, ec] = std::from_chars(first, last, out);
  // "1.5" stops the conversion after the 1, so end differs from last; 9223372036854775808 sets ec
  // instead.
  if (ec != std::errc() || end != last) return fail(Error::InvalidShape);
  return out;
}

Result<std::string_view> Object::string(std::string_view name) const {
  return KEL_TRY(member(v_, name, Kind::String))->text;
}
Result<std::int64_t> Object::integer(std::string_view name) const {
  const Value* v = KEL_TRY(member(v_, name, Kind::Number));
  return integerOf(*v);
}
Result<bool> Object::boolean(std::string_view name) const { return KEL_TRY(member(v_, name, Kind::Bool))->boolean; }
Result<Object> Object::object(std::string_view name) const { return Object(KEL_TRY(member(v_, name, Kind::Object))); }

Result<const Value*> Object::value(std::string_view name) const {
  const Value* v = v_->find(name);
  if (!v) return fail(Error::InvalidShape);
  return v;
}

Result<std::optional<std::string_view>> Object::nullableString(std::string_view name) const {
  const Value* v = KEL_TRY(nullableMember(v_, name, Kind::String));
  if (!v) return std::optional<std::string_view>{};
  return std::optional<std::string_view>{v->text};
}

Result<std::optional<Object>> Object::nullableObject(std::string_view name) const {
  const Value* v = KEL_TRY(nullableMember(v_, name, Kind::Object));
  if (!v) return std::optional<Object>{};
  return std::optional<Object>{Object(v)};
}

// A missing member is an error here, not true.
Result<bool> Object::isNull(std::string_view name) const {
  const Value* v = KEL_TRY(value(name));
  return v->kind == Kind::Null;
}

// Both ends are inclusive.
Result<std::int64_t> Object::bounded(std::string_view name, std::int64_t minimum, std::int64_t maximum) const {
  const std::int64_t v = KEL_TRY(integer(name));
  if (v < minimum || v > maximum) return fail(Error::InvalidShape);
  return v;
}

Result<void> Object::requireVersion() const {
  const std::int64_t v = KEL_TRY(integer("version"));
  if (v != 1) return fail(Error::UnsupportedVersion);
  return {};
}

Result<void> Object::requireExactly(std::initializer_list<std::string_view> names) const {
  // With equal counts and distinct names, an unknown or repeated member leaves some listed name
  // unfound.
  if (v_->count != names.size()) return fail(Error::InvalidShape);
  for (std::string_view n : names) {
    if (!v_->find(n)) return fail(Error::InvalidShape);
  }
  return {};
}

Result<Parsed> parse(std::string_view bytes, const Limits& limits) {
  if (bytes.size() > limits.bytes_max) return fail(Error::InvalidShape);
  if (!strict_json::validUtf8(bytes)) return fail(Error::InvalidShape);
  // The nesting pre-scan keeps a deep document from costing anything before
  // the walk refuses it.
  if (!strict_json::bounded(bytes, limits.depth_max)) return fail(Error::InvalidShape);
  auto tree = strict_json::parseTree(bytes);
  // Memory exhaustion stays distinct because it says nothing about the document.
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidShape);
  if (tree->root().kind != Kind::Object) return fail(Error::InvalidShape);
  Budget budget{limits};
  KEL_TRY_VOID(budget.visit(tree->root(), 1));
  return Parsed(std::move(*tree));
}

}  // namespace kel::presentation_json
