// The shell watcher: admission of rows, the event appliers, the snapshot
// protocol, acknowledgements, and the thread that subscribes, pumps and
// backs off.
#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>

#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "daemon/shell_watch.h"
#include "state/shell_identity.h"

namespace kel::shell_watch {

namespace {

constexpr auto log = log::scoped("shell_watch");

// A missing key and a wrong type give different errors; both end the stream when they come back
// through handleFrame.
Result<std::string> expectString(const Json& o, std::string_view key) {
  const Json* v = o.find(key);
  if (!v) return fail(Error::MissingField);
  if (!v->isString()) return fail(Error::InvalidFieldType);
  return v->text;
}

// Refuses values that do not fit T instead of truncating them: a pid of 3000000000 fails as int32,
// and clients of -1 fails as uint32, both with InvalidNumber. The parsed value is a signed 64-bit
// integer, so for uint64 only the sign needs a test.
template <class T>
Result<T> expectInt(const Json& o, std::string_view key) {
  const Json* v = o.find(key);
  if (!v) return fail(Error::MissingField);
  if (!v->isInteger()) return fail(Error::InvalidFieldType);
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return v->integer;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (v->integer < 0) return fail(Error::InvalidNumber);
    return static_cast<T>(v->integer);
  } else {
    if (v->integer < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v->integer > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return fail(Error::InvalidNumber);
    return static_cast<T>(v->integer);
  }
}

// Only an absent key gives none. A key that is present with another type, null included, is an
// error.
Result<std::optional<std::string>> optionalString(const Json& o, std::string_view key) {
  if (!o.find(key)) return std::optional<std::string>{};
  return std::optional<std::string>{KEL_TRY(expectString(o, key))};
}

// Accepts "s" followed by a decimal number that fits 64 bits and has no leading zero: "s0" and
// "s12" pass, "s", "s01" and "s1a" do not.
bool isHandle(std::string_view name) {
  if (name == "s0") return true;
  if (name.size() < 2 || name[0] != 's' || name[1] < '1' || name[1] > '9') return false;
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return false;
    // Tests for overflow before multiplying. For s18446744073709551615 the last step has v =
    // 1844674407370955161 and digit 5, which just passes; a final 6 lowers the bound by one and is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - std::uint64_t(c - '0')) / 10) return false;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return true;
}

// The first shell word of `text` with quotes and backslashes removed; none
// when it is unterminated or longer than `limit`.
std::optional<std::string> firstShellWord(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string out;
  // Tells an empty quoted word, which is a valid empty result, from no word at all.
  bool any = false;
  while (i < text.size()) {
    char c = text[i];
    // Separators end the word only outside quotes, because the quoted branches below consume their
    // text whole. So '/a b' && x yields /a b.
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|') break;
    any = true;
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      out += text[i + 1];
      i += 2;
    } else if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out += text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // Inside double quotes a backslash is dropped and the character after it taken literally,
        // so an escaped quote does not close the string.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i++];
      }
      if (i >= text.size()) return std::nullopt;
      ++i;
    } else {
      out += c;
      ++i;
    }
    // Tested after each piece is added, so a long quoted piece is copied first and refused
    // afterwards.
    if (out.size() > limit) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return out;
}

// Tries each "cd --" in the text, since an earlier one may lead elsewhere. The word after it must
// equal root exactly; a directory below root does not count.
bool changesToRootDirect(std::string_view cmd, std::string_view root) {
  for (std::size_t at = cmd.find("cd --"); at != std::string_view::npos; at = cmd.find("cd --", at + 1)) {
    auto word = firstShellWord(cmd.substr(at + 5), 4096);
    if (word && *word == root) return true;
  }
  return false;
}

// Compares whole path components: for root /srv/app, /srv/app/x passes and /srv/app2 does not,
// because the next character must be a slash. The root itself passes under either flag value;
// strictly_below only turns away the root with a single trailing slash.
bool underRoot(std::string_view dir, std::string_view root, bool strictly_below) {
  if (dir == root) return true;
  // Root "/" already ends in the slash that the general test looks for after the root, so it needs
  // its own case.
  if (root == "/") return dir.starts_with("/");
  if (!dir.starts_with(root) || dir.size() <= root.size() || dir[root.size()] != '/') return false;
  return !strictly_below || dir.size() > root.size() + 1;
}

std::optional<ExitCode> noExit() { return std::nullopt; }

}  // namespace

