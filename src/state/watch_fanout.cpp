// The hub's requests and its per-watcher queues: parsing watch and publish
// requests, the subscription that queues a snapshot and the journal history,
// and the fan-out of live events. Hub process, its one thread.
#include <charconv>
#include <limits>

#include "base/env_vars.h"
#include "state/watch.h"

namespace kel::watch {

namespace {

// The root check comes first because the callers go on to look up members with find. A payload
// that is not JSON returns the parser's own error; valid JSON such as [1] returns
// InvalidFieldType.
Result<Json> requestObject(std::string_view payload) {
  Json doc = KEL_TRY(parseJson(payload));
  if (!doc.isObject()) return fail(Error::InvalidFieldType);
  return doc;
}

// An absent key is a success holding no value, so callers can tell it from a bad one. With
// "since", 7 gives 7, "7" or 1.5 gives InvalidFieldType and -1 gives InvalidNumber. The sign is
// checked before the cast, which would otherwise turn -1 into a huge cursor.
Result<std::optional<std::uint64_t>> optionalCursor(const Json& doc, std::string_view key) {
  const Json* v = doc.find(key);
  if (!v) return std::optional<std::uint64_t>{};
  if (!v->isInteger()) return fail(Error::InvalidFieldType);
  if (v->integer < 0) return fail(Error::InvalidNumber);
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(v->integer)};
}

}  // namespace

Result<Request> parseRequest(std::string_view payload) {
  Json doc = KEL_TRY(requestObject(payload));
  Request r;
  // Request itself defaults this to false, so the protocol's default of true has to be set here
  // before the optional key is read.
  r.replay_lifecycle = true;
  const Json* op = doc.find("op");
  if (!op) return fail(Error::MissingOp);
  if (!op->isString() || op->text != "watch") return fail(Error::InvalidOp);
  const Json* prefix = doc.find("prefix");
  if (!prefix) return fail(Error::MissingPrefix);
  if (!prefix->isString()) return fail(Error::InvalidPrefix);
  r.prefix = prefix->text;
  const Json* sub = doc.find("subscriber");
  if (!sub) return fail(Error::MissingSubscriber);
  if (!sub->isString()) return fail(Error::InvalidSubscriber);
  r.subscriber = sub->text;
  if (auto since = KEL_TRY(optionalCursor(doc, "since"))) r.since = *since;
  if (const Json* replay = doc.find("replay_lifecycle")) {
    if (!replay->isBool()) return fail(Error::InvalidFieldType);
    r.replay_lifecycle = replay->boolean;
  }
  return r;
}

// The no_replay argument alone decides the last key; request.replay_lifecycle is not consulted. A
// prefix or subscriber that is not valid UTF-8 fails the whole call, so no partial text is
// returned.
Result<std::string> encodeWatchRequest(const Request& request, bool no_replay) {
  std::string out = "{\"op\":\"watch\",\"prefix\":";
  KEL_TRY_VOID(appendJsonString(out, request.prefix));
  out += ",\"subscriber\":";
  KEL_TRY_VOID(appendJsonString(out, request.subscriber));
  out += ",\"since\":";
  out += std::to_string(request.since);
  if (no_replay) out += ",\"replay_lifecycle\":false";
  out += '}';
  return out;
}

