/*
 * Keeps one attention record per surface key in memory and mirrors the whole set to attention.json
 * under a home directory. Loading rebuilds the records from that file. Each save turns them into
 * numbered snapshot text under the store's lock, and the number stops an older snapshot from
 * replacing a newer one on disk. Locks are taken in the order save_mu_, mu_, cache_.mu; g_write_mu
 * comes last, and nothing that holds it takes another of them. The free functions near the end
 * read the same file without a store or its locks, and tell a missing record from a file they
 * cannot use.
 */
#include "attention/attention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <charconv>
#include <cmath>

#include "attention/attention_lifecycle.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

namespace kel::attention {

namespace {

constexpr auto log = log::scoped("attention");
using Kind = strict_json::Value::Kind;
using attention_lifecycle::Slot;
using attention_lifecycle::Text;
using attention_lifecycle::Wait;

// Indexed by the numeric value of State, and parseState casts an index back to State, so the order
// here must match the enumerators. The words are also the stored form: renaming one makes states
// already on disk unknown.
constexpr std::string_view kStateNames[] = {"blocked", "error", "done", "working", "idle"};
// Tied to the order of Origin in the same way, through originName and parseOrigin.
constexpr std::string_view kOriginNames[] = {"submit", "osc_sniff", "derived"};
constexpr std::size_t kPathMax = 4096;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


// Passes a loaded reason through the same sanitizing as truncateReason, so text edited on disk
// gets no further than text cut by that function.
Text<256> cleanReason(std::string_view text) { return Text<256>::init(truncateReason(text)); }

// Creates each prefix of the path in turn, and a directory that already exists counts as success.
// The search starts at 1 so that a leading slash does not yield an empty first part: "/a/b" makes
// "/a", then "/a/b". New directories are private to the user.
Result<void> makeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  std::size_t pos = 1;
  while (true) {
    pos = dir.find('/', pos);
    std::string part = pos == std::string::npos ? dir : dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    if (pos == std::string::npos) return {};
    ++pos;
  }
}

// Reads to end of file in chunks of up to 64 KiB. The limit is checked before a chunk is appended,
// so exactly max bytes pass and one more gives StreamTooLong. The descriptor stays open on every
// path; closing it is the caller's job.
Result<std::string> readBounded(int fd, std::size_t max) {
  std::string out;
  std::array<char, 65536> buf{};
  while (true) {
    auto n = posix_compat::read(fd, buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > max) return fail(Error::StreamTooLong);
    out.append(buf.data(), *n);
  }
}

// Orders the saves of every store of this process, so that a newer
// snapshot is never renamed into place before an older one. Each save has
// a fresh temporary of its own. No other process saves the file at the
// same time (see the header).
std::mutex g_write_mu;

// The full slot from "base" and "waits"; none when the read is given up.
std::optional<Slot> readFullSlot(const strict_json::Value& base_v, const strict_json::Value& waits_v) {
  // The two parts are judged differently: a malformed state, ts or reason in the base gives up the
  // whole read, while a malformed wait is dropped alone with a warning. The caller falls back to
  // the entry's flat fields when nothing is returned.
  Slot slot;
  if (const auto* s = base_v.find("state"); s && s->kind != Kind::Null) {
    if (s->kind != Kind::String) return std::nullopt;
    auto st = parseState(s->text);
    if (!st) return std::nullopt;
    slot.base.state = *st;
  }
  // A ts that is present must be an integer, and a base with a state must have one. Only a base
  // without a state may leave it out.
  if (const auto* t = base_v.find("ts")) {
    auto ts = integerI64(*t);
    if (!ts) return std::nullopt;
    slot.base.ts = *ts;
  } else if (slot.base.state) {
    return std::nullopt;
  }
  if (const auto* r = base_v.find("reason"); r && r->kind != Kind::Null) {
    if (r->kind != Kind::String) return std::nullopt;
    slot.base.reason = cleanReason(r->text);
  }
  // An identity that does not parse counts as no owner, but a valid owner without a ts gives up
  // the read.
  if (const auto* a = base_v.find("agent")) {
    slot.base.owner = parseAgentIdentity(*a);
    if (slot.base.owner && !slot.base.ts) return std::nullopt;
  }
  // Accepted waits fill slot.waits from the front without gaps, so the places below held are set
  // and the repeat check can dereference them.
  std::size_t held = 0;
  bool warned_excess = false;
  for (std::size_t i = 0; i < waits_v.count; ++i) {
    const auto& e = waits_v.items[i];
    auto refuse = [] { log.warn("attention dropped malformed tool wait"); };
    if (e.kind != Kind::Object) {
      refuse();
      continue;
    }
    Wait w;
    bool sticky = false;
    if (const auto* s = e.find("sticky")) sticky = s->kind == Kind::Bool && s->boolean;
    const auto* id = e.find("id");
    // A wait has either a valid tool id or sticky set to true. Having both, or neither, makes it
    // malformed.
    if (id) {
      if (id->kind != Kind::String || !attention_lifecycle::validToolId(id->text) || sticky) {
        refuse();
        continue;
      }
      w.id = attention_lifecycle::ToolId{Text<attention_lifecycle::kToolIdMax>::init(id->text)};
    } else if (!sticky) {
      refuse();
      continue;
    }
    const auto* ts = e.find("ts");
    auto ts_v = ts ? integerI64(*ts) : std::nullopt;
    if (!ts_v) {
      refuse();
      continue;
    }
    w.ts = *ts_v;
    if (const auto* s = e.find("session")) {
      // Text that is not UTF-8 would be saved as other characters.
      if (s->kind != Kind::String || s->text.empty() || s->text.size() > 256 || !strict_json::validUtf8(s->text)) {
        refuse();
        continue;
      }
      w.scope.session = Text<256>::init(s->text);
    }
    if (const auto* r = e.find("reason"); r && r->kind != Kind::Null) {
      if (r->kind != Kind::String) {
        refuse();
        continue;
      }
      w.reason = cleanReason(r->text);
    }
    // The scope's owner also serves as the birth identity. The separate "birth" member is read
    // only when no valid owner was found, and clearOwner later matches on either of them.
    if (const auto* a = e.find("agent")) w.scope.owner = parseAgentIdentity(*a);
    if (w.scope.owner) {
      w.birth = w.scope.owner;
    } else if (const auto* b = e.find("birth")) {
      w.birth = parseAgentIdentity(*b);
    }
    // The places are checked before repeats, so once they are full the next well-formed entry ends
    // the loop, even if it repeats a held one.
    if (held == attention_lifecycle::kWaitPlaces) {
      if (!warned_excess) log.warn("attention dropped excess tool wait");
      warned_excess = true;
      break;
    }
    bool repeat = false;
    // Two waits are the same when their scopes are equal and they have the same id, or when
    // neither has an id. The first one wins: of two waits with id "a" in one scope, the second is
    // skipped and uses no place.
    for (std::size_t k = 0; k < held && !repeat; ++k) {
      const Wait& h = *slot.waits[k];
      if (!h.scope.eql(w.scope)) continue;
      if (w.id ? (h.id && h.id->text == w.id->text) : !h.id) repeat = true;
    }
    if (repeat) continue;
    slot.waits[held++] = w;
  }
  // A slot with neither a state nor a wait says nothing, so the caller keeps what it read from the
  // flat fields.
  if (!slot.base.state && held == 0) return std::nullopt;
  return slot;
}

}  // namespace