// The order of tests matters. Split backing ids come first because they are exempt from the ban on
// dots, and handles come before the prefix test because they belong under any prefix. With prefix
// "web-", both "web-1" and "s3" are members, "db-1" is foreign, and "a.b" is invalid unless it
// parses as a backing id. An empty prefix makes the remaining names members.
Result<ShellIdentity> classifyShellIdentity(std::string_view shell_prefix, std::string_view name) {
  // A row without a name names no shell: with no prefix it would pass as a
  // member and enter the roster under "".
  if (name.empty()) return fail(Error::InvalidShellIdentity);
  bool backing = shell_identity::parseSplitBackingId(name).has_value();
  if (!backing && name.find('.') != std::string_view::npos) return fail(Error::InvalidShellIdentity);
  if (backing) return ShellIdentity::split_backing;
  if (isHandle(name)) return ShellIdentity::member;
  if (shell_prefix.empty() || name.starts_with(shell_prefix)) return ShellIdentity::member;
  return ShellIdentity::foreign;
}

// Stops at the first bad field. Only prefix and creation_epoch may be absent.
Result<ShellMeta> cloneMetaFromJson(const Json& row) {
  ShellMeta m;
  m.pid = KEL_TRY(expectInt<std::int32_t>(row, "pid"));
  m.clients = KEL_TRY(expectInt<std::uint32_t>(row, "clients"));
  m.created_at = KEL_TRY(expectInt<std::int64_t>(row, "created_at"));
  m.start_dir = KEL_TRY(expectString(row, "start_dir"));
  m.cmd = KEL_TRY(expectString(row, "cmd"));
  m.prefix = KEL_TRY(optionalString(row, "prefix"));
  m.creation_epoch = KEL_TRY(optionalString(row, "creation_epoch"));
  return m;
}

// With a threshold of 5, failures 1 to 7 wait 250, 500, 1000, 2000, 4000, 8000 and 16000 ms, and
// from 8 on 30000. Zero failures also give 250. The cap is applied at each doubling, so the delay
// cannot overflow however many failures there are.
std::uint64_t backoffDelayMs(std::uint32_t failures, std::uint32_t degraded_threshold) {
  std::uint64_t cap = failures < degraded_threshold ? 5000 : 30000;
  std::uint64_t delay = 250;
  for (std::uint32_t i = 1; i < failures; ++i) delay = std::min<std::uint64_t>(delay * 2, cap);
  return std::min(delay, cap);
}

Watcher::Watcher(StateView state, Transport transport, std::string subscriber)
    : state_(std::move(state)), transport_(std::move(transport)), subscriber_(std::move(subscriber)) {}

// Joins the thread before the members it uses are destroyed.
Watcher::~Watcher() { stop(); }

#if defined(KEL_TEST_SEAMS)
std::optional<std::uint64_t> Watcher::snapshotAckPending() {
  std::lock_guard lock(*state_.mutex);
  return snapshot_ack_pending_;
}
#endif

bool Watcher::shouldStop() {
  std::lock_guard lock(control_mutex_);
  return stop_requested_;
}

Result<void> Watcher::start() {
  std::lock_guard lock(control_mutex_);
  // The control mutex is held while the thread starts, so the new thread's first shouldStop waits
  // until thread_ is assigned. After stop the request flag stays set, and a thread started later
  // would return at once.
  if (!thread_.joinable()) thread_ = KEL_TRY(thread_start::Thread::start([this] { run(); }));
  return {};
}

// Sets the flag and then wakes the thread wherever it may be waiting: a blocked read through
// interrupt, a backoff through the condition variable. Calling it again is harmless, as the thread
// has been moved out and there is nothing left to join.
void Watcher::stop() {
  if (transport_.fence) transport_.fence();
  thread_start::Thread t;
  {
    std::lock_guard lock(control_mutex_);
    stop_requested_ = true;
    // active_stream_ is read under the control mutex; run() clears it under the same mutex before
    // closing the stream, so this cannot reach a closed one.
    if (active_stream_ && active_stream_->interrupt) active_stream_->interrupt();
    control_cond_.notify_all();
    t = std::move(thread_);
  }
  // Joined after the mutex is released. The thread takes that mutex in shouldStop, so joining
  // while holding it would deadlock.
  if (t.joinable()) t.join();
}

// Takes the manager's mutex itself, so callers must not hold it. Below the threshold the status is
// reconnecting, from it on degraded.
void Watcher::noteReconnectState(std::uint32_t failures) {
  std::lock_guard lock(*state_.mutex);
  if (state_.watch_status)
    *state_.watch_status = failures < degraded_threshold ? WatchStatus::reconnecting : WatchStatus::degraded;
  broadcastLocked();
}

bool Watcher::waitBeforeRetry(std::uint32_t failures) {
  std::uint64_t delay = backoffDelayMs(failures, degraded_threshold);
  if (sleep_override) return sleep_override(delay);
  std::unique_lock lock(control_mutex_);
  // A notify sent before the wait begins is lost, so the flag has to be read under the mutex
  // first.
  if (stop_requested_) return true;
  // Waits without a predicate: a spurious wakeup only makes the next attempt come sooner, and the
  // return value is read from the flag.
  control_cond_.wait_for(lock, std::chrono::milliseconds(delay));
  return stop_requested_;
}

