// The attach history drain and the paged replay: a client that takes the
// history transfer gets the active area at Init and then its scrollback one
// page at a time, only into an empty output queue and never ahead of fresh
// keystrokes; a width change ends the drain and, once the width has settled,
// repaints the active area and drains again. A client without the transfer,
// attaching behind a full-screen program over a long primary screen, gets
// that screen as ordinary text a few rows per turn with live output held
// back until it is through. Also the divider guard of the first screen.
#include <time.h>

#include <algorithm>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "session_host/host_loop_state.h"
#include "terminal/format/formatter_writer.h"

namespace kel::host_loop {
namespace {

namespace ah = termio::attach_history;
namespace lr = termio::legacy_replay;

// The callable keeps a reference to the client, so it must not outlive it. It passes an append
// error back and leaves has_pending_output alone; the methods below set that flag once they are
// done queueing.
ah::Out outTo(host_record::Client& c) {
  return [&c](std::string_view payload) -> Result<void> {
    return c.write_buf.appendMessage(ipc::Tag::Output, payload);
  };
}

void logHistoryEnd(std::string_view session, int fd, ah::EndReason reason, const ah::Drain& d, std::int64_t now_ms) {
  log::default_log.info(
      "attach.history_end session={} fd={} reason={} pages={} bytes={} largest_page_bytes={} rows={} elapsed_ms={}",
      session, fd, ah::endReasonName(reason), d.sent_pages, d.sent_bytes, d.largest_page_bytes, d.history_rows,
      now_ms - d.started_ms);
}

void logHistoryRestart(std::string_view session, int fd, const ah::Drain& d, std::uint32_t settle_ms) {
  log::default_log.info("attach.history_restart session={} fd={} history_rows={} cols={} restarts={} settle_ms={}",
                        session, fd, d.history_rows, d.cols, d.restarts, settle_ms);
}

// "ESC [ digits-and-semicolons H", at least one digit, the H within 20
// bytes of the ESC.
bool cursorPositionAt(std::string_view b, std::size_t at, std::size_t& end) {
  // An ESC that is the last byte is turned down here, because the byte after it has to exist as
  // well.
  if (at + 1 >= b.size() || b[at] != '\x1b' || b[at + 1] != '[') return false;
  bool digit = false;
  // For "ESC [ 12;4 H" starting at offset 0, the parameters fill offsets 2 to 5, the H is at 6 and
  // end becomes 7. Running out of bytes, or passing offset 19, counts as no match.
  for (std::size_t k = at + 2; k < b.size() && k - at < 20; ++k) {
    const char ch = b[k];
    if (ch >= '0' && ch <= '9') {
      digit = true;
    } else if (ch == ';') {
    } else {
      if (ch != 'H' || !digit) return false;
      end = k + 1;
      return true;
    }
  }
  return false;
}

// Where `needle` last starts in `bytes`. Searched forwards, from one
// candidate first byte to the next: a reverse search compares the whole
// needle at every byte, and a replay of a tall screen is mostly line breaks.
std::size_t lastOf(std::string_view bytes, std::string_view needle) {
  // Stays npos when the needle does not occur, which postProcessTerminalState reads as "no such
  // divider".
  std::size_t last = std::string_view::npos;
  for (std::size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1)) last = at;
  return last;
}

}  // namespace

// Puts a line break before the last cursor position sequence when that sequence sits on the same
// line as the last divider text. Otherwise the bytes are handed back unchanged.
SerializedTerminalState postProcessTerminalState(std::string bytes) {
  SerializedTerminalState out;
  const std::size_t shell = lastOf(bytes, "Shell restarted");
  const std::size_t host = lastOf(bytes, "Host restarted");
  std::size_t divider = std::string::npos;
  if (shell != std::string::npos) divider = shell;
  // When both texts occur, the later one counts, so older dividers further up in the scrollback
  // are ignored.
  if (host != std::string::npos && (divider == std::string::npos || host > divider)) divider = host;
  if (divider == std::string::npos) {
    out.bytes = std::move(bytes);
    return out;
  }
  std::optional<std::size_t> last;
  for (std::size_t at = bytes.find('\x1b'); at != std::string::npos; at = bytes.find('\x1b', at + 1)) {
    std::size_t end = 0;
    if (cursorPositionAt(bytes, at, end)) last = at;
  }
  // npos is the largest size, so a missing line feed fails the last test and leads to the guard.
  // With the divider at 0 and the cursor sequence at 18, a line feed at 16 returns the bytes as
  // they are, while none, or one at 30, gets the break inserted at 18.
  if (!last || *last < divider || bytes.find('\n', divider) < *last) {
    out.bytes = std::move(bytes);
    return out;
  }
  // The lambda only reads bytes and fills out.bytes last, so after a failed allocation the
  // original is still whole and can be returned unguarded along with the error.
  if (!out_of_memory::attempt([&] {
    std::string guarded;
    guarded.reserve(bytes.size() + 2);
    guarded.append(bytes, 0, *last);
    guarded += "\r\n";
    guarded.append(bytes, *last);
    out.bytes = std::move(guarded);
  })) {
    out.bytes = std::move(bytes);
    out.guard_error = Error::OutOfMemory;
  }
  return out;
}