// ---- names --------------------------------------------------------------------------

std::string_view stateName(State state) { return kStateNames[static_cast<std::size_t>(state)]; }

// The match is exact, including case. Its index becomes the State, so "done" at index 2 gives the
// third enumerator.
Result<State> parseState(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
    if (kStateNames[i] == text) return static_cast<State>(i);
  }
  return fail(Error::UnknownState);
}

std::string_view originName(Origin origin) { return kOriginNames[static_cast<std::size_t>(origin)]; }

Result<Origin> parseOrigin(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kOriginNames); ++i) {
    if (kOriginNames[i] == text) return static_cast<Origin>(i);
  }
  return fail(Error::UnknownOrigin);
}

// ---- JSON writing --------------------------------------------------------------------

void appendJsonString(std::string& out, std::string_view text) {
  strict_json::writeString(out, text, strict_json::string_policy::kUtf8Checked);
}

// The longest value, -9223372036854775808, has 20 characters, so the conversion always fits in 24
// bytes and its error code needs no check.
void appendI64(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void appendU64(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The flag belongs to one object and must start out false. The first call writes only the key and
// a colon and sets the flag; later calls put a comma first, which lets callers skip optional
// fields freely.
void appendFieldPrefix(std::string& out, bool& comma, std::string_view key) {
  if (comma) out += ',';
  comma = true;
  appendJsonString(out, key);
  out += ':';
}

// Unset counters are left out instead of written as null, so a Progress with nothing set becomes
// {}.
void appendProgressJson(std::string& out, const Progress& p) {
  out += '{';
  bool comma = false;
  if (p.tokens) {
    appendFieldPrefix(out, comma, "tokens");
    appendU64(out, *p.tokens);
  }
  if (p.tool_calls) {
    appendFieldPrefix(out, comma, "tool_calls");
    appendU64(out, *p.tool_calls);
  }
  // A cost that is not finite cannot be written as JSON; it is left out so
  // the next load still reads the file.
  if (p.cost_usd && std::isfinite(*p.cost_usd)) {
    appendFieldPrefix(out, comma, "cost_usd");
    // Fixed notation can be long: the largest double has 309 digits before the point, and 5e-324
    // takes 326 characters. Both fit in 400, so the result code is not checked.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, *p.cost_usd, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  out += '}';
}

// Writes the four members that parseAgentIdentity requires. Leaving one out would make the
// identity unreadable on the next load.
void appendIdentityJson(std::string& out, const process_birth::Identity& id) {
  out += "{\"pid\":";
  appendI64(out, id.pid);
  out += ",\"start\":";
  appendU64(out, id.start);
  out += ",\"micros\":";
  appendU64(out, id.micros);
  out += ",\"boot_id\":";
  appendJsonString(out, id.bootId());
  out += '}';
}

// ---- JSON reading ----------------------------------------------------------------------

// A repeated member name is DuplicateField, told apart by the reader itself;
// every other fault is InvalidDocument.
Result<strict_json::Tree> parseDocument(std::string_view text) { return strict_json::parseTreeNamed(text); }

// Only a JSON number qualifies, so the string "5" gives none, as does a number that integerFrom
// does not accept for 64 bits.
std::optional<std::int64_t> integerI64(const strict_json::Value& v) {
  std::int64_t out = 0;
  if (v.kind != Kind::Number || !strict_json::detail::integerFrom(v.text, out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> integerU64(const strict_json::Value& v) {
  std::uint64_t out = 0;
  if (v.kind != Kind::Number || !strict_json::detail::integerFrom(v.text, out)) return std::nullopt;
  return out;
}

// All four members must be present and valid; there is no partial identity. Any fault gives none,
// which loading treats as an entry without an owner.
std::optional<process_birth::Identity> parseAgentIdentity(const strict_json::Value& v) {
  if (v.kind != Kind::Object) return std::nullopt;
  const auto* pid = v.find("pid");
  const auto* boot = v.find("boot_id");
  const auto* start = v.find("start");
  const auto* micros = v.find("micros");
  if (!pid || !boot || !start || !micros) return std::nullopt;
  auto p = integerI64(*pid);
  // Pids 0 and 1 are refused, so the lowest accepted is 2. The upper bound is the largest 32-bit
  // signed value, which keeps the cast below lossless.
  if (!p || *p < 2 || *p > 2147483647) return std::nullopt;
  // A boot id that is not UTF-8 would be saved as other characters.
  if (boot->kind != Kind::String || boot->text.size() != process_birth::kBootIdBytes || !strict_json::validUtf8(boot->text))
    return std::nullopt;
  auto s = integerU64(*start);
  auto m = integerU64(*micros);
  if (!s || !m) return std::nullopt;
  process_birth::Identity id;
  id.pid = static_cast<std::int32_t>(*p);
  id.start = *s;
  id.micros = *m;
  // The length check above makes this copy exactly kBootIdBytes characters.
  std::copy(boot->text.begin(), boot->text.end(), id.boot_id.begin());
  return id;
}

// Only a value that is not an object fails. A bad field is left unset and the others are kept, so
// one damaged counter does not cost the whole progress.
Result<Progress> parseProgressValue(const strict_json::Value& v) {
  if (v.kind != Kind::Object) return fail(Error::ProgressMustBeObject);
  Progress p;
  if (const auto* t = v.find("tokens")) p.tokens = integerU64(*t);
  if (const auto* t = v.find("tool_calls")) {
    // 4294967295 is kept. 4294967296 is dropped instead of wrapping to 0 in the 32-bit field.
    if (auto n = integerU64(*t); n && *n <= 0xFFFFFFFFu) p.tool_calls = static_cast<std::uint32_t>(*n);
  }
  if (const auto* c = v.find("cost_usd"); c && c->kind == Kind::Number) {
    double d = 0;
    auto r = std::from_chars(c->text.data(), c->text.data() + c->text.size(), d);
    // The number must be consumed to its last character and be finite. Text such as 1e999 is out
    // of range for a double, so the cost stays unset.
    if (r.ec == std::errc{} && r.ptr == c->text.data() + c->text.size() && std::isfinite(d)) p.cost_usd = d;
  }
  return p;
}

// Sanitizing works in a buffer of kReasonMax bytes, which bounds the result. The text is copied
// into a string because the buffer ends with this call.
std::string truncateReason(std::string_view text) {
  std::array<char, kReasonMax> buf{};
  return std::string(text_sanitize::sanitize(text, buf));
}

// A missing member and a JSON null both mean an empty part, while any other kind that is not a
// string is an error. Longer text is cut to its first 1024 bytes, counted in bytes and not in
// characters.
Result<std::string> dupeNotificationPart(const strict_json::Value* v) {
  if (!v || v->kind == Kind::Null) return std::string();
  if (v->kind != Kind::String) return fail(Error::MalformedNotification);
  return std::string(v->text.substr(0, 1024));
}

// Accepts 32 hex digits, or 36 characters with dashes at 8, 13, 18 and 23, which is the usual
// 8-4-4-4-12 UUID layout. Either case of letter passes. Keys of this form are capped in the cache
// and dropped at the end of a load, so widening the test widens what gets removed.
bool isPlainSurfaceKey(std::string_view key) {
  if (key.size() == 32) {
    for (char c : key) {
      if (!isHex(c)) return false;
    }
    return true;
  }
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? key[i] != '-' : !isHex(key[i])) return false;
  }
  return true;
}

// The first variable wins when both are set. An empty value counts as unset, so it does not hide
// the second one.
std::string resolveSurfaceKeyFromEnv() {
  if (auto v = env_vars::get(env_vars::Var::DOD_SESSION); v && !v->empty()) return std::string(*v);
  if (auto v = env_vars::get(env_vars::Var::TERM_SESSION_ID); v && !v->empty()) return std::string(*v);
  return {};
}

// A key of exactly kSurfaceKeyMax bytes passes. loadUnlocked applies the same limit, so a longer
// key would not survive a reload.
Result<std::string> resolveSurfaceKeyFromEnvChecked() {
  std::string key = resolveSurfaceKeyFromEnv();
  if (key.empty()) return fail(Error::SurfaceKeyMissing);
  if (key.size() > kSurfaceKeyMax) return fail(Error::SurfaceKeyTooLong);
  return key;
}

// Reduces the open errors to three, so that callers can tell a missing file, which is a normal
// state, from one they may not or cannot read. On success the caller owns the descriptor and must
// close it.
Result<int> openObservationFile(const std::string& path) {
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (opened) return *opened;
  const Error e = opened.error();
  if (e == Error::FileNotFound) return fail(Error::FileNotFound);
  if (private_file::refusedAsForeign(e)) return fail(Error::NotRegularFile);
  return fail(Error::OpenFailed);
}

// ---- envelopes and views ------------------------------------------------------------------

AttentionEnvelope::AttentionEnvelope() = default;
AttentionEnvelope::AttentionEnvelope(AttentionEnvelope&&) noexcept = default;
AttentionEnvelope& AttentionEnvelope::operator=(AttentionEnvelope&&) noexcept = default;
AttentionEnvelope::~AttentionEnvelope() = default;

// The envelope must already have its lifecycle, which loadUnlocked sets before it inserts an
// entry. State, reason and ts come from served(), so they describe one and the same served result.
EnvelopeView viewOf(const AttentionEnvelope& e) {
  EnvelopeView v;
  auto served = e.lifecycle->served();
  v.state = served.state;
  v.reason = served.reason;
  v.ts = served.ts;
  if (e.native_session) v.native_session = *e.native_session;
  v.progress = e.progress;
  v.last_output = e.last_output;
  v.origin = e.origin;
  return v;
}

// Optional members are left out when unset, while idle_sec, ts, origin and delivery are written
// for each view. The output is appended, so the caller can place it inside a larger object, as
// appendJsonMap does.
void appendEnvelopeViewJson(std::string& out, const EnvelopeView& view, std::int64_t now,
                            std::optional<std::string_view> projection, bool activity_unknown) {
  out += '{';
  bool comma = false;
  if (view.state) {
    appendFieldPrefix(out, comma, "state");
    appendJsonString(out, stateName(*view.state));
  }
  if (view.reason) {
    appendFieldPrefix(out, comma, "reason");
    appendJsonString(out, *view.reason);
  }
  if (view.native_session) {
    appendFieldPrefix(out, comma, "native_session");
    appendJsonString(out, *view.native_session);
  }
  if (view.progress) {
    appendFieldPrefix(out, comma, "progress");
    appendProgressJson(out, *view.progress);
  }
  // Extreme stored values saturate instead of overflowing.
  std::int64_t idle = 0;
  // The sign of last_output tells which way the subtraction overflowed. With now at 1 and
  // last_output at INT64_MIN the true gap is too large, so idle becomes INT64_MAX; with a positive
  // last_output the gap is hugely negative and becomes 0.
  if (__builtin_sub_overflow(now, view.last_output, &idle)) idle = view.last_output < 0 ? INT64_MAX : 0;
  // Output stamped later than now counts as no idle time: now 100 and last_output 130 give 0,
  // while last_output 40 gives 60.
  if (idle < 0) idle = 0;
  appendFieldPrefix(out, comma, "idle_sec");
  appendI64(out, idle);
  appendFieldPrefix(out, comma, "ts");
  appendI64(out, view.ts);
  appendFieldPrefix(out, comma, "origin");
  appendJsonString(out, originName(view.origin));
  appendFieldPrefix(out, comma, "delivery");
  appendJsonString(out, "shell_list_snapshot");
  // The projection goes in as it stands, without quoting or escaping, so the caller must pass one
  // complete JSON value.
  if (projection) {
    appendFieldPrefix(out, comma, "program");
    out += *projection;
  }
  if (activity_unknown) {
    appendFieldPrefix(out, comma, "activity_unknown");
    out += "true";
  }
  out += '}';
}

// ---- the cache -----------------------------------------------------------------------------------

bool Cache::remove(std::string_view surface_key) {
  // Takes the cache lock itself, so call it without holding that lock. Store::remove holds only
  // the store's own lock here.
  std::lock_guard lock(mu);
  auto it = map.find(surface_key);
  if (it == map.end()) return false;
  map.erase(it);
  return true;
}

// The caller must hold the cache lock. Brings the number of plain keys back towards kPlainKeyCap
// after an insert and never evicts surface_key, the entry just added. For any other form of key it
// does nothing, since such an insert cannot raise the count.
void Cache::evictStalestPlainKeyLocked(std::string_view surface_key) {
  if (!isPlainSurfaceKey(surface_key)) return;
  std::size_t count = 0;
  for (const auto& [k, e] : map) {
    if (isPlainSurfaceKey(k)) ++count;
  }
  // Testing first avoids unsigned wraparound when the count is below the cap. Two keys above it
  // give two rounds, each removing one entry.
  std::size_t rounds = count > kPlainKeyCap ? count - kPlainKeyCap : 0;
  while (rounds-- > 0) {
    auto victim = map.end();
    std::int64_t victim_age = 0;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->first == surface_key || !isPlainSurfaceKey(it->first)) continue;
      auto served = it->second.lifecycle->served();
      // Blocked and done entries are never chosen, however old they are.
      if (served.state == State::blocked || served.state == State::done) continue;
      // An entry is as fresh as the later of its state change and its last output: ts 100 with
      // output at 500 ranks as 500. The lowest value is evicted, so a long-running but active
      // surface outlives a silent one.
      std::int64_t staleness = std::max(served.ts, it->second.last_output);
      if (victim == map.end() || staleness < victim_age) {
        victim = it;
        victim_age = staleness;
      }
    }
    // Only exempt entries remain, so the map may stay above the cap.
    if (victim == map.end()) return;
    auto served = victim->second.lifecycle->served();
    // The log line must come before the erase, which destroys the key it prints.
    log.info("attention plain-key cap evicted key={} state={}", victim->first,
             served.state ? stateName(*served.state) : std::string_view("none"));
    map.erase(victim);
  }
}

// ---- the store -----------------------------------------------------------------------------------

std::unique_ptr<Store> Store::init(std::string_view home) {
  // Only the path is set here. The store starts empty until load() is called.
  std::unique_ptr<Store> s(new Store());
  s->path_ = std::string(home) + "/attention.json";
  return s;
}

// Gives pending changes, including those of a failed save, a last chance to reach disk. The result
// is dropped because a destructor cannot report it.
Store::~Store() {
  std::lock_guard lock(mu_);
  if (progress_dirty_) (void)saveUnlocked();
}

// The callers hold mu_ while the observer runs, so a callback that waits for another thread
// needing this store would deadlock. It is told only that something changed, not what.
void Store::notifyOwnersChanged() {
  if (owner_observer_ && owner_observer_->changed) owner_observer_->changed(owner_observer_->context);
}

void Store::setOwnerObserver(std::optional<OwnerObserver> observer) {
  std::lock_guard lock(mu_);
  owner_observer_ = observer;
}

// The caller must hold mu_, and it stays held through the disk write, so other users of the store
// wait for it. A failure marks the data pending again.
Result<void> Store::saveUnlocked() {
  auto r = writeSnapshot(snapshotUnlocked());
  if (!r) {
    progress_dirty_ = true;
    return r;
  }
  last_progress_flush_ms_ = io_ctx::systemClock().wallMs();
  return {};
}

// Names the first snapshot that will contain a change just made under mu_. With snapshots_ at 7 it
// returns 8: once 8 or a later one is durable, the change is on disk. That number is what persist
// takes as want.
std::uint64_t Store::nextSnapshotUnlocked() const { return snapshots_ + 1; }

// Call it without mu_ held, because save_mu_ comes first in the lock order.
Result<void> Store::persist(std::uint64_t want) {
  // One save at a time here; an update that a save begun after it already
  // holds is answered by that save, without a write of its own.
  std::lock_guard save(save_mu_);
  if (durable_.load() >= want) return {};
  Snapshot snapshot;
  {
    // mu_ is held only while the text is built, not during the write, so updates do not wait for
    // the disk. It is taken again afterwards for the bookkeeping.
    std::lock_guard lock(mu_);
    snapshot = snapshotUnlocked();
  }
  auto r = writeSnapshot(std::move(snapshot));
  std::lock_guard lock(mu_);
  if (!r) {
    progress_dirty_ = true;
    return r;
  }
  last_progress_flush_ms_ = io_ctx::systemClock().wallMs();
  return {};
}

// The caller must hold mu_, which makes the number and the contents agree: a higher generation was
// taken later. The cache lock is taken here, so the caller must not hold it.
Store::Snapshot Store::snapshotUnlocked() {
  Snapshot snapshot;
  snapshot.generation = ++snapshots_;
  // What the snapshot holds is no longer pending; a failed write marks it so again.
  progress_dirty_ = false;
  std::string& buf = snapshot.text;
  buf.reserve(256 * (cache_.map.size() + 1));
  {
    std::lock_guard lock(cache_.mu);
    buf += "{\"version\":1,\"envelopes\":{";
    bool first = true;
    for (const auto& [key, e] : cache_.map) {
      if (!first) buf += ',';
      first = false;
      appendJsonString(buf, key);
      buf += ":{";
      bool comma = false;
      const Slot& slot = *e.lifecycle;
      auto served = slot.served();
      if (served.state) {
        appendFieldPrefix(buf, comma, "state");
        appendJsonString(buf, stateName(*served.state));
      }
      if (served.reason) {
        appendFieldPrefix(buf, comma, "reason");
        appendJsonString(buf, *served.reason);
      }
      if (e.native_session) {
        appendFieldPrefix(buf, comma, "native_session");
        appendJsonString(buf, *e.native_session);
      }
      if (e.progress) {
        appendFieldPrefix(buf, comma, "progress");
        appendProgressJson(buf, *e.progress);
      }
      // Written from the served owner, and parseStoredOwner reads just this member, without
      // looking at the waits.
      if (auto owner = slot.servedOwner()) {
        appendFieldPrefix(buf, comma, "agent");
        appendIdentityJson(buf, *owner);
      }
      appendFieldPrefix(buf, comma, "ts");
      appendI64(buf, served.ts);
      appendFieldPrefix(buf, comma, "last_output");
      appendI64(buf, e.last_output);
      appendFieldPrefix(buf, comma, "origin");
      appendJsonString(buf, originName(e.origin));
      // The flat fields above hold only the served result, which is not enough to rebuild a slot
      // that has waits. appendDurableJson gets no comma flag, so it has to write its own leading
      // comma; ts, last_output and origin always precede it.
      if (slot.hasWait()) slot.appendDurableJson(buf);
      buf += '}';
    }
    buf += "}}";
  }
  return snapshot;
}

Result<void> Store::writeSnapshot(Snapshot snapshot) {
  const std::string& buf = snapshot.text;
  auto slash = path_.rfind('/');
  // "a/attention.json" gives "a", "/attention.json" gives "/", and a path without a slash gives
  // ".".
  std::string dir = slash == std::string::npos ? std::string(".") : path_.substr(0, slash == 0 ? 1 : slash);
  KEL_TRY_VOID(makeDirectories(dir));
  if (path_.size() >= kPathMax) return fail(Error::NoSpaceLeft);

  // Saves of this process are put in place one at a time, in order.
  std::lock_guard write(g_write_mu);
  // Snapshots are numbered when taken under the store's lock, so a newer one
  // holds everything an older one does: one already in place is not
  // replaced by an older one.
  if (durable_.load() > snapshot.generation) return {};
  // A fresh file at a fresh name, renamed over the store: never one left at
  // a name, never truncated through a link.
  KEL_TRY_VOID(private_file::writeOwnedAt(AT_FDCWD, path_.c_str(), buf, 0666));
  // Set only once the file is in place, because persist takes this number as proof that a change
  // is saved. On a failed write it keeps its old value. With 6 in place, a late snapshot 5 returns
  // success above without writing.
  durable_.store(snapshot.generation);
  return {};
}

void Store::load() {
  std::lock_guard lock(mu_);
  loadUnlocked();
}

// The caller holds mu_ but not the cache lock. A file that is missing or cannot be read returns
// early, with the cache untouched and no notification. A file that does not parse clears the cache
// and still notifies. Bad entries or fields inside a valid document are skipped one by one.
void Store::loadUnlocked() {
  // Must run after the cache lock of the branches below is released, since both it and the save
  // take that lock. It drops plain keys from the cache and rewrites the file only if there were
  // some, so an ordinary load writes nothing.
  auto finish = [&] {
    bool removed = false;
    {
      std::lock_guard lock(cache_.mu);
      for (auto it = cache_.map.begin(); it != cache_.map.end();) {
        if (isPlainSurfaceKey(it->first)) {
          it = cache_.map.erase(it);
          removed = true;
        } else {
          ++it;
        }
      }
    }
    if (removed) {
      if (auto r = saveUnlocked(); !r)
        log.warn("attention store rewrite after plain-key GC failed path={} err={}", text_sanitize::escapeControlsForLog(path_), errorName(r.error()));
    }
    notifyOwnersChanged();
  };

  auto opened = private_file::openOwnedAt(AT_FDCWD, path_.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return;
    log.warn("attention store open failed path={} err={}; starting empty", text_sanitize::escapeControlsForLog(path_), errorName(opened.error()));
    return;
  }
  auto bytes = readBounded(*opened, kFileMax);
  posix_compat::close(*opened);
  if (!bytes) {
    log.warn("attention store read failed path={} err={}; starting empty", text_sanitize::escapeControlsForLog(path_), errorName(bytes.error()));
    return;
  }

  // Checks the head of the document before the cache is touched. Having passed, the root is an
  // object with an "envelopes" object, so the code below can dereference that lookup directly.
  auto parsed = [&]() -> Result<strict_json::Tree> {
    auto tree = KEL_TRY(parseDocument(*bytes));
    const auto& root = tree.root();
    if (root.kind != Kind::Object) return fail(Error::MalformedStore);
    const auto* version = root.find("version");
    auto v = version ? integerU64(*version) : std::nullopt;
    if (!v || *v > 0xFFFFFFFFu) return fail(Error::MalformedStore);
    if (*v != 1) return fail(Error::UnsupportedStoreVersion);
    const auto* envelopes = root.find("envelopes");
    if (!envelopes || envelopes->kind != Kind::Object) return fail(Error::MalformedStore);
    return tree;
  }();
  if (!parsed) {
    log.warn("attention store parse failed path={} err={}; starting empty", text_sanitize::escapeControlsForLog(path_), errorName(parsed.error()));
    std::lock_guard lock(cache_.mu);
    cache_.map.clear();
  } else {
    std::lock_guard lock(cache_.mu);
    cache_.map.clear();
    const auto& envelopes = *parsed->root().find("envelopes");
    for (std::size_t i = 0; i < envelopes.count; ++i) {
      std::string_view key = envelopes.members[i].name;
      const auto& v = envelopes.members[i].value;
      // A key of bytes that are not UTF-8 is written back escaped as other
      // characters, so the entry would name another surface after the next
      // save: such an entry is left out, as a malformed one is.
      if (key.empty() || key.size() > kSurfaceKeyMax || !strict_json::validUtf8(key) || v.kind != Kind::Object)
        continue;
      AttentionEnvelope e;
      if (const auto* o = v.find("origin"); o && o->kind == Kind::String) {
        if (auto origin = parseOrigin(o->text)) e.origin = *origin;
      }
      // A plain integer: g++ -O2 warns that an optional's value read here
      // may be uninitialized, which it is not.
      const auto* ts_v = v.find("ts");
      const std::int64_t ts = ts_v ? integerI64(*ts_v).value_or(0) : 0;
      // Without a usable last_output the entry counts as last active at its ts, so its idle time
      // starts from there.
      if (const auto* lo = v.find("last_output"); lo && integerI64(*lo)) {
        e.last_output = *integerI64(*lo);
      } else {
        e.last_output = ts;
      }
      // Not UTF-8, the session would be written back escaped as other
      // characters and name another session after the next save.
      if (const auto* ns = v.find("native_session"); ns && ns->kind == Kind::String && !ns->text.empty() &&
                                                    ns->text.size() <= 256 && strict_json::validUtf8(ns->text))
        e.native_session = std::string(ns->text);
      if (const auto* p = v.find("progress")) {
        if (auto progress = parseProgressValue(*p)) e.progress = *progress;
      }
      e.lifecycle = attention_lifecycle::init(0, std::nullopt);
      Slot& slot = *e.lifecycle;
      // An unknown state is ignored here and the entry lives on through its other fields. The
      // reason is kept only beside a valid state.
      if (const auto* s = v.find("state"); s && s->kind == Kind::String) {
        if (auto st = parseState(s->text)) slot.base.state = *st;
      }
      slot.base.ts = ts;
      if (const auto* a = v.find("agent")) slot.base.owner = parseAgentIdentity(*a);
      if (const auto* r = v.find("reason"); r && r->kind == Kind::String && slot.base.state)
        slot.base.reason = cleanReason(r->text);
      const auto* base_v = v.find("base");
      const auto* waits_v = v.find("waits");
      // A readable base with waits replaces the flat slot as a whole; otherwise the flat fields
      // read above stay as the fallback.
      if (base_v && waits_v && base_v->kind == Kind::Object && waits_v->kind == Kind::Array) {
        if (auto full = readFullSlot(*base_v, *waits_v)) slot = *full;
      }
      // An entry with neither a state nor progress is not loaded, even if it has a native session.
      if (!slot.served().state && !e.progress) continue;
      e.surface_key = std::string(key);
      std::string map_key(key);
      // The key is copied in, not moved, because the eviction that follows must still recognize
      // the new entry. Evicting after each insert keeps a large file from piling up plain keys
      // during the load.
      cache_.map.insert_or_assign(map_key, std::move(e));
      cache_.evictStalestPlainKeyLocked(map_key);
    }
  }
  finish();
}

// An unknown key returns false and leaves the file alone. Observers are told before the save
// because the entry is already gone from memory; if the save fails, the error is returned but the
// entry does not come back.
Result<bool> Store::remove(std::string_view surface_key) {
  std::lock_guard lock(mu_);
  if (!cache_.remove(surface_key)) return false;
  notifyOwnersChanged();
  KEL_TRY_VOID(saveUnlocked());
  return true;
}

// Works through a store of its own. When the file cannot be loaded, the cache is empty, remove
// finds nothing, and the file is not overwritten.
void dropKeyBestEffort(std::string_view home, std::string_view surface_key) {
  auto store = Store::init(home);
  store->load();
  (void)store->remove(surface_key);
}

std::vector<attention_lifecycle::Owner> Store::owners() {
  std::vector<attention_lifecycle::Owner> out;
  {
    std::lock_guard lock(mu_);
    std::lock_guard cache_lock(cache_.mu);
    for (const auto& [k, e] : cache_.map) e.lifecycle->owners(out);
  }
  // Sorting needs no lock, as it works on the copied list. The oldest owner comes first and equal
  // times are ordered by pid.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.oldest_ts != b.oldest_ts) return a.oldest_ts < b.oldest_ts;
    return a.identity.pid < b.identity.pid;
  });
  return out;
}

