// The string writer of both documents, the shell slot codec and the codec of
// a slot's "birth" member.
#include <charconv>

#include "base/log.h"
#include "base/strict_json.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::session_state {

namespace {

// Converts shell slots, with their nested birth record, between JSON and ShellSlot, and supplies
// the JSON string helpers the registry code uses too. parseShellSlots runs readSlot on each array
// item, which settles the identity first, then the single fields, and then the rules that tie
// fields together. writeShellSlot goes the other way, appending to the caller's text and cutting
// it back if the birth record is refused. The birth helpers come in read and write pairs that
// share name tables and key spellings, so a change to one side needs the same change on the other.
// Several fields exist under a snake and a camel name, and lifecycleAlias makes both agree.
constexpr auto log = kel::log::scoped("libkel");
using json::Value;

using json::utf8SequenceAt;


}  // namespace

// Keys and values both pass through here, so they get the same escaping policy. The quotes are
// left to the caller.
void writeJsonStringContents(std::string& out, std::string_view text) {
  strict_json::writeStringBody(out, text, strict_json::string_policy::kSurrogateEscape);
}

void writeJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  writeJsonStringContents(out, text);
  out.push_back('"');
}

// Pass false for comma on the first member of an object and true after that; nothing here looks at
// what out already holds.
void writeJsonField(std::string& out, std::string_view name, std::string_view value, bool comma) {
  if (comma) out.push_back(',');
  out.push_back('"');
  writeJsonStringContents(out, name);
  out += "\":";
  writeJsonString(out, value);
}

// Keeps a missing key apart from a wrong kind: the first is MissingField, the second, null
// included, InvalidJson.
Result<std::string> dupeString(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (v == nullptr) return std::unexpected(Error::MissingField);
  if (!v->isString()) return std::unexpected(Error::InvalidJson);
  return v->text;
}

// ---- birth member ------------------------------------------------------------

namespace {

using shell_birth::Bytes16;
using shell_birth::Record;

Result<Value> boundedValue(const Value& value) {
  return json::boundedCopy(value, Error::InvalidBirthResult);
}

// Digits only (a leading "-" only for -0), within `max`. The text decides, so
// counters beyond the signed 64-bit range read back as written.
bool unsignedText(const Value& v, std::uint64_t max, std::uint64_t& out) {
  if (!v.isNumber()) return false;
  std::string_view t = v.text;
  // The one negative spelling that is accepted, since its value is zero.
  if (t == "-0") {
    out = 0;
    return true;
  }
  if (t.empty() || t[0] == '-') return false;
  std::uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text has to be consumed, so 1.0 and 1e3 are refused. 18446744073709551616 fails as
  // out of range in from_chars, and 256 fails against a max of 255. On failure out keeps its old
  // value.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || n > max) return false;
  out = n;
  return true;
}

// Finds unknown names but does not notice missing ones; callers check required members themselves.
bool onlyMembers(const Value& obj, std::initializer_list<std::string_view> names) {
  for (const auto& m : obj.members) {
    bool known = false;
    for (auto n : names) known = known || m.name == n;
    if (!known) return false;
  }
  return true;
}

// Accepts the two forms writeBytes16 produces. The string form needs 16 bytes, not 16 characters,
// so eight two-byte characters fit. On failure out may already be partly filled from the array
// form.
bool bytes16(const Value& v, Bytes16& out) {
  if (v.isString()) {
    if (v.text.size() != 16) return false;
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(v.text[i]);
    return true;
  }
  if (!v.isArray() || v.items.size() != 16) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    std::uint64_t n = 0;
    if (!unsignedText(v.items[i], 255, n)) return false;
    out[i] = static_cast<std::uint8_t>(n);
  }
  return true;
}