// Called without the manager's mutex held. A failed refresh is only logged, and the roster is then
// judged by the authority as it stands.
void Watcher::refreshRosterAuthority() {
  if (!state_.before_roster_fold) return;
  if (auto r = state_.before_roster_fold(); !r)
    log.warn("watch pre-fold roster refresh failed: {}", errorName(r.error()));
}

// Returns the pending state to the last applied cursor. It leaves snapshot_active_ alone, so the
// caller has to clear that as well.
void Watcher::resetPendingSnapshot() {
  pending_snapshot_answered_.clear();
  pending_snapshot_.clear();
  pending_live_epoch_.reset();
  pending_cursor_ = last_cursor_;
  pending_start_ = {};
}

// Moves both cursors during a snapshot, because the creation and death appliers then change the
// live roster along with the pending one.
void Watcher::advanceCursorsLocked(std::uint64_t cursor) {
  if (snapshot_active_) pending_cursor_ = cursor;
  last_cursor_ = cursor;
}

// Decides whether a row belongs in this roster and stores it if so. False means not ours, which is
// normal; an error means a malformed row and ends the stream. The metadata is parsed only after
// the identity checks, so a foreign or refused row with incomplete metadata does no harm, while a
// prefix of the wrong type fails even for a foreign row.
Result<bool> Watcher::admitRowLocked(ShellIdentity identity, std::string_view name, const Json& row,
                                     RosterTarget target) {
  std::optional<std::string> row_prefix = KEL_TRY(optionalString(row, "prefix"));
  if (identity == ShellIdentity::foreign) return false;
  if (identity == ShellIdentity::split_backing) {
    if (!state_.backing_authority) return false;
    std::optional<std::string_view> p;
    if (row_prefix) p = *row_prefix;
    if (state_.backing_authority(p, name, BackingQuestion::roster_admission) != AdmissionVerdict::accept) return false;
  }
  ShellMeta meta = KEL_TRY(cloneMetaFromJson(row));
  // Backing ids skip the project filter, since the authority has already accepted them.
  if (identity != ShellIdentity::split_backing && state_.project_root && !state_.project_root->empty()) {
    const std::string& root = *state_.project_root;
    bool admit = false;
    if (isHandle(name)) {
      // A handle's name carries no prefix that ties it to a project, so its start directory or a
      // "cd --" to the root in its command must do so.
      admit = underRoot(meta.start_dir, root, true) || changesToRootDirect(meta.cmd, root);
      for (std::size_t at = meta.cmd.find("bash -c"); !admit && at != std::string::npos;
           at = meta.cmd.find("bash -c", at + 1)) {
        // Unquotes the argument of bash -c and searches again. In bash -c 'cd -- '\''/r'\''; x'
        // the root is not readable in the raw text, but the unquoted word is cd -- '/r'; x and
        // matches /r.
        auto word = firstShellWord(std::string_view(meta.cmd).substr(at + 7), 8192);
        if (word && changesToRootDirect(*word, root)) admit = true;
      }
    } else {
      admit = underRoot(meta.start_dir, root, false);
    }
    if (!admit) return false;
  }
  if (target == RosterTarget::pending) {
    pending_snapshot_[std::string(name)] = meta;
  } else {
    // An event during a snapshot goes into both maps. The pending one needs it because it replaces
    // the live map at commit, and a shell missing there would vanish.
    if (snapshot_active_) pending_snapshot_[std::string(name)] = meta;
    (*state_.live_shells)[std::string(name)] = meta;
    // During a snapshot this is left to snapshotEnd, which remembers the epochs of the whole
    // pending roster.
    if (!snapshot_active_ && meta.creation_epoch && state_.lifecycle && state_.lifecycle->remember_epoch_locked)
      KEL_TRY_VOID(state_.lifecycle->remember_epoch_locked(name, *meta.creation_epoch));
  }
  return true;
}