// The caller must hold mu_. An unknown key and an entry without an owner give the same empty
// result.
std::optional<process_birth::Identity> Store::ownerOfUnlocked(std::string_view surface_key) {
  std::lock_guard lock(cache_.mu);
  auto it = cache_.map.find(surface_key);
  if (it == cache_.map.end()) return std::nullopt;
  return it->second.lifecycle->servedOwner();
}

// Returns the number of keys that name the identity, not the number of waits cleared. The keys are
// gathered first and changed in a second pass, because that pass erases entries and would disturb
// the iteration.
Result<std::size_t> Store::clearOwner(const process_birth::Identity& identity) {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  {
    std::lock_guard cache_lock(cache_.mu);
    for (const auto& [k, e] : cache_.map) {
      std::vector<attention_lifecycle::Owner> owners;
      e.lifecycle->owners(owners);
      for (const auto& o : owners) {
        if (o.identity == identity) {
          keys.push_back(k);
          break;
        }
      }
    }
    for (const auto& key : keys) {
      // The lookup cannot miss: the cache lock has been held since the key was collected.
      auto it = cache_.map.find(key);
      Slot& slot = *it->second.lifecycle;
      bool cleared = false;
      if (slot.base.owner && *slot.base.owner == identity) {
        // Resets state, reason and ts together with the owner, so nothing the exited agent
        // reported keeps being served.
        slot.base = {};
        cleared = true;
      }
      // A wait goes if the agent owns its scope or gave birth to it; the second case catches waits
      // whose scope names no owner. Waits of other agents on the same key stay.
      for (auto& w : slot.waits) {
        if (!w) continue;
        bool by_owner = w->scope.owner && *w->scope.owner == identity;
        bool by_birth = w->birth && *w->birth == identity;
        if (by_owner || by_birth) {
          w.reset();
          cleared = true;
        }
      }
      log.info("attention agent exited key={} pid={}", text_sanitize::escapeLogWord(key), identity.pid);
      // An entry left with no state and no wait is removed whole, together with its progress and
      // session.
      if (cleared && !slot.base.state && !slot.hasWait()) cache_.map.erase(it);
    }
  }
  // With no match nothing has changed, so there is neither a notification nor a write.
  if (keys.empty()) return std::size_t{0};
  notifyOwnersChanged();
  progress_dirty_ = false;
  KEL_TRY_VOID(saveUnlocked());
  return keys.size();
}