Result<PublishRequest> parsePublishRequest(std::string_view payload) {
  Json doc = KEL_TRY(requestObject(payload));
  const Json* op = doc.find("op");
  if (!op) return fail(Error::MissingOp);
  if (!op->isString() || op->text != "publish") return fail(Error::InvalidOp);
  const Json* t = doc.find("t");
  if (!t) return fail(Error::MissingType);
  if (!t->isString()) return fail(Error::InvalidType);
  if (t->text == "shell_created") {
    ShellCreated c;
    c.meta = KEL_TRY(parseShellMeta(doc));
    // parseShellMeta yields only the meta, so the optional cursor is read separately from the same
    // object.
    c.cursor = KEL_TRY(optionalCursor(doc, "cursor"));
    return PublishRequest(std::move(c));
  }
  if (t->text == "shell_died") return PublishRequest(KEL_TRY(parseShellDied(doc)));
  if (t->text == "shell_clients_changed") {
    ShellClientsChanged c;
    c.name = KEL_TRY(dupeString(doc, "name"));
    const Json* clients = doc.find("clients");
    if (!clients) return fail(Error::MissingClients);
    if (!clients->isInteger()) return fail(Error::InvalidFieldType);
    // Compared as 64-bit values before narrowing: 4294967295 passes, while 4294967296 would wrap
    // to 0 in the cast and is refused.
    if (clients->integer < 0 || clients->integer > std::numeric_limits<std::uint32_t>::max())
      return fail(Error::InvalidNumber);
    c.clients = static_cast<std::uint32_t>(clients->integer);
    return PublishRequest(std::move(c));
  }
  if (t->text == "shell_detached") {
    ShellDetached d;
    d.name = KEL_TRY(dupeString(doc, "name"));
    if (const Json* ts = doc.find("ts")) {
      if (!ts->isInteger()) return fail(Error::InvalidFieldType);
      d.ts = ts->integer;
    }
    return PublishRequest(std::move(d));
  }
  // An unknown kind gives the same error as a "t" that is not a string; only an absent "t" gives
  // MissingType.
  return fail(Error::InvalidType);
}

