// The bounded JSON reader for documents from peers the daemon does not trust
// (the desktop app, command-line clients, attach clients, session hosts):
// a document is read only within explicit limits on its size, the bytes of
// all its strings together, its members over the whole document and its
// nesting depth, and typed accessors turn every deviation into InvalidShape.
//
// The root object is depth 1; counts are totals over the whole document.
// Limit sets belong to the formats that use them (kPresentationLimits,
// kMembershipLimits, kMembershipReplyLimits). Pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/strict_json.h"

namespace kel::presentation_json {

struct Limits {
  std::size_t bytes_max = 0;
  std::size_t string_bytes_max = 0;
  std::uint16_t members_max = 0;
  std::uint8_t depth_max = 0;
};

// Presentation requests, answers and events.
inline constexpr Limits kPresentationLimits{8191, 2048, 32, 4};
// Membership bind and query frames.
inline constexpr Limits kMembershipLimits{512, 512, 8, 3};
// Membership replies.
inline constexpr Limits kMembershipReplyLimits{32768, 32768, 265, 3};

using Value = strict_json::Value;

// A view of one object of a parsed document; borrows from it.
class Object {
 public:
  explicit Object(const Value* v) : v_(v) {}

  Result<std::string_view> string(std::string_view name) const;
  Result<std::int64_t> integer(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<Object> object(std::string_view name) const;
  Result<const Value*> value(std::string_view name) const;
  Result<std::optional<std::string_view>> nullableString(std::string_view name) const;
  Result<std::optional<Object>> nullableObject(std::string_view name) const;
  Result<bool> isNull(std::string_view name) const;
  Result<std::int64_t> bounded(std::string_view name, std::int64_t minimum, std::int64_t maximum) const;
  // "version" 1 passes; another integer is UnsupportedVersion.
  Result<void> requireVersion() const;
  // Exactly these members, in any order.
  Result<void> requireExactly(std::initializer_list<std::string_view> names) const;

  std::size_t size() const { return v_->count; }
  const Value& raw() const { return *v_; }

 private:
  const Value* v_;
};

// The integer a JSON number holds; InvalidShape for a fraction, an exponent or
// a value beyond 64 signed bits.
Result<std::int64_t> integerOf(const Value& v);

// A parsed document: the tree and the arena that holds it.
class Parsed {
 public:
  Object root() const { return Object(&tree_.root()); }

 private:
  friend Result<Parsed> parse(std::string_view bytes, const Limits& limits);
  explicit Parsed(strict_json::Tree tree) : tree_(std::move(tree)) {}
  strict_json::Tree tree_;
};

// The document within the limits, its root an object; InvalidShape for any
// deviation, OutOfMemory when memory runs out.
Result<Parsed> parse(std::string_view bytes, const Limits& limits);

}  // namespace kel::presentation_json
