/*
 * Turns one JSON request into a typed update and applies it to the attention store. parseRequest
 * touches no store state: it picks one of five update kinds from the members present, and
 * applyWithResult accepts the lifecycle, progress and clear kinds and refuses the other two.
 * Applying takes the store's lock first and cache.mu inside it, changes the entry, compares the
 * served lifecycle before and after to decide on a wake, then reports owner changes. The save
 * comes last, after the store's lock is released, so slow writing does not hold up other updates.
 */
#include "attention/attention_submit.h"

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

namespace kel::attention {

namespace {

using Kind = strict_json::Value::Kind;
using attention_lifecycle::ApplyResult;
using attention_lifecycle::Slot;

constexpr auto log = log::scoped("attention");

// A missing or malformed agent gives an empty claim and does not fail the request. The pid must
// lie in 2 to 2147483647: pid 1 is init, and zero or a negative number does not name a single
// process. The result is unattested and has no birth, as the request alone proves nothing.
AgentClaim claimOf(const strict_json::Value& root) {
  const auto* agent = root.find("agent");
  if (!agent || agent->kind != Kind::Object) return {};
  const auto* pid = agent->find("pid");
  if (!pid) return {};
  auto n = integerI64(*pid);
  if (!n || *n < 2 || *n > 2147483647) return {};
  return AgentClaim{AgentClaim::Unattested{std::nullopt, static_cast<std::int32_t>(*n)}};
}

// A "ts" that is not an integer is treated like a missing one and becomes `now`, so it does not
// refuse the report.
std::int64_t tsOf(const strict_json::Value& root, std::int64_t now) {
  const auto* ts = root.find("ts");
  if (!ts) return now;
  return integerI64(*ts).value_or(now);
}

// What a wake decision compares. The reason is left out, so a new reason under the same state and
// ts raises no interrupt.
struct ServedPair {
  std::optional<State> state;
  std::int64_t ts = 0;
  bool operator==(const ServedPair&) const = default;
};

}  // namespace

// An empty claim gives no pid, and attention_lifecycle::clear takes that as permission to clear
// everything in the slot.
std::optional<std::int32_t> AgentClaim::pid() const {
  if (const auto* u = std::get_if<Unattested>(&value)) return u->pid;
  if (const auto* a = std::get_if<Attested>(&value)) return a->identity.pid;
  return std::nullopt;
}

std::optional<process_birth::Identity> AgentClaim::owner() const {
  if (const auto* a = std::get_if<Attested>(&value)) return a->identity;
  return std::nullopt;
}

std::optional<process_birth::Identity> AgentClaim::birth() const {
  if (const auto* a = std::get_if<Attested>(&value)) return a->identity;
  if (const auto* u = std::get_if<Unattested>(&value)) return u->birth;
  return std::nullopt;
}

// The order of the checks decides the kind: program, then a true clear, then notification, then
// state, then progress alone. Members belonging to a later step are not examined once an earlier
// one returns, so a program report with a bad "origin" still parses.
Result<AttentionUpdate> parseRequest(std::string_view payload, std::int64_t now) {
  if (payload.size() > kPayloadMax) return fail(Error::PayloadTooLarge);
  auto tree = strict_json::parseTree(payload);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedJson);
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return fail(Error::PayloadMustBeObject);
  const auto* key_v = root.find("surface_key");
  if (!key_v || key_v->kind != Kind::String || key_v->text.empty()) return fail(Error::MissingSurfaceKey);
  if (key_v->text.size() > kSurfaceKeyMax) return fail(Error::SurfaceKeyTooLong);
  std::string key(key_v->text);
  if (root.find("program")) return AttentionUpdate{ProgramUpdate{std::move(key)}};

  AgentClaim claim = claimOf(root);
  // Just a literal true clears. With "clear": false or a non-boolean the request is read on as an
  // ordinary report.
  if (const auto* clear = root.find("clear"); clear && clear->kind == Kind::Bool && clear->boolean) {
    if (root.find("tool")) return fail(Error::InvalidTool);
    return AttentionUpdate{ClearUpdate{std::move(key), claim}};
  }
  const std::int64_t ts = tsOf(root, now);
  if (const auto* n = root.find("notification")) {
    if (root.find("tool")) return fail(Error::InvalidTool);
    if (root.find("state") || root.find("progress")) return fail(Error::NotificationWithState);
    if (n->kind != Kind::Object) return fail(Error::MalformedNotification);
    NotificationUpdate u{std::move(key), {}, {}, ts};
    u.title = KEL_TRY(dupeNotificationPart(n->find("title")));
    u.body = KEL_TRY(dupeNotificationPart(n->find("body")));
    return AttentionUpdate{std::move(u)};
  }

