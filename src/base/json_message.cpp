#include "base/json_message.h"

#include <limits>

namespace kel::json_message {

Result<strict_json::Tree> parseMessage(std::string_view text, std::size_t depth_max) {
  if (!strict_json::bounded(text, depth_max)) {
    // Brackets that close below zero or a string that never ends are
    // malformed at any depth; only nesting past the bound is too deep.
    const bool too_deep = strict_json::bounded(text, std::numeric_limits<std::size_t>::max());
    return fail(too_deep ? Error::InvalidDocument : Error::SyntaxError);
  }
  if (!strict_json::validUtf8(text)) return fail(Error::InvalidDocument);
  auto tree = strict_json::parseTreeNamed(text);
  // Past the pre-scan and the UTF-8 check, what is left is malformed text.
  if (!tree && tree.error() == Error::InvalidDocument) return fail(Error::SyntaxError);
  return tree;
}

Result<void> checkMembers(const strict_json::Value& object, std::initializer_list<MemberRule> rules) {
  if (object.kind != strict_json::Value::Kind::Object) return fail(Error::InvalidFieldType);
  for (std::size_t i = 0; i < object.count; ++i) {
    bool known = false;
    for (const MemberRule& r : rules) known = known || r.name == object.members[i].name;
    if (!known) return fail(Error::UnknownField);
  }
  for (const MemberRule& r : rules) {
    if (r.required && !object.find(r.name)) return fail(Error::MissingField);
  }
  for (const MemberRule& r : rules) {
    const strict_json::Value* m = object.find(r.name);
    if (m && r.kind && m->kind != *r.kind) return fail(Error::InvalidFieldType);
  }
  return {};
}

}  // namespace kel::json_message