std::size_t queueMaxFromEnv() {
  constexpr std::size_t kDefault = 256;
  auto v = env_vars::get(env_vars::Var::DOD_WATCH_QUEUE_MAX);
  if (!v || v->empty()) return kDefault;
  std::string_view t = *v;
  if (t.front() == '_' || t.back() == '_') return kDefault;
  std::uint64_t n = 0;
  bool prev_underscore = false;
  for (char c : t) {
    if (c == '_') {
      if (prev_underscore) return kDefault;
      prev_underscore = true;
      continue;
    }
    prev_underscore = false;
    if (c < '0' || c > '9') return kDefault;
    // Tests before multiplying, so n never passes 4294967295. With n at 429496729, a next digit of
    // 5 is accepted and a 6 falls back to the default.
    if (n > (std::numeric_limits<std::uint32_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10) return kDefault;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n == 0 ? kDefault : static_cast<std::size_t>(n);
}

// ---- a watcher's queue -----------------------------------------------------------

void Subscriber::markOverflow() {
  messages.clear();
  next_message_index = 0;
  messages.emplace_back("{\"t\":\"overflow\"}");
  closed = true;
}

Result<void> Subscriber::enqueue(const Event& event) {
  if (closed) return {};
  // The event that finds the queue full is lost too. With queue_max 2 and two messages waiting, a
  // third leaves just the overflow frame. Messages already taken do not count.
  if (waiting() >= queue_max) {
    markOverflow();
    return {};
  }
  messages.push_back(KEL_TRY(encodeEvent(event)));
  return {};
}

// Taken slots stay in the vector as moved-out strings and only the index advances. Once the last
// one is taken, both are reset together, which keeps waiting() from underflowing.
std::optional<std::string> Subscriber::take() {
  if (next_message_index >= messages.size()) return std::nullopt;
  std::string out = std::move(messages[next_message_index]);
  ++next_message_index;
  if (next_message_index == messages.size()) {
    messages.clear();
    next_message_index = 0;
  }
  return out;
}

// ---- the fan-out --------------------------------------------------------------------

namespace {

// The view points into the entry, so it must not outlive it.
std::string_view entryName(const LifecycleJournalEntry& entry) {
  return entry.event.index() == 0 ? std::string_view(std::get<0>(entry.event).meta.name)
                                  : std::string_view(std::get<1>(entry.event).name);
}

// Wraps the record again by type because the two variants number their alternatives differently:
// ShellCreated is index 0 in a journal entry but 3 in Event.
Event entryEvent(const LifecycleJournalEntry& entry) {
  if (entry.event.index() == 0) return Event(std::get<0>(entry.event));
  return Event(std::get<1>(entry.event));
}

}  // namespace

Result<Subscriber*> Fanout::subscribeLifecycle(const Request& request, std::span<const ShellMeta> snapshot,
                                               std::span<const LifecycleJournalEntry> history,
                                               std::uint64_t start_cursor) {
  auto sub = std::make_unique<Subscriber>();
  sub->prefix = request.prefix;
  sub->queue_max = queueMaxFromEnv();
  sub->last_lifecycle_cursor = start_cursor;
  sub->sub_id = "sub-" + std::to_string(next_sub_id_);
  ++next_sub_id_;
  KEL_TRY_VOID(sub->enqueue(SnapshotBegin{sub->sub_id}));
  for (const auto& meta : snapshot) {
    if (sub->closed) break;
    if (sub->matches(meta.name)) KEL_TRY_VOID(sub->enqueue(meta));
  }
  if (!sub->closed) KEL_TRY_VOID(sub->enqueue(SnapshotEnd{sub->sub_id}));
  Subscriber* raw = sub.get();
  // Registered only once the snapshot is queued, so an encoding error above frees the subscriber
  // without touching the list. One that overflowed is still added, so its overflow frame can be
  // collected.
  subscribers_.push_back(std::move(sub));
  if (request.replay_lifecycle) {
    for (const auto& entry : history) {
      if (entry.cursor <= request.since) continue;
      if (raw->matches(entryName(entry))) {
        if (auto r = raw->enqueue(entryEvent(entry)); !r) {
          // The list already owns the subscriber here, so a plain early return would leave a
          // half-filled watcher behind.
          remove(raw);
          return fail(r.error());
        }
      }
      // Moves on for entries the prefix rejects as well, so deliverRetained does not look at them
      // again.
      raw->last_lifecycle_cursor = entry.cursor;
      if (raw->closed) break;
    }
  }
  return raw;
}

Result<void> Fanout::publish(const Event& event, std::string_view name) {
  for (auto& sub : subscribers_) {
    if (sub->matches(name)) KEL_TRY_VOID(sub->enqueue(event));
  }
  return {};
}

// Overlapping spans are harmless: a subscriber at cursor 7 given entries 6, 7 and 8 queues only 8.
// The cursor moves after a successful enqueue, so an entry that fails to encode is not marked as
// seen.
Result<void> Fanout::deliverRetained(std::span<const LifecycleJournalEntry> entries) {
  for (const auto& entry : entries) {
    for (auto& sub : subscribers_) {
      if (sub->closed || sub->last_lifecycle_cursor >= entry.cursor) continue;
      if (sub->matches(entryName(entry))) KEL_TRY_VOID(sub->enqueue(entryEvent(entry)));
      sub->last_lifecycle_cursor = entry.cursor;
    }
  }
  return {};
}

// Built without appendJsonString because the fixed sentence and the decimal number hold nothing
// that needs escaping.
std::string watchersFullFrame(std::size_t watchers_max) {
  return "{\"t\":\"refused\",\"reason\":\"this home's watch hub already serves " + std::to_string(watchers_max) +
         " watchers, the most it takes; watch again once one has left\"}";
}

std::optional<std::string> refusedReason(std::string_view payload) {
  auto doc = parseJson(payload);
  if (!doc || !doc->isObject()) return std::nullopt;
  const Json* t = doc->find("t");
  const Json* reason = doc->find("reason");
  if (!t || !t->isString() || t->text != "refused" || !reason || !reason->isString()) return std::nullopt;
  return std::string(reason->text);
}

// Matches by address and destroys the subscriber, so the caller's pointer is dead afterwards.
// Pointers to other subscribers stay valid, since erasing shifts only the owning pointers. An
// unknown pointer changes nothing.
void Fanout::remove(Subscriber* subscriber) {
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
    if (it->get() == subscriber) {
      subscribers_.erase(it);
      return;
    }
  }
}

}  // namespace kel::watch