// The position in the table is the enumerator's value, and the writers index the same tables the
// other way. A table must therefore keep the order of its enum, with values starting at 0.
template <class E, std::size_t N>
bool enumByName(const Value& v, const std::string_view (&names)[N], E& out) {
  if (!v.isString()) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (v.text == names[i]) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

bool readSetup(const Value& v, shell_birth::Setup& out) {
  // A setup is an object with a single member, whose name tells the variant. Two variants at once,
  // or none, are refused.
  if (!v.isObject() || v.members.size() != 1) return false;
  const auto& m = v.members[0];
  if (m.name == "ready") {
    const Value& r = m.value;
    // Source and the five counters below make six. Since each is then looked up by name, the exact
    // count leaves no room for an unknown member.
    if (!r.isObject() || r.members.size() != 6) return false;
    shell_birth::Ready ready;
    const Value* src = r.find("source");
    if (src == nullptr || !bytes16(*src, ready.source)) return false;
    std::pair<std::string_view, std::uint64_t*> fields[] = {
        {"enrollment_revision", &ready.enrollment_revision},
        {"broker_epoch", &ready.broker_epoch},
        {"route_revision", &ready.route_revision},
        {"source_epoch", &ready.source_epoch},
        {"master_generation", &ready.master_generation},
    };
    for (auto& [name, dst] : fields) {
      const Value* f = r.find(name);
      // The counters may use the full unsigned 64-bit range, which is why they are read from the
      // number's text and not from its signed integer.
      if (f == nullptr || !unsignedText(*f, UINT64_MAX, *dst)) return false;
    }
    out = ready;
    return true;
  }
  // The reason is a name from the shared table; an unknown name refuses the setup instead of
  // falling back to a default.
  if (m.name == "unavailable") {
    shell_birth::Unavailable u;
    if (!enumByName(m.value, shell_birth_protocol::kReasonNames, u.reason)) return false;
    out = u;
    return true;
  }
  if (m.name == "not_applicable") {
    if (!m.value.isObject() || !m.value.members.empty()) return false;
    out = shell_birth::NotApplicable{};
    return true;
  }
  return false;
}

// Uses the same one-member form as readSetup. The value of out is replaced when a phase has been
// read completely, so a refusal leaves it alone.
bool readPhase(const Value& v, shell_birth::Phase& out) {
  if (!v.isObject() || v.members.size() != 1) return false;
  const auto& m = v.members[0];
  if (m.name == "pending") {
    if (!m.value.isObject() || !m.value.members.empty()) return false;
    out = shell_birth::Pending{};
    return true;
  }
  shell_birth::Setup setup;
  // Both phases carry a bare setup and differ just in the type that wraps it.
  if (m.name == "prepared" || m.name == "materialized") {
    if (!readSetup(m.value, setup)) return false;
    if (m.name == "prepared") {
      out = shell_birth::Prepared{setup};
    } else {
      out = shell_birth::Materialized{setup};
    }
    return true;
  }
  if (m.name == "starting") {
    const Value& s = m.value;
    if (!s.isObject() || s.members.size() != 2) return false;
    const Value* sv = s.find("setup");
    const Value* cv = s.find("claim");
    Bytes16 claim{};
    // A starting phase needs both its setup and its 16-byte claim; with the member count of two
    // above, nothing else can be present.
    if (sv == nullptr || cv == nullptr || !readSetup(*sv, setup) || !bytes16(*cv, claim)) return false;
    out = shell_birth::Starting{setup, claim};
    return true;
  }
  return false;
}

// The materialized flag belongs to the slot, not to the birth object, and goes into validate. The
// caller has to know it before calling.
Result<Record> readBirth(const Value& value, bool materialized) {
  auto copy = boundedValue(value);
  if (!copy) return std::unexpected(copy.error());
  // Refers into copy, which therefore has to live until the end of the function.
  const Value& b = *copy;
  const auto bad = std::unexpected(Error::InvalidDocument);
  if (!b.isObject()) return bad;
  Record rec;
  std::uint64_t n = 0;
  const Value* version = b.find("version");
  if (version == nullptr || !unsignedText(*version, UINT32_MAX, n)) return bad;
  rec.version = static_cast<std::uint32_t>(n);
  const Value* policy = b.find("policy");
  // Exactly two members, both looked up below, so an extra policy member is refused just as an
  // unknown one at the top level is.
  if (policy == nullptr || !policy->isObject() || policy->members.size() != 2) return bad;
  const Value* pv = policy->find("version");
  const Value* pm = policy->find("mode");
  if (pv == nullptr || pm == nullptr || !unsignedText(*pv, UINT32_MAX, n)) return bad;
  rec.policy.version = static_cast<std::uint32_t>(n);
  if (!enumByName(*pm, shell_birth_protocol::kModeNames, rec.policy.mode)) return bad;
  // This flag and handoff may be absent and then keep the defaults of Record, though writeBirth
  // writes both. If present they must be well formed.
  if (const Value* o = b.find("agent_opt_out")) {
    if (!o->isBool()) return bad;
    rec.agent_opt_out = o->boolean;
  }
  if (const Value* h = b.find("handoff")) {
    if (!enumByName(*h, shell_birth::kHandoffNames, rec.handoff)) return bad;
  }
  const Value* phase = b.find("phase");
  if (phase == nullptr || !readPhase(*phase, rec.phase)) return bad;
  // An unknown member refuses the record instead of being lost on the next write. A new member has
  // to be added to this list as well as to writeBirth.
  if (!onlyMembers(b, {"version", "policy", "agent_opt_out", "handoff", "phase"})) return bad;
  // Runs last because it judges the finished record as a whole, and its own error is passed on
  // instead of InvalidDocument.
  if (auto ok = rec.validate(materialized); !ok) return std::unexpected(ok.error());
  return rec;
}

// Matches the two exact strings; null, numbers and other spellings are refused as InvalidDocument.
Result<shell_birth::OriginVersion> readOriginVersion(const Value& value) {
  auto copy = boundedValue(value);
  if (!copy) return std::unexpected(copy.error());
  if (copy->isString() && copy->text == "v1") return shell_birth::OriginVersion::v1;
  if (copy->isString() && copy->text == "v2") return shell_birth::OriginVersion::v2;
  return std::unexpected(Error::InvalidDocument);
}

// Picks the form that reads back to the same 16 bytes. Sixteen ASCII bytes become a string, while
// a leading byte of 255 is not valid UTF-8 and gives an array starting with 255. bytes16 accepts
// either.
void writeBytes16(std::string& out, const Bytes16& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool valid = true;
  for (std::size_t i = 0; i < text.size() && valid;) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else if (std::size_t n = utf8SequenceAt(text, i); n != 0) {
      i += n;
    } else {
      valid = false;
    }
  }
  if (valid) {
    writeJsonString(out, text);
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

// The final branch stands for NotApplicable without testing for it, so a variant added to Setup
// needs its own branch here or it would be written under that name.
void writeSetup(std::string& out, const shell_birth::Setup& setup) {
  if (auto* r = std::get_if<shell_birth::Ready>(&setup)) {
    out += "{\"ready\":{\"source\":";
    writeBytes16(out, r->source);
    out += ",\"enrollment_revision\":" + std::to_string(r->enrollment_revision);
    out += ",\"broker_epoch\":" + std::to_string(r->broker_epoch);
    out += ",\"route_revision\":" + std::to_string(r->route_revision);
    out += ",\"source_epoch\":" + std::to_string(r->source_epoch);
    out += ",\"master_generation\":" + std::to_string(r->master_generation);
    out += "}}";
  } else if (auto* u = std::get_if<shell_birth::Unavailable>(&setup)) {
    out += "{\"unavailable\":";
    writeJsonString(out, shell_birth_protocol::kReasonNames[static_cast<std::size_t>(u->reason)]);
    out += "}";
  } else {
    out += "{\"not_applicable\":{}}";
  }
}

Result<void> writeBirth(std::string& out, const Record& rec, bool materialized) {
  // Validation comes before the first append, so a refusal here leaves out untouched. It is the
  // same check readBirth makes with the same flag.
  if (auto ok = rec.validate(materialized); !ok) return ok;
  out += "{\"version\":" + std::to_string(rec.version);
  out += ",\"policy\":{\"version\":" + std::to_string(rec.policy.version) + ",\"mode\":";
  writeJsonString(out, shell_birth_protocol::kModeNames[static_cast<std::size_t>(rec.policy.mode)]);
  out += "},\"agent_opt_out\":";
  out += rec.agent_opt_out ? "true" : "false";
  out += ",\"handoff\":";
  writeJsonString(out, shell_birth::kHandoffNames[static_cast<std::size_t>(rec.handoff)]);
  out += ",\"phase\":";
  // Each phase is written as an object with one member, the form readPhase expects. The last
  // branch serves Materialized.
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, shell_birth::Pending>) {
          out += "{\"pending\":{}}";
        } else if constexpr (std::is_same_v<P, shell_birth::Prepared>) {
          out += "{\"prepared\":";
          writeSetup(out, p.setup);
          out += "}";
        } else if constexpr (std::is_same_v<P, shell_birth::Starting>) {
          out += "{\"starting\":{\"setup\":";
          writeSetup(out, p.setup);
          out += ",\"claim\":";
          writeBytes16(out, p.claim);
          out += "}}";
        } else {
          out += "{\"materialized\":";
          writeSetup(out, p.setup);
          out += "}";
        }
      },
      rec.phase);
  out += "}";
  return {};
}