// Returns nothing only when serialization itself fails. A guard that could not be built is logged,
// and the unguarded bytes are still used.
std::optional<std::string> Host::serializeGuarded(ReplayHistory history, ReplayScope scope) {
  auto bytes = serializeTerminalReplay(*term, history, scope);
  if (!bytes) return std::nullopt;
  SerializedTerminalState st = postProcessTerminalState(std::move(*bytes));
  if (st.guard_error) {
    log::default_log.warn("persist.epoch_divider_guard_degraded session={} err={} snapshot_len={}", d.session_name,
                          errorName(*st.guard_error), st.bytes.size());
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole snapshot
  // would be copied.
  return std::move(st.bytes);
}

// Called when a drain cannot begin, step or restart, so that the client still gets an end for that
// nonce. If even this append fails, the error is only logged.
void Host::queueTruncatedEnd(host_record::Client& c, std::uint64_t nonce) {
  if (auto r = ah::appendEnd(outTo(c), nonce, true); !r) {
    log::default_log.warn("attach.history_end_unsent session={} fd={} err={}", d.session_name, c.socket_fd,
                          errorName(r.error()));
  }
  c.has_pending_output = !c.write_buf.empty();
}

// Begins a drain under a fresh random nonce and within the byte budget from the client's attach
// capabilities. m.history is set only if pages remain to be sent; when there is no history, or the
// drain ended at once, nothing is left for later turns.
void Host::startHistoryDrain(std::size_t i) {
  host_record::Client& c = *d.clients[i];
  ClientLoopMeta& m = meta[i];
  const std::int64_t now_ms = turn_at.wall_ms;
  const std::uint64_t nonce = io_ctx::randomInt<std::uint64_t>();
  const std::uint32_t budget = m.attach_caps.history_budget_bytes;
  auto st = ah::Drain::begin(*term, capture.reflows, nonce, budget, now_ms, 0, outTo(c));
  if (!st) {
    log::default_log.warn("attach.history_end session={} fd={} err={}", d.session_name, c.socket_fd,
                          errorName(st.error()));
    queueTruncatedEnd(c, nonce);
    return;
  }
  // A no_history result is logged as 0 rows without reading st->drain.
  const std::uint64_t rows = st->kind == ah::Drain::Started::Kind::no_history ? 0 : st->drain.history_rows;
  log::default_log.info("attach.viewport_first session={} fd={} history_rows={} history_budget_bytes={}",
                        d.session_name, c.socket_fd, rows, budget);
  if (st->kind == ah::Drain::Started::Kind::ended) {
    logHistoryEnd(d.session_name, c.socket_fd, st->reason, st->drain, now_ms);
  } else if (st->kind == ah::Drain::Started::Kind::draining) {
    m.history = st->drain;
  }
  c.has_pending_output = !c.write_buf.empty();
}

// m.history must hold a Drain, or std::get throws; serviceHistoryDrain checks this before calling.
void Host::stepHistoryDrain(std::size_t i) {
  host_record::Client& c = *d.clients[i];
  ClientLoopMeta& m = meta[i];
  ah::Drain& drain = std::get<ah::Drain>(m.history);
  const std::int64_t now_ms = turn_at.wall_ms;
  auto r = drain.step(*term, capture.reflows, outTo(c));
  if (!r) {
    log::default_log.warn("attach.history_end session={} fd={} err={} pages={} bytes={}", d.session_name, c.socket_fd,
                          errorName(r.error()), drain.sent_pages, drain.sent_bytes);
    // drain is a reference into m.history, and the assignment below destroys it, so the nonce has
    // to be copied out first.
    const std::uint64_t nonce = drain.nonce;
    m.history = std::monostate{};
    queueTruncatedEnd(c, nonce);
    return;
  }
  c.has_pending_output = true;
  // The drain stays in m.history, and the next page waits until the queue is empty again.
  if (r->step == ah::Drain::Step::sent) return;
  logHistoryEnd(d.session_name, c.socket_fd, r->reason, drain, now_ms);
  if (r->reason == ah::EndReason::width_changed) {
    // Settling is built from the drain in a local first, because assigning to m.history ends the
    // drain's life. For the same reason the end is logged before this point.
    ah::Settling s = ah::Settling::init(drain, capture.reflows, now_ms);
    m.history = s;
  } else {
    m.history = std::monostate{};
  }
}

// ended must not refer into m.history, which is overwritten here when the new drain has pages to
// send. The caller passes a part of its own local copy and has already cleared m.history.
void Host::restartHistoryDrain(std::size_t i, const ah::Drain& ended, std::uint32_t settle_ms) {
  host_record::Client& c = *d.clients[i];
  ClientLoopMeta& m = meta[i];
  const std::uint64_t nonce = io_ctx::randomInt<std::uint64_t>();
  const std::int64_t now_ms = turn_at.wall_ms;
  // Saturates: a count at UINT32_MAX stays there instead of wrapping to 0.
  const std::uint32_t restarts = ended.restarts == UINT32_MAX ? UINT32_MAX : ended.restarts + 1;
  // If serialization fails, the paint is empty and the restart goes ahead without a repaint.
  std::string paint = serializeGuarded(ReplayHistory::replace, ReplayScope::active).value_or(std::string());
  auto st = ended.restart(*term, capture.reflows, nonce, paint, now_ms, outTo(c));
  if (!st) {
    log::default_log.warn("attach.history_end session={} fd={} err={} restarts={}", d.session_name, c.socket_fd,
                          errorName(st.error()), restarts);
    queueTruncatedEnd(c, nonce);
    return;
  }
  c.has_pending_output = !c.write_buf.empty();
  switch (st->kind) {
    case ah::Drain::Started::Kind::no_history:
      log::default_log.info("attach.history_restart session={} fd={} history_rows=0 restarts={} settle_ms={}",
                            d.session_name, c.socket_fd, restarts, settle_ms);
      break;
    case ah::Drain::Started::Kind::ended:
      logHistoryRestart(d.session_name, c.socket_fd, st->drain, settle_ms);
      logHistoryEnd(d.session_name, c.socket_fd, st->reason, st->drain, now_ms);
      break;
    case ah::Drain::Started::Kind::draining:
      logHistoryRestart(d.session_name, c.socket_fd, st->drain, settle_ms);
      m.history = st->drain;
      break;
  }
}

// Does at most one piece of work for a client per call: a replay step, a drain step or a restart.
// A paged replay goes ahead of whatever m.history holds. history_wait_ns marks when ready work
// first gave way to keystrokes, so it is cleared whenever nothing is ready.
void Host::serviceHistoryDrain(std::size_t i, const HistoryDrainTurn& t) {
  host_record::Client& c = *d.clients[i];
  ClientLoopMeta& m = meta[i];
  // History is only ever produced into an empty queue.
  if (!c.write_buf.empty()) {
    m.history_wait_ns.reset();
    return;
  }
  const bool paged = m.replay != nullptr;
  if (!paged) {
    if (std::holds_alternative<std::monostate>(m.history)) {
      m.history_wait_ns.reset();
      return;
    }
    if (auto* s = std::get_if<ah::Settling>(&m.history)) {
      // Waiting for the width is not a deferral. Its wakeup comes from
      // historyRestartPollTimeoutMs, so the keystroke timer is cleared here.
      if (!s->settled(turn_at.wall_ms, capture.reflows)) {
        m.history_wait_ns.reset();
        return;
      }
    }
  }
  // Keystrokes go first: their echo must not wait behind a page.
  if (t.delivered || t.awaiting_pty) {
    // Only the first deferral sets the time and later ones keep it. Steady typing therefore cannot
    // hold history back forever: the first turn at or after that time plus kHistoryDeferNs goes
    // on.
    if (!m.history_wait_ns) m.history_wait_ns = t.now_ns;
    if (t.now_ns - *m.history_wait_ns < kHistoryDeferNs) return;
  }
  m.history_wait_ns.reset();
  if (paged) {
    stepLegacyReplay(i);
    return;
  }
  if (std::holds_alternative<ah::Drain>(m.history)) {
    stepHistoryDrain(i);
    return;
  }
  // Copied out because the next line destroys the original, while ended and wait_ms are still
  // needed for the restart.
  ah::Settling s = std::get<ah::Settling>(m.history);
  m.history = std::monostate{};
  // The restart is dropped here, not postponed, since m.history is already empty.
  if (term->screens.active_key == terminal::ScreenSet::Key::alternate) {
    log::default_log.info("attach.history_restart_skipped session={} fd={} reason=alternate_screen", d.session_name,
                          c.socket_fd);
    return;
  }
  restartHistoryDrain(i, s.ended, s.wait_ms);
}

// Builds the tail, the page copy and the prefix before anything is queued, and stores the replay
// only after the prefix is in the queue. An error on the way thus leaves neither a partial prefix
// nor a new replay. The result counts the prefix bytes only.
Result<std::size_t> Host::queueLegacyReplay(std::size_t i, bool history_apc) {
  host_record::Client& c = *d.clients[i];
  ClientLoopMeta& m = meta[i];
  std::string tail;
  {
    // The inner block ends the writer's life before tail is moved into the replay.
    terminal::formatter::StringWriter w(tail);
    KEL_TRY_VOID(writePrimaryReplayEnd(w, *term));
    KEL_TRY_VOID(formatReplayTail(w, *term, ReplayScope::screen));
  }
  auto pages = KEL_TRY(lr::copyPrimaryPages(*term));
  auto replay = KEL_TRY(lr::Replay::create(*term, capture.reflows, std::move(pages), std::move(tail)));
  std::string prefix;
  {
    terminal::formatter::StringWriter w(prefix);
    KEL_TRY_VOID(writeDynamicColors(w, *term));
    KEL_TRY_VOID(w.write(kPrimaryReplayStart));
    // Clears the screen and then the scrollback, so a replay that starts over does not pile up
    // below the earlier one.
    if (history_apc) KEL_TRY_VOID(w.write("\x1b[2J\x1b[3J"));
    KEL_TRY_VOID(w.write("\x1b[0m"));
  }
  KEL_TRY_VOID(c.write_buf.appendMessage(ipc::Tag::Output, prefix));
  m.replay = std::shared_ptr<lr::Replay>(std::move(replay));
  c.has_pending_output = true;
  return prefix.size();
}

// Any failure sets output_overflowed, after which historyPass skips this client.
void Host::stepLegacyReplay(std::size_t i) {
  host_record::Client& c = *d.clients[i];
  ClientLoopMeta& m = meta[i];
  auto failed = [&](Error e) {
    log::default_log.warn("attach.legacy_replay_failed session={} fd={} err={}", d.session_name, c.socket_fd,
                          errorName(e));
    m.output_overflowed = true;
  };
  if (m.replay->needsRefresh(*term, capture.reflows)) {
    // The screen changed under the copy: start over; output held for the
    // old copy is part of what the new one shows.
    auto old = std::move(m.replay);
    // m.replay is null from the move above, so a failure here leaves no stale copy to continue
    // from. On success only the prefix and title are queued now; the new copy's first rows wait
    // for an empty queue.
    if (auto r = queueLegacyReplay(i, m.attach_caps.history_apc); !r) {
      failed(r.error());
      return;
    }
    appendTitleReplay(c);
    return;
  }
  auto done = m.replay->step(outTo(c));
  if (!done) {
    failed(done.error());
    return;
  }
  // The step that reports completion also frees the copy, and later turns look at m.history again.
  if (*done) m.replay.reset();
  c.has_pending_output = !c.write_buf.empty();
}

// Gives every client that has not overflowed its turn, with one shared view of this turn's input.
void Host::historyPass(std::uint64_t now_ns) {
  HistoryDrainTurn t;
  t.now_ns = now_ns;
  t.delivered = input_delivered;
  // True while recent input has had no terminal output this turn, so an echo may still be on its
  // way.
  t.awaiting_pty = !pty_output_this_turn && last_input_delivered_ns && now_ns - *last_input_delivered_ns < kHistoryDeferNs;
  // Testing before decrementing lets the unsigned index run down to 0 and makes an empty list do
  // nothing.
  for (std::size_t i = d.clients.size(); i-- > 0;) {
    if (meta[i].output_overflowed) continue;
    serviceHistoryDrain(i, t);
  }
}

std::optional<std::int64_t> Host::historyRestartPollTimeoutMs(std::int64_t now_ms) const {
  std::optional<std::int64_t> best;
  for (const auto& m : meta) {
    const auto* s = std::get_if<ah::Settling>(&m.history);
    if (!s) continue;
    // Capped at wait_ms so that a wall clock set back cannot stretch the wait. With due_ms 1500
    // and wait_ms 250, now 1400 gives 100, now 500 gives 250 instead of 1000, and now 1600 gives
    // 0.
    const std::int64_t v = std::max<std::int64_t>(0, std::min<std::int64_t>(s->due_ms - now_ms, s->wait_ms));
    if (!best || v < *best) best = v;
  }
  return best;
}

// Gives the shortest time until some deferred client may go on, or nothing when no client is
// deferred.
std::optional<std::int64_t> Host::historyDrainPollTimeoutMs(std::uint64_t now_ns) const {
  std::optional<std::int64_t> best;
  for (const auto& m : meta) {
    if (!m.history_wait_ns) continue;
    const std::uint64_t due = *m.history_wait_ns + kHistoryDeferNs;
    // Rounds up to whole milliseconds: 1 ns left gives 1 and 1500000 ns gives 2. Rounding down
    // would wake the loop just before the deadline, with nothing yet to do.
    const std::int64_t v =
        now_ns >= due ? 0 : std::min<std::int64_t>(static_cast<std::int64_t>((due - now_ns + 999999) / 1000000), 2147483647);
    if (!best || v < *best) best = v;
  }
  return best;
}

}  // namespace kel::host_loop