void Store::appendJsonMap(std::string& out, std::int64_t now_s) {
  std::lock_guard lock(mu_);
  std::lock_guard cache_lock(cache_.mu);
  out += '{';
  bool first = true;
  for (const auto& [key, e] : cache_.map) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendEnvelopeViewJson(out, viewOf(e), now_s, std::nullopt, false);
  }
  out += '}';
}

// ---- the daemonless read ---------------------------------------------------------------------------

StoredOwner parseStoredOwner(std::string_view text, std::string_view surface_key) {
  // Unreadable means the question could not be answered; unowned means the document is sound but
  // names no valid owner for the key. Callers should keep the two apart.
  auto tree = parseDocument(text);
  if (!tree) return StoredOwnerUnreadable{};
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return StoredOwnerUnreadable{};
  const auto* version = root.find("version");
  if (!version || version->kind != Kind::Number || integerU64(*version) != std::optional<std::uint64_t>(1))
    return StoredOwnerUnreadable{};
  const auto* envelopes = root.find("envelopes");
  if (!envelopes || envelopes->kind != Kind::Object) return StoredOwnerUnreadable{};
  const auto* entry = envelopes->find(surface_key);
  if (!entry) return StoredOwnerUnowned{};
  if (entry->kind != Kind::Object) return StoredOwnerUnreadable{};
  const auto* agent = entry->find("agent");
  if (!agent) return StoredOwnerUnowned{};
  auto identity = parseAgentIdentity(*agent);
  // A malformed identity counts as unowned, not as unreadable, which matches how loading treats
  // it.
  if (!identity) return StoredOwnerUnowned{};
  return *identity;
}