// ---- slot members ----------------------------------------------------------------

bool sameJson(const Value& a, const Value& b) {
  // Kinds are compared first, so the integer 1 and the float 1.0 differ.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.boolean == b.boolean;
    case Value::Kind::Integer: return a.integer == b.integer;
    case Value::Kind::Float: return a.number == b.number;  // never true for NaN
    case Value::Kind::String: return a.text == b.text;
    // Arrays and objects count as different even when their contents match, so an alias pair
    // holding them is refused.
    default: return false;
  }
}

// A present value must be a string (copied); null is refused like any other kind.
Result<void> optionalString(const Value* v, std::optional<std::string>& out, Error err) {
  // An absent value is fine and leaves out as it was.
  if (v == nullptr) return {};
  if (!v->isString()) return std::unexpected(err);
  out = v->text;
  return {};
}

// Returns at the first refusal, mostly with InvalidShellSlot, while the creation epoch and the
// birth members bring errors of their own.
Result<ShellSlot> readSlot(const Value& obj, ParseDiagnostics diagnostics) {
  const auto bad = std::unexpected(Error::InvalidShellSlot);
  if (!obj.isObject()) return bad;
  ShellSlot slot;
  const Value* durable = obj.find("durableId");
  const Value* handle = obj.find("handle");
  // durableId stands in for whichever identity is missing. An object with just a durableId of x
  // gets handle x and backing_id x, and the pair still has to pass validateSemanticIdentity.
  if (handle == nullptr) handle = durable;
  if (handle == nullptr) return bad;
  auto backing = lifecycleAlias(obj, "backing_id", "backingId");
  if (!backing) return std::unexpected(backing.error());
  const Value* backing_v = *backing;
  if (backing_v != nullptr) {
    // Where durableId and a backing id are both present they must agree. The handle is free to
    // differ from durableId, subject to the identity check.
    if (durable != nullptr && !sameJson(*durable, *backing_v)) return bad;
  } else {
    backing_v = durable;
  }
  if (backing_v == nullptr) return bad;
  if (!handle->isString() || !backing_v->isString()) return bad;
  if (!shell_identity::validateSemanticIdentity(handle->text, backing_v->text)) return bad;
  slot.handle = handle->text;
  slot.backing_id = backing_v->text;

  auto alias = [&](std::string_view snake, std::string_view camel) { return lifecycleAlias(obj, snake, camel); };
  // An empty camel name means the field has one spelling. The err argument covers a value of the
  // wrong kind; a conflict between the two spellings gives the error of lifecycleAlias.
  auto str = [&](std::string_view snake, std::string_view camel, std::optional<std::string>& out,
                 Error err = Error::InvalidShellSlot) -> Result<void> {
    const Value* v = nullptr;
    if (camel.empty()) {
      v = obj.find(snake);
    } else {
      auto a = alias(snake, camel);
      if (!a) return std::unexpected(a.error());
      v = *a;
    }
    return optionalString(v, out, err);
  };

  if (auto r = str("creation_epoch", "creationEpoch", slot.creation_epoch,
                   Error::InvalidShellSlotCreationEpoch);
      !r) {
    return std::unexpected(r.error());
  }
  // Absent, null and string are three different states, and an absent key leaves the tag at its
  // default. Another kind counts as missing with a warning, so it costs the restart cause and not
  // the slot.
  if (const Value* p = obj.find("predecessor_creation_epoch")) {
    if (p->isNull()) {
      slot.predecessor_epoch.tag = PredecessorEpoch::Tag::missing;
    } else if (p->isString()) {
      slot.predecessor_epoch = {PredecessorEpoch::Tag::known, p->text};
    } else {
      slot.predecessor_epoch.tag = PredecessorEpoch::Tag::missing;
      if (diagnostics == ParseDiagnostics::emit) {
        log.warn("invalid predecessor epoch; restart cause unavailable");
      }
    }
  }
  if (auto r = str("shell_prefix", "shellPrefix", slot.shell_prefix); !r) return std::unexpected(r.error());
  if (auto r = str("cwd", "", slot.cwd); !r) return std::unexpected(r.error());
  {
    auto a = alias("release_token", "releaseToken");
    if (!a) return std::unexpected(a.error());
    // Null is accepted here as no token, unlike the fields read through str, where null refuses
    // the slot.
    if (*a != nullptr && !(*a)->isNull()) {
      if (!(*a)->isString()) return bad;
      slot.release_token = (*a)->text;
    }
  }
  // A slot without the key counts as materialized. This has to be settled before the resurrection
  // rule and readBirth, which both use it.
  slot.materialized = true;
  if (const Value* m = obj.find("materialized")) {
    if (!m->isBool()) return bad;
    slot.materialized = m->boolean;
  }
  if (auto r = str("resurrected_from", "resurrectedFrom", slot.resurrected_from); !r) {
    return std::unexpected(r.error());
  }
  {
    auto a = alias("lineage_root_generation", "lineageRootGeneration");
    if (!a) return std::unexpected(a.error());
    if (*a != nullptr) {
      // Checked for a negative sign before the cast, which would turn -1 into the largest unsigned
      // value.
      if (!(*a)->isInteger() || (*a)->integer < 0) return bad;
      slot.lineage_root_generation = static_cast<std::uint64_t>((*a)->integer);
    }
  }
  // A resurrected slot needs a creation epoch, and a release token unless it is materialized. With
  // an epoch, materialized false and no token it is refused; adding the token makes it acceptable.
  if (slot.resurrected_from &&
      (!slot.creation_epoch || (!slot.release_token && !slot.materialized))) {
    return bad;
  }
  if (auto r = str("gone_proven_epoch", "goneProvenEpoch", slot.gone_proven_epoch); !r) return std::unexpected(r.error());
  if (auto r = str("gone_proven_backing", "goneProvenBacking", slot.gone_proven_backing); !r) return std::unexpected(r.error());
  if (auto r = str("pending_shell_prefix", "pendingShellPrefix", slot.pending_shell_prefix); !r) return std::unexpected(r.error());
  if (auto r = str("pending_cwd", "pendingCwd", slot.pending_cwd); !r) return std::unexpected(r.error());
  {
    auto a = alias("reserved_at_ms", "reservedAtMs");
    if (!a) return std::unexpected(a.error());
    if (*a != nullptr) {
      if (!(*a)->isInteger()) return bad;
      slot.reserved_at_ms = (*a)->integer;
    }
  }
  if (auto r = str("create_request_id", "createRequestId", slot.create_request_id); !r) return std::unexpected(r.error());
  if (auto r = str("create_origin_digest", "createOriginDigest", slot.create_origin_digest); !r) return std::unexpected(r.error());
  // The request id and its digest come as a pair or not at all. This also makes it valid to
  // dereference the digest below after testing just the id.
  if (slot.create_request_id.has_value() != slot.create_origin_digest.has_value()) return bad;
  if (slot.create_request_id &&
      (!isValidCreateRequestId(*slot.create_request_id) || !isLowerHex64(*slot.create_origin_digest))) {
    return bad;
  }
  if (const Value* b = obj.find("birth")) {
    auto rec = readBirth(*b, slot.materialized);
    if (!rec) return std::unexpected(rec.error());
    slot.birth = *rec;
  }
  if (const Value* ov = obj.find("create_origin_version")) {
    auto v = readOriginVersion(*ov);
    if (!v) return std::unexpected(v.error());
    slot.create_origin_version = *v;
  }
  // Stands after both members are read, because version v2 requires a request id and a birth
  // record together, and either one missing refuses the slot.
  if (slot.create_origin_version == shell_birth::OriginVersion::v2 &&
      (!slot.create_request_id || !slot.birth)) {
    return bad;
  }
  return slot;
}

}  // namespace

