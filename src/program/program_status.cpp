/*
 * Keeps a bounded table of program reports and turns it into snapshots that other code can
 * compare, encode, decode and rank. A report enters through apply, which checks it completely
 * before it touches a slot; clear and drop take records out through removeIf. The sequence number
 * moves with each change and also serves as the write order for eviction and foreground drops.
 * snapshot copies the records, sanitises their texts and sorts them by id, and the readers below
 * work on that copy alone. decodeSnapshot is the strict way back from JSON to the same form.
 */
#include "program/program_status.h"

#include <span>

#include <algorithm>

#include "base/hex.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "terminal/vt/osc/parsers/program_status.h"

namespace kel::program_status {
namespace {

namespace osc_ps = terminal::osc::parsers::program_status;

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool finished(State s) { return s == State::error || s == State::done; }
bool running(State s) { return s == State::working || s == State::blocked; }

// The three-digit limit keeps the sum far from overflow. "100" gives 100, "007" gives 7, and
// "101", "+5" or an empty text give nothing.
std::optional<std::uint8_t> progressOf(std::string_view v) {
  if (v.empty() || v.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 100) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// A base64 text that decodes to valid UTF-8 of at most `max` bytes.
bool decodeInto(std::string_view text, std::size_t max, std::optional<std::string>& out) {
  // The next call on this thread reuses this buffer, so the decoded text is copied into the
  // caller's string before returning.
  static thread_local std::array<std::uint8_t, osc_ps::kDecodeBuffer> buf;
  auto d = osc_ps::decodeText(std::span<std::uint8_t, osc_ps::kDecodeBuffer>(buf), text);
  if (!d || d->size() > max || !strict_json::validUtf8(*d)) return false;
  out = std::string(*d);
  return true;
}

}  // namespace

bool Status::lifecycleEqual(const Status& o) const {
  if (state != o.state) return false;
  return state != State::blocked || kind == o.kind;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kNameMax) return false;
  for (char c : name)
    if (!nameChar(c)) return false;
  return true;
}

bool validId(std::string_view id) {
  if (id.empty()) return true;
  if (id.size() > kIdMax) return false;
  std::size_t segments = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = id.find('/', at);
    const std::string_view seg = id.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // An empty segment fails here, which refuses a leading or trailing slash and "a//b". Only the
    // wholly empty id, handled above, stands for the root.
    if (!validName(seg)) return false;
    if (++segments > 8) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

bool inSubtree(std::string_view id, std::string_view cleared) {
  if (cleared.empty() || id == cleared) return true;
  // The byte after the prefix must be a slash: "build" covers "build/test" but not "builder". The
  // size comparison comes first so that the index stays inside the id.
  return id.size() > cleared.size() && id.starts_with(cleared) && id[cleared.size()] == '/';
}

Table::Table(std::string_view instance) : instance_(instance.substr(0, kInstanceLen)) {}

void Table::apply(std::string_view body, std::int64_t now_ms, std::optional<std::int32_t> stamp) {
  if (now_ms < 0) return;
  const auto state_text = osc_ps::lastValue(body, "state");
  if (!state_text) return;
  const std::string_view id = osc_ps::lastValue(body, "id").value_or("");
  if (*state_text == "clear") {
    // A clear without an id names the root and empties the table, while a malformed id is ignored
    // and does not fall back to the root.
    if (validId(id)) clear(id);
    return;
  }
  Status status;
  if (*state_text == "idle") status.state = State::idle;
  else if (*state_text == "working") status.state = State::working;
  else if (*state_text == "done") status.state = State::done;
  else if (*state_text == "blocked") status.state = State::blocked;
  else if (*state_text == "error") status.state = State::error;
  else return;
  if (!validId(id)) return;
  // The record is built aside so that a later refusal leaves the stored one untouched. It replaces
  // the old record whole: a report that omits the title or app removes the earlier one.
  Record next;
  if (auto app = osc_ps::lastValue(body, "app")) {
    if (!validName(*app)) return;
    next.app = std::string(*app);
  }
  if (auto t = osc_ps::lastValue(body, "title"); t && !decodeInto(*t, kTitleMax, next.title)) return;
  if (auto m = osc_ps::lastValue(body, "msg"); m && !decodeInto(*m, kMsgMax, next.msg)) return;
  if (running(status.state)) {
    // Unreadable progress is merely left out and the report still applies; an unknown kind below
    // is treated alike. A bad app, title or message refuses the whole report.
    if (auto p = osc_ps::lastValue(body, "progress")) status.progress = progressOf(*p);
  }
  if (status.state == State::blocked) {
    if (auto k = osc_ps::lastValue(body, "kind")) {
      if (*k == "permission") status.kind = Kind::permission;
      else if (*k == "question") status.kind = Kind::question;
      else if (*k == "auth") status.kind = Kind::auth;
    }
  }
  // The record's own slot, else a free one, else the least recently written.
  std::optional<std::size_t> slot;
  for (std::size_t i = 0; i < count_; ++i)
    if (records_[i].id == id) slot = i;
  // Settled before a slot is chosen for a new id, so a record that takes over an evicted slot does
  // not inherit the start time of the one it replaces.
  bool same = slot.has_value();
  if (!slot && count_ < kRecordsMax) slot = count_;
  if (!slot) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < count_; ++i)
      if (update_orders_[i] < update_orders_[oldest]) oldest = i;
    slot = oldest;
  }
  const bool appended = *slot == count_;
  Record& r = records_[*slot];
  // Reads the old record, so it must precede the move into the slot. Working since 1000 with new
  // progress at 5000 keeps 1000; turning blocked at 6000 starts again at 6000.
  next.since_ms = same && r.status.lifecycleEqual(status) ? r.since_ms : now_ms;
  next.updated_ms = now_ms;
  next.id = std::string(id);
  next.status = status;
  r = std::move(next);
  stamps_[*slot] = stamp;
  // The order is the sequence number before it advances: the first report in a fresh table gets 1
  // and leaves the sequence at 2. An updateOrder taken at any moment is therefore above the order
  // of every record already held.
  update_orders_[*slot] = seq_;
  if (appended) ++count_;
  ++seq_;
}

