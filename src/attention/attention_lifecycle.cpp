/*
 * Maintains one attention slot: a base report plus a fixed number of places for tool waits, each
 * tied to a scope and usually a tool id. apply folds a new report into the slot, clear removes
 * what a given pid may remove, and served derives the visible state, where an outstanding wait
 * shows as blocked unless the base has been blocked for longer. served and servedOwner share one
 * test, so the state and its owner come from the same source. When the places run out, a scope
 * falls back to one wait without an id, called sticky, which an end report for a single tool
 * cannot remove.
 */
#include "attention/attention_lifecycle.h"

#include "base/log.h"

namespace kel::attention_lifecycle {

namespace {

using Kind = strict_json::Value::Kind;

// Two missing identities count as the same; a missing one never equals a present one.
bool sameIdentity(const std::optional<Identity>& a, const std::optional<Identity>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// The comma flag is shared by all members of one object, so an omitted reason must leave it
// untouched.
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

// The length limit matches the Text<kToolIdMax> that Tool::parse stores the id in, so check before
// storing.
bool validToolId(std::string_view text) {
  if (text.empty() || text.size() > kToolIdMax) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Exact match: the same owner with and without a session makes two different scopes. matchesEnd is
// the looser test.
bool Scope::eql(const Scope& other) const {
  if (!sameIdentity(owner, other.owner)) return false;
  if (session.has_value() != other.session.has_value()) return false;
  return !session || session->view() == other.session->view();
}

// Walks the bit mask of occupied places, clearing the lowest set bit each round: 0b0110 visits
// places 1 and 2. On equal times the lower place wins. The pointer refers into the slot and is
// null when nothing waits.
const Wait* Slot::oldestWait() const {
  const Wait* best = nullptr;
  for (std::uint32_t held = waits.held(); held != 0; held &= held - 1) {
    const Wait& w = *waits[static_cast<std::size_t>(__builtin_ctz(held))];
    if (!best || w.ts < best->ts) best = &w;
  }
  return best;
}

namespace {
// The base wins only if it was blocked strictly earlier. Blocked at 10 against a wait at 20 serves
// the base; at 20 against 20, or with no time or another state, the wait is served.
bool baseServed(const Base& base, const Wait* w) {
  if (!w) return true;
  return base.state == attention::State::blocked && base.ts && *base.ts < w->ts;
}
}  // namespace

Served Slot::served() const {
  const Wait* w = oldestWait();
  Served s;
  // baseServed is true for a null wait, so w can be dereferenced inside this branch.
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

// Returns only the scope's owner for a wait; unlike owners, it does not fall back to the birth
// identity.
std::optional<Identity> Slot::servedOwner() const {
  const Wait* w = oldestWait();
  if (!baseServed(base, w)) return w->scope.owner;
  return base.owner;
}

// Adds to the list without emptying it, merging repeats: a base of one process at 50 and its wait
// at 30 give one entry with oldest time 30.
void Slot::owners(std::vector<Owner>& out) const {
  if (base.owner) appendOwner(out, base.owner, base.ts.value_or(0));
  for (std::uint32_t held = waits.held(); held != 0; held &= held - 1) {
    const Wait& w = *waits[static_cast<std::size_t>(__builtin_ctz(held))];
    appendOwner(out, w.scope.owner ? w.scope.owner : w.birth, w.ts);
  }
}

bool Slot::hasWait() const { return waits.held() != 0; }

// Starts with a comma, so it must be appended inside an object that already has a member. An empty
// slot still writes an empty base and an empty waits array.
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
  for (std::uint32_t held = waits.held(); held != 0; held &= held - 1) {
    const auto& w = waits[static_cast<std::size_t>(__builtin_ctz(held))];
    if (!first) out += ',';
    first = false;
    out += '{';
    bool c = false;
    // Exactly one of id and sticky is written, so a wait that lost its id stays recognisable.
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
      // The separate key keeps a birth identity from being read as an owner; it is written only
      // when the scope has no owner.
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

// The base state stays unset, which lets the first tool report that is not an operator wait fill
// the base in apply.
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

// Rejects the whole tool on any malformed member. An id may be missing, but one that is present
// must be valid.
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
  // The member's presence alone brings the stricter rule: even operator_wait false needs a blocked
  // start with an id, so false on a working report is rejected.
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

// Rechecks a Tool that may not have come from parse. It sees only the flag's value, so here false
// follows the same rule as an absent member.
Result<void> validate(const Tool& tool, attention::State state) {
  using attention::State;
  if (tool.id && !validToolId(tool.id->text.view())) return fail(Error::InvalidTool);
  if (tool.operator_wait) {
    if (state != State::blocked || tool.event != ToolEvent::start || !tool.id) return fail(Error::InvalidTool);
  } else if (state != State::blocked && state != State::working) {
    return fail(Error::InvalidTool);
  }
  return {};
}

namespace {

constexpr auto lifecycle_log = log::scoped("attention");

// The same scope, or an unowned wait of the report's named session.
bool matchesEnd(const Scope& wait, const Scope& report) {
  if (wait.eql(report)) return true;
  // An unowned wait of session "s1" can thus be ended by an owned report naming "s1", while a wait
  // with an owner needs the exact scope.
  return !wait.owner && wait.session && report.session && wait.session->view() == report.session->view();
}

std::optional<Text<256>> reasonText(const std::optional<std::string_view>& reason) {
  if (!reason) return std::nullopt;
  return Text<256>::init(attention::truncateReason(*reason));
}

// Replaces all four fields, so a report without a reason or owner erases the earlier one.
void rewriteBase(Slot& slot, const Report& r) {
  slot.base.ts = r.ts;
  slot.base.owner = r.scope.owner;
  slot.base.reason = reasonText(r.reason);
  slot.base.state = r.state;
}

}  // namespace

// Takes one of three paths: an operator wait claims a place, any other tool report may end a wait
// and update the base, and a report without a tool replaces the base.
Result<ApplyResult> apply(Slot& slot, const Report& r) {
  // Callers apply to a copy of the stored slot and keep it only on success.
  if (r.tool) KEL_TRY_VOID(validate(*r.tool, r.state));
  // Waits with neither owner nor birth are not listed by owners, so no process identity leads to
  // them. A report naming another session ends them instead, whichever path follows.
  if (r.scope.session) {
    bool ended = false;
    for (auto& w : slot.waits) {
      if (w && !w->scope.owner && !w->birth &&
          (!w->scope.session || w->scope.session->view() != r.scope.session->view())) {
        w.reset();
        ended = true;
      }
    }
    if (ended) lifecycle_log.info("attention ended birth-less unowned tool wait on a different named session");
  }
  if (r.tool && r.tool->operator_wait) {
    // The search goes on past the first free place, because a later one may already hold this call
    // or the scope's sticky wait.
    std::optional<Wait>* free_place = nullptr;
    for (auto& w : slot.waits) {
      if (!w) {
        if (!free_place) free_place = &w;
        continue;
      }
      if (!w->scope.eql(r.scope)) continue;
      if (!w->id) return ApplyResult::sticky;
      // A repeated start changes nothing, so the wait keeps its first time and reason.
      if (w->id == r.tool->id) return ApplyResult::applied;
    }
    if (free_place) {
      *free_place = Wait{r.scope, r.birth, r.ts, r.tool->id, reasonText(r.reason)};
      return ApplyResult::applied;
    }
    // Full: the scope keeps one id-less wait standing for all its calls.
    Wait* oldest = nullptr;
    for (auto& w : slot.waits) {
      if (w && w->scope.eql(r.scope) && (!oldest || w->ts < oldest->ts)) oldest = &*w;
    }
    if (!oldest) return fail(Error::ToolWaitsFull);
    // The wait keeps its time and reason but no longer matches any id. It stays until a report
    // without a tool and not blocked arrives from its scope, or another rule or clear removes it.
    oldest->id.reset();
    return ApplyResult::sticky;
  }
  if (r.tool) {
    if (r.tool->event == ToolEvent::end && r.tool->id) {
      for (auto& w : slot.waits) {
        if (w && w->id == r.tool->id && matchesEnd(w->scope, r.scope)) w.reset();
      }
    }
    // A blocked tool report does not overwrite a base that already has a state; a working one
    // does.
    if (r.state == attention::State::working || !slot.base.state) rewriteBase(slot, r);
    return ApplyResult::applied;
  }
  // Leaving the blocked state ends every wait of exactly this scope, sticky ones included. A
  // blocked report leaves them standing.
  if (r.state != attention::State::blocked) {
    for (auto& w : slot.waits) {
      if (w && w->scope.eql(r.scope)) w.reset();
    }
  }
  rewriteBase(slot, r);
  return ApplyResult::applied;
}

// Without a pid everything goes; with one, parts owned by another pid stay but unowned parts still
// go. For pid 7, a base owned by 9 remains while an unowned wait is removed, and the result is
// true.
bool clear(Slot& slot, std::optional<std::int32_t> pid) {
  auto allowed = [&](const std::optional<Identity>& owner) { return !pid || !owner || owner->pid == *pid; };
  bool removed = false;
  // Testing for content first makes clearing an empty slot return false, so callers can tell that
  // nothing changed.
  if ((slot.base.state || slot.base.ts || slot.base.owner || slot.base.reason) && allowed(slot.base.owner)) {
    slot.base = {};
    removed = true;
  }
  for (auto& w : slot.waits) {
    // Only the scope's owner protects a wait; one that has just a birth identity is cleared for
    // any pid.
    if (w && allowed(w->scope.owner)) {
      w.reset();
      removed = true;
    }
  }
  return removed;
}

}  // namespace kel::attention_lifecycle