// Checks the cursor under the mutex, releases it for the refresh, which takes no lock here, and
// locks again to change the roster. An error return leaves the cursor unmoved, so a new
// subscription asks again from before this event.
Result<void> Watcher::applyShellCreated(const Json& event) {
  std::string name = KEL_TRY(expectString(event, "name"));
  std::uint64_t cursor = KEL_TRY(expectInt<std::uint64_t>(event, "cursor"));
  {
    std::lock_guard lock(*state_.mutex);
    // Drops events already covered: after a snapshot with high water 40, cursor 40 is ignored and
    // 41 applied.
    if (cursor <= currentCursorLocked()) return {};
  }
  // One refresh serves all creations inside a snapshot; outside one, each creation refreshes the
  // authority before it is judged.
  if (!(snapshot_active_ && snapshot_authority_refreshed_)) refreshRosterAuthority();
  snapshot_authority_refreshed_ = true;
  auto identity = classifyShellIdentity(state_.shell_prefix, name);
  std::lock_guard lock(*state_.mutex);
  // An unusable name is logged and its cursor consumed. Failing instead would end the stream with
  // the cursor still before this event, and resubscribing could bring it back without end.
  if (!identity) {
    log.warn("watch creation has invalid shell identity; consumed without lifecycle mutation name={} cursor={}", text_sanitize::escapeControlsForLog(name),
             cursor);
  } else {
    bool admitted = KEL_TRY(admitRowLocked(*identity, name, event, RosterTarget::live));
    // During a snapshot the callbacks wait for snapshotEnd, which reports the finished roster
    // once.
    if (admitted && !snapshot_active_) {
      if (state_.on_roster_evidence) state_.on_roster_evidence(nullptr, name);
      if (state_.on_roster_changed) state_.on_roster_changed();
    }
  }
  advanceCursorsLocked(cursor);
  broadcastLocked();
  return {};
}

Result<void> Watcher::applyShellDied(const Json& event) {
  std::string name = KEL_TRY(expectString(event, "name"));
  std::optional<ExitCode> exit = noExit();
  if (const Json* e = event.find("exit_code")) {
    auto code = watch::parseExitCode(*e);
    // The key is present here, so a MissingField from inside its value is reported as a wrong type
    // and not as an absent exit code.
    if (!code) return fail(code.error() == Error::MissingField ? Error::InvalidFieldType : code.error());
    exit = ExitCode{code->kind == watch::ExitCode::Kind::code ? ExitCode::Kind::code : ExitCode::Kind::signal,
                    code->value};
  }
  std::uint64_t cursor = KEL_TRY(expectInt<std::uint64_t>(event, "cursor"));
  {
    std::lock_guard lock(*state_.mutex);
    if (cursor <= currentCursorLocked()) return {};
  }
  auto identity = classifyShellIdentity(state_.shell_prefix, name);
  std::lock_guard lock(*state_.mutex);
  if (!identity) {
    log.warn("watch death has invalid shell identity; consumed without lifecycle mutation name={} cursor={}", text_sanitize::escapeControlsForLog(name),
             cursor);
    advanceCursorsLocked(cursor);
    broadcastLocked();
    return {};
  }
  std::optional<std::string> row_prefix = KEL_TRY(optionalString(event, "prefix"));
  std::optional<std::string_view> p;
  if (row_prefix) p = *row_prefix;
  bool concerns = concernsUsLocked(*identity, p, name, BackingQuestion::lifecycle_evidence);
  // A name among the exit targets is reported even when it is foreign or the authority refuses it,
  // so a death someone waits for is not lost.
  if (!concerns && state_.exit_targets) concerns = state_.exit_targets->contains(name);
  if (concerns) {
    // Removed from the pending maps too, or the commit would bring the dead shell back.
    if (snapshot_active_) {
      pending_snapshot_.erase(name);
      pending_snapshot_answered_.erase(name);
    }
    state_.live_shells->erase(name);
    // Runs with the manager's mutex held. If it fails, the shell is already gone from the roster
    // but the cursor stays, and the stream ends.
    if (state_.on_shell_died) KEL_TRY_VOID(state_.on_shell_died(name, exit, cursor));
  }
  advanceCursorsLocked(cursor);
  broadcastLocked();
  return {};
}

Result<void> Watcher::applyEpochChanged(const Json& event) {
  std::string epoch = KEL_TRY(expectString(event, "epoch"));
  std::string prev = KEL_TRY(expectString(event, "prev_epoch"));
  std::int64_t ts = KEL_TRY(expectInt<std::int64_t>(event, "ts"));
  std::uint64_t cursor = KEL_TRY(expectInt<std::uint64_t>(event, "cursor"));
  std::lock_guard lock(*state_.mutex);
  if (cursor <= currentCursorLocked()) return {};
  if (snapshot_active_) {
    // Held back until commit, replacing the epoch from snapshot_begin. Only the pending cursor
    // moves, because the change has not been applied; last_cursor_ stays behind it in case the
    // snapshot never completes.
    pending_live_epoch_ = epoch;
    pending_cursor_ = cursor;
    return {};
  }
  if (state_.on_epoch_changed) KEL_TRY_VOID(state_.on_epoch_changed(epoch, prev, ts, cursor, *state_.live_shells));
  last_cursor_ = cursor;
  broadcastLocked();
  return {};
}