  Origin origin = Origin::submit;
  if (const auto* o = root.find("origin")) {
    if (o->kind != Kind::String) return fail(Error::UnknownOrigin);
    origin = KEL_TRY(parseOrigin(o->text));
  }
  std::optional<Progress> progress;
  if (const auto* p = root.find("progress")) progress = KEL_TRY(parseProgressValue(*p));
  std::optional<std::string> reason;
  // A reason that is not a string is dropped silently, unlike origin, state and native_session,
  // where a wrong type is an error.
  if (const auto* r = root.find("reason"); r && r->kind == Kind::String) reason = truncateReason(r->text);
  std::optional<std::string> native_session;
  if (const auto* s = root.find("native_session"); s && s->kind != Kind::Null) {
    if (s->kind != Kind::String) return fail(Error::InvalidNativeSession);
    if (s->text.size() > kNativeSessionMax) return fail(Error::NativeSessionTooLong);
    // Null, absent and empty all end up as no session.
    if (!s->text.empty()) native_session = std::string(s->text);
  }
  const auto* state_v = root.find("state");
  if (state_v) {
    if (state_v->kind != Kind::String) return fail(Error::UnknownState);
    LifecycleUpdate u;
    u.state = KEL_TRY(parseState(state_v->text));
    // The tool is parsed after the state because its rules depend on it.
    if (const auto* t = root.find("tool")) u.tool = KEL_TRY(attention_lifecycle::Tool::parse(*t, u.state));
    u.surface_key = std::move(key);
    u.reason = std::move(reason);
    u.native_session = std::move(native_session);
    u.progress = progress;
    u.agent = claim;
    u.ts = ts;
    u.origin = origin;
    return AttentionUpdate{std::move(u)};
  }
  // A tool needs a state to be judged against, so progress with a tool is refused here and the
  // tool is not ignored.
  if (root.find("tool")) return fail(Error::InvalidTool);
  if (progress) return AttentionUpdate{ProgressUpdate{std::move(key), *progress, claim, ts, origin}};
  return fail(Error::EmptyAttentionUpdate);
}