// Gives a null pointer, not an error, when neither name is present. With backing_id a and
// backingId b it fails, since there is no telling which one holds. The pointer leads into slot and
// is valid as long as slot is.
Result<const Value*> lifecycleAlias(const Value& slot, std::string_view snake, std::string_view camel) {
  const Value* a = slot.find(snake);
  const Value* b = slot.find(camel);
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (!sameJson(*a, *b)) return std::unexpected(Error::InvalidShellSlot);
  return a;
}

// A missing array means no slots, while another kind is an error. One refused slot fails the whole
// list; firstRefusedShellSlot can then tell which it was.
Result<std::vector<ShellSlot>> parseShellSlots(const Value& root, ParseDiagnostics diagnostics) {
  std::vector<ShellSlot> slots;
  const Value* arr = root.find("shell_slots");
  if (arr == nullptr) return slots;
  if (!arr->isArray()) return std::unexpected(Error::InvalidShellSlots);
  slots.reserve(arr->items.size());
  for (const auto& item : arr->items) {
    auto slot = readSlot(item, diagnostics);
    if (!slot) return std::unexpected(slot.error());
    slots.push_back(std::move(*slot));
  }
  return slots;
}

// Runs the same reader as parseShellSlots, so both agree on the first bad index, and stays quiet
// to avoid repeating warnings. An absent or non-array member also gives no index, so an empty
// result does not prove that parsing succeeds.
std::optional<std::size_t> firstRefusedShellSlot(const Value& root) {
  const Value* arr = root.find("shell_slots");
  if (arr == nullptr || !arr->isArray()) return std::nullopt;
  for (std::size_t i = 0; i < arr->items.size(); ++i) {
    if (!readSlot(arr->items[i], ParseDiagnostics::quiet)) return i;
  }
  return std::nullopt;
}