// A missing authority refuses, so without one no backing id concerns this session.
bool Watcher::concernsUsLocked(ShellIdentity identity, std::optional<std::string_view> prefix, std::string_view name,
                               BackingQuestion question) const {
  if (identity == ShellIdentity::foreign) return false;
  if (identity == ShellIdentity::member) return true;
  return state_.backing_authority && state_.backing_authority(prefix, name, question) == AdmissionVerdict::accept;
}

// Carries no cursor and leaves both cursors alone, so a repeated event is passed on again. Unlike
// a creation or death, an invalid name here is an error and ends the stream.
Result<void> Watcher::applyShellDetached(const Json& event) {
  std::string name = KEL_TRY(expectString(event, "name"));
  ShellIdentity identity = KEL_TRY(classifyShellIdentity(state_.shell_prefix, name));
  std::lock_guard lock(*state_.mutex);
  if (!concernsUsLocked(identity, std::nullopt, name, BackingQuestion::lifecycle_evidence)) return {};
  std::optional<std::int64_t> ts;
  // An absent ts is passed on as none, but one of the wrong type ends the stream.
  if (event.find("ts")) {
    auto v = expectInt<std::int64_t>(event, "ts");
    if (!v) {
      log.warn("shell_detached ignored: invalid ts name={} err={}", name, errorName(v.error()));
      return fail(v.error());
    }
    ts = *v;
  }
  if (state_.on_shell_detached) state_.on_shell_detached(name, ts);
  broadcastLocked();
  return {};
}

Result<void> Watcher::applyClientsChanged(const Json& event) {
  std::string name = KEL_TRY(expectString(event, "name"));
  ShellIdentity identity = KEL_TRY(classifyShellIdentity(state_.shell_prefix, name));
  std::lock_guard lock(*state_.mutex);
  // Asked before the count is read, so a bad count on a shell that is not ours is ignored.
  if (!concernsUsLocked(identity, std::nullopt, name, BackingQuestion::roster_admission)) return {};
  std::uint32_t clients = KEL_TRY(expectInt<std::uint32_t>(event, "clients"));
  // Writes the count to both maps, so that neither the current roster nor the one about to replace
  // it is stale. Shells in neither map are left out; this event adds no entry.
  if (snapshot_active_) {
    if (auto it = pending_snapshot_.find(name); it != pending_snapshot_.end()) it->second.clients = clients;
  }
  bool live_updated = false;
  if (auto it = state_.live_shells->find(name); it != state_.live_shells->end()) {
    it->second.clients = clients;
    live_updated = true;
  }
  if (live_updated && !snapshot_active_) {
    if (state_.on_roster_evidence) state_.on_roster_evidence(nullptr, name);
    if (state_.on_roster_changed) state_.on_roster_changed();
  }
  broadcastLocked();
  return {};
}

// ---- the snapshot protocol ----------------------------------------------------------------

Result<void> Watcher::snapshotBegin(const Json& doc) {
  // The schema may be absent, but if present it must have major 2 and an integer minor, whose
  // value is otherwise unused.
  if (const Json* schema = doc.find("journal_schema")) {
    if (!schema->isObject()) return fail(Error::InvalidJournalSchema);
    std::uint32_t major = KEL_TRY(expectInt<std::uint32_t>(*schema, "major"));
    (void)KEL_TRY(expectInt<std::uint32_t>(*schema, "minor"));
    if (major != 2) return fail(Error::UnsupportedJournalSchema);
  }
  std::optional<std::string> live_epoch = KEL_TRY(optionalString(doc, "live_epoch"));
  SnapshotStart start;
  if (auto s = KEL_TRY(optionalString(doc, "start"))) {
    if (*s == "snapshot") {
      start = {SnapshotStart::Kind::snapshot, KEL_TRY(expectInt<std::uint64_t>(doc, "high_water"))};
    } else if (*s == "resume") {
      (void)KEL_TRY(expectInt<std::uint64_t>(doc, "high_water"));
      // The high water of a resume must be a valid number but is not kept; the pending cursor
      // starts from last_cursor_ instead.
      start = {SnapshotStart::Kind::resume, 0};
    } else {
      return fail(Error::InvalidWatchStart);
    }
  }
  std::lock_guard lock(*state_.mutex);
  pending_snapshot_answered_.clear();
  pending_snapshot_.clear();
  pending_live_epoch_ = live_epoch;
  // A full snapshot already includes events up to its high water, so counting starts there. This
  // may be lower than last_cursor_: after cursor 900, a snapshot at 40 commits 40.
  pending_cursor_ = start.kind == SnapshotStart::Kind::snapshot ? start.high_water : last_cursor_;
  pending_start_ = start;
  snapshot_active_ = true;
  snapshot_authority_refreshed_ = false;
  return {};
}