Result<ApplyOutcome> applyWithResult(Store& store, const AttentionUpdate& update) {
  ApplyOutcome outcome;
  const bool is_lifecycle = std::holds_alternative<LifecycleUpdate>(update);
  const bool is_progress = std::holds_alternative<ProgressUpdate>(update);
  const std::string_view key = std::visit([](const auto& u) -> std::string_view { return u.surface_key; }, update);

  auto lock = store.lock();
  // Read before the change so that a progress update, which may fill in a missing owner, can be
  // compared with the result below.
  const auto owner_before = store.ownerOfUnlocked(key);
  auto& cache = store.cache();
  std::optional<ServedPair> served_before;
  {
    std::lock_guard cache_lock(cache.mu);
    auto it = cache.map.find(key);
    if (it != cache.map.end()) {
      auto s = it->second.lifecycle->served();
      served_before = ServedPair{s.state, s.ts};
    }
    if (const auto* u = std::get_if<LifecycleUpdate>(&update)) {
      // The report is applied to a copy, kept only when it applies.
      auto slot = it != cache.map.end() ? std::make_unique<Slot>(*it->second.lifecycle)
                                        : attention_lifecycle::init(std::nullopt, std::nullopt);
      attention_lifecycle::Report report;
      report.state = u->state;
      if (u->reason) report.reason = *u->reason;
      report.ts = u->ts;
      report.scope.owner = u->agent.owner();
      if (u->native_session) report.scope.session = attention_lifecycle::Text<256>::init(*u->native_session);
      report.birth = u->agent.birth();
      report.tool = u->tool;
      // A failure returns here while the map still holds the old slot, and a new key has not been
      // inserted yet.
      outcome.tool_wait = KEL_TRY(attention_lifecycle::apply(*slot, report));
      AttentionEnvelope fresh;
      AttentionEnvelope& e = it != cache.map.end() ? it->second : fresh;
      e.lifecycle = std::move(slot);
      // A report without a session erases the stored one, whereas a report without progress keeps
      // the earlier progress.
      e.native_session = u->native_session;
      if (u->progress) e.progress = u->progress;
      e.origin = u->origin;
      e.last_output = u->ts;
      if (it == cache.map.end()) {
        e.surface_key = std::string(key);
        cache.map.emplace(std::string(key), std::move(fresh));
        cache.evictStalestPlainKeyLocked(key);
      }
    } else if (const auto* p = std::get_if<ProgressUpdate>(&update)) {
      if (it != cache.map.end()) {
        auto& e = it->second;
        Slot& slot = *e.lifecycle;
        e.progress = p->progress;
        // Progress fills in a missing ts or owner but does not replace one, so it cannot make an
        // older lifecycle report look newer or move it to another process.
        if (!slot.base.ts) slot.base.ts = p->ts;
        if (auto owner = p->agent.owner(); owner && !slot.base.owner) slot.base.owner = owner;
        const auto served = slot.served().state;
        // While the surface is served as blocked or in error, progress leaves last_output where it
        // was.
        if (!served || *served == State::working) e.last_output = p->ts;
      } else {
        AttentionEnvelope e;
        e.surface_key = std::string(key);
        e.lifecycle = attention_lifecycle::init(p->ts, p->agent.owner());
        e.progress = p->progress;
        e.last_output = p->ts;
        e.origin = p->origin;
        cache.map.emplace(std::string(key), std::move(e));
        cache.evictStalestPlainKeyLocked(key);
      }
    } else if (const auto* c = std::get_if<ClearUpdate>(&update)) {
      if (it != cache.map.end()) {
        Slot& slot = *it->second.lifecycle;
        // The entry goes once no state and no wait remain, and its progress goes with it. If clear
        // removed nothing, the entry stays even when it holds progress alone.
        if (attention_lifecycle::clear(slot, c->agent.pid()) && !slot.base.state && !slot.hasWait())
          cache.map.erase(it);
      }
    } else {
      return fail(Error::EmptyAttentionUpdate);
    }
  }

  if (is_lifecycle) {
    std::lock_guard cache_lock(cache.mu);
    auto it = cache.map.find(key);
    if (it != cache.map.end()) {
      auto s = it->second.lifecycle->served();
      const ServedPair now{s.state, s.ts};
      // Served blocked at ts 100 before and after gives no wake; blocked at 100 and then at 105
      // does, and so does a change from working to blocked.
      if (s.state && (*s.state == State::blocked || *s.state == State::error) &&
          (!served_before || *served_before != now)) {
        // The served reason is a view into the slot, so it is copied while cache.mu is still held.
        outcome.interrupt = Interrupt{s.ts, *s.state, std::string(s.reason.value_or(std::string_view{}).substr(0, kReasonMax))};
      }
    }
  }
  const auto owner_after = store.ownerOfUnlocked(key);
  if (!is_progress || owner_before != owner_after) store.notifyOwnersChangedUnlocked();
  bool save = !is_progress;
  if (is_progress) {
    store.setProgressDirty(true);
    const std::int64_t last = store.lastProgressFlushMs();
    // With the last flush at 100000 ms, progress at 120000 is left unsaved and marked dirty, and
    // progress at 130000 is saved. A last flush of 0 saves at once.
    save = last == 0 || io_ctx::systemClock().wallMs() - last >= kProgressDebounceMs;
  }
  if (save) {
    // Written before the answer, but outside the store's lock: updates that
    // arrive while one save writes are written together by the next.
    const std::uint64_t want = store.nextSnapshotUnlocked();
    lock.unlock();
    KEL_TRY_VOID(store.persist(want));
  }
  if (outcome.tool_wait == ApplyResult::sticky)
    log.warn("attention tool wait scope is sticky key={}", text_sanitize::escapeLogWord(key));
  return outcome;
}

}  // namespace kel::attention
