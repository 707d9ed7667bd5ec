// The full-history request (tag History): the newest scrollback rows that
// fit one reply buffer plus the whole visible screen, rendered as plain text,
// VT or HTML, in one History frame. An empty payload means "unavailable";
// the reason stays in the host's log.

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "base/log.h"
#include "session_host/history_tail.h"
#include "session_host/host_record.h"
#include "terminal/format/formatter.h"
#include "terminal/model/screen.h"
#include "terminal/model/selection.h"
#include "terminal/model/terminal.h"

namespace kel::host_record {

namespace {

namespace fmt = terminal::formatter;

// The values are the request's first payload byte, so they can't be renumbered without changing
// what clients ask for.
enum class HistoryFormat : std::uint8_t { plain = 0, vt = 1, html = 2 };

// Held back from the VT render so that the directory report appended afterwards has room. The
// report adds 6 bytes around the path, so paths up to 4154 bytes fit even behind a full render.
constexpr std::size_t kVtPwdReserve = 4160;

fmt::Options optionsFor(HistoryFormat f) {
  switch (f) {
    case HistoryFormat::vt: return fmt::kVt;
    case HistoryFormat::html: return fmt::kHtml;
    case HistoryFormat::plain: break;
  }
  return fmt::kPlain;
}

fmt::TerminalFormatter::Extra extrasFor(HistoryFormat f) {
  switch (f) {
    case HistoryFormat::vt: return fmt::TerminalFormatter::kHistoryVt;
    case HistoryFormat::html: return fmt::TerminalFormatter::kHistoryHtml;
    case HistoryFormat::plain: break;
  }
  return {};
}

// The formatter of a history reply: the whole active screen with all its
// scrollback, or the last `rows` scrollback rows and the active area.
std::optional<fmt::TerminalFormatter> rangeFormatter(const terminal::Terminal& term, HistoryFormat f,
                                                     std::optional<std::size_t> rows) {
  const terminal::Screen& s = term.screen();
  const terminal::PageList& pages = s.pages;
  if (pages.cols() == 0 || pages.rows() == 0) return std::nullopt;
  fmt::TerminalFormatter tf;
  tf.terminal = &term;
  tf.opts = optionsFor(f);
  tf.extra = extrasFor(f);
  // No value and zero differ: no value selects the whole list, while zero selects the active area
  // alone.
  if (!rows) {
    tf.content = fmt::ScreenFormatter::Content::wholeList();
    return tf;
  }
  terminal::PageList::Pin top = pages.getTopLeft(terminal::point::Tag::active);
  const std::size_t history = pages.totalRows() - pages.rows();
  // Clamped to the scrollback that exists: with 100 rows in total and 24 on screen, a request for
  // 200 moves up 76.
  if (std::size_t n = std::min(*rows, history); n > 0) {
    auto up = top.up(n);
    if (!up) return std::nullopt;
    top = *up;
  }
  top.x = 0;
  auto bottom = pages.getBottomRight(terminal::point::Tag::active);
  if (!bottom) return std::nullopt;
  tf.content = fmt::ScreenFormatter::Content::of(terminal::Selection({top, *bottom}, false));
  return tf;
}

}  // namespace

Result<void> Record::handleHistory(Client& client, terminal::Terminal& term, std::string_view payload) {
  // Comes first so that a refused request changes neither the client's reader mark nor the
  // session's directory.
  if (client.history_tail_queued_len != 0) return fail(Error::ReplyQueued);
  if (!client.is_terminal) client.is_reader = true;
  if (std::string_view pwd = term.getPwd(); !pwd.empty() && pwd != cwd) setCwd(pwd);

  HistoryFormat format = HistoryFormat::plain;
  // Checked before the cast so that only named formats result; an empty payload or a first byte
  // such as 7 means plain.
  if (!payload.empty() && static_cast<unsigned char>(payload[0]) <= 2)
    format = static_cast<HistoryFormat>(payload[0]);

  // Declared outside the lambda because queueReply still reads the bytes after attempt has
  // returned.
  std::unique_ptr<char[]> buf;
  std::size_t used = 0;
  auto attempt = [&]() -> Result<std::size_t> {
    used = history_tail::legacyInUse(*this);
    const HistoryLimits& lim = history_limits;
    // The first test keeps the unsigned subtraction from wrapping. With the default limits, a
    // request is refused once more than 58720256 bytes are in use.
    if (used > lim.legacy_bytes || lim.legacy_bytes - used < lim.legacy_reply_max)
      return fail(Error::BudgetExhausted);
    buf.reset(new (std::nothrow) char[lim.legacy_reply_max]);
    if (!buf) return fail(Error::OutOfMemory);
    const std::size_t reserve = format == HistoryFormat::vt ? kVtPwdReserve : 0;
    const std::size_t cap = lim.legacy_reply_max > reserve ? lim.legacy_reply_max - reserve : 0;
    const terminal::PageList& pages = term.screen().pages;
    const std::size_t history = pages.totalRows() - pages.rows();

    auto active_f = rangeFormatter(term, format, 0);
    if (!active_f) {
      log::default_log.warn("history reply unavailable reason=estimate");
      return fail(Error::Estimate);
    }
    fmt::CountingWriter active_count;
    if (!active_f->format(active_count)) return fail(Error::Estimate);
    // The active area is sent whole or not at all; only scrollback rows are dropped to make a
    // reply fit.
    if (active_count.count() > cap) {
      log::default_log.warn("history reply unavailable reason=active_exceeds_cap bytes={}",
                            lim.legacy_reply_max);
      return fail(Error::ActiveExceedsCap);
    }

    // Estimate how many scrollback rows fit, newest first.
    const std::size_t budget = cap - cap / 10;
    // Scrollback may fill what the active area leaves of nine tenths of cap. With cap 1000 and an
    // active area of 300, that is 600 bytes. The spare tenth absorbs differences between rows
    // measured singly and the joint render.
    const std::size_t left = budget > active_count.count() ? budget - active_count.count() : 0;
    const std::size_t line_end = format == HistoryFormat::vt ? 2 : 1;
    std::size_t count = 0;
    std::size_t accepted = 0;
    std::optional<terminal::PageList::Pin> at = pages.getBottomRight(terminal::point::Tag::history);
    const fmt::Options row_opts = optionsFor(format);
    while (at && count < history) {
      fmt::PageFormatter pf;
      pf.page = &at->node->page();
      pf.opts = row_opts;
      pf.start_y = at->y;
      pf.end_y = at->y;
      fmt::CountingWriter cw;
      if (!pf.formatWithState(cw)) break;
      const std::size_t cost = cw.count() + line_end;
      // accepted never exceeds left, so the subtraction can't wrap. With left 600 and accepted
      // 590, a row costing 20 ends the walk, and older rows are not tried even if shorter.
      if (cost > left - accepted) break;
      accepted += cost;
      ++count;
      at = at->up(1);
    }

    // Renders into at most cap bytes and yields nothing if that fails. When all scrollback is
    // included, it switches to the whole-list form.
    auto render = [&](std::size_t rows) -> std::optional<std::size_t> {
      auto f = rangeFormatter(term, format, rows == history ? std::nullopt : std::optional(rows));
      if (!f) return std::nullopt;
      fmt::FixedWriter w({buf.get(), cap});
      if (!f->format(w)) return std::nullopt;
      return w.written().size();
    };
    std::size_t included = count;
    std::optional<std::size_t> len = render(count);
    // The count was an estimate, so a failed render gets one retry with half the rows, such as 500
    // after 1000. A second failure makes the reply unavailable.
    if (!len) {
      included = count / 2;
      len = render(included);
    }
    if (!len) {
      log::default_log.warn("history reply unavailable reason=estimate");
      return fail(Error::Estimate);
    }
    if (format == HistoryFormat::vt) {
      if (std::string_view pwd = term.getPwd(); !pwd.empty()) {
        const std::size_t need = 4 + pwd.size() + 2;
        if (*len + need <= lim.legacy_reply_max) {
          char* p = buf.get() + *len;
          std::memcpy(p, "\x1b]7;", 4);
          std::memcpy(p + 4, pwd.data(), pwd.size());
          std::memcpy(p + 4 + pwd.size(), "\x1b\\", 2);
          *len += need;
        } else {
          log::default_log.warn("history reply pwd omitted reason=exceeds_reserve");
        }
      }
    }
    if (history > included) log::default_log.info("history reply truncated rows_dropped={}", history - included);
    // The working buffer is charged together with the reply, since both exist while it is queued.
    // With default limits and 52428800 bytes in use, 14680064 remain, so a reply above 6291456
    // bytes is refused.
    if (*len + lim.legacy_reply_max > lim.legacy_bytes - used) return fail(Error::BudgetExhausted);
    return *len;
  };

  auto len = attempt();
  if (len && history_tail::queueReply(client, ipc::Tag::History, {buf.get(), *len},
                                      {HistoryReservation::Kind::legacy, *len}))
    return {};
  // A length without a queued reply means that queueReply failed, which is reported as out of
  // memory.
  const Error err = len ? Error::OutOfMemory : len.error();
  // Frees the large buffer before the empty reply is queued, leaving more memory for that attempt.
  buf.reset();
  log::default_log.warn("history reply unavailable tag=8 err={}", errorName(err));
  (void)history_tail::queueReply(client, ipc::Tag::History, {}, {});
  // Success even when unavailable: the client learns of it from the empty frame, and the caller
  // sees no error.
  return {};
}

}  // namespace kel::host_record