Result<void> Watcher::snapshotRow(const Json& doc) {
  // A row outside a snapshot is ignored without being parsed.
  if (!snapshot_active_) return {};
  std::string name = KEL_TRY(expectString(doc, "name"));
  ShellIdentity identity = KEL_TRY(classifyShellIdentity(state_.shell_prefix, name));
  std::lock_guard lock(*state_.mutex);
  if (KEL_TRY(admitRowLocked(identity, name, doc, RosterTarget::pending))) pending_snapshot_answered_.insert(name);
  return {};
}

// Does the slow work first without the manager's mutex, then commits in one locked step, so
// readers see the old roster or the new one and no mixture. An error from a hook before the swap
// leaves the live roster and last_cursor_ as they were.
Result<void> Watcher::snapshotEnd() {
  if (!snapshot_active_) return {};
  refreshRosterAuthority();
  LifecycleResolution resolution;
  const auto& hooks = state_.lifecycle;
  if (pending_start_.kind == SnapshotStart::Kind::snapshot && hooks && hooks->resolve_snapshot) {
    // Normally the deadline set before subscribing, so the budget also covers connecting and
    // receiving rows: with 5000 ms and 3200 already spent, 1800 remain to resolve.
    std::int64_t deadline = lifecycle_deadline_ ? *lifecycle_deadline_ : posix_compat::monotonicMs() + hooks->budget_ms;
    auto r = hooks->resolve_snapshot(pending_start_.high_water, deadline);
    if (r) {
      resolution = std::move(*r);
    } else {
      // The commit goes on with an empty resolution; a failed lookup does not withhold the roster.
      log.warn("watch snapshot lifecycle resolve failed err={}", errorName(r.error()));
    }
  }
  // The resolve may have taken long, so a stop that came meanwhile prevents the commit.
  if (shouldStop()) return {};
  {
    std::lock_guard lock(*state_.mutex);
    // Asks the authority again about each backing id, because it was refreshed after the rows were
    // admitted. A refused one also leaves the answered set, so that it is not offered as evidence.
    for (auto it = pending_snapshot_.begin(); it != pending_snapshot_.end();) {
      bool backing = shell_identity::parseSplitBackingId(it->first).has_value();
      bool keep = true;
      if (backing) {
        std::optional<std::string_view> p;
        if (it->second.prefix) p = *it->second.prefix;
        keep = state_.backing_authority &&
               state_.backing_authority(p, it->first, BackingQuestion::roster_admission) == AdmissionVerdict::accept;
      }
      if (!keep) {
        pending_snapshot_answered_.erase(it->first);
        it = pending_snapshot_.erase(it);
      } else {
        ++it;
      }
    }
    if (hooks && hooks->remember_epoch_locked) {
      for (const auto& [name, meta] : pending_snapshot_)
        if (meta.creation_epoch) KEL_TRY_VOID(hooks->remember_epoch_locked(name, *meta.creation_epoch));
    }
    if (pending_live_epoch_) {
      // With lifecycle hooks, a full snapshot only records its epoch and on_epoch_changed is not
      // called. Other starts report it there with an empty previous epoch, a zero time and the
      // pending roster, which is not live yet.
      if (pending_start_.kind == SnapshotStart::Kind::snapshot && hooks) {
        if (hooks->remember_snapshot_epoch_locked) KEL_TRY_VOID(hooks->remember_snapshot_epoch_locked(*pending_live_epoch_));
      } else if (state_.on_epoch_changed) {
        KEL_TRY_VOID(state_.on_epoch_changed(*pending_live_epoch_, "", 0, pending_cursor_, pending_snapshot_));
      }
    }
    // After the swap the pending map holds the old roster, hence the clear.
    state_.live_shells->swap(pending_snapshot_);
    pending_snapshot_.clear();
    last_cursor_ = pending_cursor_;
    if (state_.watch_status) *state_.watch_status = WatchStatus::connected;
    // Runs after the swap and the cursor update, so the hook finds the new roster and cursor in
    // place.
    if (hooks && hooks->commit_locked) hooks->commit_locked(pending_start_, resolution);
    if (pending_start_.kind == SnapshotStart::Kind::snapshot) {
      // Remembered until pumpStream has sent the acknowledgement. While it is set, run()
      // subscribes from 0.
      snapshot_ack_pending_ = pending_start_.high_water;
    } else {
      snapshot_ack_pending_.reset();
    }
    if (state_.on_roster_evidence) state_.on_roster_evidence(&pending_snapshot_answered_, std::nullopt);
    if (state_.on_roster_changed) state_.on_roster_changed();
    broadcastLocked();
  }
  pending_live_epoch_.reset();
  snapshot_active_ = false;
  pending_snapshot_answered_.clear();
  // Only a committed snapshot resets the backoff. A connection that opens but drops before this
  // point keeps adding to the count, so it is not retried at full speed.
  if (failures_ref_) *failures_ref_ = 0;
  check_snapshot_ack_ = true;
  return {};
}

