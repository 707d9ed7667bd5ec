// Persistence and resurrection in the loop: the terminal built at start-up
// from the shell's state directory, the sidecars kept current while the
// shell runs, the persist schedule with its worker and report lines, and
// the last persist (or the removal of the directory) at the end.
#include <new>
#include <string>
#include <utility>

#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "datastruct/allocator.h"
#include "session_host/dod_dir.h"
#include "session_host/host_loop_state.h"
#include "session_host/restart_divider.h"
#include "session_host/resurrect_seed.h"

namespace kel::host_loop {

// Restores the terminal from the state directory, then keeps that directory current on a
// wall-clock schedule. createTerminal leaves its verdict in is_resurrect, seed_failed and
// seed_corrupt, and settleStateDir turns them into state_dir_frozen and state_writes_allowed, so
// it must run second. On later turns persistAfterPoll samples the shell, drives the persist worker
// and hands finished attempts to reportPersistAttempt, where the first success retires the
// resurrect marker. persistAtEnd stops the worker before it takes a last snapshot or deletes the
// directory.
bool PersistSchedule::takeDue(std::int64_t now_ms) {
  if (interval_ms <= 0 || now_ms < next_deadline_ms) return false;
  // Counted from now and not from the missed deadline, so a long stall yields one tick instead of
  // a burst: interval 1000, due at 5000, asked at 7300, next due at 8300.
  next_deadline_ms = now_ms + interval_ms;
  return true;
}

// No value means persistence is off and the poll needs no deadline for it.
std::optional<std::int64_t> PersistSchedule::pollTimeoutMs(std::int64_t now_ms) const {
  if (interval_ms <= 0) return std::nullopt;
  if (now_ms >= next_deadline_ms) return 0;
  // Capped at one interval, so a wall clock that was set back cannot stretch the poll: deadline
  // 60000, now 10000 and interval 1000 give 1000, not 50000.
  return std::min(next_deadline_ms - now_ms, interval_ms);
}

// Both outcomes log the same fields in the same order; a failure carries bytes_written=-1, which
// no successful size can be confused with, and a warning besides.
void logPersistAttempt(std::string_view session, const persist_worker::Attempt& a, const PersistTickFields& f,
                       std::size_t clients) {
  const std::string_view plan = a.history_plan ? a.history_plan->name() : std::string_view{};
  if (!a.outcome) {
    if (a.verify_failure) resurrect_seed::logVerifyFailure(*a.verify_failure);
    const std::string_view err = errorName(a.outcome.error());
    log::default_log.info(
        "persist.tick session={} dirty={} interval_ms={} poll_timeout_ms={} capture_ms={} encode_ms={} "
        "worker_encode_ms={} publish_ms={} history_plan={} frozen_bytes={} bytes_written=-1 outcome=err err={} "
        "clients_connected={} next_deadline_ms={}",
        session, a.dirty_at_attempt, f.interval_ms, f.poll_timeout_ms, a.capture_ms, a.encode_ms, a.worker_encode_ms,
        a.publish_ms, plan, a.frozen_bytes, err, clients, f.next_deadline_ms);
    log::default_log.warn("persist snapshot failed (will retry) session={} err={}", session, err);
    return;
  }
  log::default_log.info(
      "persist.tick session={} dirty={} interval_ms={} poll_timeout_ms={} capture_ms={} encode_ms={} "
      "worker_encode_ms={} publish_ms={} history_plan={} frozen_bytes={} bytes_written={} outcome=ok err= "
      "clients_connected={} next_deadline_ms={}",
      session, a.dirty_at_attempt, f.interval_ms, f.poll_timeout_ms, a.capture_ms, a.encode_ms, a.worker_encode_ms,
      a.publish_ms, plan, a.frozen_bytes, a.outcome->bytes, clients, f.next_deadline_ms);
}

std::string birthNoticeText(std::string_view notice) {
  std::string out;
  for (char c : notice) {
    // The limit counts characters kept, not characters read, so dropped bytes do not use it up.
    if (out.size() == 240) break;
    // Drops control bytes and everything outside ASCII, so the notice cannot carry an escape
    // sequence into the terminal: an ESC followed by "[31m" leaves only the visible "[31m". Where
    // char is signed, high bytes are negative and fail the first test.
    if (c >= 0x20 && c <= 0x7E) out.push_back(c);
  }
  return out;
}

void seedBirthNotice(terminal::Terminal& term, std::string_view notice) {
  terminal::stream::Options so;
  so.allocator = &datastruct::heapAllocator();
  terminal::stream_terminal::TerminalStream s(so, term);
  s.nextSlice(birthNoticeText(notice));
  // Leaves the cursor at the start of the next line, so the shell's first output does not run on
  // from the notice.
  s.nextSlice(std::string_view("\r\n"));
}

PersistTickFields Host::tickFields() const {
  return PersistTickFields{persist_schedule.interval_ms, persist_schedule.next_deadline_ms, last_poll_timeout_ms};
}

// Builds term and records how it came about for settleStateDir. An error is returned only for an
// empty grid or when a blank terminal cannot be made; trouble with the saved state falls back to
// what can still be shown.
Result<void> Host::createTerminal(const ipc::Resize& init_size) {
  const std::uint16_t cols = init_size.cols, rows = init_size.rows;
  if (cols == 0 || rows == 0) return fail(Error::EmptyGrid);
  if (!state_dir) {
    term = KEL_TRY(terminal::Terminal::init(resurrect_seed::standardOptions(cols, rows)));
    return {};
  }
  if (auto m = dod_dir::hasResurrectMarker(*state_dir); m) {
    is_resurrect = *m;
  } else {
    log::default_log.warn("resurrect marker probe failed session={} err={}", d.session_name, errorName(m.error()));
    // An unreadable marker counts as a resurrection, so the user gets a divider and settleStateDir
    // treats the saved state as one to be resumed instead of a new shell's.
    is_resurrect = true;
  }
  std::string divider;
  if (is_resurrect) {
    // Running out of memory while composing costs only the wording: the fixed fallback divider
    // takes its place and start-up goes on.
    if (!out_of_memory::attempt([&] {
      // A program being resumed (or declined) names itself in place of the
      // recorded command.
      std::optional<std::string> clause = resume_clause;
      if (clause && clause->size() > kMaxResumeClause) clause->resize(kMaxResumeClause);
      divider = restart_divider::composeResurrectDividerWithResume(
          *state_dir, cause, clause ? std::optional<std::string_view>(*clause) : std::nullopt, turn_at.wallSeconds(),
          services.wrappedUserCommand);
    })) {
      log::default_log.warn("resurrect divider compose failed session={} err={}", d.session_name,
                            errorName(Error::OutOfMemory));
      divider = std::string(restart_divider::kFallback);
    }
  }
  // Three levels of result follow: an error means a blank terminal, seeded means the full
  // snapshot, and anything else a terminal with partial history or just the divider.
  auto init = resurrect_seed::initTerminalWithResurrect(*state_dir, cols, rows, divider, is_resurrect);
  if (!init) {
    log::default_log.err("resurrect seed-on-start failed, quarantining state session={} err={}", d.session_name,
                         errorName(init.error()));
    term = KEL_TRY(terminal::Terminal::init(resurrect_seed::standardOptions(cols, rows)));
    if (is_resurrect) resurrect_seed::emitEpochDivider(*term, divider);
    // Makes settleStateDir quarantine the directory before anything new is written to it.
    seed_failed = true;
    term_restored_from_disk = is_resurrect;
    return {};
  }
  term = std::move(init->term);
  if (init->seeded) {
    log::default_log.info("resurrect seeded terminal from snapshot session={}", d.session_name);
    term_restored_from_disk = true;
    return {};
  }
  term_restored_from_disk = is_resurrect;
  if (init->screen_lost) {
    log::default_log.err("resurrect snapshot damaged, screen lost, restored history pages={} session={}",
                         init->history_pages, d.session_name);
    term_restored_from_disk = true;
    // The recovered history stays in this terminal, but the directory it came from is still marked
    // for quarantine.
    seed_corrupt = true;
  } else if (init->corrupt) {
    log::default_log.err("resurrect history corrupt, seeded divider only session={}", d.session_name);
    seed_corrupt = true;
  } else if (init->legacy) {
    log::default_log.info("resurrect legacy snapshot unsupported, divider only session={}", d.session_name);
  } else if (is_resurrect) {
    log::default_log.info("resurrect empty-cold, divider only session={}", d.session_name);
  }
  return {};
}

void Host::settleStateDir() {
  persist_schedule.interval_ms = persist_interval_ms;
  const std::int64_t now = turn_at.wall_ms;
  persist_schedule.init(now);
  if (!state_dir) return;
  // With persistence off nothing will overwrite the damaged state, so it stays where it is.
  if (persist_interval_ms > 0 && (seed_corrupt || seed_failed)) {
    if (auto q = dod_dir::quarantineCorruptStateDir(*state_dir); !q) {
      log::default_log.err("quarantine failed, freezing state dir session={} err={}", d.session_name,
                           errorName(q.error()));
      // Freezing keeps the damaged files from being overwritten when they could not be moved
      // aside: snapshots stop, and persistAtEnd will not delete the directory either.
      state_dir_frozen = true;
    }
  }
  state_writes_allowed = persist_interval_ms > 0 && !state_dir_frozen;
  // Done even with persistence off, because the title, cwd and foreground sidecars are written
  // whenever there is a state directory.
  if (!state_dir_frozen) {
    if (auto r = dod_dir::ensureStateDir(*state_dir); !r) {
      log::default_log.warn("persist state dir create failed session={} err={}", d.session_name,
                            errorName(r.error()));
    }
  }
  if (!state_writes_allowed) return;
  if (is_resurrect && !seed_corrupt && !seed_failed) {
    // The marker and the old command stay until this host has persisted
    // once, so a host that dies before that is resurrected again.
    resurrect_marker_pending = true;
    persist.markDirty();
    // Makes the first persist due on the next check instead of a full interval away, which
    // shortens the time the marker stays pending.
    persist_schedule.next_deadline_ms = now;
  } else {
    // A new shell, or one whose state was quarantined, has no earlier command worth keeping, so
    // its own is recorded right away.
    establishCommandSidecar(d.command.value_or(std::vector<std::string>{}), *state_dir);
  }
}

// Called after any successful persist; the pending flag makes the first call do the work and the
// rest return.
void Host::completeResurrectConsume() {
  if (!resurrect_marker_pending || !state_dir) return;
  dod_dir::clearResurrectMarker(*state_dir);
  establishCommandSidecar(d.command.value_or(std::vector<std::string>{}), *state_dir);
  resurrect_marker_pending = false;
}

void Host::reportPersistAttempt(const persist_worker::Attempt& a) {
  // Comes first so that the marker is retired only on a persist that really succeeded; a failed
  // one leaves it for the next host.
  if (a.outcome) completeResurrectConsume();
  logPersistAttempt(d.session_name, a, tickFields(), d.clients.size());
  d.unsaved = !a.outcome;
  if (a.outcome) {
    persist_failing.reset();
    return;
  }
  // Clients are told once per run of failures: fail, fail, succeed, fail gives two notices. The
  // stored error still follows the latest failure.
  const bool first = !persist_failing;
  persist_failing = a.outcome.error();
  if (!first) return;
  for (auto& c : d.clients) {
    if (c->is_terminal) noticePersistFailing(*c);
  }
}

void Host::noticePersistFailing(host_record::Client& c) {
  if (!persist_failing || !term) return;
  // The error's name is ours, so the words are printable ASCII.
  const std::string text = "kel: this shell can't be saved (" + std::string(errorName(*persist_failing)) +
                           "): what it shows from now on is lost if its host ends";
  // Cut to the notice limit first, since a long error name could push the text past it.
  auto notice = AttachNotice::of(text.substr(0, AttachNotice::kMax));
  if (!notice) return;
  const std::string overlay = attachNoticeOverlay(*notice, term->rows, term->cols);
  if (overlay.empty()) return;
  // Goes into this client's buffer only; the terminal model never sees the notice, so it does not
  // end up in a snapshot.
  if (auto r = c.write_buf.appendMessage(ipc::Tag::Output, overlay); !r) {
    log::default_log.warn("persist notice buffer failed session={} err={}", d.session_name, errorName(r.error()));
    return;
  }
  // Marks the buffered notice as waiting, so it does not depend on later shell output to be sent.
  c.has_pending_output = true;
}

namespace {

// A title that only names the working directory (as shells set it) is not
// the shell's own yet.
bool titleIsJustTheDirectory(std::string_view title, std::string_view cwd, std::string_view home) {
  if (title == cwd) return true;
  // The character after the home prefix must be a slash or the end: with home "/home/a",
  // "/home/a/src" becomes "~/src" but "/home/ab" is not shortened.
  if (!home.empty() && cwd.starts_with(home) && (cwd.size() == home.size() || cwd[home.size()] == '/')) {
    std::string tilde = "~" + std::string(cwd.substr(home.size()));
    if (title == tilde) return true;
  }
  auto slash = cwd.rfind('/');
  std::string_view base = slash == std::string_view::npos ? cwd : cwd.substr(slash + 1);
  // The last component also counts, as "src" for "/home/a/src". A cwd ending in a slash has an
  // empty one, which must not match.
  return !base.empty() && title == base;
}

}  // namespace

// Keeps the title sidecar current and, once the shell sets a title of its own, removes the title
// restored from the earlier run.
void Host::observeTitle() {
  if (!state_dir) return;
  const std::string_view title = term->getTitle();
  std::optional<std::string_view> value;
  // An empty title is passed on as no value instead of as an empty text.
  if (!title.empty()) value = title;
  if (auto r = writeObservedSidecarIfChanged(*state_dir, dod_dir::ObservedSidecar::title, observed, value); !r) {
    log::default_log.warn("title sidecar write failed session={} err={}", d.session_name, errorName(r.error()));
  }
  // Without a known cwd a directory title cannot be told from a real one, so the restored title
  // stays until sampleObserved has recorded one.
  if (observed.restored_title_retired || title.empty() || !observed.cwd) return;
  auto home = env_vars::get(env_vars::Var::HOME);
  if (titleIsJustTheDirectory(title, *observed.cwd, home.value_or(std::string_view{}))) return;
  if (auto r = dod_dir::clearObservedSidecar(*state_dir, dod_dir::ObservedSidecar::restored_title); !r) {
    log::default_log.warn("restored title retire failed session={} err={}", d.session_name, errorName(r.error()));
    // Returning before the flag is set lets the next call try the removal again.
    return;
  }
  observed.restored_title_retired = true;
}

std::optional<std::int32_t> Host::foregroundGroup() const {
  if (pty_fd < 0) return std::nullopt;
  const pid_t g = ::tcgetpgrp(pty_fd);
  // Covers both the -1 of a failed call and any other value that cannot name a process group.
  if (g <= 0) return std::nullopt;
  return static_cast<std::int32_t>(g);
}

// The two samples are independent: one that cannot be read does not hold back the other, and a
// failed sidecar write is logged without counting as a missed sample.
void Host::sampleObserved(std::int64_t now_ms, std::optional<std::int32_t> foreground) {
  if (!state_dir) return;
  bool cwd_seen = false, fg_seen = false;
  if (auto cwd = observeCwd(d.pid)) {
    cwd_seen = true;
    if (auto r = writeObservedSidecarIfChanged(*state_dir, dod_dir::ObservedSidecar::cwd, observed, *cwd); !r) {
      log::default_log.warn("cwd sidecar write failed session={} err={}", d.session_name, errorName(r.error()));
    }
  }
  if (auto fg = observeForeground(foreground)) {
    fg_seen = true;
    if (auto r = writeObservedSidecarIfChanged(*state_dir, dod_dir::ObservedSidecar::foreground, observed, *fg);
        !r) {
      log::default_log.warn("foreground sidecar write failed session={} err={}", d.session_name,
                            errorName(r.error()));
    }
  }
  // The start-up sample is confirmed only when both were read in the same pass; otherwise the gate
  // is told to try again.
  if (cwd_seen && fg_seen) observed.cwd_gate.confirmStartupSample(now_ms);
  else observed.cwd_gate.retryStartupSample(now_ms);
}

void Host::persistAfterPoll(short completion_revents) {
  const std::int64_t now_ms = turn_at.wall_ms;
  if (observed.cwd_gate.takeDue(now_ms)) {
    // Read once, so the program status and the foreground sidecar are based on the same group even
    // if the shell switches jobs meanwhile.
    const std::optional<std::int32_t> foreground = foregroundGroup();
    if (program) program->observeForeground(program->updateOrder(), foreground, d.pid);
    sampleObserved(now_ms, foreground);
  }
  if (auto a = persist.advance(*term, capture, now_ms)) reportPersistAttempt(*a);
  if (completion_revents & POLLIN) {
    if (auto a = persist.complete(*term, capture, now_ms)) reportPersistAttempt(*a);
    // Work owed from the finished attempt is submitted right here and does not wait for the next
    // scheduled tick.
    if (persist.takeOwed() && state_dir && state_writes_allowed) {
      auto t = persist.submit(*term, capture, *state_dir, now_ms);
      if (t.kind == persist_worker::Tick::Kind::failed) reportPersistAttempt(*t.attempt);
    }
  }
  // takeDue has to come before the directory and permission checks because it moves the deadline.
  // Were it skipped, pollTimeoutMs would keep answering 0 and the loop would spin without
  // sleeping.
  if (!persist_schedule.takeDue(now_ms) || !state_dir) return;
  if (auto age = persist.outstandingWarning(now_ms, persist_schedule.interval_ms)) {
    log::default_log.warn("persist publish outstanding session={} elapsed_ms={}", d.session_name, *age);
  }
  if (!state_writes_allowed) return;
  auto t = persist.tick(*term, capture, *state_dir, now_ms);
  // Only a failed tick carries its attempt here; the results of work handed to the worker arrive
  // through advance or complete on a later turn.
  if (t.kind == persist_worker::Tick::Kind::failed) reportPersistAttempt(*t.attempt);
}

void Host::persistAtEnd() {
  if (!delete_snapshot) {
    // The end's drains have waited on polls since it read the clocks, so the
    // last commit reads the wall clock afresh.
    if (auto a = persist.stopAndCommit(capture, clock.wallMs())) reportPersistAttempt(*a);
    if (state_dir && state_writes_allowed) {
      // Taken on this thread once the worker has stopped, so the two cannot write the directory at
      // the same time, and it includes output that came after the last tick.
      auto r = resurrect_seed::captureTerminalState(*term, *state_dir, capture);
      if (!r) {
        log::default_log.warn("persist final snapshot failed session={} err={}", d.session_name,
                              errorName(r.error()));
      } else {
        // Does nothing if the worker's last commit already retired the marker; otherwise this
        // snapshot is the first successful persist.
        completeResurrectConsume();
      }
    }
    return;
  }
  // The worker is stopped before the removal so that a publish still under way cannot put files
  // back into the deleted directory.
  persist.stopAndDiscard();
  // A frozen directory holds state that could not be quarantined, so it is left on disk even when
  // the snapshot is to be deleted.
  if (state_dir && !state_dir_frozen) {
    if (auto r = dod_dir::deleteStateDir(*state_dir); !r) {
      log::default_log.warn("persist snapshot delete failed session={} err={}", d.session_name,
                            errorName(r.error()));
    }
  }
}

}  // namespace kel::host_loop
