/*
 * Turns the JSON wake intent into a Parsed value and back, and makes the short texts that go with
 * it. parse checks the raw bytes, builds a tree and hands it to parseTree, which goes through the
 * members in a fixed order and copies out what it keeps. build writes the same format from an
 * Intent and takes the version from the kind of targets it holds. The name tables are indexed by
 * enum value, so their order and the enums must stay in step. The compose functions write into the
 * caller's buffer, and the views they return last no longer than it.
 */
#include "push/push_intent.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "base/hex.h"
#include "base/out_of_memory.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

#include <nlohmann/json.hpp>

namespace kel::push_intent {
namespace {

using strict_json::Value;
using K = Value::Kind;

// Indexed by the numeric value of Event, and parseEvent turns a position back into an Event, so a
// new name must take the same place here as in the enum.
constexpr std::string_view kEventNames[] = {"blocked", "error",        "done",          "working",
                                            "idle",    "notification", "program_status"};

// An integer JSON number: digits with an optional minus, nothing else.
bool integerText(const Value& v, std::int64_t& out) {
  if (v.kind != K::Number) return false;
  return strict_json::detail::integerFrom(v.text, out);
}

// A missing member and one of the wrong kind are both InvalidSchema. Lengths are in bytes. With no
// max_len the caller deals with the length itself, as for the collapse key, which has its own
// error, and the reason, which is shortened.
Result<std::string_view> requireString(const Value& object, std::string_view name,
                                       std::optional<std::size_t> max_len) {
  const Value* m = object.find(name);
  if (!m || m->kind != K::String) return fail(Error::InvalidSchema);
  if (max_len && m->text.size() > *max_len) return fail(Error::FieldTooLong);
  return m->text;
}

// Absence is allowed, but a member that is present must be a string: a JSON null is InvalidSchema
// and does not count as absent.
Result<std::optional<std::string>> dupeOptional(const Value& object, std::string_view name) {
  const Value* m = object.find(name);
  if (!m) return std::optional<std::string>{};
  if (m->kind != K::String) return fail(Error::InvalidSchema);
  if (m->text.size() > 256) return fail(Error::FieldTooLong);
  return std::optional<std::string>(std::string(m->text));
}

// One bad target refuses the whole list. parseTree has already limited the count, which also
// limits what is reserved here. The platform is checked before the token, so an unknown platform
// is reported even when the token is missing.
Result<std::vector<Target>> parseTokenTargets(const Value& arr) {
  std::vector<Target> out;
  out.reserve(arr.count);
  for (std::size_t i = 0; i < arr.count; ++i) {
    const Value& e = arr.items[i];
    if (e.kind != K::Object) return fail(Error::InvalidSchema);
    auto platform = KEL_TRY(requireString(e, "platform", 32));
    Target t;
    if (platform == "apns") {
      t.platform = push_devices::Platform::apns;
    } else if (platform == "fcm") {
      t.platform = push_devices::Platform::fcm;
    } else {
      return fail(Error::UnknownPlatform);
    }
    t.token.push_token = std::string(KEL_TRY(requireString(e, "token", 1024)));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<push_capability::Capability>> parseCapabilityTargets(const Value& arr) {
  std::vector<push_capability::Capability> out;
  out.reserve(arr.count);
  for (std::size_t i = 0; i < arr.count; ++i) {
    const Value& e = arr.items[i];
    // The count test refuses extra members beside "cap", whereas a token target may carry them.
    if (e.kind != K::Object || e.count != 1) return fail(Error::InvalidSchema);
    out.push_back({std::string(KEL_TRY(requireString(e, "cap", 1024)))});
  }
  return out;
}

// The order of the steps decides which error a document with several faults gets: version 3 with
// an unknown event is UnsupportedVersion. Moving a step changes what the sender is told.
Result<Parsed> parseTree(const Value& root) {
  // 2
  if (root.kind != K::Object) return fail(Error::InvalidSchema);
  // 3
  const Value* v = root.find("v");
  std::int64_t version = 0;
  if (!v || !integerText(*v, version)) return fail(Error::InvalidSchema);
  if (version != 1 && version != 2) return fail(Error::UnsupportedVersion);
  // 4
  if (KEL_TRY(requireString(root, "tier", 32)) != "interrupt") return fail(Error::UnknownTier);
  // 5
  auto event = parseEvent(KEL_TRY(requireString(root, "event", 32)));
  if (!event) return fail(Error::UnknownEvent);
  // 6
  const Value* origin = root.find("origin");
  // At this point origin just has to be an object. Its members are read in step 14, so a fault in
  // the targets is reported before a missing host.
  if (!origin || origin->kind != K::Object) return fail(Error::InvalidSchema);
  // 7
  auto collapse = KEL_TRY(requireString(root, "collapse_key", std::nullopt));
  if (collapse.size() > kCollapseKeyMax) return fail(Error::CollapseKeyTooLong);
  // 8
  const Value* occurred = root.find("occurred_at_ms");
  std::int64_t occurred_at_ms = 0;
  if (!occurred || !integerText(*occurred, occurred_at_ms)) return fail(Error::InvalidSchema);
  // 9
  const Value* targets = root.find("targets");
  if (!targets || targets->kind != K::Array) return fail(Error::InvalidSchema);
  // Checked before any element is looked at: 33 targets are refused whatever they contain, while
  // an empty array passes.
  if (targets->count > kMaxTargets) return fail(Error::TooManyTargets);
  // 10
  Parsed out;
  // The vector type assigned here becomes the variant's alternative, from which Intent::version()
  // later derives the version.
  if (version == 1) {
    out.intent.targets = KEL_TRY(parseTokenTargets(*targets));
  } else {
    out.intent.targets = KEL_TRY(parseCapabilityTargets(*targets));
  }
  // 11
  auto reason = KEL_TRY(requireString(root, "reason", std::nullopt));
  // The buffer size is the limit on the reason, so a long one is shortened and not refused.
  char reason_buf[kReasonMax];
  auto clean = text_sanitize::sanitize(reason, reason_buf);
  // 12, 13
  out.collapse_key = std::string(collapse);
  out.intent.intent_id = std::string(KEL_TRY(requireString(root, "intent_id", 128)));
  // 14
  out.intent.origin.host = std::string(KEL_TRY(requireString(*origin, "host", 256)));
  out.intent.origin.backing = KEL_TRY(dupeOptional(*origin, "backing"));
  out.intent.origin.handle = KEL_TRY(dupeOptional(*origin, "handle"));
  // 15
  out.intent.reason = std::string(clean);
  out.intent.occurred_at_ms = occurred_at_ms;
  out.intent.event = *event;
  return out;
}

}  // namespace

std::string_view eventName(Event event) { return kEventNames[static_cast<std::size_t>(event)]; }

std::optional<Event> parseEvent(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kEventNames); ++i) {
    if (kEventNames[i] == name) return static_cast<Event>(i);
  }
  return std::nullopt;
}

std::string_view statusName(Status status) {
  // In the order of the Status values, which are used as the index; the list in dropReasonName
  // follows DropReason in the same way.
  constexpr std::string_view k[] = {"delivered", "retry", "drop", "throttled"};
  return k[static_cast<std::size_t>(status)];
}

std::string_view dropReasonName(DropReason reason) {
  constexpr std::string_view k[] = {"capability_invalid", "capability_expired", "unregistered"};
  return k[static_cast<std::size_t>(reason)];
}

Result<Parsed> parse(std::string_view body) {
  return out_of_memory::attempt([&]() -> Result<Parsed> {
    // The depth bound keeps hostile nesting from costing more than the body.
    if (!strict_json::bounded(body, 64) || !strict_json::validUtf8(body)) return fail(Error::InvalidJson);
    auto tree = strict_json::parseTree(body);
    if (!tree) return fail(Error::InvalidJson);
    // The tree ends with this lambda, so parseTree copies the strings it keeps into the result.
    return parseTree(tree->root());
  });
}

// The handle plays no part, so origins that differ in it alone share a key. A host of 60 bytes
// with a backing of 10 makes 71 bytes, and the cut to 64 leaves the slash and three bytes of the
// backing.
std::string_view collapseKey(const Origin& origin, std::span<char, 128> buf) {
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    // Copies what still fits, so long names fill the buffer and the rest is dropped.
    std::size_t k = std::min(s.size(), buf.size() - n);
    std::memcpy(buf.data() + n, s.data(), k);
    n += k;
  };
  put(origin.host);
  if (origin.backing) {
    put("/");
    put(*origin.backing);
  }
  return {buf.data(), std::min(n, kCollapseKeyMax)};
}