// Dispatches one frame by its type. An error makes pumpStream end with response_error; setting end
// makes it return result instead. An unknown type is an error and is not skipped.
Result<void> Watcher::handleFrame(const Json& doc, std::string_view t, std::string_view payload, PumpResult& result,
                                  bool& end) {
  if (t == "snapshot_begin") return snapshotBegin(doc);
  if (t == "shell") return snapshotRow(doc);
  if (t == "snapshot_end") return snapshotEnd();
  if (t == "shell_created") return applyShellCreated(doc);
  if (t == "shell_died") return applyShellDied(doc);
  if (t == "epoch_changed") return applyEpochChanged(doc);
  if (t == "shell_detached") return applyShellDetached(doc);
  if (t == "shell_clients_changed") return applyClientsChanged(doc);
  if (t == "overflow") {
    std::lock_guard lock(*state_.mutex);
    // Events were lost, so a half-built snapshot cannot be completed and is dropped. The live
    // roster stays until a later snapshot replaces it.
    resetPendingSnapshot();
    snapshot_active_ = false;
    result = PumpResult::overflow;
    end = true;
    return {};
  }
  if (t == "heartbeat") {
    // The subscription has already answered the probe. Here it only serves as a regular moment to
    // ask again whether a snapshot can be acknowledged.
    check_snapshot_ack_ = true;
    return {};
  }
  if (t.starts_with("presentation_")) {
    // Read strictly whether or not a consumer is attached: a malformed one
    // ends the stream like any other bad frame.
    auto event = KEL_TRY(presentation_wire::decodeEvent(payload));
    if (state_.on_presentation) state_.on_presentation(event);
    return {};
  }
  return fail(Error::InvalidEvent);
}

// Reads and applies frames until the stream fails, overflows or a stop is asked for, and tells
// run() which it was. The counter is the caller's own, and snapshotEnd zeroes it through
// failures_ref_.
PumpResult Watcher::pumpStream(Stream& stream, std::uint32_t& failures) {
  failures_ref_ = &failures;
  if (shouldStop()) return PumpResult::stopped;
  while (true) {
    auto frame = stream.next();
    // Tested before the frame's error, since stop interrupts the read and the resulting failure
    // must not count as a disconnect.
    if (shouldStop()) return PumpResult::stopped;
    if (!frame) {
      Error e = frame.error();
      if (e == Error::MethodMismatch || e == Error::ResponseMalformed) {
        // Even a malformed answer shows that something replied, so the control plane is reported
        // reachable.
        if (state_.on_control_plane) state_.on_control_plane(true);
        return PumpResult::response_error;
      }
      switch (e) {
        case Error::SystemResources:
        case Error::InputOutput:
        case Error::BrokenPipe:
        case Error::WouldBlock:
        case Error::EndOfStream:
        case Error::Timeout:
        case Error::ConnectionResetByPeer:
        case Error::NotOpenForReading:
        case Error::ConnectionTimedOut:
        case Error::OperationAborted:
          return PumpResult::disconnected;
        default:
          log.warn("watch stream read failed: {}", errorName(e));
          return PumpResult::unclassified_failure;
      }
    }
    if (state_.on_control_plane) state_.on_control_plane(true);
    auto doc = watch::parseJson(*frame);
    // Stands for valid JSON that is no object or has no string "t"; a parse failure puts its own
    // error here.
    Error parse_error = Error::InvalidEvent;
    const Json* t = nullptr;
    if (doc && doc->isObject()) t = doc->find("t");
    if (!doc) parse_error = doc.error();
    if (!t || !t->isString()) {
      log.warn("watch event parse failed: {}", errorName(parse_error));
      return PumpResult::response_error;
    }
    // Cleared for each frame; only snapshotEnd and a heartbeat set it, so other events do not
    // trigger the acknowledgement check.
    check_snapshot_ack_ = false;
    PumpResult result = PumpResult::stopped;
    bool end = false;
    if (auto r = handleFrame(*doc, t->text, *frame, result, end); !r) {
      log.warn("watch event parse failed: {}", errorName(r.error()));
      return PumpResult::response_error;
    }
    if (end) return result;
    if (shouldStop()) return PumpResult::stopped;
    if (check_snapshot_ack_ && state_.lifecycle && stream.acknowledge_snapshot) {
      std::optional<std::uint64_t> pending;
      {
        std::lock_guard lock(*state_.mutex);
        // The hook decides whether the snapshot's effects are complete. Until it says so the
        // cursor stays pending, and the next heartbeat asks again.
        if (snapshot_ack_pending_ && state_.lifecycle->snapshot_applied_locked &&
            state_.lifecycle->snapshot_applied_locked(*snapshot_ack_pending_))
          pending = snapshot_ack_pending_;
      }
      if (pending) {
        // Sent without the manager's mutex, because the write can block. On failure the pending
        // cursor is kept, so the next subscription starts from 0.
        if (!stream.acknowledge_snapshot(*pending)) return PumpResult::disconnected;
        std::lock_guard lock(*state_.mutex);
        snapshot_ack_pending_.reset();
      }
    }
  }
}

