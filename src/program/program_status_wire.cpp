/*
 * Turns request bodies into checked Request values and marks into receipt text. decodeText bounds
 * and parses the text, then decode validates the members and stops at the first error. When that
 * fails, refusalScope rereads the same text leniently, to recover what a refusal can still be tied
 * to, and receipt writes the answer for either outcome.
 */
#include "program/program_status_wire.h"

#include <algorithm>

#include "base/hex.h"
#include "base/strict_json.h"
#include "state/shell_identity.h"

namespace kel::program_status_wire {
namespace {

using K = strict_json::Value::Kind;
constexpr std::size_t kDepthMax = 8;

bool hex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return hex::digitValue(c) >= 0; });
}

}  // namespace

Result<Request> decode(const strict_json::Value& v, bool publish) {
  if (v.kind != K::Object) return fail(Error::InvalidProgramRequest);
  const auto* key = v.find("surface_key");
  if (!key || key->kind != K::String) return fail(Error::InvalidProgramRequest);
  // The length is checked first, so an oversized key never reaches the id parser.
  if (key->text.size() > kKeyMax || !shell_identity::parseSplitBackingId(key->text))
    return fail(Error::InvalidProgramBacking);
  Request r;
  r.key = std::string(key->text);
  const auto* deadline = v.find("reply_deadline_ms");
  if (!deadline || deadline->kind != K::Number || !strict_json::detail::integerFrom(deadline->text, r.reply_deadline_ms))
    return fail(Error::InvalidProgramRequest);
  if (r.reply_deadline_ms < 1) return fail(Error::InvalidProgramDeadline);
  if (publish) {
    const auto* program = v.find("program");
    if (!program) return fail(Error::InvalidProgramRequest);
    r.update = KEL_TRY(program_status::decodeSnapshot(*program));
    // Presence alone is refused, whatever the member's value. The snapshot is decoded before this,
    // so its own errors win.
    for (std::string_view m : {"state", "progress", "clear", "notification", "tool"})
      if (v.find(m)) return fail(Error::MixedProgramUpdate);
    // Copied out of the snapshot so that callers read seq and instance the same way for both kinds
    // of request.
    r.seq = r.update->seq;
    r.instance = r.update->instance;
    return r;
  }
  const auto* instance = v.find("instance");
  if (!instance || instance->kind != K::String) return fail(Error::InvalidProgramRequest);
  if (!hex32(instance->text)) return fail(Error::InvalidProgramInstance);
  r.instance = std::string(instance->text);
  const auto* seq = v.find("seq");
  std::int64_t n = 0;
  if (!seq || seq->kind != K::Number || !strict_json::detail::integerFrom(seq->text, n)) {
    // The signed parse comes first so that 0 or -3 gives InvalidProgramSequence. A sequence above
    // the signed range, such as 9223372036854775808, fails there and is accepted here as unsigned.
    if (seq && seq->kind == K::Number && strict_json::detail::integerFrom(seq->text, r.seq) && r.seq >= 1) return r;
    return fail(Error::InvalidProgramRequest);
  }
  if (n < 1) return fail(Error::InvalidProgramSequence);
  r.seq = static_cast<std::uint64_t>(n);
  return r;
}

Result<Request> decodeText(std::string_view text, bool publish) {
  // Nesting is bounded before the tree is built, so a deeply nested body is refused without being
  // parsed.
  if (!strict_json::bounded(text, kDepthMax)) return fail(Error::InvalidProgramRequest);
  auto tree = KEL_TRY(strict_json::parseTree(text));
  return decode(tree.root(), publish);
}

// Never fails: a member of the wrong type is just left empty. A publish whose program has instance
// 5 and seq 7 yields the key and 7 but no instance. Without a usable key nothing else is read.
Scope refusalScope(std::string_view text, bool publish) {
  Scope s;
  if (!strict_json::bounded(text, kDepthMax)) return s;
  auto tree = strict_json::parseTree(text);
  if (!tree || tree->root().kind != K::Object) return s;
  const auto& root = tree->root();
  const auto* key = root.find("surface_key");
  if (!key || key->kind != K::String || key->text.size() > kKeyMax) return s;
  s.key = std::string(key->text);
  const strict_json::Value* from = publish ? root.find("program") : &root;
  if (!from || from->kind != K::Object) return s;
  if (const auto* i = from->find("instance"); i && i->kind == K::String) s.instance = std::string(i->text);
  std::uint64_t n = 0;
  if (const auto* q = from->find("seq"); q && q->kind == K::Number && strict_json::detail::integerFrom(q->text, n)) s.seq = n;
  return s;
}

// An error replaces the status word but not the marks, so a refused sender still learns how far
// its sequences got.
Result<std::string> receipt(std::string_view broker_instance, const program_status_store::Mark& mark,
                            std::optional<Error> err) {
  std::string out = "{\"broker_instance\":";
  strict_json::writeString(out, broker_instance, strict_json::string_policy::kBytes);
  out += ",\"status\":\"";
  out += err ? std::string_view("error") : program_status_store::statusName(mark.status);
  out += "\",\"staged_seq\":" + std::to_string(mark.staged_seq) + ",\"applied_seq\":" +
         std::to_string(mark.applied_seq) + ",\"committed_seq\":" + std::to_string(mark.committed_seq) + ",\"err\":";
  if (err) strict_json::writeString(out, errorName(*err), strict_json::string_policy::kBytes);
  else out += "null";
  out += '}';
  if (out.size() > kReceiptMax) return fail(Error::InvalidLength);
  return out;
}

}  // namespace kel::program_status_wire