// Needs a slot below the count. The last record fills the gap, so slots stay dense but a record's
// slot number is not stable. The three arrays must move together, or a record would carry
// another's order and stamp.
void Table::remove(std::size_t slot) {
  const std::size_t last = count_ - 1;
  if (slot != last) {
    records_[slot] = std::move(records_[last]);
    update_orders_[slot] = update_orders_[last];
    stamps_[slot] = stamps_[last];
  }
  // Resetting the vacated slot releases its texts and leaves no old stamp behind.
  records_[last] = Record{};
  update_orders_[last] = 0;
  stamps_[last].reset();
  --count_;
}

template <class Pred>
bool Table::removeIf(Pred pred) {
  bool removed = false;
  for (std::size_t i = 0; i < count_;) {
    if (pred(i)) {
      // The index stays put because the former last record now sits in this slot and has not been
      // tested. With three records, removing slot 0 brings record 2 there, and advancing would
      // skip it.
      remove(i);
      removed = true;
    } else {
      ++i;
    }
  }
  // One call advances the sequence once, however many records went, and not at all when none
  // matched.
  if (removed) ++seq_;
  return removed;
}

bool Table::clear(std::string_view id) {
  if (count_ == 0) return false;
  return removeIf([&](std::size_t i) { return inSubtree(records_[i].id, id); });
}

bool Table::drop(const Drop& d) {
  return removeIf([&](std::size_t i) {
    const Record& r = records_[i];
    switch (d.kind) {
      case Drop::Kind::prompt: return running(r.status.state);
      case Drop::Kind::dismiss: return finished(r.status.state);
      // With the grace of 2000 ms, input at 10000 removes a finished record last updated at 8000
      // or earlier; one updated at 8001 stays.
      case Drop::Kind::input: return finished(r.status.state) && r.updated_ms <= d.input_ms - kInputGraceMs;
      case Drop::Kind::foreground:
        // A record without a stamp matches no group. The strict order test spares records written
        // once before_order was taken, even under the same group.
        return running(r.status.state) && stamps_[i] == d.group && update_orders_[i] < d.before_order;
    }
    return false;
  });
}

bool Table::canDismiss(std::optional<std::string_view> id) const {
  for (std::size_t i = 0; i < count_; ++i) {
    // Mirrors the choice dismiss makes: an id covers records in any state, no id covers only
    // finished ones. An empty id is still an id and covers the whole table.
    if (id ? inSubtree(records_[i].id, *id) : finished(records_[i].status.state)) return true;
  }
  return false;
}

bool Table::dismiss(std::optional<std::string_view> id) {
  return id ? clear(*id) : drop(Drop{Drop::Kind::dismiss, 0, 0, 0});
}