std::string_view composeTerminalReason(std::string_view title, std::string_view body,
                                       std::span<char, 160> out) {
  auto t = text_sanitize::sanitize(title, std::span<char>(out.data(), 64));
  // A title with nothing left after sanitising gives the body the full 160 bytes and no separator.
  if (t.empty()) return text_sanitize::sanitize(body, std::span<char>(out.data(), out.size()));
  // The body is written straight to its final place, after a gap of 5 bytes for the separator (two
  // spaces and a 3-byte dash). A title of 10 bytes puts the body at 15 with room for 145, which
  // ends exactly at 160.
  std::size_t at = t.size() + 5;
  auto b = text_sanitize::sanitize(body, std::span<char>(out.data() + at, 155 - t.size()));
  if (b.empty()) return t;
  // Filled in last, once the body is known not to be empty; a title alone is returned without a
  // dash.
  std::memcpy(out.data() + t.size(), " \xE2\x80\x94 ", 5);
  return {out.data(), at + b.size()};
}

std::string_view composeNotificationReason(std::string_view title, std::string_view body,
                                           std::span<char, 160> out) {
  if (title.empty()) return text_sanitize::sanitize(body, std::span<char>(out.data(), out.size()));
  // 160 bytes of title, 2 of separator and 160 of body: the two cuts below keep the copies within
  // this size.
  char joined[322];
  const std::size_t t = std::min<std::size_t>(title.size(), 160);
  const std::size_t b = std::min<std::size_t>(body.size(), 160);
  std::memcpy(joined, title.data(), t);
  std::memcpy(joined + t, ": ", 2);
  std::memcpy(joined + t + 2, body.data(), b);
  // The joined text can be up to 322 bytes long; this pass brings it down to the size of the
  // output.
  return text_sanitize::sanitize(std::string_view(joined, t + 2 + b), std::span<char>(out.data(), out.size()));
}

