// The loop's clients: the per-turn client pass and frame dispatch, attach
// Init with its screen replay, Resize, input with merged focus, Info and
// send-paste answers, output queues, goodbyes and attributed closes.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/test_seams.h"
#include "base/utf8.h"
#include "session_host/host_loop_state.h"
#include "terminal/format/formatter.h"
#include "terminal/format/formatter_writer.h"

namespace kel::host_loop {
namespace {

using terminal::modes::Mode;

void resizePty(int fd, const ipc::Resize& r) {
  winsize ws{r.rows, r.cols, r.xpixel, r.ypixel};
  [[maybe_unused]] int rc = ::ioctl(fd, TIOCSWINSZ, &ws);
}

}  // namespace

Result<void> writeDynamicColors(terminal::formatter::Writer& w, const terminal::Terminal& t) {
  const terminal::color::DynamicRGB* rgbs[3] = {&t.colors.foreground, &t.colors.background, &t.colors.cursor};
  for (int k = 0; k < 3; ++k) {
    const auto& o = rgbs[k]->override_;
    if (o) {
      KEL_TRY_VOID(w.write(fmt::format("\x1b]{};rgb:{:02x}/{:02x}/{:02x}\x1b\\", 10 + k, o->r, o->g, o->b)));
    } else {
      KEL_TRY_VOID(w.write(fmt::format("\x1b]{}\x1b\\", 110 + k)));
    }
  }
  return {};
}

static Result<void> writePrimaryReplay(terminal::formatter::Writer& w, const terminal::Terminal& t, ReplayHistory history,
                                ReplayScope scope) {
  using namespace terminal;
  KEL_TRY_VOID(w.write(kPrimaryReplayStart));
  if (history == ReplayHistory::replace) KEL_TRY_VOID(w.write("\x1b[2J\x1b[3J"));
  KEL_TRY_VOID(w.write("\x1b[0m"));
  const Screen* primary = t.screens.get(ScreenSet::Key::primary);
  const PageList& list = primary->pages;
  formatter::Options opts = formatter::kVt;
  opts.trim = true;
  opts.unwrap = scope == ReplayScope::active;
  PageList::PageIterator it;
  it.row = list.getTopLeft(scope == ReplayScope::active ? point::Tag::active : point::Tag::screen);
  auto br = list.getBottomRight(point::Tag::screen);
  if (!br) return fail(Error::InvalidReplayRows);
  it.limit = PageList::PageIterator::LimitTag::row;
  it.limit_row = *br;
  it.direction = PageList::Direction::right_down;
  std::optional<formatter::PageFormatter::TrailingState> state;
  while (auto chunk = it.next()) {
    formatter::PageFormatter f;
    f.page = &chunk->node->page();
    f.opts = opts;
    f.trailing_state = state;
    f.start_y = static_cast<std::uint16_t>(chunk->start);
    f.end_y = static_cast<std::uint16_t>(chunk->end - 1);
    state = KEL_TRY(f.formatWithState(w));
  }
  if (!state || state->rows < 1) return fail(Error::InvalidReplayRows);
  for (std::size_t k = 1; k < state->rows; ++k) KEL_TRY_VOID(w.write("\r\n"));
  return writePrimaryReplayEnd(w, t);
}

Result<void> writePrimaryReplayEnd(terminal::formatter::Writer& w, const terminal::Terminal& t) {
  using namespace terminal;
  const Screen* primary = t.screens.get(ScreenSet::Key::primary);
  formatter::ScreenFormatter sf;
  sf.screen = primary;
  sf.opts = formatter::kVt;
  sf.content = formatter::ScreenFormatter::Content::none();
  sf.extra = formatter::ScreenFormatter::Extra::all();
  KEL_TRY_VOID(sf.format(w));
  if (t.screens.active_key == ScreenSet::Key::alternate) {
    if (t.modes.get(Mode::alt_screen_save_cursor_clear_enter)) KEL_TRY_VOID(w.write("\x1b[?25h"));
    if (t.modes.get(Mode::alt_screen_legacy)) KEL_TRY_VOID(w.write("\x1b[?47h"));
    if (t.modes.get(Mode::alt_screen)) KEL_TRY_VOID(w.write("\x1b[?1047h"));
    if (t.modes.get(Mode::alt_screen_save_cursor_clear_enter)) KEL_TRY_VOID(w.write("\x1b[?1049h"));
    KEL_TRY_VOID(w.write("\x1b[H\x1b[0m"));
  }
  return {};
}

Result<void> formatReplayTail(terminal::formatter::Writer& w, terminal::Terminal& t, ReplayScope scope) {
  using namespace terminal;
  // The tail must not switch screens again: the alternate-screen modes are
  // written by the primary end, so the view holds them at their defaults.
  const modes::ModeState saved = t.modes;
  for (Mode m : {Mode::alt_screen_legacy, Mode::alt_screen, Mode::alt_screen_save_cursor_clear_enter}) {
    t.modes.set(m, modes::getPacked(t.modes.default_, m));
  }
  formatter::TerminalFormatter tf;
  tf.terminal = &t;
  tf.opts = formatter::kVt;
  tf.opts.trim = true;
  tf.opts.unwrap = scope == ReplayScope::active;
  tf.content = t.screens.active_key == ScreenSet::Key::alternate ? formatter::ScreenFormatter::Content::wholeList()
                                                                 : formatter::ScreenFormatter::Content::none();
  tf.extra = formatter::TerminalFormatter::kAttachReplay;
  auto r = tf.format(w);
  t.modes = saved;
  KEL_TRY_VOID(r);
  return w.write(t.modes.get(Mode::cursor_visible) ? "\x1b[?25h" : "\x1b[?25l");
}

// The bytes that rebuild the terminal on an empty one of the same size;
// nothing when a step failed (logged).
std::optional<std::string> serializeTerminalReplay(terminal::Terminal& t, ReplayHistory history, ReplayScope scope) {
  std::string out;
  terminal::formatter::StringWriter w(out);
  if (scope == ReplayScope::active) (void)w.write("\x1b[3J");
  if (auto r = writeDynamicColors(w, t); !r) {
    log::default_log.warn("failed to format terminal colors err={}", errorName(r.error()));
    return std::nullopt;
  }
  if (auto r = writePrimaryReplay(w, t, history, scope); !r) {
    log::default_log.warn("failed to format primary replay err={}", errorName(r.error()));
    return std::nullopt;
  }
  if (auto r = formatReplayTail(w, t, scope); !r) {
    log::default_log.warn("failed to format terminal state err={}", errorName(r.error()));
    return std::nullopt;
  }
  return out;
}

namespace {

// A title fit to replay: valid UTF-8 without C0 or C1 controls, at most 256
// bytes, cut at a whole code point.
std::string sanitizeTitleForReplay(std::string_view title) {
  std::string out;
  std::size_t i = 0;
  while (i < title.size()) {
    const auto d = utf8::decodeAt(title, i);
    if (!d) return {};
    const std::uint32_t cp = d->cp;
    const std::size_t len = d->len;
    bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (!control) {
      if (out.size() + len > 256) break;
      out.append(title.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

CellSize Host::terminalCell() const {
  std::uint32_t cols = term->cols, rows = term->rows;
  if (cols == 0 || rows == 0 || term->width_px < cols || term->height_px < rows) return CellSize{8, 16};
  std::uint32_t w = term->width_px / cols, h = term->height_px / rows;
  if (w > 65535 || h > 65535) return CellSize{8, 16};
  return CellSize{static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

Result<void> Host::resizeTerminalTrackingReflow(const Geometry& g) {
  if (auto a = persist.settle(*term, capture, turn_at.wall_ms)) reportPersistAttempt(*a);
  const std::uint16_t cols_before = term->cols;
  auto r = term->resize(terminal::Terminal::Resize{
      terminal::Terminal::CellSize{g.cell.width_px, g.cell.height_px}, g.winsize.cols, g.winsize.rows});
  if (term->cols != cols_before) capture.markHistoryReflowed();
  return r;
}

void Host::appendTitleReplay(host_record::Client& c) {
  std::string title = sanitizeTitleForReplay(term->getTitle());
  if (title.empty()) return;
  std::string frame = "\x1b]2;" + title + "\x07";
  if (auto r = c.write_buf.appendMessage(ipc::Tag::Output, frame); !r) {
    log::default_log.warn("title replay buffer failed err={}", errorName(r.error()));
    return;
  }
  c.has_pending_output = true;
}

Result<void> Host::applyInitMessage(std::size_t i, std::string_view payload) {
  host_record::Client& c = *d.clients[i];
  bool sized = false;
  bool viewport_sent = false;
  std::optional<ipc::Resize> window;
  if (payload.size() == ipc::kResizeSize) {
    auto size = ipc::decodeResize(payload);
    auto g = size ? proposeGeometry(*size, terminalCell()) : Result<Geometry>(fail(size.error()));
    if (!g) {
      log::default_log.warn("daemon Init resize refused cols={} rows={} err={}", size ? size->cols : 0,
                            size ? size->rows : 0, errorName(g.error()));
    } else {
      // Every sized Init starts the attach afresh.
      meta[i].history = std::monostate{};
      meta[i].history_wait_ns.reset();
      meta[i].replay.reset();
      log::default_log.info("daemon Init resize cols={} rows={} has_had_client={} has_pty_output={}", g->winsize.cols,
                            g->winsize.rows, d.has_had_client, d.has_pty_output);
      std::size_t replayed = 0;
      const bool want_replay = d.has_pty_output || term_restored_from_disk;
      bool history_apc = meta[i].attach_caps.history_apc;
      KEL_TRY_VOID(resizeTerminalTrackingReflow(*g));
      if (want_replay && history_apc) {
        // The active area now, the scrollback as a drain afterwards.
        if (auto bytes = serializeGuarded(ReplayHistory::replace, ReplayScope::active); bytes && !bytes->empty()) {
          if (auto r = c.write_buf.appendMessage(ipc::Tag::Output, *bytes); !r) {
            log::default_log.warn("failed to buffer terminal viewport err={}", errorName(r.error()));
          } else {
            c.has_pending_output = true;
            replayed = bytes->size();
            viewport_sent = true;
          }
        }
        if (!viewport_sent) KEL_TRY_VOID(resizeTerminalTrackingReflow(*g));
      }
      if (want_replay && !viewport_sent) {
        const terminal::Screen* primary = term->screens.get(terminal::ScreenSet::Key::primary);
        const bool paged = term->screens.active_key == terminal::ScreenSet::Key::alternate && primary &&
                           primary->pages.totalRows() >= kLegacyPagedRows;
        if (paged) {
          replayed = KEL_TRY(queueLegacyReplay(i, history_apc));
        } else if (auto bytes = serializeGuarded(history_apc ? ReplayHistory::replace : ReplayHistory::append,
                                                 ReplayScope::screen)) {
          if (auto r = c.write_buf.appendMessage(ipc::Tag::Output, *bytes); !r) {
            log::default_log.warn("failed to buffer terminal state err={}", errorName(r.error()));
          } else if (!bytes->empty()) {
            replayed = bytes->size();
            c.has_pending_output = true;
          }
        }
      }
      resizePty(pty_fd, g->winsize);
      // The paint rule: with nothing replayed, or with a restored screen
      // shown to the host's first client, the shell is nudged to repaint by
      // a window change one row off and straight back.
      bool nudge_shell = false;
      if (replayed == 0) {
        log::default_log.info("daemon Init force_shell_redraw cols={} rows={}", g->winsize.cols, g->winsize.rows);
        nudge_shell = true;
      } else if (term_restored_from_disk && !d.has_had_client) {
        log::default_log.info("daemon Init vt_state_then_shell_redraw cols={} rows={}", g->winsize.cols,
                              g->winsize.rows);
        nudge_shell = true;
      }
      if (nudge_shell) {
        ipc::Resize nudge = g->winsize;
        nudge.rows = ptySizeNudgeRows(g->winsize.rows);
        if (g->winsize.xpixel == 0) {
          nudge.xpixel = nudge.ypixel = 0;
        } else {
          std::uint32_t xp = static_cast<std::uint32_t>(g->winsize.cols) * g->cell.width_px;
          std::uint32_t yp = static_cast<std::uint32_t>(nudge.rows) * g->cell.height_px;
          bool too_big = xp > 65535 || yp > 65535;
          nudge.xpixel = too_big ? 0 : static_cast<std::uint16_t>(xp);
          nudge.ypixel = too_big ? 0 : static_cast<std::uint16_t>(yp);
        }
        resizePty(pty_fd, nudge);
        resizePty(pty_fd, g->winsize);
      }
      sized = true;
      window = g->winsize;
    }
  }
  ClientLoopMeta& m = meta[i];
  if (sized && m.attach_notice) {
    AttachNotice n = *m.attach_notice;
    m.attach_notice.reset();
    std::string overlay = attachNoticeOverlay(n, window->rows, window->cols);
    if (!overlay.empty()) {
      KEL_TRY_VOID(c.write_buf.appendMessage(ipc::Tag::Output, overlay));
      c.has_pending_output = true;
    }
  }
  appendTitleReplay(c);
  if (sized) noticePersistFailing(c);
  bool native_done = false;
  if (native) native_done = KEL_TRY(native->completeInit(i));
  if (!native_done) m.raw_interactive = true;
  if (viewport_sent) startHistoryDrain(i);
  if (sized) onInitSized();
  const bool had_client = d.has_had_client;
  if (!had_client) onFirstClient();
  d.has_had_client = true;
  if (!c.is_terminal) {
    log::default_log.info("attach.client_open session={} fd={} clients_after={} has_had_client={} has_pty_output={}",
                          d.session_name, c.socket_fd, d.clients.size(), had_client, d.has_pty_output);
  }
  c.is_terminal = true;
  c.is_reader = false;
  meta[i].role = ClientRole::interactive;
  meta[i].diagnostic.admit(turn_at.wall_ms, turn_at.monotonic_ns);
  if (!had_client) onFirstClientOpened();
  return {};
}

void Host::applyResizeProposal(const ipc::Resize& proposal) {
  auto g = proposeGeometry(proposal, terminalCell());
  if (!g) {
    log::default_log.warn("daemon Resize refused cols={} rows={} err={}", proposal.cols, proposal.rows,
                          errorName(g.error()));
    return;
  }
  winsize old{};
  bool have_old = ::ioctl(pty_fd, TIOCGWINSZ, &old) == 0;
  resizePty(pty_fd, g->winsize);
  if (auto r = resizeTerminalTrackingReflow(*g); !r) {
    if (have_old) resizePty(pty_fd, ipc::Resize{old.ws_row, old.ws_col, old.ws_xpixel, old.ws_ypixel});
    log::default_log.warn("daemon Resize failed cols={} rows={} err={} pty_restored={}", proposal.cols, proposal.rows,
                          errorName(r.error()), have_old);
  }
}

void Host::forwardClientInput(std::size_t i, std::string_view bytes) {
  ClientLoopMeta& m = meta[i];
  m.raw_interactive = true;
  const bool focus_event = term->modes.get(Mode::focus_event);
  const bool bracketed = term->modes.get(Mode::bracketed_paste);
  const std::uint64_t now = turn_at.monotonic_ns;
  auto& sc = m.focus_scanner;
  bool activity_seen = false;
  auto forward = [&](std::string_view b) {
    if (b.empty()) return;
    if (embedder::tryQueuePtyInput(d.pty_write_buf, b) != embedder::PtyInputQueueResult::queued) {
      log::default_log.warn("pty input dropped {} bytes (buffer full, shell not reading)", b.size());
      return;
    }
    // The receipt: this frame's keys reached the shell's input queue.
    if (activity_seen) m.last_input = ClientLoopMeta::InputReceipt{turn_at.monotonic_ns, turn_at.wall_ms};
  };
  bool input_recorded = false;
  auto activity = [&] {
    activity_seen = true;
    if (!input_recorded) {
      m.diagnostic.input(turn_at.wall_ms, now);
      input_recorded = true;
    }
    if (m.presence.state == Presence::State::expired || m.presence.state == Presence::State::focused) {
      m.presence.state = Presence::State::focused;
      m.presence.expires_ns = now + static_cast<std::uint64_t>(m.presence.idle_ms) * 1000000ull;
    }
  };
  auto apply = [&](focus_merge::Sequence s) {
    using S = focus_merge::Sequence;
    switch (s) {
      case S::paste_start:
        if (bracketed) sc.in_paste = true;
        break;
      case S::paste_end:
        sc.in_paste = false;
        break;
      case S::focus_in:
        if (sc.in_paste) break;
        if (m.presence.state == Presence::State::unreported || m.presence.state == Presence::State::unfocused) {
          m.presence.state = Presence::State::focused;
          m.presence.expires_ns = now + static_cast<std::uint64_t>(m.presence.idle_ms) * 1000000ull;
        }
        break;
      case S::focus_out:
        if (!sc.in_paste) m.presence.state = Presence::State::unfocused;
        break;
    }
  };
  auto isFocus = [](focus_merge::Sequence s) {
    return s == focus_merge::Sequence::focus_in || s == focus_merge::Sequence::focus_out;
  };

  std::string_view data = bytes;
  if (sc.partial_len > 0) {
    std::string joined(sc.tail());
    const std::size_t old = joined.size();
    joined.append(data.substr(0, std::min<std::size_t>(5, data.size())));
    sc.partial_len = 0;
    auto mt = focus_merge::matchAt(joined);
    if (mt.kind == focus_merge::Match::Kind::none) {
      activity();
    } else if (mt.kind == focus_merge::Match::Kind::partial) {
      forward(data);
      sc.keep(joined);
      return;
    } else {
      // The tail went to the shell with the earlier frame: complete it.
      std::size_t completing = mt.len - old;
      forward(data.substr(0, completing));
      if (!(isFocus(mt.sequence) && !sc.in_paste)) activity();
      apply(mt.sequence);
      data.remove_prefix(completing);
    }
  }
  // Focus reports outside a paste are taken out while the program asked for
  // them: the shell hears the merged state instead.
  std::string kept;
  kept.reserve(data.size());
  std::size_t from = 0, i2 = 0;
  std::size_t tail_len = 0;
  while (i2 < data.size()) {
    std::size_t esc = data.find('\x1b', i2);
    if (esc == std::string_view::npos) break;
    auto mt = focus_merge::matchAt(data.substr(esc));
    if (mt.kind == focus_merge::Match::Kind::none) {
      i2 = esc + 1;
      continue;
    }
    if (mt.kind == focus_merge::Match::Kind::partial) {
      sc.keep(data.substr(esc));
      tail_len = data.size() - esc;
      break;
    }
    if (focus_event && isFocus(mt.sequence) && !sc.in_paste) {
      if (esc > from) {
        kept.append(data.substr(from, esc - from));
        activity();
      }
      apply(mt.sequence);
      from = esc + mt.len;
      i2 = from;
      continue;
    }
    apply(mt.sequence);
    i2 = esc + mt.len;
  }
  std::size_t before = kept.size();
  kept.append(data.substr(from));
  if (kept.size() - before > tail_len) activity();
  forward(kept);
}

void Host::answerInfo(host_record::Client& c) {
  std::string_view pwd = term->getPwd();
  if (!pwd.empty() && pwd != d.cwd) d.setCwd(pwd);
  auto info = ipc::encodeInfo(d.infoFor(&c));
  if (auto r = c.write_buf.appendMessage(ipc::Tag::Info, std::string_view(info.data(), info.size())); !r) {
    log::default_log.warn("info reply failed err={}", errorName(r.error()));
    return;
  }
  c.has_pending_output = true;
}

Result<void> Host::handleProgramSendPaste(send_queue::Queue& write_buf, std::string_view payload) {
  // Whatever the request's fate, text it queued for the shell retires the
  // program status it answers.
  const std::size_t queued_before = d.pty_write_buf.size();
  const std::int64_t received_ms = turn_at.wall_ms;
  struct Acknowledge {
    Host& h;
    std::size_t before;
    std::int64_t at;
    ~Acknowledge() {
      if (h.program && h.d.pty_write_buf.size() > before) h.program->acknowledgeInput(at);
    }
  } acknowledge{*this, queued_before, received_ms};
  // The installed relay admission reads every payload, plain and relayed;
  // a host assembled without it types nothing.
  if (!services.sendPaste) {
    return write_buf.appendMessage(ipc::Tag::SendResult,
                                   ipc::sendPasteResultName(ipc::SendPasteResult::unknown_flags));
  }
  host_record::SendPasteView view(d, *term);
  auto answer = KEL_TRY(services.sendPaste(view, payload));
  if (!answer) return {};
  return write_buf.appendMessage(ipc::Tag::SendResult, *answer);
}

bool Host::queueClientOutput(host_record::Client& c, std::string_view chunk) {
  const std::size_t frame = ipc::kHeaderSize + chunk.size();
  if (!c.write_buf.empty() && c.write_buf.size() + frame > kClientQueueMax) {
    (void)flushClientOutput(c);
    if (!c.write_buf.empty() && c.write_buf.size() + frame > kClientQueueMax) return false;
  }
  if (auto r = c.write_buf.appendMessage(ipc::Tag::Output, chunk); !r) {
    log::default_log.warn("failed to buffer output err={}", errorName(r.error()));
    return true;
  }
  c.has_pending_output = true;
  return true;
}

Result<bool> Host::flushClientOutput(host_record::Client& c) {
  auto f = c.write_buf.flush(c.socket_fd);
  if (!f) return fail(f.error());
  c.history_tail_queued_len = c.history_tail_queued_len > f->moved ? c.history_tail_queued_len - f->moved : 0;
  if (c.write_buf.empty()) c.has_pending_output = false;
  return f->moved > 0;
}

void Host::closeClientAttributed(std::size_t i, CloseReason reason) {
  host_record::Client& c = *d.clients[i];
  const ClientLoopMeta m = meta[i];
  const Standing standing_at_close = standingOf(i);
  const int fd = c.socket_fd;
  const std::size_t residual = c.write_buf.size();
  const std::int64_t lifetime = std::max<std::int64_t>(0, turn_at.wall_ms - m.connected_at_ms);
  meta[i].diagnostic.release();
  meta.erase(meta.begin() + static_cast<std::ptrdiff_t>(i));
  d.closeClient(i, turn_at.monotonicMs());
  placeEnded(m.place.holder, closeReasonName(reason));
  // The client's agent declaration leaves with it, before its descriptor
  // number can be taken by another client: as a client that left, not one
  // that withdrew its agent.
  if (agent) {
    std::vector<int> live;
    live.reserve(d.clients.size());
    for (const auto& other : d.clients) live.push_back(other->socket_fd);
    agent->retainClients(live);
  }
  const std::string_view standing = standingName(standing_at_close);
  // A program that polls the history opens a reader per look, and a peer
  // can open them without end: their closes are folded per cause and
  // second, so they never rotate the host's start lines out of its log.
  if (m.role == ClientRole::reader) {
    d.client_lines.noteLine(
        fmt::format("history.reader_close session={} close_reason={} standing={}", d.session_name,
                    closeReasonName(reason), standing),
        fmt::format("history.reader_close session={} fd={} close_reason={} lifetime_ms={} write_buf_residual={} "
                    "standing={}",
                    d.session_name, fd, closeReasonName(reason), lifetime, residual, standing),
        turn_at.monotonicMs());
    return;
  }
  // A connection that never became a client of any role (its first frame
  // refused, or none sent) is one of a stream a peer can repeat without
  // end: its close is folded per cause and second.
  if (m.role == ClientRole::unknown) {
    d.client_lines.note(fmt::format("attach.client_close session={} close_reason={} role=unknown standing={}",
                                    d.session_name, closeReasonName(reason), standing),
                        turn_at.monotonicMs());
    return;
  }
  const auto note = close_limiter.note(static_cast<std::size_t>(reason), lifetime, turn_at.wall_ms);
  if (note.full) {
    log::default_log.info(
        "attach.client_close session={} fd={} close_reason={} lifetime_ms={} write_buf_residual={} clients_after={} "
        "role={} standing={}",
        d.session_name, fd, closeReasonName(reason), lifetime, residual, d.clients.size(), roleName(m.role), standing);
  }
  if (note.rollup) {
    const auto& r = *note.rollup;
    log::default_log.info(
        "attach.client_close_rollup session={} closes={} total_closes={} full_emitted={} reasons={} "
        "lifetime_avg_ms={} lifetime_min_ms={} lifetime_max_ms={}",
        d.session_name, r.closes, r.total_closes, r.full_emitted,
        r.formatReasons([](std::size_t i) { return closeReasonName(static_cast<CloseReason>(i)); }), r.lifetime_avg_ms,
        r.lifetime_min_ms, r.lifetime_max_ms);
  }
}

bool Host::queueGoodbye(host_record::Client& c, const ClientLoopMeta* m, const ipc::Goodbye& g) {
  if (!c.is_terminal) return false;
  if (m && m->output_overflowed) return false;
  std::array<char, ipc::kGoodbyeMax> buf{};
  auto payload = ipc::encodeGoodbye(g, buf);
  if (auto r = c.write_buf.appendMessage(ipc::Tag::Goodbye, payload); !r) {
    log::default_log.warn("goodbye dropped fd={} err={}", c.socket_fd, errorName(r.error()));
    return false;
  }
  c.has_pending_output = true;
  return true;
}

void Host::sayGoodbyeDetachedAll(std::size_t i) {
  host_record::Client& c = *d.clients[i];
  if (!queueGoodbye(c, &meta[i], ipc::Goodbye{ipc::GoodbyeCause::detached_all, std::nullopt})) return;
  if (auto r = flushClientOutput(c); !r) {
    log::default_log.warn("detach-all flush failed fd={} err={}", c.socket_fd, errorName(r.error()));
  }
  ::shutdown(c.socket_fd, SHUT_WR);
}

void Host::markHistoryReader(std::size_t i) {
  host_record::Client& c = *d.clients[i];
  if (c.is_terminal) return;
  c.is_reader = true;
  if (meta[i].role != ClientRole::reader) {
    meta[i].role = ClientRole::reader;
    meta[i].last_page_ns = turn_at.monotonic_ns;
  }
}

void Host::closeStalledHistoryClients(std::uint64_t now_ns) {
  for (std::size_t k = d.clients.size(); k-- > 0;) {
    auto& c = *d.clients[k];
    if (!c.history_stall_since) continue;
    std::uint64_t since = *c.history_stall_since;
    std::uint64_t ms = now_ns > since ? (now_ns - since) / 1000000 : 0;
    if (ms >= d.history_limits.stall_ms) {
      // Folded as the reader closes are: every one is a connection a peer
      // opened.
      d.client_refusals.noteLine("closing client: history reply unread",
                                 fmt::format("closing client fd={}: history reply unread for {} ms", c.socket_fd, ms),
                                 static_cast<std::int64_t>(now_ns / 1'000'000));
      closeClientAttributed(k, CloseReason::history_stall);
    }
  }
}

void Host::appendClient(int fd, ClientLoopMeta m) {
  d.clients.push_back(std::make_unique<host_record::Client>(fd));
  m.connected_at_ms = turn_at.wall_ms;
  m.diagnostic = client_metadata_registry::Connection::open(metadata_pool.get());
  m.presence.idle_ms = operatorIdleMs(env_vars::get(env_vars::Var::KEL_OPERATOR_IDLE_MS));
  m.admitted_seq = next_admitted_seq++;
  m.last_read_ns = turn_at.monotonic_ns;
  meta.push_back(m);
}

Standing Host::standingOf(std::size_t i) const {
  const ClientLoopMeta& m = meta[i];
  if (m.output_overflowed || m.native.failure) return Standing::closing;
  if (m.role == ClientRole::reader) return Standing::unattached;
  // A native channel takes the shell's output before its Init.
  if (m.role == ClientRole::interactive || !nativeWantsPlain(i)) return Standing::attached;
  return Standing::unattached;
}

namespace {
// The cut-frame deadline or the silence grace, `limit`; a test build may
// shorten both alike (read once: a host keeps its limits for its life).
std::int64_t placeLimitMs(std::int64_t limit) {
#if defined(KEL_TEST_SEAMS)
  static const std::optional<std::int64_t> shortened =
      env_vars::getTestSeamNumber(env_vars::TestSeam::host_place_limit_ms, 100, std::min(kCutFrameMs, kSilentMs) - 1);
  if (shortened) return *shortened;
#endif
  return limit;
}
}  // namespace

bool Host::clientSpeaks(std::size_t i) const {
  const host_record::Client& c = *d.clients[i];
  if (!unattached(standingOf(i))) return true;
  return c.read_buf.peek().has_value() || !c.write_buf.empty() || c.read_unfinished ||
         c.history_tail_queued_len != 0 || (native && native->queuedOutput(i) != 0);
}

Host::PlaceVerdict Host::judgePlace(const Place& p, Standing standing, bool speaks, std::int64_t now_ms) {
  PlaceVerdict v;
  if (!unattached(standing) || speaks) return v;
  const auto run = [&](std::int64_t since, std::int64_t limit, CloseReason reason) {
    const std::int64_t left = since + limit - now_ms;
    if (left <= 0) {
      if (!v.close) v.close = reason;
      return;
    }
    if (!v.left_ms || left < *v.left_ms) v.left_ms = left;
  };
  if (p.cut_since_ms) run(*p.cut_since_ms, placeLimitMs(kCutFrameMs), CloseReason::frame_deadline);
  run(p.heard_ms, placeLimitMs(kSilentMs), CloseReason::silent);
  if (v.close) v.left_ms.reset();
  return v;
}

void Host::noteClientHeard(std::size_t i, bool heard, std::int64_t now_ms) {
  ClientLoopMeta& m = meta[i];
  const host_record::Client& c = *d.clients[i];
  if (heard) m.place.heard_ms = now_ms;
  m.place.timeCut(c.read_buf, unattached(standingOf(i)), now_ms);
}

void Host::closeLapsedClients(std::int64_t now_ms) {
  for (std::size_t k = d.clients.size(); k-- > 0;) {
    auto lapsed = judgePlace(meta[k].place, standingOf(k), clientSpeaks(k), now_ms).close;
    if (lapsed) closeClientAttributed(k, *lapsed);
  }
}

std::optional<std::int64_t> Host::lapsePollTimeoutMs(std::int64_t now_ms) const {
  std::optional<std::int64_t> best;
  for (std::size_t i = 0; i < meta.size(); ++i) {
    auto left = judgePlace(meta[i].place, standingOf(i), clientSpeaks(i), now_ms).left_ms;
    if (left && (!best || *left < *best)) best = left;
  }
  return best;
}

Host::FrameOutcome Host::dispatch(std::size_t i, const ipc::Frame& f, bool preroll) {
  if (auto o = nativeFrame(i, f, preroll)) return *o;
  host_record::Client& c = *d.clients[i];
  using T = ipc::Tag;
  switch (static_cast<T>(f.tag)) {
    case T::Input:
      forwardClientInput(i, f.payload);
      if (!preroll && flushPtyInput()) input_delivered = true;
      // A command typed in, such as a change of directory, is observed
      // within an interval.
      observed.cwd_gate.armTrailing(turn_at.wall_ms);
      return FrameOutcome::next;
    case T::Resize:
      if (f.payload.size() == ipc::kResizeSize) {
        auto r = ipc::decodeResize(f.payload);
        if (r) {
          if (!preroll) log::default_log.info("daemon Resize cols={} rows={}", r->cols, r->rows);
          applyResizeProposal(*r);
        }
      }
      return FrameOutcome::next;
    case T::Detach:
      persist_schedule.next_deadline_ms = turn_at.wall_ms;
      closeClientAttributed(i, CloseReason::detach);
      publishShellDetached();
      return preroll ? FrameOutcome::client_gone : FrameOutcome::end_pass;
    case T::DetachAll: {
      persist_schedule.next_deadline_ms = turn_at.wall_ms;
      bool had_terminal = false;
      while (!d.clients.empty()) {
        std::size_t last = d.clients.size() - 1;
        had_terminal = had_terminal || d.clients[last]->is_terminal;
        sayGoodbyeDetachedAll(last);
        closeClientAttributed(last, CloseReason::detach_all);
      }
      if (had_terminal) publishShellDetached();
      return preroll ? FrameOutcome::client_gone : FrameOutcome::end_pass;
    }
    case T::Kill:
      if (terminateShellWorkload({true, natural_exit_retry::Cause::leader_exit})) {
        loop_end = LoopEnd::kill;
        delete_snapshot = true;
        end_loop = true;
        return FrameOutcome::end_loop;
      }
      return FrameOutcome::end_turn;
    case T::Info:
      answerInfo(c);
      return FrameOutcome::next;
    case T::Init:
      if (auto r = applyInitMessage(i, f.payload); !r) {
        if (nativeAccepted(i)) {
          closeNativeClient(i, r.error());
          return FrameOutcome::client_gone;
        }
        log::default_log.warn("Init handling failed err={}", errorName(r.error()));
      }
      return FrameOutcome::next;
    case T::History:
    case T::HistoryTail:
    case T::HistoryPage: {
      markHistoryReader(i);
      Result<void> r;
      if (f.tag == static_cast<std::uint8_t>(T::History)) {
        r = d.handleHistory(c, *term, f.payload);
      } else if (f.tag == static_cast<std::uint8_t>(T::HistoryTail)) {
        r = d.handleHistoryTail(c, *term, f.payload);
      } else {
        d.reflows = capture.reflows;
        r = d.handleHistoryPage(c, *term, f.payload);
      }
      if (!r) {
        closeClientAttributed(i, CloseReason::read_error);
        return FrameOutcome::client_gone;
      }
      return FrameOutcome::next;
    }
    case T::Run:
      if (auto r = d.handleRun(c, f.payload); !r) log::default_log.warn("run request failed err={}", errorName(r.error()));
      return FrameOutcome::next;
    case T::Capture:
      markHistoryReader(i);
      return FrameOutcome::next;
    case T::SendPaste: {
      if (auto r = handleProgramSendPaste(c.write_buf, f.payload); !r) {
        log::default_log.warn("send-paste handling failed err={}", errorName(r.error()));
      } else {
        c.has_pending_output = true;
      }
      return FrameOutcome::next;
    }
    case T::Output:
    case T::Ack:
    case T::Switch:
    case T::Write:
    case T::TaskComplete:
    case T::LabelGet:
    case T::LabelSet:
    case T::LabelClear:
    case T::LabelData:
    case T::Send:
    case T::EnvGet:
    case T::EnvSet:
    case T::EnvData:
    case T::SendResult:
    case T::Goodbye:
    case T::Unsupported:
      return FrameOutcome::next;
    default:
      dispatchKelTag(i, f.tag, f.payload, preroll ? "preroll " : "");
      return FrameOutcome::next;
  }
}

namespace {

bool isHistoryRequest(std::uint8_t tag) {
  using T = ipc::Tag;
  return tag == static_cast<std::uint8_t>(T::History) || tag == static_cast<std::uint8_t>(T::HistoryTail) ||
         tag == static_cast<std::uint8_t>(T::HistoryPage);
}

}  // namespace

Host::FrameOutcome Host::serveFrames(std::size_t i, bool preroll) {
  for (;;) {
    if (!preroll && meta[i].role == ClientRole::reader) {
      // A reader's bulk request waits for the turn's production; the
      // snapshot endpoint shares it.
      auto head = d.clients[i]->read_buf.peek();
      if (head && isHistoryRequest(head->tag)) {
        if (!production.available) return FrameOutcome::next;
        production.available = false;
      }
    }
    auto f = d.clients[i]->read_buf.next();
    if (!f) return FrameOutcome::next;
    meta[i].place.heard_ms = turn_at.monotonicMs();
    FrameOutcome o = dispatch(i, *f, preroll);
    if (o != FrameOutcome::next) return o;
  }
}

void Host::clientPass() {
  // Clients from the end of the list first, so removing the one visited
  // never moves one still to visit; all others before history readers. A
  // visit removes no client but its own, or ends the pass.
  for (auto& m : meta) m.visited = false;
  const std::uint64_t io_now = turn_at.monotonic_ns;
  const std::int64_t now_ms = turn_at.monotonicMs();
  for (const bool readers : {false, true}) {
    for (std::size_t i = d.clients.size(); i-- > 0;) {
      if (i >= d.clients.size()) continue;
      ClientLoopMeta& m = meta[i];
      if (m.visited || (m.role == ClientRole::reader) != readers) continue;
      m.visited = true;
      host_record::Client& c = *d.clients[i];
      if (m.output_overflowed) {
        if (m.overflow_notice && !(m.polled_revents & (POLLERR | POLLHUP | POLLNVAL))) {
          // The goodbye that says why goes first; the close follows it.
          auto r = flushClientOutput(c);
          if (r && !c.write_buf.empty()) continue;
        }
        closeClientAttributed(i, CloseReason::output_overflow);
        continue;
      }
      const NativeVisit nv = nativeVisit(i);
      if (nv == NativeVisit::gone) continue;
      if (m.role == ClientRole::reader && !readerTurnOpen(i)) {
        // Not read outside its turn: what it is sending waits for the host,
        // so it is neither cut nor silent meanwhile.
        m.place.cut_since_ms.reset();
        m.place.heard_ms = now_ms;
        if ((m.polled_revents & POLLOUT) || c.has_pending_output) {
          const std::size_t before = c.write_buf.size();
          if (auto r = flushClientOutput(c); !r) {
            closeClientAttributed(i, CloseReason::write_error);
            continue;
          }
          if (c.write_buf.size() < before) m.ever_read = true;
        }
        continue;
      }
      if (nv == NativeVisit::serve && (m.polled_revents & POLLIN)) {
        auto n = c.read_buf.read(c.socket_fd);
        if (n && *n == 0) {
          closeClientAttributed(i, CloseReason::read_eof);
          continue;
        }
        if (!n && n.error() != Error::WouldBlock) {
          closeClientAttributed(i, CloseReason::read_error);
          continue;
        }
      } else if (m.polled_revents & (POLLERR | POLLHUP | POLLNVAL)) {
        if (!c.read_buf.peek()) {
          closeClientAttributed(i, CloseReason::hup);
          continue;
        }
      }
      FrameOutcome o = nv == NativeVisit::skip_read ? FrameOutcome::next : serveFrames(i, false);
      if (o == FrameOutcome::client_gone) continue;
      if (o == FrameOutcome::end_pass || o == FrameOutcome::end_turn || o == FrameOutcome::end_loop) return;
      host_record::Client& cc = *d.clients[i];
      ClientLoopMeta& mm = meta[i];
      noteClientHeard(i, false, now_ms);
      if (cc.history_tail_queued_len != 0) {
        if (!cc.history_stall_since) cc.history_stall_since = io_now;
      } else {
        cc.history_stall_since.reset();
      }
      const std::size_t queued_before = cc.write_buf.size() + (native ? native->queuedOutput(i) : 0);
      const auto noteRead = [&] {
        if (i >= d.clients.size() || d.clients[i].get() != &cc) return;
        const std::size_t after = cc.write_buf.size() + (native ? native->queuedOutput(i) : 0);
        if (after < queued_before) {
          mm.ever_read = true;
          mm.place.heard_ms = now_ms;
        }
        if (after < queued_before || after == 0) mm.last_read_ns = io_now;
      };
      if (nativeServiceOutput(i)) {
        noteRead();
        continue;
      }
      if ((mm.polled_revents & POLLOUT) || cc.has_pending_output) {
        std::size_t before = cc.history_tail_queued_len;
        auto r = flushClientOutput(cc);
        if (!r) {
          closeClientAttributed(i, CloseReason::write_error);
          continue;
        }
        if (cc.history_tail_queued_len == 0) cc.history_stall_since.reset();
        else if (cc.history_tail_queued_len < before) cc.history_stall_since = io_now;
      }
      noteRead();
    }
  }
}

}  // namespace kel::host_loop