namespace {

bool statusEqual(const Status& a, const Status& b) {
  return a.state == b.state && a.kind == b.kind && a.progress == b.progress;
}

std::optional<std::string> sanitized(const std::optional<std::string>& text, std::size_t max) {
  if (!text) return std::nullopt;
  std::string buf(max, '\0');
  const std::string_view clean = text_sanitize::sanitize(*text, std::span<char>(buf.data(), buf.size()));
  // Text that sanitises to nothing becomes absent, so readers never meet a present but empty title
  // or message.
  if (clean.empty()) return std::nullopt;
  return std::string(clean);
}

// UTF-8 as it is; only '"', '\\' and control bytes escaped. A worst-case
// snapshot (every text at its limit, all quotes) stays below 64 KiB.
void jsonString(std::string& out, std::string_view s) { strict_json::writeString(out, s, strict_json::string_policy::kBytes); }

// Positions must follow the numbers of State and Kind: the encoder indexes these arrays by enum
// value and decodeRecord casts the position back.
constexpr std::string_view kStates[] = {"blocked", "error", "done", "working", "idle"};
constexpr std::string_view kKinds[] = {"permission", "question", "auth"};

}  // namespace

bool Snapshot::operator==(const Snapshot& o) const {
  if (seq != o.seq || instance != o.instance || records.size() != o.records.size()) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& a = records[i];
    const Record& b = o.records[i];
    if (a.id != b.id || !statusEqual(a.status, b.status) || a.app != b.app || a.title != b.title || a.msg != b.msg ||
        a.since_ms != b.since_ms || a.updated_ms != b.updated_ms)
      return false;
  }
  return true;
}

void appendRecordJson(std::string& out, const Record& r) {
  out += "{\"id\":";
  jsonString(out, r.id);
  out += ",\"state\":";
  jsonString(out, kStates[static_cast<std::size_t>(r.status.state)]);
  if (r.status.kind) {
    out += ",\"kind\":";
    jsonString(out, kKinds[static_cast<std::size_t>(*r.status.kind)]);
  }
  if (r.status.progress) out += ",\"progress\":" + std::to_string(*r.status.progress);
  if (r.app) {
    out += ",\"app\":";
    jsonString(out, *r.app);
  }
  if (r.title) {
    out += ",\"title\":";
    jsonString(out, *r.title);
  }
  if (r.msg) {
    out += ",\"msg\":";
    jsonString(out, *r.msg);
  }
  out += ",\"since_ms\":" + std::to_string(r.since_ms) + ",\"updated_ms\":" + std::to_string(r.updated_ms) + "}";
}

std::string Snapshot::json() const {
  std::string out = "{\"instance\":";
  jsonString(out, instance);
  out += ",\"seq\":" + std::to_string(seq) + ",\"records\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    appendRecordJson(out, records[i]);
  }
  out += "]}";
  return out;
}

std::string Projection::json() const {
  std::string out = "{\"count\":" + std::to_string(count) + ",\"records\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    appendRecordJson(out, records[i]);
  }
  out += "]}";
  return out;
}

Snapshot Table::snapshot() const {
  Snapshot s;
  s.seq = seq_;
  s.instance = instance_;
  s.records.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    // Works on a copy, so the table keeps its longer texts and only the snapshot holds the
    // shortened ones.
    Record r = records_[i];
    r.title = sanitized(r.title, kSnapshotTitleMax);
    r.msg = sanitized(r.msg, kSnapshotMsgMax);
    s.records.push_back(std::move(r));
  }
  // Slot order changes with removals and evictions. The comparisons of snapshots go index by index
  // and rely on this sort.
  std::sort(s.records.begin(), s.records.end(), idLess);
  return s;
}

// ---- readers of a snapshot ---------------------------------------------------

int urgency(State s) {
  switch (s) {
    case State::blocked: return 5;
    case State::error: return 4;
    case State::done: return 3;
    case State::working: return 2;
    case State::idle: return 1;
  }
  return 0;
}

bool idLess(const Record& a, const Record& b) { return a.id < b.id; }

bool before(const Record& a, const Record& b) {
  const int ua = urgency(a.status.state);
  const int ub = urgency(b.status.state);
  // Urgency outweighs age: blocked since 1000 precedes error since 9000, while of two blocked
  // records the one since 9000 comes first. Distinct ids leave no ties.
  if (ua != ub) return ua > ub;
  if (a.since_ms != b.since_ms) return a.since_ms > b.since_ms;
  return idLess(a, b);
}

