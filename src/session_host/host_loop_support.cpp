// The loop's pure helpers: settings, geometry, goodbye statuses and the
// identification answers for a shell with no client attached.
#include <charconv>

#include "session_host/host_loop.h"
#include "terminal/model/grid_limits.h"

namespace kel::host_loop {

std::int64_t resolvePersistIntervalMs(std::optional<std::string_view> value) {
  constexpr std::int64_t kDefault = 10000;
  if (!value || value->empty()) return kDefault;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
  if (ec != std::errc() || end != value->data() + value->size()) return kDefault;
  if (v == 0) return 0;
  if (v >= 100 && v <= 600000) return v;
  return kDefault;
}

ipc::Goodbye goodbyeWithStatus(ipc::GoodbyeCause cause, std::uint32_t raw) {
  ipc::Goodbye g;
  g.cause = cause;
  if ((raw & 0x7f) != 0) {
    g.status = ipc::ShellStatus{ipc::ShellStatus::Kind::signaled, static_cast<std::uint8_t>(raw & 0x7f)};
  } else {
    g.status = ipc::ShellStatus{ipc::ShellStatus::Kind::exited, static_cast<std::uint8_t>((raw >> 8) & 0xff)};
  }
  return g;
}

std::string deviceAttributeReplies(std::string_view chunk) {
  std::string out;
  // Output is mostly text: the library's scan finds each ESC, where a
  // compare per byte cost the instrumented fuzz build a hook per byte of
  // every chunk the shell wrote.
  std::size_t i = chunk.find('\x1b');
  while (i != std::string_view::npos && i + 1 < chunk.size()) {
    if (chunk[i + 1] != '[') {
      i = chunk.find('\x1b', i + 1);
      continue;
    }
    std::string_view at = chunk.substr(i);
    if (at.size() > 2 && at[2] == '?') {
      i = chunk.find('\x1b', i + 3);
      continue;
    }
    if (at.starts_with("\x1b[>c") || at.starts_with("\x1b[>0c")) {
      out += "\x1b[>1;10;0c";
    } else if (at.starts_with("\x1b[c") || at.starts_with("\x1b[0c")) {
      out += "\x1b[?62;22c";
    }
    i = chunk.find('\x1b', i + 2);
  }
  return out;
}

Result<Geometry> proposeGeometry(const ipc::Resize& c, CellSize fallback) {
  if (c.rows == 0 || c.cols == 0) return fail(Error::EmptyGrid);
  const std::uint16_t rows = terminal::clampGrid(c.cols, c.rows).rows;
  Geometry g;
  if (c.cols > c.xpixel || c.rows > c.ypixel) {
    g.winsize = ipc::Resize{rows, c.cols, 0, 0};
    g.cell = fallback;
    return g;
  }
  g.cell = CellSize{static_cast<std::uint16_t>(c.xpixel / c.cols), static_cast<std::uint16_t>(c.ypixel / c.rows)};
  g.winsize = ipc::Resize{rows, c.cols, static_cast<std::uint16_t>(c.cols * g.cell.width_px),
                          static_cast<std::uint16_t>(rows * g.cell.height_px)};
  return g;
}

std::uint16_t ptySizeNudgeRows(std::uint16_t rows) { return rows == 1 ? 2 : static_cast<std::uint16_t>(rows - 1); }

}  // namespace kel::host_loop