// Appends one complete object without a separating comma, which is left to the caller. After an
// error out is as long as it was before the call.
Result<void> writeShellSlot(std::string& out, const ShellSlot& slot) {
  // Refuse what the reader would refuse, so a written document always loads.
  if (!shell_identity::validateSemanticIdentity(slot.handle, slot.backing_id)) {
    return std::unexpected(Error::InvalidShellSlot);
  }
  if (slot.create_origin_version == shell_birth::OriginVersion::v2 && !slot.create_request_id) {
    return std::unexpected(Error::InvalidShellSlot);
  }
  // The reader takes this as a signed integer, so values above 9223372036854775807 could not be
  // read back.
  if (slot.lineage_root_generation && *slot.lineage_root_generation > INT64_MAX) {
    return std::unexpected(Error::InvalidShellSlot);
  }
  // Written in place; a refusal further down rolls the text back.
  std::string& obj = out;
  // Remembers where this slot begins, so a rollback keeps the text the caller had written before
  // it.
  const std::size_t mark = out.size();
  // Writing one value under both names lets a reader of either find it, and lifecycleAlias sees
  // them as equal. An empty optional leaves the key out, because optionalString refuses null.
  auto twin = [&](std::string_view snake, std::string_view camel, const std::optional<std::string>& v) {
    if (!v) return;
    writeJsonField(obj, snake, *v, true);
    if (!camel.empty()) writeJsonField(obj, camel, *v, true);
  };
  obj.push_back('{');
  writeJsonField(obj, "handle", slot.handle, false);
  writeJsonField(obj, "backing_id", slot.backing_id, true);
  writeJsonField(obj, "backingId", slot.backing_id, true);
  twin("creation_epoch", "creationEpoch", slot.creation_epoch);
  // Mirrors the three states of readSlot: unrecorded writes no key, missing writes null, known
  // writes the string.
  switch (slot.predecessor_epoch.tag) {
    case PredecessorEpoch::Tag::unrecorded: break;
    case PredecessorEpoch::Tag::missing: obj += ",\"predecessor_creation_epoch\":null"; break;
    case PredecessorEpoch::Tag::known:
      writeJsonField(obj, "predecessor_creation_epoch", slot.predecessor_epoch.known, true);
      break;
  }
  twin("shell_prefix", "shellPrefix", slot.shell_prefix);
  twin("cwd", "", slot.cwd);
  twin("release_token", "releaseToken", slot.release_token);
  obj += slot.materialized ? ",\"materialized\":true" : ",\"materialized\":false";
  obj += ",\"reserved_at_ms\":" + std::to_string(slot.reserved_at_ms);
  // Goes out under the snake name alone, though readSlot takes either spelling.
  twin("resurrected_from", "", slot.resurrected_from);
  if (slot.lineage_root_generation) {
    obj += ",\"lineage_root_generation\":" + std::to_string(*slot.lineage_root_generation);
  }
  twin("gone_proven_epoch", "goneProvenEpoch", slot.gone_proven_epoch);
  twin("gone_proven_backing", "goneProvenBacking", slot.gone_proven_backing);
  twin("pending_shell_prefix", "pendingShellPrefix", slot.pending_shell_prefix);
  twin("pending_cwd", "pendingCwd", slot.pending_cwd);
  twin("create_request_id", "createRequestId", slot.create_request_id);
  if (slot.birth) {
    obj += ",\"birth\":";
    if (auto ok = writeBirth(obj, *slot.birth, slot.materialized); !ok) {
      // writeBirth adds nothing when it refuses, but the start of this object is already in out
      // and has to be cut off.
      out.resize(mark);
      return ok;
    }
  }
  // Version v1 is left unwritten, so a slot without this key reads back with the default of
  // ShellSlot.
  if (slot.create_origin_version == shell_birth::OriginVersion::v2) {
    obj += ",\"create_origin_version\":\"v2\"";
  }
  twin("create_origin_digest", "createOriginDigest", slot.create_origin_digest);
  obj.push_back('}');
  return {};
}

}  // namespace kel::session_state
