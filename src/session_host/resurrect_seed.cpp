// Freeze, encode, publish and commit of the persisted terminal, and the
// terminal a host builds at start-up from what an earlier host persisted.
#include "session_host/resurrect_seed.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "datastruct/allocator.h"
#include "session_host/dod_dir.h"
#include "terminal/model/screen_set.h"
#include "terminal/protocols/stream_terminal.h"

namespace kel::resurrect_seed {
namespace {

constexpr auto seed_log = log::scoped("persisted_scrollback");

// Falls back to the current screen when no primary is registered, so callers always get a screen
// to read.
const terminal::Screen& primaryOf(const terminal::Terminal& t) {
  const terminal::Screen* p = t.screens.get(terminal::ScreenSet::Key::primary);
  return p ? *p : t.screen();
}

// Two empty values are equal, so a history that had no pages at the last commit and still has none
// does not force a rewrite.
bool sameSerial(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
  return a == b;
}

}  // namespace

std::string_view HistoryPlan::name() const {
  switch (kind) {
    case Kind::none: return "none";
    case Kind::append: return "append";
    case Kind::replace: return "replace";
  }
  return "none";
}

// The log on disk can be extended only if it still matches the terminal: something was committed,
// no reflow came after, it fits the limit, the newest committed page is still found, and the
// oldest page is the same. If the oldest page was pruned, the log would begin with a page the
// terminal no longer has. A log of exactly `limit` bytes still passes.
bool CaptureState::History::rewriteRequired(const ps::HistoryPageInspection& seen, std::size_t limit) const {
  return !(established && !reflowed && log_bytes <= limit && seen.previous_found &&
           sameSerial(seen.oldest_serial, oldest_page_serial));
}

// With `established` false again, the next plan is a full replace that does not require a
// committed manifest, and with `ready` empty the screen is written too. `reflows` is kept, since
// commit asserts that it does not fall below a prepared value.
void CaptureState::forgetCommitted() {
  ready.reset();
  generation = 0;
  history = History{};
}

// The order of the tests matters. A stale log is replaced even with nothing pending, while a
// saturated one is left alone until a new page arrives. With 3 pending pages and a matching
// unsaturated log the result is append with 3.
HistoryPlan historyPlan(const CaptureState::History& h, const ps::HistoryPageInspection& seen, std::size_t limit,
                        PlanChoice choice) {
  using K = HistoryPlan::Kind;
  if (choice == PlanChoice::replace || h.rewriteRequired(seen, limit)) return {K::replace, 0};
  if (seen.pending_pages == 0) return {K::none, 0};
  if (h.saturated) return {K::replace, 0};
  return {K::append, seen.pending_pages};
}

// Decides the plan and copies the screens now, but only notes the serials of the history pages;
// step clones those later. Any error leaves `state` unchanged, since it is const here and copied
// into the capture.
Result<SlicedFreeze> SlicedFreeze::begin(const terminal::Terminal& term, const CaptureState& state,
                                         std::size_t history_limit_bytes, PlanChoice choice,
                                         std::shared_ptr<ps::FrozenPagePool> pool) {
  const terminal::Screen& primary = primaryOf(term);
  SlicedFreeze f;
  FrozenCapture& out = f.out_;
  out.inspection = ps::inspectHistoryPagesSince(primary, state.history.newest_page_serial);
  // Nothing to look for counts as found.
  if (!state.history.newest_page_serial) out.inspection.previous_found = true;
  out.plan = historyPlan(state.history, out.inspection, history_limit_bytes, choice);
  std::size_t to_clone = 0;
  switch (out.plan.kind) {
    case HistoryPlan::Kind::none:
      out.history_pages = state.history.observed_pages + out.inspection.pending_pages;
      break;
    case HistoryPlan::Kind::append:
      // The total counts pages seen since the log was established: 40 observed and 3 pending give
      // 43, of which only the 3 are cloned.
      out.history_pages = state.history.observed_pages + out.inspection.pending_pages;
      to_clone = out.plan.pages;
      break;
    case HistoryPlan::Kind::replace:
      out.history_pages = ps::countHistoryPages(primary);
      to_clone = out.history_pages;
      break;
  }
  out.ready = KEL_TRY(ps::freezeReadyWithLimit(term, kReadyLimitBytes, pool));
  // Moved only after the freeze above has taken its own copy of the pointer; step uses it for the
  // history pages.
  f.pool_ = std::move(pool);
  KEL_TRY_VOID(out_of_memory::attempt([&]() -> Result<void> {
    f.serials_.reserve(to_clone);
    // Index 0 is the newest page and higher indexes are older. step and finish both depend on this
    // order.
    for (const auto* p = ps::newestHistoryPage(primary); p && f.serials_.size() < to_clone; p = p->prev) {
      f.serials_.push_back(p->serial);
    }
    // The walk ran out of pages before the planned count, so the inspection and the page list
    // disagree and the freeze is given up.
    if (f.serials_.size() != to_clone) return fail(Error::Unexpected);
    out.history.resize(to_clone);
    return {};
  }));
  // `next_` is the number of pages still to clone, and `kept_` the number of newest pages that
  // will stay in the capture.
  f.next_ = f.kept_ = to_clone;
  f.begun_bytes_ = out.ready.pageBytes();
  f.reflows_ = state.reflows;
  // Encoding works from this copy, so it does not need the live CaptureState.
  out.state = state;
  out.history_limit_bytes = history_limit_bytes;
  // A clock set before 1970 is recorded as 0.
  out.timestamp_s = std::max<std::int64_t>(0, io_ctx::systemClock().wallSeconds());
  out.cols = primary.pages.cols();
  out.rows = primary.pages.rows();
  out.alternate_active = term.screens.active_key == terminal::ScreenSet::Key::alternate &&
                         term.screens.get(terminal::ScreenSet::Key::alternate) != nullptr;
  return f;
}

// Clones pages from the oldest to the newest, since the oldest are the first to be pruned while
// the terminal keeps running between steps. The caller repeats it on `more`, starts over with
// begin on `restart`, and calls finish on `done`.
Result<SlicedFreeze::Step> SlicedFreeze::step(const terminal::Terminal& term, const CaptureState& state,
                                              std::size_t budget_bytes) {
  // Tested before the reflow check: once every page has been handled, later changes to the
  // terminal cannot affect the capture.
  if (next_ == 0) return Step::done;
  const terminal::Screen& primary = primaryOf(term);
  // A reflow or a new size rearranges rows across pages, so clones made before and after it would
  // not fit together.
  if (state.reflows != reflows_ || primary.pages.cols() != out_.cols || primary.pages.rows() != out_.rows) {
    return Step::restart;
  }
  // Where each page still to clone is now: in the history, in the active
  // area (it was pulled back and may have been written: restart), or gone.
  const std::uint64_t lo = *std::min_element(serials_.begin(), serials_.begin() + static_cast<std::ptrdiff_t>(next_));
  const std::uint64_t hi = *std::max_element(serials_.begin(), serials_.begin() + static_cast<std::ptrdiff_t>(next_));
  auto wanted = [&](std::uint64_t s) {
    if (s < lo || s > hi) return false;
    return std::find(serials_.begin(), serials_.begin() + static_cast<std::ptrdiff_t>(next_), s) !=
           serials_.begin() + static_cast<std::ptrdiff_t>(next_);
  };
  const terminal::PageList::Node* newest = ps::newestHistoryPage(primary);
  // The active area starts right after the newest history page, or at the first page when there is
  // no history.
  for (const auto* p = newest ? newest->next : primary.pages.first(); p; p = p->next) {
    if (wanted(p->serial)) return Step::restart;
  }
  // The first step also pays for the screens' pages that begin copied.
  std::size_t spent = std::exchange(begun_bytes_, 0);
  bool cloned = false;
  // At least one page is cloned per call even if the budget is already spent, so the freeze always
  // advances. With a budget of 1000 and pages of 400 bytes, a step clones three: it stops at 1200,
  // not at 800.
  while (next_ > 0 && (!cloned || spent < budget_bytes)) {
    const std::size_t i = next_ - 1;
    const terminal::PageList::Node* node = nullptr;
    // Pages are looked up by serial each time, because a node pointer kept from an earlier step
    // could refer to a page that has since been freed.
    for (const auto* p = newest; p; p = p->prev) {
      if (p->serial == serials_[i]) {
        node = p;
        break;
      }
    }
    --next_;
    if (node == nullptr) {
      // Gone, and so is every older page: an appended page must not be
      // missing from the log; a rewrite keeps the newer ones.
      if (out_.plan.kind != HistoryPlan::Kind::replace) return Step::restart;
      // Older clones already made are dropped as well, so that the kept run has no gap. With 5
      // pages, 4 and 3 cloned and 2 gone, slots 2 to 4 are emptied, `kept_` becomes 2 and the loop
      // goes on with pages 1 and 0.
      for (std::size_t k = i; k < kept_; ++k) out_.history[k] = ps::FrozenPage{};
      kept_ = i;
      continue;
    }
    out_.history[i] = KEL_TRY(ps::FrozenPage::copy(*node, pool_));
    spent += out_.history[i].memoryBytes();
    cloned = true;
  }
  return next_ == 0 ? Step::done : Step::more;
}

// Valid once step has returned `done`, and only once, because the capture is moved out.
FrozenCapture SlicedFreeze::finish() {
  KEL_ASSERT(next_ == 0);
  // Only a replace plan can get here with fewer pages. The count and the serials must describe the
  // kept pages, as encodeFrozen copies them into the history that the next plan is compared with.
  if (kept_ < out_.history.size()) {
    out_.history.resize(kept_);
    out_.history_pages = kept_;
    out_.inspection.oldest_serial = kept_ ? std::optional<std::uint64_t>(serials_[kept_ - 1]) : std::nullopt;
    if (kept_ == 0) out_.inspection.newest_serial.reset();
  }
  return std::move(out_);
}

Result<FrozenCapture> freezeWithPlan(const terminal::Terminal& term, const CaptureState& state,
                                     std::size_t history_limit_bytes, PlanChoice choice,
                                     std::shared_ptr<ps::FrozenPagePool> pool) {
  SlicedFreeze f = KEL_TRY(SlicedFreeze::begin(term, state, history_limit_bytes, choice, std::move(pool)));
  // Nothing runs between begin and the one step, so no page can be missing.
  if (KEL_TRY(f.step(term, state, std::numeric_limits<std::size_t>::max())) != SlicedFreeze::Step::done) {
    return fail(Error::Unexpected);
  }
  return f.finish();
}

// Works on the frozen capture alone and returns one of three things: a capture to publish, a
// failure, or NeedsFullHistory, which asks for a new freeze with a replace plan. Nothing in the
// capture's state is changed.
Encoded encodeFrozen(const FrozenCapture& frozen) {
  ps::VerifyFailure vf;
  vf.cause = Error::Unexpected;
  bool verify_set = false;
  auto ready = [&]() -> Result<ps::Bytes> {
    ps::VerifyFailure f;
    f.cause = Error::Unexpected;
    auto r = ps::encodeFrozenReady(frozen.ready, &f);
    // Only this error carries verification details; for others `verify` stays empty and
    // prepareInline logs nothing.
    if (!r && r.error() == Error::UnrestorableSnapshot) {
      vf = f;
      verify_set = true;
    }
    return r;
  }();
  if (!ready) {
    EncodeFailure ef{ready.error(), std::nullopt};
    if (verify_set) ef.verify = vf;
    return ef;
  }
  if (ready->size() > kReadyLimitBytes) return EncodeFailure{Error::ReadyTooLarge, std::nullopt};

  // Size and digest stand in for the bytes of the last committed screen. If they match, the
  // payload is left out of the capture further down and the screen is not written again.
  ChannelIdentity identity{ready->size(), ps::digestBytes(*ready)};
  const bool unchanged = frozen.state.ready && *frozen.state.ready == identity;

  PreparedCapture p;
  // A copy of the committed history, advanced below. The live state takes it over only in commit,
  // so a failed publish costs nothing.
  p.history = frozen.state.history;
  p.plan = frozen.plan;
  const auto& plan = frozen.plan;
  auto encodeHistory = [&](std::size_t budget) -> Result<ps::EncodedHistory> {
    // The encoder fills the failure in (stage history) only when its own
    // output does not read back.
    ps::VerifyFailure f;
    // Preset to the other stage, so that finding `history` afterwards proves the encoder filled it
    // in.
    f.stage = ps::VerifyFailure::Stage::ready;
    auto r = ps::encodeFrozenHistoryUpToLimit(frozen.history, budget, &f);
    if (f.stage == ps::VerifyFailure::Stage::history) {
      vf = f;
      verify_set = true;
      return fail(f.cause);
    }
    return r;
  };
  switch (plan.kind) {
    case HistoryPlan::Kind::none:
      p.capture.history_primary.kind = ps::HistoryWrite::Kind::none;
      break;
    case HistoryPlan::Kind::append: {
      const std::size_t committed = frozen.state.history.log_bytes;
      // What the log may still grow by: a limit of 1000 with 900 committed leaves 100. A log
      // already at or over the limit gives 0 where the subtraction would wrap around.
      const std::size_t budget = committed < frozen.history_limit_bytes ? frozen.history_limit_bytes - committed : 0;
      auto h = encodeHistory(budget);
      if (!h) {
        EncodeFailure ef{h.error(), std::nullopt};
        if (verify_set) ef.verify = vf;
        return ef;
      }
      // An append must hold all planned pages, or the log would have a gap. When the budget cuts
      // some off, the caller has to rewrite the whole history.
      if (h->pages < plan.pages) return NeedsFullHistory{};
      p.history.observed_pages = frozen.history_pages;
      p.history.retained_pages += plan.pages;
      p.history.log_bytes += h->bytes.size();
      // The hasher has already taken in the committed log, so feeding it the new bytes gives the
      // digest of the whole file without reading it back.
      p.history.hasher.update(std::span<const std::uint8_t>(h->bytes));
      p.history.newest_page_serial = frozen.inspection.newest_serial;
      // `log_bytes` must have been raised by now, because the fingerprint describes the file after
      // the append.
      p.capture.history_fingerprint = ps::FileFingerprint{p.history.log_bytes, p.history.hasher.finalize()};
      p.history_payload_bytes = h->bytes.size();
      p.capture.history_primary.kind = ps::HistoryWrite::Kind::append;
      p.capture.history_primary.bytes = std::move(h->bytes);
      break;
    }
    case HistoryPlan::Kind::replace: {
      auto h = encodeHistory(frozen.history_limit_bytes);
      if (!h) {
        EncodeFailure ef{h.error(), std::nullopt};
        if (verify_set) ef.verify = vf;
        return ef;
      }
      p.history.observed_pages = frozen.history_pages;
      p.history.retained_pages = h->pages;
      p.history.log_bytes = h->bytes.size();
      // A rewrite starts a new file, so the running digest must forget the old one; later appends
      // continue from here.
      p.history.hasher.reset();
      p.history.hasher.update(std::span<const std::uint8_t>(h->bytes));
      // Set when the limit kept some pages out. historyPlan then answers the next new page with a
      // replace and not an append.
      p.history.saturated = h->pages < frozen.history_pages;
      p.history.newest_page_serial = frozen.inspection.newest_serial;
      p.history_payload_bytes = h->bytes.size();
      p.capture.history_primary.kind = ps::HistoryWrite::Kind::replace;
      p.capture.history_primary.bytes = std::move(h->bytes);
      break;
    }
  }
  // This is the oldest page of the terminal, even if a saturated log left it out, because
  // rewriteRequired compares it with the terminal's oldest page again.
  p.history.oldest_page_serial = frozen.inspection.oldest_serial;
  p.history.established = true;
  p.history.reflowed = false;

  p.capture.manifest.generation = frozen.state.generation + 1;
  p.capture.manifest.timestamp = frozen.timestamp_s;
  // Written for every plan: with `none` it repeats the count already committed.
  p.capture.manifest.history_pages_primary = static_cast<std::uint32_t>(p.history.retained_pages);
  p.capture.manifest.cols = frozen.cols;
  p.capture.manifest.rows = frozen.rows;
  // `ready_identity` is set exactly when the payload is, which commit asserts when it learns that
  // the screen was written.
  if (!unchanged) {
    p.capture.ready = std::move(*ready);
    p.ready_identity = identity;
  }
  // Needed when the capture relies on files from the last commit: an unchanged screen left out, or
  // a history that is kept or extended. A new screen with a full history stands by itself, as does
  // a first capture.
  p.capture.requires_committed_manifest =
      frozen.state.history.established && (unchanged || plan.kind != HistoryPlan::Kind::replace);
  // The count at freeze time; commit compares it with the current one to detect a reflow that came
  // in between.
  p.reflows = frozen.state.reflows;
  p.alternate_active = frozen.alternate_active;
  return p;
}

// Does the file work and reports through PublishResult without touching CaptureState. `progress`
// is filled even when publishing fails, and the result must go to commit, which decides what still
// holds.
PublishResult publishPrepared(const PreparedCapture& prepared, std::string_view state_dir) {
  PublishResult out;
  if (prepared.capture.ready && prepared.capture.ready->size() > kReadyLimitBytes) {
    seed_log.warn("persisted scrollback: rejecting oversized ready file size={} cap={}",
                  prepared.capture.ready->size(), kReadyLimitBytes);
    out.publish_error = Error::ReadyTooLarge;
    return out;
  }
  if (auto r = dod_dir::refuseReplacedParents(state_dir); !r) {
    out.publish_error = r.error();
    return out;
  }
  if (auto r = ps::publishImpl(state_dir, prepared.capture, out.progress); !r) {
    out.publish_error = r.error();
    return out;
  }
  auto dir = ps::openSessionDir(state_dir);
  if (!dir) {
    out.retire_error = dir.error();
    return out;
  }
  // Runs only after a successful publish, so the old files stay until their replacement is in
  // place. A file that is already missing is fine; another error goes to `retire_error` and does
  // not undo the publish.
  for (std::string_view legacy : {"ready.gsnp", "history.primary"}) {
    auto d = dir->deleteFile(legacy);
    if (!d && d.error() != Error::FileNotFound) {
      out.retire_error = d.error();
      break;
    }
  }
  return out;
}

// Brings the in-memory state in line with what reached the disk. The manifest decides: once it is
// committed, the new state is adopted even if a later step failed; before that, the old state
// stays and the error is returned.
Result<CaptureOutcome> CaptureState::commit(const PreparedCapture& prepared, const PublishResult& result) {
  KEL_ASSERT(reflows >= prepared.reflows);
  if (result.publish_error) {
    if (result.progress.manifest_committed) {
      log::default_log.warn("DIDIRODU manifest committed before post-commit error err={}",
                            errorName(*result.publish_error));
    } else if (*result.publish_error == Error::CommittedManifestUnavailable) {
      // The manifest this capture was built on cannot be used, so the remembered state describes
      // nothing; forgetting it makes the next capture a complete one.
      forgetCommitted();
      return fail(*result.publish_error);
    } else {
      return fail(*result.publish_error);
    }
  } else if (result.retire_error) {
    KEL_ASSERT(result.progress.manifest_committed);
    log::default_log.warn("legacy DIDIRODU payload retirement failed err={}", errorName(*result.retire_error));
  }
  // If the screen was left out as unchanged, the earlier identity stays valid and is kept.
  if (result.progress.ready_written) {
    KEL_ASSERT(prepared.ready_identity.has_value());
    ready = prepared.ready_identity;
  }
  generation = prepared.capture.manifest.generation;
  history = prepared.history;
  // The size reported by the publisher replaces the computed one, and the next append budget
  // starts from it.
  history.log_bytes = static_cast<std::size_t>(result.progress.history_primary_size_after);
  // A reflow between freeze and commit means the log just written no longer matches the terminal,
  // so the next plan must be a replace.
  history.reflowed = reflows != prepared.reflows;
  CaptureOutcome o;
  // Only payloads that were written are counted: a 600 byte append beside an unchanged screen
  // gives 600.
  if (result.progress.history_primary_written) o.bytes += prepared.history_payload_bytes;
  if (result.progress.ready_written && prepared.capture.ready) o.bytes += prepared.capture.ready->size();
  o.screen_written = result.progress.ready_written;
  o.alt_written = result.progress.ready_written && prepared.alternate_active;
  return o;
}

void logVerifyFailure(const ps::VerifyFailure& f) {
  seed_log.warn("persisted scrollback {} verification failed err=error.{}",
                f.stage == ps::VerifyFailure::Stage::ready ? "ready" : "history", errorName(f.cause));
}

Result<PreparedCapture> prepareInline(const terminal::Terminal& term, const CaptureState& state,
                                      std::size_t history_limit_bytes) {
  PlanChoice choice = PlanChoice::planned;
  // The first pass follows the plan. Only an append can answer NeedsFullHistory, so the second
  // pass, forced to replace, ends in a capture or an error.
  for (int pass = 0; pass < 2; ++pass) {
    FrozenCapture frozen = KEL_TRY(freezeWithPlan(term, state, history_limit_bytes, choice));
    Encoded e = encodeFrozen(frozen);
    if (auto* p = std::get_if<PreparedCapture>(&e)) return std::move(*p);
    if (auto* f = std::get_if<EncodeFailure>(&e)) {
      if (f->verify) logVerifyFailure(*f->verify);
      return fail(f->error);
    }
    choice = PlanChoice::replace;
  }
  return fail(Error::Unexpected);
}

Result<CaptureOutcome> captureTerminalStateWithHistoryLimit(const terminal::Terminal& term,
                                                            std::string_view state_dir, CaptureState& state,
                                                            std::size_t history_limit_bytes) {
  PreparedCapture prepared = KEL_TRY(prepareInline(term, state, history_limit_bytes));
  PublishResult result = publishPrepared(prepared, state_dir);
  // `state` changes only here, so an error while preparing leaves it as it was.
  return state.commit(prepared, result);
}

// ---- start-up ----------------------------------------------------------

void emitEpochDivider(terminal::Terminal& term, std::string_view divider) {
  if (!divider.empty()) {
    terminal::stream::Options so;
    so.allocator = &datastruct::heapAllocator();
    terminal::stream_terminal::TerminalStream s(so, term);
    s.nextSlice(divider);
  }
  term.modes.values = term.modes.default_;
  term.modes.saved = terminal::modes::kDefaultModes;
  term.screen().kitty_keyboard = terminal::KittyKeyFlagStack{};
}

// Any failure gives nullopt, so the divider simply has no command. A missing directory or file is
// normal and is not logged.
std::optional<std::string> readCommandSidecar(std::string_view state_dir) {
  auto dir = fs_compat::openDirAbsolute(state_dir);
  if (!dir) {
    if (dir.error() != Error::FileNotFound) {
      log::default_log.warn("restart command unavailable err={}", errorName(dir.error()));
    }
    return std::nullopt;
  }
  auto text = dod_dir::readStateFile(*dir, "kel-command", 65'537);
  if (!text) {
    if (text.error() != Error::FileNotFound) {
      log::default_log.warn("restart command unavailable err={}", errorName(text.error()));
    }
    return std::nullopt;
  }
  return std::move(*text);
}

terminal::Terminal::Options standardOptions(std::uint16_t cols, std::uint16_t rows) {
  terminal::Terminal::Options o;
  o.cols = cols;
  o.rows = rows;
  o.max_scrollback_bytes = kScrollbackBytes;
  o.kitty_image_storage_limit = 10'000'000;
  return o;
}

// Reads just the manifest and no payload, so a size can be returned even for a store that load
// would reject.
std::optional<PersistedSize> persistedScreenSize(std::string_view state_dir) {
  auto dir = fs_compat::openDirAbsolute(state_dir);
  if (!dir) return std::nullopt;
  auto m = ps::readManifest(*dir);
  if (!m) return std::nullopt;
  return PersistedSize{m->cols, m->rows};
}

bool isLegacyStore(std::string_view state_dir) {
  auto dir = fs_compat::openDirAbsolute(state_dir);
  if (!dir) return false;
  // One of the two old payload names is enough to go on.
  if (!dir->access("ready.gsnp") && !dir->access("history.primary")) return false;
  auto m = dir->statFile(ps::kManifestFile);
  // Old payloads beside a manifest of any other size do not count as legacy; that can happen when
  // publishPrepared could not delete them.
  return !m || m->size == 110;
}

namespace {

// Failures are logged and swallowed, since a missing title must not stop the start-up.
void restoreObservedTitle(terminal::Terminal& term, std::string_view state_dir) {
  auto dir = fs_compat::openDirAbsolute(state_dir);
  if (!dir) {
    if (dir.error() != Error::FileNotFound) {
      log::default_log.warn("resurrect title sidecar read failed err={}", errorName(dir.error()));
    }
    return;
  }
  auto title = dod_dir::readStateFile(*dir, dod_dir::fileName(dod_dir::ObservedSidecar::title), 65'536);
  if (!title) {
    if (title.error() != Error::FileNotFound) {
      log::default_log.warn("resurrect title sidecar read failed err={}", errorName(title.error()));
    }
    return;
  }
  if (title->empty()) return;
  if (auto r = term.setTitle(*title); !r) {
    log::default_log.warn("resurrect title restore failed err={}", errorName(r.error()));
    return;
  }
  // Written only after the terminal has accepted the title, so the sidecar names a title that was
  // really restored.
  if (auto w = dod_dir::writeObservedSidecar(state_dir, dod_dir::ObservedSidecar::restored_title, *title); !w) {
    log::default_log.warn("resurrect restored-title sidecar write failed err={}", errorName(w.error()));
  }
}

}  // namespace

namespace {

// One dim line, in the divider's form, saying what a damaged snapshot cost.
std::string screenLostLine(std::size_t pages) {
  return "\r\n\x1b[0m\x1b[2m[The saved screen was damaged and is lost; " + std::to_string(pages) +
         (pages == 1 ? " history page" : " history pages") + " above were restored]\x1b[0m\r\n";
}

}  // namespace

// Tries three results in turn: the full terminal, the history alone when only the screen is
// damaged, and an empty terminal. A store that cannot be loaded is no error; one is returned when
// a terminal cannot be created, restored or resized.
Result<ResurrectInit> initTerminalWithResurrect(std::string_view state_dir, std::uint16_t cols, std::uint16_t rows,
                                                std::string_view divider, bool divider_wanted) {
  ResurrectInit out;
  auto loaded = ps::load(state_dir);
  if (!loaded && loaded.error() == Error::ReadyManifestMismatch) {
    // A damaged snapshot costs the screen it held, not the history beside it.
    auto history = ps::loadHistoryOnly(state_dir);
    // A terminal of zero columns or rows is not attempted; such a manifest falls through to the
    // empty terminal and is marked corrupt.
    if (history && history->manifest.cols > 0 && history->manifest.rows > 0) {
      auto term = KEL_TRY(terminal::Terminal::init(standardOptions(history->manifest.cols, history->manifest.rows)));
      auto pages = ps::restoreHistoryOnto(*history, *term);
      if (pages) {
        out.term = std::move(term);
        out.corrupt = true;
        out.screen_lost = true;
        out.history_pages = *pages;
        terminal::Terminal& t = *out.term;
        // The loss line is shown even when no divider is wanted, and both go out in one call,
        // divider first.
        std::string lines = divider_wanted ? std::string(divider) : std::string();
        lines += screenLostLine(*pages);
        emitEpochDivider(t, lines);
        out.divider_emitted = divider_wanted && !divider.empty();
        // Restored pages come under the same scrollback limit as a fresh terminal, and enforce
        // applies the byte limit at once.
        if (auto* s = t.screens.get(terminal::ScreenSet::Key::primary)) {
          auto& limits = s->pages.limits();
          limits.bytes.explicit_ = kScrollbackBytes;
          limits.lines.explicit_ = terminal::PageList::kMaxUsize;
          limits.enforce(s->pages, terminal::PageList::Limits::Key::bytes);
        }
        // The terminal was built at the recorded size so that the saved pages fit; it takes the
        // caller's size only after they and the lines are in.
        if (t.cols != cols || t.rows != rows) {
          KEL_TRY_VOID(t.resize(terminal::Terminal::Resize{std::nullopt, cols, rows}));
        }
        return out;
      }
    }
  }
  if (!loaded) {
    // Asked first, so an old store is reported as legacy and not as corrupt. A store that does not
    // exist sets neither flag.
    if (isLegacyStore(state_dir)) {
      out.legacy = true;
    } else if (loaded.error() != Error::FileNotFound) {
      out.corrupt = true;
    }
    out.term = KEL_TRY(terminal::Terminal::init(standardOptions(cols, rows)));
    if (divider_wanted) {
      emitEpochDivider(*out.term, divider);
      out.divider_emitted = true;
    }
    return out;
  }
  auto restored = KEL_TRY(ps::restore(*loaded));
  out.term = restored.toOwnedTerminal();
  terminal::Terminal& t = *out.term;
  // Called even without a divider, for the mode resets.
  emitEpochDivider(t, divider_wanted ? divider : std::string_view{});
  out.divider_emitted = divider_wanted && !divider.empty();
  for (auto key : {terminal::ScreenSet::Key::primary, terminal::ScreenSet::Key::alternate}) {
    terminal::Screen* s = t.screens.get(key);
    // The alternate screen may not exist.
    if (!s) continue;
    auto& limits = s->pages.limits();
    limits.bytes.explicit_ = kScrollbackBytes;
    limits.lines.explicit_ = terminal::PageList::kMaxUsize;
    limits.enforce(s->pages, terminal::PageList::Limits::Key::bytes);
  }
  restoreObservedTitle(t, state_dir);
  // Last, so that the resize carries the restored content and the divider to the new size
  // together.
  if (t.cols != cols || t.rows != rows) {
    KEL_TRY_VOID(t.resize(terminal::Terminal::Resize{std::nullopt, cols, rows}));
  }
  out.seeded = true;
  return out;
}

}  // namespace kel::resurrect_seed
