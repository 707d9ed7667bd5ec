// Peer messages whose faults reach the peer (or a report) by name: an app's
// registration and envelopes, the app's mint replies, a mint request. The
// text is read by parseMessage (the strict reader's named mode: a member
// given twice is DuplicateField, malformed or cut-off text SyntaxError) and
// each object's members are checked against a table by checkMembers
// (UnknownField, MissingField, InvalidFieldType), so every such reader names
// the same fault the same way; InvalidDocument is left for the rest.
//
// Pure functions over the strict reader's generic tree; any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/strict_json.h"

namespace kel::json_message {

// A message of at most `depth_max` levels: a member given twice is
// DuplicateField, malformed or cut-off text SyntaxError, text deeper than
// the bound or not valid UTF-8 InvalidDocument.
Result<strict_json::Tree> parseMessage(std::string_view text, std::size_t depth_max);

struct MemberRule {
  std::string_view name;
  std::optional<strict_json::Value::Kind> kind;  // none: any value
  bool required = true;
};

// The object's members against the rules, in this order: a member the rules
// do not name is UnknownField; a required member left out MissingField; a
// member of another kind, or a value that is not an object, InvalidFieldType.
Result<void> checkMembers(const strict_json::Value& object, std::initializer_list<MemberRule> rules);

// The integer member `name` of an object checkMembers passed: InvalidFieldType
// when it is absent or not an integer that fits T.
template <class T>
Result<T> integerMember(const strict_json::Value& object, std::string_view name) {
  T out{};
  const strict_json::Value* v = object.find(name);
  if (!v || v->kind != strict_json::Value::Kind::Number || !strict_json::detail::integerFrom(v->text, out))
    return fail(Error::InvalidFieldType);
  return out;
}

}  // namespace kel::json_message