bool Snapshot::lifecycleEqual(const Snapshot& o) const {
  if (records.size() != o.records.size()) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& a = records[i];
    const Record& b = o.records[i];
    if (a.id != b.id || !a.status.lifecycleEqual(b.status) || a.since_ms != b.since_ms) return false;
  }
  return true;
}

const Record* Snapshot::lead() const {
  const Record* best = nullptr;
  for (const Record& r : records)
    if (!best || before(r, *best)) best = &r;
  return best;
}

Projection Snapshot::project() const {
  Projection p;
  p.count = records.size();
  for (const Record& r : records) {
    auto at = std::find_if(p.records.begin(), p.records.end(), [&](const Record& held) { return before(r, held); });
    // The kept records stay in urgency order, so a record that precedes none of them is skipped
    // once eight are held. Otherwise the insertion may make nine for a moment and the last is
    // dropped.
    if (at == p.records.end() && p.records.size() == kProjectionMax) continue;
    p.records.insert(at, r);
    if (p.records.size() > kProjectionMax) p.records.pop_back();
  }
  // A record without an app shows its nearest ancestor's.
  for (Record& r : p.records) {
    std::string_view id = r.id;
    // For "a/b/c" this tries "a/b", then "a", then the empty root id, and stops at the first app
    // found. It searches the whole snapshot, so an ancestor that did not make the projection still
    // counts.
    while (!r.app && !id.empty()) {
      const std::size_t slash = id.rfind('/');
      id = slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
      for (const Record& a : records)
        if (a.id == id && a.app) r.app = a.app;
    }
  }
  return p;
}

std::optional<std::string> Snapshot::reason() const {
  const Record* l = lead();
  if (!l) return std::nullopt;
  if (l->msg) {
    // A title of 64 bytes, the five-byte separator and a message of 256 make 325 bytes, so the
    // joined text needs its own limit. A title without a message gives no reason by itself.
    const std::string text = l->title ? *l->title + " \u2014 " + *l->msg : *l->msg;
    return sanitized(text, kReasonMax);
  }
  if (l->status.state == State::blocked && l->status.kind) {
    switch (*l->status.kind) {
      case Kind::permission: return "Permission required";
      case Kind::question: return "Input required";
      case Kind::auth: return "Sign-in required";
    }
  }
  return std::nullopt;
}

std::optional<Lifecycle> Snapshot::lifecycle() const {
  const Record* l = lead();
  if (!l) return std::nullopt;
  // Rounded down, also before the epoch.
  const std::int64_t ts = l->since_ms >= 0 ? l->since_ms / 1000 : -((-l->since_ms + 999) / 1000);
  return Lifecycle{ts, l->status.state};
}

WakeState WakeState::init(const Snapshot& s) {
  WakeState w;
  const Record* l = s.lead();
  if (l && (l->status.state == State::blocked || l->status.state == State::error)) {
    w.interrupt = true;
    w.id = l->id;
    w.state = l->status.state;
  }
  return w;
}

bool WakeState::evaluate(const Snapshot& s) {
  WakeState next = init(s);
  // Compared before the stored state is replaced. The same record blocked again stays quiet, even
  // with another kind; a change of lead id or from blocked to error wakes. A calm state in between
  // resets it, so the next block wakes again.
  const bool wake = next.interrupt && (!interrupt || state != next.state || id != next.id);
  *this = std::move(next);
  return wake;
}

// ---- decoding a snapshot -------------------------------------------------------

