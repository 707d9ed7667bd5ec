#include "attention/attention_lifecycle.h"

namespace kel::attention_lifecycle {

namespace {

using Kind = strict_json::Value::Kind;

bool sameIdentity(const std::optional<Identity>& a, const std::optional<Identity>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

void appendReasonMember(std::string& out, bool& comma, const std::optional<Text<256>>& reason) {
  if (!reason) return;
  attention::appendFieldPrefix(out, comma, "reason");
  attention::appendJsonString(out, reason->view());
}

void appendIdentityMember(std::string& out, bool& comma, std::string_view key, const Identity& identity) {
  attention::appendFieldPrefix(out, comma, key);
  attention::appendIdentityJson(out, identity);
}

}  // namespace

bool validToolId(std::string_view text) {
  if (text.empty() || text.size() > kToolIdMax) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool Scope::eql(const Scope& other) const {
  if (!sameIdentity(owner, other.owner)) return false;
  if (session.has_value() != other.session.has_value()) return false;
  return !session || session->view() == other.session->view();
}

const Wait* Slot::oldestWait() const {
  const Wait* best = nullptr;
  for (const auto& w : waits) {
    if (w && (!best || w->ts < best->ts)) best = &*w;
  }
  return best;
}

namespace {
bool baseServed(const Base& base, const Wait* w) {
  if (!w) return true;
  return base.state == attention::State::blocked && base.ts && *base.ts < w->ts;
}
}  // namespace

Served Slot::served() const {
  const Wait* w = oldestWait();
  Served s;
  if (!baseServed(base, w)) {
    s.state = attention::State::blocked;
    if (w->reason) s.reason = w->reason->view();
    s.ts = w->ts;
    return s;
  }
  s.state = base.state;
  if (base.reason) s.reason = base.reason->view();
  s.ts = base.ts.value_or(0);
  return s;
}

std::optional<Identity> Slot::servedOwner() const {
  const Wait* w = oldestWait();
  if (!baseServed(base, w)) return w->scope.owner;
  return base.owner;
}

void Slot::owners(std::vector<Owner>& out) const {
  if (base.owner) appendOwner(out, base.owner, base.ts.value_or(0));
  for (const auto& w : waits) {
    if (!w) continue;
    appendOwner(out, w->scope.owner ? w->scope.owner : w->birth, w->ts);
  }
}

bool Slot::hasWait() const {
  for (const auto& w : waits) {
    if (w) return true;
  }
  return false;
}

void Slot::appendDurableJson(std::string& out) const {
  out += ",\"base\":{";
  bool comma = false;
  if (base.state) {
    attention::appendFieldPrefix(out, comma, "state");
    attention::appendJsonString(out, attention::stateName(*base.state));
    appendReasonMember(out, comma, base.reason);
  }
  if (base.ts) {
    attention::appendFieldPrefix(out, comma, "ts");
    attention::appendI64(out, *base.ts);
  }
  if (base.owner) appendIdentityMember(out, comma, "agent", *base.owner);
  out += "},\"waits\":[";
  bool first = true;
  for (const auto& w : waits) {
    if (!w) continue;
    if (!first) out += ',';
    first = false;
    out += '{';
    bool c = false;
    if (w->id) {
      attention::appendFieldPrefix(out, c, "id");
      attention::appendJsonString(out, w->id->text.view());
    } else {
      attention::appendFieldPrefix(out, c, "sticky");
      out += "true";
    }
    if (w->scope.session) {
      attention::appendFieldPrefix(out, c, "session");
      attention::appendJsonString(out, w->scope.session->view());
    }
    if (w->scope.owner) {
      appendIdentityMember(out, c, "agent", *w->scope.owner);
    } else if (w->birth) {
      appendIdentityMember(out, c, "birth", *w->birth);
    }
    appendReasonMember(out, c, w->reason);
    attention::appendFieldPrefix(out, c, "ts");
    attention::appendI64(out, w->ts);
    out += '}';
  }
  out += ']';
}

std::unique_ptr<Slot> init(std::optional<std::int64_t> ts, std::optional<Identity> attested_owner) {
  auto slot = std::make_unique<Slot>();
  slot->base.ts = ts;
  // An attested claim always comes with a ts.
  if (attested_owner && ts) slot->base.owner = attested_owner;
  return slot;
}

void appendOwner(std::vector<Owner>& list, const std::optional<Identity>& identity, std::int64_t ts) {
  if (!identity) return;
  for (auto& o : list) {
    if (o.identity == *identity) {
      if (ts < o.oldest_ts) o.oldest_ts = ts;
      return;
    }
  }
  list.push_back(Owner{*identity, ts});
}

Result<Tool> Tool::parse(const strict_json::Value& value, attention::State state) {
  if (value.kind != Kind::Object) return fail(Error::InvalidTool);
  const auto* event = value.find("event");
  if (!event || event->kind != Kind::String) return fail(Error::InvalidTool);
  Tool tool;
  if (event->text == "start") {
    tool.event = ToolEvent::start;
  } else if (event->text == "end") {
    tool.event = ToolEvent::end;
  } else {
    return fail(Error::InvalidTool);
  }
  if (const auto* id = value.find("id")) {
    if (id->kind != Kind::String || !validToolId(id->text)) return fail(Error::InvalidTool);
    tool.id = ToolId{Text<kToolIdMax>::init(id->text)};
  }
  const auto* wait = value.find("operator_wait");
  if (wait) {
    if (wait->kind != Kind::Bool) return fail(Error::InvalidTool);
    if (state != attention::State::blocked || tool.event != ToolEvent::start || !tool.id)
      return fail(Error::InvalidTool);
    tool.operator_wait = wait->boolean;
  } else if (state != attention::State::blocked && state != attention::State::working) {
    return fail(Error::InvalidTool);
  }
  return tool;
}

}  // namespace kel::attention_lifecycle
