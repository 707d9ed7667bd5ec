#include "manager/window_restore.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <set>

#include "base/strict_json.h"

namespace kel::window_restore {
namespace {

using Value = strict_json::Value;
using Kind = Value::Kind;

// Only the named members, each once (the tree refuses repeats).
Result<void> onlyMembers(const Value& object, std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < object.count; ++i) {
    bool known = false;
    for (auto n : names) known = known || object.members[i].name == n;
    if (!known) return fail(Error::UnknownField);
  }
  return {};
}

const Value* present(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  return v == nullptr || v->kind == Kind::Null ? nullptr : v;
}

Result<const Value*> required(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (v == nullptr) return fail(Error::MissingField);
  return v;
}

Result<std::string> stringOf(const Value& v) {
  if (v.kind != Kind::String) return fail(Error::UnexpectedToken);
  return std::string(v.text);
}

// A number, or a string holding one.
Result<double> numberOf(const Value& v) {
  if (v.kind != Kind::Number && v.kind != Kind::String) return fail(Error::UnexpectedToken);
  const std::string text(v.text);
  if (text.empty()) return fail(Error::InvalidNumber);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return fail(Error::InvalidNumber);
  return d;
}

// An integer from 0 to 2^32 - 1; 3.0 counts as 3.
Result<std::uint32_t> u32Of(const Value& v) {
  if (v.kind != Kind::Number && v.kind != Kind::String) return fail(Error::UnexpectedToken);
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec == std::errc() && ptr == v.text.data() + v.text.size()) {
    if (n > UINT32_MAX) return fail(Error::Overflow);
    return static_cast<std::uint32_t>(n);
  }
  const double d = KEL_TRY(numberOf(v));
  if (!std::isfinite(d) || d != std::floor(d)) return fail(Error::InvalidNumber);
  if (d < 0 || d > UINT32_MAX) return fail(Error::Overflow);
  return static_cast<std::uint32_t>(d);
}

Result<Presentation> read(const Value& root) {
  if (root.kind != Kind::Object) return fail(Error::UnexpectedToken);
  KEL_TRY_VOID(onlyMembers(root, {"frame", "selectedTabBackingID", "tabs", "group"}));
  Presentation p;
  if (const Value* f = present(root, "frame")) {
    if (f->kind != Kind::Object) return fail(Error::UnexpectedToken);
    KEL_TRY_VOID(onlyMembers(*f, {"x", "y", "width", "height"}));
    Frame frame;
    frame.x = KEL_TRY(numberOf(*KEL_TRY(required(*f, "x"))));
    frame.y = KEL_TRY(numberOf(*KEL_TRY(required(*f, "y"))));
    frame.width = KEL_TRY(numberOf(*KEL_TRY(required(*f, "width"))));
    frame.height = KEL_TRY(numberOf(*KEL_TRY(required(*f, "height"))));
    p.frame = frame;
  }
  if (const Value* s = present(root, "selectedTabBackingID")) p.selectedTabBackingID = KEL_TRY(stringOf(*s));
  if (const Value* tabs = present(root, "tabs")) {
    if (tabs->kind != Kind::Array) return fail(Error::UnexpectedToken);
    if (tabs->count > OwnedPresentation::kMaxEntries) return fail(Error::InvalidJson);
    for (std::size_t i = 0; i < tabs->count; ++i) {
      const Value& t = tabs->items[i];
      if (t.kind != Kind::Object) return fail(Error::UnexpectedToken);
      KEL_TRY_VOID(onlyMembers(t, {"anchor", "focusedBackingID"}));
      Tab tab;
      tab.anchor = KEL_TRY(stringOf(*KEL_TRY(required(t, "anchor"))));
      if (const Value* f = present(t, "focusedBackingID")) tab.focusedBackingID = KEL_TRY(stringOf(*f));
      p.tabs.push_back(std::move(tab));
    }
  }
  if (const Value* g = present(root, "group")) {
    if (g->kind != Kind::Object) return fail(Error::UnexpectedToken);
    KEL_TRY_VOID(onlyMembers(*g, {"token", "slots", "selectedSlot"}));
    Group group;
    group.token = KEL_TRY(stringOf(*KEL_TRY(required(*g, "token"))));
    const Value* slots = KEL_TRY(required(*g, "slots"));
    if (slots->kind != Kind::Array) return fail(Error::UnexpectedToken);
    if (slots->count > OwnedPresentation::kMaxEntries) return fail(Error::InvalidJson);
    for (std::size_t i = 0; i < slots->count; ++i) {
      const Value& s = slots->items[i];
      if (s.kind != Kind::Object) return fail(Error::UnexpectedToken);
      KEL_TRY_VOID(onlyMembers(s, {"anchor", "slot"}));
      Slot slot;
      slot.anchor = KEL_TRY(stringOf(*KEL_TRY(required(s, "anchor"))));
      slot.slot = KEL_TRY(u32Of(*KEL_TRY(required(s, "slot"))));
      group.slots.push_back(std::move(slot));
    }
    group.selectedSlot = KEL_TRY(u32Of(*KEL_TRY(required(*g, "selectedSlot"))));
    p.group = std::move(group);
  }
  return p;
}

Result<void> validate(const Presentation& p) {
  if (p.frame) {
    const Frame& f = *p.frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) || !std::isfinite(f.height) ||
        f.width <= 0 || f.height <= 0) {
      return fail(Error::InvalidJson);
    }
  }
  if (p.group) {
    const Group& g = *p.group;
    if (g.token.empty() || g.token.size() > 128) return fail(Error::InvalidJson);
    std::set<std::uint32_t> numbers;
    std::set<std::string_view> anchors;
    for (const Slot& s : g.slots) {
      if (!numbers.insert(s.slot).second || !anchors.insert(s.anchor).second) return fail(Error::InvalidJson);
    }
  }
  return {};
}

}  // namespace

Result<OwnedPresentation> OwnedPresentation::parse(std::string_view text) {
  if (text.size() > kMaxText) return fail(Error::InvalidJson);
  auto tree = KEL_TRY(strict_json::parseTreeDetailed(text));
  OwnedPresentation owned;
  owned.parsed = KEL_TRY(read(tree.root()));
  KEL_TRY_VOID(validate(owned.parsed));
  return owned;
}

void OwnedPresentation::appendReferences(std::vector<Reference>& refs) {
  auto add = [&](std::string& s) { refs.push_back(Reference{&s, std::nullopt, this}); };
  if (parsed.selectedTabBackingID) add(*parsed.selectedTabBackingID);
  for (Tab& t : parsed.tabs) {
    add(t.anchor);
    if (t.focusedBackingID) add(*t.focusedBackingID);
  }
  if (parsed.group) {
    for (Slot& s : parsed.group->slots) add(s.anchor);
  }
}

}  // namespace kel::window_restore