namespace {

using K = strict_json::Value::Kind;

template <class T>
bool integer(const strict_json::Value& v, T& out) {
  return v.kind == K::Number && strict_json::detail::integerFrom(v.text, out);
}

Result<std::optional<std::string>> decodeText(const strict_json::Value* v, std::size_t max) {
  if (!v) return std::optional<std::string>();
  if (v->kind != K::String) return fail(Error::InvalidProgramField);
  // The limit applies to the text as received, so an overlong one is refused here, not shortened.
  if (v->text.size() > max || !strict_json::validUtf8(v->text)) return fail(Error::InvalidProgramText);
  return sanitized(std::string(v->text), max);
}

Result<Record> decodeRecord(const strict_json::Value& v) {
  if (v.kind != K::Object) return fail(Error::InvalidProgramRecord);
  Record r;
  const auto* id = v.find("id");
  if (!id || id->kind != K::String) return fail(Error::InvalidProgramField);
  if (!validId(id->text)) return fail(Error::InvalidProgramId);
  r.id = std::string(id->text);
  const auto* state = v.find("state");
  if (!state || state->kind != K::String) return fail(Error::InvalidProgramField);
  auto st = std::find(std::begin(kStates), std::end(kStates), state->text);
  if (st == std::end(kStates)) return fail(Error::UnknownState);
  r.status.state = static_cast<State>(st - std::begin(kStates));
  if (const auto* kind = v.find("kind")) {
    if (kind->kind != K::String) return fail(Error::InvalidProgramField);
    auto k = std::find(std::begin(kKinds), std::end(kKinds), kind->text);
    if (k == std::end(kKinds)) return fail(Error::InvalidProgramKind);
    r.status.kind = static_cast<Kind>(k - std::begin(kKinds));
  }
  if (const auto* progress = v.find("progress")) {
    if (progress->kind != K::Number) return fail(Error::InvalidProgramField);
    std::int64_t n = 0;
    // Catches numbers that do not parse as an integer as well as those outside 0 to 100, so the
    // narrowing below cannot lose bits.
    if (!integer(*progress, n) || n < 0 || n > 100) return fail(Error::InvalidProgramProgress);
    r.status.progress = static_cast<std::uint8_t>(n);
  }
  // Stricter than apply, which ignores a kind or progress that does not suit the state; here the
  // record is refused.
  if (r.status.kind && r.status.state != State::blocked) return fail(Error::InvalidProgramKind);
  if (r.status.progress && !running(r.status.state)) return fail(Error::InvalidProgramProgress);
  // Both times are required, unlike the optional members around them.
  for (auto [name, out] : {std::pair{"since_ms", &r.since_ms}, std::pair{"updated_ms", &r.updated_ms}}) {
    const auto* t = v.find(name);
    if (!t || !integer(*t, *out)) return fail(Error::InvalidProgramField);
    if (*out < 0) return fail(Error::InvalidProgramTimestamp);
  }
  if (const auto* app = v.find("app")) {
    if (app->kind != K::String) return fail(Error::InvalidProgramField);
    if (!validName(app->text)) return fail(Error::InvalidProgramApp);
    r.app = std::string(app->text);
  }
  r.title = KEL_TRY(decodeText(v.find("title"), kSnapshotTitleMax));
  r.msg = KEL_TRY(decodeText(v.find("msg"), kSnapshotMsgMax));
  return r;
}

}  // namespace

Result<Snapshot> decodeSnapshot(const strict_json::Value& v) {
  if (v.kind != K::Object) return fail(Error::InvalidProgramTable);
  Snapshot s;
  const auto* instance = v.find("instance");
  if (!instance || instance->kind != K::String) return fail(Error::InvalidProgramField);
  if (instance->text.size() != kInstanceLen || !std::all_of(instance->text.begin(), instance->text.end(), [](char c) { return hex::digitValue(c) >= 0; })) return fail(Error::InvalidProgramInstance);
  s.instance = std::string(instance->text);
  const auto* seq = v.find("seq");
  if (!seq || seq->kind != K::Number) return fail(Error::InvalidProgramField);
  std::int64_t signed_seq = 0;
  // The signed read exists to tell errors apart: 0 or -3 is a bad sequence, while a number that is
  // no integer falls through to the field error. Values above the signed range pass on to the
  // unsigned read.
  if (integer(*seq, signed_seq) && signed_seq < 1) return fail(Error::InvalidProgramSequence);
  if (!integer(*seq, s.seq)) return fail(Error::InvalidProgramField);
  const auto* records = v.find("records");
  if (!records || records->kind != K::Array) return fail(Error::InvalidProgramTable);
  // The count is checked before the reservation, so the input cannot ask for more than 64 records'
  // space.
  if (records->count > kRecordsMax) return fail(Error::TooManyProgramRecords);
  s.records.reserve(records->count);
  for (std::size_t i = 0; i < records->count; ++i) s.records.push_back(KEL_TRY(decodeRecord(records->items[i])));
  // The input may list records in any order; sorting restores the snapshot's order and puts equal
  // ids side by side, so comparing neighbours finds each duplicate.
  std::sort(s.records.begin(), s.records.end(), idLess);
  for (std::size_t i = 1; i < s.records.size(); ++i)
    if (s.records[i].id == s.records[i - 1].id) return fail(Error::DuplicateProgramId);
  return s;
}

}  // namespace kel::program_status