namespace {
// Separates failing to reach the daemon from being refused by it. Only the errors listed make
// run() report the control plane down and try a repair after a failed subscribe.
bool transportError(Error e) {
  switch (e) {
    case Error::SystemResources:
    case Error::InputOutput:
    case Error::BrokenPipe:
    case Error::WouldBlock:
    case Error::EndOfStream:
    case Error::ConnectionResetByPeer:
    case Error::ConnectionAborted:
    case Error::ConnectionRefused:
    case Error::ConnectionTimedOut:
    case Error::NetworkUnreachable:
    case Error::HostUnreachable:
    case Error::OperationAborted:
    case Error::RpcRouteLost:
    case Error::RpcMasterLost:
    case Error::RpcNotConnected:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Each turn refreshes, subscribes, pumps until the stream ends, and waits. Each way of failing
// adds one to the count, which sets the status, the delay and how often a repair is tried. A stop
// is the only way out.
void Watcher::run() {
  std::uint32_t failures = 0;
  // True for each failure below the threshold and then for its multiples: with 5, at failures 1 to
  // 5, 10, 15 and so on.
  auto rateLimited = [&] { return failures < degraded_threshold || failures % degraded_threshold == 0; };
  while (true) {
    if (shouldStop()) return;
    bool skip = false;
    if (state_.before_subscribe) {
      if (auto r = state_.before_subscribe(); !r) {
        if (shouldStop()) return;
        log.warn("watch pre-subscribe refresh failed: {}", errorName(r.error()));
        failures += 1;
        noteReconnectState(failures);
        // Does not touch the network this turn, but still backs off below.
        skip = true;
      }
    }
    if (!skip) {
      // Set before connecting, so the time spent on the handshake and the rows counts against the
      // lifecycle budget.
      if (state_.lifecycle) lifecycle_deadline_ = posix_compat::monotonicMs() + state_.lifecycle->budget_ms;
      std::uint64_t since;
      {
        std::lock_guard lock(*state_.mutex);
        // An unacknowledged snapshot makes the request start over from 0 and not resume after a
        // snapshot that was never confirmed.
        since = snapshot_ack_pending_ ? 0 : last_cursor_;
      }
      auto stream = transport_.subscribe("", subscriber_, since);
      if (!stream) {
        if (shouldStop()) return;
        failures += 1;
        if (failures <= degraded_threshold || failures % degraded_threshold == 0)
          log.warn("watch subscribe failed: {} consecutive={}", errorName(stream.error()), failures);
        if (transportError(stream.error())) {
          if (state_.on_control_plane) state_.on_control_plane(false);
          noteReconnectState(failures);
          if (rateLimited() && transport_.repair && transport_.repair())
            log.info("watch repaired RPC transport after subscribe failure");
        } else {
          noteReconnectState(failures);
        }
      } else {
        {
          std::lock_guard lock(control_mutex_);
          // Either stop finds the stream here and interrupts it, or the flag was set first and the
          // opening check in pumpStream returns. Doing this under the mutex leaves no gap between
          // the two.
          if (!stop_requested_) active_stream_ = &*stream;
        }
        PumpResult result = pumpStream(*stream, failures);
        {
          std::lock_guard lock(control_mutex_);
          // Cleared before close, so that stop cannot interrupt a stream that is being closed.
          active_stream_ = nullptr;
        }
        if (stream->close) stream->close();
        if (shouldStop() || result == PumpResult::stopped) return;
        if (result == PumpResult::disconnected) {
          if (state_.on_control_plane) state_.on_control_plane(false);
          // If this stream committed a snapshot the count was zeroed, so a drop now gives 1 and a
          // wait of 250 ms.
          failures += 1;
          noteReconnectState(failures);
          if (rateLimited() && transport_.repair && transport_.repair())
            log.info("watch repaired RPC transport after disconnect");
        } else {
          // Overflow, a bad response or an unclassified failure also backs off, but does not
          // report the control plane down or try a repair.
          failures += 1;
          noteReconnectState(failures);
        }
      }
    }
    if (waitBeforeRetry(failures)) return;
  }
}

}  // namespace kel::shell_watch

#if defined(KEL_TEST_SEAMS)
namespace kel::shell_watch {
bool Subscription::probed() const { return probed_; }
}  // namespace kel::shell_watch
#endif