bool isCanonicalUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Tests the form alone: dashes at four places and hex digits elsewhere. The version and
    // variant digits are not looked at.
    if (dash ? s[i] != '-' : hex::digitValue(s[i]) < 0) return false;
  }
  return true;
}

void build(const Intent& intent, std::string& out) {
  auto str = [&out](std::string_view text) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  out += "{\"v\":";
  out += intent.version() == Version::token ? '1' : '2';
  out += ",\"intent_id\":";
  str(intent.intent_id);
  out += ",\"tier\":\"interrupt\",\"event\":\"";
  // Written without escaping, which holds as long as the names in kEventNames are plain lowercase
  // words.
  out += eventName(intent.event);
  out += "\",\"origin\":{\"host\":";
  str(intent.origin.host);
  if (intent.origin.backing) {
    out += ",\"backing\":";
    str(*intent.origin.backing);
  }
  if (intent.origin.handle) {
    out += ",\"handle\":";
    str(*intent.origin.handle);
  }
  out += "},\"reason\":";
  str(intent.reason);
  out += ",\"occurred_at_ms\":";
  out += std::to_string(intent.occurred_at_ms);
  out += ",\"collapse_key\":";
  std::array<char, 128> key;
  str(collapseKey(intent.origin, key));
  out += ",\"targets\":[";
  if (const auto* tokens = std::get_if<std::vector<Target>>(&intent.targets)) {
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      out += i ? ",{\"platform\":" : "{\"platform\":";
      str(push_devices::platformName((*tokens)[i].platform));
      out += ",\"token\":";
      str((*tokens)[i].token.push_token);
      out += '}';
    }
  } else {
    // The variant has two alternatives, so once get_if has ruled out tokens this get cannot throw.
    const auto& caps = std::get<std::vector<push_capability::Capability>>(intent.targets);
    for (std::size_t i = 0; i < caps.size(); ++i) {
      out += i ? ",{\"cap\":" : "{\"cap\":";
      str(caps[i].text);
      out += '}';
    }
  }
  out += "]}";
}

}  // namespace kel::push_intent