// Needs no lock shared with a writer: saves rename a complete file into place, so an open here
// sees either the old contents or the new. A missing file means no owner has been stored.
StoredOwner readStoredOwner(std::string_view home, std::string_view surface_key) {
  std::string path = std::string(home) + "/attention.json";
  if (path.size() >= kPathMax) return StoredOwnerUnreadable{};
  auto fd = openObservationFile(path);
  if (!fd) return fd.error() == Error::FileNotFound ? StoredOwner{StoredOwnerUnowned{}} : StoredOwner{StoredOwnerUnreadable{}};
  auto bytes = readBounded(*fd, kFileMax);
  posix_compat::close(*fd);
  if (!bytes) return StoredOwnerUnreadable{};
  return parseStoredOwner(*bytes, surface_key);
}

StoredLifecycle readStoredLifecycle(std::string_view home, std::string_view surface_key) {
  std::string path = std::string(home) + "/attention.json";
  if (path.size() >= kPathMax) return Unreadable{};
  auto fd = openObservationFile(path);
  if (!fd) return fd.error() == Error::FileNotFound ? StoredLifecycle{Absent{}} : StoredLifecycle{Unreadable{}};
  auto bytes = readBounded(*fd, kFileMax);
  posix_compat::close(*fd);
  if (!bytes) return Unreadable{};
  auto tree = parseDocument(*bytes);
  if (!tree) return Unreadable{};
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return Unreadable{};
  const auto* version = root.find("version");
  if (!version || integerU64(*version) != std::optional<std::uint64_t>(1)) return Unreadable{};
  const auto* envelopes = root.find("envelopes");
  if (!envelopes || envelopes->kind != Kind::Object) return Unreadable{};
  const auto* entry = envelopes->find(surface_key);
  if (!entry) return Absent{};
  if (entry->kind != Kind::Object) return Unreadable{};
  const auto* ts = entry->find("ts");
  auto ts_v = ts ? integerI64(*ts) : std::nullopt;
  // Stricter than loading, which takes a missing ts as 0 and skips an unknown state. Here either
  // one makes the record unreadable, so no guessed lifecycle is reported.
  if (!ts_v) return Unreadable{};
  Lifecycle plugin{*ts_v, std::nullopt};
  if (const auto* s = entry->find("state"); s && s->kind != Kind::Null) {
    if (s->kind != Kind::String) return Unreadable{};
    auto st = parseState(s->text);
    if (!st) return Unreadable{};
    plugin.state = *st;
  }
  // The file supplies only the plugin side; the other slot is left empty.
  return LifecycleSlots{plugin, std::nullopt};
}

namespace {

// Ranks states for resolved(), where the higher number wins. A lifecycle without a state ranks 0,
// below idle.
int urgency(const Lifecycle& l) {
  if (!l.state) return 0;
  switch (*l.state) {
    case State::blocked: return 5;
    case State::error: return 4;
    case State::done: return 3;
    case State::working: return 2;
    case State::idle: return 1;
  }
  return 0;
}

}  // namespace

// Absent and unreadable pass through unchanged. With both slots filled the program wins only if
// strictly more urgent: blocked (5) beats a working plugin (2), while two idle slots give the
// plugin's.
ResolvedLifecycle resolved(const StoredLifecycle& stored) {
  if (std::holds_alternative<Absent>(stored)) return Absent{};
  if (std::holds_alternative<Unreadable>(stored)) return Unreadable{};
  const auto& slots = std::get<LifecycleSlots>(stored);
  if (slots.plugin && slots.program) {
    return urgency(*slots.program) > urgency(*slots.plugin) ? *slots.program : *slots.plugin;
  }
  if (slots.plugin) return *slots.plugin;
  if (slots.program) return *slots.program;
  return Absent{};
}

}  // namespace kel::attention
