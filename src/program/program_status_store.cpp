/*
 * Moves a surface's snapshots from memory into a checkpoint file and reports how far a sequence
 * has got. Owner does no I/O: it decides when a write is due, which snapshot readers see and which
 * attempt still counts. Disk does the file work and keeps the prepared temporaries. An attempt
 * runs Owner::prepare, Disk::prepare, Owner::prepared, Disk::publish, then committed, failed or
 * durabilityUnknown. The Token from the first step ties the others together, since a newer
 * snapshot accepted meanwhile changes the revision and makes it stale.
 */
#include "program/program_status_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "base/fs_compat.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"

namespace kel::program_status_store {
namespace {

constexpr auto log = log::scoped("program_status_store");

// Handed to Replacement::begin as its cleanup callback. It only logs, so a temporary that can't be
// removed doesn't change the result of the attempt.
void checkpointLeftBehind(std::string_view temporary, Error e) {
  log.warn("program temporary cleanup failed file={} err={}", text_sanitize::escapeControlsForLog(temporary), errorName(e));
}

}  // namespace

std::string_view statusName(ReceiptStatus s) {
  switch (s) {
    case ReceiptStatus::committed: return "committed";
    case ReceiptStatus::applied: return "applied";
    case ReceiptStatus::staged: return "staged";
    case ReceiptStatus::absent: return "absent";
    case ReceiptStatus::instance_mismatch: return "instance_mismatch";
    case ReceiptStatus::retired: return "retired";
  }
  return "absent";
}

// The digest gives each name the same length, 64 + 5 = 69 characters, and keeps characters of the
// key such as '/' out of the path.
std::string filename(std::string_view surface_key) {
  const auto h = sha256::hex(sha256::digest(surface_key));
  // Appended, not concatenated: g++ 12's link-time optimiser misreads the
  // temporary's size in `string + ".json"` and warns of an overread.
  std::string name(h.data(), h.size());
  name += ".json";
  return name;
}

Result<std::string> encodeFile(std::string_view surface_key, const program_status::Snapshot& s) {
  std::string out = "{\"version\":1,\"surface_key\":";
  strict_json::writeString(out, surface_key, strict_json::string_policy::kBytes);
  out += ",\"program\":";
  out += s.json();
  out += '}';
  // The limit covers the whole document, wrapper and key included; exactly 65,536 bytes still
  // passes.
  if (out.size() > kFileMax) return fail(Error::ProgramStoreTooLarge);
  return out;
}

Result<FileValue> decodeFileValue(const strict_json::Value& root, std::optional<std::string_view> expected_key) {
  using K = strict_json::Value::Kind;
  if (root.kind != K::Object) return fail(Error::InvalidProgramStore);
  const auto* version = root.find("version");
  const auto* key = root.find("surface_key");
  const auto* program = root.find("program");
  std::int64_t v = 0;
  // Presence and types are checked before the version number, so a version 2 document without
  // "program" gives InvalidProgramStore, not UnsupportedProgramStore.
  if (!version || version->kind != K::Number || !strict_json::detail::integerFrom(version->text, v) || !key ||
      key->kind != K::String || !program)
    return fail(Error::InvalidProgramStore);
  if (v != 1) return fail(Error::UnsupportedProgramStore);
  if (expected_key && key->text != *expected_key) return fail(Error::ProgramStoreKeyMismatch);
  FileValue out;
  out.surface_key = std::string(key->text);
  out.program = KEL_TRY(program_status::decodeSnapshot(*program));
  return out;
}

// ---- owner ----------------------------------------------------------------------

bool Token::eql(const Token& o) const {
  return identity.generation == o.identity.generation && revision == o.revision && seq == o.seq &&
         baseline_seq == o.baseline_seq && identity.broker_instance == o.identity.broker_instance &&
         identity.surface_key == o.identity.surface_key && instance == o.instance;
}

namespace {
// An empty slot matches no token, so clearing a slot twice does no harm.
bool sameToken(const std::optional<Token>& a, const Token& b) { return a && a->eql(b); }
}  // namespace

// All four snapshots start equal and no due time is set, so a new owner has nothing to write until
// a newer snapshot is accepted.
Owner::Owner(Identity identity, const program_status::Snapshot& snapshot)
    : identity_(std::move(identity)), durable_(snapshot), applied_(snapshot), latest_(snapshot), job_(snapshot) {}

Token Owner::tokenNow() const {
  return Token{identity_, revision_, latest_.seq, durable_.seq, durable_.instance};
}

// Ignores retirement, so that committed and failed can still close an attempt that was publishing
// when the owner retired; `current` is the stricter test for going further with one.
bool Owner::matches(const Token& t) const { return t.eql(tokenNow()); }
bool Owner::current(const Token& t) const { return matches(t) && !retired_; }

// A due time only moves earlier: with 31000 pending, a lifecycle change at 2000 pulls it to 2000,
// and a later cosmetic change leaves it there.
void Owner::dueAt(std::int64_t t) { dirty_due_ms_ = dirty_due_ms_ ? std::min(*dirty_due_ms_, t) : t; }

// Tests the strongest state first. With durable 5, applied 5 and latest 7, sequence 5 is
// committed, 7 is staged and 8 is absent. staged_seq stays 0 when nothing is newer than the
// applied snapshot.
Mark Owner::mark(std::string_view instance, std::uint64_t seq) const {
  if (retired_) return Mark{0, 0, 0, ReceiptStatus::retired};
  if (instance != durable_.instance) return Mark{0, 0, 0, ReceiptStatus::instance_mismatch};
  Mark m;
  m.committed_seq = durable_.seq;
  m.applied_seq = applied_.seq;
  if (received_) m.staged_seq = received_->seq;
  else if (latest_.seq > applied_.seq) m.staged_seq = latest_.seq;
  if (m.committed_seq >= seq) m.status = ReceiptStatus::committed;
  else if (m.applied_seq >= seq) m.status = ReceiptStatus::applied;
  else if (m.staged_seq >= seq) m.status = ReceiptStatus::staged;
  else m.status = ReceiptStatus::absent;
  return m;
}

Result<Mark> Owner::receive(const program_status::Snapshot& s, std::int64_t now) {
  if (retired_) return fail(Error::ProgramBackingRetired);
  if (s.instance != durable_.instance) return fail(Error::ProgramInstanceMismatch);
  const program_status::Snapshot& retained = received_ ? *received_ : latest_;
  // Resending the same snapshot is fine, but one sequence number must not stand for two contents.
  // Older sequences that pass this test are not stored; they just get the current mark.
  if ((s.seq == retained.seq && !(s == retained)) || (s.seq == durable_.seq && !(s == durable_)))
    return fail(Error::ProgramSequenceConflict);
  if (s.seq > durable_.seq && s.seq > retained.seq) {
    if (gate_ != GateKind::open) {
      // A second update during the same attempt replaces the first, so just the newest one waits.
      received_ = s;
      received_ms_ = now;
    } else {
      accept(s, now);
    }
  }
  return mark(s.instance, s.seq);
}

void Owner::accept(const program_status::Snapshot& s, std::int64_t now) {
  const bool under_way = phase_ != PhaseKind::idle;
  // From receive this happens only in an unprotected preparation, where the gate is still open.
  // The revision bump below makes that attempt's token stale, so `prepared` will refuse it.
  // writer_token_ stays set until the writer reports back, which keeps `due` false meanwhile.
  if (under_way) {
    // The attempt in flight is overtaken; the next one may not be.
    phase_ = PhaseKind::idle;
    phase_token_.reset();
    protect_next_ = true;
  }
  latest_ = s;
  ++revision_;
  // The comparison is with the durable snapshot, not the latest: while a lifecycle change awaits
  // its commit, later cosmetic updates on top of it stay hidden from readers too.
  if (baseline_confirmed_ && s.lifecycleEqual(durable_)) {
    applied_ = s;
    dueAt(under_way ? now : now + kCosmeticDelayMs);
  } else {
    dueAt(now);
  }
}

void Owner::admitReceived() {
  if (!received_) return;
  program_status::Snapshot s = std::move(*received_);
  received_.reset();
  // Uses the arrival time, so the wait behind the gate counts towards the cosmetic delay.
  accept(s, received_ms_);
}

Preparation Owner::prepare() {
  Token t = tokenNow();
  // Kept so that `committed` makes durable exactly the snapshot that was handed to the writer.
  job_ = latest_;
  phase_ = PhaseKind::preparing;
  phase_token_ = t;
  writer_token_ = t;
  // Closing the gate already here means updates are held back instead of overtaking again;
  // otherwise a steady stream of them could keep every attempt from finishing.
  if (protect_next_) {
    gate_ = GateKind::protected_prepare;
    gate_token_ = t;
  }
  return Preparation{t, job_};
}

bool Owner::prepared(const Prepared& p) {
  if (!current(p.token) || phase_ != PhaseKind::preparing) return false;
  permit_ = Permit{p.token, false};
  gate_ = GateKind::publishing;
  gate_token_ = p.token;
  phase_ = PhaseKind::publishing;
  phase_token_ = p.token;
  return true;
}

// The gate stays closed and `failed` ignores this phase, so only `committed` leads out of it. The
// new file may already be in place, so the attempt can't be treated as not having happened.
void Owner::durabilityUnknown(const Token& t) {
  if (!current(t) || phase_ != PhaseKind::publishing) return;
  gate_ = GateKind::durability_unknown;
  gate_token_ = t;
  phase_ = PhaseKind::durability_unknown;
  phase_token_ = t;
}

bool Owner::committed(const Token& t) {
  if (!matches(t) || (phase_ != PhaseKind::publishing && phase_ != PhaseKind::durability_unknown)) return false;
  if (sameToken(writer_token_, t)) writer_token_.reset();
  gate_ = GateKind::open;
  phase_ = PhaseKind::idle;
  gate_token_.reset();
  phase_token_.reset();
  if (retired_) return false;
  // Must come before admitReceived, whose accept compares the held-back snapshot with durable_ to
  // decide whether readers may see it at once.
  durable_ = job_;
  baseline_confirmed_ = true;
  if (applied_.seq < job_.seq) applied_ = job_;
  protect_next_ = false;
  retry_ms_ = 0;
  retry_delay_ms_ = kRetryMinMs;
  failing_ = false;
  const std::optional<std::int64_t> old_due = dirty_due_ms_;
  dirty_due_ms_.reset();
  admitReceived();
  if (latest_.seq > durable_.seq) {
    // The held-back snapshot inherits the earlier due time: with an old due of 2000, a cosmetic
    // update that arrived at 2100 is due at 2000 rather than 32100.
    if (old_due) dueAt(*old_due);
    if (!dirty_due_ms_) dirty_due_ms_ = retry_ms_;
    // Counts commits that left something newer behind. From the fourth in a row the owner sits out
    // one batch after each such commit, until a commit catches up with the latest snapshot.
    consecutive_commits_ = static_cast<std::uint8_t>(std::min<int>(consecutive_commits_ + 1, kCommitsBeforeThrottle));
    if (consecutive_commits_ >= kCommitsBeforeThrottle) throttled_ = true;
    if (throttled_) skip_next_batch_ = true;
  } else {
    consecutive_commits_ = 0;
    throttled_ = false;
    skip_next_batch_ = false;
  }
  return latest_.lifecycleEqual(durable_) && !received_;
}

bool Owner::failed(const Token& t, std::int64_t now) {
  if (phase_ == PhaseKind::durability_unknown) return false;
  // Done before the match test, because an overtaken attempt must also release the writer slot;
  // otherwise `due` would stay false.
  if (sameToken(writer_token_, t)) writer_token_.reset();
  if (!matches(t)) return false;
  protect_next_ = true;
  gate_ = GateKind::open;
  phase_ = PhaseKind::idle;
  gate_token_.reset();
  phase_token_.reset();
  // Successive failures wait 250, 500, 1000 ms and so on, up to 30000.
  retry_ms_ = now + retry_delay_ms_;
  retry_delay_ms_ = std::min(retry_delay_ms_ * 2, kRetryMaxMs);
  admitReceived();
  const bool first = !failing_;
  failing_ = true;
  return first;
}

void Owner::discarded(const Token& t) {
  if (sameToken(writer_token_, t)) writer_token_.reset();
}

void Owner::retire() {
  retired_ = true;
  received_.reset();
  dirty_due_ms_.reset();
  // An attempt already publishing keeps its gate and token, since its rename may be under way, and
  // is closed by its own result. Any other is made stale by the revision bump.
  if (gate_ != GateKind::publishing && gate_ != GateKind::durability_unknown) {
    gate_ = GateKind::open;
    phase_ = PhaseKind::idle;
    gate_token_.reset();
    phase_token_.reset();
    ++revision_;
  }
}

bool Owner::due(std::int64_t now) const {
  if (writer_token_ || phase_ != PhaseKind::idle || gate_ != GateKind::open || now < retry_ms_) return false;
  return dirty_due_ms_ && *dirty_due_ms_ <= now;
}

// Reading the answer uses up the skip, so call it once per batch turn.
bool Owner::batchEligible() {
  if (skip_next_batch_) {
    skip_next_batch_ = false;
    return false;
  }
  return true;
}

// ---- disk -----------------------------------------------------------------------

namespace {

Error openError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

}  // namespace

Result<Disk> Disk::init(std::string_view home, std::string_view nonce, session_state::StateWriteOps ops) {
  if (home.empty() || home.front() != '/') return fail(Error::InvalidArgument);
  Disk d;
  d.root_ = std::string(home) + "/" + std::string(kDirName);
  if (d.root_.size() >= session_state::kPathBuffer) return fail(Error::NoSpaceLeft);
  // Created with the home's missing parents, each private; what programs
  // put in their titles and messages is private: 0700, set on the handle.
  fs_compat::Dir root = KEL_TRY(fs_compat::privateDir(d.root_, {.not_dir = Error::NotADirectory}));
  d.dir_ = session_state::DirFd(root.release());
  const int hfd = ::open(std::string(home).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (hfd < 0) return fail(openError(errno));
  const session_state::DirFd hdir(hfd);
  d.ops_ = std::move(ops);
  KEL_TRY_VOID(session_state::defaultParentSync(hfd));
  d.nonce_ = std::string(nonce);
  return d;
}

Result<std::string> Disk::prepare(const Token& t, const program_status::Snapshot& s) {
  if (t.identity.broker_instance != nonce_) return fail(Error::ProgramBrokerMismatch);
  if (t.identity.surface_key.empty()) return fail(Error::MissingSurfaceKey);
  const std::string doc = KEL_TRY(encodeFile(t.identity.surface_key, s));
  const std::string name = filename(t.identity.surface_key);
  // The contents are synced before the file is recorded as prepared, so the later rename can't put
  // a name on data that never reached the disk.
  private_file::Replacement file = KEL_TRY(private_file::Replacement::begin(dir_.get(), name, 0600, checkpointLeftBehind));
  KEL_TRY_VOID(file.writeAll(doc));
  KEL_TRY_VOID(ops_.sync_file(file.fd()));
  std::string temporary = file.temporaryName();
  pending_.insert_or_assign(temporary, std::move(file));
  return temporary;
}

Result<void> Disk::publish(const Prepared& p, Permit& permit) {
  if (p.token.identity.broker_instance != nonce_) return fail(Error::ProgramBrokerMismatch);
  if (permit.consumed || !permit.token || !permit.token->eql(p.token)) return fail(Error::ProgramBrokerMismatch);
  // Consumed before anything can fail, so a failed publish needs a new attempt with a new permit.
  permit.consumed = true;
  auto held = pending_.extract(p.temporary);
  if (held.empty()) return fail(Error::FileNotFound);
  // A failed commit removes the temporary and leaves the name as it was.
  KEL_TRY_VOID(held.mapped().commit());
  if (!ops_.sync_parent(dir_.get())) return fail(Error::StateDurabilityUnknown);
  return {};
}

void Disk::discard(const Prepared& p) { pending_.erase(p.temporary); }

Result<void> Disk::syncDirectory() { return ops_.sync_parent(dir_.get()); }
Result<void> Disk::reconcile() { return ops_.sync_parent(dir_.get()); }

Result<void> Disk::remove(std::string_view surface_key) {
  const std::string name = filename(surface_key);
  // A missing file still leads to the directory sync, so repeating a removal whose sync failed can
  // make it durable.
  if (::unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(openError(errno));
  return ops_.sync_parent(dir_.get());
}

}  // namespace kel::program_status_store

#if defined(KEL_TEST_SEAMS)
namespace kel::program_status_store {
const program_status::Snapshot& Owner::latest() const { return latest_; }
const std::optional<program_status::Snapshot>& Owner::received() const { return received_; }

#if defined(KEL_TEST_SEAMS)
bool Owner::throttled() const { return throttled_; }
#endif

}  // namespace kel::program_status_store
#endif
